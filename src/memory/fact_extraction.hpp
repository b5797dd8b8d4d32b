// Filing the key facts that the reply pipeline extracted from a turn: one fact per line, and a
// line that says again what a stored fact says only counts as a reuse of that fact.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vellomar::memory {

class SqliteMemoryEngine;

// Lines shorter than this (in bytes, after cleaning) are not facts.
constexpr std::size_t MIN_FACT_BYTES = 10;
// Above this word-set similarity a line is the fact already stored.
constexpr double DUPLICATE_FACT_SIMILARITY = 0.8;

// The extracted text's lines with list markers ("-", "•", "*", blanks) and surrounding white
// space removed, without the lines that are too short to be facts.
std::vector<std::string> fact_lines(std::string_view extracted);

enum class FactOutcome { Stored, Reinforced };

// Bumps the best-matching fact of the same chat when the line says the same thing, else stores
// it as a new fact of that chat.
// Failures are dropped: a lost fact costs less than a failed reply.
FactOutcome remember_fact(SqliteMemoryEngine& engine, std::string_view agent_id, std::string_view fact,
                          std::string_view channel, std::string_view chat_id,
                          std::string_view source_session);

}  // namespace vellomar::memory
