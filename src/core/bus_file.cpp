#include "core/bus_file.hpp"
#include "core/async.hpp"

#include "core/fs.hpp"
#include "core/jsonl.hpp"

#include <fmt/core.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vellomar::core::bus_file {

namespace {

struct BusFd {
    int fd = -1;
    ~BusFd() {
        if (fd >= 0) ::close(fd);  // also releases the lock
    }
};

bool still_the_file(int fd, const std::filesystem::path& path) {
    struct stat mine {}, current {};
    if (::fstat(fd, &mine) != 0 || ::stat(path.c_str(), &current) != 0) return false;
    return mine.st_dev == current.st_dev && mine.st_ino == current.st_ino;
}

// The temporary name is unique, so a stale one left by a crash never gets in the way and no two
// writers can share it; mkstemp creates it owner-only.
Result<void> replace_locked(const std::filesystem::path& path, std::string_view kept) {
    std::string temp = path.string() + ".tmp.XXXXXX";
    BusFd out{::mkostemp(temp.data(), O_CLOEXEC)};
    if (out.fd < 0) return fail(io_error("cannot create", temp, errno));
    auto give_up = [&](std::string_view what, int err) {
        ::unlink(temp.c_str());
        return fail(io_error(what, temp, err));
    };
    if (int err = write_all(out.fd, kept); err != 0) return give_up("cannot write", err);
    // The kept lines are answers no one has read yet: they reach the disk before the rename.
    if (::fsync(out.fd) != 0) return give_up("cannot sync", errno);
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        return fail(io_error("cannot replace", path, err));
    }
    return {};
}

bool blank(std::string_view line) {
    for (char c : line)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\v' && c != '\f') return false;
    return true;
}

}  // namespace

const Doorbell& dispatcher_doorbell() {
    static const Doorbell bell;
    return bell;
}

std::expected<void, AppendError> append(const std::filesystem::path& path, std::string_view record) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > MAX_BYTES)
        return std::unexpected(AppendError{AppendError::Kind::TooLarge, static_cast<std::uint64_t>(st.st_size), {}});
    AppendOptions options;
    options.lock = true;
    options.mode = 0600;
    if (auto written = append_line(path, record, options); !written) {
        const bool lock = written.error().detail().starts_with(APPEND_LOCK_FAILED);
        return std::unexpected(AppendError{lock ? AppendError::Kind::Lock : AppendError::Kind::Io, 0, written.error().detail()});
    }
    dispatcher_doorbell().ring();
    return {};
}

Result<std::vector<std::string>> take(const std::filesystem::path& path,
                                      const std::function<bool(std::string_view line)>& take) {
    auto swept = sweep(path, [&](std::string_view line) { return take(line) ? LineFate::Take : LineFate::Keep; });
    if (!swept) return fail(std::move(swept.error()));
    return std::move(swept->taken);
}

Result<Sweep> sweep(const std::filesystem::path& path, const std::function<LineFate(std::string_view line)>& judge,
                    const std::function<void()>& judged) {
    // Only a sweep replaces the file; another one may have done so between this open and the
    // lock, and then the new file is the one to read.
    for (int attempt = 0; attempt < 100; ++attempt) {
        // Read and write: lines taken from the file's end are cut off in place. A file this
        // process may only read is still swept, through the rewrite.
        BusFd file{::open(path.c_str(), O_RDWR | O_CLOEXEC)};
        const bool writable = file.fd >= 0;
        if (!writable && (errno == EACCES || errno == EROFS || errno == EPERM)) file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (file.fd < 0) {
            if (errno == ENOENT) return Sweep{};
            return fail(io_error("cannot open", path, errno));
        }
        while (::flock(file.fd, LOCK_EX) != 0)
            if (errno != EINTR) return fail(io_error("cannot lock", path, errno));
        if (!still_the_file(file.fd, path)) continue;

        // Read in one piece: the whole file is in memory anyway, and growing a buffer through
        // a multi-megabyte file costs more than the read.
        std::string text;
        struct stat st {};
        if (::fstat(file.fd, &st) == 0 && st.st_size > 0) text.resize(static_cast<std::size_t>(st.st_size));
        std::size_t filled = 0;
        for (;;) {
            if (filled == text.size()) text.resize(text.size() + 65536);
            ssize_t n = ::read(file.fd, text.data() + filled, text.size() - filled);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return fail(io_error("cannot read", path, errno));
            if (n == 0) break;
            filled += static_cast<std::size_t>(n);
        }
        text.resize(filled);

        Sweep out;
        bool removed = false;
        // Where the first removed line starts, while every line before it stays as it was written
        // (no blank line or carriage return dropped): when nothing after it is kept, the file is
        // cut there instead of rewritten, so the answers before it are never copied.
        std::optional<std::size_t> cut;
        bool cut_fits = true;
        // The kept lines are moved forward in place: a kept line never lies before the end of
        // the kept text, so nothing not yet judged is overwritten.
        std::size_t kept = 0;
        std::string_view rest = text;
        while (!rest.empty()) {
            const auto at = static_cast<std::size_t>(rest.data() - text.data());
            auto end = rest.find('\n');
            std::string_view line = rest.substr(0, end);
            rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
            if (line.ends_with('\r')) line.remove_suffix(1);
            if (blank(line)) continue;
            const auto fate = judge(line);
            if (fate != LineFate::Keep && !cut) {
                cut = at;
                cut_fits = cut_fits && kept == at;
            }
            if (fate == LineFate::Keep && cut) cut_fits = false;
            switch (fate) {
                case LineFate::Take:
                    out.taken.emplace_back(line);
                    removed = true;
                    break;
                case LineFate::Drop:
                    removed = true;
                    break;
                case LineFate::Keep: {
                    char* to = text.data() + kept;
                    if (to != line.data()) std::memmove(to, line.data(), line.size());
                    kept += line.size();
                    // Only the file's last line can lack its line feed; nothing is read after it.
                    if (kept < text.size())
                        text[kept] = '\n';
                    else
                        text.push_back('\n');
                    ++kept;
                    break;
                }
            }
        }
        if (!removed) return out;
        if (cut && cut_fits && writable) {
            // Cut under the lock, so that no line appended meanwhile is cut with them; synced
            // after it, so appenders do not wait for the disk. What is appended then lands past the
            // cut, and the sync takes it along. Once cut, the lines are gone from the file whatever
            // the sync says: their work starts, as after a failed directory sync below.
            if (::ftruncate(file.fd, static_cast<off_t>(*cut)) != 0) return fail(io_error("cannot cut", path, errno));
            ::flock(file.fd, LOCK_UN);
            (void)::fdatasync(file.fd);
            ::close(file.fd);
            file.fd = -1;
            if (judged) judged();
            out.rewritten = true;
            return out;
        }
        // Still under the lock: an appender waiting for it finds the file replaced and reopens.
        if (auto written = replace_locked(path, std::string_view(text).substr(0, kept)); !written)
            return fail(std::move(written.error()));
        // The rename is what other writers see: they need not wait for it to reach the disk.
        ::close(file.fd);
        file.fd = -1;
        fsync_dir(path.parent_path());
        // Only once the lines are gone for good: a crash before that brings them back, and what
        // they started would run again after the restart.
        if (judged) judged();
        out.rewritten = true;
        return out;
    }
    return fail(Error::io(fmt::format("cannot sweep {}: it kept being replaced", path.string())));
}

}  // namespace vellomar::core::bus_file
