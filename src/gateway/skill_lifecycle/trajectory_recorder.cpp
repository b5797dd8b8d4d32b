/*
 * Keeps one in-memory recording per key and turns a closed one into a Trajectory, from which
 * extract_heuristic may make a skill candidate. A recording is opened by start, grows through
 * record_turn and leaves the map in finalize; turns for a key that is not open are ignored. These
 * calls and is_recording first drop whatever has gone idle, so expiry needs no timer but happens
 * only when a call comes in. The class takes no lock, and even is_recording can change the map, so
 * calls from several threads have to be serialised by the caller.
 */
#include "gateway/skill_lifecycle/trajectory_recorder.hpp"

#include "core/log.hpp"
#include "core/unicode.hpp"
#include "core/utf8.hpp"

#include <fmt/core.h>
#include <unicode/uchar.h>

#include <algorithm>

namespace vellomar::gateway::skill_lifecycle {

namespace {

constexpr std::string_view RECORDER_TARGET = "vellomar_gateway::skill_extraction::recorder";
constexpr std::size_t SLUG_SOURCE_CHARS = 50;
constexpr std::size_t SLUG_CHARS = 40;
constexpr std::size_t SESSION_PREFIX_BYTES = 8;
constexpr std::size_t DESCRIPTION_CHARS = 100;
constexpr double CONFIDENCE_FLOOR = 0.6;

// ASCII is settled by ranges; beyond it ICU decides, so letters and numbers of other scripts
// survive into the slug while punctuation and symbols drop out.
bool slug_char(char32_t c) {
    if (c == ' ' || c == '-' || c == '_') return true;
    if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const auto uc = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(uc, UCHAR_ALPHABETIC)) return true;
    const auto type = u_charType(uc);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// "Fix the build, please!" loses its punctuation, is split at white space and becomes
// fix-the-build-please. The final cut comes after lower-casing, which can change the number of
// characters.
std::string slug_of(std::string_view text) {
    const auto head = core::utf8::first_chars(text, SLUG_SOURCE_CHARS);
    std::string kept;
    for (std::size_t i = 0; i < head.size();) {
        const auto start = i;
        if (slug_char(core::utf8::next(head, i))) kept.append(head.substr(start, i - start));
    }
    std::string dashed;
    for (auto piece : core::utf8::split_white_space(kept)) {
        if (piece.empty()) continue;
        if (!dashed.empty()) dashed += '-';
        dashed += piece;
    }
    return std::string(core::utf8::first_chars(core::unicode::to_lower(dashed), SLUG_CHARS));
}

}  // namespace

// The limit itself counts as idle: at the default, a recording untouched for exactly one hour
// goes. Only start and record_turn renew last_active; asking is_recording does not.
void TrajectoryRecorder::expire_idle(core::Timestamp now) {
    std::erase_if(recordings_, [&](const auto& entry) { return now - entry.second.last_active >= idle_limit_; });
}

void TrajectoryRecorder::start(std::string_view key, std::string_view agent_id, core::Timestamp now) {
    expire_idle(now);
    auto it = recordings_.find(key);
    if (it == recordings_.end()) {
        // Makes room only for a new key, since restarting an open one does not grow the map. The
        // test for an empty map matters when the cap is 0: min_element would otherwise return the
        // end iterator, which must not be read or erased.
        while (!recordings_.empty() && recordings_.size() >= max_open_) {
            auto oldest = std::ranges::min_element(recordings_, {}, [](const auto& e) { return e.second.last_active; });
            log::emit(log::Level::Debug, RECORDER_TARGET, "Dropping oldest open recording at capacity",
                      {{"session", oldest->first}, {"open", std::to_string(recordings_.size())}});
            recordings_.erase(oldest);
        }
        it = recordings_.emplace(std::string(key), RecordingState{}).first;
    }
    it->second = RecordingState{std::string(agent_id), {}, now, now};
}

bool TrajectoryRecorder::is_recording(std::string_view key, core::Timestamp now) {
    expire_idle(now);
    return recordings_.contains(key);
}

void TrajectoryRecorder::record_turn(std::string_view key, std::string_view role, std::string_view content,
                                     std::vector<std::string> tools_used, core::Timestamp now) {
    expire_idle(now);
    auto it = recordings_.find(key);
    if (it == recordings_.end()) return;
    auto& turns = it->second.turns;
    it->second.last_active = now;
    if (turns.size() < MAX_RECORDED_TURNS) {
        turns.push_back({std::string(role), std::string(content), std::move(tools_used), now});
        return;
    }
    // Past the cap a turn's role and text are dropped and its new tools join the last kept turn: a
    // 17th turn that used grep adds grep to the 16th. last_active was already renewed above, so a
    // long chat does not expire.
    auto& kept = turns.back().tools_used;
    for (auto& tool : tools_used)
        if (std::ranges::find(kept, tool) == kept.end()) kept.push_back(std::move(tool));
}

std::optional<Trajectory> TrajectoryRecorder::finalize(std::string_view key, bool negative_outcome,
                                                       std::optional<Sentiment> feedback, core::Timestamp now) {
    expire_idle(now);
    auto found = recordings_.find(key);
    if (found == recordings_.end()) return std::nullopt;
    // Taken out before the turn count is checked, so a recording that is too short is closed as
    // well. The node owns key and state until the return, which lets the fields be moved.
    auto node = recordings_.extract(found);
    if (node.mapped().turns.size() < 2) return std::nullopt;
    auto& rec = node.mapped();
    return Trajectory{node.key(), std::move(rec.agent_id), std::move(rec.turns), rec.started_at, now, negative_outcome, feedback};
}

std::optional<ExtractedSkill> extract_heuristic(const Trajectory& t, core::Timestamp now) {
    if (t.negative_outcome || t.feedback == Sentiment::Negative) return std::nullopt;
    std::vector<std::string> tools;
    for (const auto& turn : t.turns) tools.insert(tools.end(), turn.tools_used.begin(), turn.tools_used.end());
    // std::unique removes only neighbouring duplicates, hence the sort; the candidate's tools come
    // out in that order.
    std::ranges::sort(tools);
    tools.erase(std::unique(tools.begin(), tools.end()), tools.end());
    if (tools.size() < 2) return std::nullopt;

    // Up to 3 turns start at 0.5, 4 or 5 at 0.6, and 6 or more reach 0.7. Three turns with two
    // tools and no feedback stay at 0.5 and are rejected; a third tool or positive feedback lifts
    // them over the floor.
    const auto n = t.turns.size();
    double confidence = n < 4 ? 0.5 : 0.6;
    if (n >= 6) confidence += 0.1;
    if (t.feedback == Sentiment::Positive) confidence += 0.2;
    if (tools.size() > 2) confidence += 0.1;
    confidence = std::min(confidence, 1.0);
    // A small tolerance: 0.5 + 0.1 must count as reaching the floor.
    if (confidence < CONFIDENCE_FLOOR - 1e-9) return std::nullopt;

    ExtractedSkill skill;
    // Name and description come from the first user and first assistant turn. Without a user turn
    // the start of the session id serves as the name; without an assistant turn the description
    // stays empty.
    auto user = std::ranges::find(t.turns, std::string_view("user"), &TrajectoryTurn::role);
    skill.name = user != t.turns.end()
                     ? "auto:" + slug_of(user->content)
                     : "auto:skill-" + std::string(core::truncate_bytes(t.session_id, SESSION_PREFIX_BYTES));
    auto assistant = std::ranges::find(t.turns, std::string_view("assistant"), &TrajectoryTurn::role);
    if (assistant != t.turns.end()) skill.description = std::string(core::utf8::first_chars(assistant->content, DESCRIPTION_CHARS));
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    skill.id = fmt::format("extracted-{}-{}", t.session_id, secs);
    skill.tools_used = std::move(tools);
    skill.confidence = confidence;
    skill.source_session = t.session_id;
    skill.extracted_at = now;
    return skill;
}

}  // namespace vellomar::gateway::skill_lifecycle
