/*
 * Writes files through a synced temp file beside the target, which then takes the target's name by
 * rename (replacing) or by link (never replacing). Each such write first sweeps leftovers of the
 * same target, recognised by the temp name alone, so the code that builds the name and the code
 * that parses it must change together. Directory syncs that follow go through one process-wide
 * switch that can collect them for later. Reads work on an open descriptor with a byte limit, and
 * path checks compare resolved paths component by component. Owners of temp files and folders use
 * an empty path to mean there is nothing left to remove.
 */
#include "core/fs.hpp"

#include "core/unique_fd.hpp"
#include "core/uuid.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <fmt/core.h>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vellomar::core {

namespace fs = std::filesystem;

namespace {

// Temp files are ".<name>.<pid>-<8 hex>.tmp": recognisable as a leftover of that target, with
// the writer's pid for telling a dead writer from a live one. A long name is cut so the temp
// name still fits NAME_MAX; targets sharing the cut prefix only share the leftover sweep.
constexpr std::string_view TEMP_SUFFIX = ".tmp";
// Ten digits hold the largest 32-bit pid. The sum is 23, so with a NAME_MAX of 255 a name keeps up
// to 230 bytes: 1 + 230 + 1 + 23 = 255.
constexpr std::size_t TEMP_TAIL = 10 + 1 + 8 + TEMP_SUFFIX.size();  // pid, '-', hex, suffix

std::string temp_prefix(const fs::path& path) {
    auto name = path.filename().string();
    const std::size_t room = NAME_MAX - TEMP_TAIL - 2;  // the two dots around the name
    if (name.size() > room) name.resize(room);
    return fmt::format(".{}.", name);
}

fs::path temp_sibling(const fs::path& path) {
    // The same directory as the target keeps both on one file system, which rename and link
    // require.
    return path.parent_path() / fmt::format("{}{}-{}{}", temp_prefix(path), ::getpid(), uuid_v4().substr(0, 8), TEMP_SUFFIX);
}

// Lowercase digits only: "0a1b2c3d" passes, "0A1B2C3D" does not.
bool is_hex8(std::string_view s) {
    return s.size() == 8 && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// The writer of a temp file from what follows its prefix: "<pid>-<hex>.tmp" gives the pid,
// the earlier form "<hex>.tmp" gives 0 (no pid known), anything else is no temp file of ours.
std::optional<pid_t> temp_writer(std::string_view rest) {
    // Parsed from the end: "4711-0a1b2c3d.tmp" loses the suffix, then the hex, then the dash, and
    // leaves 4711.
    if (!rest.ends_with(TEMP_SUFFIX)) return std::nullopt;
    rest.remove_suffix(TEMP_SUFFIX.size());
    if (rest.size() < 8 || !is_hex8(rest.substr(rest.size() - 8))) return std::nullopt;
    rest.remove_suffix(8);
    if (rest.empty()) return 0;
    if (!rest.ends_with('-')) return std::nullopt;
    rest.remove_suffix(1);
    pid_t pid = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
    // The whole rest must be digits. For target "foo" the prefix ".foo." also matches the temp
    // file of "foo.bar", whose rest starts with "bar." and is refused here. Zero and negative
    // numbers are refused because kill() reads them as process groups.
    if (ec != std::errc() || end != rest.data() + rest.size() || pid <= 0) return std::nullopt;
    return pid;
}

// Signal 0 only probes and delivers nothing. EPERM means the process exists under another user, so
// ESRCH alone counts as gone.
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Lets a unique_ptr close the directory stream on every way out; it does not call this for a null
// stream.
struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

int write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const auto n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        // Without this a write that takes nothing would loop forever.
        if (n == 0) return EIO;
        // After a short write of 4 out of 10 bytes the next round offers the remaining 6.
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

namespace {

// `dirs` is touched only under the mutex. `on` is atomic so that fsync_dir can skip the lock while
// nothing is deferred.
struct DeferredDirs {
    std::atomic<bool> on{false};
    std::mutex mutex;
    std::vector<fs::path> dirs;
};

DeferredDirs& deferred_dirs() {
    // Built on first use, which the language makes thread-safe.
    static DeferredDirs deferred;
    return deferred;
}

void sync_dir_now(const fs::path& dir) {
    // The parent path of a bare file name is empty and means the current directory. Failures to
    // open or sync are dropped.
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

}  // namespace

// A switch, not a counter: one sync_deferred_dirs ends the deferral however many calls turned it
// on.
void defer_dir_syncs() { deferred_dirs().on.store(true); }

void sync_deferred_dirs() {
    auto& deferred = deferred_dirs();
    std::vector<fs::path> dirs;
    {
        std::lock_guard lock(deferred.mutex);
        // Switching off and taking the list happen under one lock, so a concurrent fsync_dir
        // either gets its directory into this list or finds the switch off and syncs by itself.
        deferred.on.store(false);
        dirs.swap(deferred.dirs);
    }
    // Runs after the lock is released, so other threads do not wait for these disk syncs.
    for (const auto& dir : dirs) sync_dir_now(dir);
}

void fsync_dir(const fs::path& dir) {
    auto& deferred = deferred_dirs();
    if (deferred.on.load()) {
        std::lock_guard lock(deferred.mutex);
        // Checked again under the lock: a sync that ended the deferral meanwhile would miss it.
        if (deferred.on.load()) {
            // Paths are compared as written, not resolved: "a" and "./a" would both be recorded.
            if (std::find(deferred.dirs.begin(), deferred.dirs.end(), dir) == deferred.dirs.end()) deferred.dirs.push_back(dir);
            return;
        }
    }
    sync_dir_now(dir);
}

Error io_error(std::string_view what, const fs::path& path, int err) {
    return Error::io(fmt::format("{} {}: {}", what, path.string(), std::strerror(err)));
}

std::string ReadError::message() const {
    switch (kind) {
        case Kind::TooLarge: return fmt::format("file too large: {} bytes, the limit is {}", size, limit);
        case Kind::NotRegular: return "not a regular file";
        case Kind::System: break;
    }
    return code.message();
}

std::expected<std::string, ReadError> read_bytes(const fs::path& path, std::size_t limit, LastLink last_link) {
    auto system_error = [](int err) {
        // The code holds a plain errno value, which read_file later passes to io_error for its
        // text.
        return std::unexpected(ReadError{.code = std::error_code(err, std::generic_category())});
    };
    // O_NONBLOCK: opening a FIFO must not wait for a writer; the fstat below refuses it anyway.
    const int no_follow = last_link == LastLink::Refuse ? O_NOFOLLOW : 0;
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | no_follow));
    if (!file) return system_error(errno);
    const int fd = file.get();
    struct stat st {};
    // Asks the open descriptor, not the path, so the checks concern the very file that is read
    // even if the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0) return system_error(errno);
    // Opening a directory read-only succeeds, so it is turned away here with an error of its own.
    if (S_ISDIR(st.st_mode)) return system_error(EISDIR);
    if (!S_ISREG(st.st_mode)) return std::unexpected(ReadError{.kind = ReadError::Kind::NotRegular});
    auto too_large = [&](std::uintmax_t seen) {
        return std::unexpected(ReadError{.kind = ReadError::Kind::TooLarge, .size = seen, .limit = limit});
    };
    const auto stated = static_cast<std::uintmax_t>(st.st_size);
    if (stated > limit) return too_large(stated);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);

