// Start-up of every vellomar process: logging, the command line, the global switches, then the
// dispatcher. `entry_point` is what main calls; the smaller pieces are here for their tests.
#pragma once

#include "core/log.hpp"

#include <functional>
#include <optional>
#include <string>

namespace vellomar::cli {

// Runs the whole start-up and the command; gives the process's exit status.
int entry_point(int argc, char** argv);

// The log filter and the text naming where it came from. The filter variable wins when set;
// only then is the configuration left unread. A value that does not parse filters at warn and
// keeps its text in the source.
struct LogFilterChoice {
    log::Filter filter;
    std::string source;
    // False when the text given did not read as a filter (the default stands in).
    bool understood = true;
};
constexpr const char* LOG_FILTER_VARIABLE = "VELLOMAR_LOG";
LogFilterChoice choose_log_filter(const std::optional<std::string>& variable,
                                  const std::function<std::optional<std::string>()>& read_config);

}  // namespace vellomar::cli
