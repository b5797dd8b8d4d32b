// Access and refresh tokens: compact HS256 JSON Web Tokens signed with the secret in
// <home>/jwt_secret. An access token (30 minutes) carries the user's id, email, role and agent
// access levels; a refresh token (7 days) only the id. Verifying one costs microseconds: it runs
// on every dashboard request. Only HS256 is ever accepted, whatever the header asks for.
#pragma once

#include "auth/models.hpp"
#include "core/unique_fd.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::auth {

class JwtKeyOpening;

inline constexpr std::int64_t ACCESS_TTL_SECS = 1800;
inline constexpr std::int64_t REFRESH_TTL_SECS = 604'800;
inline constexpr std::size_t JWT_SECRET_MIN_BYTES = 32;
inline constexpr std::size_t JWT_SECRET_NEW_BYTES = 64;

// The payload of both kinds; a refresh token has empty email, role and agent members.
struct Claims {
    std::string sub;
    std::string email;
    std::string role;
    std::vector<std::string> bound_agents;
    std::map<std::string, std::string> access_levels;
    std::uint64_t exp = 0;
    std::uint64_t iat = 0;
    std::string token_type;
    // The user's access generation when an access token was issued (User::access_generation);
    // absent, 0.
    std::uint64_t gen = 0;

    friend bool operator==(const Claims&, const Claims&) = default;
};

class JwtConfig {
public:
    // Reads <home>/jwt_secret, or creates it (64 random bytes, owner-only from its creation, put
    // in place by a link so that it appears whole). A file shorter than 32 bytes stops the
    // start and is left as it is. Errors: "failed to write jwt_secret.tmp: {}" (also when the
    // lock file cannot be opened or locked), "failed to read jwt_secret: {}",
    // "jwt_secret is too short (corrupted?), delete and restart", and
    // "<path> appeared while its key was being made; restart to use that one".
    static AuthResult<JwtConfig> load_or_generate(const std::filesystem::path& home);
    // load_or_generate in two halves, so that a new key can sign and verify while its file
    // reaches the disk: `open_key`, then the opening's `place`. Same errors.
    static AuthResult<JwtKeyOpening> open_key(const std::filesystem::path& home);
    // A config over given key bytes (at least JWT_SECRET_MIN_BYTES), for tests and tools.
    static AuthResult<JwtConfig> from_secret(std::string_view secret);

    std::int64_t access_ttl_secs() const { return ACCESS_TTL_SECS; }
    std::int64_t refresh_ttl_secs() const { return REFRESH_TTL_SECS; }

    // Bindings in the order given; a later binding of the same agent replaces the level of an
    // earlier one. Error: "JWT encode error: {}".
    AuthResult<std::string> issue_access_token(const User& user, std::span<const UserAgentBinding> bindings) const;
    AuthResult<std::string> issue_refresh_token(std::string_view user_id) const;

    // "JWT verify error: {}" for a bad signature, another algorithm, an expired or malformed
    // token, a missing member or an `aud` member; then "not an access token" /
    // "not a refresh token" for a good token of the other kind.
    AuthResult<Claims> verify_access_token(std::string_view token) const;
    AuthResult<Claims> verify_refresh_token(std::string_view token) const;

    // The same at a given time (whole seconds since the epoch), for tests and benchmarks.
    AuthResult<std::string> issue_access_token_at(const User& user, std::span<const UserAgentBinding> bindings,
                                                  std::int64_t now) const;
    AuthResult<std::string> issue_refresh_token_at(std::string_view user_id, std::int64_t now) const;
    AuthResult<Claims> verify_access_token_at(std::string_view token, std::int64_t now) const;
    AuthResult<Claims> verify_refresh_token_at(std::string_view token, std::int64_t now) const;

private:
    friend class JwtKeyOpening;
    explicit JwtConfig(std::string_view secret) : secret_(secret) {}
    AuthResult<Claims> verify_token_inner(std::string_view token, std::int64_t now) const;
    AuthResult<std::string> sign(const Claims& claims) const;

    std::string secret_;  // raw bytes, used whole as the HMAC key
};

// A key as `JwtConfig::open_key` leaves it: read from its file, or made and not yet written. A key
// made here holds an exclusive lock on <home>/jwt_secret.lock until `place` has written, synced
// and linked its file: any other opener, in this process or another, waits for the lock and then
// reads this key, so a token signed before the file is in place verifies everywhere after.
class JwtKeyOpening {
public:
    const JwtConfig& config() const { return config_; }
    // Writes a new key's file and releases the lock; nothing for a key that was read. A file that
    // appeared meanwhile (made by an opener that takes no lock) is an error: the tokens signed
    // with this key would not verify against it.
    AuthResult<void> place();

private:
    friend class JwtConfig;
    JwtKeyOpening(JwtConfig config, std::filesystem::path path, int lock)
        : config_(std::move(config)), path_(std::move(path)), lock_(lock) {}

    JwtConfig config_;
    std::filesystem::path path_;  // empty once placed, and for a key that was read
    core::UniqueFd lock_;
};

}  // namespace vellomar::auth
