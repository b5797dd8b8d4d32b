/*
 * Drives the session pool at several depths: the cache key, the per-key permit, the pool itself,
 * the runtime that runs turns through it, and the spawner that builds the command line. Real child
 * processes stand in for the CLI, a fake terminal program set up through environment variables.
 * The log that fake writes is how a test learns what was typed, and a gate file decides when it
 * may answer. A turn acquires a session by key, types its prompt and gives the permit back, so
 * later calls with the same key meet the same session and conversation.
 */
#include "cli_runtime/pool.hpp"
#include "cli_runtime/pty_runtime.hpp"
#include "fixtures.hpp"
#include "support/runs_at_once.hpp"
#include "support/scoped_env.hpp"

#include "core/blocking_pool.hpp"
#include "core/claude_locate.hpp"
#include "core/runtime.hpp"
#include "core/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <thread>

using namespace vellomar::cli_runtime;
using namespace vellomar::cli_runtime::test;
using namespace std::chrono_literals;
using vellomar::test::TempHome;

namespace {

// With no account and no model, both of those parts of the cache key read "default", giving
// "a1:claude:std:default:default". Tests that need separate sessions vary only the agent name.
AgentKey key(std::string agent = "a1") {
    return AgentKey::with_account_and_model(std::move(agent), CliKind::Claude, false, std::nullopt, std::nullopt);
}

// A spawner over the interactive fake that counts its spawns.
struct FakeSpawner {
    std::map<std::string, std::string> env;
    // Shared, because the pool keeps its own copy of the spawner function: an increment made
    // inside that copy still shows up through this struct.
    std::shared_ptr<std::atomic<int>> spawns = std::make_shared<std::atomic<int>>(0);
    Spawner fn() const {
        // Both captures are copies, so the function may outlive the struct it came from. The count
        // goes up before the spawn is tried, so a failed spawn counts as well.
        return [env = env, spawns = spawns](const AgentKey& k) {
            ++*spawns;
            auto o = tui_opts(env);
            // Of the key, just the agent id reaches the fake. Account, model and the bare flag
            // have no effect on sessions made here.
            o.agent_id = k.agent_id;
            return PtySession::spawn(o);
        };
    }
};

using vellomar::test::ScopedEnv;

TEST(AgentKey, CacheAndLogKeys) {
    EXPECT_EQ(key().cache_key(), "a1:claude:std:default:default");
    auto k = AgentKey::with_account_and_model("a1", CliKind::Gemini, true, "abc", "opus");
    EXPECT_EQ(k.cache_key(), "a1:gemini:bare:abc:opus");
    // The account is the one part that must not reach a log: "abc" becomes "acct-0541574b" and the
    // other four parts stay readable. Redacting a finished cache key string gives the same token,
    // so lines logged by either way can be matched. A string with too few parts, three here, is
    // replaced whole rather than passed through.
    EXPECT_EQ(k.log_key(), "a1:gemini:bare:acct-0541574b:opus");
    EXPECT_EQ(redact_cache_key_str("a1:gemini:bare:abc:opus"), "a1:gemini:bare:acct-0541574b:opus");
    EXPECT_EQ(redact_cache_key_str("a1:claude:std"), "<malformed-cache-key>");
    // An empty account is an account of its own.
    AcquireOptions empty{std::string_view(""), std::nullopt, "a1", CliKind::Claude, false};
    AcquireOptions none{std::nullopt, std::nullopt, "a1", CliKind::Claude, false};
    EXPECT_NE(empty.into_key().cache_key(), none.into_key().cache_key());
}

TEST(PtyPool, OneCallerPerKeyAndReuse) {
    FakeSpawner spawner;
    auto pool = PtyPool::create(spawner.fn(), PoolConfig{});
    auto first = pool->acquire(key());
    ASSERT_TRUE(first) << first.error().message();
    // A reference of the test's own, which outlives the permit. It also keeps the first session's
    // address taken, so the later check that the replacement is a different pointer cannot be
    // fooled by reused memory.
    auto session = first->session;
    std::atomic<bool> second_got{false};
    std::shared_ptr<PtySession> second_session;
    std::thread waiter([&] {
        auto second = pool->acquire(key());
        second_got = true;
        ASSERT_TRUE(second);
        second_session = second->session;
    });
    // Gives the second caller time to reach acquire and get through if the permit did not hold it
    // back.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(second_got);
    // Assigning an error destroys the acquired value, and the permit goes with it; the kind of
    // error has no meaning here. This has to come before the join, since the waiter is blocked on
    // the very permit this thread holds.
    first = std::unexpected(PoolError{PoolError::Kind::ShuttingDown, std::nullopt, {}});  // releases the permit
    waiter.join();
    EXPECT_EQ(second_session, session);
    EXPECT_EQ(*spawner.spawns, 1);

    // An unhealthy session is shut down and replaced; a failing spawner leaves no session.
    session->mark_unhealthy();
    auto replaced = pool->acquire(key());
    ASSERT_TRUE(replaced);
    EXPECT_NE(replaced->session, session);
    EXPECT_TRUE(session->is_cancelled());
    replaced->session->mark_unhealthy();
    replaced = std::unexpected(PoolError{PoolError::Kind::ShuttingDown, std::nullopt, {}});
    // The spawner's error has to come back out of acquire, and the key must not be left with an
    // empty entry that session_count would include.
    auto failing = PtyPool::create([](const AgentKey&) -> SessionResult<std::shared_ptr<PtySession>> {
        return std::unexpected(SessionError::of(SessionError::Kind::ChildExited));
    }, PoolConfig{});
    auto r = failing->acquire(key());
    ASSERT_FALSE(r);
    EXPECT_EQ(failing->session_count(), 0u);
    pool->shutdown_all();
}

TEST(PtyPool, EvictionSparesSessionsInUse) {
    FakeSpawner spawner;
    vellomar::core::MetricsRegistry metrics;
    PoolConfig cfg;
    cfg.idle_ttl = 300ms;
    cfg.eviction_interval = 1h;  // passes run by hand below
    // The pool is given a plain pointer, so the registry is declared before the pool and is
    // destroyed after it.
    cfg.metrics = &metrics;
    auto pool = PtyPool::create(spawner.fn(), cfg);
    {
        // Different keys have different permits, so one thread can hold both at once. The end of
        // this block releases the two permits but leaves both sessions in the pool.
        auto held = pool->acquire(key("busy"));
        ASSERT_TRUE(held);
        auto idle = pool->acquire(key("idle"));
        ASSERT_TRUE(idle);
    }
    auto held = pool->acquire(key("busy"));
    ASSERT_TRUE(held);
    held->session->mark_unhealthy();
    // 400 ms is past the 300 ms idle limit, so "idle" is due for eviction. "busy" is due on
    // account of its health, and the held permit is all that protects it.
    std::this_thread::sleep_for(400ms);
    pool->tick_eviction();
    // The idle one is gone; the one a caller holds stays, unhealthy and idle as it is.
    EXPECT_EQ(pool->session_count(), 1u);
    EXPECT_FALSE(held->session->is_cancelled());
    // With the permit gone, the next pass may take the session. It is counted as unhealthy and not
    // as idle too, which is why both counters end at 1.
    held = std::unexpected(PoolError{PoolError::Kind::ShuttingDown, std::nullopt, {}});
    pool->tick_eviction();
    EXPECT_EQ(pool->session_count(), 0u);
    EXPECT_EQ(metrics.pty_evicted_idle.load(), 1u) << "counted where /metrics reads them";
    EXPECT_EQ(metrics.pty_evicted_unhealthy.load(), 1u);
    // The acquired value is a temporary that dies within this statement, so the permit is free
    // again at once while the session stays pooled for shutdown_all to count.
    ASSERT_TRUE(pool->acquire(key("late")));
    pool->shutdown_all();
    EXPECT_EQ(metrics.pty_evicted_shutdown.load(), 1u);

    // Unhealthy sessions go even well within the idle time, and one longer than the machine
    // has been up.
    PoolConfig long_ttl;
    // 24 * 365 * 50 is 438,000 hours, about 1.58e18 ns, which still fits a signed 64-bit count. A
    // steady clock that starts at boot reads far less than that, so "now minus the limit" lies
    // before the clock's zero. The idle rule cannot apply here, which leaves health as the sole
    // ground for eviction.
    long_ttl.idle_ttl = std::chrono::hours(24 * 365 * 50);
    long_ttl.eviction_interval = 1h;
    auto pool2 = PtyPool::create(spawner.fn(), long_ttl);
    {
        auto s = pool2->acquire(key());
        ASSERT_TRUE(s);
        s->session->mark_unhealthy();
    }
    pool2->tick_eviction();
    EXPECT_EQ(pool2->session_count(), 0u);
}

// Awaited permits go to the waiters in turn, and one released to a waiter that is gone (its frame
// destroyed with its event loop) is not lost.
TEST(KeySemaphore, AwaitedPermitsGoInTurnAndNoneIsLost) {
    auto sem = std::make_shared<KeySemaphore>(1);
    // Takes the single permit up front, so the coroutines below have to queue.
    sem->acquire();
    std::mutex mu;
    std::vector<int> order;
    std::atomic<int> waiting{0};
    // Captures live in the lambda object and not in the coroutine frame, so this object has to
    // outlive the coroutines started from it. A waiter counts itself before it suspends, and it
    // never gives its permit back: the test does the releasing.
    auto waiter = [&](int id) -> boost::asio::awaitable<void> {
        ++waiting;
        co_await sem->async_acquire();
        std::lock_guard lock(mu);
        order.push_back(id);
    };
    {
        // The event loop ends with this block while waiter 0 is still suspended, which destroys
        // its frame. Its place in the semaphore's queue must go too, or the first release would be
        // spent on it.
        vellomar::core::Runtime gone(1);
        boost::asio::co_spawn(gone.io(), waiter(0), boost::asio::detached);
        while (waiting < 1) std::this_thread::yield();
    }
    // Declared after the mutex, the vector and the lambda, so the loop and its coroutines are gone
    // before the things they refer to.
    vellomar::core::Runtime io(1);
    for (int id : {1, 2}) boost::asio::co_spawn(io.io(), waiter(id), boost::asio::detached);
    while (waiting < 3) std::this_thread::yield();
    auto taken = [&] {
        std::lock_guard lock(mu);
        return order.size();
    };
    // One release per round must let exactly one more waiter through. In round one the permit has
    // to pass over waiter 0 and reach waiter 1; had it gone to the dead waiter, the count would
    // stay at 0 until the 60 s limit and the assertion would fail.
    for (std::size_t want : {1u, 2u}) {
        sem->release();
        const auto limit = std::chrono::steady_clock::now() + 60s;
        while (taken() < want && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(5ms);
        ASSERT_EQ(taken(), want);
    }
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    // Waiter 2 ended without releasing, so the permit is still out. Only the release that follows
    // makes it free to take.
    EXPECT_FALSE(sem->try_acquire());
    sem->release();
    EXPECT_TRUE(sem->try_acquire()) << "the permit came back";
}

TEST(PtyRuntimeRoute, ReuseCountsSpawnThenCacheHit) {
    TempHome home;
    PtyRuntime rt;
    vellomar::core::Runtime io(1);
    // Before init the runtime has no usable pool, and a turn reports the same error as one that
    // meets a pool shutting down, rather than crashing or waiting out its 10 s.
    auto before = io.block_on(rt.acquire_and_invoke_for_account_with_model(PooledInvoke("a1", "hi", 10s)));
    ASSERT_FALSE(before);
    EXPECT_EQ(before.error().text, "pty_runtime: acquire failed: pool is shutting down");

    FakeSpawner spawner;
    rt.init_with_spawner(home.path(), spawner.fn());
    expect_two_turns_in_one_session(io, rt);
    // Two turns make two acquires, one that spawned and one that found the session cached. The
    // refused acquire before init is not among them.
    EXPECT_EQ(rt.metrics().pty_acquires_all.load(), 2u);
    EXPECT_EQ(rt.metrics().pty_acquires_spawn.load(), 1u);
    EXPECT_EQ(rt.metrics().pty_acquires_cache_hit.load(), 1u);
    // Slots of this array tell outcomes apart: in these tests an answered turn lands in 0, an
    // empty payload in 1 and a child that died in 2.
    EXPECT_EQ(rt.metrics().pty_invokes[0].load(), 2u);
    EXPECT_EQ(rt.session_count(), 1u);
}

TEST(PtyRuntimeRoute, EmptyAnswerRetriesWithReminder) {
    TempHome home;
    const auto log = home / "tui.log";
    FakeSpawner spawner{{{"FAKE_TUI_MODE", "empty"}, {"FAKE_TUI_LOG", log.string()}}};
    vellomar::core::Runtime io(1);
    {
        PtyRuntime rt;
        rt.init_with_spawner(home.path(), spawner.fn());
        auto a = io.block_on(rt.acquire_and_invoke_for_account_with_model(PooledInvoke("a1", "question", 10s)));
        ASSERT_TRUE(a) << a.error().text;
        // The prefix is 38 characters long: 8 for "turn 2: ", 28 for the bracketed title and 2 for
        // ": ". "turn 2" shows that the reminder was typed into the same session, after the empty
        // first turn.
        EXPECT_EQ(a->text.substr(0, 38), "turn 2: [VELLOMAR PROTOCOL REMINDER]: ");
        // The empty attempt and its retry count as one invoke, under the final outcome.
        EXPECT_EQ(rt.metrics().pty_invokes[0].load(), 1u);
        // The reminder quotes the marker, but what is typed (and echoed) can never pair with it.
        const std::string events = read_text(log);
        // Proves that the reminder was logged at all. Without it, the next check, which wants a
        // text to be absent, would pass on an empty log.
        EXPECT_NE(events.find("paste:[VELLOMAR PROTOCOL REMINDER]"), std::string::npos) << events;
        EXPECT_EQ(events.find(std::string("paste:[VELLOMAR PROTOCOL REMINDER]: Your previous response did NOT contain the "
                                          "required sentinel-wrapped answer. The sentinel string is ") +
                              std::string(INTERACTIVE_MARKER)),
                  std::string::npos);
    }
    {
        // The spaces and the capital are deliberate: the value is trimmed and compared without
        // regard to case.
        ScopedEnv no_retry("VELLOMAR_PTY_DISABLE_RETRY", " Yes ");
        // The earlier block logged two submits to this same file, which would spoil the count of
        // submits below.
        std::filesystem::remove(log);
        PtyRuntime rt;
        rt.init_with_spawner(home.path(), spawner.fn());
        auto a = io.block_on(rt.acquire_and_invoke_for_account_with_model(PooledInvoke("a1", "question", 10s)));
        ASSERT_FALSE(a);
        EXPECT_EQ(a.error().text, "pty_runtime: empty payload (session marked unhealthy)");
        EXPECT_EQ(rt.metrics().pty_invokes[1].load(), 1u);
        const std::string events = read_text(log);
        // Looks for a second submit from just past the first one. Finding none means that the
        // question was typed once and no reminder followed.
        EXPECT_EQ(events.find("submit:", events.find("submit:") + 1), std::string::npos) << events;
    }
    {  // Too little time left: no retry.
        // The variable that turns retries off has gone out of scope, so the 1.5 s budget is what
        // prevents the retry here, where 10 s allowed it.
        PtyRuntime rt;
        rt.init_with_spawner(home.path(), spawner.fn());
        auto a = io.block_on(rt.acquire_and_invoke_for_account_with_model(PooledInvoke("a1", "question", 1500ms)));
        ASSERT_FALSE(a);
        EXPECT_EQ(a.error().text, "pty_runtime: empty payload (session marked unhealthy)");
    }
}

// A pooled turn holds no blocking-pool thread while its session boots or its program works: more
// new chats than the pool has threads are all typed and waiting at once, and all are answered once
// the fakes may answer.
TEST(PtyRuntimeRoute, MoreTurnsAtOnceThanThePoolHasThreads) {
    TempHome home;
    const auto log = home / "tui.log";
    const auto gate = home / "gate";
    // The runtime's own spawner: each new chat's session boots on the event loop too.
    SpawnerSettings settings;
    settings.program = tui_fake();
    settings.account_env = [&](const AgentKey&) {
        return std::map<std::string, std::string>{
            {"FAKE_TUI_LOG", log.string()}, {"FAKE_TUI_GATE", gate.string()}, {"CLAUDE_CONFIG_DIR", tui_config_dir()}};
    };
    PtyRuntime rt;
    rt.init(home.path(), settings);
    vellomar::core::Runtime io(1);
    // Four more than the pool's maximum: with 8 threads, 12 turns. If a waiting turn held a
    // thread, the last four prompts could not be typed while the others wait for the gate.
    const int count = static_cast<int>(vellomar::core::blocking_pool().max_threads()) + 4;
    // Counts the prompts typed so far by all the fakes, which share one log. It is the progress
    // measure that decides when the gate file may be created.
    auto typed = [&] {
        const auto text = read_text(log);
        int n = 0;
        for (auto p = text.find("submit:"); p != std::string::npos; p = text.find("submit:", p + 1)) ++n;
        return n;
    };
    // A separate agent per turn gives each its own key and session. With a shared key the turns
    // would queue on one permit, and the prompts could never all be waiting together.
    const auto ended = vellomar::test::run_all_at_once<PooledResult>(
        io, count,
        [&](int i) { return rt.acquire_and_invoke_for_account_with_model(PooledInvoke(fmt::format("a{}", i), "hello", 300s)); },
        typed, [&] { std::ofstream(gate).put('\n'); });
    // On failure the error text takes the answer's place, so a mismatch prints the cause. "turn 1"
    // in each answer shows that no two turns shared a conversation.
    for (const auto& r : ended) EXPECT_EQ(r ? r->text : r.error().text, "turn 1: hello");
    EXPECT_EQ(rt.session_count(), static_cast<std::size_t>(count));
}

TEST(PtyRuntimeRoute, ErrorsAndInvalidation) {
    TempHome home;
    vellomar::core::Runtime io(1);
    PtyRuntime rt;
    rt.init(home.path(), SpawnerSettings{});
    PooledInvoke gemini("a1", "hi", 5s);
    // The pool keys any CLI kind, but the runtime's own spawner turns this one down, and the
    // message shows the layers the error passed through.
    gemini.cli_kind = CliKind::Gemini;
    auto g = io.block_on(rt.acquire_and_invoke_for_account_with_model(std::move(gemini)));
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().text, "pty_runtime: acquire failed: unknown CLI kind: gemini: binary not found");

    FakeSpawner dying{{{"FAKE_TUI_MODE", "die"}}};
    PtyRuntime rt2;
    rt2.init_with_spawner(home.path(), dying.fn());
    auto d = io.block_on(rt2.acquire_and_invoke_for_account_with_model(PooledInvoke("a1", "hi", 5s)));
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().text, "child process exited during invoke (exit_code=None)");
    EXPECT_EQ(rt2.metrics().pty_invokes[2].load(), 1u);
    // The session was taken out of the pool at once.
    EXPECT_EQ(rt2.session_count(), 0u);
    EXPECT_TRUE(looks_like_oauth_expiry("HTTP 401 from upstream"));
    EXPECT_FALSE(looks_like_oauth_expiry("fine"));
}

