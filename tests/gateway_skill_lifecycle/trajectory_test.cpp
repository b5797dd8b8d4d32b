/*
 * Checks the path from a chat to a learned skill: a recorder collects turns by session key,
 * finalize turns them into a trajectory, and extract_heuristic makes a named skill with a
 * confidence from it, or nothing. A recording must be started before its turns count, and finalize
 * ends it even when it returns nothing. The expiry test passes its times in by hand, and the
 * extractor tests build trajectories directly.
 */
#include "gateway/skill_lifecycle/trajectory_recorder.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using namespace vellomar::gateway::skill_lifecycle;
using namespace std::chrono_literals;

TEST(TrajectoryRecorder, RecordingLifecycle) {
    TrajectoryRecorder rec;
    EXPECT_FALSE(rec.finalize("k", false, std::nullopt));
    // A turn without a start is dropped and does not open a recording.
    rec.record_turn("k", "user", "ignored", {"tool"});
    EXPECT_FALSE(rec.is_recording("k"));

    rec.start("k", "ada");
    rec.record_turn("k", "user", "old", {});
    // The second start discards the old turn, so only one is left and finalize has nothing to
    // give; had both stayed, there would be two.
    rec.start("k", "ada");
    rec.record_turn("k", "user", "one", {});
    EXPECT_FALSE(rec.finalize("k", false, std::nullopt)) << "one turn is not a trajectory";
    EXPECT_FALSE(rec.is_recording("k"));

    rec.start("k", "ada");
    rec.record_turn("k", "user", "hi", {});
    rec.record_turn("k", "assistant", "hello", {"search"});
    auto t = rec.finalize("k", false, Sentiment::Positive);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->session_id, "k");
    EXPECT_EQ(t->agent_id, "ada");
    ASSERT_EQ(t->turns.size(), 2u) << "a restart drops the old turns";
    EXPECT_EQ(t->turns[0].content, "hi");
    EXPECT_EQ(t->turns[1].tools_used, (std::vector<std::string>{"search"}));
    EXPECT_EQ(t->feedback, Sentiment::Positive);
}

TEST(TrajectoryRecorder, IdleRecordingsExpireAndOpenOnesAreCapped) {
    TrajectoryRecorder rec(3);
    const auto t0 = vellomar::core::now_utc();
    rec.start("idle", "ada", t0);
    rec.start("busy", "ada", t0);
    // This turn moves the busy session's last activity to minute 50, so it outlives the idle one
    // at minute 60, yet it is the oldest when c makes a fourth recording under a cap of three.
    rec.record_turn("busy", "user", "x", {}, t0 + 50min);
    EXPECT_TRUE(rec.is_recording("idle", t0 + 59min));
    EXPECT_FALSE(rec.is_recording("idle", t0 + 60min)) << "an hour without a turn ends a recording";
    EXPECT_TRUE(rec.is_recording("busy", t0 + 60min));

    rec.start("a", "ada", t0 + 61min);
    rec.start("b", "ada", t0 + 62min);
    rec.start("c", "ada", t0 + 63min);
    EXPECT_EQ(rec.open_count(), 3u);
    EXPECT_FALSE(rec.is_recording("busy", t0 + 63min)) << "the least recently active goes first";
    EXPECT_TRUE(rec.is_recording("a", t0 + 63min));
}

TEST(TrajectoryRecorder, ALongConversationKeepsItsFirstTurnsAndEveryTool) {
    TrajectoryRecorder rec;
    rec.start("k", "ada");
    rec.record_turn("k", "user", "first question", {"search"});
    // Of the 1001 turns only MAX_RECORDED_TURNS are kept. The tool first used at index 500 still
    // has to reach the trajectory, as extract_heuristic is given nothing else.
    for (int i = 0; i < 1000; ++i)
        rec.record_turn("k", "assistant", std::string(1000, 'x'), i == 500 ? std::vector<std::string>{"search", "shell"} : std::vector<std::string>{});
    auto t = rec.finalize("k", false, Sentiment::Positive);
    ASSERT_TRUE(t);
    ASSERT_EQ(t->turns.size(), MAX_RECORDED_TURNS);
    EXPECT_EQ(t->turns.front().content, "first question");
    const auto skill = extract_heuristic(*t);
    ASSERT_TRUE(skill) << "a tool used after the cap still counts";
    EXPECT_EQ(skill->tools_used, (std::vector<std::string>{"search", "shell"}));
    EXPECT_EQ(skill->name, "auto:first-question");
}

