/*
 * Adds a record to a file as one line through a single write, on a path it opens itself or on a
 * descriptor the caller holds. Both ways build the whole line first, so a refused record touches
 * no file. The path variant then loops: open, lock, check that the path still names the opened
 * file, rotate if due, write. A rotation or a lost race starts the loop again, because the old
 * descriptor follows the renamed file.
 */
#include "core/jsonl.hpp"

#include "core/fs.hpp"
#include "core/unique_fd.hpp"

#include <cerrno>
#include <cstring>
#include <fmt/core.h>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vellomar::core {

namespace {

namespace fs = std::filesystem;

// However many attempts a writer needs because other writers rotated its file between its open
// and its lock; each attempt means another record went in, so this is never reached in practice.
constexpr int MAX_ATTEMPTS = 1000;

fs::path generation(const Rotation& r, const fs::path& path, unsigned n) {
    if (r.name) return r.name(path, n);
    auto p = path;
    p += "." + std::to_string(n);
    return p;
}

bool due(const Rotation& r, std::uint64_t size, std::uint64_t record) {
    switch (r.when) {
        // The record's size includes the line feed: with max_bytes 100 and 90 bytes in the file,
        // 10 more fit and 11 rotate first.
        case Rotation::When::WouldPass: return size > 0 && size + record > r.max_bytes;
        case Rotation::When::Reached: return size >= r.max_bytes;
        case Rotation::When::Passed: return size > r.max_bytes;
    }
    return false;
}

bool present(const fs::path& p) {
    struct stat st {};
    // lstat, so a dangling symbolic link also counts as a name in use.
    return ::lstat(p.c_str(), &st) == 0;
}

// Moves the older generations up one number and the file to generation 1. Runs under the
// file's lock, which every writer takes, so only one writer rotates at a time.
bool rotate(const fs::path& path, const Rotation& r) {
    unsigned top = r.keep;
    // With keep 0 the first unused number becomes the top, so no generation is overwritten: with 1
    // and 2 present, top is 3.
    if (top == 0) {
        top = 1;
        while (present(generation(r, path, top))) ++top;
    } else {
        (void)::unlink(generation(r, path, top).c_str());
    }
    // From the top down, so that each rename lands on a vacated name: with keep 3, 3 is removed, 2
    // becomes 3, then 1 becomes 2.
    for (unsigned n = top; n > 1; --n) (void)::rename(generation(r, path, n - 1).c_str(), generation(r, path, n).c_str());
    return ::rename(path.c_str(), generation(r, path, 1).c_str()) == 0;
}

// Compares device and inode, since a descriptor follows its file through a rename and the path
// does not. A path that is gone for the moment counts as different, so the caller opens again.
bool same_file(int fd, const fs::path& path) {
    struct stat mine {}, current {};
    if (::fstat(fd, &mine) != 0 || ::stat(path.c_str(), &current) != 0) return false;
    return mine.st_dev == current.st_dev && mine.st_ino == current.st_ino;
}

}  // namespace

namespace {

Result<void> write_whole(int fd, const fs::path& path, std::string_view line) {
    ssize_t n;
    do {
        n = ::write(fd, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) return fail(io_error("cannot append to", path, errno));
    // The rest is not retried: a second write could land after another writer's bytes.
    if (static_cast<size_t>(n) != line.size()) return fail(Error::io(fmt::format("short append to {}", path.string())));
    return {};
}

Result<void> lock_exclusive(int fd, const fs::path& path) {
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) return fail(io_error(APPEND_LOCK_FAILED, path, errno));
    }
    return {};
}

Result<std::string> as_line(const fs::path& path, std::string_view record) {
    if (record.find('\n') != std::string_view::npos) {
        return fail(Error::io(fmt::format("cannot append to {}: the record holds a line feed", path.string())));
    }
    std::string line;
    line.reserve(record.size() + 1);
    line.append(record);
    line.push_back('\n');
    return line;
}

}  // namespace

Result<void> append_line_fd(int fd, const fs::path& path, std::string_view record, bool lock) {
    auto line = as_line(path, record);
    if (!line) return fail(std::move(line.error()));
    if (lock) {
        if (auto r = lock_exclusive(fd, path); !r) return r;
    }
    auto written = write_whole(fd, path, *line);
    // Unlocked after a failed write too, since the caller keeps the descriptor open and the lock
    // would stay with it.
    if (lock) (void)::flock(fd, LOCK_UN);
    return written;
}

Result<void> append_line(const fs::path& path, std::string_view record, const AppendOptions& options) {
    auto line = as_line(path, record);
    if (!line) return fail(std::move(line.error()));
    if (options.create_parent) {
        if (auto r = create_dirs(path.parent_path(), options.parent_mode); !r) return r;
    }

    const auto& rotation = options.rotation;
    const bool rotating = rotation.max_bytes > 0;
    const bool locking = options.lock || rotating;
    for (int attempt = 0; attempt < MAX_ATTEMPTS; ++attempt) {
        // Closing the file also releases its lock.
        UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, options.mode));
        if (file.get() < 0) return fail(io_error("cannot open", path, errno));
        if (locking) {
            if (auto r = lock_exclusive(file.get(), path); !r) return r;
            // Another writer renamed the file while this one waited for the lock.
            if (!same_file(file.get(), path)) continue;
        }
        if (rotating) {
            struct stat st {};
            if (::fstat(file.get(), &st) != 0) return fail(io_error("cannot read the size of", path, errno));
            // After the rename this descriptor points at generation 1, so the next pass opens the
            // path afresh. An empty file is not due under any rule, as max_bytes is above 0 here.
            if (due(rotation, static_cast<std::uint64_t>(st.st_size), line->size()) && rotate(path, rotation)) continue;
        }
        if (auto r = write_whole(file.get(), path, *line); !r) return r;
        if (options.sync && ::fsync(file.get()) != 0) return fail(io_error("cannot sync", path, errno));
        return {};
    }
    return fail(Error::io(fmt::format("cannot append to {}: it kept being rotated", path.string())));
}

}  // namespace vellomar::core
