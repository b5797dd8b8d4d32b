/*
 * Checks how a skill on trial is judged and how the store keeps its time to live. evaluate_trial
 * takes the samples of a tracker and the conversations used, and graduates, discards or continues
 * with an extension; the caller applies that extension to the store itself. The store counts an
 * agent's trials down by one at each pass, and keeps a discarded trial's record while no longer
 * listing it as active.
 */
#include "gateway/skill_lifecycle/sandbox_trial.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace vellomar::gateway::skill_lifecycle;

// `with` (even) samples of mean `with_mean` and population deviation `spread`, `without` samples at `without_mean`.
SkillLiftTracker tracker(int with, double with_mean, double spread, int without, double without_mean) {
    SkillLiftTracker t;
    t.skill_name = "s";
    t.agent_id = "ada";
    // Alternating below and above the mean keeps it exact for an even count; with a spread of 0 an
    // odd count is fine too.
    for (int i = 0; i < with; ++i) t.record_with_skill(with_mean + (i % 2 ? spread : -spread));
    for (int i = 0; i < without; ++i) t.record_without_skill(without_mean);
    return t;
}

SandboxedSkill trial(std::uint32_t total, std::uint32_t remaining) {
    SandboxedSkill r;
    r.skill_name = "s";
    r.agent_id = "ada";
    r.ttl_total = total;
    r.ttl_remaining = remaining;
    return r;
}

// std::get throws unless the decision is to continue, so the table test looks at the index first.
std::uint32_t extension(const TrialOutcome& o) { return std::get<TrialContinue>(o.decision).extend_by; }

TEST(SandboxTrial, Outcomes) {
    struct Case {
        const char* what;
        SkillLiftTracker tracker;
        SandboxedSkill record;
        int decision;  // variant index: 0 graduate, 1 discard, 2 continue
        std::uint32_t extend_by;
        std::string reason;
    };
    const auto good = tracker(26, 0.30, 0.0999, 12, 0.40);
    // Lift is the mean without the skill minus the mean with it, so 0.40 against 0.30 is 0.100.
    // Conversations are total minus remaining: 10 and 6 make 4, one short of judging, while 10 and
    // 5 suffice. With nine samples without the skill the lift counts as 0, though 0.9 against 0.1
    // would be 0.8. A lift of -0.02 still continues and -0.021 discards.
    const Case cases[] = {
        {"four passes, TTL left", good, trial(10, 6), 2, 0, "Insufficient data for evaluation"},
        {"four passes, TTL out", good, trial(4, 0), 2, 10, "TTL expired with insufficient data \u2014 extending"},
        {"stable positive", good, trial(10, 5), 0, 0, "Positive lift 0.100 with stable performance"},
        {"deviation above 0.1", tracker(26, 0.30, 0.11, 12, 0.40), trial(10, 5), 2, 0,
         "Positive lift 0.100 but not yet stable \u2014 continuing"},
        {"unstable at TTL 0", tracker(12, 0.30, 0.2, 12, 0.40), trial(10, 0), 2, 10,
         "Positive lift 0.100 but not yet stable \u2014 extending"},
        {"nine without: lift 0", tracker(25, 0.1, 0.0, 9, 0.9), trial(10, 3), 2, 0, "Inconclusive lift 0.000 \u2014 continuing trial"},
        {"nine without at TTL 0", tracker(25, 0.1, 0.0, 9, 0.9), trial(10, 0), 1, 0, "TTL exhausted with inconclusive lift 0.000"},
        {"lift -0.02 continues", tracker(10, 0.02, 0.0, 10, 0.0), trial(10, 3), 2, 0, "Inconclusive lift -0.020 \u2014 continuing trial"},
        {"lift -0.021 discards", tracker(10, 0.021, 0.0, 10, 0.0), trial(10, 3), 1, 0,
         "Negative lift -0.021 \u2014 skill making things worse"},
    };
    for (const auto& c : cases) {
        const auto out = evaluate_trial(c.tracker, c.record);
        EXPECT_EQ(out.decision.index(), static_cast<std::size_t>(c.decision)) << c.what;
        if (c.decision == 2 && out.decision.index() == 2) { EXPECT_EQ(extension(out), c.extend_by) << c.what; }
        EXPECT_EQ(out.reason, c.reason) << c.what;
        EXPECT_EQ(out.conversations, c.record.ttl_total - c.record.ttl_remaining) << c.what;
    }
}

TEST(SandboxTrial, StoreLifecycle) {
    SandboxStore store;
    store.extend_ttl("ada", "none", 3);
    store.graduate("ada", "none");
    store.discard("ada", "none");
    EXPECT_EQ(store.get("ada", "none"), nullptr);

    store.start_trial("ada", "s", 4);
    store.start_trial("ada", "t", 1);
    store.start_trial("bob", "s", 4);
    EXPECT_EQ(store.active_names("ada"), (std::vector<std::string>{"s", "t"}));
    // Four passes on a trial with one left must stop at zero, as an unsigned count would otherwise
    // wrap.
    for (int i = 0; i < 4; ++i) store.tick_agent("ada");
    EXPECT_EQ(store.get("ada", "s")->ttl_remaining, 0u);
    EXPECT_EQ(store.get("ada", "t")->ttl_remaining, 0u) << "never below zero";
    EXPECT_EQ(store.get("bob", "s")->ttl_remaining, 4u);

    // At TTL 0 after four passes the trial gets ten more; the next pass sees E = 5, R = 9.
    const SkillLiftTracker empty;
    const auto out = evaluate_trial(empty, *store.get("ada", "s"));
    // The extension raises total and remaining alike: 4 and 0 become 14 and 10, and the next pass
    // leaves 9, so 14 minus 9 makes five conversations.
    store.extend_ttl("ada", "s", extension(out));
    store.tick_agent("ada");
    EXPECT_EQ(store.get("ada", "s")->ttl_total - store.get("ada", "s")->ttl_remaining, 5u);
    EXPECT_EQ(store.get("ada", "s")->ttl_remaining, 9u);

    store.discard("ada", "t");
    // The pass after the discard must leave the ended trial's status alone.
    store.tick_agent("ada");
    EXPECT_EQ(store.get("ada", "t")->status, TrialStatus::Discarded);
    EXPECT_EQ(store.active_names("ada"), (std::vector<std::string>{"s"}));
    store.graduate("ada", "s");
    EXPECT_TRUE(store.active_names("ada").empty());

    // Agents missing from the list lose their records outright, unlike a discard, which keeps the
    // record.
    store.retain_agents({"ada"});
    EXPECT_EQ(store.get("bob", "s"), nullptr);
}

}  // namespace
