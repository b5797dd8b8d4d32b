#include "core/sqlite.hpp"
#include "gateway_assembly/gateway_process.hpp"

#include <chrono>
#include <thread>

namespace {

using namespace gatest;
using vellomar::test::TempHome;

// A first start seeds the trust store from the pages' front matter, runs the janitor over them,
// and the federation route merges a peer's push once the store is open; the secret stays out of
// the log.
TEST(GatewayProcess, WikiTrustSeedsRunsTheJanitorAndTakesFederationPushes) {
    TempHome home;
    home.write("config.toml", "[wiki.trust_feedback.federation]\nshared_secret = \"fed-secret-77\"\n");
    home.write("agents/alpha/wiki/entities/a.md", "---\ntitle: A\ntrust: 0.3\n---\n\nbody\n");
    const auto port = free_port();
    Process gw(home.path(), {"gateway"}, {{"VELLOMAR_PORT", std::to_string(port)}});
    ASSERT_TRUE(healthy(gw, port)) << gw.err();
    const std::string body =
        R"({"from":"peer","updates":[{"page_path":"entities/b.md","agent_id":"alpha","trust":0.9,"do_not_inject":false,"updated_at":"2026-01-01T00:00:00Z"}]})";
    auto push = [&](const std::string& bearer) {
        return testnet::http_call(port, "POST", "/api/v1/wiki_trust/federation",
                                  {{"content-type", "application/json"}, {"authorization", "Bearer " + bearer}}, body);
    };
    // The trust store opens after the ready flag; its route answers 503 until then.
    auto wrong = push("not-it");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (wrong.status == 503 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        wrong = push("not-it");
    }
    EXPECT_EQ(wrong.status, 401) << wrong.body;
    auto merged = push("fed-secret-77");
    EXPECT_EQ(merged.status, 200) << merged.body;
    EXPECT_EQ(merged.body, R"({"applied":1,"received":1})");
    EXPECT_TRUE(logged(gw, "wiki janitor pass complete agent=alpha")) << gw.err();
    gw.signal(SIGINT);
    ASSERT_EQ(gw.wait(), 0) << gw.err();
    EXPECT_TRUE(in_order(gw.err(), {"Wiki trust store initialized", "Wiki trust store bootstrapped from frontmatter inserted=1 skipped=0",
                                    "wiki janitor pass complete agent=alpha corrected=0 archived=0 snapshots=0"}))
        << gw.err();
    EXPECT_TRUE(in_order(gw.err(), {"Wiki trust store bootstrapped from frontmatter inserted=1 skipped=0",
                                    "wiki trust federation merged received=1 applied=1 from=Some(\"peer\")"}))
        << gw.err();
    EXPECT_EQ(gw.err().find("fed-secret-77"), std::string::npos);
    EXPECT_EQ(gw.err().find("federation pusher enabled"), std::string::npos) << "no peers, no pusher";
}

}  // namespace
