#include "core/dir_build.hpp"

#include "core/blocking_work.hpp"
#include "core/fs.hpp"
#include "core/unique_fd.hpp"
#include "core/uuid.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vellomar::core {

namespace {

std::string build_temp_prefix(const fs::path& target) { return fmt::format(".{}.new-", target.filename().string()); }

void remove_stale_builds(const fs::path& target) {
    const auto prefix = build_temp_prefix(target);
    const auto now = fs::file_time_type::clock::now();
    std::error_code ec;
    for (fs::directory_iterator it(target.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->path().filename().string().starts_with(prefix)) continue;
        std::error_code st_ec;
        if (!it->is_directory(st_ec) || it->is_symlink(st_ec)) continue;
        auto written = fs::last_write_time(it->path(), st_ec);
        // No build takes anywhere near as long: an older temporary was left by a crash.
        if (!st_ec && now - written > STALE_TEMP_AGE) fs::remove_all(it->path(), st_ec);
    }
}

// Files and directories alike: fsync of a directory opened read-only is what makes its entries
// durable. 0 or the errno.
int fsync_path(const fs::path& path) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return errno;
    const int err = ::fsync(fd.get()) == 0 ? 0 : errno;
    // A file system that cannot sync a directory has nothing more to make durable for it.
    return err == EINVAL ? 0 : err;
}

// Enough to overlap the flushes of an agent directory; more threads would only queue.
constexpr std::size_t MAX_SYNC_THREADS = 8;

}  // namespace

Result<void> sync_tree(const fs::path& root) {
    std::vector<fs::path> paths{root};
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code st_ec;
        const auto st = it->symlink_status(st_ec);
        if (st_ec) return fail(io_error("cannot inspect", it->path(), st_ec.value()));
        if (fs::is_directory(st) || fs::is_regular_file(st)) paths.push_back(it->path());
    }
    if (ec) return fail(io_error("cannot list", root, ec.value()));

    std::vector<int> errors(paths.size(), 0);
    // On the blocking pool's threads, which stay: threads made and ended here would each cost the
    // whole process a round of address-space changes.
    run_in_parallel(paths.size(), MAX_SYNC_THREADS, [&](std::size_t i) { errors[i] = fsync_path(paths[i]); });
    for (std::size_t i = 0; i < paths.size(); ++i)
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

Result<DirBuild> build_dir(const fs::path& target, const std::function<Result<void>(const fs::path& temp)>& fill) {
    remove_stale_builds(target);
    const auto temp = target.parent_path() / (build_temp_prefix(target) + uuid_v4().substr(0, 8));
    if (::mkdir(temp.c_str(), 0755) != 0) return fail(io_error("cannot create", temp, errno));
    auto discard = [&] {
        std::error_code ec;
        fs::remove_all(temp, ec);
    };
    if (auto filled = fill(temp); !filled) {
        discard();
        return fail(std::move(filled.error()));
    }
    if (int err = rename_no_replace(temp, target); err != 0) {
        discard();
        if (err == EEXIST || err == ENOTEMPTY) return DirBuild::AlreadyExists;
        return fail(io_error("cannot move the new directory into", target, err));
    }
    fsync_dir(target.parent_path());
    return DirBuild::Created;
}

}  // namespace vellomar::core
