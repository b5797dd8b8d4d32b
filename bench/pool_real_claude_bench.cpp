// The real `claude` under the session pool against the streaming Messages API fake: a pooled
// session's start to its drawn prompt and a warm session's message to its reply, beside a
// print-mode turn of the same message through the same fake (p50 of 20 each), the resident
// memory of pooled sessions at 10 chats (each session's process tree: `claude` and the
// `vellomar mcp-server` it starts), and the time of a reply outside the model on the pooled and
// the print route (p50 and p99 of 50 each): from the message to the turn's first request at the
// fake, and from the turn's last request there to the answer in the caller's hands. Both spans
// hold the program's own work as well as ours: its reading of the typed message and its
// rendering, or its start and exit. The same spans of the dispatcher's turn, a pooled agent's
// against a print agent's in 20 alternated pairs.
#include "cli_runtime/pty_runtime.hpp"
#include "core/runtime.hpp"
#include "core/subprocess.hpp"
#include "agent/fixtures.hpp"
#include "gateway/model/cli_call.hpp"
#include "gateway/runner/claude_runner.hpp"
#include "gateway/runner/runner_context.hpp"
#include "fakes/messages_stream_fake.hpp"
#include "security/config_crypto.hpp"
#include "temp_dir.hpp"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace vellomar::cli_runtime;
using Clock = std::chrono::steady_clock;

struct Setup {
    bench_tmp::Dir home{"pool-bench"};
    vellomar::test::MessagesStreamFake fake;
    std::filesystem::path agent_dir = home.path / "agents" / "bench";

    Setup() {
        ::setenv("HOME", home.path.c_str(), 1);
        ::setenv("VELLOMAR_HOME", home.path.c_str(), 1);
        std::filesystem::create_directories(agent_dir);
        std::ofstream(home.path / ".claude.json") << R"({"hasCompletedOnboarding": true})";
        std::ofstream(agent_dir / ".mcp.json") << R"({"mcpServers":{"vellomar":{"command":")" << VELLOMAR_BIN
                                               << R"(","args":["mcp-server"],"env":{"VELLOMAR_AGENT_ID":"bench"}}}})";
        fake.otherwise(vellomar::test::StreamScript::say("A short answer."));
    }
    std::map<std::string, std::string> env() const {
        return {{"CLAUDE_CODE_OAUTH_TOKEN", "sk-ant-oat01-bench"},
                {"ANTHROPIC_BASE_URL", fake.base_url()},
                {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
                {"DISABLE_AUTOUPDATER", "1"}};
    }
    SpawnerSettings settings() const {
        SpawnerSettings s;
        s.program = REAL_CLAUDE;
        s.account_env = [e = env()](const AgentKey&) { return e; };
        return s;
    }
};

Setup& setup() {
    static Setup* s = new Setup();
    return *s;
}

AgentKey chat_key(int chat) {
    auto key = AgentKey::with_account_and_model("bench", CliKind::Claude, false, std::nullopt, std::nullopt);
    key.chat_session = "chat-" + std::to_string(chat);
    return key;
}

void report_p50(benchmark::State& state, std::vector<double>& ms) {
    std::sort(ms.begin(), ms.end());
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["min_ms"] = ms.front();
    state.counters["max_ms"] = ms.back();
}

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

void BM_PooledSpawnToReady(benchmark::State& state) {
    std::vector<double> ms;
    int chat = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        auto session = spawn_session_for_key(setup().home.path, chat_key(++chat), setup().settings());
        ms.push_back(ms_since(start));
        if (!session) return state.SkipWithError(session.error().message().c_str());
        state.PauseTiming();
        (*session)->shutdown();
        state.ResumeTiming();
    }
    report_p50(state, ms);
}
BENCHMARK(BM_PooledSpawnToReady)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WarmPooledReply(benchmark::State& state) {
    auto session = spawn_session_for_key(setup().home.path, chat_key(1000), setup().settings());
    if (!session) return state.SkipWithError(session.error().message().c_str());
    std::vector<double> ms;
    for (auto _ : state) {
        const auto start = Clock::now();
        auto answer = (*session)->invoke("What is the answer?", std::chrono::seconds(120));
        ms.push_back(ms_since(start));
        if (!answer) return state.SkipWithError(answer.error().message().c_str());
    }
    report_p50(state, ms);
    (*session)->shutdown();
}
BENCHMARK(BM_WarmPooledReply)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

