/*
 * Snapshots a fixed list of files with stat and compares each round with the one before. A round
 * replaces the kept stamps, so the next comparison starts from what was seen last.
 */
#include "core/file_stamp.hpp"

#include <sys/stat.h>

#include <chrono>
#include <ctime>

namespace vellomar::core {

namespace {

std::int64_t ns_of(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

std::int64_t wall_ns() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return ns_of(now);
}

}  // namespace

FileStamp FileStamp::of(const std::filesystem::path& path) {
    struct stat st {};
    // Any stat failure, not only a missing file, gives the default stamp, so two failed looks
    // compare equal.
    if (::stat(path.c_str(), &st) != 0) return {};
    FileStamp s;
    s.exists = true;
    s.device = static_cast<std::uint64_t>(st.st_dev);
    s.inode = static_cast<std::uint64_t>(st.st_ino);
    s.size = static_cast<std::int64_t>(st.st_size);
    s.mtime_ns = ns_of(st.st_mtim);
    return s;
}

FileWatch::FileWatch(std::vector<std::filesystem::path> paths) : paths_(std::move(paths)) {}

bool FileWatch::changed() {
    std::vector<FileStamp> now;
    now.reserve(paths_.size());
    for (const auto& p : paths_) now.push_back(FileStamp::of(p));
    const auto racy_after = wall_ns() - std::chrono::duration_cast<std::chrono::nanoseconds>(RACY_WINDOW).count();
    // racy_ still holds the previous round's finding here, so it has to be read before the reset
    // below. With the clock at 100 s, a file modified at 99 s makes the next call true as well;
    // one modified at 97 s does not.
    const bool differs = !looked_ || racy_ || now != seen_;
    racy_ = false;
    for (const auto& s : now)
        if (s.exists && s.mtime_ns >= racy_after) racy_ = true;
    seen_ = std::move(now);
    looked_ = true;
    return differs;
}

std::vector<std::filesystem::path> database_files(std::initializer_list<std::filesystem::path> databases) {
    std::vector<std::filesystem::path> files;
    files.reserve(2 * databases.size());
    for (const auto& db : databases) {
        files.push_back(db);
        // += appends without a separator: "a.db" becomes "a.db-wal".
        files.push_back(std::filesystem::path(db) += "-wal");
    }
    return files;
}

}  // namespace vellomar::core
