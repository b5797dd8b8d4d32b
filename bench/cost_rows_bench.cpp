// What the ledger books against what the service billed: 100 mixed turns on each route (the
// chat reply's print child, its one-shot terminal run, the dispatched turn, empty answers, the
// SDK fallback and the pooled session) with the real `claude` against the streaming Messages API
// fake, eight at a time. The fake bills every request it answers (1,200 input tokens each) and
// none it refuses (a 529); the program counts a run's requests in its result. So the input
// tokens of the route's new ledger rows, over 1,200 times the requests the fake answered, is the
// share of what the user paid that the ledger holds: 100 % is every paid request booked, more is
// a run booked twice. Beside it, rows against the runs that were billed at all.
//
// A turn's kind follows its number: a 529 (nothing billed, no row), a run cut at its turn limit
// (billed, no answer), an empty answer (the program asks again: two requests), a tool call
// (two requests), else a plain answer: 5, 5, 5, 10 and 75 of 100. Routes without tools take
// empty answers for the runs cut short and plain answers for the tool calls.
#include "core/runtime.hpp"
#include "core/subprocess.hpp"
#include "cli_runtime/pty_runtime.hpp"
#include "fakes/messages_stream_fake.hpp"
#include "gateway/model/cli_call.hpp"
#include "gateway/model/sdk.hpp"
#include "gateway/runner/claude_runner.hpp"
#include "gateway/runner/runner_context.hpp"
#include "quiet_main.hpp"
#include "real_claude_env.hpp"
#include "security/config_crypto.hpp"
#include "temp_dir.hpp"

#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace model = vellomar::gateway::model;
namespace runner = vellomar::gateway::runner;
using vellomar::test::StreamScript;

constexpr int TURNS = 100;
constexpr int AT_ONCE = 8;
constexpr std::uint64_t BILLED_INPUT = 1200;

enum class Kind { Plain, Tool, Empty, MaxTurns, Overloaded };

Kind kind_of(int i, bool tools) {
    if (i % 20 == 7) return Kind::Overloaded;
    if (tools && i % 20 == 13) return Kind::MaxTurns;
    if (i % 10 == 3) return Kind::Empty;
    if (tools && i % 10 == 5) return Kind::Tool;
    return Kind::Plain;
}

std::string_view kind_name(Kind kind) {
    switch (kind) {
        case Kind::Plain: return "plain";
        case Kind::Tool: return "tool";
        case Kind::Empty: return "empty";
        case Kind::MaxTurns: return "turns";
        case Kind::Overloaded: return "busy";
    }
    return "plain";
}

// One installation: its home (onboarded, the agent "nimo"), its account, its ledger.
struct Home {
    bench_tmp::Dir dir;
    runner::RunnerContext context{runner::RunnerOptions{.rotator_hooks = {{}, [] { return std::optional<std::string>(); }}}};
    std::shared_ptr<runner::SharedAgentRegistry> registry;

    Home(std::string_view prefix, const std::string& account) : dir(prefix) {
        ::setenv("VELLOMAR_HOME", dir.path.c_str(), 1);
        auto onboard = vellomar::core::command_for(VELLOMAR_BIN);
        onboard.arg("onboard").arg("--yes");
        onboard.set_env("VELLOMAR_HOME", dir.path.string());
        if (auto done = vellomar::core::run_process(onboard); !done || !done->status.success()) std::abort();
        std::ofstream(dir.path / "config.toml", std::ios::app) << "\n" << account;
        if (!context.telemetry.init(dir.path)) std::abort();
        registry = std::make_shared<runner::SharedAgentRegistry>(vellomar::agent::AgentRegistry(dir.path / "agents"));
        if (!registry->registry.scan()) std::abort();
    }
    std::vector<vellomar::stores::CostRecord> rows() { return context.telemetry.get()->recent_records(1'000'000).value_or(std::vector<vellomar::stores::CostRecord>{}); }
    model::CallOptions options() {
        model::CallOptions o;
        o.locate_claude = [] { return std::optional<std::string>(REAL_CLAUDE); };
        o.vellomar_bin = [] { return std::filesystem::path(VELLOMAR_BIN); };
        o.temp_dir = dir.path / "tmp";
        std::filesystem::create_directories(o.temp_dir);
        o.runner = &context;
        return o;
    }
};

