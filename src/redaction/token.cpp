/*
 * Builds and recognizes redaction tokens and computes the keyed hashes they carry. A salt is
 * derived from the agent's key, session_hash or candidate_hash turns salt and original into eight
 * hex digits, and Token::make joins these with a category. make and parse apply the same two
 * validators, and category() and hash() rely on that layout when they slice the text without
 * checking again.
 */
#include "redaction/token.hpp"

#include "core/digest.hpp"

#include <fmt/core.h>

namespace vellomar::redaction {

namespace {

// Leaves out ':' and '>', so the first colon after the prefix ends the category and the next '>'
// ends the token, as scan_tokens expects.
bool category_char(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }
bool hash_char(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

std::expected<void, RedactionError> validate_category(std::string_view category) {
    if (category.empty() || category.size() > MAX_CATEGORY_LEN)
        return std::unexpected(RedactionError::invalid_token(fmt::format("category length out of range: {}", category.size())));
    for (char c : category)
        if (!category_char(c))
            return std::unexpected(
                RedactionError::invalid_token(fmt::format("category contains invalid characters: {}", category)));
    return {};
}

std::string_view as_text(const auto& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Four bytes give eight hex digits, which must equal HASH_LEN or Token::make would refuse the
// hash.
std::string hex4(const core::Sha256Digest& d) {
    return core::to_hex(std::span<const std::uint8_t>(d.data(), 4));
}

}  // namespace

// Upper-case digits are refused, so a given hash has one spelling and tokens can be compared as
// plain text.
std::expected<void, RedactionError> validate_hash(std::string_view hash) {
    if (hash.size() != HASH_LEN)
        return std::unexpected(RedactionError::invalid_token(fmt::format("hash length must be {}, got {}", HASH_LEN, hash.size())));
    for (char c : hash)
        if (!hash_char(c)) return std::unexpected(RedactionError::invalid_token(fmt::format("hash must be lowercase hex: {}", hash)));
    return {};
}

std::expected<Token, RedactionError> Token::make(std::string_view category, std::string_view hash) {
    if (auto ok = validate_category(category); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ok = validate_hash(hash); !ok) return std::unexpected(std::move(ok.error()));
    std::string text;
    // The extra 2 is for ':' and '>': category EMAIL needs 8 + 5 + 8 + 2 = 23 bytes.
    text.reserve(PREFIX.size() + category.size() + hash.size() + 2);
    text.append(PREFIX).append(category).append(1, ':').append(hash).append(1, '>');
    return Token(std::move(text));
}

std::optional<Token> Token::parse(std::string_view text) {
    // Nine is the prefix plus '>'. The size test keeps the subtraction on the next line from
    // wrapping below zero.
    if (text.size() < 9 || !text.starts_with(PREFIX) || !text.ends_with('>')) return std::nullopt;
    const auto inner = text.substr(PREFIX.size(), text.size() - PREFIX.size() - 1);
    const auto colon = inner.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    // A second colon lands in the hash part and fails there, since a hash holds hex digits only.
    if (!validate_category(inner.substr(0, colon)) || !validate_hash(inner.substr(colon + 1))) return std::nullopt;
    return Token(std::string(text));
}

// Returns a view into text_, valid only while this token lives and is unchanged.
std::string_view Token::category() const {
    std::string_view t = text_;
    t.remove_prefix(PREFIX.size());
    return t.substr(0, t.find(':'));
}

// Counted from the end, so the category length doesn't matter: in a 23-byte token the hash starts
// at 23 - 1 - 8 = 14.
std::string_view Token::hash() const { return std::string_view(text_).substr(text_.size() - 1 - HASH_LEN, HASH_LEN); }

std::string session_hash(const Salt& salt, std::string_view original) {
    return hex4(core::hmac_sha256(as_text(salt), original));
}

std::string candidate_hash(const Salt& salt, std::string_view original, unsigned n) {
    if (n == 0) return session_hash(salt, original);
    // An original that happens to end in this very suffix gives the same hash at n == 0; the
    // vault then sees two originals on one token, which is a collision like any other.
    std::string input(original);
    // For n == 1 the HMAC input is the original, one zero byte and "collision:1", so each n hashes
    // a different input.
    input.append(1, '\0').append(fmt::format("collision:{}", n));
    return hex4(core::hmac_sha256(as_text(salt), input));
}

// The "session:" prefix keeps these inputs apart from the "stable" one under the same key,
// whatever the session id is.
Salt derive_session_salt(const AgentKey& key, std::string_view session_id) {
    return core::hmac_sha256(as_text(key), fmt::format("session:{}", session_id));
}

Salt derive_stable_salt(const AgentKey& key) { return core::hmac_sha256(as_text(key), "stable"); }

}  // namespace vellomar::redaction
