// The MCP tools over HTTP: authentication, the call envelope, statuses, capability headers, the
// HTTP rate class and the SSE routes, served by the gateway's server.
#include "fixture.hpp"

#include "core/log.hpp"
#include "mcp/capabilities.hpp"
#include "mcp/http_server.hpp"
#include "mcp/http_service.hpp"
#include "net/test_client.hpp"
#include "net/test_server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

namespace vellomar::mcp::test {
namespace {

constexpr std::string_view TRANSPORT_KEY = "vlm_dev_0123456789abcdef0123456789abcdef";
constexpr std::string_view EXT_KEY = "vlm_dev_eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee";
constexpr std::string_view CAPS = "memory/3,audit/2,governance/1,mcp/2,skill/1,wiki/1";

using Headers = std::vector<std::pair<std::string, std::string>>;

class HttpTransport : public ::testing::Test {
protected:
    HttpTransport() {
        auto now = core::to_rfc3339(core::now_utc());
        home.write("config.toml", fmt::format("[mcp_keys.{}]\nclient_id = \"cli\"\ncreated_at = \"{}\"\nscopes = [\"wiki:read\"]\n"
                                              "[mcp_keys.{}]\nclient_id = \"ext\"\ncreated_at = \"{}\"\nis_external = true\n"
                                              "scopes = [\"admin\"]\n",
                                              TRANSPORT_KEY, now, EXT_KEY, now));
    }

    testnet::Reply call(json body, std::string_view key = TRANSPORT_KEY, Headers extra = {}) {
        Headers h{{"content-type", "application/json"}, {"authorization", fmt::format("Bearer {}", key)}};
        for (auto& e : extra) h.push_back(e);
        return testnet::http_call(server.port(), "POST", "/mcp/v1/call", h, body.dump());
    }
    static json tool_call(std::string_view name, json args = json::object()) {
        return {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}, {"params", {{"name", name}, {"arguments", args}}}};
    }

    static std::unique_ptr<McpHttpService> make_service(const std::filesystem::path& home) {
        auto s = std::make_unique<McpHttpService>(std::make_unique<McpDispatcher>(home, "main"), std::chrono::seconds(30));
        s->set_heartbeat(std::chrono::milliseconds(300));
        return s;
    }

    vellomar::test::TempHome home;
    std::unique_ptr<McpHttpService> owned = make_service(home.path());
    McpHttpService& service = *owned;
    testnet::ServerHarness server{build_router(service, true)};
};

// Reads an event stream from a raw socket until the text holds `until`.
class StreamClient {
public:
    StreamClient(std::uint16_t port, const std::string& target, Headers headers = {}) : socket_(io_) {
        socket_.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
        testnet::set_receive_timeout(socket_.native_handle(), std::chrono::seconds(5));
        std::string req = fmt::format("GET {} HTTP/1.1\r\nhost: 127.0.0.1\r\n", target);
        for (auto& [k, v] : headers) req += fmt::format("{}: {}\r\n", k, v);
        boost::asio::write(socket_, boost::asio::buffer(req + "\r\n"));
    }
    bool read_until(std::string_view until) {
        char buf[4096];
        while (text.find(until) == std::string::npos) {
            boost::system::error_code ec;
            auto n = socket_.read_some(boost::asio::buffer(buf), ec);
            if (ec) return false;
            text.append(buf, n);
        }
        return true;
    }
    std::string text;

private:
    boost::asio::io_context io_;
    boost::asio::ip::tcp::socket socket_;
};

TEST(HttpStatus, MapsJsonRpcCodesAndRetryAfter) {
    struct Case { std::string answer; unsigned status; std::optional<std::string> retry; };
    for (const auto& [answer, status, retry] :
         {Case{R"({"result":{}})", 200, {}}, {R"({"error":{"code":-32700}})", 400, {}},
          {R"({"error":{"code":-32602}})", 400, {}}, {R"({"error":{"code":-32601}})", 404, {}},
          {R"({"error":{"code":-32003}})", 403, {}}, {R"({"error":{"code":-32603}})", 500, {}},
          {R"({"error":{"code":1.5}})", 500, {}}, {R"({"error":{}})", 500, {}},
          {R"({"error":{"code":-32029,"message":"Rate limited: Rate limited, retry after 12 seconds"}})", 429, "12"},
          {R"({"error":{"code":-32029,"message":"slow down"}})", 429, {}}}) {
        auto r = into_http_response(json::parse(answer));
        EXPECT_EQ(r.status, status) << answer;
        EXPECT_EQ(r.body, json::parse(answer).dump());
        std::optional<std::string> got;
        for (auto& [k, v] : r.headers)
            if (k == "Retry-After") got = v;
        EXPECT_EQ(got, retry) << answer;
    }
    EXPECT_EQ(extract_retry_after("PLEASE RETRY AFTER 5, thanks"), 5u);
    EXPECT_EQ(extract_retry_after("retry after soon 7"), 7u);
    EXPECT_EQ(extract_retry_after("retry after -3"), std::nullopt);
    EXPECT_EQ(extract_retry_after("retry after soon"), std::nullopt);
    EXPECT_EQ(extract_retry_after("no number"), std::nullopt);
}

TEST_F(HttpTransport, CapabilityHeadersOnEveryAnswerAndRefusal) {
    auto health = testnet::http_call(server.port(), "GET", "/healthz");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, R"({"status":"ok"})");
    EXPECT_EQ(health.header("x-vellomar-version"), "1.2");
    EXPECT_EQ(health.header("x-vellomar-capabilities"), CAPS);

