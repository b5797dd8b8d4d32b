// What a `stat` tells of a few files: enough for a reader that polls what other processes write
// to see, without opening anything, whether a pass over them can find something new.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <vector>

namespace vellomar::core {

struct FileStamp {
    bool exists = false;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    // Not the change time: SQLite changes it (a chown of the -wal) whenever a connection opens
    // the file, so a reader's own look would count as a write.
    std::int64_t mtime_ns = 0;

    static FileStamp of(const std::filesystem::path& path);
    bool operator==(const FileStamp&) const = default;
};

// The stamps of a fixed set of files (a database and its -wal, say), compared pass to pass.
class FileWatch {
public:
    explicit FileWatch(std::vector<std::filesystem::path> paths);

    // True when a file differs from the last look (the first look always does). A time stamp
    // less than RACY_WINDOW old counts as changed on the next look too: a write in the same tick
    // of the file system's clock can leave size and times as they were.
    bool changed();

    static constexpr auto RACY_WINDOW = std::chrono::seconds(2);

private:
    std::vector<std::filesystem::path> paths_;
    std::vector<FileStamp> seen_;
    bool looked_ = false;
    bool racy_ = false;
};

// The files a FileWatch looks at for SQLite databases in WAL mode: each database and its -wal,
// where a write lands until a checkpoint moves it into the database.
std::vector<std::filesystem::path> database_files(std::initializer_list<std::filesystem::path> databases);

}  // namespace vellomar::core
