// <home>/bus_queue.jsonl, the file through which agents hand work to the dispatcher and get its
// answers: every writer appends one whole line under the file's exclusive lock, and the
// dispatcher takes the lines it dispatches under the same lock, from its read until the file is
// cut short or the rewritten file renamed into place. A writer that waited for the lock while the
// file was replaced reopens the new file, so no line is ever lost or taken twice. The lines taken
// are noted in <home>/.bus_queue.taken, so that not even a machine's crash runs one twice.
#pragma once

#include "core/error.hpp"
#include "core/milestone.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::core {
class Doorbell;
}

namespace vellomar::core::bus_file {

inline constexpr std::string_view FILE_NAME = "bus_queue.jsonl";
// An append is refused while the file holds more than this (a file of exactly this size still
// takes one line): the dispatcher is not draining it.
inline constexpr std::uint64_t MAX_BYTES = 10 * 1024 * 1024;

inline std::filesystem::path path_under(const std::filesystem::path& home) { return home / FILE_NAME; }

struct AppendError {
    // Lock: the file's lock could not be taken, and nothing was written: a line appended without
    // it could be lost to the dispatcher's rewrite of the file.
    enum class Kind : std::uint8_t { TooLarge, Io, Lock };
    Kind kind = Kind::Io;
    std::uint64_t size = 0;  // TooLarge: the size found
    std::string message;     // Io, Lock: the failure, naming the path
};

// Rung after every append in this process and by every writer of message_queue.db here: the
// dispatcher, which waits long between passes while both are quiet, wakes on it at once.
const Doorbell& dispatcher_doorbell();

// Appends `record` plus a line feed (created with mode 0600) unless the file is over MAX_BYTES.
std::expected<void, AppendError> append(const std::filesystem::path& path, std::string_view record);

// Makes the journal of taken lines (see `sweep`) ahead of the first take, whose work would
// otherwise wait for a new file to reach the disk. Blocking; a failure is logged.
void prepare(const std::filesystem::path& path);

// Removes from the file every line for which `take` is true and gives those lines (without their
// line feeds) in file order; the other lines stay in their order. Empty lines are dropped. A
// missing file gives no lines. The file is replaced through a temporary file and a rename, only
// when a line was taken.
Result<std::vector<std::string>> take(const std::filesystem::path& path,
                                      const std::function<bool(std::string_view line)>& take);

// What a sweep does with one line: leave it, hand it to the caller, or drop it unseen. Hold
// takes it as Take does and keeps a copy of it beside the file until `release`d: the work it
// starts is then known to have ended, or, after the process died, to have been cut short.
enum class LineFate : std::uint8_t { Keep, Take, Drop, Hold };

struct SweepOptions {
    // A rewrite that takes lines out of the middle of the file goes on in the background after
    // `judged`, so that what the lines start never waits for the copy to reach the disk; the
    // lines stay in the file until then, and no sweep of this process takes them again.
    bool rewrite_behind = false;
};

struct Sweep {
    std::vector<std::string> taken;  // in file order, without line ends
    bool rewritten = false;          // the file was replaced (a line was taken or dropped)
    // Reached once a rewrite left to the background is over (only with rewrite_behind).
    std::optional<Milestone> settled;
};

// Judges every line (its "\r" line end and blank lines removed) under the file's lock and, when
// one was taken or dropped, takes it out of the file: when every line from the first one taken
// or dropped on goes (the usual case: the messages just appended) and the lines before it stay
// as written, the file is cut there, its kept lines never rewritten; otherwise it is replaced
// with the kept lines, byte for byte and in order, through a unique owner-only temporary file
// that is synced before the rename. The lock is held from the read until the cut or the rename,
// so a line appended meanwhile is never lost. A missing file gives nothing.
//
// `judged`, when given, is called once the lines are out of the file (or, with rewrite_behind,
// once they cannot come back) and the lock released, only when a line was taken or dropped:
// what the taken lines start runs at most once even across a crash, and appenders need not wait
// for it. Taken lines are noted in a small journal beside the file (synced, a write in place)
// before anything else: a machine's crash that brings a taken line back into the file finds it
// noted, and the first sweep after the restart drops it unrun. So neither the cut nor the rewrite
// has to reach the disk before `judged`; where the journal cannot be written, they do.
Result<Sweep> sweep(const std::filesystem::path& path, const std::function<LineFate(std::string_view line)>& judge,
                    const std::function<void()>& judged = {}, SweepOptions options = {});

// Ends the hold of a line taken with LineFate::Hold, once what it started has ended.
void release(const std::filesystem::path& path, std::string_view line);

// The lines held by processes that ended before releasing them, for a process that takes from
// the file to answer them as cut short (and then release them). A held line that is still in the
// file and that the journal does not name was never taken (the process died first): its hold is
// ended here and it is left to run. Call before this process's first sweep. Blocking.
std::vector<std::string> interrupted(const std::filesystem::path& path);

}  // namespace vellomar::core::bus_file
