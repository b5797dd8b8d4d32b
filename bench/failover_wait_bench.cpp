// The service's wait on each route: a turn whose first account the service refuses with a 429
// and `retry-after: 30`, the second account answering. With the real `claude` against the
// streaming Messages API fake, on the chat reply's print child, the pooled interactive session of
// OAuth accounts and the terminal chat, it reports the time from the turn's start to the second
// account's answer (`to_answer_ms`) and how long the refused account rests after it
// (`rest_s`, from the rotator's own clock): the service's 30 s and the program's jitter, not the
// configured 120 s cool-down. Each iteration is a new installation, so no account starts resting.
#include "agent/account_rotator.hpp"
#include "agent/streaming_call.hpp"
#include "cli_runtime/pty_runtime.hpp"
#include "core/runtime.hpp"
#include "core/subprocess.hpp"
#include "core/time.hpp"
#include "fakes/messages_stream_fake.hpp"
#include "gateway/model/cli_call.hpp"
#include "gateway/runner/runner_context.hpp"
#include "quiet_main.hpp"
#include "real_claude_env.hpp"
#include "security/config_crypto.hpp"
#include "temp_dir.hpp"

#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>

namespace {

namespace model = vellomar::gateway::model;
namespace runner = vellomar::gateway::runner;
using vellomar::test::StreamScript;

constexpr std::string_view REFUSED = "sk-ant-bench-refused";
constexpr std::string_view ANSWERS = "sk-ant-bench-answers";
constexpr std::string_view REFUSED_LOGIN = "sk-ant-oat01-bench-refused";
constexpr std::string_view ANSWERS_LOGIN = "sk-ant-oat01-bench-answers";

struct Setup {
    vellomar::test::MessagesStreamFake fake;
    bench_tmp::Dir user_home{"failover-user"};
    Setup() {
        bench_env::real_claude(user_home.path, fake.base_url());
        for (auto refused : {REFUSED, REFUSED_LOGIN}) fake.when_key("[wait-", std::string(refused), StreamScript::fail_retry_after(429, 30));
        fake.otherwise(StreamScript::say("The next account answers."));
    }
};

Setup& setup() {
    static Setup* s = new Setup();
    return *s;
}

// A new installation with the two accounts, the refused one first.
struct Home {
    bench_tmp::Dir dir;
    runner::RunnerContext context{runner::RunnerOptions{.rotator_hooks = {{}, [] { return std::optional<std::string>(); }}}};

