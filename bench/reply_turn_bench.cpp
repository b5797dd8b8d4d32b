// The channel reply turn's own cost: build_reply_with_session on a temp installation (an agent
// with 10 skill files, a 1,000-page wiki, 10,000 key facts, redaction on) against the fake
// `claude` answering at once, beside the same fake spawned alone in this program. A session holds
// 10 or 1,000 messages before every turn (the two a turn adds are removed, untimed). Counters:
// median_us and p99_us of the turn over 1,000 turns, and the overhead (turn minus bare run) at
// the median as a share of the bare run's median. And the memory the turns keep: the resident set
// after 1,000 and after 10,000 turns over 2,000 chats (each new at first, then returning).
#include "latency_counters.hpp"
#include "reply_home.hpp"
#include "wiki_fixture.hpp"
#include <benchmark/benchmark.h>

#include "agent/agent_registry.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/sqlite.hpp"
#include "gateway/runner/runner_context.hpp"
#include "gateway/channel_reply/reply_turn.hpp"
#include "gateway/chat/session.hpp"
#include "gateway/runner/claude_runner.hpp"
#include "memory/sqlite_memory_engine.hpp"
#include "redaction/manager.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace fs = std::filesystem;
namespace cr = vellomar::gateway::channel_reply;
using Clock = std::chrono::steady_clock;
using namespace vellomar;

namespace {

const std::string FAKE = FAKE_CLAUDE_BIN;
constexpr int SKILLS = 10;
constexpr int WIKI_PAGES = 1000;
constexpr int FACTS = 10'000;

// The temporary stream closes at the end of the statement, so the text is flushed before a later
// step reads the file. An existing file is replaced.
void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

// The name "bench" has to agree with the agent folder and with the agent id under which the facts
// and the sessions are stored.
std::string agent_toml() {
    return "[agent]\nname = \"bench\"\ndisplay_name = \"Bench\"\nrole = \"main\"\nstatus = \"active\"\ntrigger = \"\"\n"
           "reports_to = \"\"\nicon = \"\"\n[model]\npreferred = \"m\"\nfallback = \"f\"\naccount_pool = []\n"
           "[container]\ntimeout_ms = 1000\nmax_concurrent = 1\nreadonly_project = false\nadditional_mounts = []\n"
           "[heartbeat]\nenabled = false\ninterval_seconds = 60\nmax_concurrent_runs = 1\ncron = \"\"\n"
           "[budget]\nmonthly_limit_cents = 100\nwarn_threshold_percent = 80\nhard_stop = false\n"
           "[permissions]\ncan_create_agents = false\ncan_send_cross_agent = false\ncan_modify_own_skills = false\n"
           "can_modify_own_soul = false\ncan_schedule_tasks = false\nallowed_channels = []\n"
           "[evolution]\nskill_auto_activate = false\nskill_security_scan = true\n";
}

// Builds the whole installation in dependency order: the agent's files come before the registry
// scan that looks for them, and the databases before the context that is pointed at them.
struct Installation : bench_home::ReplyInstallation {
    Installation() : ReplyInstallation("reply-turn-bench") {
        const auto agent = home / "agents/bench";
        write(agent / "agent.toml", agent_toml());
        write(agent / "SOUL.md", "You are Bench, a careful assistant for a trading company.\n");
        for (int i = 0; i < SKILLS; ++i)
            write(agent / "skills" / fmt::format("skill-{}.md", i),
                  fmt::format("# Skill {}\nHow to handle invoices, refunds and shipping questions, step {}.\n", i, i));
        bench::write_wiki_pages(agent / "wiki", WIKI_PAGES);
        bench_home::write_fake_answer(home);

        {
            // The enclosing block drops this engine once the facts are written, before the reply
            // context is given the same database path.
            auto engine = memory::SqliteMemoryEngine::open(home / "memory.db").value();
            const char* topics[] = {"invoice", "refund", "shipping", "pricing", "warehouse"};
            // The topics rotate, so each appears in 2,000 of the 10,000 facts and the case number
            // keeps every text distinct. The benchmark's question names both a refund and an
            // invoice, so 4,000 facts share a topic word with it.
            for (int i = 0; i < FACTS; ++i)
                (void)engine->store_fact("bench", fmt::format("The user prefers {} updates by mail, case {}", topics[i % 5], i),
                                         "telegram", "1", "telegram:1");
        }

        auto registry = std::make_shared<agent::AgentRegistry>(home / "agents");
        (void)registry->scan();
        sessions = gateway::chat::SessionManager::open(home / "sessions.db").value();
        redaction::RedactionConfig redaction;
        redaction.enabled = true;
        redaction.profiles = {"general"};
        auto manager = redaction::RedactionManager::open(redaction, redaction::ManagerPaths::under_home(home)).value();
        ctx = std::make_shared<cr::ReplyContext>(
            cr::ReplyContext::create(registry, home, sessions, nullptr, nullptr).with_memory_db(home / "memory.db").with_redaction_manager(manager));
        bench_home::run_with_fake(*ctx, FAKE, home, runner);
    }

