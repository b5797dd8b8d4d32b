// Who is calling the MCP server: the ten scopes, the principal, the API-key registry read from
// `[mcp_keys]` of config.toml, and the two ways a principal is obtained (once from the
// environment on stdio, per request on HTTP). Refresh tokens are refresh_tokens.hpp.
#pragma once

#include "core/time.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::mcp {

enum class Scope : std::uint8_t {
    MemoryRead,
    MemoryWrite,
    WikiRead,
    WikiWrite,
    MessagingSend,
    IdentityRead,
    OdooRead,
    OdooWrite,
    OdooExecute,
    Admin,
};

// "memory:read" ...; the form config.toml, refresh tokens and the command line use.
std::string_view scope_text(Scope s);
// "MemoryRead" ...; the form the insufficient-scope refusal names.
std::string_view scope_variant(Scope s);
using Scopes = std::set<Scope>;

struct Principal {
    std::string client_id;
    Scopes scopes;
    core::Timestamp created_at{};
    bool is_external = false;

    bool has(Scope s) const { return scopes.contains(s) || scopes.contains(Scope::Admin); }
    bool is_admin() const { return scopes.contains(Scope::Admin); }
};

class AuthError {
public:
    enum class Kind { MissingKey, InvalidFormat, NotFound, Expired, UnknownScope };
    static AuthError missing_key() { return {Kind::MissingKey, 0, {}}; }
    static AuthError invalid_format() { return {Kind::InvalidFormat, 0, {}}; }
    static AuthError not_found() { return {Kind::NotFound, 0, {}}; }
    static AuthError expired(std::uint64_t days) { return {Kind::Expired, days, {}}; }
    static AuthError unknown_scope(std::string text) { return {Kind::UnknownScope, 0, std::move(text)}; }

    Kind kind() const { return kind_; }
    std::string to_string() const;

private:
    AuthError(Kind k, std::uint64_t days, std::string text) : kind_(k), days_(days), text_(std::move(text)) {}
    Kind kind_;
    std::uint64_t days_;
    std::string text_;
};

// Comma-separated text forms, trimmed; blank text is the empty set; the first piece that is no
// scope (an empty piece included) fails the whole parse.
std::expected<Scopes, AuthError> parse_scopes(std::string_view text);

// One `[mcp_keys]` entry. The table key is the API key itself, or "sha256:<64 hex>" of it (so
// config.toml need not hold the key), or any label when the entry carries the key sealed in
// `key_enc` under the installation key.
struct KeyEntry {
    enum class Form : std::uint8_t { Plain, Sha256, Sealed };
    Form form = Form::Plain;
    std::string secret;  // the key (Plain, Sealed opened) or the lower-case hex digest (Sha256)
    std::string client_id;
    bool is_external = false;
    core::Timestamp created_at{};
    Scopes scopes;
};
using KeyRegistry = std::vector<KeyEntry>;

// Read afresh from <home>/config.toml on every call; incomplete entries are left out silently,
// and any fault of the file gives the empty registry.
KeyRegistry load_key_registry(const std::filesystem::path& home);

// The whole text matches ^vlm_(prod|staging|dev)_[a-f0-9]{32}$.
bool is_api_key_format(std::string_view key);

// The principal of an installation without keys: every local scope and Admin, under the client id
// given ("default" unless a server names its own).
Principal default_principal(std::string client_id = "default");

// VELLOMAR_MCP_API_KEY, a refresh token when it starts "vlm_refresh_", else an API key; with no
// variable and no registered key, the keyless principal with `local_client_id` (and a warning).
std::expected<Principal, AuthError> authenticate_from_env(const std::filesystem::path& home,
                                                          std::string local_client_id = "default");
std::expected<Principal, AuthError> authenticate_with_key(std::string_view key, const std::filesystem::path& home);
// The same against an already loaded registry, at a given time (tests, benchmarks).
std::expected<Principal, AuthError> authenticate_with_key(std::string_view key, const KeyRegistry& registry,
                                                          core::Timestamp now);

}  // namespace vellomar::mcp