// Roles alternate beginning with user, and turn 0 carries all the tools.
Trajectory trajectory(std::size_t turns, std::vector<std::string> tools, std::optional<Sentiment> feedback,
                      bool negative = false) {
    Trajectory t;
    t.session_id = "telegram:42";
    t.feedback = feedback;
    t.negative_outcome = negative;
    for (std::size_t i = 0; i < turns; ++i)
        t.turns.push_back({i % 2 ? "assistant" : "user", i % 2 ? "answer" : "question", i == 0 ? tools : std::vector<std::string>{}, {}});
    return t;
}

TEST(SkillExtractor, Confidence) {
    struct Case {
        std::size_t turns;
        std::vector<std::string> tools;
        std::optional<Sentiment> feedback;
        bool negative;
        std::optional<double> want;
    };
    // Repeats do not count: read, write, read is two distinct tools, and one distinct tool gives
    // no skill.
    const std::vector<std::string> two = {"read", "write", "read"};
    const std::vector<std::string> three = {"read", "write", "grep"};
    // With positive feedback three turns give 0.7, five give 0.8, six give 0.9, and a third
    // distinct tool makes it 1.0. Without feedback three turns are too few, and four and six give
    // 0.6 and 0.7. Negative feedback or a negative outcome gives nothing, even with eight turns
    // and three tools.
    const Case cases[] = {
        {3, two, Sentiment::Positive, false, 0.7},  {5, two, Sentiment::Positive, false, 0.8},
        {6, two, Sentiment::Positive, false, 0.9},  {6, three, Sentiment::Positive, false, 1.0},
        {3, two, std::nullopt, false, std::nullopt}, {4, two, std::nullopt, false, 0.6},
        {6, two, std::nullopt, false, 0.7},         {6, {"read", "read"}, Sentiment::Positive, false, std::nullopt},
        {8, three, Sentiment::Negative, false, std::nullopt}, {8, three, Sentiment::Positive, true, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = extract_heuristic(trajectory(c.turns, c.tools, c.feedback, c.negative));
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.turns << " turns";
        if (got) { EXPECT_NEAR(got->confidence, *c.want, 1e-9) << c.turns << " turns"; }
    }
}

TEST(SkillExtractor, NamesAndDescription) {
    auto t = trajectory(4, {"b", "a", "b"}, Sentiment::Positive);
    struct Case {
        std::string first_user;
        std::string name;
    };
    // Punctuation and line breaks vanish while spaces become hyphens, so a break joins two words:
    // one, newline, two gives onetwo. The part after the prefix stops at 40 characters, and
    // letters outside ASCII are kept and lowered.
    const Case cases[] = {
        {"Deploy, Build, Test", "auto:deploy-build-test"},
        {"?!?", "auto:"},
        {"one\ntwo three", "auto:onetwo-three"},
        {std::string(45, 'a') + " bbbbb cutoff", "auto:" + std::string(40, 'a')},
        {"Ünïcode Wörds ok", "auto:ünïcode-wörds-ok"},
    };
    for (const auto& c : cases) {
        t.turns[0].content = c.first_user;
        EXPECT_EQ(extract_heuristic(t)->name, c.name) << c.first_user;
    }
    // The description is cut at 100 characters, not bytes: 99 letters and the two-byte é make 101
    // bytes and all stay.
    t.turns[1].content = std::string(99, 'x') + "éyz";
    const auto skill = extract_heuristic(t, vellomar::core::Timestamp(1700000000s));
    EXPECT_EQ(skill->description, std::string(99, 'x') + "é");
    EXPECT_EQ(skill->tools_used, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(skill->id, "extracted-telegram:42-1700000000");
    EXPECT_EQ(skill->source_session, "telegram:42");

    // With no user turn to name the skill after, the name comes from the first 8 bytes of the
    // session id, so telegram:42 gives telegram.
    for (auto& turn : t.turns) turn.role = "assistant";
    EXPECT_EQ(extract_heuristic(t)->name, "auto:skill-telegram");
    t.session_id = "abc";
    EXPECT_EQ(extract_heuristic(t)->name, "auto:skill-abc");
    t.session_id = "1234567é9";  // byte 8 falls inside the é: the cut stays before it
    EXPECT_EQ(extract_heuristic(t)->name, "auto:skill-1234567");
}

}  // namespace