    // A chat holding `messages` messages; gives the id of its last one.
    std::int64_t seed(const std::string& session, int messages) {
        (void)sessions->get_or_create(session, "bench");
        // Even indexes are the user's, so the counts in use, 10 and 1,000, both end on an
        // assistant message and the next turn's question continues the alternation.
        for (int i = 0; i < messages; ++i)
            (void)sessions->append_message(session, i % 2 ? "assistant" : "user",
                                           fmt::format("message {} about the invoice of order {}", i, i * 7), 12);
        return last_id();
    }
    std::int64_t last_id() {
        auto db = core::Db::open(home / "sessions.db").value();
        // The highest id of the whole table, not of one session; it is the seeded chat's last
        // message because nothing else writes in between. COALESCE turns the NULL of an empty
        // table into 0.
        auto st = db.prepare("SELECT COALESCE(MAX(id), 0) FROM session_messages").value();
        (void)st.step();
        return st.column_int(0);
    }
    // Deletes newer rows of every session, so it may only run while no other chat is adding
    // messages. With `last` at 10, rows 11 and 12 go and the seeded history stays.
    void trim_to(std::int64_t last) {
        auto db = core::Db::open(home / "sessions.db").value();
        auto st = db.prepare("DELETE FROM session_messages WHERE id > ?1").value();
        (void)st.bind_all(last).run();
    }
};

Installation& installation() {
    // Built on the first call and shared by all benchmarks, so the wiki and the facts are written
    // once.
    static Installation i;
    return i;
}

// Carries the bare run's samples from BM_BareFake to BM_ReplyTurn. It depends on the registration
// order below; if a filter leaves BM_BareFake out, it stays empty and the overhead counters are
// omitted.
std::vector<double>& bare_us() {
    static std::vector<double> us;
    return us;
}

// Takes a copy, so sorting leaves the caller's samples in order. For an even count it gives the
// upper middle value: 1, 2, 3, 4 gives 3. Empty input gives 0, which BM_ReplyTurn reads as no
// baseline.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

void BM_BareFake(benchmark::State& state) {
    // Called for its side effect: the constructor sets the environment variable that names the
    // fake's answer stream.
    installation();
    std::vector<double> us;
    for (auto _ : state) {
        const auto start = Clock::now();
        auto command = core::command_for(FAKE);
        command.args = {"-p", "--model", "m"};
        command.input("What is the answer?");
        command.stderr_mode = core::Command::Output::Discard;
        command.time_limit(std::chrono::seconds(30));
        auto out = core::run_process(command);
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        if (!out || !out->status.success()) state.SkipWithError("fake failed");
    }
    bare_us() = us;
    bench::report_latency(state, us);
}
// The fixed count gives exactly 1,000 samples, so the 99th percentile rests on about ten slowest
// runs.
BENCHMARK(BM_BareFake)->Iterations(1000)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_ReplyTurn(benchmark::State& state) {
    auto& inst = installation();
    const int messages = static_cast<int>(state.range(0));
    // The size is part of the session name, so the 10-message and 1,000-message cases never share
    // a history.
    const std::string session = fmt::format("telegram:{}", messages);
    const auto last = inst.seed(session, messages);
    core::Runtime rt(2);
    std::vector<double> us;
    int i = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        auto reply = rt.block_on(cr::build_reply_with_session(fmt::format("Where is my refund for invoice {}?", ++i), session, "42",
                                                              nullptr, inst.ctx));
        // The sample is taken before the answer is checked and the history trimmed, so neither
        // enters the latency.
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        if (reply != "Here is the answer.") state.SkipWithError(reply.c_str());
        state.PauseTiming();
        // Without this, 1,000 turns would leave the 10-message chat with 2,010 messages and the
        // later samples would measure a different case.
        inst.trim_to(last);
        state.ResumeTiming();
    }
    const double turn = median(us);
    bench::report_latency(state, us);
    if (const double bare = median(bare_us()); bare > 0) {
        state.counters["bare_median_us"] = bare;
        // A bare median of 2,000 µs and a turn median of 2,500 µs give 25 percent.
        state.counters["overhead_median_pct"] = (turn - bare) / bare * 100.0;
    }
}
BENCHMARK(BM_ReplyTurn)->Arg(10)->Arg(1000)->Iterations(1000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Pages of the resident set, from /proc/self/statm, in MB.
double resident_mb() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    // The second statm field counts pages: 25,600 pages of 4,096 bytes are 100 MB. If the file
    // cannot be read, the result is 0.
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

void BM_ReplyTurnMemory(benchmark::State& state) {
    auto& inst = installation();
    const int turns = static_cast<int>(state.range(0));
    constexpr int CHATS = 2000;
    core::Runtime rt(2);
    for (auto _ : state) {
        const double before = resident_mb();
        double at_1000 = 0;
        for (int i = 0; i < turns; ++i) {
            // Turn 2,000 returns to mem-0, and the user id below wraps in the same way, so a chat
            // keeps its user. In 10,000 turns each chat gets five, and nothing is trimmed, so the
            // histories grow as well.
            const std::string session = fmt::format("telegram:mem-{}", i % CHATS);
            auto reply = rt.block_on(cr::build_reply_with_session(fmt::format("Where is my refund for invoice {}?", i), session,
                                                                  fmt::format("{}", 1000 + i % CHATS), nullptr, inst.ctx));
            if (reply != "Here is the answer.") {
                state.SkipWithError(reply.c_str());
                return;
            }
            // `turns` must be at least 1,000; below that this sample is never taken and the growth
            // counter would show the entire resident set.
            if (i + 1 == 1000) at_1000 = resident_mb();
        }
        const double after = resident_mb();
        state.counters["rss_start_mb"] = before;
        state.counters["rss_1000_mb"] = at_1000;
        state.counters["rss_end_mb"] = after;
        state.counters["growth_after_1000_mb"] = after - at_1000;
    }
}
// A single iteration, because in a second one all the chats would already exist.
BENCHMARK(BM_ReplyTurnMemory)->Arg(10'000)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    vellomar::log::set_filter(*vellomar::log::Filter::parse("off"));
    benchmark::Initialize(&argc, argv);
    // Built here and not inside the first benchmark, so that the wait below starts after the wiki
    // pages are written and the setup stays out of the timings.
    installation();
    // Pages changed in the last two seconds are always read again; a wiki at rest is the case
    // every turn meets.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
