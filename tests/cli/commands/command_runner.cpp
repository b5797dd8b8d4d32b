/*
 * Starts the built program as a child process with an environment set up step by step, waits for
 * it and hands back its exit state and output. The environment is built in layers: inherited names
 * are removed first, then fixed values are set, then the caller's own. The log line expected for
 * the chosen filter is checked and cut from standard error, so tests compare only what the command
 * itself printed. The file helpers let the same tests look at what the run left on disk.
 */
#include "cli/commands/command_runner.hpp"

#include "core/log.hpp"
#include "core/subprocess.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <sys/stat.h>

namespace vellomar::test {

std::filesystem::path fakes_dir() { return build_dir() / "tests" / "fakes"; }
std::string vellomar_binary() { return (build_dir() / "src" / "cli" / "vellomar").string(); }

Outcome run_vellomar(std::vector<std::string> args, const RunOptions& o) {
    const auto binary = o.binary.empty() ? vellomar_binary() : o.binary;
    auto command = core::command_for(o.wrapper.empty() ? binary : o.wrapper.front());
    if (!o.wrapper.empty()) {
        // With wrapper {"w", "-n"} the child runs as: w -n <binary> <args>. Without one the binary
        // is the program itself.
        command.args.assign(o.wrapper.begin() + 1, o.wrapper.end());
        command.args.push_back(binary);
    }
    command.args.insert(command.args.end(), args.begin(), args.end());
    // Values the test process inherited or set for itself must not leak into the child; a test
    // that wants one passes it in o.set.
    for (auto name : {"VELLOMAR_REDACTION", "VELLOMAR_VERSION", "VELLOMAR_BIN", "CLAUDECODE", "FAKE_CLAUDE_AUTH",
                      "FAKE_CLAUDE_EXIT", "FAKE_CLAUDE_LOG", "FAKE_CLAUDE_SLEEP", "FAKE_CLAUDE_STREAM"})
        command.remove_env(name);
    for (const auto& name : o.remove) command.remove_env(name);
    const std::string system_path = "/usr/bin:/bin";
    command.set_env("PATH", o.fake_claude_on_path ? fakes_dir().string() + ":" + system_path : system_path);
    command.set_env("VELLOMAR_LOG", o.log);
    command.set_env("NO_COLOR", "1");
    command.set_env("DOCKER_HOST", "unix:///nonexistent/vellomar-test/docker.sock");
    // Coming last, these can replace PATH or DOCKER_HOST. Change the log filter through o.log
    // instead, since the check below works out the expected line from that.
    for (const auto& [name, value] : o.set) command.set_env(name, value);
    command.input(o.input);
    command.time_limit(std::chrono::seconds(60));
    auto result = core::run_process(command);
    EXPECT_TRUE(result) << (result ? "" : result.error().to_string());
    if (!result) return {};
    EXPECT_TRUE(result->status.code || result->status.signal) << result->status.describe();
    Outcome outcome{result->status.code.value_or(-1), result->status.signal, result->stdout_text, result->stderr_text};
    const auto first = log_line(o.log);
    EXPECT_TRUE(outcome.err.starts_with(first)) << outcome.err;
    // If the line is not there the text stays whole, so the failure shows all of it.
    if (outcome.err.starts_with(first)) outcome.err.erase(0, first.size());
    return outcome;
}

std::string log_line(std::string_view filter) {
    const auto parsed = log::Filter::parse(filter);
    // A filter that does not parse skips this return, so its line is expected too.
    if (parsed && parsed->level_for("vellomar_cli::entry_point") < log::Level::Debug) return {};
    return "[vellomar] effective log level: VELLOMAR_LOG=" + std::string(filter) + "\n";
}

std::string read_file(const std::filesystem::path& path) {
    // A missing file reads as an empty string, the same as an empty one.
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

unsigned file_mode(const std::filesystem::path& path) {
    struct stat st{};
    // 0 on failure can't be mistaken for an expected mode such as 0600.
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}

}  // namespace vellomar::test
