// The lock that makes changes to one agent's agent.toml take turns: an exclusive flock on
// <agent dir>/.agent.toml.lock, taken by every writer of the file (the dashboard's edits, the
// agent pause and resume commands, the agent-update tool) around its read, edit and rename.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vellomar::core {

inline constexpr std::string_view AGENT_TOML_LOCK = ".agent.toml.lock";

class AgentFileLock {
public:
    // Blocks until granted. The error is the system's text.
    static std::expected<AgentFileLock, std::string> acquire(const std::filesystem::path& agent_dir);
    AgentFileLock(AgentFileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    AgentFileLock& operator=(AgentFileLock&&) = delete;
    ~AgentFileLock();

private:
    explicit AgentFileLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace vellomar::core
