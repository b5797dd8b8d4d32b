#include "core/async.hpp"
#include "core/runtime.hpp"
#include "gateway/assembly/context.hpp"
#include "gateway/assembly/start.hpp"
#include "gateway/assembly/steps.hpp"
#include "support/temp_home.hpp"
#include "gateway/bots/registry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>
#include <memory>
#include <optional>
#include <string>

namespace {

namespace ga = vellomar::gateway::assembly;
namespace ch = vellomar::gateway::bots;
using StepResult = boost::asio::awaitable<vellomar::core::Result<void>>;

struct Recorder {
    std::vector<std::string> events;

    ga::GatewayStep step(std::string name, bool fails = false, bool has_stop = true) {
        ga::GatewayStep s;
        s.name = name;
        s.start = [this, name, fails](ga::GatewayContext&) -> StepResult {
            events.push_back("start " + name);
            if (fails) co_return vellomar::core::fail(vellomar::core::Error::gateway(name + " failed"));
            co_return vellomar::core::Result<void>{};
        };
        if (has_stop)
            s.stop = [this, name](ga::GatewayContext&) -> boost::asio::awaitable<void> {
                events.push_back("stop " + name);
                co_return;
            };
        return s;
    }
};

// The table's contract: starts in order, stops what started (the failed step included) in
// reverse, after the last step or after the one that failed, whose error is the result; steps
// after a failure never start.
TEST(GatewaySteps, StartInOrderStopInReverseAndEndAtTheFirstFailure) {
    vellomar::core::Runtime rt(1);
    struct Case {
        int failing;  // -1: none
        std::vector<std::string> want;
        std::string error;
    };
    const std::vector<Case> cases = {
        {-1, {"start a", "start b", "start c", "stop c", "stop a"}, ""},
        {1, {"start a", "start b", "stop a"}, "gateway error: b failed"},
        {0, {"start a", "stop a"}, "gateway error: a failed"},  // it may have left part of its work running
    };
    for (const auto& c : cases) {
        Recorder r;
        std::vector<ga::GatewayStep> steps = {r.step("a", c.failing == 0), r.step("b", c.failing == 1, false),
                                              r.step("c", c.failing == 2)};
        ga::GatewayContext ctx;
        auto result = rt.block_on(ga::run_steps(steps, ctx));
        EXPECT_EQ(r.events, c.want) << c.failing;
        if (c.error.empty()) {
            EXPECT_TRUE(result);
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().to_string(), c.error);
        }
    }
}

// A lane's steps run beside the table's, in their own order, and are done before the step that
// waits for the lanes; a lane's failure ends the start there, and what started stops, last
// started first.
TEST(GatewaySteps, LanesRunBesideTheTableAndAreJoined) {
    vellomar::core::Runtime rt(1);
    for (const bool lane_fails : {false, true}) {
        SCOPED_TRACE(lane_fails);
        Recorder r;
        auto lane = [&](std::string name, bool fails) {
            auto s = r.step(name, fails);
            s.lane = "x";
            return s;
        };
        auto join = r.step("join");
        join.waits_for_lanes = true;
        std::vector<ga::GatewayStep> steps = {r.step("a"), lane("l1", false), lane("l2", lane_fails), r.step("b"), join,
                                              r.step("c")};
        ga::GatewayContext ctx;
        auto result = rt.block_on(ga::run_steps(steps, ctx));
        auto at = [&](std::string_view e) { return std::find(r.events.begin(), r.events.end(), e) - r.events.begin(); };
        const auto n = static_cast<std::ptrdiff_t>(r.events.size());
        EXPECT_LT(at("start a"), at("start l1"));
        EXPECT_LT(at("start l1"), at("start l2"));
        ASSERT_LT(at("start b"), n);
        ASSERT_LT(at("start l2"), n);
        if (lane_fails) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().to_string(), "gateway error: l2 failed");
            EXPECT_EQ(at("start join"), n) << "the step after a failed lane never starts";
            EXPECT_EQ(at("start c"), n);
        } else {
            EXPECT_TRUE(result);
            EXPECT_LT(at("start l2"), at("start join"));
            EXPECT_LT(at("start join"), at("start c"));
        }
        // Stops in the reverse of the order the steps started in.
        std::vector<std::string> starts, stops;
        for (const auto& e : r.events) {
            if (e.starts_with("start ")) starts.push_back(e.substr(6));
            if (e.starts_with("stop ")) stops.push_back(e.substr(5));
        }
        std::reverse(starts.begin(), starts.end());
        EXPECT_EQ(stops, starts);
    }
}