// The print route's turn: a fresh process with the agent's server given the same way.
void BM_PrintModeTurn(benchmark::State& state) {
    std::vector<double> ms;
    for (auto _ : state) {
        auto cmd = vellomar::core::command_for(REAL_CLAUDE);
        cmd.arg("-p").arg("--output-format").arg("stream-json").arg("--verbose").arg("--no-session-persistence");
        cmd.arg("--mcp-config").arg((setup().agent_dir / ".mcp.json").string()).arg("--strict-mcp-config");
        cmd.arg("--").arg("What is the answer?");
        cmd.cwd = setup().agent_dir;
        for (const auto& [k, v] : setup().env()) cmd.set_env(k, v);
        const auto start = Clock::now();
        auto out = vellomar::core::run_process(cmd);
        ms.push_back(ms_since(start));
        if (!out || out->stdout_text.find("A short answer.") == std::string::npos)
            return state.SkipWithError("print-mode run failed");
    }
    report_p50(state, ms);
}
BENCHMARK(BM_PrintModeTurn)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

// When the fake saw each of a turn's own requests: those offering tools (the program's requests
// for a session title offer none).
struct RequestClock {
    std::mutex mu;
    std::vector<Clock::time_point> seen;

    std::function<void(const vellomar::test::SeenRequest&)> hook() {
        return [this](const vellomar::test::SeenRequest& request) {
            const auto body = nlohmann::json::parse(request.body, nullptr, false);
            if (!body.is_object() || !body.contains("tools") || body["tools"].empty()) return;
            std::lock_guard lock(mu);
            seen.push_back(Clock::now());
        };
    }
    void clear() {
        std::lock_guard lock(mu);
        seen.clear();
    }
    std::optional<std::pair<Clock::time_point, Clock::time_point>> first_last() {
        std::lock_guard lock(mu);
        if (seen.empty()) return std::nullopt;
        return std::pair{seen.front(), seen.back()};
    }
};

RequestClock& request_clock() {
    static RequestClock* c = [] {
        auto* clock = new RequestClock();
        auto script = vellomar::test::StreamScript::say("A timed answer.");
        script.before_answer = clock->hook();
        setup().fake.when("[timed]", std::move(script));
        return clock;
    }();
    return *c;
}

double ms_between(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

void report_p50_p99(benchmark::State& state, const std::string& name, std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    state.counters[name + "_p50_ms"] = ms[ms.size() / 2];
    state.counters[name + "_p99_ms"] = ms[std::min(ms.size() - 1, (ms.size() * 99 + 99) / 100 - 1)];
}

// One timed turn: the spans before the turn's first request and after its last.
template <class Turn>
bool time_turn(Turn&& turn, std::vector<double>& before, std::vector<double>& after) {
    request_clock().clear();
    const auto start = Clock::now();
    if (!turn()) return false;
    const auto end = Clock::now();
    const auto seen = request_clock().first_last();
    if (!seen) return false;
    before.push_back(ms_between(start, seen->first));
    after.push_back(ms_between(seen->second, end));
    return true;
}

constexpr int TIMED_TURNS = 50;

// "2026-12-29T04:19:36.462Z", as the transcript stamps its records.
std::optional<std::chrono::system_clock::time_point> transcript_time(const std::string& text) {
    std::tm tm{};
    int ms = 0;
    if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &ms) != 7)
        return std::nullopt;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return std::chrono::system_clock::from_time_t(::timegm(&tm)) + std::chrono::milliseconds(ms);
}

// Where each timed turn's spans go, by the program's own stamps in its transcript: when it took
// the typed message (its user record) and when it recorded the turn's end.
struct ProgramStamps {
    std::map<std::string, std::chrono::system_clock::time_point> taken, ended;
};

