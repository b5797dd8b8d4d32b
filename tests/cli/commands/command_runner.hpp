// Runs the built vellomar against the current temp home with a controlled environment: logging
// off, no colours, the fake `claude` first on PATH and Docker pointed at a socket of the test's
// choosing (by default one that does not exist).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellomar::test {

// What a run prints first on standard error for the log filter it runs with: the filter's source
// when it logs the command line's debug lines or does not read, else nothing.
std::string log_line(std::string_view filter);

struct Outcome {
    int code = -1;
    std::optional<int> signal;  // set when a signal ended the run (code stays -1)
    std::string out;
    std::string err;  // without the log line, which every run checks itself
};

struct RunOptions {
    std::vector<std::pair<std::string, std::string>> set;  // applied last
    std::vector<std::string> remove;
    std::string input;
    bool fake_claude_on_path = true;
    // A program (and its arguments) that runs vellomar and its arguments, e.g. to set limits.
    std::vector<std::string> wrapper;
    // The vellomar to run; empty: the one built (a copy elsewhere, say, for a user who cannot
    // reach the build folder).
    std::string binary;
    std::string log = "off";  // VELLOMAR_LOG; a test that looks for a warning turns it up
};

// <build>/tests/fakes, where the fake `claude` lives.
std::filesystem::path fakes_dir();
std::string vellomar_binary();

Outcome run_vellomar(std::vector<std::string> args, const RunOptions& options = {});

std::string read_file(const std::filesystem::path& path);
unsigned file_mode(const std::filesystem::path& path);

}  // namespace vellomar::test
