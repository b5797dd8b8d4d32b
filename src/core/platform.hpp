// Thin wrappers over the operating-system services many subsystems need (advisory locks,
// signals to processes, permission bits, the user's home), so callers never touch them directly.
// Each gives the error number the call left, as a std::error_code; none retries.
#pragma once

#include <cstdint>
#include <filesystem>
#include <system_error>

namespace vellomar::core::platform {

// Whole-file advisory flock on an open descriptor, blocking until granted. The lock lasts until
// the descriptor is closed.
std::error_code flock_shared(int fd);
std::error_code flock_exclusive(int fd);

// SIGKILL and SIGTERM to one process. A pid of 0 or below is refused with EINVAL: kill() would
// read it as a whole process group, or every process of the user.
std::error_code kill_process(std::int32_t pid);
std::error_code terminate_process(std::int32_t pid);

// Asks this process for the same orderly shutdown as an interrupt from the terminal.
void self_interrupt();

// chmod 0755 and 0600, following symbolic links.
std::error_code set_executable(const std::filesystem::path& path);
std::error_code set_owner_only(const std::filesystem::path& path);

// True when group or others may write (mode & 022), following links; false when the status
// cannot be read.
bool is_world_writable(const std::filesystem::path& path);

// HOME, else USERPROFILE, each taken only when set and valid UTF-8 (an empty value counts as
// set); the empty path when neither qualifies. Not checked for existence.
std::filesystem::path home_dir();

// Gives the allocator's free pages back to the system. Walks the heap under its locks, so for
// moments the process is not busy.
void release_free_heap();

}  // namespace vellomar::core::platform
