/*
 * Diagnoses a badly predicted turn and counts the skill gaps that such turns reveal. diagnose
 * picks a cause, then looks among the given skills for ones that match the error's topics, and
 * proposes a new skill only when none match. A gap handed to record_gap is counted under the agent
 * and the normalized skill name, and reaching the threshold yields a trigger. The pending and
 * cool-down checks run before any counting, so a gap they turn away leaves no trace in the
 * records.
 */
#include "gateway/skill_lifecycle/gap.hpp"

#include "core/log.hpp"
#include "core/unicode.hpp"
#include "core/utf8.hpp"
#include "gateway/skill_lifecycle/relevance.hpp"

#include <fmt/core.h>
#include <fmt/ranges.h>

#include <numeric>

namespace vellomar::gateway::skill_lifecycle {

namespace {

constexpr std::string_view GAP_TARGET = "vellomar_gateway::skill_lifecycle::gap_accumulator";
constexpr double VERBOSE_RESPONSE_CHARS = 500.0;
constexpr double SURPRISE_GAP = 0.5;
constexpr double RELEVANT_MIN_SCORE = 0.05;
constexpr std::size_t MAX_RELEVANT = 3;
constexpr std::size_t SKILL_NAME_TOPIC_CHARS = 20;
constexpr std::size_t GAP_KEEP = 10;

// The first matching signal wins: a turn with both a correction and follow-ups is judged by the
// correction alone. Topic surprise counts only when neither flag is set.
ErrorCause cause_of(const ErrorSignals& e) {
    if (e.unexpected_correction) {
        if (e.avg_response_length > VERBOSE_RESPONSE_CHARS) return ResponseStyle{"too_verbose"};
        return Misunderstanding{};
    }
    if (e.unexpected_follow_ups) {
        if (!e.topics.empty()) return KnowledgeGap{e.topics.front()};
        return InsufficientDepth{};
    }
    if (e.topic_surprise > SURPRISE_GAP) return KnowledgeGap{e.topics.empty() ? std::string("unknown") : e.topics.front()};
    return Unclassified{};
}

template <class T>
void push_capped(std::deque<T>& queue, T value) {
    if (queue.size() >= GAP_KEEP) queue.pop_front();
    queue.push_back(std::move(value));
}

}  // namespace

std::optional<ErrorDiagnosis> diagnose(const ErrorSignals& error, std::span<const CompressedSkill> skills) {
    if (error.composite_error < DIAGNOSIS_MIN_ERROR) return std::nullopt;
    ErrorDiagnosis d{cause_of(error), error.topics, {}, std::nullopt, NoDiagnosisAction{}};
    for (const auto& [index, score] : rank_skills(fmt::to_string(fmt::join(error.topics, " ")), skills)) {
        if (d.relevant_skills.size() >= MAX_RELEVANT) break;
        if (score > RELEVANT_MIN_SCORE) d.relevant_skills.push_back(skills[index].name);
    }
    // Matching skills take precedence over a new one. With neither a match nor a topic, the action
    // stays NoDiagnosisAction.
    if (!d.relevant_skills.empty()) {
        d.action = ActivateSkills{d.relevant_skills};
    } else if (!error.topics.empty()) {
        const auto& topic = error.topics.front();
        // Only the name is built from a topic cut to 20 characters. The topic "rust" gives
        // "rust_expertise", and that name, not the topic, is what record_gap uses in its key.
        SkillGap gap{fmt::format("{}_expertise", core::utf8::first_chars(topic, SKILL_NAME_TOPIC_CHARS)),
                     fmt::format("Agent needs better handling of '{}' related conversations", topic),
                     {fmt::format("Prediction error {:.2f} with topics: {}", error.composite_error, fmt::join(error.topics, ", "))},
                     topic};
        d.skill_gap = gap;
        d.action = SynthesizeSkill{std::move(gap)};
    }
    return d;
}

std::string normalize_topic(std::string_view text) {
    const auto lower = core::unicode::to_lower(text);
    std::string out;
    for (auto piece : core::utf8::split_white_space(lower)) {
        if (piece.empty()) continue;
        if (!out.empty()) out += ' ';
        out += piece;
    }
    return out;
}

std::optional<SynthesisTrigger> GapAccumulator::record_gap(std::string_view agent_id, const SkillGap& gap,
                                                           double composite_error, core::Timestamp now) {
    Key key{std::string(agent_id), normalize_topic(gap.suggested_skill_name)};
    if (pending_.contains(key)) {
        log::emit(log::Level::Debug, GAP_TARGET, "Gap skipped \u2014 synthesis pending", {{"agent", key.first}, {"topic", key.second}});
        return std::nullopt;
    }
    if (auto fired = last_triggered_.find(key); fired != last_triggered_.end()) {
        // Whole hours, rounded down: 23 h 59 min counts as 23 and is still inside a 24-hour
        // cool-down. A negative span, as when the clock was set back, becomes 0; cast to unsigned
        // it would be huge and end the cool-down.
        const auto elapsed = std::chrono::duration_cast<std::chrono::hours>(now - fired->second).count();
        const auto hours = elapsed < 0 ? 0u : static_cast<std::uint64_t>(elapsed);
        if (hours < cooldown_hours_) {
            log::emit(log::Level::Debug, GAP_TARGET, "Gap recording skipped \u2014 synthesis cooldown active",
                      {{"agent", key.first}, {"topic", key.second}, {"cooldown_remaining_h", std::to_string(cooldown_hours_ - hours)}});
            return std::nullopt;
        }
    }
    auto [it, fresh] = records_.try_emplace(key);
    auto& rec = it->second;
    if (fresh) {
        rec.topic = key.second;
        rec.first_seen = now;
    }
    // A trigger does not reset the count, so once the cool-down is over the next recorded gap
    // fires again straight away.
    ++rec.count;
    rec.last_seen = now;
    // Pushed even when the gap has no evidence, so evidence and errors stay the same length, both
    // limited to the last ten.
    push_capped(rec.evidence, gap.evidence.empty() ? std::string() : gap.evidence.front());
    push_capped(rec.errors, composite_error);
    log::emit(log::Level::Debug, GAP_TARGET, "Gap recorded",
              {{"agent", key.first}, {"topic", key.second}, {"count", std::to_string(rec.count)}, {"threshold", std::to_string(threshold_)}});
    if (rec.count < threshold_) return std::nullopt;

    SynthesisTrigger trigger{key.first, key.second, {rec.evidence.begin(), rec.evidence.end()}, 0.0, rec.count};
    // Averages the kept errors, at most ten, while the count covers all recorded gaps: 0.3, 0.5
    // and 0.7 give 0.5.
    if (!rec.errors.empty())
        trigger.avg_composite_error = std::accumulate(rec.errors.begin(), rec.errors.end(), 0.0) / static_cast<double>(rec.errors.size());
    last_triggered_[key] = now;
    log::emit(log::Level::Info, GAP_TARGET, "Synthesis trigger fired",
              {{"agent", key.first}, {"topic", key.second}, {"count", std::to_string(rec.count)},
               {"avg_error", fmt::format("{:.3f}", trigger.avg_composite_error)}});
    return trigger;
}

// Normalizes as record_gap does, so the name carried by a trigger matches its key. Only
// retain_agents removes a pending mark.
void GapAccumulator::mark_pending(std::string_view agent_id, std::string_view topic) {
    pending_.emplace(std::string(agent_id), normalize_topic(topic));
}

// The pointer stays valid until retain_agents drops the agent, since a std::map does not move its
// nodes.
const GapRecord* GapAccumulator::record(std::string_view agent_id, std::string_view topic) const {
    auto it = records_.find(Key{std::string(agent_id), normalize_topic(topic)});
    return it == records_.end() ? nullptr : &it->second;
}

void GapAccumulator::retain_agents(const std::set<std::string, std::less<>>& agents) {
    auto gone = [&](const auto& entry) { return !agents.contains(entry.first.first); };
    std::erase_if(records_, gone);
    std::erase_if(last_triggered_, gone);
    std::erase_if(pending_, [&](const Key& key) { return !agents.contains(key.first); });
}

}  // namespace vellomar::gateway::skill_lifecycle
