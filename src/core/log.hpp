// The process-wide logger: target-prefix filtering, standard error (colour unless NO_COLOR) and a
// daily UTC file fed through a bounded queue that drops rather than blocks. Light on purpose:
// it includes only fmt/core.h so every translation unit may log.
#pragma once

#include <fmt/core.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Targets name the emitting module as "vellomar_<component>::<module>" (the code of
// src/agent/mcp_config.cpp logs as "vellomar_agent::mcp_config"), the form the texts people
// read and write filters against use, so "vellomar=debug" or "vellomar_agent=info" selects by
// prefix. Each file holds its target once, in a constant named after the file
// (`constexpr std::string_view MCP_CONFIG_TARGET = "...";`) so unity batches can combine files.
namespace vellomar::log {

enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);

// One structured field of an event, rendered as name=value after the message.
struct Field {
    std::string_view name;
    std::string value;
};

// A parsed filter: a default level and target-prefix directives ("warn,vellomar::gateway=debug").
struct Filter {
    Level default_level = Level::Warn;
    std::vector<std::pair<std::string, Level>> directives;

    static std::optional<Filter> parse(std::string_view text);
    Level level_for(std::string_view target) const;
};

void set_filter(Filter filter);
void set_stderr_colour(bool colour);

// While one lives, log lines reach the file and the taps but not standard error: a conversation
// held on the terminal shows nothing but itself. They nest.
class QuietTerminal {
public:
    QuietTerminal();
    ~QuietTerminal();
    QuietTerminal(const QuietTerminal&) = delete;
    QuietTerminal& operator=(const QuietTerminal&) = delete;
};
// Opens <dir>/<prefix>.<UTC date> for appending; the background writer thread starts with the
// first line queued for the file. The file of a new day begins at the first event after UTC
// midnight. Gives an error text on failure.
std::optional<std::string> start_file_writer(const std::filesystem::path& dir, std::string prefix);
// While held, the log file's writer makes no thread: each line is written by the thread that logs
// it, before the call returns. A writer whose thread already runs keeps it. For a start that
// logs a few lines before it serves and should make no thread for them.
void hold_file_thread(bool held);
// Writes out every queued line and stops the background writer.
void flush_and_stop();
// Lines dropped because the file queue was full (for tests and metrics).
std::uint64_t dropped_lines();

bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});

// The level of a condition the user acts on once, not at every turn that meets it (a background
// run's failure): `level` the first time `what` fails for `cause` in this process, Debug after.
// `cause` names the kind of failure, never its text. At most a few thousand pairs are kept.
Level once_per_cause(Level level, std::string_view what, std::string_view cause);

// Receives every line that passes the filter, without colour; for tests and the dashboard feed.
using Tap = std::function<void(Level, std::string_view target, std::string_view line)>;
int add_tap(Tap tap);
void remove_tap(int id);

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    if (enabled(Level::Error, target)) emit(Level::Error, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    if (enabled(Level::Warn, target)) emit(Level::Warn, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    if (enabled(Level::Info, target)) emit(Level::Info, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    if (enabled(Level::Debug, target)) emit(Level::Debug, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    if (enabled(Level::Trace, target)) emit(Level::Trace, target, fmt::format(f, std::forward<Args>(args)...));
}

// A line held back by Hold, with its fields already in the text.
struct HeldLine {
    Level level;
    std::string target;
    std::string text;
};

// Holds back the lines this thread logs while it lives, for work started ahead of its turn (a
// store opened early on the blocking pool) whose lines belong where its turn comes.
class Hold {
public:
    Hold();
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    // Stops holding and gives the lines in the order they were logged.
    std::vector<HeldLine> release();

private:
    std::vector<HeldLine> lines_;
    std::vector<HeldLine>* previous_;
    bool active_ = true;
};

// Logs held lines now, in order.
void replay(const std::vector<HeldLine>& lines);

// Collects the lines logged while it lives; tests assert on warnings with it.
class Capture {
public:
    Capture();
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    std::vector<std::string> lines() const;
    bool contains(std::string_view text) const;
    // How many captured lines hold `text`.
    std::size_t count(std::string_view text) const;

private:
    struct State;
    State* state_;
    int tap_id_;
};

}  // namespace vellomar::log
