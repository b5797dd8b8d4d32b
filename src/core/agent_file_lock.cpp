/*
 * Opens the agent's lock file, creating it if needed, and holds the lock through the descriptor
 * until the destructor closes it.
 */
#include "core/agent_file_lock.hpp"

#include "core/platform.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace vellomar::core {

std::expected<AgentFileLock, std::string> AgentFileLock::acquire(const std::filesystem::path& agent_dir) {
    const auto path = agent_dir / AGENT_TOML_LOCK;
    // O_NOFOLLOW refuses a symbolic link as the lock file; O_CLOEXEC keeps the descriptor, and
    // with it the lock, from passing to programs executed later.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()).message());
    if (auto ec = platform::flock_exclusive(fd)) {
        ::close(fd);
        return std::unexpected(ec.message());
    }
    return AgentFileLock(fd);
}

AgentFileLock::~AgentFileLock() {
    // A moved-from lock holds -1 and has nothing to close.
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace vellomar::core
