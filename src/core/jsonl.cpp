#include "core/jsonl.hpp"

#include "core/fs.hpp"

#include <cerrno>
#include <cstring>
#include <fmt/core.h>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace vellomar::core {

Result<void> append_line(const std::filesystem::path& path, std::string_view record, AppendOptions options) {
    if (options.create_parent) {
        if (auto r = create_dirs(path.parent_path()); !r) return r;
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, options.mode);
    if (fd < 0) return fail(Error::io(fmt::format("cannot open {}: {}", path.string(), std::strerror(errno))));
    if (options.lock) {
        while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    std::string line;
    line.reserve(record.size() + 1);
    line.append(record);
    line.push_back('\n');
    ssize_t n;
    do {
        n = ::write(fd, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
    int err = errno;
    ::close(fd);  // also releases the lock
    if (n < 0) return fail(Error::io(fmt::format("cannot append to {}: {}", path.string(), std::strerror(err))));
    if (static_cast<size_t>(n) != line.size())
        return fail(Error::io(fmt::format("short append to {}", path.string())));
    return {};
}

}  // namespace vellomar::core
