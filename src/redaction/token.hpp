// Redaction tokens: "<REDACT:CATEGORY:1a2b3c4d>", the placeholder that stands where an original
// was masked. The hash is a keyed hash of the original under a per-session (or per-agent stable)
// salt, so a token repeats with its original but tells nothing about it without the agent's key.
#pragma once

#include "redaction/error.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vellomar::redaction {

inline constexpr std::string_view PREFIX = "<REDACT:";
inline constexpr std::size_t HASH_LEN = 8;
inline constexpr std::size_t MAX_CATEGORY_LEN = 32;

using Salt = std::array<std::uint8_t, 32>;
using AgentKey = std::array<std::uint8_t, 32>;

class Token {
public:
    // Checks the category (1-32 of A-Z 0-9 _) and the hash (8 lower-case hex digits).
    static std::expected<Token, RedactionError> make(std::string_view category, std::string_view hash);
    // The token when the whole text is one; never an error.
    static std::optional<Token> parse(std::string_view text);

    const std::string& text() const { return text_; }
    std::string_view category() const;
    std::string_view hash() const;

    friend bool operator==(const Token&, const Token&) = default;
    friend auto operator<=>(const Token&, const Token&) = default;

private:
    explicit Token(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

std::expected<void, RedactionError> validate_hash(std::string_view hash);

// First 4 bytes of HMAC-SHA256(salt, original), as 8 lower-case hex digits.
std::string session_hash(const Salt& salt, std::string_view original);
// The n-th alternative hash of an original, for when the first choice is taken in the vault by
// another agent, session or original (n >= 1; n == 0 is session_hash itself). Deterministic, so
// the same original finds its own row again.
std::string candidate_hash(const Salt& salt, std::string_view original, unsigned n);

Salt derive_session_salt(const AgentKey& key, std::string_view session_id);
Salt derive_stable_salt(const AgentKey& key);

// Finds token candidates in text: from each "<REDACT:" to the next ">". `on_text` gets the text
// between candidates, `on_candidate` each candidate with its token when it parses. Shared by
// restore and the egress gate so both read tokens the same way.
template <class OnText, class OnCandidate>
void scan_tokens(std::string_view text, OnText&& on_text, OnCandidate&& on_candidate) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto start = text.find(PREFIX, pos);
        if (start == std::string_view::npos) break;
        const auto close = text.find('>', start);
        if (close == std::string_view::npos) break;
        on_text(text.substr(pos, start - pos));
        const auto candidate = text.substr(start, close + 1 - start);
        on_candidate(candidate, Token::parse(candidate));
        pos = close + 1;
    }
    on_text(text.substr(pos));
}

}  // namespace vellomar::redaction
