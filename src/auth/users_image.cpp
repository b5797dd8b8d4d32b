#include "auth/users_image.hpp"

#include "core/fs.hpp"
#include "core/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::auth {

namespace {

constexpr std::size_t PAGE = 4096;

// From the descriptor's start: a new file's, or one only read with pread so far.
bool write_image(int fd, std::span<const unsigned char> image) {
    return core::write_all(fd, std::string_view(reinterpret_cast<const char*>(image.data()), image.size())) == 0;
}

// Whether `file` is a torn copy of `image`: no longer, and each page the image's or zeros.
bool torn_copy(const std::vector<unsigned char>& file, std::span<const unsigned char> image) {
    if (file.size() > image.size()) return false;
    for (std::size_t at = 0; at < file.size(); at += PAGE) {
        const auto n = std::min(PAGE, file.size() - at);
        const auto* page = file.data() + at;
        if (std::equal(page, page + n, image.data() + at)) continue;
        if (std::all_of(page, page + n, [](unsigned char b) { return b == 0; })) continue;
        return false;
    }
    return true;
}

ImagePlacing place_new(const std::filesystem::path& path, std::span<const unsigned char> image) {
    const auto dir = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
    core::UniqueFd fd(::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (fd.get() < 0 || !write_image(fd.get(), image)) return ImagePlacing::Unplaced;
    // Linking by the descriptor's /proc entry needs no privilege (AT_EMPTY_PATH would), and
    // fails rather than replace whatever another process put there meanwhile.
    const auto proc = "/proc/self/fd/" + std::to_string(fd.get());
    if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0)
        return errno == EEXIST ? ImagePlacing::Left : ImagePlacing::Unplaced;
    core::fsync_dir(dir);
    return ImagePlacing::Placed;
}

}  // namespace

ImagePlacing place_users_image(const std::filesystem::path& path) {
    const auto image = users_db_image();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return errno == ENOENT ? place_new(path, image) : ImagePlacing::Unplaced;
    if (!S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > image.size()) return ImagePlacing::Left;
    core::UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return ImagePlacing::Left;
    std::vector<unsigned char> file(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < file.size()) {
        const auto n = ::pread(fd.get(), file.data() + got, file.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    file.resize(got);
    if (!torn_copy(file, image)) return ImagePlacing::Left;
    // What is written over is the image's own bytes or zeros: a WAL beside it (rows added to the
    // image) applies on top as before.
    if (file.size() == image.size() && std::equal(file.begin(), file.end(), image.begin())) return ImagePlacing::Placed;
    return write_image(fd.get(), image) ? ImagePlacing::Placed : ImagePlacing::Left;
}

}  // namespace vellomar::auth
