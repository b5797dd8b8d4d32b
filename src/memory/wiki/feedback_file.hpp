// <home>/feedback.jsonl: user feedback records, appended by the feedback writers and read (and
// kept short) by the external context of reflection. Every writer appends through
// append_feedback and the only shortening is trim_feedback, which replace the file under the same
// lock, so a line appended while the file is being shortened lands in the new file, never lost.
#pragma once

#include "core/error.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace vellomar::memory::wiki {

inline constexpr std::uint64_t FEEDBACK_MAX_BYTES = 5ULL * 1024 * 1024;
inline constexpr std::size_t FEEDBACK_KEEP_PIECES = 1000;

// Appends one record (no line feed inside) under the file's exclusive lock.
Result<void> append_feedback(const std::filesystem::path& path, std::string_view record);

// When the file holds more than `max_bytes`, rewrites it with its last `keep_pieces` pieces when
// split at line feeds (the empty piece after a final line feed counts as one), through a temp
// file renamed over it while the lock is held. Gives whether it was shortened; a missing file is
// not an error.
Result<bool> trim_feedback(const std::filesystem::path& path, std::uint64_t max_bytes = FEEDBACK_MAX_BYTES,
                           std::size_t keep_pieces = FEEDBACK_KEEP_PIECES);

}  // namespace vellomar::memory::wiki