// A turn the service refused (the program recorded its error and waits for the next message)
// keeps the session and the conversation it holds; a session that died does not stay. An answer
// comes with what its request used, as the transcript's last record of the request says.
TEST(PtyRuntimeRoute, ARefusedTurnKeepsItsSessionAndAnAnswerCarriesItsUsage) {
    TempHome home;
    const auto refuse = home / "refuse";
    home.write("refuse", "");
    FakeSpawner spawner{{{"FAKE_TUI_REFUSE_ONCE", refuse.string()}}};
    vellomar::core::Runtime io(1);
    PtyRuntime rt;
    rt.init_with_spawner(home.path(), spawner.fn());
    auto refused = io.block_on(rt.acquire_and_invoke_for_account_with_model(PooledInvoke("a1", "hello", 10s)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, PooledFailure::Kind::Api);
    ASSERT_TRUE(refused.error().api);
    // 429 is HTTP's "Too Many Requests". The failure carries the status as data, so a caller need
    // not parse the text.
    EXPECT_EQ(refused.error().api->status, 429);
    EXPECT_EQ(rt.session_count(), 1u);
    auto next = io.block_on(rt.acquire_and_invoke_for_account_with_model(PooledInvoke("a1", "again", 10s)));
    ASSERT_TRUE(next) << next.error().text;
    EXPECT_EQ(next->text, "turn 2: again") << "the same session, its conversation kept";
    EXPECT_EQ(*spawner.spawns, 1);
    // One entry, so the answer took one request: 1000 input tokens, 500 read from cache and 20
    // output.
    EXPECT_EQ(next->usage, (std::vector<vellomar::core::TokenUsage>{{1000, 500, 0, 20}}));
}

TEST(PtyRuntimeMode, EnvironmentAndAgentToml) {
    TempHome home;
    struct Case {
        const char* toml;  // nullptr: no agent.toml
        RuntimeMode want;
    };
    // The pool is opt-in, and only a TOML boolean true turns it on. A missing file, a missing key,
    // the string "true" and a file that does not parse all fall back to a fresh spawn instead of
    // raising an error.
    const Case cases[] = {
        {nullptr, RuntimeMode::FreshSpawn},
        {"[model]\npreferred = \"x\"\n", RuntimeMode::FreshSpawn},
        {"[runtime]\npty_pool_enabled = true\n", RuntimeMode::PtyPool},
        {"[runtime]\npty_pool_enabled = false\n", RuntimeMode::FreshSpawn},
        {"[runtime]\npty_pool_enabled = \"true\"\n", RuntimeMode::FreshSpawn},
        {"[runtime\nbroken", RuntimeMode::FreshSpawn},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Folders are numbered by row, so "m2" is the third row, the one that enables the pool.
        // The environment checks below rely on that position: moving rows changes what they test.
        const std::string dir = "agents/m" + std::to_string(n++);
        std::filesystem::create_directories(home / dir);
        if (c.toml) home.write(dir + "/agent.toml", c.toml);
        EXPECT_EQ(runtime_mode_for_agent(home / dir), c.want) << (c.toml ? c.toml : "<none>");
    }
    // Values that merely look affirmative, such as "on" or "y", do not switch the pool off. The
    // ones that do are 1, true and yes, with case and outer spaces ignored.
    for (const char* v : {"on", "2", "", "y"}) {
        ScopedEnv env("VELLOMAR_DISABLE_PTY_POOL", v);
        EXPECT_EQ(runtime_mode_for_agent(home / "agents/m2"), RuntimeMode::PtyPool) << v;
    }
    for (const char* v : {" TRUE ", "1", "yes"}) {
        ScopedEnv env("VELLOMAR_DISABLE_PTY_POOL", v);
        EXPECT_EQ(runtime_mode_for_agent(home / "agents/m2"), RuntimeMode::FreshSpawn) << v;
    }
}

TEST(Spawner, CommandLineEnvironmentAndDirectory) {
    TempHome home;
    home.write("agents/a1/.mcp.json", R"({"mcpServers": {}})");
    // The pooled session's row: Vellomar's own tools allowed, the rest the key's and the files'.
    struct Case {
        std::optional<std::string> model;
        bool bare;
        std::vector<std::string> denied;
        PooledSessionFiles files;
        std::vector<std::string> want;
    };
    // Argument order is part of the expectation: model, bare, allowed tools, denied tools, then
    // files. An absent model drops its flag altogether, denied tools are joined by commas into one
    // argument, and an MCP file brings the strict flag with it. The account never shows up in the
    // arguments.
    const std::vector<Case> cases = {
        {"opus", false, {}, {}, {"--model", "opus", "--allowedTools", "mcp__vellomar"}},
        {std::nullopt, true, {}, {}, {"--bare", "--allowedTools", "mcp__vellomar"}},
        {std::nullopt, false, {"Bash", "WebFetch"}, {}, {"--allowedTools", "mcp__vellomar", "--disallowedTools", "Bash,WebFetch"}},
        {"m", false, {}, {.mcp_config = "/a/.mcp.json", .system_prompt_file = "/tmp/p"},
         {"--model", "m", "--allowedTools", "mcp__vellomar", "--mcp-config", "/a/.mcp.json", "--strict-mcp-config", "--system-prompt-file",
          "/tmp/p"}},
    };
    for (const auto& c : cases) {
        auto k = AgentKey::with_account_and_model("a1", CliKind::Claude, c.bare, "acct", c.model);
        k.disallowed_tools = c.denied;
        EXPECT_EQ(pooled_session_args(k, c.files), c.want);
    }
    const auto log = home / "tui.log";
    SpawnerSettings settings;
    settings.program = tui_fake();
    settings.boot_timeout = 450ms;
    settings.account_env = [&](const AgentKey& k) {
        return std::map<std::string, std::string>{{"FAKE_ACCOUNT", k.account_id.value_or("none")},
                                                  {"FAKE_TUI_LOG", log.string()},
                                                  {"CLAUDE_CONFIG_DIR", tui_config_dir()}};
    };
    auto s = spawn_session_for_key(home.path(), AgentKey::with_account_and_model("a1", CliKind::Claude, true, "acct-7", "m"),
                                   settings);
    ASSERT_TRUE(s) << s.error().message();
    // The fake writes its log as it starts, which on a busy machine can come after the session
    // counts as booted.
    std::string events = read_text(log);
    // Polls for at most 600 * 100 ms, that is 60 s, and stops as soon as the account line appears.
    for (int i = 0; i < 600 && events.find("FAKE_ACCOUNT=") == std::string::npos; ++i) {
        std::this_thread::sleep_for(100ms);
        events = read_text(log);
    }
    // The expected text stops at the opening bracket after --session-id, because the id differs
    // from session to session. The MCP path is the file written into the agent's folder at the
    // top.
    EXPECT_NE(events.find("argv: [--bare] [--model] [m] [--allowedTools] [mcp__vellomar] [--mcp-config] [" +
                          (home / "agents/a1/.mcp.json").string() + "] [--strict-mcp-config] [--session-id] ["),
              std::string::npos)
        << events;
    // The account travels in the environment, which the account_env callback builds from the key.
    EXPECT_NE(events.find("FAKE_ACCOUNT=acct-7"), std::string::npos);
    (*s)->shutdown();
}

// The agent's system prompt reaches the program in an owner-only file, never on its command line,
// and the file goes with the session.
TEST(Spawner, SystemPromptGoesInAnOwnerOnlyFileThatEndsWithTheSession) {
    TempHome home;
    std::filesystem::create_directories(home / "agents/a1");
    const auto log = home / "tui.log";
    SpawnerSettings settings;
    settings.program = tui_fake();
    settings.account_env = [&](const AgentKey&) {
        return std::map<std::string, std::string>{{"FAKE_TUI_LOG", log.string()}, {"CLAUDE_CONFIG_DIR", tui_config_dir()}};
    };
    auto k = key();
    k.system_prompt = "You are Ada, the agent of this test.";
    auto s = spawn_session_for_key(home.path(), k, settings);
    ASSERT_TRUE(s) << s.error().message();
    std::string events = read_text(log);
    for (int i = 0; i < 600 && events.find("argv: ") == std::string::npos; ++i) {
        std::this_thread::sleep_for(100ms);
        events = read_text(log);
    }
    EXPECT_EQ(events.find("You are Ada"), std::string::npos) << events;
    const std::string flag = "[--system-prompt-file] [";
    const auto at = events.find(flag);
    ASSERT_NE(at, std::string::npos) << events;
    // Cuts the path out of the logged arguments. The flag text is 24 characters long, so with a
    // match at 100 the path starts at 124 and runs up to the next closing bracket.
    const auto from = at + flag.size();
    const std::filesystem::path file = events.substr(from, events.find(']', from) - from);
    EXPECT_EQ(read_text(file), k.system_prompt);
    // An exact comparison: read and write for the owner, with no bit set for group or others.
    EXPECT_EQ(std::filesystem::status(file).permissions(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    (*s)->shutdown();
    // Drops the test's reference to the session as well, so the file is looked for only after both
    // the shutdown and this release.
    s->reset();
    EXPECT_FALSE(std::filesystem::exists(file));
}

// A settings file made a link to a file outside (a secret of the gateway's user) is left alone: its
// target is never copied into the agent's folder.
TEST(Spawner, SettingsRepairLeavesALinkAlone) {
    TempHome home;
    const std::string secret = R"({"disabledMcpjsonServers": ["vellomar"], "token": "sk-secret-outside"})";
    home.write("outside/secret.json", secret);
    std::filesystem::permissions(home / "outside/secret.json", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::filesystem::create_directories(home / "agents/a1/.claude");
    const auto settings = home / "agents/a1/.claude/settings.local.json";
    std::filesystem::create_symlink(home / "outside/secret.json", settings);
    vellomar::log::Capture logs;
    // False means that nothing was repaired, even though the link's target does list the server as
    // disabled. The checks after it show the link still in place and the target unchanged.
    EXPECT_FALSE(repair_disabled_vellomar_server(home / "agents/a1"));
    EXPECT_TRUE(std::filesystem::is_symlink(settings));
    EXPECT_EQ(read_text(home / "outside/secret.json"), secret);
    EXPECT_TRUE(logs.contains("settings.local.json is a symbolic link"));
    // A plain file is still repaired.
    std::filesystem::remove(settings);
    home.write("agents/a1/.claude/settings.local.json", R"({"disabledMcpjsonServers": ["vellomar", "x"]})");
    EXPECT_TRUE(repair_disabled_vellomar_server(home / "agents/a1"));
    // The repair removes one name and keeps the rest of the list: "x" was disabled by someone
    // else's choice and must stay so.
    EXPECT_NE(read_text(settings).find("\"x\""), std::string::npos);
    EXPECT_EQ(read_text(settings).find("vellomar"), std::string::npos);
}

// Where the print routes and the doctor find the program, the pool does: PATH first, then the
// install places under the user's home.
TEST(Spawner, FindsTheProgramWhereThePrintRoutesDo) {
    TempHome home;
    std::filesystem::create_directories(home / "agents/a1");
    std::filesystem::create_directories(home / "on-path");
    std::filesystem::create_directories(home / ".local/bin");
    ScopedEnv path("PATH", (home / "on-path").string() + ":/usr/bin:/bin");
    // The program is left unset on purpose, which makes the spawner search for it.
    SpawnerSettings settings;
    settings.account_env = [](const AgentKey&) { return std::map<std::string, std::string>{{"CLAUDE_CONFIG_DIR", tui_config_dir()}}; };
    // The order matters. In the first round the link exists only under the home folder, so the
    // fallback is what finds it. In the second both links exist, and the one on PATH has to win.
    for (const char* where : {".local/bin", "on-path"}) {
        std::filesystem::create_symlink(tui_fake(), home / where / "claude");
        EXPECT_EQ(vellomar::core::which_claude(), (home / where / "claude").string());
        auto s = spawn_session_for_key(home.path(), key(), settings);
        ASSERT_TRUE(s) << where << ": " << s.error().message();
        (*s)->shutdown();
    }
}

}  // namespace
