// A program served on a Unix socket: each connection gets a fresh child of the program with its
// standard input and output on the connection (standard error discarded), so a program inside a
// container reaches a program on the host through the socket mounted there. The sandboxed turn's
// MCP servers are served so, as the agent's `.mcp.json` names them.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vellomar::container {

// A turn's `claude` opens one connection per server; a few more cover a reconnect. Each is a
// host process, so one more is closed at once.
inline constexpr std::size_t STDIO_RELAY_CONNECTIONS = 4;

struct StdioProgram {
    std::string command;
    std::vector<std::string> args;
    // Added to this process's environment.
    std::map<std::string, std::string> env;
};

class StdioRelay {
public:
    // Listens on `socket` (owner-only; handed to the image's user where this process hands the
    // run's files over) and serves from a thread of its own until destroyed: at most
    // STDIO_RELAY_CONNECTIONS children at once, each for at most `limit`, started like every
    // other child (through the child guard where one runs).
    static std::expected<std::unique_ptr<StdioRelay>, std::string> start(std::filesystem::path socket, StdioProgram program,
                                                                          std::chrono::milliseconds limit);
    // Stops accepting, kills the children still running and removes the socket.
    ~StdioRelay();
    StdioRelay(const StdioRelay&) = delete;
    StdioRelay& operator=(const StdioRelay&) = delete;

    // Connections served so far (a child started for each), and those refused for the bound.
    std::size_t started() const;
    std::size_t refused() const;

    struct State;

private:
    explicit StdioRelay(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

}  // namespace vellomar::container
