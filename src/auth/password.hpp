// Password hashes of users.db: Argon2id PHC strings made with fixed parameters, and the check of
// a password against a stored string, which follows the parameters that string names. Argon2 at
// these parameters costs tens of milliseconds and 19 MiB: callers on I/O threads go through the
// blocking pool (login_async.hpp).
#pragma once

#include "auth/models.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vellomar::auth {

inline constexpr std::uint32_t ARGON2_MEMORY_KIB = 19'456;
inline constexpr std::uint32_t ARGON2_PASSES = 2;
inline constexpr std::uint32_t ARGON2_LANES = 1;
inline constexpr std::size_t ARGON2_SALT_BYTES = 16;
inline constexpr std::size_t ARGON2_HASH_BYTES = 32;

// Longer passwords are never hashed: the cost of a hash must not be the caller's choice.
inline constexpr std::size_t MAX_PASSWORD_BYTES = 1024;

inline constexpr std::string_view INVALID_LOGIN = "invalid email or password";

// "$argon2id$v=19$m=19456,t=2,p=1$<salt>$<hash>" with a fresh 16-byte salt.
// Errors: "password too long", "password hash error: {}".
AuthResult<std::string> hash_password(std::string_view password);

// The Argon2 working memory: each hash maps its own (pre-faulted) and unmaps it when done, so
// the memory of a burst of sign-ins goes back to the system. For tests and diagnostics.
struct Argon2Stats {
    std::size_t mapped_bytes = 0;  // mapped right now
    std::size_t running = 0;       // hashes at work right now
    std::size_t peak_running = 0;  // most at work at once since the last reset
};
Argon2Stats argon2_stats();
void reset_argon2_peak();

// Any Argon2 variant, version and parameters the stored string names. Errors: "invalid stored
// hash: {}" when `stored` is not a PHC string the library reads; INVALID_LOGIN on a mismatch.
AuthResult<void> verify_password_hash(std::string_view password, std::string_view stored);

}  // namespace vellomar::auth
