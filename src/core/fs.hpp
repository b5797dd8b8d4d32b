// File helpers every store uses: atomic rewrite, owner-only exclusive creation, whole-file reads
// and the checked join that keeps outside names inside their directory.
#pragma once

#include "core/error.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vellomar::core {

// Whole-file reads stop at a limit, so a huge, growing or endless file can neither exhaust
// memory nor keep a reader busy. Files the program writes or a person keeps by hand stay far
// below the default.
inline constexpr std::size_t DEFAULT_READ_LIMIT = std::size_t{8} << 20;
// Agent files (agent.toml, SOUL.md and the other persona texts, skills, .mcp.json, CONTRACT.toml)
// end up in a system prompt or are a page of settings: a megabyte is already far too much.
inline constexpr std::size_t AGENT_FILE_READ_LIMIT = std::size_t{1} << 20;

// Why a whole-file read failed. Only regular files are read: a FIFO would block the reader
// and a device (/dev/zero) never ends.
// Error::io "<what> <path>: <system text>" for an errno value.
Error io_error(std::string_view what, const std::filesystem::path& path, int err);

struct ReadError {
    enum class Kind { System, TooLarge, NotRegular };
    Kind kind = Kind::System;
    std::error_code code;    // the system's error for Kind::System
    std::uintmax_t size = 0;  // TooLarge: the size seen, more than `limit`
    std::size_t limit = 0;

    // The system's text ("No such file or directory"), "file too large: N bytes, the limit is
    // M" or "not a regular file"; callers add the path.
    std::string message() const;
};

// Reads the whole file. Failures give an Io error naming the path: "cannot read <path>: <reason>",
// "file too large: <path> is N bytes, the limit is M", "not a regular file: <path>".
Result<std::string> read_file(const std::filesystem::path& path, std::size_t limit = DEFAULT_READ_LIMIT);
// The same, for callers that word the failure themselves. With LastLink::Refuse a path whose last
// component is a symbolic link fails with ELOOP instead of reading what it points at.
enum class LastLink { Follow, Refuse };
std::expected<std::string, ReadError> read_bytes(const std::filesystem::path& path, std::size_t limit = DEFAULT_READ_LIMIT,
                                                 LastLink last_link = LastLink::Follow);

// Makes a rename or a new entry in `dir` reach the disk; best effort, as the entry is already there.
void fsync_dir(const std::filesystem::path& dir);

// From defer_dir_syncs until sync_deferred_dirs, fsync_dir (in any thread) only records its
// directory; sync_deferred_dirs syncs each recorded one once and ends the deferral. For a start
// that makes many entries at once, so it waits on the disk once for them instead of once each.
// What an entry names is synced as before (before the rename or link that publishes it), so a
// crash in between can only lose whole entries, never leave one half-written.
void defer_dir_syncs();
void sync_deferred_dirs();

// Writes all of the data to the descriptor, going on after interrupted and short writes. 0 when
// every byte went out, else the errno of the failure (EIO for a write that wrote nothing).
int write_all(int fd, std::string_view data);

struct AtomicWriteOptions {
    // Mode of the new file, set exactly (whatever the umask). Owner-only unless a caller asks for
    // more: the files under the home are state, not something to share. The temp file has this
    // mode from its creation.
    unsigned mode = 0600;
    bool fsync = true;
};

// Writes the content to a uniquely named temp file in the same directory, fsyncs it, renames it
// over the target and fsyncs the directory. On failure the old file is left as it was and the
// temp file is removed. The temp file is ".<name>.<writer pid>-<8 hex>.tmp"; each write first
// removes the temp files of the same target that a killed writer left behind (see
// remove_stale_temps). Concurrent writers of one file each succeed, and the file is always one
// whole version.
Result<void> atomic_write(const std::filesystem::path& path, std::string_view content, AtomicWriteOptions options = {});

// Creates a file that is not there yet (else EEXIST) with exactly `mode` and writes the content,
// unsynced and under its own name: for filling a staged directory, which nothing reads before it
// is renamed into place and which is synced whole before that. A failed write removes the file.
Result<void> write_new_file(const std::filesystem::path& path, std::string_view content, unsigned mode = 0600);

// A temp file left by an interrupted write of `path` is removed when its writer process is gone
// or it was last modified more than STALE_TEMP_AGE ago (a writer in another pid namespace, a
// reused pid); the temp file of a live writer at work is never touched. Returns how many were
// removed. atomic_write calls it; open for tests and maintenance.
inline constexpr std::chrono::seconds STALE_TEMP_AGE{3600};
std::size_t remove_stale_temps(const std::filesystem::path& path);

// Creates the file with O_CREAT|O_EXCL and mode 0600 and writes the content, so no other user
// can ever read it. When the file already exists, nothing is written and `created` is false.
// Of two racing creators exactly one wins: the content is written to a private temp file first
// and linked into place, so the loser never sees a partly written file.
struct ExclusiveCreate {
    bool created;
};
Result<ExclusiveCreate> create_exclusive_owner_only(const std::filesystem::path& path, std::string_view content);

// create_exclusive_owner_only in two halves, so that the wait for the disk can overlap other
// work: `stage` writes and syncs the private temp file, `publish` links it into place (or finds
// the file there). A staged file never published is removed when it goes.
class StagedFile {
public:
    static Result<StagedFile> stage(const std::filesystem::path& path, std::string_view content);
    StagedFile(StagedFile&& o) noexcept;
    StagedFile& operator=(StagedFile&&) = delete;
    ~StagedFile();
    Result<ExclusiveCreate> publish();

private:
    StagedFile() = default;
    std::filesystem::path path_;
    std::filesystem::path temp_;
};

// True when the text holds a NUL or another C0 control character. The system calls stop
// at a NUL, so "_wiki.db\0.md" would open "_wiki.db": such text never becomes a path.
bool has_control_char(std::string_view text);

// Joins outside names (agent ids, page paths, upload names) onto a base directory. Refuses a
// name holding a control character (first), an empty name, absolute paths, ".." components and
// any result that resolves (through symbolic links) outside the base. Fails closed: a base that
// cannot be resolved is an error.
enum class JoinError { Empty, Absolute, ParentComponent, Escapes, Unresolvable, ControlCharacter };
std::string_view to_string(JoinError e);
std::expected<std::filesystem::path, JoinError> checked_join(const std::filesystem::path& base, std::string_view relative);

// True when `path` resolves (following links) to `root` or below it. False when either side
// cannot be resolved.
bool is_within(const std::filesystem::path& root, const std::filesystem::path& path);

// mkdir -p with the given mode for directories it creates.
Result<void> create_dirs(const std::filesystem::path& dir, unsigned mode = 0755);

// A folder made new and owner-only (mkdtemp: 0700, so no other user can look into it or put a
// file in its way), removed with whatever is in it when its owner goes: an internal call's
// scratch room, a sandboxed run's secrets, a program run's files.
class PrivateFolder {
public:
    // `parent / (prefix + six random characters)`; the errno of a failure.
    static std::expected<PrivateFolder, int> make(const std::filesystem::path& parent, std::string_view prefix);
    PrivateFolder(PrivateFolder&& other) noexcept;
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;
    PrivateFolder& operator=(PrivateFolder&&) = delete;
    ~PrivateFolder();
    const std::filesystem::path& path() const { return path_; }

private:
    explicit PrivateFolder(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

}  // namespace vellomar::core
