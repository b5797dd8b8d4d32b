/*
 * Takes the process mutex first and the file lock second, and holds both until the ConfigFileLock
 * is destroyed.
 */
#include "core/config_lock.hpp"

#include "core/platform.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace vellomar::core {

namespace {
std::mutex& config_writers() {
    static std::mutex mu;
    return mu;
}
}  // namespace

std::expected<ConfigFileLock, std::string> ConfigFileLock::acquire(const std::filesystem::path& home) {
    std::unique_lock held(config_writers());
    const auto path = home / CONFIG_TOML_LOCK;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()).message());
    if (auto ec = platform::flock_exclusive(fd)) {
        ::close(fd);
        return std::unexpected(ec.message());
    }
    return ConfigFileLock(std::move(held), fd);
}

ConfigFileLock::~ConfigFileLock() {
    // Closing the descriptor drops the flock. The mutex is a member, so it is released after this
    // body, in the reverse order of taking.
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace vellomar::core
