/*
 * The lock, signal and mode functions are each one system call made through a small helper, which
 * turns a failure into the errno it left and success into an empty error code.
 */
#include "core/env.hpp"
#include "core/platform.hpp"

#include "core/utf8.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include <malloc.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vellomar::core::platform {

namespace {

// Has to run straight after the failed call, since another library call in between may overwrite
// errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

// A handled signal can end the wait with EINTR, and the lock is then not held.
std::error_code flock_blocking(int fd, int op) {
    if (::flock(fd, op) != 0) return last_error();
    return {};
}

std::error_code signal_process(std::int32_t pid, int sig) {
    if (pid <= 0) return std::make_error_code(std::errc::invalid_argument);
    if (::kill(pid, sig) != 0) return last_error();
    return {};
}

std::error_code change_mode(const std::filesystem::path& path, mode_t mode) {
    if (::chmod(path.c_str(), mode) != 0) return last_error();
    return {};
}

}  // namespace

std::error_code flock_shared(int fd) { return flock_blocking(fd, LOCK_SH); }
std::error_code flock_exclusive(int fd) { return flock_blocking(fd, LOCK_EX); }

std::error_code kill_process(std::int32_t pid) { return signal_process(pid, SIGKILL); }
std::error_code terminate_process(std::int32_t pid) { return signal_process(pid, SIGTERM); }

void self_interrupt() { ::kill(::getpid(), SIGINT); }

std::error_code set_executable(const std::filesystem::path& path) { return change_mode(path, 0755); }
std::error_code set_owner_only(const std::filesystem::path& path) { return change_mode(path, 0600); }

bool is_world_writable(const std::filesystem::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return false;
    // Mode 0664 & 022 leaves 020 and counts as writable; 0644 & 022 leaves 0 and does not.
    return (st.st_mode & 022) != 0;
}

std::filesystem::path home_dir() {
    for (const char* name : {"HOME", "USERPROFILE"}) {
        if (auto value = env::text(name)) return *value;
    }
    return {};
}

// The 0 asks malloc_trim to keep no spare room at the top of the heap.
void release_free_heap() { (void)::malloc_trim(0); }

}  // namespace vellomar::core::platform
