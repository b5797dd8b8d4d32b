// The lock that makes changes to <home>/config.toml take turns: a process-wide mutex (flock
// does not exclude two threads of one process that open the file twice) and an exclusive flock
// on <home>/config.toml.lock, taken by every writer of config.toml around its read, edit and
// rename, so two edits never drop each other.
#pragma once

#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

namespace vellomar::core {

inline constexpr std::string_view CONFIG_TOML_LOCK = "config.toml.lock";

class ConfigFileLock {
public:
    // Blocks until granted. The error is the system's text.
    static std::expected<ConfigFileLock, std::string> acquire(const std::filesystem::path& home);
    ConfigFileLock(ConfigFileLock&& other) noexcept : held_(std::move(other.held_)), fd_(other.fd_) { other.fd_ = -1; }
    ConfigFileLock& operator=(ConfigFileLock&&) = delete;
    ~ConfigFileLock();

private:
    ConfigFileLock(std::unique_lock<std::mutex> held, int fd) : held_(std::move(held)), fd_(fd) {}
    std::unique_lock<std::mutex> held_;
    int fd_ = -1;
};

}  // namespace vellomar::core