    for (auto met : {"memory/2, wiki/1", "memory", "memory/1,", "memory/1.5", "memory/-1", ""})
        EXPECT_EQ(testnet::http_call(server.port(), "GET", "/healthz", {{"x-vellomar-capabilities", met}}).status, 200) << met;

    auto refused = call(tool_call("wiki_read"), TRANSPORT_KEY, {{"x-vellomar-capabilities", "memory/4,a2a/1,Memory/1"}});
    EXPECT_EQ(refused.status, 422);
    EXPECT_EQ(refused.header("x-vellomar-missing-capabilities"), "memory/4,a2a/1,Memory/1");
    EXPECT_EQ(refused.header("x-vellomar-capabilities"), CAPS);
    EXPECT_EQ(json::parse(refused.body),
              json::parse(R"({"error":"capability_mismatch","message":"Required capabilities not available on this server",
                "missing":[{"capability":"memory","required_version":4,"server_version":3},
                           {"capability":"a2a","required_version":1,"server_version":null},
                           {"capability":"Memory","required_version":1,"server_version":null}]})"));
}

TEST_F(HttpTransport, AuthenticationRefusals) {
    struct Case { Headers headers; std::string message; };
    for (const auto& [headers, message] :
         {Case{{}, "Missing Authorization header. Use: Authorization: Bearer <key>"},
          {{{"authorization", "Bearer \xc3\xa9"}}, "Invalid Authorization header encoding"},
          {{{"authorization", fmt::format("bearer {}", TRANSPORT_KEY)}}, "Authorization header must use: Bearer <key>"},
          {{{"authorization", "Bearer "}}, "Authorization header must use: Bearer <key>"},
          {{{"authorization", fmt::format("Bearer  {}", TRANSPORT_KEY)}}, "Authentication failed: API key has invalid format"},
          {{{"authorization", "Bearer vlm_dev_11111111111111111111111111111111"}},
           "Authentication failed: API key not found in registry"}}) {
        Headers h = headers;
        h.emplace_back("content-type", "application/json");
        auto r = testnet::http_call(server.port(), "POST", "/mcp/v1/call", h, tool_call("wiki_read").dump());
        EXPECT_EQ(r.status, 401) << message;
        EXPECT_EQ(json::parse(r.body), json::parse(fmt::format(R"({{"error":{{"code":-32003,"message":"{}"}},"id":null,"jsonrpc":"2.0"}})", message)));
    }
}

