/*
 * Checks how skills are shortened, matched to a message and divided between full text and summary.
 * Compression yields a summary and token estimates, keyword extraction feeds rank_skills(), and
 * select_layers() fills the two layers from the ranked list by score and limit. Results refer to
 * skills by their index in the caller's list. The last test holds select_layers_from_scores(),
 * which takes unsorted scores, to the same answer as the sorted route.
 */
#include "gateway/skill_lifecycle/relevance.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <set>

namespace {

using namespace vellomar::gateway::skill_lifecycle;

// Sorted because the tests compare whole lists and should not depend on the order in which the set
// is walked.
std::vector<std::string> sorted_keywords(std::string_view text) {
    auto set = extract_keywords_set(text);
    std::vector<std::string> out(set.begin(), set.end());
    std::ranges::sort(out);
    return out;
}

TEST(SkillCompression, SummaryAndEstimates) {
    // The third argument is a description, used as the summary from six bytes on; below that the
    // body's lines are joined instead.
    EXPECT_EQ(CompressedSkill::compress("s", "line one\nline two", "12345").summary, "line one; line two") << "5 bytes is too short";
    EXPECT_EQ(CompressedSkill::compress("s", "body", "123456").summary, "123456");
    const auto fm = CompressedSkill::compress("s", "---\nname: x\ndescription: y\n---\n# Title\nbody\n");
    EXPECT_EQ(fm.summary, "name: x; description: y");
    // Markers, headings and empty lines add nothing to a summary, yet the estimate for an empty
    // one is still 1.
    const auto headings = CompressedSkill::compress("s", "---\n# A\n\n## B\n");
    EXPECT_EQ(headings.summary, "");
    EXPECT_EQ(headings.summary_tokens, 1u);
    // Only a # at the start of the line makes a heading. The leading spaces stay and the carriage
    // return goes.
    EXPECT_EQ(CompressedSkill::compress("s", "  # indented\r\nnext").summary, "  # indented; next");
    EXPECT_EQ(estimate_skill_tokens("hello world"), 4u);
    EXPECT_EQ(estimate_skill_tokens("日本語文"), 4u);
}

TEST(SkillKeywords, AsciiWordsAndIdeographPairs) {
    struct Case {
        std::string_view text;
        std::vector<std::string> want;
    };
    // Common words and single letters drop out, and a word with a non-ASCII letter is lost whole,
    // as café is. Ideographs give overlapping pairs: four in a row make three, while a space
    // between them prevents the middle pair. The expected lists are in byte order, to match the
    // sorted result.
    const Case cases[] = {
        {"the a I is to", {}},
        {"Deploy, DEPLOY! deploy?", {"deploy"}},
        {"café latte", {"latte"}},
        {"部署伺服", {"伺服", "署伺", "部署"}},
        {"部署 伺服", {"伺服", "部署"}},
        {"abc部署", {"部署"}},
        {"don't x9 — ok", {"dont", "ok", "x9"}},
    };
    for (const auto& c : cases) EXPECT_EQ(sorted_keywords(c.text), c.want) << c.text;
}

TEST(SkillLayers, RankingAndSelection) {
    const std::vector<CompressedSkill> skills = {
        CompressedSkill::compress("none", "!!! ..."),          CompressedSkill::compress("a", "alpha beta"),
        CompressedSkill::compress("b", "alpha beta"),          CompressedSkill::compress("c", "alpha beta gamma"),
        CompressedSkill::compress("d", "alpha delta epsilon zeta eta theta iota kappa lambda"),
    };
    const auto ranked = rank_skills("alpha beta", skills);
    // "none" has no keywords and is left out. The others score 1, 1, 2/3 and 1/10; for d, alpha is
    // the one shared word among ten distinct ones.
    ASSERT_EQ(ranked.size(), 4u);
    EXPECT_EQ(ranked[0], (std::pair<std::size_t, double>{1, 1.0}));
    EXPECT_EQ(ranked[1], (std::pair<std::size_t, double>{2, 1.0})) << "equal scores keep the skills' order";
    EXPECT_EQ(ranked[2].first, 3u);
    EXPECT_EQ(ranked[3].first, 4u);
    EXPECT_TRUE(rank_skills("the is", skills).empty());

    const LayerThresholds limits;
    auto plain = select_layers(ranked, {}, skills, limits);
    EXPECT_EQ(plain.full, (std::vector<std::size_t>{1, 2}));
    EXPECT_EQ(plain.summaries, (std::vector<std::size_t>{3, 4})) << "0.67 falls to a summary once full is at its limit; 0.1 qualifies";

    // Active skills go ahead of better scores: c and d take both full places and push a and b down
    // to summaries. "none" is active too but was never ranked, so it gets no place.
    auto active = select_layers(ranked, {"c", "d", "none"}, skills, limits);
    EXPECT_EQ(active.full, (std::vector<std::size_t>{3, 4})) << "active skills need to rank, and then take the ordinary slots";
    EXPECT_EQ(active.summaries, (std::vector<std::size_t>{1, 2}));
}

TEST(SkillLayers, ChoosingFromScoresMatchesTheWholeRanking) {
    // Scores from a few values, so ties are common; names repeat, as a caller's list may.
    std::mt19937 rng(7);
    std::vector<CompressedSkill> skills;
    // 60 skills share 50 names, so s0 to s9 occur twice and an active name can stand for two
    // indexes.
    for (int i = 0; i < 60; ++i) skills.push_back(CompressedSkill::compress("s" + std::to_string(i % 50), "text"));
    const double values[] = {0.05, 0.1, 0.25, 0.4, 0.4, 0.7, 1.0};
    // Used for both limits at once, where adding them together would wrap around.
    const std::size_t unlimited = std::numeric_limits<std::size_t>::max();
    const LayerThresholds limits[] = {
        {},
        {0.1, 0.4, 1, 1},
        {0.3, 0.2, 2, 3},  // full below summary
        {0.1, 0.4, 0, 0},
        {0.0, 0.0, unlimited, unlimited},
    };
    std::set<std::string> many;
    // Twenty names, s0 to s38 in steps of two, are more than the small limits can take, so active
    // skills must compete with each other.
    for (int i = 0; i < 20; ++i) many.insert("s" + std::to_string(i * 2));
    const std::set<std::string> actives[] = {{}, {"s3", "s7", "absent"}, {"s1"}, many};
    for (int round = 0; round < 40; ++round) {
        std::vector<std::pair<std::size_t, double>> scores;
        for (std::size_t i = 0; i < skills.size(); ++i)
            if (rng() % 4 != 0) scores.emplace_back(i, values[rng() % std::size(values)]);
        // Copied before the shuffle, while the entries are in index order, so the stable sort
        // leaves ties ordered by index.
        auto ranked = scores;
        std::ranges::stable_sort(ranked, [](const auto& a, const auto& b) { return a.second > b.second; });
        // The shuffle removes any help from the input order: the function under test has to
        // restore the index order of ties by itself.
        std::ranges::shuffle(scores, rng);
        for (const auto& limit : limits)
            for (const auto& active : actives) {
                const auto whole = select_layers(ranked, active, skills, limit);
                const auto chosen = select_layers_from_scores(scores, active, skills, limit);
                EXPECT_EQ(chosen.full, whole.full) << "round " << round << ", " << active.size() << " active";
                EXPECT_EQ(chosen.summaries, whole.summaries) << "round " << round << ", " << active.size() << " active";
            }
    }
}

}  // namespace