ProgramStamps read_stamps(const std::filesystem::path& projects) {
    ProgramStamps out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(projects, ec)) {
        if (entry.path().extension() != ".jsonl") continue;
        std::ifstream in(entry.path());
        std::string current;
        for (std::string line; std::getline(in, line);) {
            const auto record = nlohmann::json::parse(line, nullptr, false);
            if (!record.is_object() || !record.contains("timestamp") || !record["timestamp"].is_string()) continue;
            const auto at = transcript_time(record["timestamp"].get<std::string>());
            if (!at) continue;
            const auto type = record.value("type", "");
            if (type == "user" && record.contains("message") && record["message"].value("content", nlohmann::json()).is_string()) {
                current = record["message"]["content"].get<std::string>();
                out.taken.emplace(current, *at);
            } else if (type == "system" && record.value("subtype", "") == "turn_duration" && !current.empty()) {
                out.ended.emplace(current, *at);
            }
        }
    }
    return out;
}

// The pooled route as a chat reply takes it, on a warm session of the chat.
void BM_PooledRouteOwnTime(benchmark::State& state) {
    request_clock();
    vellomar::core::Runtime io(2);
    for (auto _ : state) {
        PtyRuntime rt;
        rt.init(setup().home.path, setup().settings());
        auto ask = [&](std::string text) {
            PooledInvoke request("bench", std::move(text), std::chrono::seconds(120));
            request.chat_session = "timed-chat";
            request.system_prompt = "You are the benchmark's agent.";
            return io.block_on(rt.acquire_and_invoke_for_account_with_model(std::move(request)));
        };
        if (auto warm = ask("[timed] warm up"); !warm) return state.SkipWithError(warm.error().text.c_str());
        std::vector<double> before, after;
        std::vector<std::pair<std::chrono::system_clock::time_point, std::chrono::system_clock::time_point>> wall;
        for (int i = 0; i < TIMED_TURNS; ++i) {
            const auto sent = std::chrono::system_clock::now();
            if (!time_turn([&] { return ask("[timed] question " + std::to_string(i)).has_value(); }, before, after))
                return state.SkipWithError("pooled turn failed");
            wall.emplace_back(sent, std::chrono::system_clock::now());
        }
        report_p50_p99(state, "message_to_request", before);
        report_p50_p99(state, "end_of_turn_to_answer", after);
        // Of those spans, ours alone (to the program's taking of the message, and from its record
        // of the turn's end), to the transcript's millisecond.
        const auto stamps = read_stamps(setup().home.path / ".claude" / "projects");
        std::vector<double> to_taken, from_ended;
        for (int i = 0; i < TIMED_TURNS; ++i) {
            const auto text = "[timed] question " + std::to_string(i);
            const auto taken = stamps.taken.find(text);
            const auto ended = stamps.ended.find(text);
            if (taken == stamps.taken.end() || ended == stamps.ended.end()) continue;
            to_taken.push_back(std::chrono::duration<double, std::milli>(taken->second - wall[i].first).count());
            from_ended.push_back(std::chrono::duration<double, std::milli>(wall[i].second - ended->second).count());
        }
        if (!to_taken.empty()) {
            report_p50_p99(state, "message_to_program_taking_it", to_taken);
            report_p50_p99(state, "program_recorded_end_to_answer", from_ended);
        }
        rt.pool()->shutdown_all();
    }
}
BENCHMARK(BM_PooledRouteOwnTime)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The print route of a reply (a fresh `claude -p` per message, its stream read until its result).
void BM_PrintRouteOwnTime(benchmark::State& state) {
    request_clock();
    for (const auto& [k, v] : setup().env()) ::setenv(k.c_str(), v.c_str(), 1);
    ::unsetenv("CLAUDE_CODE_OAUTH_TOKEN");
    // The reply route skips permissions, which the program refuses to root outside a sandbox.
    if (::geteuid() == 0) ::setenv("IS_SANDBOX", "1", 1);
    vellomar::core::Runtime io(2);
    namespace model = vellomar::gateway::model;
    model::CallOptions options;
    options.locate_claude = [] { return std::optional<std::string>(REAL_CLAUDE); };
    options.vellomar_bin = [] { return std::filesystem::path(VELLOMAR_BIN); };
    for (auto _ : state) {
        std::vector<double> before, after;
        for (int i = 0; i < TIMED_TURNS; ++i) {
            auto turn = [&] {
                auto answer = io.block_on(model::spawn_claude_cli_with_env(model::ModelRequest{
                    .agent_dir = setup().agent_dir, .prompt = "[timed] question " + std::to_string(i), .model = "claude-sonnet-4-6",
                    .system_prompt = "You are the benchmark's agent.", .home = setup().home.path,
                    .account_env = {{"ANTHROPIC_API_KEY", "sk-ant-bench"}}, .options = options}));
                return answer.has_value();
            };
            if (!time_turn(turn, before, after)) return state.SkipWithError("print turn failed");
        }
        report_p50_p99(state, "message_to_request", before);
        report_p50_p99(state, "end_of_turn_to_answer", after);
    }
}
BENCHMARK(BM_PrintRouteOwnTime)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The dispatcher's turn of an agent on the pooled route against one on the print route (the same
// prompt, model and account, an OAuth login at the fake), in alternated pairs: the time the
// dispatcher and the program take outside the model, before the turn's first request and after
// its last. The pooled agent's session is warm, as a pooled agent's is after its first turn.
void BM_DispatcherPooledAgainstPrint(benchmark::State& state) {
    request_clock();
    namespace runner = vellomar::gateway::runner;
    const auto& home = setup().home.path;
    for (const auto* name : {"disp-pooled", "disp-print"}) {
        std::filesystem::create_directories(home / "agents" / name);
        auto toml = vellomar::test::agent_toml(
            {.name = name, .extra = std::string_view(name) == "disp-pooled" ? "[runtime]\npty_pool_enabled = true\n" : ""});
        toml.replace(toml.find("preferred = \"p\""), 15, "preferred = \"claude-sonnet-4-6\"");
        std::ofstream(home / "agents" / name / "agent.toml") << toml;
        std::ofstream(home / "agents" / name / "SOUL.md") << "You are the benchmark's agent.\n";
    }
    const auto sealed = vellomar::security::encrypt_value("sk-ant-oat01-bench", home);
    if (!sealed) return state.SkipWithError("cannot seal the account's token");
    std::ofstream(home / "config.toml") << "[[accounts]]\nid = \"bench\"\ntype = \"oauth\"\noauth_token_enc = \"" << *sealed << "\"\n";
    for (const auto& [k, v] : setup().env()) ::setenv(k.c_str(), v.c_str(), 1);
    ::unsetenv("CLAUDE_CODE_OAUTH_TOKEN");
    ::unsetenv("ANTHROPIC_API_KEY");
    ::setenv("VELLOMAR_BIN", VELLOMAR_BIN, 1);
    const auto program_dir = std::filesystem::path(REAL_CLAUDE).parent_path().string();
    ::setenv("PATH", (program_dir + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")).c_str(), 1);
    if (::geteuid() == 0) ::setenv("IS_SANDBOX", "1", 1);

    vellomar::core::Runtime io(2);
    runner::RunnerContext context;
    auto runtime = std::make_shared<PtyRuntime>();
    runtime->init(home, setup().settings());
    context.pty = runtime;
    auto registry = std::make_shared<runner::SharedAgentRegistry>(vellomar::agent::AgentRegistry(home / "agents"));
    if (!registry->registry.scan()) return state.SkipWithError("cannot read the agents");
    int asked = 0;
    // The pooled turns' prompts with their wall-clock start and end, read against the program's
    // own stamps in its transcript.
    std::vector<std::pair<std::string, std::pair<std::chrono::system_clock::time_point, std::chrono::system_clock::time_point>>> pooled_wall;
    auto turn = [&](const char* agent) {
        return [&, agent] {
            const auto prompt = "[timed] dispatched " + std::to_string(++asked);
            const auto sent = std::chrono::system_clock::now();
            auto answer = io.block_on(runner::call_claude_for_agent_with_type(context, home, agent, prompt, registry,
                                                                              vellomar::stores::RequestType::Dispatch));
            if (std::string_view(agent) == "disp-pooled") pooled_wall.push_back({prompt, {sent, std::chrono::system_clock::now()}});
            return answer.has_value();
        };
    };
    if (!turn("disp-pooled")()) return state.SkipWithError("the pooled agent's first turn failed");
    pooled_wall.clear();
    constexpr int PAIRS = 20;
    for (auto _ : state) {
        std::vector<double> pooled_before, pooled_after, print_before, print_after, pooled_outside, print_outside;
        for (int i = 0; i < PAIRS; ++i) {
            auto pooled = [&] { return time_turn(turn("disp-pooled"), pooled_before, pooled_after); };
            auto print = [&] { return time_turn(turn("disp-print"), print_before, print_after); };
            const bool ok = i % 2 == 0 ? pooled() && print() : print() && pooled();
            if (!ok) return state.SkipWithError("a dispatched turn failed");
            pooled_outside.push_back(pooled_before.back() + pooled_after.back());
            print_outside.push_back(print_before.back() + print_after.back());
        }
        report_p50_p99(state, "pooled_message_to_request", pooled_before);
        report_p50_p99(state, "pooled_end_of_turn_to_answer", pooled_after);
        report_p50_p99(state, "pooled_outside_model", pooled_outside);
        report_p50_p99(state, "print_message_to_request", print_before);
        report_p50_p99(state, "print_end_of_turn_to_answer", print_after);
        report_p50_p99(state, "print_outside_model", print_outside);
        // Of the pooled spans, the dispatcher's alone: to the program's taking of the message, and
        // from its record of the turn's end.
        const auto stamps = read_stamps(home / ".claude" / "projects");
        std::vector<double> to_taken, from_ended;
        for (const auto& [prompt, wall] : pooled_wall) {
            const auto taken = stamps.taken.find(prompt);
            const auto ended = stamps.ended.find(prompt);
            if (taken == stamps.taken.end() || ended == stamps.ended.end()) continue;
            to_taken.push_back(std::chrono::duration<double, std::milli>(taken->second - wall.first).count());
            from_ended.push_back(std::chrono::duration<double, std::milli>(wall.second - ended->second).count());
        }
        if (!to_taken.empty()) {
            report_p50_p99(state, "pooled_message_to_program_taking_it", to_taken);
            report_p50_p99(state, "pooled_program_recorded_end_to_answer", from_ended);
        }
    }
    runtime->pool()->shutdown_all();
}
BENCHMARK(BM_DispatcherPooledAgainstPrint)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

long rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

// A process and everything below it, found by parent ids.
long tree_rss_kib(pid_t root) {
    std::multimap<pid_t, pid_t> children;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const auto name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(e.path() / "stat");
        std::string stat;
        std::getline(in, stat);
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char st;
        pid_t ppid;
        rest >> st >> ppid;
        children.emplace(ppid, static_cast<pid_t>(std::stol(name)));
    }
    long total = 0;
    std::vector<pid_t> todo = {root};
    while (!todo.empty()) {
        const pid_t p = todo.back();
        todo.pop_back();
        total += rss_kib(p);
        for (auto [it, end] = children.equal_range(p); it != end; ++it) todo.push_back(it->second);
    }
    return total;
}

void BM_PoolMemoryAtTenChats(benchmark::State& state) {
    for (auto _ : state) {
        PtyRuntime rt;
        rt.init(setup().home.path, setup().settings());
        std::vector<PooledSession> held;
        for (int chat = 0; chat < 10; ++chat) {
            auto pooled = rt.pool()->acquire(chat_key(2000 + chat));
            if (!pooled) return state.SkipWithError(pooled.error().message().c_str());
            if (auto a = pooled->session->invoke("What is the answer?", std::chrono::seconds(120)); !a)
                return state.SkipWithError(a.error().message().c_str());
            held.push_back(std::move(*pooled));
        }
        long total = 0, claude_only = 0;
        for (auto& h : held) {
            total += tree_rss_kib(static_cast<pid_t>(h.session->pid()));
            claude_only += rss_kib(static_cast<pid_t>(h.session->pid()));
        }
        state.counters["pool_total_mib"] = static_cast<double>(total) / 1024.0;
        state.counters["per_session_mib"] = static_cast<double>(total) / 10.0 / 1024.0;
        state.counters["claude_process_mib"] = static_cast<double>(claude_only) / 10.0 / 1024.0;
        held.clear();
        rt.pool()->shutdown_all();
    }
}
BENCHMARK(BM_PoolMemoryAtTenChats)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