TEST_F(HttpTransport, CallEnvelopeAndStatuses) {
    auto ok = call(tool_call("wiki_read"));
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(json::parse(ok.body)["result"]["isError"], true);

    auto no_version = tool_call("wiki_read");
    no_version.erase("jsonrpc");
    EXPECT_EQ(call(no_version).status, 400);
    no_version["jsonrpc"] = 2.0;
    EXPECT_EQ(json::parse(call(no_version).body)["error"]["message"], "jsonrpc field must be '2.0'");
    auto list = tool_call("x");
    list["method"] = "tools/list";
    auto wrong_method = call(list);
    EXPECT_EQ(wrong_method.status, 404);
    EXPECT_EQ(json::parse(wrong_method.body)["error"]["message"], "Method not found: 'tools/list'. Use 'tools/call'");
    // A client's liveness probe: an empty result, no tool involved.
    auto ping = tool_call("x");
    ping["method"] = "ping";
    ping["id"] = "p1";
    auto pong = call(ping);
    EXPECT_EQ(pong.status, 200);
    EXPECT_EQ(pong.body, R"({"id":"p1","jsonrpc":"2.0","result":{}})");
    auto array = call(json::array());
    EXPECT_EQ(array.status, 400);
    EXPECT_EQ(json::parse(array.body)["id"], nullptr);

    EXPECT_EQ(call(tool_call("nope")).status, 400);
    EXPECT_EQ(call(tool_call("wiki_write")).status, 403);
    EXPECT_EQ(call(tool_call("list_agents"), EXT_KEY).status, 404);

    auto plain = testnet::http_call(server.port(), "POST", "/mcp/v1/call",
                                    {{"authorization", fmt::format("Bearer {}", TRANSPORT_KEY)}}, tool_call("wiki_read").dump());
    EXPECT_EQ(plain.status, 415);
    auto broken = testnet::http_call(server.port(), "POST", "/mcp/v1/call", {{"content-type", "application/json"}}, "{");
    EXPECT_EQ(broken.status, 400);
}

TEST_F(HttpTransport, DeepOrAmbiguousBodiesAreRefusedWithTheirId) {
    const Headers headers{{"content-type", "application/json"}, {"authorization", fmt::format("Bearer {}", TRANSPORT_KEY)}};
    const std::pair<std::string, std::string> cases[] = {
        {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"wiki_read","arguments":{"x":)" +
             std::string(20'000, '[') + std::string(20'000, ']') + "}}}",
         "Invalid Request: nested deeper than 128 levels"},
        {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"wiki_read","arguments":{"page_path":null,"page_path":"a.md"}}})",
         "Invalid Request: duplicate key `page_path`"},
    };
    for (const auto& [body, message] : cases)
        for (const char* path : {"/mcp/v1/call", "/mcp/v1/stream/call?conn_id=c1"}) {
            auto r = testnet::http_call(server.port(), "POST", path, headers, body);
            EXPECT_EQ(r.status, 400) << path;
            EXPECT_EQ(r.body, fmt::format(R"({{"error":{{"code":-32600,"message":"{}"}},"id":3,"jsonrpc":"2.0"}})", message)) << path;
        }
}

TEST_F(HttpTransport, TheSixtyFirstCallOfAClientIsRateLimited) {
    ASSERT_EQ(call(tool_call("list_agents")).status, 200);
    // The rest of the burst straight on the limiter: sixty requests over HTTP take longer than
    // the one second that refills a token.
    for (int i = 1; i < 60; ++i) ASSERT_TRUE(service.dispatcher().rate_limiter().check("cli", RateClass::Http)) << i;
    auto limited = call(tool_call("list_agents"));
    EXPECT_EQ(limited.status, 429);
    EXPECT_EQ(limited.header("retry-after"), "1");
    EXPECT_EQ(json::parse(limited.body)["error"]["message"], "HTTP rate limit exceeded, retry after 1 seconds");
    EXPECT_EQ(call(tool_call("list_agents"), EXT_KEY).status, 404);
}

