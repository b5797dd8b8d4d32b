/*
 * Appends feedback records and shortens their file when it grows too large, using flock to keep
 * the two apart. Trimming locks the file, checks that the path still leads to it, copies the tail
 * to a temp file and renames that over the path. The lock belongs to the opened file and not to
 * its name, which is why a replaced file has to be detected and opened again.
 */
#include "memory/wiki/feedback_file.hpp"

#include "core/jsonl.hpp"
#include "core/log.hpp"

#include <fmt/core.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vellomar::memory::wiki {

namespace {

constexpr std::string_view FEEDBACK_FILE_TARGET = "vellomar_memory::feedback";

Error feedback_io(std::string_view what, const std::filesystem::path& path, int err) {
    return Error::io(fmt::format("{} {}: {}", what, path.string(), std::strerror(err)));
}

struct FeedbackFd {
    int fd = -1;
    ~FeedbackFd() {
        if (fd >= 0) ::close(fd);
    }
};

// Device and inode together identify a file. A failed stat, as when the path has just vanished,
// counts as a different file, so the caller tries again.
bool names_same_file(int fd, const std::filesystem::path& path) {
    struct stat mine {}, current {};
    if (::fstat(fd, &mine) != 0 || ::stat(path.c_str(), &current) != 0) return false;
    return mine.st_dev == current.st_dev && mine.st_ino == current.st_ino;
}

Result<std::string> read_all(int fd, const std::filesystem::path& path) {
    std::string out;
    char buf[65536];
    for (;;) {
        // Reading at an explicit offset, the length gathered so far, lets short reads continue
        // where they stopped until 0 marks the end.
        const auto n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(out.size()));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(feedback_io("cannot read", path, errno));
        }
        if (n == 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

Result<void> write_all(int fd, const std::filesystem::path& path, std::string_view text) {
    while (!text.empty()) {
        const auto n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(feedback_io("cannot write", path, errno));
        }
        // A write may take only part of the text, so the loop goes on with the rest.
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// The last `keep` pieces of the text split at line feeds, joined again by line feeds.
std::string_view last_pieces(std::string_view text, std::size_t keep) {
    if (keep == 0) return {};
    // For "a\nb\n" and keep 2, the final line feed raises seen to 2 and the one after "a" ends the
    // scan, giving "b\n": one record plus the empty piece.
    std::size_t seen = 1;  // the piece after the last line feed (empty when the text ends with one)
    for (auto pos = text.size(); pos > 0; --pos) {
        if (text[pos - 1] != '\n') continue;
        if (seen == keep) return text.substr(pos);
        ++seen;
    }
    // Fewer pieces than asked for, so the whole text is kept.
    return text;
}

}  // namespace

Result<void> append_feedback(const std::filesystem::path& path, std::string_view record) {
    core::AppendOptions options;
    options.lock = true;
    options.mode = 0600;  // the records quote what users said
    return core::append_line(path, record, options);
}

Result<bool> trim_feedback(const std::filesystem::path& path, std::uint64_t max_bytes, std::size_t keep_pieces) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        // Opened afresh on each attempt; the destructor closes the descriptor on every way out,
        // which also releases the lock.
        FeedbackFd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
        if (file.fd < 0) {
            if (errno == ENOENT) return false;
            return fail(feedback_io("cannot open", path, errno));
        }
        while (::flock(file.fd, LOCK_EX) != 0)
            if (errno != EINTR) return fail(feedback_io("cannot lock", path, errno));
        // Someone else replaced the file while this waited for the lock: look at the new one.
        if (!names_same_file(file.fd, path)) continue;
        struct stat st {};
        if (::fstat(file.fd, &st) != 0) return fail(feedback_io("cannot stat", path, errno));
        // Measured only once the lock is held, so an append that finished during the wait is
        // counted.
        const auto size = static_cast<std::uint64_t>(st.st_size);
        if (size <= max_bytes) return false;
        log::emit(log::Level::Warn, FEEDBACK_FILE_TARGET, fmt::format("feedback.jsonl exceeds {}MB — truncating old entries", max_bytes / (1024 * 1024)),
                  {{"size", std::to_string(size)}});
        auto text = read_all(file.fd, path);
        if (!text) return std::unexpected(std::move(text.error()));
        const auto kept = last_pieces(*text, keep_pieces);
        auto temp = path;
        // Appending to the full path keeps the temp file in the same directory, as rename cannot
        // cross file systems.
        temp += fmt::format(".trim.{}.tmp", ::getpid());
        // Carries over the old file's permission bits, subject to the umask, and refuses a
        // symbolic link at the temp name.
        FeedbackFd out{::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, st.st_mode & 0777)};
        if (out.fd < 0) return fail(feedback_io("cannot create", temp, errno));
        auto written = write_all(out.fd, temp, kept);
        // Synced before the rename, so that a crash does not leave the path naming a file whose
        // contents never reached the disk.
        if (written && ::fsync(out.fd) != 0) written = fail(feedback_io("cannot sync", temp, errno));
        if (written && ::rename(temp.c_str(), path.c_str()) != 0) written = fail(feedback_io("cannot replace", path, errno));
        // Up to the rename the original is untouched, so removing the temp file undoes a failed
        // attempt.
        if (!written) {
            (void)::unlink(temp.c_str());
            return std::unexpected(std::move(written.error()));
        }
        // Appenders waiting on the old file's lock see it renamed away and reopen the new one.
        return true;
    }
    return fail(Error::io(fmt::format("cannot trim {}: it kept being replaced", path.string())));
}

}  // namespace vellomar::memory::wiki