// The production table: the socket is bound before anything else, the sign-in's two stores come
// first, then the flag from which the dashboard's page and its sign-in serve, then the other
// stores the gateway cannot run without with the reply context and the channels before the ready
// flag, the stores whose first use can wait after it, and serving is the last step.
TEST(GatewaySteps, ProductionOrder) {
    std::vector<std::string> names;
    for (const auto& s : ga::gateway_steps()) names.push_back(s.name);
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.front(), "Listening socket");
    EXPECT_EQ(names.back(), "Serving");
    auto at = [&](std::string_view n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
    const std::vector<std::string_view> order = {"Background tasks", "Store opening",   "Log channel",     "Environment",
                                                 "Users and tokens", "Token key",      "Sign-in",         "Home check",      "Cost telemetry",
                                                 "First-run set-up", "Token key file",  "Start banner",    "Redaction pipeline", "Sessions",
                                                 "Event channel",    "Agent registry",  "PTY runtime",     "Reply context",   "Cron store",
                                                 "Cron scheduler",   ch::TELEGRAM,       ch::DISCORD,       ch::LINE,          "First run in place",
                                                 "Heartbeat scheduler",
                                                 "Account health probe", "Update checker", "Ready",           "Task board", "Audit self-test", "Agent file guards",
                                                 "Wiki trust store", "Prediction engine", "GVU evolution loop", "Reply learning",
                                                 "Memory decay",     "MCP paths",       "Agent dispatcher"};
    for (std::size_t i = 0; i + 1 < order.size(); ++i) {
        ASSERT_LT(at(order[i]), static_cast<std::ptrdiff_t>(names.size())) << order[i];
        EXPECT_LT(at(order[i]), at(order[i + 1])) << order[i] << " before " << order[i + 1];
    }
    // The first run puts its files in place beside the steps up to the services that run turns;
    // the banner waits for it, and the registry took its agent from the staged files.
    const auto steps = ga::gateway_steps();
    EXPECT_EQ(steps[at("First-run set-up")].lane, "first run");
    EXPECT_TRUE(steps[at("Agent registry")].lane.empty());
    EXPECT_TRUE(steps[at("Users and tokens")].joins.empty());
    EXPECT_EQ(steps[at("First run in place")].joins, std::vector<std::string>{"first run"});
    // The sign-in waits for the token key, not for the first run; the banner waits for both.
    EXPECT_TRUE(steps[at("Token key")].lane.empty());
    EXPECT_TRUE(steps[at("Sign-in")].lane.empty());
    EXPECT_TRUE(steps[at("Sign-in")].joins.empty());
    EXPECT_FALSE(steps[at("Sign-in")].waits_for_lanes);
    EXPECT_EQ(steps[at("Start banner")].lane, "banner");
    // A new key's file reaches the disk beside the steps after the sign-in, and before Ready.
    EXPECT_EQ(steps[at("Token key file")].lane, "token key");
    EXPECT_TRUE(steps[at("Ready")].waits_for_lanes);
    // The board opens beside the first requests; the dispatcher takes the message queue it opened.
    EXPECT_EQ(steps[at("Task board")].lane, "task board");
    EXPECT_EQ(steps[at("Agent dispatcher")].joins, std::vector<std::string>{"task board"});
}

}  // namespace

// A step that joins named lanes waits for those alone; the others go on beside it and are joined
// by the step that waits for every lane.
TEST(GatewaySteps, AStepJoiningNamedLanesLeavesTheOthersRunning) {
    vellomar::core::Runtime rt(1);
    Recorder r;
    // The slow lane's step ends only once the table has gone past the named join.
    auto past_join = std::make_shared<vellomar::core::Doorbell>();
    auto passed = std::make_shared<std::atomic<bool>>(false);
    ga::GatewayStep slow;
    slow.name = "slow";
    slow.lane = "slow";
    slow.start = [&r, past_join, passed](ga::GatewayContext&) -> StepResult {
        while (!passed->load()) co_await vellomar::core::sleep_for(std::chrono::hours(1), std::stop_token{}, *past_join);
        r.events.push_back("end slow");
        co_return vellomar::core::Result<void>{};
    };
    auto quick = r.step("quick");
    quick.lane = "quick";
    auto named = r.step("named");
    named.joins = {"quick"};
    ga::GatewayStep after;
    after.name = "after";
    after.start = [&r, past_join, passed](ga::GatewayContext&) -> StepResult {
        r.events.push_back("start after");
        passed->store(true);
        past_join->ring();
        co_return vellomar::core::Result<void>{};
    };
    auto all = r.step("all");
    all.waits_for_lanes = true;
    std::vector<ga::GatewayStep> steps = {slow, quick, named, after, all};
    ga::GatewayContext ctx;
    ASSERT_TRUE(rt.block_on(ga::run_steps(steps, ctx)));
    auto at = [&](std::string_view e) { return std::find(r.events.begin(), r.events.end(), e) - r.events.begin(); };
    EXPECT_LT(at("start quick"), at("start named"));
    EXPECT_LT(at("start after"), at("end slow"));
    EXPECT_LT(at("end slow"), at("start all"));
}

