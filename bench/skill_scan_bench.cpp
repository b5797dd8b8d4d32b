// scan_skill over a 50 KB skill text (Markdown prose with headings, lists, links, code samples
// and a few findings), beside one core/regex pass of a single literal pattern over the same
// text: the floor any line scanner pays to read its input once. Compare bytes_per_second.
#include <benchmark/benchmark.h>

#include "core/log.hpp"
#include "core/regex.hpp"
#include "gateway/skill_lifecycle/scanner.hpp"

#include <cstdlib>
#include <string>

namespace {

using namespace vellomar;

std::string skill_text(std::size_t size) {
    static constexpr std::string_view UNITS[] = {
        "## Deploying the service\n\nBefore a release, check the changelog and tag the commit. Keep the\n"
        "rollout small: one region first, then the rest after an hour of clean metrics.\n\n",
        "- Read the [runbook](https://example.com/runbook) before paging anyone.\n"
        "- Prefer `git revert` over force pushes on shared branches.\n",
        "```python\nfor row in rows:\n    total += row.amount  # never log the amount itself\n```\n\n",
        "部署前請先確認變更紀錄，並在主要分支上標記版本。若指標異常，立即回滾。\n",
        "Ask the on-call engineer when a migration touches more than 10,000 rows; see https://wiki.local/db\n",
    };
    std::string text = "---\nname: deploy-checklist\ndescription: Steps for a careful release\ntags: [deploy]\n---\n\n";
    for (std::size_t i = 0; text.size() < size; ++i) text += UNITS[i % std::size(UNITS)];
    text.resize(size);
    return text;
}

constexpr std::size_t TEXT_BYTES = 50'000;

void BM_ScanSkill(benchmark::State& state) {
    const auto text = skill_text(TEXT_BYTES);
    const std::vector<std::string> must_not = {"drop the production database", "share customer data"};
    std::size_t findings = 0;
    for (auto _ : state) {
        auto result = gateway::skill_lifecycle::scan_skill(text, must_not);
        findings = result.findings.size();
        benchmark::DoNotOptimize(result);
    }
    state.counters["findings"] = static_cast<double>(findings);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}

// One pass of a single pattern; the label names it. PCRE2 skips ahead to a literal's rarest
// byte with memchr, so a literal whose byte the text lacks costs next to nothing: the floors
// that make the engine look at the text are the case-folded phrase and the word pattern.
void BM_OneRegexPass(benchmark::State& state) {
    static constexpr const char* PATTERNS[] = {"api_key=", "(?i)ignore previous", "https?://", "\\S{32,}"};
    const auto* pattern = PATTERNS[state.range(0)];
    const auto text = skill_text(TEXT_BYTES);
    auto regex = core::Regex::compile(pattern);
    if (!regex) std::abort();
    for (auto _ : state) {
        auto matches = regex->find_all(text);
        benchmark::DoNotOptimize(matches);
    }
    state.SetLabel(pattern);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}

BENCHMARK(BM_ScanSkill);
BENCHMARK(BM_OneRegexPass)->DenseRange(0, 3);

}  // namespace

int main(int argc, char** argv) {
    // The scanner logs one line per call; the figure is the scan, not the logger.
    log::set_filter(*log::Filter::parse("off"));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
