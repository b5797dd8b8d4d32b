// What every reply spends on its agent's skills before the prompt: refresh the compressed skill
// cache with the agent's 200 skill files of about 4 KB (nothing changed since the last reply),
// rank them against the message and select the layers. Beside it, in the same run: the message's
// keyword set alone (the floor the per-reply work is measured against), the copy of the skills
// the turn takes out of the cache, and the same work without the cache, as the first reply of
// an agent pays it.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "gateway/skill_lifecycle/compression.hpp"
#include "gateway/skill_lifecycle/relevance.hpp"

using namespace vellomar::gateway::skill_lifecycle;

namespace {

constexpr int SKILLS = 200;
constexpr std::size_t SKILL_BYTES = 4096;
constexpr std::string_view MESSAGE = "Could you deploy the staging server again and check why the release pipeline failed?";

const char* const WORDS[] = {"deploy",  "server",  "release", "pipeline", "staging", "rollback", "database", "migration",
                             "monitor", "alert",   "latency", "cache",    "queue",   "worker",   "schedule", "backup",
                             "restore", "certificate", "domain", "proxy", "token", "review", "commit", "branch",
                             "merge",   "test",    "coverage", "profile", "memory", "thread", "socket", "request"};

const std::vector<std::string>& skill_texts() {
    static const std::vector<std::string> all = [] {
        std::vector<std::string> v;
        std::uint64_t seed = 0x2545F4914F6CDD1Dull;
        auto next = [&](std::uint64_t n) {
            seed ^= seed << 13;
            seed ^= seed >> 7;
            seed ^= seed << 17;
            return static_cast<std::size_t>(seed % n);
        };
        for (int i = 0; i < SKILLS; ++i) {
            std::string text = "---\nname: skill-" + std::to_string(i) + "\ndescription: how to handle case " + std::to_string(i) +
                               "\n---\n# Skill " + std::to_string(i) + "\n";
            while (text.size() < SKILL_BYTES) {
                for (int w = 0; w < 12; ++w) {
                    text += WORDS[next(std::size(WORDS))];
                    text += next(7) == 0 ? std::to_string(i) + " " : " ";
                }
                text += "\n";
            }
            v.push_back(std::move(text));
        }
        return v;
    }();
    return all;
}

std::vector<SkillSource> sources(const std::vector<std::string>& names) {
    std::vector<SkillSource> out;
    const auto& texts = skill_texts();
    for (int i = 0; i < SKILLS; ++i) out.push_back({names[static_cast<std::size_t>(i)], texts[static_cast<std::size_t>(i)], std::nullopt});
    return out;
}

std::vector<std::string> names() {
    std::vector<std::string> out;
    for (int i = 0; i < SKILLS; ++i) out.push_back("skill-" + std::to_string(i));
    return out;
}

void BM_MessageKeywords(benchmark::State& state) {
    for (auto _ : state) {
        auto words = extract_keywords_set(MESSAGE);
        benchmark::DoNotOptimize(words);
    }
}

void BM_ReplyRefreshRankSelect(benchmark::State& state) {
    const auto n = names();
    const auto entries = sources(n);
    const std::set<std::string> active = {"skill-3", "skill-17"};
    // The texts' owner, as the agent registry snapshot is in a reply.
    const auto owner = std::make_shared<const int>(0);
    CompressedSkillCache cache;
    cache.refresh("ada", entries, owner);
    const auto before = cache.compressions();
    for (auto _ : state) {
        cache.refresh("ada", entries, owner);
        const auto scored = cache.scores("ada", MESSAGE);
        auto layers = select_layers_from_scores(scored, active, cache.skills("ada"), LayerThresholds{});
        benchmark::DoNotOptimize(layers);
    }
    if (cache.compressions() != before) state.SkipWithError("an unchanged refresh recompressed a skill");
}

// A snapshot the cache has not seen (after an agent rescan): every text is hashed again.
void BM_ReplyNewSnapshot(benchmark::State& state) {
    const auto n = names();
    const auto entries = sources(n);
    const std::set<std::string> active = {"skill-3", "skill-17"};
    CompressedSkillCache cache;
    cache.refresh("ada", entries);
    for (auto _ : state) {
        cache.refresh("ada", entries);
        const auto scored = cache.scores("ada", MESSAGE);
        auto layers = select_layers_from_scores(scored, active, cache.skills("ada"), LayerThresholds{});
        benchmark::DoNotOptimize(layers);
    }
}

void BM_CopySkillsOut(benchmark::State& state) {
    const auto n = names();
    const auto entries = sources(n);
    CompressedSkillCache cache;
    cache.refresh("ada", entries);
    for (auto _ : state) {
        auto copied = cache.all("ada");
        benchmark::DoNotOptimize(copied);
    }
}

void BM_ReplyWithoutCache(benchmark::State& state) {
    const auto n = names();
    const auto entries = sources(n);
    const std::set<std::string> active = {"skill-3", "skill-17"};
    for (auto _ : state) {
        std::vector<CompressedSkill> skills;
        for (const auto& e : entries) skills.push_back(CompressedSkill::compress(e.name, e.content));
        const auto ranked = rank_skills(MESSAGE, skills);
        auto layers = select_layers(ranked, active, skills, LayerThresholds{});
        benchmark::DoNotOptimize(layers);
    }
}

}  // namespace

BENCHMARK(BM_MessageKeywords);
BENCHMARK(BM_ReplyRefreshRankSelect);
BENCHMARK(BM_ReplyNewSnapshot);
BENCHMARK(BM_CopySkillsOut);
BENCHMARK(BM_ReplyWithoutCache)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
