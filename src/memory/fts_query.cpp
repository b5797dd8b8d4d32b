/*
 * Builds plain text for FTS5 without touching the database: a quoted phrase, or a hex key for an
 * agent.
 */
#include "memory/fts_query.hpp"

#include "memory/text.hpp"

namespace vellomar::memory {

std::optional<std::string> phrase_query(std::string_view query) {
    const auto head = first_chars(query, MAX_QUERY_CHARS);
    if (is_blank(head)) return std::nullopt;
    std::string phrase;
    phrase.reserve(head.size() + 2);
    phrase += '"';
    for (char c : head) {
        if (c != '"') phrase += c;
    }
    phrase += '"';
    return phrase;
}

std::string agent_key(std::string_view agent_id) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string key;
    key.reserve(1 + 2 * agent_id.size());
    key += 'k';
    // Unsigned, because a negative char would index outside HEX. The id "a1" becomes "k6131".
    for (unsigned char c : agent_id) {
        key += HEX[c >> 4];
        key += HEX[c & 0x0F];
    }
    return key;
}

}  // namespace vellomar::memory
