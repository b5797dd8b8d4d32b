// A program served on a Unix socket: each connection gets a fresh child of the program with its
// standard input and output on the connection (standard error discarded), so a program inside a
// container reaches a program on the host through the socket mounted there. The sandboxed turn's
// MCP servers are served so, as the agent's `.mcp.json` names them.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vellomar::container {

struct StdioProgram {
    std::string command;
    std::vector<std::string> args;
    // Added to this process's environment.
    std::map<std::string, std::string> env;
};

class StdioRelay {
public:
    // Listens on `socket` (owner-only; handed to the image's user where this process hands the
    // run's files over) and serves from a thread of its own until destroyed.
    static std::expected<std::unique_ptr<StdioRelay>, std::string> start(std::filesystem::path socket, StdioProgram program);
    // Stops accepting, kills the children still running and removes the socket.
    ~StdioRelay();
    StdioRelay(const StdioRelay&) = delete;
    StdioRelay& operator=(const StdioRelay&) = delete;

    // Children started so far.
    std::size_t started() const;

    struct State;

private:
    explicit StdioRelay(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace vellomar::container
