// Why a turn was badly predicted, and what to do about it: reuse skills the agent has, or name
// the skill it lacks. Repeated gaps on one topic within a day become a synthesis trigger.
#pragma once

#include "core/time.hpp"
#include "gateway/learning/vocabulary.hpp"
#include "gateway/skill_lifecycle/compression.hpp"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vellomar::gateway::skill_lifecycle {

// What diagnosis reads of a turn's prediction error.
struct ErrorSignals {
    double composite_error = 0.0;
    bool unexpected_correction = false;
    bool unexpected_follow_ups = false;
    double topic_surprise = 0.0;
    std::vector<std::string> topics;  // most relevant first
    double avg_response_length = 0.0;
};

struct ResponseStyle {
    std::string label;
};
struct KnowledgeGap {
    std::string topic;
};
struct Misunderstanding {};
struct InsufficientDepth {};
struct Unclassified {};
using ErrorCause = std::variant<ResponseStyle, KnowledgeGap, Misunderstanding, InsufficientDepth, Unclassified>;

using learning::SkillGap;

struct ActivateSkills {
    std::vector<std::string> names;
};
struct SynthesizeSkill {
    SkillGap gap;
};
struct NoDiagnosisAction {};
using DiagnosisAction = std::variant<ActivateSkills, SynthesizeSkill, NoDiagnosisAction>;

struct ErrorDiagnosis {
    ErrorCause cause;
    std::vector<std::string> topics;
    std::vector<std::string> relevant_skills;  // at most three
    std::optional<SkillGap> skill_gap;
    DiagnosisAction action;
};

inline constexpr double DIAGNOSIS_MIN_ERROR = 0.2;

// None below an error of 0.2.
std::optional<ErrorDiagnosis> diagnose(const ErrorSignals& error, std::span<const CompressedSkill> skills);

// Lower case, white-space runs collapsed to one space, no space at either end.
std::string normalize_topic(std::string_view text);

using learning::SynthesisTrigger;

struct GapRecord {
    std::string topic;
    std::deque<std::string> evidence;
    std::deque<double> errors;
    core::Timestamp first_seen{};
    core::Timestamp last_seen{};
    std::uint32_t count = 0;
};

inline constexpr std::uint32_t GAP_TRIGGER_THRESHOLD = 3;
inline constexpr std::uint64_t GAP_COOLDOWN_HOURS = 24;

// Gaps counted per (agent, topic); a topic that keeps coming up fires a trigger, then rests for
// the cool-down, and never counts again once its synthesis is pending.
class GapAccumulator {
public:
    GapAccumulator(std::uint32_t threshold = GAP_TRIGGER_THRESHOLD, std::uint64_t cooldown_hours = GAP_COOLDOWN_HOURS)
        : threshold_(threshold), cooldown_hours_(cooldown_hours) {}

    std::optional<SynthesisTrigger> record_gap(std::string_view agent_id, const SkillGap& gap, double composite_error,
                                               core::Timestamp now = core::now_utc());
    void mark_pending(std::string_view agent_id, std::string_view topic);
    const GapRecord* record(std::string_view agent_id, std::string_view topic) const;
    void retain_agents(const std::set<std::string, std::less<>>& agents);

private:
    using Key = std::pair<std::string, std::string>;
    std::uint32_t threshold_;
    std::uint64_t cooldown_hours_;
    std::map<Key, GapRecord> records_;
    std::map<Key, core::Timestamp> last_triggered_;
    std::set<Key> pending_;
};

}  // namespace vellomar::gateway::skill_lifecycle
