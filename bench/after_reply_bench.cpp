// The after-reply tasks under chat load: 20 sessions sending 20 replies a second in all for 60 s
// (VELLOMAR_BENCH_LOAD_SECONDS) through the reply turn, after each chat's first turn, the fake
// `claude` answering at once; with the trajectory, pinned-instruction, key-fact and compression
// tasks queued on the executor after every turn, and without them. Counters: median_us and
// p99_us of the turn, the executor's largest backlog and the time it took to empty after the load
// stopped, and the most `claude` children alive at once. The backlog of each second goes to
// standard error.
#include "latency_counters.hpp"
#include <benchmark/benchmark.h>

#include "agent/agent_registry.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "gateway/channel_reply/reply_turn.hpp"
#include "gateway/channel_reply/task_rows.hpp"
#include "gateway/chat/session.hpp"
#include "gateway/runner/runner_context.hpp"
#include "memory/sqlite_memory_engine.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/core.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;
namespace cr = vellomar::gateway::channel_reply;
using namespace vellomar;

const std::string FAKE = FAKE_CLAUDE_BIN;
constexpr int LOAD_SESSIONS = 20;
constexpr int REPLIES_PER_SECOND = 20;

void put_file(const fs::path& p, std::string_view text) {
    (void)core::create_dirs(p.parent_path());
    (void)core::atomic_write(p, text, {.fsync = false});
}

int load_seconds() {
    const char* s = std::getenv("VELLOMAR_BENCH_LOAD_SECONDS");
    return s && std::atoi(s) > 0 ? std::atoi(s) : 60;
}

// `claude` children of this process right now, over all its threads.
int children_alive() {
    int n = 0;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
        std::ifstream in(task.path() / "children");
        for (std::string pid; in >> pid;) ++n;
    }
    return n;
}

struct LoadHome {
    fs::path home;
    std::shared_ptr<gateway::chat::SessionManager> sessions;
    std::shared_ptr<cr::ReplyContext> ctx;
    // No account to ask `claude` about; a direct API call, should one be made, stays on this host.
    gateway::runner::RunnerContext runner{gateway::runner::RunnerOptions{
        .rotator_hooks = agent::RotatorHooks{{}, [] { return std::optional<std::string>(); }},
        .direct_api_base = "http://127.0.0.1:9"}};

    explicit LoadHome(bool tasks) {
        const char* parent = std::getenv("VELLOMAR_BENCH_DIR");
        home = fs::path(parent ? parent : fs::temp_directory_path().c_str()) /
               fmt::format("after-reply-bench-{}-{}", ::getpid(), tasks ? "on" : "off");
        put_file(home / "agents/bench/agent.toml",
                 "[agent]\nname = \"bench\"\ndisplay_name = \"Bench\"\nrole = \"main\"\nstatus = \"active\"\n"
                 "[model]\npreferred = \"m\"\nfallback = \"f\"\n");
        put_file(home / "agents/bench/SOUL.md", "You are Bench.\n");
        put_file(home / "KILLSWITCH.toml",
                 "[circuit_breaker]\nfrequency_max_replies = 100000000\nsimilarity_threshold = 1.0\n");
        // Long enough for the key-fact task; the background calls get the same answer.
        put_file(
            home / "stream.jsonl",
            R"({"type":"result","subtype":"success","is_error":false,"result":"- The user ships orders from the north warehouse on Mondays and wants invoices sent by mail to accounting."})"
            "\n");
        ::setenv("FAKE_CLAUDE_STREAM", (home / "stream.jsonl").c_str(), 1);
        ::unsetenv("FAKE_CLAUDE_LOG");
        ::unsetenv("ANTHROPIC_API_KEY");
        // The background tasks find `claude` the way the gateway does.
        const char* path = std::getenv("PATH");
        ::setenv("PATH", (fs::path(FAKE).parent_path().string() + ":" + (path ? path : "")).c_str(), 1);
        (void)memory::SqliteMemoryEngine::open(home / "memory.db");

        auto registry = std::make_shared<agent::AgentRegistry>(home / "agents");
        (void)registry->scan();
        sessions = gateway::chat::SessionManager::open(home / "sessions.db").value();
        auto context =
            cr::ReplyContext::create(registry, home, sessions, nullptr, nullptr).with_memory_db(home / "memory.db");
        if (tasks) context = std::move(context).with_after_reply(cr::AfterReplyTasks::create());
        ctx = std::make_shared<cr::ReplyContext>(std::move(context));
        auto& run = ctx->run_options;
        run.runner = &runner;
        run.locate_claude = [] { return std::optional<std::string>(FAKE); };
        run.temp_dir = home / "tmp";
        fs::create_directories(run.temp_dir);
    }
    ~LoadHome() {
        std::error_code left_behind;
        fs::remove_all(home, left_behind);
    }

