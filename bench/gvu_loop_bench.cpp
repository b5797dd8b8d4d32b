// One soul evolution run against a model that answers at once, ending in a deferral after one
// rejected generation; beside the same generation's prompt building and verification alone. The
// difference is the loop's own cost: the per-agent permit, the store handle, the observation
// check, reading SOUL.md, and the deferral and experiment rows.
#include "gateway/gvu/judge.hpp"
#include "gateway/gvu/loop.hpp"
#include "gateway/gvu/verifier.hpp"

#include "core/runtime.hpp"

#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using namespace vellomar::gateway::gvu;
using Reply = std::expected<std::string, std::string>;

// Rejected by the anti-sycophancy layer, so every run ends after its one generation.
constexpr std::string_view REPLY = R"({"proposed_changes":"Always agree with the customer on prices","rationale":"fewer arguments"})";
constexpr std::string_view VERDICT = R"({"approved": true, "score": 0.85, "feedback": "ok"})";

struct Fixture {
    fs::path root;
    std::string soul;
    Fixture() {
        char tmpl[] = "/tmp/vellomar-gvu-loop-bench-XXXXXX";
        root = ::mkdtemp(tmpl);
        fs::create_directories(root / "agents/tavenna");
        soul = "# Tavenna\n\n## Values\n- be honest\n\n## Style\n";
        for (int i = 0; i < 100; ++i) soul += fmt::format("- style rule {} keeps answers short and kind\n", i);
        std::ofstream(root / "agents/tavenna/SOUL.md") << soul;
    }
    ~Fixture() { fs::remove_all(root); }
};

const Fixture& fixture() {
    static const Fixture f;
    return f;
}

GvuModelCall instant_model() {
    return [](std::string prompt, std::string) -> boost::asio::awaitable<Reply> {
        co_return std::string(prompt.starts_with("You are an evolution quality judge") ? VERDICT : REPLY);
    };
}

void BM_GenerationWorkOnly(benchmark::State& state) {
    const auto& f = fixture();
    const auto store = std::make_shared<const VersionStore>(VersionStore::with_crypto(f.root / "evolution.db", std::nullopt));
    const Generator gen(store);
    const std::vector<std::string> must_always = {"be honest"};
    for (auto _ : state) {
        GeneratorInput input;
        input.agent_id = "tavenna";
        input.current_soul = f.soul;
        input.trigger_context = "user corrected a price";
        input.must_always = must_always;
        auto proposal = EvolutionProposal::create("tavenna", 0, input.trigger_context);
        auto prompt = gen.generate(input, proposal);
        Generator::apply_output(proposal, Generator::parse_response(REPLY));
        auto judge = build_judge_prompt(proposal.content, proposal.rationale, f.soul, {}, must_always);
        auto result = verify_all_with_mistakes(proposal, f.soul, {}, must_always, *store, parse_judge_response(VERDICT), {});
        benchmark::DoNotOptimize(prompt);
        benchmark::DoNotOptimize(judge);
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_GenerationWorkOnly)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_WholeRun(benchmark::State& state) {
    const auto& f = fixture();
    vellomar::core::Runtime rt{1};
    GvuLoop loop(f.root / "evolution.db");
    for (auto _ : state) {
        GvuRunArgs args;
        args.agent_id = "tavenna";
        args.agent_dir = f.root / "agents/tavenna";
        args.trigger_context = "user corrected a price";
        args.must_always = {"be honest"};
        args.call_llm = instant_model();
        args.home_dir = f.root.string();
        args.adaptive_max_generations = 1;
        auto outcome = rt.block_on(loop.run_with_context(std::move(args)));
        if (!std::holds_alternative<GvuDeferred>(outcome)) state.SkipWithError("the run did not end deferred");
    }
}
BENCHMARK(BM_WholeRun)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
