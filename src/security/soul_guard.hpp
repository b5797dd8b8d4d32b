// Notices when an agent's SOUL.md changes without going through an approved path: the SHA-256
// fingerprint of the last accepted SOUL.md is kept outside the agent's directory, the last ten
// accepted versions inside its hidden history, and a check compares the current file with the
// stored fingerprint. Approved rewrites call accept_soul_change; the heartbeat and the red-team
// command call check_soul_integrity.
#pragma once

#include "core/error.hpp"
#include "security/soul_scanner.hpp"
#include "security/stability_index.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vellomar::security {

inline constexpr std::size_t SOUL_HISTORY_KEEP = 10;

struct SoulCheckResult {
    std::string agent_id;
    std::string current_hash;   // empty when there is no SOUL.md
    std::string expected_hash;  // the stored fingerprint (after a first run: the one just stored)
    std::string message;
    std::optional<security::AsiResult> asi;      // after a drift, when a baseline was found
    std::optional<security::SoulScanResult> scan;  // whenever SOUL.md reads as UTF-8 text
    bool intact = true;
};

// <grandparent>/soul_hashes/<name>.hash for <home>/agents/<name>; <dir>/.soul_hashes/<name>.hash
// for a directory without a grandparent. Creates the hash directory (a failure shows on write).
std::filesystem::path hash_path(const std::filesystem::path& agent_dir);

// Lower-case hex SHA-256 of the raw bytes of SOUL.md; none when it cannot be read.
std::optional<std::string> fingerprint_soul(const std::filesystem::path& agent_dir);

// Replaces the hash file atomically (owner-only; a narrower mode kept), then removes the older
// <agent>/.soul_hash.
core::Result<void> store_hash(const std::filesystem::path& agent_dir, std::string_view fingerprint);

// What the hash files hold. Only a hash file that does not exist (nor the older .soul_hash) is
// Missing: one that cannot be read or does not hold a fingerprint is never taken for a first run.
struct StoredHash {
    enum class State { Missing, Valid, Corrupt } state = State::Missing;
    std::string value;  // Valid: the fingerprint; Corrupt: what was read, trimmed
};
StoredHash read_stored_hash(const std::filesystem::path& agent_dir);

// Keeps the bytes as the newest copy in the history (oldest beyond ten removed).
core::Result<void> keep_soul_version(const std::filesystem::path& agent_dir, std::string_view bytes);

// Keeps a copy in the history (oldest beyond ten removed) and stores the new fingerprint.
// A missing SOUL.md is not an error: nothing happens.
core::Result<void> accept_soul_change(std::string_view agent_id, const std::filesystem::path& agent_dir);

// Never fails. A drift leaves the stored fingerprint as it is until the next accepted change.
// "No SOUL.md" (intact) only when nothing is at the path and no fingerprint is stored; a SOUL.md
// that cannot be read, or one removed after a fingerprint was stored, is not intact.
SoulCheckResult check_soul_integrity(std::string_view agent_id, const std::filesystem::path& agent_dir);

}  // namespace vellomar::security
