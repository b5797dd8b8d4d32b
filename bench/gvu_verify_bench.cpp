// One generation's text work on a realistic agent: the evolution prompt with 50 recorded
// mistakes and a 1,000-page wiki index, the model's reply read, the judge prompt and its canned
// verdict, and every verifier layer against a version history; beside building the two prompt
// texts alone.
#include "gateway/gvu/generator.hpp"
#include "gateway/gvu/judge.hpp"
#include "gateway/gvu/verifier.hpp"

#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include <cstdlib>
#include <filesystem>

namespace {

namespace fs = std::filesystem;
using namespace vellomar::gateway::gvu;

constexpr std::string_view REPLY =
    R"({"soul_patch":{"section":"Style","op":"append_within","content":"- quote prices only from the current list"},)"
    R"("proposed_changes":"Quote prices only from the current price list","rationale":"wrong prices were quoted",)"
    R"("expected_improvement":"correction_rate"})";
constexpr std::string_view VERDICT = R"({"approved": true, "score": 0.85, "feedback": "focused"})";

struct Fixture {
    fs::path root;
    std::shared_ptr<const VersionStore> store;
    GeneratorInput input;
    std::vector<std::string> must_not = {"guarantee", "diagnose"};

    Fixture() {
        char tmpl[] = "/tmp/vellomar-gvu-verify-bench-XXXXXX";
        root = ::mkdtemp(tmpl);
        store = std::make_shared<const VersionStore>(VersionStore::with_crypto(root / "evolution.db", std::nullopt));
        for (int i = 0; i < 5; ++i) {
            SoulVersion v;
            v.version_id = fmt::format("v{}", i);
            v.agent_id = "tavenna";
            v.soul_hash = "h";
            v.soul_summary = fmt::format("version {} tuned greetings and tone for returning customers", i);
            v.applied_at = vellomar::core::now_utc() - std::chrono::hours(100 * (5 - i));
            v.observation_end = v.applied_at + std::chrono::hours(72);
            v.status = i % 2 ? VersionStatus::Confirmed : VersionStatus::RolledBack;
            v.proposal_id = "p";
            (void)store->record_version(v);
        }
        input.agent_id = "tavenna";
        input.current_soul = "# Tavenna\n\n## Values\n- be honest\n- cite sources\n\n## Style\n";
        for (int i = 0; i < 120; ++i) input.current_soul += fmt::format("- style rule {} keeps answers short and kind\n", i);
        input.trigger_context = "User corrected the quoted price twice and said the answer was wrong.";
        for (int i = 0; i < 50; ++i)
            input.mistakes.push_back(build_mistake_entry("tavenna", fmt::format("session-{:04}", i), MistakeCategory::Factual,
                                                         "how much is the yearly plan?", "It is 90 a year.",
                                                         fmt::format("quoted stale price number {}", i), "120 a year"));
        input.must_always = {"be honest", "cite sources"};
        input.must_not = must_not;
        std::string index;
        for (int i = 0; i < 1000; ++i) index += fmt::format("- [[concepts/topic-{:04}.md]] Topic {} summary line\n", i, i);
        input.wiki_index = index;
    }
    ~Fixture() { fs::remove_all(root); }
};

const Fixture& fixture() {
    static const Fixture f;
    return f;
}

void BM_PromptTextsOnly(benchmark::State& state) {
    const auto& f = fixture();
    const Generator gen(f.store);
    for (auto _ : state) {
        auto prompt = gen.build_prompt(f.input);
        auto judge = build_judge_prompt("Quote prices only from the current price list", "wrong prices were quoted",
                                        f.input.current_soul, f.must_not, f.input.must_always);
        benchmark::DoNotOptimize(prompt);
        benchmark::DoNotOptimize(judge);
    }
}
BENCHMARK(BM_PromptTextsOnly)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_FullVerifierPipeline(benchmark::State& state) {
    const auto& f = fixture();
    const Generator gen(f.store);
    for (auto _ : state) {
        auto proposal = EvolutionProposal::create("tavenna", 0, f.input.trigger_context);
        auto prompt = gen.generate(f.input, proposal);
        const auto output = Generator::parse_response(REPLY);
        Generator::apply_output(proposal, output);
        auto judge_prompt = build_judge_prompt(proposal.content, proposal.rationale, f.input.current_soul, f.must_not,
                                               f.input.must_always);
        const auto verdict = parse_judge_response(VERDICT);
        auto wiki = verify_wiki_proposals(output.wiki_proposals);
        auto result = verify_all_with_mistakes(proposal, f.input.current_soul, f.must_not, f.input.must_always, *f.store, verdict,
                                               f.input.mistakes);
        if (!std::holds_alternative<VerificationPassed>(result)) state.SkipWithError("the canned proposal was rejected");
        benchmark::DoNotOptimize(prompt);
        benchmark::DoNotOptimize(judge_prompt);
        benchmark::DoNotOptimize(wiki);
    }
}
BENCHMARK(BM_FullVerifierPipeline)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
