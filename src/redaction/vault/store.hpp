// The redaction vault, <home>/redaction/vault.db: for every token the pipeline put into outgoing
// text, the original it replaced (sealed with the owning agent's key), who owns it, when it
// expires and who may see it again. One per home, shared by the gateway and the MCP server
// processes; every method is a plain blocking call.
#pragma once

#include "redaction/error.hpp"
#include "redaction/rules.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vellomar::core {
class SqliteStore;
}
namespace vellomar::security {
class CryptoEngine;
}

namespace vellomar::redaction::vault {

struct VaultEntry {
    std::string token;
    std::string category;
    std::string rule_id;
    std::string agent_id;
    std::optional<std::string> session_id;
    redaction::RestoreScope restore_scope;
    bool cross_session = false;
    std::int64_t created_at = 0;
    std::int64_t expires_at = 0;
    std::int64_t reveal_count = 0;
    std::optional<std::int64_t> last_reveal_at;
    std::optional<std::string> original;  // none once expired
    bool expired = false;
};

struct VaultStats {
    std::int64_t total = 0;
    std::int64_t active = 0;
    std::int64_t expired = 0;
    std::vector<std::pair<std::string, std::int64_t>> by_category;
};

struct NewMapping {
    std::string_view token;
    std::string_view original;
    std::string_view agent_id;
    std::optional<std::string_view> session_id;
    std::string_view category;
    std::string_view rule_id;
    const redaction::RestoreScope& restore_scope;
    bool cross_session = false;
    std::int64_t ttl_hours = 0;
};

enum class InsertOutcome {
    Stored,
    // The token's row is live and holds another agent's, another session's or another original's
    // value: nothing was written, and the caller must pick another token.
    Collision,
};

class VaultStore {
public:
    // Creates the database's directory and the keys directory (owner-only), opens the file with
    // WAL, synchronous NORMAL and the busy timeout every store has (the gateway and the MCP server
    // write it at once), and brings the schema up to date.
    static std::expected<std::shared_ptr<VaultStore>, RedactionError> open(const std::filesystem::path& db_path,
                                                                           const std::filesystem::path& keys_dir);

    // Seals and stores the original, live for ttl_hours. A row of the same token is replaced only
    // when it is expired or holds this same agent, session and original.
    std::expected<InsertOutcome, RedactionError> insert_mapping(const NewMapping& m);
    // The entry when the token is this agent's and visible from this session (cross-session rows
    // from any of its sessions); without original once expired.
    std::expected<std::optional<VaultEntry>, RedactionError> lookup_mapping(std::string_view token,
                                                                            std::string_view agent_id,
                                                                            std::optional<std::string_view> session_id);
    std::expected<void, RedactionError> record_reveal(std::string_view token);
    std::expected<std::uint64_t, RedactionError> mark_expired();
    std::expected<std::uint64_t, RedactionError> purge_expired(std::uint32_t days);
    std::expected<VaultStats, RedactionError> stats();
    std::expected<std::int32_t, RedactionError> current_version();

    const std::filesystem::path& keys_dir() const { return keys_dir_; }

    VaultStore(std::unique_ptr<core::SqliteStore> store, std::filesystem::path keys_dir);
    ~VaultStore();

private:
    std::expected<std::shared_ptr<const security::CryptoEngine>, RedactionError> engine_for(std::string_view agent_id);

    std::unique_ptr<core::SqliteStore> store_;
    std::filesystem::path keys_dir_;
    std::mutex engines_mu_;
    std::unordered_map<std::string, std::shared_ptr<const security::CryptoEngine>> engines_;
};

}  // namespace vellomar::redaction::vault
