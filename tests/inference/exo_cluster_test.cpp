// The exo cluster client against fake nodes: endpoint order and trimming, the first healthy
// endpoint wins, the model count, what a failed check keeps, and the time limit.
#include "inference/exo_cluster.hpp"

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "fakes/fake_http_server.hpp"
#include "support/log_level.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

using namespace vellomar;
using namespace vellomar::inference;
using namespace std::chrono_literals;
using vellomar::test::FakeHttpServer;
using vellomar::test::FakeResponse;

namespace {

// Sets the endpoints and the enabled flag and leaves every other field at its default, so tests
// see the default model and must lower timeout_secs themselves.
ExoConfig cluster(std::string endpoint, std::vector<std::string> fallbacks = {}) {
    ExoConfig c;
    c.enabled = true;
    c.endpoint = std::move(endpoint);
    c.fallback_endpoints = std::move(fallbacks);
    return c;
}

// Blank entries are dropped from both the main endpoint and the fallbacks. A check with nothing to
// ask is still a check: it returns false, logs nothing and records its time in last_check.
TEST(ExoClusterTest, NoEndpointsSendNothing) {
    core::Runtime rt{1};
    log::Capture logs;
    ExoCluster exo(cluster("", {"", ""}));
    EXPECT_TRUE(exo.all_endpoints().empty());
    EXPECT_FALSE(rt.block_on(exo.health_check()));
    EXPECT_TRUE(exo.cluster_status().last_check);
    EXPECT_EQ(logs.count("Exo cluster"), 0u);
}

TEST(ExoClusterTest, TheFirstHealthyEndpointAnswers) {
    core::Runtime rt{1};
    test::InfoLogs info;
    log::Capture logs;
    FakeHttpServer primary, first, second;
    primary.respond(503, "busy");
    first.on("/v1/models", FakeResponse{200, R"({"data":[{"id":"a"},{"id":"b"},{"id":"c"}]})"});
    // Two trailing slashes: they are cut for the request, giving "/v1/models", but logs,
    // all_endpoints() and active_endpoint keep the text as configured.
    const auto fallback = first.base_url() + "//";
    ExoCluster exo(cluster(primary.base_url(), {"", fallback, second.base_url()}));
    // Three plain HTTP endpoints give one warning, raised when the client is constructed and not
    // per endpoint or per check.
    EXPECT_EQ(logs.count("Exo cluster endpoint uses unencrypted HTTP"), 1u);
    EXPECT_EQ(exo.all_endpoints(), (std::vector<std::string>{primary.base_url(), fallback, second.base_url()}));
    EXPECT_TRUE(rt.block_on(exo.health_check()));
    EXPECT_EQ(logs.count("Exo cluster unhealthy endpoint=" + primary.base_url() + " status=503 Service Unavailable"), 1u);
    EXPECT_EQ(logs.count("Exo cluster healthy endpoint=" + fallback), 1u);
    ASSERT_EQ(first.requests().size(), 1u);
    EXPECT_EQ(first.requests()[0].target, "/v1/models") << "trailing slashes are not doubled";
    // The search stops at the first healthy endpoint, so later ones get no traffic.
    EXPECT_TRUE(second.requests().empty());
    auto s = exo.cluster_status();
    EXPECT_TRUE(s.healthy);
    EXPECT_EQ(s.active_endpoint, fallback);
    EXPECT_EQ(s.model_count, 3u);
    EXPECT_TRUE(s.latency_ms);
    // This name comes from the configuration's default, not from the server, whose list holds just
    // a, b and c.
    EXPECT_EQ(s.model, "qwen3-8b");

    // An HTML answer still counts and keeps the count; then everything fails and the success stays.
    first.on("/v1/models", FakeResponse{200, "<html>ok</html>", "text/html"});
    // Health depends on the status, not the body: a 200 that cannot be read as a model list
    // passes, and the count stays 3.
    EXPECT_TRUE(rt.block_on(exo.health_check()));
    EXPECT_EQ(exo.cluster_status().model_count, 3u);
    first.respond(500, "x");
    first.on("/v1/models", FakeResponse{500, "x"});
    second.respond(502, "x");
    EXPECT_FALSE(rt.block_on(exo.health_check()));
    // After a failed round active_endpoint and latency_ms still describe the last success, so
    // readers must check healthy before relying on them.
    s = exo.cluster_status();
    EXPECT_FALSE(s.healthy);
    EXPECT_EQ(s.active_endpoint, fallback);
    EXPECT_TRUE(s.latency_ms);
}

TEST(ExoClusterTest, UnreachableEndpointsAndTheTimeLimit) {
    core::Runtime rt{1};
    log::Capture logs;
    FakeHttpServer slow;
    // Answers 200 after 2.5 seconds against a limit of 1 second, so the time limit is what makes
    // this endpoint fail.
    slow.on("/v1/models", [](const test::SeenRequest&) {
        std::this_thread::sleep_for(2500ms);
        return FakeResponse{200, "{}"};
    });
    // One endpoint has no scheme and nothing set up behind it, the other is too slow. Both are
    // logged as unreachable, and the first failure does not stop the second from being tried.
    auto settings = cluster("127.0.0.1:1", {slow.base_url()});
    settings.timeout_secs = 1;
    ExoCluster exo(settings);
    EXPECT_EQ(logs.count("Exo cluster endpoint uses unencrypted HTTP"), 1u);
    EXPECT_FALSE(rt.block_on(exo.health_check()));
    EXPECT_EQ(logs.count("Exo cluster unreachable endpoint=127.0.0.1:1"), 1u);
    EXPECT_EQ(logs.count("Exo cluster unreachable endpoint=" + slow.base_url()), 1u);
    EXPECT_FALSE(exo.cluster_status().healthy);
    ExoCluster tls(cluster("https://exo.example"));
    // The same capture is still open, so an unchanged count of 1 shows that an https endpoint adds
    // no warning.
    EXPECT_EQ(logs.count("Exo cluster endpoint uses unencrypted HTTP"), 1u);
}

}  // namespace