TEST_F(HttpTransport, StreamCallResultsArriveOnTheStream) {
    log::set_filter(*log::Filter::parse("debug"));
    log::Capture logs;
    StreamClient stream(server.port(), fmt::format("/mcp/v1/stream?conn_id=c1&api_key={}", TRANSPORT_KEY));
    ASSERT_TRUE(stream.read_until("\n\n"));
    EXPECT_NE(stream.text.find("content-type: text/event-stream"), std::string::npos);
    EXPECT_NE(stream.text.find("event: connected\ndata: {\"client_id\":\"cli\",\"conn_id\":\"c1\",\"type\":\"connected\"}"),
              std::string::npos);

    Headers h{{"content-type", "application/json"}, {"authorization", fmt::format("Bearer {}", TRANSPORT_KEY)}};
    auto accepted = testnet::http_call(server.port(), "POST", "/mcp/v1/stream/call?conn_id=c1", h,
                                       R"({"id":9,"params":{"arguments":{}}})");
    EXPECT_EQ(accepted.status, 202);
    EXPECT_EQ(accepted.body, R"({"accepted":true,"conn_id":"c1"})");
    ASSERT_TRUE(stream.read_until("\"id\":9"));
    EXPECT_NE(stream.text.find("id: c1\ndata: {\"conn_id\":\"c1\",\"status\":\"running\",\"tool\":\"unknown\"}\n\n"),
              std::string::npos);
    EXPECT_NE(stream.text.find("id: c1\ndata: {\"error\":{\"code\":-32602,\"message\":\"Unknown tool: \"},\"id\":9,"),
              std::string::npos);

    EXPECT_EQ(testnet::http_call(server.port(), "POST", "/mcp/v1/stream/call", h, "{}").status, 400);
    EXPECT_EQ(testnet::http_call(server.port(), "POST", "/mcp/v1/stream/call?conn_id=a%0Db", h, "{}").status, 400);
    EXPECT_EQ(testnet::http_call(server.port(), "POST", "/mcp/v1/stream/call?conn_id=elsewhere", h, "{}").status, 202);
    EXPECT_EQ(service.sse_store().size(), 1u);

    // The query's key is never written to the log.
    log::set_filter(*log::Filter::parse("warn"));
    for (const auto& line : logs.lines()) EXPECT_EQ(line.find(TRANSPORT_KEY), std::string::npos) << line;
    EXPECT_TRUE(logs.contains("MCP HTTP request GET /mcp/v1/stream"));
    EXPECT_TRUE(stream.read_until(": heartbeat\n\n"));
}

