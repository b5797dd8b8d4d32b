#include "gateway/assembly/skill_learning.hpp"

#include "core/log.hpp"
#include "gateway/channel_reply/reply_skills.hpp"
#include "gateway/channel_reply/task_learning.hpp"
#include "gateway/prediction/error_record.hpp"
#include "gateway/skill_lifecycle/distillation.hpp"
#include "gateway/skill_lifecycle/graduation.hpp"
#include "stores/feedback_log.hpp"

namespace vellomar::gateway::assembly {

namespace {

namespace sl = skill_lifecycle;

constexpr std::string_view SKILL_GAP_TARGET = "vellomar_gateway::skill_lifecycle::gap";

sl::ErrorSignals signals_of(const learning::PredictionError& error) {
    sl::ErrorSignals s;
    s.composite_error = error.composite_error;
    s.unexpected_correction = error.unexpected_correction;
    s.unexpected_follow_ups = error.unexpected_follow_ups;
    s.topic_surprise = error.topic_surprise;
    s.topics = error.actual.topics;
    s.avg_response_length = error.actual.avg_response_length;
    return s;
}

class SkillLearning final : public learning::SkillLifecycle {
public:
    explicit SkillLearning(std::shared_ptr<channel_reply::ReplySkills> stores) : s_(std::move(stores)) {}

    std::optional<learning::ErrorDiagnosis> diagnose(const learning::PredictionError& error,
                                                     const std::vector<sl::CompressedSkill>& skills) override {
        auto d = sl::diagnose(signals_of(error), skills);
        if (!d) return std::nullopt;
        learning::ErrorDiagnosis out;
        out.suggested_skills = d->relevant_skills;
        out.gap = std::move(d->skill_gap);
        return out;
    }

    std::optional<std::string> activate(std::string_view agent_id, std::string_view skill, double composite_error) override {
        return s_->activation.with([&](auto& c) { return c.activate(agent_id, skill, composite_error); });
    }

    void inject_skill_gap(const learning::SkillGap& gap, const std::filesystem::path& home, std::string_view agent_id) override {
        const auto line = stores::feedback_log::skill_gap(agent_id, gap.suggested_skill_name, gap.description, gap.evidence,
                                                              core::now_utc());
        if (auto r = stores::feedback_log::append(home, line); !r)
            log::warn(SKILL_GAP_TARGET, "Failed to write skill gap to feedback.jsonl: {}", r.error().to_string());
    }

    std::optional<learning::SynthesisTrigger> record_gap(std::string_view agent_id, const learning::SkillGap& gap,
                                                         double composite_error) override {
        return s_->gaps.with([&](auto& acc) { return acc.record_gap(agent_id, gap, composite_error); });
    }

    void mark_pending(std::string_view agent_id, std::string_view topic) override {
        s_->gaps.with([&](auto& acc) { acc.mark_pending(agent_id, topic); });
    }

    void record_conversation(std::string_view agent_id, double composite_error) override {
        s_->activation.with([&](auto& c) { c.record_conversation(agent_id, composite_error); });
    }

    std::set<std::string> active_skills(std::string_view agent_id) override {
        return s_->activation.with([&](auto& c) { return c.get_active(agent_id); });
    }

    void record_lift(std::string_view agent_id, std::string_view skill, bool active, double composite_error) override {
        s_->lifts.with([&](sl::LiftTrackerStore& store) {
            auto& t = store.get_or_create(agent_id, skill);
            if (active) t.record_with_skill(composite_error);
            else t.record_without_skill(composite_error);
        });
    }

    std::vector<std::string> evaluate_all(std::string_view agent_id) override {
        return s_->activation.with([&](auto& c) { return c.evaluate_all(agent_id); });
    }

    std::vector<learning::DistillationCandidate> scan_for_distillation(std::string_view agent_id) override {
        const auto found = s_->lifts.with([&](sl::LiftTrackerStore& store) {
            const auto trackers = store.get_all(agent_id);
            return sl::scan_for_distillation(agent_id, trackers);
        });
        std::vector<learning::DistillationCandidate> out;
        for (const auto& c : found) out.push_back({c.skill_name, c.readiness, c.lift});
        return out;
    }

    std::vector<learning::GraduationCandidate> check_graduation(std::string_view agent_id) override {
        return s_->lifts.with([&](sl::LiftTrackerStore& store) {
            std::vector<learning::GraduationCandidate> out;
            for (const auto* t : store.get_all(agent_id)) {
                const sl::GraduationStats stats{t->skill_name,         t->agent_id, t->load_count, t->with_skill.count,
                                                t->without_skill.count, t->lift(),   t->with_skill_stddev(), t->created_at};
                if (auto c = sl::check_graduation(stats, sl::GraduationCriteria{0.1, true})) out.push_back({c->skill_name, c->lift});
            }
            return out;
        });
    }

    std::vector<std::string> sandbox_names(std::string_view agent_id) override {
        return s_->sandbox.with([&](auto& store) { return store.active_names(agent_id); });
    }

    std::optional<learning::TrialOutcome> evaluate_trial(std::string_view agent_id, std::string_view skill) override {
        // One store at a time: the tracker is copied out before the trial is read.
        auto tracker = s_->lifts.with([&](sl::LiftTrackerStore& store) -> std::optional<sl::SkillLiftTracker> {
            for (const auto* t : store.get_all(agent_id))
                if (t->skill_name == skill) return *t;
            return std::nullopt;
        });
        if (!tracker) return std::nullopt;
        auto outcome = s_->sandbox.with([&](sl::SandboxStore& store) -> std::optional<sl::TrialOutcome> {
            const auto* rec = store.get(agent_id, skill);
            if (!rec) return std::nullopt;
            return sl::evaluate_trial(*tracker, *rec);
        });
        if (!outcome) return std::nullopt;
        if (std::holds_alternative<sl::TrialGraduate>(outcome->decision)) return learning::Graduate{};
        if (std::holds_alternative<sl::TrialDiscard>(outcome->decision)) return learning::Discard{outcome->reason};
        return learning::Continue{std::get<sl::TrialContinue>(outcome->decision).extend_by};
    }

    void graduate(std::string_view agent_id, std::string_view skill) override {
        s_->sandbox.with([&](auto& store) { store.graduate(agent_id, skill); });
    }

    void discard(std::string_view agent_id, std::string_view skill) override {
        s_->sandbox.with([&](auto& store) { store.discard(agent_id, skill); });
        s_->activation.with([&](auto& c) { c.deactivate(agent_id, skill); });
    }

    void extend_trial(std::string_view agent_id, std::string_view skill, std::uint32_t turns) override {
        s_->sandbox.with([&](auto& store) { store.extend_ttl(agent_id, skill, turns); });
    }

    void tick_agent(std::string_view agent_id) override {
        s_->sandbox.with([&](auto& store) { store.tick_agent(agent_id); });
    }

private:
    std::shared_ptr<channel_reply::ReplySkills> s_;
};

}  // namespace

std::shared_ptr<learning::SkillLifecycle> skill_learning(std::shared_ptr<channel_reply::ReplySkills> stores) {
    return std::make_shared<SkillLearning>(std::move(stores));
}

}  // namespace vellomar::gateway::assembly
