/*
 * Lists a wiki's directory tree and returns the text of its pages, going back to disk only for
 * what changed since an earlier pass. scan_pages starts walk_page_files, whose recursion in
 * walk_fd calls a visitor per page; the visitor asks the process-wide PageCache, which answers
 * from memory or calls read_utf8_at. Files are opened by name relative to their directory's
 * descriptor, which closes when that directory's loop ends, so a visitor must not keep it or the
 * name. The cache's mutex guards its map and byte count, not the file reading.
 */
#include "memory/wiki/page_scan.hpp"

#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "core/utf8.hpp"
#include "memory/wiki/wiki_store.hpp"

#include <cerrno>
#include <ctime>
#include <cstring>
#include <unordered_map>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vellomar::memory::wiki {

namespace {

constexpr std::string_view PAGE_SCAN_TARGET = "vellomar_memory::wiki";

// Bytes of page text kept across all wikis of the process; past it the cache starts over.
constexpr std::size_t CACHE_BYTES = std::size_t{64} << 20;

bool is_reserved(const char* name) { return !std::strcmp(name, "_index.md") || !std::strcmp(name, "_schema.md") || !std::strcmp(name, "_log.md"); }

// Extension exactly "md" (a file named ".md" has none) and not one of the reserved files.
bool is_page_name(const char* name) {
    const auto len = std::strlen(name);
    return len > 3 && std::strcmp(name + len - 3, ".md") == 0 && !is_reserved(name);
}

// Takes ownership of fd: it is closed on the early returns, and after fdopendir succeeds it
// belongs to the stream, so closedir closes it. A directory at exactly MAX_SCAN_DEPTH is still
// listed; only its subdirectories are refused.
void walk_fd(int fd, const std::string& prefix, const std::filesystem::path& shown, std::size_t depth, const detail::PageVisitor& f) {
    if (depth > MAX_SCAN_DEPTH) {
        ::close(fd);
        log::emit(log::Level::Warn, PAGE_SCAN_TARGET, "Wiki directory scan exceeded max depth, skipping",
                  {{"dir", shown.string()}, {"depth", std::to_string(depth)}});
        return;
    }
    DIR* d = ::fdopendir(fd);
    if (!d) {
        ::close(fd);
        return;
    }
    const int dfd = ::dirfd(d);
    while (auto* e = ::readdir(d)) {
        const char* name = e->d_name;
        if (!std::strcmp(name, ".") || !std::strcmp(name, "..")) continue;
        unsigned type = e->d_type;
        // Some file systems leave d_type unset, so the type is looked up without following links.
        // Whatever is neither a regular file nor a directory becomes DT_LNK, which both branches
        // below ignore.
        if (type == DT_UNKNOWN) {
            struct stat st {};
            if (::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_LNK;
        }
        if (type == DT_REG) {
            if (is_page_name(name)) f(prefix + name, dfd, name);
        } else if (type == DT_DIR) {
            // Only the top-level _archive is left out; a directory of that name deeper down is
            // walked like the others.
            if (depth == 0 && !std::strcmp(name, "_archive")) continue;
            const int sub = ::openat(dfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0) walk_fd(sub, prefix + name + "/", shown / name, depth + 1, f);
        }
    }
    ::closedir(d);
}

struct CacheEntry {
    dev_t dev;
    ino_t ino;
    off_t size;
    struct timespec mtime;
    struct timespec ctime;
    std::shared_ptr<const PageText> page;
};

bool same_time(const struct timespec& a, const struct timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// File times advance in coarse ticks, so two same-size rewrites in place within one tick look
// alike. A page changed in the last two seconds is therefore read again (as git does with its
// "racily clean" entries).
bool recently_changed(const struct stat& st) {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // Whole seconds are compared, so a time ahead of the clock gives a negative difference and
    // also counts as recent.
    return now.tv_sec - st.st_mtim.tv_sec < 2 || now.tv_sec - st.st_ctim.tv_sec < 2;
}

class PageCache {
public:
    std::shared_ptr<const PageText> get(const std::string& key, int dirfd, const char* name) {
        struct stat st {};
        // This stat is taken before the read and is the one stored with the text. If the file
        // changes in between, the next lookup sees a mismatch and reads again.
        if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return nullptr;
        {
            std::lock_guard lock(mu_);
            if (auto it = entries_.find(key); it != entries_.end() && !recently_changed(st)) {
                const auto& e = it->second;
                if (e.dev == st.st_dev && e.ino == st.st_ino && e.size == st.st_size && same_time(e.mtime, st.st_mtim) &&
                    same_time(e.ctime, st.st_ctim))
                    return e.page;
            }
        }
        auto text = detail::read_utf8_at(dirfd, name);
        if (!text) return nullptr;
        auto page = std::make_shared<const PageText>(std::move(*text));
        std::lock_guard lock(mu_);
        // Checked before the new page is added, so the total can pass the limit by that page until
        // the next miss clears the map. Pages already handed out live on through their shared_ptr.
        if (bytes_ > CACHE_BYTES) {
            entries_.clear();
            bytes_ = 0;
        }
        auto& slot = entries_[key];
        // The lock was released for the read, so another thread may have filled this slot
        // meanwhile, or it holds an outdated page. Its size must come off first or the total would
        // drift upwards.
        if (slot.page) bytes_ -= slot.page->text().size();
        slot = {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim, page};
        bytes_ += page->text().size();
        return page;
    }

private:
    std::mutex mu_;
    std::unordered_map<std::string, CacheEntry> entries_;
    std::size_t bytes_ = 0;
};

PageCache& cache() {
    static PageCache c;
    return c;
}

}  // namespace

// text_ is declared first and so initialised first; the other two read the member, because the
// parameter has been moved from by then.
PageText::PageText(std::string text) : text_(std::move(text)), layer_(read_layer(text_)), do_not_inject_(read_do_not_inject(text_)) {}

const std::string& PageText::lowered() const {
    std::call_once(lower_once_, [this] { lower_ = core::unicode::to_lower(text_); });
    return lower_;
}

std::optional<std::string> detail::read_utf8_at(int dirfd, const char* name) {
    // O_NONBLOCK keeps the open from hanging if the name has become a FIFO; the fstat on the
    // descriptor then rejects anything that is not a regular file.
    const int fd = ::openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uintmax_t>(st.st_size) > core::DEFAULT_READ_LIMIT) {
        ::close(fd);
        return std::nullopt;
    }
    std::string out(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < out.size()) {
        const auto n = ::read(fd, out.data() + got, out.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // A file that shrank after fstat gives fewer bytes than its size said, and the unused zero
    // bytes are cut off here.
    out.resize(got);
    if (!core::is_valid_utf8(out)) return std::nullopt;
    return out;
}

void detail::walk_page_files(const std::filesystem::path& root, const std::filesystem::path& dir, std::size_t depth, const PageVisitor& f) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    auto prefix = core::utf8_lossy(dir.lexically_relative(root).generic_string());
    // The root itself yields ".", which becomes an empty prefix; a subdirectory "notes" yields
    // "notes/".
    prefix = prefix == "." || prefix.empty() ? std::string() : prefix + "/";
    walk_fd(fd, prefix, dir, depth, f);
}

std::vector<ScannedPage> scan_pages(const std::filesystem::path& root) {
    std::vector<ScannedPage> out;
    // No path can contain a NUL, so root and relative path cannot run together into the key of
    // another wiki's page.
    const auto base = root.string() + '\0';
    detail::walk_page_files(root, root, 0, [&](const std::string& rel, int dirfd, const char* name) {
        if (auto page = cache().get(base + rel, dirfd, name)) out.push_back({core::utf8_lossy(rel), std::move(page)});
    });
    return out;
}

}  // namespace vellomar::memory::wiki
