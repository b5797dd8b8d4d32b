// Appending one JSON-lines record so that concurrent writers, even in other processes, never
// interleave or lose a line: one write() of the whole line on an O_APPEND descriptor, with an
// optional advisory lock, fsync and size rotation. Every appender of the program goes through
// it (audit logs, tool-call logs, queues).
#pragma once

#include "core/error.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

namespace vellomar::core {

struct Rotation {
    // 0: the file is never rotated.
    std::uint64_t max_bytes = 0;
    enum class When {
        WouldPass,  // before a record that would take the file past max_bytes (an empty file takes any record)
        Reached,    // before writing to a file that holds max_bytes or more
        Passed,     // before writing to a file that holds more than max_bytes
    };
    When when = When::WouldPass;
    // Rotated files kept: generation 1 is the newest. Older ones move up one number at each
    // rotation and the one past `keep` is removed; 0 keeps them all.
    unsigned keep = 1;
    // The name of generation n; "<path>.<n>" when not set.
    std::function<std::filesystem::path(const std::filesystem::path& path, unsigned n)> name;
};

struct AppendOptions {
    // Take an exclusive flock for the write, for logs whose readers take the shared lock.
    // Rotation always locks. A locked writer that finds its file renamed while it waited for
    // the lock (another writer rotated it) reopens the new file, so writers that pass no
    // rotation themselves can share a file with those that do.
    bool lock = false;
    // fsync before returning, for records that must survive a crash.
    bool sync = false;
    // Mode when the file is created (audit logs: 0600, set at creation, never afterwards).
    unsigned mode = 0644;
    bool create_parent = true;
    unsigned parent_mode = 0755;
    Rotation rotation = {};
};

// How an append's error begins when the file's lock could not be taken (not an interruption).
inline constexpr std::string_view APPEND_LOCK_FAILED = "cannot lock";

// Appends `record` plus a line feed. A record holding a line feed is refused: it would read as
// two records. With rotation, the decision and the rename are made under the file's lock and a
// writer that finds its file renamed reopens the new one, so no record is lost or split. A
// failed rename is not an error: the record goes to the current file.
Result<void> append_line(const std::filesystem::path& path, std::string_view record, const AppendOptions& options = {});

// The same record on a descriptor the caller keeps open (opened with O_APPEND), for a writer
// that appends many records to one file: the line feed added, one write() of the whole line,
// under an exclusive flock when `lock` is set. `path` only names the file in errors.
Result<void> append_line_fd(int fd, const std::filesystem::path& path, std::string_view record, bool lock);

}  // namespace vellomar::core