    // What the turn hands its background rows, queued as the gateway's rows would be.
    void queue_tasks(const boost::asio::any_io_executor& ex, const std::string& session, const std::string& text,
                     const std::string& reply, bool first) {
        auto in = std::make_shared<cr::AfterReplyInput>();
        in->session_id = session;
        in->agent_id = "bench";
        in->model = "m";
        in->text = text;
        in->stored_user_content = text;
        in->reply = reply;
        in->home = home;
        in->memory_db = home / "memory.db";
        in->history_flag = !first;
        in->sessions = sessions;
        auto& tasks = *ctx->after_reply;
        tasks.submit(ex, "learning trajectory", cr::make_trajectory_task(in));
        if (first) tasks.submit(ex, "pinned instructions", cr::make_pinned_task(in));
        if (reply.size() >= cr::KEY_FACT_MIN_REPLY_BYTES) tasks.submit(ex, "key facts", cr::make_key_fact_task(in));
        tasks.submit(ex, "session compression", cr::make_compression_task(in));
    }
};

void BM_ChatLoad(benchmark::State& state) {
    log::set_filter(*log::Filter::parse("off"));
    const bool tasks = state.range(0) != 0;
    LoadHome load(tasks);
    core::Runtime rt(4);
    std::mutex mu;
    std::vector<double> us;
    std::vector<std::size_t> backlog;
    std::atomic<int> in_flight{0};
    std::atomic<int> failed{0};
    std::atomic<int> most_children{0};
    std::atomic<bool> sampling{true};
    std::thread sampler([&] {
        while (sampling) {
            int n = children_alive();
            for (int seen = most_children; n > seen && !most_children.compare_exchange_weak(seen, n);) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });

    // Every chat's first turn, untimed and one at a time: a process and its sessions starting up
    // are not what the load measures. Their background tasks (pinned instructions among them)
    // run before the load begins.
    for (int chat = 0; chat < LOAD_SESSIONS; ++chat) {
        const auto session = fmt::format("telegram:{}", chat);
        const std::string text = "Please send the invoices of this month to accounting.";
        auto reply = rt.block_on(cr::build_reply_with_session(text, session, "42", nullptr, load.ctx));
        if (tasks) load.queue_tasks(rt.io().get_executor(), session, text, reply, true);
    }
    while (tasks && load.ctx->after_reply->pending() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    for (auto _ : state) {
        const auto seconds = load_seconds();
        const auto start = std::chrono::steady_clock::now();
        const auto period = std::chrono::microseconds(1'000'000 / REPLIES_PER_SECOND);
        auto next_sample = start + std::chrono::seconds(1);
        for (int i = 0; i < seconds * REPLIES_PER_SECOND; ++i) {
            std::this_thread::sleep_until(start + period * i);
            if (std::chrono::steady_clock::now() >= next_sample) {
                backlog.push_back(tasks ? load.ctx->after_reply->pending() : 0);
                next_sample += std::chrono::seconds(1);
            }
            const int chat = i % LOAD_SESSIONS;
            ++in_flight;
            auto turn = [&, chat, i]() -> boost::asio::awaitable<void> {
                const auto session = fmt::format("telegram:{}", chat);
                const auto text = fmt::format("Where is the refund for invoice {}?", i);
                const auto began = std::chrono::steady_clock::now();
                auto reply = co_await cr::build_reply_with_session(text, session, "42", nullptr, load.ctx);
                {
                    std::lock_guard lock(mu);
                    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - began).count());
                }
                if (!reply.starts_with("- The user ships")) ++failed;
                if (tasks) load.queue_tasks(co_await boost::asio::this_coro::executor, session, text, reply, false);
                --in_flight;
            };
            boost::asio::co_spawn(rt.io().get_executor(), std::move(turn), boost::asio::detached);
        }
        while (in_flight > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const auto stopped = std::chrono::steady_clock::now();
        while (tasks && load.ctx->after_reply->pending() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        state.counters["drain_ms"] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - stopped).count();
    }
    sampling = false;
    sampler.join();
    std::size_t most = 0;
    std::string series;
    for (auto b : backlog) {
        most = std::max(most, b);
        series += fmt::format(" {}", b);
    }
    fmt::print(stderr, "after-reply tasks {}: backlog each second:{}\n", tasks ? "on" : "off", series);
    state.counters["turns"] = static_cast<double>(us.size());
    state.counters["failed_turns"] = failed.load();
    // Proof that the tasks ran: one learning record per turn, the first turns' included.
    std::ifstream records(load.home / "rl_trajectories.jsonl");
    int lines = 0;
    for (std::string line; std::getline(records, line);) ++lines;
    state.counters["trajectories"] = lines;
    state.counters["max_backlog"] = static_cast<double>(most);
    state.counters["max_children"] = most_children.load();
    bench::report_latency(state, us);
}
BENCHMARK(BM_ChatLoad)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
