// File helpers every store uses: atomic rewrite, owner-only exclusive creation, whole-file reads
// and the checked join that keeps outside names inside their directory.
#pragma once

#include "core/error.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vellomar::core {

namespace fs = std::filesystem;

// Reads the whole file. Missing or unreadable files give an Io error naming the path.
Result<std::string> read_file(const fs::path& path);
// The same, for callers that word the failure themselves: the error is the system's.
std::expected<std::string, std::error_code> read_bytes(const fs::path& path);

struct AtomicWriteOptions {
    // Mode of the new file; 0600 for secrets. The temp file has this mode from its creation.
    unsigned mode = 0644;
    bool fsync = true;
};

// Writes the content to a uniquely named temp file in the same directory, fsyncs it and renames
// it over the target. On failure the old file is left as it was and the temp file is removed.
Result<void> atomic_write(const fs::path& path, std::string_view content, AtomicWriteOptions options = {});

// Creates the file with O_CREAT|O_EXCL and mode 0600 and writes the content, so no other user
// can ever read it. When the file already exists, nothing is written and `created` is false.
// Of two racing creators exactly one wins: the content is written to a private temp file first
// and linked into place, so the loser never sees a partly written file.
struct ExclusiveCreate {
    bool created;
};
Result<ExclusiveCreate> create_exclusive_owner_only(const fs::path& path, std::string_view content);

// Joins outside names (agent ids, page paths, upload names) onto a base directory. Refuses an
// empty name, absolute paths, ".." components and any result that resolves (through symbolic
// links) outside the base. Fails closed: a base that cannot be resolved is an error.
enum class JoinError { Empty, Absolute, ParentComponent, Escapes, Unresolvable };
std::string_view to_string(JoinError e);
std::expected<fs::path, JoinError> checked_join(const fs::path& base, std::string_view relative);

// True when `path` resolves (following links) to `root` or below it. False when either side
// cannot be resolved.
bool is_within(const fs::path& root, const fs::path& path);

// mkdir -p with the given mode for directories it creates.
Result<void> create_dirs(const fs::path& dir, unsigned mode = 0755);

}  // namespace vellomar::core