    // The size is only a hint: the file may grow while it is read, and /proc files say 0. One
    // byte past the limit is enough to know the file is too large.
    std::string out;
    // Bounded, because a stated size above the limit has already returned.
    out.reserve(static_cast<std::size_t>(stated));
    char buf[65536];
    for (;;) {
        const std::size_t left = limit - out.size();
        // With a limit of 100 and 40 bytes read, 61 are asked for: the 60 still allowed and one
        // that proves an excess. `left` cannot wrap below zero, since going over the limit returns
        // further down.
        const std::size_t want = left >= sizeof buf ? sizeof buf : left + 1;
        ssize_t n = ::read(fd, buf, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return system_error(errno);
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        if (out.size() > limit) {
            // Reports the larger of the bytes read and the current size, as reading stops just
            // past the limit and would understate a file that grew.
            std::uintmax_t now = out.size();
            if (::fstat(fd, &st) == 0) now = std::max(now, static_cast<std::uintmax_t>(st.st_size));
            return too_large(now);
        }
    }
    return out;
}

Result<std::string> read_file(const fs::path& path, std::size_t limit) {
    auto bytes = read_bytes(path, limit);
    if (bytes) return std::move(*bytes);
    const auto& e = bytes.error();
    switch (e.kind) {
        case ReadError::Kind::TooLarge:
            return fail(Error::io(fmt::format("file too large: {} is {} bytes, the limit is {}", path.string(), e.size, e.limit)));
        case ReadError::Kind::NotRegular: return fail(Error::io(fmt::format("not a regular file: {}", path.string())));
        case ReadError::Kind::System: break;
    }
    return fail(io_error("cannot read", path, e.code.value()));
}

std::size_t remove_stale_temps(const fs::path& path) {
    const auto dir = path.parent_path();
    std::unique_ptr<DIR, DirCloser> d(::opendir(dir.empty() ? "." : dir.c_str()));
    // A directory that cannot be opened counts as nothing to remove; the write that follows
    // reports its own error.
    if (!d) return 0;
    // Lookups and removals go relative to the open directory. The descriptor belongs to the stream
    // and is closed with it.
    const int dfd = ::dirfd(d.get());
    const std::string prefix = temp_prefix(path);
    const auto now = std::chrono::system_clock::now();
    std::size_t removed = 0;
    while (const dirent* e = ::readdir(d.get())) {
        std::string_view name = e->d_name;
        if (!name.starts_with(prefix)) continue;
        auto writer = temp_writer(name.substr(prefix.size()));
        if (!writer) continue;
        struct stat st {};
        // Links are not followed, so a symbolic link with a fitting name is left alone.
        if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        const auto modified = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
        // A file modified 3601 seconds ago goes whatever its pid; one from 10 seconds ago goes
        // only when its writer is gone. Without a known pid (0), age alone decides.
        const bool old = now - modified > STALE_TEMP_AGE;
        // A pid that answers may belong to the writer still at work, so only age removes its file.
        if ((old || (*writer > 0 && process_gone(*writer))) && ::unlinkat(dfd, e->d_name, 0) == 0) ++removed;
    }
    return removed;
}

Result<void> atomic_write(const fs::path& path, std::string_view content, AtomicWriteOptions options) {
    // Before the new temp file, so leftovers filling the disk cannot make this write fail too.
    remove_stale_temps(path);
    auto tmp = temp_sibling(path);
    // O_EXCL makes a clash of temp names an error instead of writing into a file that is already
    // there.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, options.mode);
    if (fd < 0) return fail(io_error("cannot create", tmp, errno));
    // The umask may have narrowed the mode; secrets and public files alike get exactly what was asked.
    ::fchmod(fd, options.mode);
    if (const int written = write_all(fd, content); written != 0 || (options.fsync && ::fsync(fd) != 0)) {
        // Saved before close and unlink, either of which may overwrite errno.
        const int err = written != 0 ? written : errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        return fail(io_error("cannot write", tmp, err));
    }
    ::close(fd);
    // The target changes only in this step, so a reader opens either the old content or the
    // complete new one.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return fail(io_error("cannot replace", path, err));
    }
    // The content was synced above, but the new name lives in the directory and needs its own
    // sync. It comes last, once the rename has happened, and may be deferred.
    if (options.fsync) fsync_dir(path.parent_path());
    return {};
}