struct Setup {
    vellomar::test::MessagesStreamFake fake;
    bench_tmp::Dir user_home{"cost-rows-user"};
    Setup() {
        bench_env::real_claude(user_home.path, fake.base_url());
        fake.when("-busy-", StreamScript::fail(529));
        fake.when("-empty-", StreamScript::say(""));
        fake.when("-tool-", StreamScript::call("Bash", {{"command", "echo booked"}}, "The tool said: {result}"));
        fake.when("-turns-", StreamScript::loop_tool("Bash", {{"command", "true"}}));
        fake.otherwise(StreamScript::say("A booked answer."));
    }
};

Setup& setup() {
    static Setup* s = new Setup();
    return *s;
}

struct Billed {
    std::uint64_t requests = 0, refused = 0;
    // The turns with at least one request the fake answered.
    std::set<std::string> runs;
};

// What the fake answered (billed) and refused for the route's markers.
Billed billed_for(std::string_view route) {
    Billed out;
    const auto prefix = fmt::format("[cost-{}-", route);
    for (const auto& r : setup().fake.requests_with(prefix)) {
        // The newest message names the turn: a pooled session's request carries the chat's
        // earlier turns before it.
        const auto at = r.body.rfind(prefix);
        const auto marker = r.body.substr(at, r.body.find(']', at) - at);
        if (marker.find("-busy-") != std::string::npos) {
            ++out.refused;
            continue;
        }
        ++out.requests;
        out.runs.insert(marker);
    }
    return out;
}

// Runs `turn(i, kind, marker)` for every turn, eight at a time, and reports the route's figures
// from the ledger rows the turns added (the routes run one after another).
void run_route(benchmark::State& state, Home& home, std::string_view route, bool tools,
               const std::function<void(int, Kind, const std::string&)>& turn) {
    for (auto _ : state) {
        const auto before = home.rows().size();
        std::atomic<int> next{0};
        std::vector<std::thread> workers;
        for (int w = 0; w < AT_ONCE; ++w)
            workers.emplace_back([&] {
                for (int i; (i = next++) < TURNS;) {
                    const auto kind = kind_of(i, tools);
                    turn(i, kind, fmt::format("[cost-{}-{}-{}] question {}", route, kind_name(kind), i, i));
                }
            });
        for (auto& w : workers) w.join();
        auto rows = home.rows();
        std::uint64_t booked_rows = 0, booked_input = 0;
        // Newest first: the rows past the count before the route ran are its own.
        for (std::size_t k = 0; k + before < rows.size(); ++k) {
            ++booked_rows;
            booked_input += rows[k].input_tokens;
        }
        const auto billed = billed_for(route);
        const auto runs = static_cast<double>(billed.runs.size());
        state.counters["runs_billed"] = runs;
        state.counters["rows"] = static_cast<double>(booked_rows);
        state.counters["requests_billed"] = static_cast<double>(billed.requests);
        state.counters["requests_refused"] = static_cast<double>(billed.refused);
        state.counters["booked_pct"] =
            billed.requests ? 100.0 * static_cast<double>(booked_input) / static_cast<double>(billed.requests * BILLED_INPUT) : 0.0;
        state.counters["rows_per_billed_run_pct"] = runs > 0 ? 100.0 * static_cast<double>(booked_rows) / runs : 0.0;
    }
}

Home& api_home() {
    static Home* h = new Home("cost-rows", "[[accounts]]\nid = \"work\"\napi_key = \"sk-ant-bench\"\npriority = 1\nmonthly_budget_cents = 10000000\n");
    return *h;
}

model::ModelRequest reply_request(Home& home, std::string prompt) {
    model::ModelRequest request;
    request.agent_dir = home.dir.path / "agents" / "nimo";
    request.prompt = std::move(prompt);
    request.model = "claude-sonnet-4-6";
    request.system_prompt = "You are the benchmark's agent.";
    request.home = home.dir.path;
    request.ctx.agent_id = "nimo";
    request.ctx.session_id = "telegram:1";
    request.options = home.options();
    return request;
}

