#include "core/config_file.hpp"
#include "core/metrics.hpp"
#include "core/runtime.hpp"
#include "core/sqlite.hpp"
#include "gateway/assembly/finalizer_service.hpp"
#include "gateway/assembly/services.hpp"
#include "gateway/gvu/version_store.hpp"
#include "gateway/runner/claude_runner.hpp"
#include "gateway/runner/runner_context.hpp"
#include "memory/wiki/trust_store.hpp"
#include "support/log_level.hpp"
#include "support/temp_home.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

namespace ga = vellomar::gateway::assembly;
namespace wiki = vellomar::memory::wiki;
using namespace std::chrono_literals;

// Runs a service's start the way the gateway does, counting the loops it spawns so a test can
// stop them and wait for them to end.
struct Harness {
    explicit Harness(const std::filesystem::path& home) {
        ctx.executor = rt.io().get_executor();
        ctx.home = home;
        ctx.config = std::make_shared<const vellomar::core::tree::Node>(vellomar::core::read_config_file(home));
        ctx.stop = stop.get_token();
        ctx.metrics = std::make_shared<vellomar::core::MetricsRegistry>();
        ctx.citations = vellomar::memory::wiki::CitationTracker::for_turns();
        ctx.trust = std::make_shared<vellomar::memory::wiki::TrustStoreSlot>();
        ctx.spawn = [this](std::string_view name, std::function<boost::asio::awaitable<void>()> body) {
            spawned.emplace_back(name);
            running.fetch_add(1);
            auto task = [this, body = std::move(body)]() -> boost::asio::awaitable<void> {
                co_await body();
                running.fetch_sub(1);
            };
            boost::asio::co_spawn(ctx.executor, std::move(task), boost::asio::detached);
        };
    }
    ~Harness() {
        stop.request_stop();
        wait_until([&] { return running.load() == 0; });
    }
    void start(ga::GatewayService& service) { rt.block_on(service.start(ctx)); }
    static bool wait_until(const std::function<bool()>& done) {
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
        return done();
    }

    vellomar::core::Runtime rt{2};
    std::stop_source stop;
    std::atomic<int> running{0};
    std::vector<std::string> spawned;
    ga::ServiceContext ctx;
};

class WikiTrustService : public ::testing::Test {
protected:
    vellomar::test::TempHome home;
    vellomar::test::InfoLogs info;
};

// The janitor slots in as the service's one argument: its loop runs over the agents' wikis and
// keeps its last run in the process-wide trust store, which takes config.toml's settings.
TEST_F(WikiTrustService, SetsUpTheProcessWideStoreAndRunsAGivenJanitor) {
    home.write("config.toml", "[wiki.trust_feedback]\nper_conversation_cap = 0.2\ndaily_signal_limit = 5\n");
    home.write("agents/nimo/wiki/entities/me.md", "---\ntitle: Me\n---\nI help.\n");
    std::atomic<int> passes{0};
    std::shared_ptr<wiki::WikiTrustStore> handed;
    auto janitor = [&](std::shared_ptr<wiki::WikiTrustStore> store, const vellomar::core::tree::Node&) {
        handed = store;
        ga::WikiJanitorOps ops;
        ops.prune_retention = []() -> std::expected<std::array<std::uint64_t, 3>, std::string> {
            return std::array<std::uint64_t, 3>{0, 0, 0};
        };
        ops.run_once = [&](const std::filesystem::path&, const std::string& agent) {
            if (agent == "nimo") passes.fetch_add(1);
            return std::array<std::uint64_t, 3>{0, 0, 0};
        };
        return ops;
    };
    vellomar::log::Capture logs;
    {
        Harness h(home.path());
        auto service = ga::wiki_trust_service(janitor, 1h);
        h.start(*service);
        auto store = h.ctx.trust->get();
        ASSERT_TRUE(store);
        EXPECT_EQ(handed, store);
        EXPECT_EQ(store->config().per_conversation_cap, 0.2);
        ASSERT_TRUE(Harness::wait_until([&] {
            auto stored = store->meta_get("last_janitor_run_at");
            return stored && stored->has_value();
        }));
        EXPECT_EQ(passes.load(), 1);
    }
    EXPECT_TRUE(logs.contains(
        "Wiki trust store initialized path=" + (home / "wiki_trust.db").string() + " cap=0.2 archive_threshold=0.1 daily_limit=5"))
        << ::testing::PrintToString(logs.lines());
}

TEST_F(WikiTrustService, AStoreThatCannotOpenLeavesTrustFeedbackAndTheJanitorOff) {
    std::filesystem::create_directories(home / "wiki_trust.db" / "in-the-way");
    bool janitor_built = false;
    auto janitor = [&](std::shared_ptr<wiki::WikiTrustStore>, const vellomar::core::tree::Node&) {
        janitor_built = true;
        return ga::WikiJanitorOps{};
    };
    vellomar::log::Capture logs;
    Harness h(home.path());
    auto service = ga::wiki_trust_service(janitor);
    h.start(*service);
    EXPECT_FALSE(h.ctx.trust->get());
    EXPECT_FALSE(janitor_built);
    EXPECT_EQ(h.running.load(), 0);
    EXPECT_TRUE(logs.contains("Wiki trust store init failed — trust feedback disabled path=" + (home / "wiki_trust.db").string()))
        << ::testing::PrintToString(logs.lines());
}

