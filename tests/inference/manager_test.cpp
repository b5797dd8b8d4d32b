// Mode selection with test doubles of the exo client and the llamafile manager, and a clock moved
// by hand.
#include "inference/manager.hpp"

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "inference/engine.hpp"

#include <gtest/gtest.h>

using namespace vellomar;
using namespace vellomar::inference;
using namespace std::chrono_literals;

namespace {

// Keeps apart what the next check will find and what the last one found, as status() answers from
// the stored result without checking again. That gap lets a test change the cluster's health
// without the manager knowing yet.
struct FakeExo final : ExoClient {
    explicit FakeExo(ExoConfig c) : config_(std::move(c)) {}
    const ExoConfig& config() const override { return config_; }
    boost::asio::awaitable<bool> health_check() override {
        ++checks;
        // A failed check also wipes the address, so the manager cannot go on handing out the
        // address of a cluster that has gone.
        health = {healthy_next, healthy_next ? answering : ""};
        co_return healthy_next;
    }
    ExoHealth status() const override { return health; }
    ExoConfig config_;
    bool healthy_next = true;
    std::string answering = "http://127.0.0.1:9/";
    ExoHealth health;
    int checks = 0;
};

// start() and is_healthy() are independent here: a successful start leaves healthy false, so the
// next selection starts the server again unless the test sets it.
struct FakeLlamafile final : LlamafileServer {
    explicit FakeLlamafile(LlamafileConfig c) : config_(std::move(c)) {}
    const LlamafileConfig& config() const override { return config_; }
    boost::asio::awaitable<bool> is_healthy() override {
        ++health_checks;
        co_return healthy;
    }
    boost::asio::awaitable<InferenceResult<void>> start() override {
        // Counted before the failure branch, so failed attempts are included.
        ++starts;
        if (start_fails) co_return std::unexpected(InferenceError::config("No llamafile specified"));
        co_return InferenceResult<void>{};
    }
    std::string api_base_url() const override { return "http://127.0.0.1:8079/v1"; }
    LlamafileConfig config_;
    bool healthy = false;
    bool start_fails = false;
    int health_checks = 0, starts = 0;
};

class Manager : public ::testing::Test {
protected:
    // exo_endpoint is read here, so a test that wants another address has to set it before the
    // call.
    InferenceManager make(bool exo, bool llamafile) {
        InferenceConfig config;
        if (exo) {
            config.exo = ExoConfig{};
            config.exo->enabled = true;
            config.exo->endpoint = exo_endpoint;
        }
        if (llamafile) {
            config.llamafile = LlamafileConfig{};
            config.llamafile->enabled = true;
        }
        ManagerDeps deps;
        // The fake is shared between manager and fixture, so a test can steer it after
        // construction. Until the manager calls the factory, exo_ is null.
        deps.make_exo = [this](const ExoConfig& c) { return exo_ = std::make_shared<FakeExo>(c); };
        deps.make_llamafile = [this](const LlamafileConfig& c) { return llama_ = std::make_shared<FakeLlamafile>(c); };
        // Reads the member on each call, so adding to now moves the manager's time. The lambda
        // holds the fixture's address, and the manager must not outlive it.
        deps.clock = [this] { return now; };
        return InferenceManager(config, deps);
    }
    template <class T>
    T run(boost::asio::awaitable<T> a) {
        return rt.block_on(std::move(a));
    }
    core::Runtime rt{1};
    core::MonoTime now{};
    std::string exo_endpoint = "http://127.0.0.1:9/";
    std::shared_ptr<FakeExo> exo_;
    std::shared_ptr<FakeLlamafile> llama_;
};

TEST_F(Manager, NothingConfiguredIsCloudOnly) {
    auto m = make(false, false);
    EXPECT_EQ(run(m.init()), InferenceMode::CloudOnly);
    EXPECT_EQ(run(m.get_api_base_url()), std::nullopt);
    EXPECT_EQ(run(m.status()).exo_healthy, false);
}

TEST_F(Manager, ExoFirstThenLlamafile) {
    auto m = make(true, true);
    EXPECT_EQ(run(m.init()), InferenceMode::ExoCluster);
    // The address that answered ends in a slash, which is not doubled when v1 is appended.
    EXPECT_EQ(run(m.get_api_base_url()), "http://127.0.0.1:9/v1");
    EXPECT_EQ(llama_->health_checks, 0) << "a healthy cluster ends the selection";

    exo_->healthy_next = false;
    // The clock never moves in this test, so each select_best_mode() is seen to choose anew and
    // not from the kept decision.
    EXPECT_EQ(run(m.select_best_mode()), InferenceMode::Llamafile) << "not healthy: the server is started";
    EXPECT_EQ(llama_->starts, 1);
    llama_->start_fails = true;
    EXPECT_EQ(run(m.select_best_mode()), InferenceMode::CloudOnly);
    llama_->healthy = true;
    EXPECT_EQ(run(m.select_best_mode()), InferenceMode::Llamafile);
    // The two starts are the successful one and the one made to fail; the third selection found
    // the server healthy and skipped starting.
    EXPECT_EQ(llama_->starts, 2) << "a healthy server is not started again";
}

TEST_F(Manager, AnEmptyPrimaryEndpointSkipsExoButStatusStillChecks) {
    exo_endpoint = "";
    auto m = make(true, false);
    EXPECT_EQ(run(m.init()), InferenceMode::CloudOnly);
    EXPECT_EQ(exo_->checks, 0);
    // The fake is healthy by default and status() asks it regardless of the endpoint, so the
    // report can say healthy while the mode is CloudOnly.
    EXPECT_TRUE(run(m.status()).exo_healthy);
    EXPECT_EQ(exo_->checks, 1);
}

TEST_F(Manager, TheDecisionIsKeptFor30Seconds) {
    auto m = make(true, false);
    EXPECT_EQ(run(m.init()), InferenceMode::ExoCluster);
    exo_->healthy_next = false;
    now += 10s;
    EXPECT_EQ(run(m.current_mode()), InferenceMode::ExoCluster);
    // The time is now 10 + 20 = 30 s after init(). The check count stays at the one made by
    // init(); one second later the decision is stale and a second check is made.
    now += 20s;
    EXPECT_EQ(run(m.current_mode()), InferenceMode::ExoCluster) << "exactly 30 s is still fresh";
    EXPECT_EQ(exo_->checks, 1);
    now += 1s;
    EXPECT_EQ(run(m.current_mode()), InferenceMode::CloudOnly);
    EXPECT_EQ(exo_->checks, 2);
}

TEST_F(Manager, StatusRunsBothChecksWithoutReselecting) {
    auto m = make(true, true);
    EXPECT_EQ(run(m.init()), InferenceMode::ExoCluster);
    exo_->healthy_next = false;
    const auto s = run(m.status());
    EXPECT_EQ(s.current_mode, InferenceMode::ExoCluster);
    EXPECT_FALSE(s.exo_healthy);
    EXPECT_FALSE(s.llamafile_healthy);
    // One check from init() and one from status(). The llamafile server is first asked by
    // status(), because the healthy cluster had ended the selection.
    EXPECT_EQ(exo_->checks, 2);
    EXPECT_EQ(llama_->health_checks, 1);
    // The failed check cleared the cluster's health: no address, while the cached mode stays.
    EXPECT_EQ(run(m.get_api_base_url()), std::nullopt);
    EXPECT_EQ(run(m.current_mode()), InferenceMode::ExoCluster);
}

TEST_F(Manager, StandInsOfThisBuildAreUnhealthy) {
    InferenceConfig config;
    config.exo = ExoConfig{};
    config.exo->enabled = true;
    config.exo->endpoint = "http://127.0.0.1:1";
    config.llamafile = LlamafileConfig{};
    config.llamafile->enabled = true;
    log::Capture logs;
    InferenceManager first(config, with_default_clients({}));
    InferenceManager second(config, with_default_clients({}));
    EXPECT_EQ(run(first.init()), InferenceMode::CloudOnly);
    // This manager was never initialised, so it has to answer without an address and not fail.
    EXPECT_EQ(run(second.get_api_base_url()), std::nullopt);
    std::size_t exo = 0, llamafile = 0;
    for (const auto& l : logs.lines()) {
        // The comparison adds 0 or 1, which makes this a count of matching lines.
        exo += l.find("exo cluster client is not part of this build yet") != std::string::npos;
        llamafile += l.find("llamafile manager is not part of this build yet") != std::string::npos;
    }
    // Two managers share one process, so a notice logged per manager would give 2. Zero passes as
    // well.
    EXPECT_LE(exo, 1u);
    EXPECT_LE(llamafile, 1u);
}

}  // namespace