TEST_F(HttpTransport, StreamsAreRefusedOrReplacedAndTheirEntriesGo) {
    service.set_heartbeat(std::chrono::minutes(10));  // departures must be seen without one
    StreamClient bad(server.port(), "/mcp/v1/stream?conn_id=a%0Ab&api_key=" + std::string(TRANSPORT_KEY));
    ASSERT_TRUE(bad.read_until("\r\n\r\n"));
    EXPECT_TRUE(bad.text.starts_with("HTTP/1.1 400")) << bad.text;

    StreamClient refused(server.port(), fmt::format("/mcp/v1/stream?api_key={}", TRANSPORT_KEY), {{"authorization", "Bearer x"}});
    ASSERT_TRUE(refused.read_until("\r\n\r\n"));
    EXPECT_TRUE(refused.text.starts_with("HTTP/1.1 401")) << refused.text;

    {
        StreamClient first(server.port(), fmt::format("/mcp/v1/stream?conn_id=s&api_key={}", TRANSPORT_KEY));
        ASSERT_TRUE(first.read_until("connected"));
        StreamClient other(server.port(), fmt::format("/mcp/v1/stream?conn_id=s&api_key={}", EXT_KEY));
        ASSERT_TRUE(other.read_until("}\n\n"));
        EXPECT_EQ(other.text.find("\"conn_id\":\"s\""), std::string::npos);  // another owner's id: a fresh one
        StreamClient second(server.port(), fmt::format("/mcp/v1/stream?conn_id=s&api_key={}", TRANSPORT_KEY));
        ASSERT_TRUE(second.read_until("connected"));
        EXPECT_FALSE(first.read_until("never"));  // the replaced stream ends
        EXPECT_EQ(service.sse_store().size(), 2u);
    }
    // A stream whose client went away leaves the store at once, not at its next heartbeat.
    for (int i = 0; i < 100 && service.sse_store().size() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(service.sse_store().size(), 0u);
}

TEST_F(HttpTransport, ACallPastTheTimeLimitIsAbandoned) {
    McpHttpService slow(std::make_unique<McpDispatcher>(home.path(), "main"), std::chrono::seconds(1));
    // The audit record is written inside the dispatch, so a slow one holds the call up.
    slow.dispatcher().set_audit([](const std::filesystem::path&, const ToolCallRecord&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    });
    testnet::ServerHarness slow_server{build_router(slow, false)};
    Headers h{{"content-type", "application/json"}, {"authorization", fmt::format("Bearer {}", TRANSPORT_KEY)}};
    auto r = testnet::http_call(slow_server.port(), "POST", "/mcp/v1/call", h, tool_call("agent_remove").dump());
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(json::parse(r.body)["error"]["message"], "Request timed out (30s limit exceeded)");
    EXPECT_EQ(testnet::http_call(slow_server.port(), "GET", "/mcp/v1/stream").status, 404);
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));  // the abandoned work ends before the home goes
}

TEST(HttpServerCommand, RefusesHostNamesBeforeStarting) {
    vellomar::test::TempHome home;
    auto r = run_vellomar({"http-server", "--bind", "localhost:8765"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.ends_with("Error: gateway error: Invalid bind address 'localhost:8765': invalid socket address syntax\n"))
        << r.err;
}

TEST(HttpServerCommand, ABindFailureNamesTheAddressAndTheSystemError) {
    vellomar::test::TempHome home;
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor taken(io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    const auto bind = fmt::format("127.0.0.1:{}", taken.local_endpoint().port());
    auto r = run_vellomar({"http-server", "--bind", bind});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.err.ends_with(fmt::format("Error: gateway error: Failed to bind {}: Address already in use (os error 98)\n", bind)))
        << r.err;
}

TEST(SseStore, KeepsTheLastEventsAndDropsIdleEntries) {
    SseEventStore store;
    auto channel = std::make_shared<StreamChannel>();
    auto t0 = SseEventStore::Clock::now();
    ASSERT_EQ(store.register_connection("c", "me", channel, t0), "c");
    for (int i = 0; i < 1500; ++i) store.push_event("c", "me", "tool_result", std::to_string(i), t0);
    auto events = store.events("c");
    ASSERT_EQ(events.size(), 1024u);
    EXPECT_EQ(events.back().id, "evt_1500");
    EXPECT_EQ(events.front().data, "476");
    EXPECT_FALSE(store.push_event("c", "someone-else", "tool_result", "x", t0));
    EXPECT_EQ(store.sweep(t0 + std::chrono::minutes(59)), 0u);
    EXPECT_EQ(store.sweep(t0 + std::chrono::minutes(61)), 1u);
    EXPECT_TRUE(channel->closed());
    EXPECT_EQ(store.size(), 0u);
    EXPECT_FALSE(is_valid_conn_id("a\rb"));
    EXPECT_FALSE(is_valid_conn_id(std::string_view("a\0b", 3)));
    EXPECT_TRUE(is_valid_conn_id(""));
}

}  // namespace
}  // namespace vellomar::mcp::test
