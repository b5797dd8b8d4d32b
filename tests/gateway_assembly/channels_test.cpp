/*
 * Checks that a router built from a channel's declared routes stays usable while the channel
 * starts and stops. The test registers a small LINE channel that logs its start and stop, takes
 * the registry's router once, and calls that same router before the start, while the channel runs
 * and after the stop. Two helpers take the place of an HTTP server: they match a path, then run
 * the handler or the upgrade check on the test's runtime, with no socket opened.
 */
#include "core/runtime.hpp"
#include "gateway/bots/registry.hpp"

#include <gtest/gtest.h>

namespace {

namespace ch = vellomar::gateway::bots;
namespace net = vellomar::net;

// A channel serving one webhook and one socket, which fills its routes only when started.
class WebhookChannel final : public ch::ChannelAdapter {
public:
    // Keeps a reference, so the test declares its vector before the registry that holds the
    // channel.
    explicit WebhookChannel(std::vector<std::string>& events) : events_(events) {}
    std::string_view name() const override { return ch::LINE; }
    std::vector<ch::DeclaredRoute> routes() const override {
        return {{"POST", "/webhook/{bot}"}, {"GET", "/chat", true}};
    }
    boost::asio::awaitable<void> start(ch::ChannelContext&, ch::RouteHandle& routes) override {
        events_.push_back("start");
        // Only the POST row is served. The socket row declared in routes() is left out, so it goes
        // on refusing upgrades after the start.
        net::Router served;
        served.post("/webhook/{bot}", [](const net::HttpRequest& req, net::RequestContext&) -> boost::asio::awaitable<net::HttpResponse> {
            co_return net::HttpResponse::text(200, "hook " + std::string(req.param("bot").value_or("?")));
        });
        routes.fill(std::move(served));
        running_ = true;
        co_return;
    }
    boost::asio::awaitable<void> stop() override {
        events_.push_back("stop");
        running_ = false;
        co_return;
    }
    ch::ChannelStatus status() const override {
        return {std::string(name()), running_ ? ch::ChannelState::Running : ch::ChannelState::Off, {}};
    }

private:
    std::vector<std::string>& events_;
    bool running_ = false;
};

net::HttpResponse post(vellomar::core::Runtime& rt, const net::Router& router, const std::string& path) {
    auto match = router.match("POST", path);
    // EXPECT rather than ASSERT, which can't be used in a function that returns a value: an
    // unmatched path fails the test and gives back a default response.
    EXPECT_NE(match.route, nullptr) << path;
    if (match.route == nullptr) return {};
    net::HttpRequest req;
    req.method = "POST";
    req.path = path;
    // The handler reads {bot} from here: /webhook/main gives bot = "main" and the body "hook
    // main".
    req.params = match.params;
    net::RequestContext ctx;
    return rt.block_on(std::get<net::Handler>(match.route->target)(req, ctx));
}

// An empty result means the upgrade was admitted. The 404 is this helper's own answer for a path
// with no row, which keeps it apart from the 503 of a row that isn't served.
std::optional<int> upgrade_refusal(vellomar::core::Runtime& rt, const net::Router& router) {
    auto match = router.match("GET", "/chat");
    if (match.route == nullptr) return 404;
    net::HttpRequest req;
    req.method = "GET";
    req.path = "/chat";
    net::RequestContext ctx;
    auto admission = rt.block_on(std::get<net::WsHandler>(match.route->target)(req, ctx));
    if (!admission.refusal) return std::nullopt;
    return admission.refusal->status;
}

// The router is composed before the channel runs: its rows answer 503 until the channel's step
// fills them, then reach the channel's handlers, and answer 503 again once it stopped.
TEST(ChannelRoutes, AnswerServiceUnavailableUntilTheChannelFillsThem) {
    vellomar::core::Runtime rt(1);
    std::vector<std::string> events;
    auto registry = ch::ChannelRegistry::this_build();
    registry.add(std::make_shared<WebhookChannel>(events));
    EXPECT_FALSE(registry.routes_of(ch::TELEGRAM)) << "a stand-in declares no routes";
    auto composed = registry.routes_of(ch::LINE);
    ASSERT_TRUE(composed);

    auto before = post(rt, *composed, "/webhook/main");
    EXPECT_EQ(before.status, 503);
    EXPECT_EQ(before.body, "LINE channel is not running");
    EXPECT_EQ(upgrade_refusal(rt, *composed), std::optional<int>(503));

    ch::ChannelContext ctx;
    for (auto name : registry.names()) rt.block_on(registry.start(name, ctx));
    auto after = post(rt, *composed, "/webhook/main");
    EXPECT_EQ(after.status, 200);
    EXPECT_EQ(after.body, "hook main");
    EXPECT_EQ(upgrade_refusal(rt, *composed), std::optional<int>(503)) << "declared but not served";

    const auto statuses = registry.statuses();
    ASSERT_EQ(statuses.size(), 3u) << "the LINE row replaced its stand-in in place";
    EXPECT_EQ(statuses[0].name, ch::TELEGRAM);
    EXPECT_EQ(statuses[0].state, ch::ChannelState::Absent);
    EXPECT_EQ(statuses[2].name, ch::LINE);
    EXPECT_EQ(statuses[2].state, ch::ChannelState::Running);

    rt.block_on(registry.stop_all());
    EXPECT_EQ(events, (std::vector<std::string>{"start", "stop"}));
    EXPECT_EQ(post(rt, *composed, "/webhook/main").status, 503);
    EXPECT_EQ(registry.statuses()[2].state, ch::ChannelState::Off);
}

}  // namespace
