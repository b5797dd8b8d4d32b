#include "auth/password.hpp"

#include "core/uuid.hpp"

#include <argon2.h>
#include <fmt/core.h>

#include <array>

namespace vellomar::auth {

namespace {

// The variant is read from the string itself, so a hash made as argon2i or argon2d by another
// tool still verifies.
std::optional<argon2_type> phc_variant(std::string_view stored) {
    if (stored.starts_with("$argon2id$")) return Argon2_id;
    if (stored.starts_with("$argon2i$")) return Argon2_i;
    if (stored.starts_with("$argon2d$")) return Argon2_d;
    return std::nullopt;
}

// Codes that mean the stored text is not a usable PHC string, as opposed to a computation that
// ran and did not match (or could not run, e.g. out of memory).
bool is_decoding_fault(int rc) {
    switch (rc) {
    case ARGON2_DECODING_FAIL:
    case ARGON2_DECODING_LENGTH_FAIL:
    case ARGON2_INCORRECT_TYPE:
    case ARGON2_SALT_TOO_SHORT:
    case ARGON2_SALT_TOO_LONG:
    case ARGON2_OUTPUT_TOO_SHORT:
    case ARGON2_OUTPUT_TOO_LONG:
    case ARGON2_TIME_TOO_SMALL:
    case ARGON2_TIME_TOO_LARGE:
    case ARGON2_MEMORY_TOO_LITTLE:
    case ARGON2_MEMORY_TOO_MUCH:
    case ARGON2_LANES_TOO_FEW:
    case ARGON2_LANES_TOO_MANY:
    case ARGON2_INCORRECT_PARAMETER:
    case ARGON2_THREADS_TOO_FEW:
    case ARGON2_THREADS_TOO_MANY:
        return true;
    default:
        return false;
    }
}

}  // namespace

AuthResult<std::string> hash_password(std::string_view password) {
    if (password.size() > MAX_PASSWORD_BYTES) return std::unexpected("password too long");
    std::array<std::uint8_t, ARGON2_SALT_BYTES> salt{};
    core::random_bytes(salt.data(), salt.size());
    std::string encoded(argon2_encodedlen(ARGON2_PASSES, ARGON2_MEMORY_KIB, ARGON2_LANES, salt.size(),
                                          ARGON2_HASH_BYTES, Argon2_id),
                        '\0');
    int rc = argon2id_hash_encoded(ARGON2_PASSES, ARGON2_MEMORY_KIB, ARGON2_LANES, password.data(), password.size(),
                                   salt.data(), salt.size(), ARGON2_HASH_BYTES, encoded.data(), encoded.size());
    if (rc != ARGON2_OK) return std::unexpected(fmt::format("password hash error: {}", argon2_error_message(rc)));
    encoded.resize(encoded.find('\0'));
    return encoded;
}

AuthResult<void> verify_password_hash(std::string_view password, std::string_view stored) {
    auto variant = phc_variant(stored);
    if (!variant) return std::unexpected(fmt::format("invalid stored hash: {}", argon2_error_message(ARGON2_DECODING_FAIL)));
    std::string encoded(stored);  // the library reads a NUL-terminated string
    int rc = argon2_verify(encoded.c_str(), password.data(), password.size(), *variant);
    if (rc == ARGON2_OK) return {};
    if (is_decoding_fault(rc)) return std::unexpected(fmt::format("invalid stored hash: {}", argon2_error_message(rc)));
    return std::unexpected(std::string(INVALID_LOGIN));
}

}  // namespace vellomar::auth