// What the start hands in to run after the sign-in flag (a first run's files) waits for it
// without holding a thread, runs once it is set, and what comes after the flag runs at once.
TEST(StoreOpenings, AJobHandedInRunsOnceTheSignInFlagIsSet) {
    vellomar::test::TempHome home;
    auto openings = ga::open_stores_ahead(home.path());
    std::promise<void> first, second;
    auto first_ran = first.get_future(), second_ran = second.get_future();
    ga::after_sign_in(*openings, [&first] { first.set_value(); });
    // Only a job that runs too early can fail this, and no load makes that happen.
    EXPECT_EQ(first_ran.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    ga::sign_in_reached(*openings);
    EXPECT_EQ(first_ran.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    ga::after_sign_in(*openings, [&second] { second.set_value(); });
    EXPECT_EQ(second_ran.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    ga::wait(*openings);
}

// Left to the caller, nothing opens until it runs the openings; users.db then opens on its thread
// before it returns, which is once the sign-in flag is set, and the rest opens after that.
TEST(StoreOpenings, RunByTheCallerTheyOpenThereAndReturnOnceTheFlagIsSet) {
    vellomar::test::TempHome home;
    auto openings = ga::open_stores_ahead(home.path(), {}, ga::OpeningsRun::ByCaller);
    // Only openings that start on their own can fail this, and no load makes that happen.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(std::filesystem::exists(home / "users.db"));
    std::atomic<bool> flag_set{false};
    std::thread flag([&] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!std::filesystem::exists(home / "users.db") && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        flag_set = true;
        ga::sign_in_reached(*openings);
    });
    ga::run_openings(*openings);
    EXPECT_TRUE(flag_set);
    flag.join();
    ga::wait(*openings);
    EXPECT_TRUE(std::filesystem::exists(home / "users.db"));
    EXPECT_TRUE(std::filesystem::exists(home / "sessions.db"));
}

// The home check runs once the sign-in flag is set, after the sign-in's stores and before
// anything else: while it runs nothing else opens or runs, and a refusal keeps it all from
// happening (a job handed in even after it included) and is given as the openings' own.
TEST(StoreOpenings, TheHomeCheckComesBeforeAnythingAfterTheSignInAndItsRefusalStopsIt) {
    for (const bool refuses : {true, false}) {
        vellomar::test::TempHome home;
        std::promise<std::optional<std::string>> answer;
        auto answered = answer.get_future().share();
        std::atomic<bool> checking{false};
        std::atomic<int> ran{0};
        auto openings = ga::open_stores_ahead(home.path(), {[&ran] { ++ran; }}, ga::OpeningsRun::OnPool, [&checking, answered] {
            checking = true;
            return answered.get();
        });
        ga::after_sign_in(*openings, [&ran] { ++ran; });
        ga::sign_in_reached(*openings);
        for (int i = 0; i < 60'000 && !checking; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(checking);
        EXPECT_TRUE(std::filesystem::exists(home / "users.db"));
        // Only what runs before the check's answer can fail this, and no load makes that happen.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(ran, 0);
        EXPECT_FALSE(std::filesystem::exists(home / "sessions.db"));
        answer.set_value(refuses ? std::optional<std::string>("not yours") : std::nullopt);
        ga::wait(*openings);
        ga::after_sign_in(*openings, [&ran] { ++ran; });
        if (refuses) {
            // Past the wait every job would have been posted: none was.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            EXPECT_EQ(ran, 0);
            EXPECT_EQ(ga::home_refusal(*openings), std::optional<std::string>("not yours"));
            for (const char* store : {"sessions.db", "cron_tasks.db", "chat_inbox.db"})
                EXPECT_FALSE(std::filesystem::exists(home / store)) << store;
        } else {
            for (int i = 0; i < 60'000 && ran < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            EXPECT_EQ(ran, 3);
            EXPECT_FALSE(ga::home_refusal(*openings));
            EXPECT_TRUE(std::filesystem::exists(home / "sessions.db"));
        }
    }
}
