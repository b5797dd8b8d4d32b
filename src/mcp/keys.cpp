/*
 * Turns a presented API key into the principal behind it, or into the reason it is refused.
 * load_key_registry reads the config file's key table, and read_entry reduces each row to a secret
 * that authenticate_with_key can compare, leaving out rows it cannot use. The overload that takes
 * a path loads the registry for each call; authenticate_from_env loads it once and also settles
 * the refresh-token and keyless cases. Scope names and the Scope enum are tied together by
 * position in one table, which parsing and printing share.
 */
#include "mcp/keys.hpp"

#include "core/env.hpp"
#include "core/digest.hpp"
#include "core/log.hpp"
#include "core/record_io.hpp"
#include "core/utf8.hpp"
#include "core/config_file.hpp"
#include "mcp/refresh_tokens.hpp"
#include "security/config_crypto.hpp"

#include <array>
#include <cstdlib>
#include <utility>

namespace vellomar::mcp {

namespace {

constexpr std::string_view KEYS_TARGET = "vellomar_mcp::keys";

// Indexed by the enumerator's value: scope_text and scope_variant look up the row of that number,
// and parse_scopes casts the row number back to a Scope. Rows must keep the enum's order; row 2 is
// wiki:read because Scope::WikiRead is 2. A new scope needs its row at the matching position and a
// larger array size.
constexpr std::array<std::pair<std::string_view, std::string_view>, 10> SCOPE_NAMES = {{
    {"memory:read", "MemoryRead"},
    {"memory:write", "MemoryWrite"},
    {"wiki:read", "WikiRead"},
    {"wiki:write", "WikiWrite"},
    {"messaging:send", "MessagingSend"},
    {"identity:read", "IdentityRead"},
    {"odoo:read", "OdooRead"},
    {"odoo:write", "OdooWrite"},
    {"odoo:execute", "OdooExecute"},
    {"admin", "Admin"},
}};

constexpr std::int64_t MAX_KEY_AGE_DAYS = 30;
constexpr std::string_view SHA256_PREFIX = "sha256:";

// True for empty text too, so both callers check the length themselves.
bool is_lower_hex(std::string_view s) {
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// A row needs a string client_id and a string created_at that parses as RFC 3339, otherwise it
// yields no entry. A missing or wrongly typed is_external stays false, and missing scopes stay the
// empty set.
std::optional<KeyEntry> read_entry(const std::string& key, const core::tree::Node& value,
                                   const std::filesystem::path& home) {
    using Kind = core::tree::Node::Kind;
    if (value.kind != Kind::Table) return std::nullopt;
    auto* client = core::record::find(value, "client_id");
    auto* created = core::record::find(value, "created_at");
    if (!client || client->kind != Kind::String || !created || created->kind != Kind::String) return std::nullopt;
    auto when = core::parse_rfc3339(created->text);
    if (!when) return std::nullopt;
    KeyEntry entry;
    entry.client_id = client->text;
    entry.created_at = *when;
    if (auto* ext = core::record::find(value, "is_external"); ext && ext->kind == Kind::Boolean) entry.is_external = ext->boolean;
    if (auto* scopes = core::record::find(value, "scopes"); scopes && scopes->kind == Kind::Array) {
        // The items are joined so that parse_scopes judges the list as a whole. Items that are not
        // strings are skipped, but one unknown name fails the parse and the entry keeps no scopes:
        // "memory:read" beside "nope" gives a key that authenticates with an empty set.
        std::string joined;
        for (const auto& item : scopes->items) {
            if (item.kind != Kind::String) continue;
            if (!joined.empty()) joined += ',';
            joined += item.text;
        }
        if (auto parsed = parse_scopes(joined)) entry.scopes = std::move(*parsed);
    }
    // A sealed key takes precedence over whatever the table key looks like. If it cannot be
    // opened, the row is dropped; the label is not tried as a key instead.
    if (auto* sealed = core::record::find(value, "key_enc"); sealed && sealed->kind == Kind::String) {
        auto opened = security::decrypt_value(sealed->text, home);
        if (!opened) return std::nullopt;
        entry.form = KeyEntry::Form::Sealed;
        entry.secret = std::move(*opened);
    } else if (key.starts_with(SHA256_PREFIX)) {
        auto hex = std::string_view(key).substr(SHA256_PREFIX.size());
        if (hex.size() != 64 || !is_lower_hex(hex)) return std::nullopt;
        entry.form = KeyEntry::Form::Sha256;
        entry.secret = std::string(hex);
    } else {
        // The form stays Plain. The format is not checked here, but a malformed key cannot match,
        // because authenticate_with_key refuses such input before it looks at the registry.
        entry.secret = key;
    }
    return entry;
}

}  // namespace

std::string_view scope_text(Scope s) { return SCOPE_NAMES[static_cast<std::size_t>(s)].first; }
std::string_view scope_variant(Scope s) { return SCOPE_NAMES[static_cast<std::size_t>(s)].second; }

std::string AuthError::to_string() const {
    switch (kind_) {
        case Kind::MissingKey: return "VELLOMAR_MCP_API_KEY environment variable not set";
        case Kind::InvalidFormat: return "API key has invalid format";
        case Kind::NotFound: return "API key not found in registry";
        // The 30 is written out in the text, so it has to change together with MAX_KEY_AGE_DAYS.
        case Kind::Expired: return fmt::format("API key expired ({} days old, max 30)", days_);
        case Kind::UnknownScope: break;
    }
    return fmt::format("Unknown scope: {}", text_);
}

std::expected<Scopes, AuthError> parse_scopes(std::string_view text) {
    Scopes out;
    if (core::utf8::trim(text).empty()) return out;
    // One piece per round, until no comma is left. "memory:read, admin" takes two rounds, while
    // "memory:read," fails in the second, where the empty piece matches no row. Repeated names
    // collapse in the set.
    for (;;) {
        auto comma = text.find(',');
        auto piece = core::utf8::trim(text.substr(0, comma));
        bool found = false;
        for (std::size_t i = 0; i < SCOPE_NAMES.size(); ++i)
            if (SCOPE_NAMES[i].first == piece) {
                out.insert(static_cast<Scope>(i));
                found = true;
            }
        if (!found) return std::unexpected(AuthError::unknown_scope(std::string(piece)));
        if (comma == std::string_view::npos) return out;
        text.remove_prefix(comma + 1);
    }
}

KeyRegistry load_key_registry(const std::filesystem::path& home) {
    KeyRegistry registry;
    const auto doc = core::read_config_file(home);
    auto* keys = core::record::find(doc, "mcp_keys");
    if (!keys || keys->kind != core::tree::Node::Kind::Table) return registry;
    for (const auto& e : keys->entries)
        if (auto entry = read_entry(e.key, e.value, home)) registry.push_back(std::move(*entry));
    return registry;
}

bool is_api_key_format(std::string_view key) {
    if (!key.starts_with("vlm_")) return false;
    key.remove_prefix(4);
    bool env = false;
    for (std::string_view word : {"prod_", "staging_", "dev_"})
        if (key.starts_with(word)) {
            key.remove_prefix(word.size());
            env = true;
            break;
        }
    return env && key.size() == 32 && is_lower_hex(key);
}

// Scopes not listed, such as OdooRead, still pass Principal::has, because Admin satisfies it for
// every scope.
Principal default_principal(std::string client_id) {
    return {std::move(client_id),
            {Scope::MemoryRead, Scope::MemoryWrite, Scope::WikiRead, Scope::WikiWrite, Scope::MessagingSend,
             Scope::Admin},
            core::now_utc(),
            false};
}

std::expected<Principal, AuthError> authenticate_with_key(std::string_view key, const KeyRegistry& registry,
                                                          core::Timestamp now) {
    if (!is_api_key_format(key)) return std::unexpected(AuthError::invalid_format());
    // Every entry is visited and compared in full, so the time taken says nothing about how
    // much of a key was right or which entry matched.
    const std::string digest = core::sha256_hex(key);
    const KeyEntry* match = nullptr;
    for (const auto& entry : registry) {
        std::string_view presented = entry.form == KeyEntry::Form::Sha256 ? std::string_view(digest) : key;
        // The comparison stands before the test of match so that it also runs for entries after a
        // hit; swapping the two would short-circuit it. If two entries hold the same key, the
        // first one wins.
        if (core::constant_time_equal(presented, entry.secret) && !match) match = &entry;
    }
    if (!match) return std::unexpected(AuthError::not_found());
    // Whole days, cut toward zero: a key 30 days and 23 hours old counts as 30 and passes, one of
    // 31 days is refused, and a creation time a few hours ahead counts as 0.
    auto age = std::chrono::duration_cast<std::chrono::seconds>(now - match->created_at).count() / core::SECONDS_PER_DAY;
    // A creation time a day or more ahead wraps to a huge age, as an unsigned count would.
    auto days = static_cast<std::uint64_t>(age);
    if (days > MAX_KEY_AGE_DAYS) return std::unexpected(AuthError::expired(days));
    return Principal{match->client_id, match->scopes, match->created_at, match->is_external};
}

std::expected<Principal, AuthError> authenticate_with_key(std::string_view key, const std::filesystem::path& home) {
    return authenticate_with_key(key, load_key_registry(home), core::now_utc());
}

std::expected<Principal, AuthError> authenticate_from_env(const std::filesystem::path& home, std::string local_client_id) {
    auto registry = load_key_registry(home);
    auto key = core::env::text("VELLOMAR_MCP_API_KEY");
    if (!key) {
        if (!registry.empty()) return std::unexpected(AuthError::missing_key());
        log::warn(KEYS_TARGET,
                  "MCP server starting without API key authentication (no VELLOMAR_MCP_API_KEY and no [mcp_keys] in "
                  "config.toml). All scopes granted to default internal principal. This is only safe for trusted "
                  "local usage.");
        return default_principal(std::move(local_client_id));
    }
    // This test has to come before the API-key path, where a refresh token would be refused as
    // having an invalid format.
    if (key->starts_with(REFRESH_TOKEN_PREFIX)) return authenticate_with_refresh_token(*key, home);
    return authenticate_with_key(*key, registry, core::now_utc());
}

}  // namespace vellomar::mcp
