#include "core/home_lock.hpp"

#include "core/fs.hpp"

#include <fmt/core.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/file.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vellomar::core {

namespace {

std::filesystem::path lock_path(const std::filesystem::path& home) { return home / std::string(HOME_LOCK_FILE); }

// "<pid> <address>" as the holder wrote it.
std::optional<HomeLockHolder> written_holder(int fd) {
    char text[512];
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    if (n <= 0) return std::nullopt;
    text[n] = '\0';
    std::istringstream in(text);
    HomeLockHolder holder;
    if (!(in >> holder.pid >> holder.address) || holder.pid <= 0) return std::nullopt;
    return holder;
}

// The pid /proc/locks lists as holding a lock on the inode ("1: FLOCK  ADVISORY  WRITE 1234
// 08:01:5678 0 EOF"; on NFS the same lock shows as POSIX). False where the list cannot be read.
bool listed_holder(ino_t inode, std::optional<long>& pid) {
    pid.reset();
    std::ifstream locks("/proc/locks");
    if (!locks) return false;
    for (std::string line; std::getline(locks, line);) {
        std::istringstream in(line);
        std::string id, kind, mode, access, where;
        long holder = 0;
        if (!(in >> id >> kind >> mode >> access >> holder >> where) || (kind != "FLOCK" && kind != "POSIX")) continue;
        const auto last = where.rfind(':');
        if (last == std::string::npos) continue;
        if (std::strtoull(where.c_str() + last + 1, nullptr, 10) == inode && holder > 0) {
            pid = holder;
            return true;
        }
    }
    return true;
}

// The pid the file names, when that process is there.
std::optional<long> live_written_holder(int fd) {
    const auto written = written_holder(fd);
    if (written && (::kill(static_cast<pid_t>(written->pid), 0) == 0 || errno == EPERM)) return written->pid;
    return std::nullopt;
}

// Whether `pid` holds a lock through a descriptor of the file `file`, from that process's own
// descriptor list. /proc/locks is read a page at a time, and a page may start past a line that
// another process's lock going moved up, so on a busy machine a scan of it can miss the holder;
// the holder's own fdinfo is read whole. Needs the right to look at that process's descriptors.
bool holds_lock_on(long pid, const struct stat& file) {
    if (pid <= 0) return false;
    const auto proc = std::filesystem::path("/proc") / std::to_string(pid);
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(proc / "fd", ec)) {
        struct stat st{};
        if (::stat(entry.path().c_str(), &st) != 0 || st.st_ino != file.st_ino || st.st_dev != file.st_dev) continue;
        std::ifstream info(proc / "fdinfo" / entry.path().filename());
        for (std::string line; std::getline(info, line);)
            if (line.starts_with("lock:")) return true;
    }
    return false;
}

// The pid holding the lock on the inode (open at `fd`); none when no process holds one.
std::optional<long> lock_holder(ino_t inode, int fd) {
    std::optional<long> pid;
    if (!listed_holder(inode, pid)) return live_written_holder(fd);
    if (pid) return pid;
    // The list is read a page at a time, and the locks taken and dropped meanwhile (SQLite's, all
    // the time on a busy machine) shift its lines: one can be passed over. The kernel answers
    // whether the lock is held; a shared lock taken for that instant is dropped at once, and a
    // start that meets it tries again (take_home_lock).
    if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
        ::flock(fd, LOCK_UN);
        return std::nullopt;
    }
    if (errno != EWOULDBLOCK) return std::nullopt;
    for (int pass = 0; pass < 3; ++pass)
        if (listed_holder(inode, pid) && pid) return pid;
    return live_written_holder(fd);
}

}  // namespace

std::expected<UniqueFd, HomeLockRefusal> take_home_lock(const std::filesystem::path& home, std::string_view address) {
    std::error_code ec;
    if (!std::filesystem::exists(home, ec))
        if (auto made = create_dirs(home, 0700); !made) return std::unexpected(HomeLockRefusal{{}, made.error().detail()});
    const auto path = lock_path(home);
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return std::unexpected(HomeLockRefusal{{}, fmt::format("cannot open {}: {}", path.string(), std::strerror(errno))});
    // Another process looking who holds it (home_lock_holder) holds it shared for an instant.
    int err = 0;
    for (int attempt = 0; attempt < 5; ++attempt) {
        err = ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
        if (err != EWOULDBLOCK) break;
        ::usleep(2'000);
    }
    if (err != 0) {
        if (err != EWOULDBLOCK) return std::unexpected(HomeLockRefusal{{}, fmt::format("cannot lock {}: {}", path.string(), std::strerror(err))});
        // The holder writes its line right after taking the lock: a moment's wait finds it.
        std::optional<HomeLockHolder> holder;
        for (int i = 0; i < 50 && !(holder = written_holder(fd.get())); ++i) ::usleep(10'000);
        return std::unexpected(HomeLockRefusal{holder ? holder : HomeLockHolder{}, {}});
    }
    const auto line = fmt::format("{} {}\n", ::getpid(), address);
    if (::ftruncate(fd.get(), 0) != 0 || ::pwrite(fd.get(), line.data(), line.size(), 0) != static_cast<ssize_t>(line.size()))
        return std::unexpected(HomeLockRefusal{{}, fmt::format("cannot write {}: {}", path.string(), std::strerror(errno))});
    return fd;
}

std::optional<HomeLockHolder> home_lock_holder(const std::filesystem::path& home) {
    UniqueFd fd(::open(lock_path(home).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat st{};
    if (!fd || ::fstat(fd.get(), &st) != 0) return std::nullopt;
    if (auto written = written_holder(fd.get()); written && holds_lock_on(written->pid, st)) return written;
    const auto pid = lock_holder(st.st_ino, fd.get());
    if (!pid) return std::nullopt;
    auto holder = written_holder(fd.get()).value_or(HomeLockHolder{});
    // The kernel's word over the file's: a holder killed before it wrote leaves an older line.
    if (holder.pid != *pid) holder = HomeLockHolder{*pid, {}};
    return holder;
}

}  // namespace vellomar::core