// A build without the janitor's work still runs its loop: a pass keeps its time in the store, so
// the day's rhythm survives restarts once the work comes.
TEST_F(WikiTrustService, WithoutAJanitorTheLoopStillRunsAndKeepsItsTime) {
    home.write("agents/nimo/wiki/entities/me.md", "---\ntitle: Me\n---\nI help.\n");
    Harness h(home.path());
    auto service = ga::wiki_trust_service();
    h.start(*service);
    EXPECT_EQ(h.spawned, (std::vector<std::string>{"wiki janitor"}));
    auto store = h.ctx.trust->get();
    ASSERT_TRUE(store);
    EXPECT_TRUE(Harness::wait_until([&] {
        auto stored = store->meta_get("last_janitor_run_at");
        return stored && stored->has_value();
    }));
}

// The pusher runs beside the janitor only when a peer survives the filter.
TEST_F(WikiTrustService, TheFederationPusherStartsOnlyWithAPeer) {
    for (const auto& [peers, spawned] : {std::pair{"[\"https://localhost:9\"]", std::vector<std::string>{"wiki janitor"}},
                                        std::pair{"[\"https://peer.example.org\"]",
                                                  std::vector<std::string>{"wiki janitor", "wiki trust federation pusher"}}}) {
        vellomar::test::TempHome here;
        here.write("config.toml", fmt::format("[wiki.trust_feedback.federation]\nenabled = true\npeers = {}\n", peers));
        Harness h(here.path());
        auto service = ga::wiki_trust_service(ga::wiki_janitor_factory(), 1h);
        h.start(*service);
        EXPECT_EQ(h.spawned, spawned) << peers;
    }
}

// Turns run by the gateway carry the agent's wiki; a turn with an id records the injected pages
// as its citations, a turn without one records none.
TEST(TurnWikiService, TurnsGetTheWikiAndCiteItsPagesPerTurn) {
    vellomar::test::TempHome home;
    home.write("agents/nimo/wiki/entities/me.md", "---\ntitle: Me\nlayer: identity\n---\nI help.\n");
    vellomar::agent::LoadedAgent agent;
    agent.dir = home / "agents/nimo";
    Harness h(home.path());
    h.ctx.runner = std::make_shared<vellomar::gateway::runner::RunnerContext>();
    auto service = ga::turn_wiki_service(20ms);
    h.start(*service);
    EXPECT_EQ(h.spawned, (std::vector<std::string>{"citation clean-up"})) << "the tracker's periodic clean-up runs";

    namespace cr = vellomar::gateway::runner;
    const std::string section = "# Wiki Knowledge\n### Wiki — identity\n\n## Me\n\nI help.";
    const auto& hooks = h.ctx.runner->prompt;
    EXPECT_NE(cr::build_system_prompt(agent, std::nullopt, hooks).find(section), std::string::npos);
    EXPECT_NE(cr::build_system_prompt(agent, cr::PromptContext{"nimo", "turn-1", "s-1"}, hooks).find(section), std::string::npos);
    EXPECT_EQ(cr::build_system_prompt(agent, std::nullopt, cr::TurnPromptHooks{}).find(section), std::string::npos)
        << "another runner's turns are not given this gateway's wiki";
    const auto cited = h.ctx.citations->drain("turn-1");
    ASSERT_EQ(cited.size(), 1u);
    EXPECT_EQ(cited[0].page_path, "entities/me.md");
    EXPECT_EQ(cited[0].agent_id, "nimo");
    EXPECT_EQ(cited[0].session_id, std::optional<std::string>("s-1"));
}

// The gateway sweeps expired observations at start and then every period.
TEST(ObservationFinalizerService, SweepsAtStartAndEveryPeriod) {
    namespace gvu = vellomar::gateway::gvu;
    vellomar::test::TempHome home;
    home.write("agents/nimo/SOUL.md", "# Nimo\n");
    auto store = gvu::VersionStore::with_crypto(home / "evolution.db", std::nullopt);
    const auto now = vellomar::core::now_utc();
    auto expired = [&](std::string id) {
        gvu::SoulVersion v;
        v.version_id = std::move(id);
        v.agent_id = "nimo";
        v.applied_at = now - 100h;
        v.observation_end = now - 1h;
        ASSERT_TRUE(store.record_version(v));
    };
    expired("first");
    Harness h(home.path());
    auto service = ga::observation_finalizer_service(30ms);
    h.start(*service);
    EXPECT_EQ(h.spawned, (std::vector<std::string>{"observation finalizer"}));
    // Without a prediction log the versions stay observing; once it exists, the quiet agent's
    // change is past 72 hours and is confirmed by a later sweep.
    auto db = vellomar::core::Db::open(home / "prediction.db");
    ASSERT_TRUE(db->exec("CREATE TABLE prediction_log (id INTEGER PRIMARY KEY, agent_id TEXT NOT NULL, user_id TEXT NOT NULL, "
                         "composite_error REAL NOT NULL, category TEXT NOT NULL, timestamp TEXT NOT NULL)"));
    expired("second");
    EXPECT_TRUE(Harness::wait_until([&] {
        auto history = store.get_history("nimo", 5);
        return history.size() == 2 && std::ranges::all_of(history, [](const auto& v) { return v.status == gvu::VersionStatus::Confirmed; });
    }));
}

}  // namespace