Result<void> write_new_file(const fs::path& path, std::string_view content, unsigned mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return fail(io_error("cannot create", path, errno));
    ::fchmod(fd, mode);
    const int written = write_all(fd, content);
    ::close(fd);
    // O_EXCL guarantees that this call made the file, so the removal cannot hit one that existed
    // before.
    if (written != 0) {
        ::unlink(path.c_str());
        return fail(io_error("cannot write", path, written));
    }
    return {};
}

Result<StagedFile> StagedFile::stage(const fs::path& path, std::string_view content) {
    // An interrupted creator leaves its temp file holding the secret; it goes like any leftover.
    remove_stale_temps(path);
    auto tmp = temp_sibling(path);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return fail(io_error("cannot create", tmp, errno));
    ::fchmod(fd, 0600);
    // Unlike atomic_write, the sync here is not optional: publish links the file without syncing
    // its content again.
    if (const int written = write_all(fd, content); written != 0 || ::fsync(fd) != 0) {
        const int err = written != 0 ? written : errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        return fail(io_error("cannot write", tmp, err));
    }
    ::close(fd);
    // From here the destructor looks after the temp file. The failures above happen before an
    // owner exists and clean up by hand.
    StagedFile staged;
    staged.path_ = path;
    staged.temp_ = std::move(tmp);
    return staged;
}

// A moved-from path has no specified value, so temp_ is emptied explicitly; otherwise the source's
// destructor could unlink the file the new owner still needs.
StagedFile::StagedFile(StagedFile&& o) noexcept : path_(std::move(o.path_)), temp_(std::exchange(o.temp_, {})) {}

StagedFile::~StagedFile() {
    if (!temp_.empty()) ::unlink(temp_.c_str());
}

Result<ExclusiveCreate> StagedFile::publish() {
    // An empty temp_ means already published or moved away, so a second call gives EINVAL.
    if (temp_.empty()) return fail(io_error("cannot create", path_, EINVAL));
    // link() fails with EEXIST when another creator won; unlike rename it never replaces.
    int rc = ::link(temp_.c_str(), path_.c_str());
    // Kept before unlink can change errno; it has meaning only when rc is not 0.
    int err = errno;
    ::unlink(temp_.c_str());
    // Done on success and failure alike, so one staged file gets one attempt. After a successful
    // link the content lives on under path_, and only the extra name is gone.
    temp_.clear();
    if (rc == 0) {
        fsync_dir(path_.parent_path());
        return ExclusiveCreate{true};
    }
    // Losing the race is a normal outcome, not an error; the existing file stays as it is.
    if (err == EEXIST) return ExclusiveCreate{false};
    return fail(io_error("cannot create", path_, err));
}

