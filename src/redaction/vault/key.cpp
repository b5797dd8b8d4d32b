/*
 * Loads an agent's key from its file, or generates and stores one when the file does not exist.
 * load_or_generate checks the agent id before it becomes a file name, then either hands over to
 * read_key or creates the file exclusively. The file is the only state shared between callers, so
 * whoever creates it first decides the key. The returned AgentKey is the caller's own copy, to be
 * wiped after use.
 */
#include "redaction/vault/key.hpp"

#include "core/fs.hpp"
#include "security/crypto_engine.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cstring>

namespace vellomar::redaction::vault {

namespace {

std::expected<redaction::AgentKey, RedactionError> read_key(const std::filesystem::path& path) {
    // One byte over the key size is enough to tell a wrong length; the size is reported as found.
    auto bytes = core::read_bytes(path, 4096);
    if (!bytes) {
        // A file above the read limit is reported as a wrong length, like any other wrong size;
        // the remaining read failures become Io errors.
        if (bytes.error().kind == core::ReadError::Kind::TooLarge)
            return std::unexpected(RedactionError::crypto(
                fmt::format("key file {} has invalid length {}", path.string(), bytes.error().size)));
        return std::unexpected(RedactionError::io(fmt::format("cannot read {}: {}", path.string(), bytes.error().message())));
    }
    redaction::AgentKey key{};
    if (bytes->size() != key.size()) {
        security::wipe(*bytes);
        return std::unexpected(
            RedactionError::crypto(fmt::format("key file {} has invalid length {}", path.string(), bytes->size())));
    }
    // Copies exactly 32 bytes, which the size check above has made sure are there.
    std::memcpy(key.data(), bytes->data(), key.size());
    security::wipe(*bytes);
    return key;
}

}  // namespace

// Dots and slashes are refused, so an id like "../x" can't lead out of the key directory.
bool is_safe_agent_id(std::string_view agent_id) {
    return !agent_id.empty() && agent_id.size() <= 128 && std::all_of(agent_id.begin(), agent_id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

std::expected<redaction::AgentKey, RedactionError> load_or_generate(std::string_view agent_id,
                                                                const std::filesystem::path& keys_dir) {
    if (!is_safe_agent_id(agent_id))
        return std::unexpected(RedactionError::crypto(fmt::format("agent_id contains unsafe characters: {}", agent_id)));
    if (auto made = core::create_dirs(keys_dir, 0700); !made) return std::unexpected(RedactionError::io(made.error().detail()));
    const auto path = keys_dir / fmt::format("{}.key", agent_id);

    std::error_code ec;
    // The link itself is examined, not its target, so a dangling link counts as present and fails
    // in read_key instead of getting a new key. The same goes for a path whose state can't be
    // determined: only a clear "not found" leads to a fresh key.
    if (std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found || ec == std::errc::permission_denied)
        return read_key(path);

    auto fresh = security::CryptoEngine::generate_key();
    if (!fresh) return std::unexpected(RedactionError::crypto(fmt::format("RNG failure: {}", fresh.error().detail())));
    redaction::AgentKey key = *fresh;
    security::wipe(*fresh);
    auto created = core::create_exclusive_owner_only(
        path, std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
    if (!created) return std::unexpected(RedactionError::io(created.error().detail()));
    // Losing the race is not an error: the call succeeds with created set to false, and the key
    // generated here is discarded.
    if (created->created) return key;
    // Another process or thread created the key first: theirs is the agent's key.
    security::wipe(key.data(), key.size());
    return read_key(path);
}

}  // namespace vellomar::redaction::vault
