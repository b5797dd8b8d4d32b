#include "core/fs.hpp"

#include "core/uuid.hpp"

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <fmt/core.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vellomar::core {

namespace {

Error io_error(std::string_view what, const fs::path& path, int err) {
    return Error::io(fmt::format("{} {}: {}", what, path.string(), std::strerror(err)));
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

fs::path temp_sibling(const fs::path& path) {
    auto name = path.filename().string();
    return path.parent_path() / fmt::format(".{}.{}.tmp", name, uuid_v4().substr(0, 8));
}

void fsync_dir(const fs::path& dir) {
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

}  // namespace

std::expected<std::string, std::error_code> read_bytes(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return std::unexpected(std::error_code(err, std::generic_category()));
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

Result<std::string> read_file(const fs::path& path) {
    auto bytes = read_bytes(path);
    if (!bytes) return fail(io_error("cannot read", path, bytes.error().value()));
    return std::move(*bytes);
}

Result<void> atomic_write(const fs::path& path, std::string_view content, AtomicWriteOptions options) {
    auto tmp = temp_sibling(path);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, options.mode);
    if (fd < 0) return fail(io_error("cannot create", tmp, errno));
    // The umask may have narrowed the mode; secrets and public files alike get exactly what was asked.
    ::fchmod(fd, options.mode);
    if (!write_all(fd, content) || (options.fsync && ::fsync(fd) != 0)) {
        int err = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        return fail(io_error("cannot write", tmp, err));
    }
    ::close(fd);
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return fail(io_error("cannot replace", path, err));
    }
    if (options.fsync) fsync_dir(path.parent_path());
    return {};
}

Result<ExclusiveCreate> create_exclusive_owner_only(const fs::path& path, std::string_view content) {
    auto tmp = temp_sibling(path);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return fail(io_error("cannot create", tmp, errno));
    ::fchmod(fd, 0600);
    if (!write_all(fd, content) || ::fsync(fd) != 0) {
        int err = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        return fail(io_error("cannot write", tmp, err));
    }
    ::close(fd);
    // link() fails with EEXIST when another creator won; unlike rename it never replaces.
    int rc = ::link(tmp.c_str(), path.c_str());
    int err = errno;
    ::unlink(tmp.c_str());
    if (rc == 0) {
        fsync_dir(path.parent_path());
        return ExclusiveCreate{true};
    }
    if (err == EEXIST) return ExclusiveCreate{false};
    return fail(io_error("cannot create", path, err));
}

std::string_view to_string(JoinError e) {
    switch (e) {
        case JoinError::Empty: return "empty path";
        case JoinError::Absolute: return "absolute path not allowed";
        case JoinError::ParentComponent: return "'..' not allowed in path";
        case JoinError::Escapes: return "path escapes its directory";
        case JoinError::Unresolvable: return "path cannot be resolved";
    }
    return "";
}

std::expected<fs::path, JoinError> checked_join(const fs::path& base, std::string_view relative) {
    if (relative.empty()) return std::unexpected(JoinError::Empty);
    fs::path rel(relative);
    if (rel.is_absolute() || relative.front() == '/') return std::unexpected(JoinError::Absolute);
    for (const auto& part : rel) {
        if (part == "..") return std::unexpected(JoinError::ParentComponent);
    }
    std::error_code ec;
    auto real_base = fs::canonical(base, ec);
    if (ec) return std::unexpected(JoinError::Unresolvable);
    auto joined = base / rel;
    // The target may not exist yet: resolve the deepest existing ancestor instead, which is where
    // a symbolic link could lead elsewhere.
    auto probe = joined;
    fs::path tail;
    while (!fs::exists(fs::symlink_status(probe, ec)) && probe != base) {
        tail = probe.filename() / tail;
        probe = probe.parent_path();
    }
    auto real = fs::weakly_canonical(probe, ec);
    if (ec) return std::unexpected(JoinError::Unresolvable);
    auto rb = real_base.lexically_normal();
    auto rr = real.lexically_normal();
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
    return mis.first == r.end();
}

Result<void> create_dirs(const fs::path& dir, unsigned mode) {
    if (dir.empty()) return {};
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return {};
    if (auto parent = dir.parent_path(); !parent.empty() && parent != dir) {
        if (auto r = create_dirs(parent, mode); !r) return r;
    }
    if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return fail(io_error("cannot create directory", dir, errno));
    return {};
}

}  // namespace vellomar::core
