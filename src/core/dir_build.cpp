#include "core/dir_build.hpp"

#include "core/blocking_work.hpp"
#include "core/fs.hpp"
#include "core/unique_fd.hpp"
#include "core/uuid.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vellomar::core {

namespace fs = std::filesystem;

namespace {

std::string build_temp_prefix(const fs::path& target) { return fmt::format(".{}.new-", target.filename().string()); }

bool all_of_set(std::string_view text, std::string_view set) { return !text.empty() && text.find_first_not_of(set) == std::string_view::npos; }

// ".<name>.new-" and eight hex digits: a staging directory of some build.
bool is_build_temp(const std::string& name) {
    constexpr std::string_view MARK = ".new-";
    const auto at = name.rfind(MARK);
    if (!name.starts_with('.') || at == std::string::npos || at < 2 || name.size() != at + MARK.size() + 8) return false;
    return all_of_set(std::string_view(name).substr(at + MARK.size()), "0123456789abcdef");
}

// A staging directory is made under ".<name>.mk-<pid>-<8 hex>", a name no sweep takes for a
// staging directory, and renamed to its staging name once its lock is held: a sweep that came
// between the mkdir and the lock found it unlocked and removed a live build's directory. The pid
// of a maker whose process is gone, when the name is one; else 0.
pid_t dead_maker(const std::string& name) {
    constexpr std::string_view MARK = ".mk-";
    const auto at = name.rfind(MARK);
    if (!name.starts_with('.') || at == std::string::npos || at < 2 || name.size() < at + MARK.size() + 10) return 0;
    const std::string_view rest = std::string_view(name).substr(at + MARK.size());
    const auto dash = rest.size() - 9;
    if (rest[dash] != '-' || !all_of_set(rest.substr(dash + 1), "0123456789abcdef") || !all_of_set(rest.substr(0, dash), "0123456789"))
        return 0;
    const long pid = std::strtol(std::string(rest.substr(0, dash)).c_str(), nullptr, 10);
    if (pid <= 1 || pid > std::numeric_limits<pid_t>::max()) return 0;
    const bool alive = ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
    return alive ? 0 : static_cast<pid_t>(pid);
}

// The staging directory's lock, held by its builder for as long as it lives: the kernel lets go
// of it however the builder ends, kill -9 included, so a lock that can be taken is a dead run's.
UniqueFd lock_dir(const fs::path& dir, bool wait) {
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd || ::flock(fd.get(), LOCK_EX | (wait ? 0 : LOCK_NB)) != 0) return UniqueFd();
    return fd;
}

// An agent directory's eight entries at once: each fsync waits for its data, its inode and the
// disk's flush in turn, so the entries are made durable in one such round instead of three. The
// threads are the blocking pool's, which stay for later work.
constexpr std::size_t SYNC_WIDTH = 8;

}  // namespace

Result<void> sync_tree(const fs::path& root) {
    std::vector<fs::path> paths{root};
    std::vector<bool> regular{false};
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code st_ec;
        const auto st = it->symlink_status(st_ec);
        if (st_ec) return fail(io_error("cannot inspect", it->path(), st_ec.value()));
        if (fs::is_directory(st) || fs::is_regular_file(st)) {
            paths.push_back(it->path());
            regular.push_back(fs::is_regular_file(st));
        }
    }
    if (ec) return fail(io_error("cannot list", root, ec.value()));

    // Files and directories alike: fsync of a directory opened read-only is what makes its entries
    // durable.
    std::vector<UniqueFd> fds;
    fds.reserve(paths.size());
    for (const auto& path : paths) {
        fds.emplace_back(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (!fds.back()) return fail(io_error("cannot sync", path, errno));
    }
    // Every file's writeback starts before the first wait, and the fsyncs run side by side on the
    // blocking pool's threads, which stay (threads made and ended here would each cost the whole
    // process a round of address-space changes): the disk's flushes and the file system's commits
    // are shared instead of paid one after another.
    for (std::size_t i = 0; i < fds.size(); ++i)
        if (regular[i]) ::sync_file_range(fds[i].get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    std::vector<int> errors(fds.size(), 0);
    run_in_parallel(fds.size(), SYNC_WIDTH, [&](std::size_t i) {
        // A file system that cannot sync a directory has nothing more to make durable for it.
        if (::fsync(fds[i].get()) != 0 && errno != EINVAL) errors[i] = errno;
    });
    for (std::size_t i = 0; i < fds.size(); ++i)
        if (errors[i] != 0) return fail(io_error("cannot sync", paths[i], errors[i]));
    return {};
}

int rename_no_replace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    std::error_code ec;
    if (fs::exists(fs::symlink_status(to, ec))) return EEXIST;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

void remove_abandoned_builds(const fs::path& dir) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const auto name = it->path().filename().string();
        if (!is_build_temp(name) && dead_maker(name) == 0) continue;
        // A live builder holds its lock; a link or a file is never a staging directory of ours.
        if (auto lock = lock_dir(it->path(), false)) {
            std::error_code rm_ec;
            fs::remove_all(it->path(), rm_ec);
        }
    }
}

Result<StagedDir> StagedDir::stage(const fs::path& target, const std::function<Result<void>(const fs::path& temp)>& fill) {
    remove_abandoned_builds(target.parent_path());
    StagedDir staged;
    staged.target_ = target;
    const auto random = uuid_v4().substr(0, 8);
    const auto making = target.parent_path() / fmt::format(".{}.mk-{}-{}", target.filename().string(), ::getpid(), random);
    staged.temp_ = target.parent_path() / (build_temp_prefix(target) + random);
    const auto refused = [&](const fs::path& path, int err) {
        staged.temp_.clear();
        return fail(io_error("cannot create", path, err));
    };
    if (::mkdir(making.c_str(), 0755) != 0) return refused(staged.temp_, errno);
    // The lock moves with the directory: a sweep sees the staging name only once it is held.
    staged.lock_ = lock_dir(making, true);
    if (!staged.lock_ || ::rename(making.c_str(), staged.temp_.c_str()) != 0) {
        const int err = staged.lock_ ? errno : ENOENT;
        std::error_code ec;
        fs::remove_all(making, ec);
        return refused(staged.temp_, err);
    }
    if (auto filled = fill(staged.temp_); !filled) return fail(std::move(filled.error()));
    return staged;
}

StagedDir::StagedDir(StagedDir&& o) noexcept
    : target_(std::move(o.target_)), temp_(std::exchange(o.temp_, {})), lock_(std::move(o.lock_)) {}

StagedDir::~StagedDir() {
    if (temp_.empty()) return;
    std::error_code ec;
    fs::remove_all(temp_, ec);
}

Result<DirBuild> StagedDir::publish() {
    if (temp_.empty()) return fail(io_error("cannot create", target_, EINVAL));
    if (int err = rename_no_replace(temp_, target_); err != 0) {
        if (err == EEXIST || err == ENOTEMPTY) return DirBuild::AlreadyExists;
        return fail(io_error("cannot move the new directory into", target_, err));
    }
    temp_.clear();
    lock_.reset();
    fsync_dir(target_.parent_path());
    return DirBuild::Created;
}

Result<DirBuild> build_dir(const fs::path& target, const std::function<Result<void>(const fs::path& temp)>& fill) {
    auto staged = StagedDir::stage(target, fill);
    if (!staged) return fail(std::move(staged.error()));
    return staged->publish();
}

}  // namespace vellomar::core
