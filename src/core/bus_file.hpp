// <home>/bus_queue.jsonl, the file through which agents hand work to the dispatcher and get its
// answers: every writer appends one whole line under the file's exclusive lock, and the
// dispatcher takes the lines it dispatches under the same lock, from its read until after the
// rewritten file is renamed into place or the file is cut short. A writer that waited for the lock while the file was
// replaced reopens the new file, so no line is ever lost or taken twice.
#pragma once

#include "core/error.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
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

// Removes from the file every line for which `take` is true and gives those lines (without their
// line feeds) in file order; the other lines stay in their order. Empty lines are dropped. A
// missing file gives no lines. The file is replaced through a temporary file and a rename, only
// when a line was taken.
Result<std::vector<std::string>> take(const std::filesystem::path& path,
                                      const std::function<bool(std::string_view line)>& take);

// What a sweep does with one line: leave it, hand it to the caller, or drop it unseen.
enum class LineFate : std::uint8_t { Keep, Take, Drop };

struct Sweep {
    std::vector<std::string> taken;  // in file order, without line ends
    bool rewritten = false;          // the file was replaced (a line was taken or dropped)
};

// Judges every line (its "\r" line end and blank lines removed) under the file's lock and, when
// one was taken or dropped, replaces the file with the kept lines, byte for byte and in order,
// through a unique owner-only temporary file that is synced before the rename. When every line
// from the first one taken or dropped on goes (the usual case: the messages just appended) and
// the lines before it stay as written, the file is cut there instead and synced, its kept lines
// never rewritten. The lock is held from the read until after the rename or the cut, so a line
// appended meanwhile is never lost; a cut is synced after it. A missing file gives nothing.
// `judged`, when given, is called once the replacement or the cut is on the disk and the lock
// released, only when a line was taken or dropped: what the lines start runs at most once even
// across a crash, and appenders need not wait for it.
Result<Sweep> sweep(const std::filesystem::path& path, const std::function<LineFate(std::string_view line)>& judge,
                    const std::function<void()>& judged = {});

}  // namespace vellomar::core::bus_file