void BM_PrintRoute(benchmark::State& state) {
    setup();
    vellomar::core::Runtime rt{4};
    run_route(state, api_home(), "print", true, [&](int, Kind, const std::string& prompt) {
        (void)rt.block_on(model::call_claude_cli_rotated(reply_request(api_home(), prompt)));
    });
}
BENCHMARK(BM_PrintRoute)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OneShotTerminalRoute(benchmark::State& state) {
    setup();
    vellomar::core::Runtime rt{4};
    run_route(state, api_home(), "oneshot", true, [&](int, Kind, const std::string& prompt) {
        (void)rt.block_on(model::call_claude_cli_pty_rotated(reply_request(api_home(), prompt)));
    });
}
BENCHMARK(BM_OneShotTerminalRoute)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DispatcherRoute(benchmark::State& state) {
    setup();
    vellomar::core::Runtime rt{4};
    auto& home = api_home();
    run_route(state, home, "dispatch", true, [&](int, Kind, const std::string& prompt) {
        (void)rt.block_on(runner::call_claude_for_agent_with_type(home.context, home.dir.path, "nimo", prompt, home.registry,
                                                                  vellomar::stores::RequestType::Dispatch));
    });
}
BENCHMARK(BM_DispatcherRoute)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Every turn an empty answer, on the print route. Three in a row count against the account, so
// the account health probe (every minute in the gateway) runs after each turn here: the figure is
// the booking's, not the rotation's.
void BM_EmptyAnswers(benchmark::State& state) {
    setup();
    vellomar::core::Runtime rt{4};
    run_route(state, api_home(), "noanswer", false, [&](int i, Kind kind, const std::string&) {
        const auto prompt = kind == Kind::Overloaded ? fmt::format("[cost-noanswer-busy-{}] question", i)
                                                     : fmt::format("[cost-noanswer-empty-{}] question", i);
        (void)rt.block_on(model::call_claude_cli_rotated(reply_request(api_home(), prompt)));
        if (auto rotator = rt.block_on(api_home().context.rotators.get(api_home().dir.path)))
            (void)(*rotator)->probe_and_restore([](const vellomar::agent::Account&) { return true; });
    });
}
BENCHMARK(BM_EmptyAnswers)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SdkFallback(benchmark::State& state) {
    setup();
    vellomar::core::Runtime rt{4};
    auto& home = api_home();
    run_route(state, home, "sdk", false, [&](int, Kind, const std::string& prompt) {
        model::SdkOptions options;
        options.api_base = setup().fake.base_url();
        const model::Booking booking{.agent_id = "nimo", .model = "claude-sonnet-4-6"};
        (void)rt.block_on(model::call_sdk_over_accounts(&home.context, prompt, "claude-sonnet-4-6", "You are the benchmark's agent.",
                                                        home.dir.path, booking, options));
    });
}
BENCHMARK(BM_SdkFallback)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The pooled session of an OAuth account, one chat per turn-slot so sessions serve several turns.
void BM_PooledRoute(benchmark::State& state) {
    setup();
    static Home* oauth = [] {
        auto* h = new Home("cost-rows-oauth", "");
        const auto sealed = vellomar::security::encrypt_value("sk-ant-oat01-bench", h->dir.path);
        if (!sealed) std::abort();
        std::ofstream(h->dir.path / "config.toml", std::ios::app)
            << "[[accounts]]\nid = \"team\"\ntype = \"oauth\"\noauth_token_enc = \"" << *sealed << "\"\n";
        return h;
    }();
    auto pty = std::make_shared<vellomar::cli_runtime::PtyRuntime>();
    pty->init(oauth->dir.path);
    std::atomic_store(&oauth->context.pty, pty);
    vellomar::core::Runtime rt{4};
    run_route(state, *oauth, "pooled", false, [&](int i, Kind kind, const std::string& prompt) {
        auto request = reply_request(*oauth, prompt);
        // A session keeps a refused turn in its conversation, and the fake refuses every request
        // that carries its marker: such a turn gets a chat of its own.
        request.ctx.session_id = kind == Kind::Overloaded ? fmt::format("telegram:busy-{}", i) : fmt::format("telegram:{}", i % AT_ONCE);
        (void)rt.block_on(model::call_claude_cli_pty_rotated(std::move(request)));
    });
    pty->pool()->shutdown_all();
}
BENCHMARK(BM_PooledRoute)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

VELLOMAR_BENCHMARK_QUIET_MAIN()
