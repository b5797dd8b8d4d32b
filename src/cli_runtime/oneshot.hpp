// Runs a program once on a pseudo-terminal (for programs that act differently without one) and
// returns everything it printed until it closed the terminal. Awaited on the event loop: a
// running program holds no thread of the caller's.
#pragma once

#include "cli_runtime/pty.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace vellomar::cli_runtime {

struct OneshotInvocation {
    explicit OneshotInvocation(std::string program_) : program(std::move(program_)) {}

    std::string program;
    std::vector<std::string> args;
    std::optional<std::filesystem::path> cwd;
    Duration timeout = std::chrono::seconds(300);
    std::map<std::string, std::string> env;
    // On: `env` is the program's whole environment, rather than this process's with `env` over it.
    bool env_clear = false;
    std::uint16_t rows = 24;
    std::uint16_t cols = 200;
    // Kills the program at once; the run then fails as Closed.
    std::stop_token stop;
    // The program's standard input, read from an anonymous file of this process's own (never its
    // command line, which every local user can read); none: the terminal.
    std::optional<std::string> input;

    OneshotInvocation& with_args(std::vector<std::string> more) {
        for (auto& a : more) args.push_back(std::move(a));
        return *this;
    }
    OneshotInvocation& with_cwd(std::filesystem::path dir) {
        cwd = std::move(dir);
        return *this;
    }
    OneshotInvocation& envs(std::vector<std::pair<std::string, std::string>> pairs) {
        for (auto& [k, v] : pairs) env[k] = v;
        return *this;
    }
};

struct OneshotResult {
    std::string output;  // escape sequences included
    Duration elapsed{};
};

boost::asio::awaitable<PtyResult<OneshotResult>> oneshot_pty_invoke(OneshotInvocation invocation);
// Everything the program prints until it closes the terminal; ReadTimeout carrying `timeout`
// when it has not by then.
boost::asio::awaitable<PtyResult<std::string>> drain_until_eof(PtyHandle handle, Duration timeout);

}  // namespace vellomar::cli_runtime
