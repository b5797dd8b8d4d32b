// Turns text from outside (a model's search words, a chat message) into FTS5 query text that
// FTS5 can only read as words: nothing the user types becomes an operator, a column filter or a
// syntax error.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vellomar::memory {

// Memory searches look at no more than this many characters of the query.
constexpr std::size_t MAX_QUERY_CHARS = 500;

// The whole query as one phrase: its words must occur consecutively. Double quotes are dropped,
// which leaves nothing that can close the phrase early. None for an empty or blank query.
std::optional<std::string> phrase_query(std::string_view query);

// An agent's key: "k" and the id's bytes in hex, so that an agent id matches itself exactly and
// nothing else, whatever characters it holds. SQL writes the same value as 'k' || hex(agent_id).
// The full-text index prefixes every word of the agent's rows with it (see scoped_terms.hpp).
std::string agent_key(std::string_view agent_id);

}  // namespace vellomar::memory
