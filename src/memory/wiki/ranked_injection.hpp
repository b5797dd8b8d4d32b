// The wiki block of a reply's system prompt: the identity and core pages of the replying agent's
// wiki, ordered by character-bigram TF-IDF relevance to the inbound message, packed into a byte
// budget, written identity first, and each injected page cited for the turn.
#pragma once

#include "memory/wiki/feedback.hpp"
#include "memory/wiki/wiki_store.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::memory::wiki {

// Terms of a text: each white-space piece, ASCII-lower-cased and stripped of ASCII punctuation,
// as its adjacent character pairs (a one-character piece is its own term).
std::vector<std::string> bigrams(std::string_view text);

// Never fails: empty when nothing was injected.
std::string ranked_wiki_injection(const WikiStore& wiki, std::string_view query, std::size_t budget, const CitationContext* citation = nullptr);

}  // namespace vellomar::memory::wiki