Result<ExclusiveCreate> create_exclusive_owner_only(const fs::path& path, std::string_view content) {
    auto staged = StagedFile::stage(path, content);
    if (!staged) return fail(std::move(staged.error()));
    // On every outcome the temp name is dropped by publish, and the destructor then finds nothing
    // to do.
    return staged->publish();
}

std::string_view to_string(JoinError e) {
    switch (e) {
        case JoinError::Empty: return "empty path";
        case JoinError::Absolute: return "absolute path not allowed";
        case JoinError::ParentComponent: return "'..' not allowed in path";
        case JoinError::Escapes: return "path escapes its directory";
        case JoinError::Unresolvable: return "path cannot be resolved";
        case JoinError::ControlCharacter: return "control character not allowed in path";
    }
    return "";
}

bool has_control_char(std::string_view text) {
    // The cast matters where char is signed: the UTF-8 byte 0xC3 would be -61 there and count as a
    // control character.
    return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

std::expected<fs::path, JoinError> checked_join(const fs::path& base, std::string_view relative) {
    if (has_control_char(relative)) return std::unexpected(JoinError::ControlCharacter);
    if (relative.empty()) return std::unexpected(JoinError::Empty);
    fs::path rel(relative);
    if (rel.is_absolute() || relative.front() == '/') return std::unexpected(JoinError::Absolute);
    // Whole components are compared, so "a..b" passes while "a/../b" is refused even though it
    // would stay inside.
    for (const auto& part : rel) {
        if (part == "..") return std::unexpected(JoinError::ParentComponent);
    }
    std::error_code ec;
    // canonical needs an existing path, so a missing base ends here as Unresolvable.
    auto real_base = fs::canonical(base, ec);
    if (ec) return std::unexpected(JoinError::Unresolvable);
    // Built on the base as the caller gave it; the resolved forms below serve only the comparison.
    auto joined = base / rel;
    // The target may not exist yet: resolve the deepest existing ancestor instead, which is where
    // a symbolic link could lead elsewhere.
    auto probe = joined;
    fs::path tail;
    // With base "/d" and name "x/y.md", where only "/d/x" exists, the probe moves from "/d/x/y.md"
    // up to "/d/x" and stops.
    while (!fs::exists(fs::symlink_status(probe, ec)) && probe != base) {
        tail = probe.filename() / tail;
        probe = probe.parent_path();
    }
    auto real = fs::weakly_canonical(probe, ec);
    if (ec) return std::unexpected(JoinError::Unresolvable);
    auto rb = real_base.lexically_normal();
    auto rr = real.lexically_normal();
    // Comparing by component keeps "/data/ab" from passing as inside "/data/a", as a plain string
    // prefix would allow.
    auto mis = std::mismatch(rb.begin(), rb.end(), rr.begin(), rr.end());
    if (mis.first != rb.end()) return std::unexpected(JoinError::Escapes);
    return joined;
}

bool is_within(const fs::path& root, const fs::path& path) {
    std::error_code ec;
    auto r = fs::canonical(root, ec);
    if (ec) return false;
    auto p = fs::canonical(path, ec);
    if (ec) return false;
    auto mis = std::mismatch(r.begin(), r.end(), p.begin(), p.end());
    // Reaching the end of the root means all its components matched; the root itself therefore
    // counts as within.
    return mis.first == r.end();
}

Result<void> create_dirs(const fs::path& dir, unsigned mode) {
    if (dir.empty()) return {};
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return {};
    // Parents are made first: for "/a/b/c" with "/a" present, "b" is created before "c". The root
    // directory is its own parent, and the last test ends the recursion there.
    if (auto parent = dir.parent_path(); !parent.empty() && parent != dir) {
        if (auto r = create_dirs(parent, mode); !r) return r;
    }
    if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return fail(io_error("cannot create directory", dir, errno));
    return {};
}

std::expected<PrivateFolder, int> PrivateFolder::make(const fs::path& parent, std::string_view prefix) {
    std::string pattern = (parent / fmt::format("{}XXXXXX", prefix)).string();
    // mkdtemp overwrites the X characters in place, so the pattern must be writable and afterwards
    // holds the real name: "run-" under "/tmp" starts as "/tmp/run-XXXXXX".
    if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(errno);
    return PrivateFolder(fs::path(std::move(pattern)));
}

// The emptied source skips the removal in its destructor, leaving the folder to the new owner.
PrivateFolder::PrivateFolder(PrivateFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}

PrivateFolder::~PrivateFolder() {
    if (path_.empty()) return;
    std::error_code ignored;
    // Symbolic links inside are removed themselves, not what they point at. The error is dropped,
    // as a destructor has no caller to give it to.
    fs::remove_all(path_, ignored);
}

}  // namespace vellomar::core
