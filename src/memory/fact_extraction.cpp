/*
 * Splits extracted text into cleaned lines and files one fact at a time. fact_lines only works on
 * text; remember_fact asks the engine for the closest known fact, then either bumps it or stores a
 * new one.
 */
#include "memory/fact_extraction.hpp"

#include "memory/sqlite_memory_engine.hpp"
#include "memory/text.hpp"

namespace vellomar::memory {

namespace {

// Loops because markers and blanks may come in any mix, as in "- * text". Markers inside the text
// stay.
std::string_view strip_list_marker(std::string_view line) {
    for (;;) {
        if (line.starts_with('-') || line.starts_with('*') || line.starts_with(' ')) {
            line.remove_prefix(1);
        } else if (line.starts_with("\u2022")) {
            line.remove_prefix(std::string_view("\u2022").size());
        } else {
            return line;
        }
    }
}

}  // namespace

std::vector<std::string> fact_lines(std::string_view extracted) {
    std::vector<std::string> out;
    while (!extracted.empty()) {
        const auto nl = extracted.find('\n');
        auto line = extracted.substr(0, nl);
        extracted = nl == std::string_view::npos ? std::string_view{} : extracted.substr(nl + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        const auto fact = trim(strip_list_marker(line));
        // The length counts after cleaning: "- Likes tea" leaves 9 bytes and is dropped.
        if (fact.size() >= MIN_FACT_BYTES) out.emplace_back(fact);
    }
    return out;
}

// A failed search counts as no match, so the fact is stored. The outcome names the branch taken,
// not a successful write.
FactOutcome remember_fact(SqliteMemoryEngine& engine, std::string_view agent_id, std::string_view fact,
                          std::string_view channel, std::string_view chat_id,
                          std::string_view source_session) {
    // Only a fact of the same chat is the same fact: another user saying the same leaves this
    // chat without it otherwise.
    if (auto best = engine.search_chat_facts(agent_id, {channel, chat_id}, fact, 1); best && !best->empty()) {
        const auto& known = best->front();
        // Strictly greater: a similarity of exactly 0.8 still stores a new fact.
        if (word_jaccard(known.fact, fact) > DUPLICATE_FACT_SIMILARITY) {
            (void)engine.bump_fact_access(known.id);
            return FactOutcome::Reinforced;
        }
    }
    (void)engine.store_fact(agent_id, fact, channel, chat_id, source_session);
    return FactOutcome::Stored;
}

}  // namespace vellomar::memory