    Home(std::string_view prefix, bool logins) : dir(prefix) {
        auto onboard = vellomar::core::command_for(VELLOMAR_BIN);
        onboard.arg("onboard").arg("--yes");
        onboard.set_env("VELLOMAR_HOME", dir.path.string());
        if (auto done = vellomar::core::run_process(onboard); !done || !done->status.success()) std::abort();
        std::ofstream config(dir.path / "config.toml", std::ios::app);
        if (logins) {
            for (auto [id, token, priority] : {std::tuple{"first", REFUSED_LOGIN, 1}, std::tuple{"second", ANSWERS_LOGIN, 2}}) {
                const auto sealed = vellomar::security::encrypt_value(std::string(token), dir.path);
                if (!sealed) std::abort();
                config << fmt::format("\n[[accounts]]\nid = \"{}\"\ntype = \"oauth\"\noauth_token_enc = \"{}\"\npriority = {}\n", id, *sealed, priority);
            }
        } else {
            config << fmt::format("\n[[accounts]]\nid = \"first\"\napi_key = \"{}\"\npriority = 1\n"
                                  "[[accounts]]\nid = \"second\"\napi_key = \"{}\"\npriority = 2\n",
                                  REFUSED, ANSWERS);
        }
    }
    model::ModelRequest request(std::string prompt) {
        model::ModelRequest r;
        r.agent_dir = dir.path / "agents" / "nimo";
        r.prompt = std::move(prompt);
        r.model = "claude-sonnet-4-6";
        r.system_prompt = "You are the benchmark's agent.";
        r.home = dir.path;
        r.ctx.agent_id = "nimo";
        r.ctx.session_id = "telegram:1";
        r.options.locate_claude = [] { return std::optional<std::string>(REAL_CLAUDE); };
        r.options.vellomar_bin = [] { return std::filesystem::path(VELLOMAR_BIN); };
        r.options.temp_dir = dir.path / "tmp";
        std::filesystem::create_directories(r.options.temp_dir);
        r.options.runner = &context;
        return r;
    }
};

// Seconds until the account is back, by the rotator's clock; -1 when it is not resting.
double rest_seconds(vellomar::agent::AccountRotator& rotator, std::string_view id) {
    for (const auto& s : rotator.status()) {
        if (s.id != id || !s.state_until) continue;
        const auto until = vellomar::core::parse_rfc3339(*s.state_until);
        if (!until) return -1;
        return std::chrono::duration<double>(*until - rotator.now()).count();
    }
    return -1;
}

template <class Result>
void report(benchmark::State& state, double to_answer_ms, double rest, const Result& answer) {
    state.counters["to_answer_ms"] = to_answer_ms;
    state.counters["rest_s"] = rest;
    state.counters["answered"] = answer.has_value() ? 1 : 0;
    if (!answer) state.SetLabel(answer.error().text.substr(0, 200));
}

void BM_PrintRoute(benchmark::State& state) {
    setup();
    vellomar::core::Runtime rt{4};
    int n = 0;
    for (auto _ : state) {
        Home home("failover-print", false);
        const auto start = std::chrono::steady_clock::now();
        auto answer = rt.block_on(model::call_claude_cli_rotated(home.request(fmt::format("[wait-print-{}] hello", n++))));
        const auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        auto rotator = rt.block_on(home.context.rotators.get(home.dir.path));
        report(state, took, rotator ? rest_seconds(**rotator, "first") : -1, answer);
    }
}
BENCHMARK(BM_PrintRoute)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PooledRoute(benchmark::State& state) {
    setup();
    vellomar::core::Runtime rt{4};
    int n = 0;
    for (auto _ : state) {
        Home home("failover-pooled", true);
        auto pty = std::make_shared<vellomar::cli_runtime::PtyRuntime>();
        pty->init(home.dir.path);
        std::atomic_store(&home.context.pty, pty);
        const auto start = std::chrono::steady_clock::now();
        auto answer = rt.block_on(model::call_claude_cli_pty_rotated(home.request(fmt::format("[wait-pooled-{}] hello", n++))));
        const auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        auto rotator = rt.block_on(home.context.rotators.get(home.dir.path));
        report(state, took, rotator ? rest_seconds(**rotator, "first") : -1, answer);
        pty->pool()->shutdown_all();
    }
}
BENCHMARK(BM_PooledRoute)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TerminalChat(benchmark::State& state) {
    setup();
    int n = 0;
    for (auto _ : state) {
        bench_tmp::Dir tmp("failover-chat");
        vellomar::agent::AccountRotator rotator(vellomar::agent::RotationStrategy::Priority, 120);
        std::vector<vellomar::agent::Account> accounts(2);
        accounts[0].id = "first";
        accounts[0].api_key = std::string(REFUSED);
        accounts[0].priority = 1;
        accounts[0].monthly_budget_cents = 10'000'000;
        accounts[1].id = "second";
        accounts[1].api_key = std::string(ANSWERS);
        accounts[1].priority = 2;
        accounts[1].monthly_budget_cents = 10'000'000;
        rotator.replace_accounts(std::move(accounts));
        vellomar::agent::StreamingOptions options;
        options.locate_claude = [] { return std::optional<std::string>(REAL_CLAUDE); };
        options.temp_dir = tmp.path;
        options.status = [](std::string_view) {};
        const auto start = std::chrono::steady_clock::now();
        auto answer = vellomar::agent::call_with_streaming("", fmt::format("[wait-chat-{}] hello", n++), "claude-sonnet-4-6", rotator, {}, options);
        const auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        report(state, took, rest_seconds(rotator, "first"), answer);
    }
}
BENCHMARK(BM_TerminalChat)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

VELLOMAR_BENCHMARK_QUIET_MAIN()
