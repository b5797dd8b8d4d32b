#include "fixture.hpp"

#include "gateway/server/dashboard.hpp"
#include "gateway/server/endpoints.hpp"
#include "core/metrics.hpp"
#include "core/milestone.hpp"
#include "core/runtime.hpp"
#include "core/uuid.hpp"
#include "gateway/server/mcp_oauth.hpp"
#include "net/http_client.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include "security/config_crypto.hpp"

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <zlib.h>

#include <cstdlib>
#include <future>

using namespace gwtest;
using nlohmann::json;

namespace {

// Runs a handler directly, as a peer with the given loopback flag.
vellomar::net::HttpResponse call(vellomar::core::Runtime& rt, const vellomar::net::Handler& h, std::string query, bool loopback) {
    // The request skips socket and router, so a test can pose as a peer on another address. The
    // query is given without its leading "?", as in "agent_id=a".
    vellomar::net::HttpRequest req;
    req.method = "GET";
    req.query = std::move(query);
    vellomar::net::RequestContext ctx;
    // Address and flag are set together so that they agree, whichever of the two a handler looks
    // at.
    ctx.peer_ip = loopback ? "127.0.0.1" : "192.168.1.5";
    ctx.loopback = loopback;
    // req and ctx live in this frame until block_on returns, which keeps them valid while the
    // handler's coroutine is suspended.
    return rt.block_on(h(req, ctx));
}

std::string histogram(const std::string& name, const std::string& help, std::array<int, 8> cumulative, const std::string& sum) {
    std::string out = "# HELP " + name + " " + help + "\n# TYPE " + name + " histogram\n";
    const char* le[] = {"0.100", "0.250", "0.500", "1.000", "2.500", "5.000", "10.000", "+Inf"};
    for (int i = 0; i < 8; ++i) out += name + "_bucket{le=\"" + le[i] + "\"} " + std::to_string(cumulative[i]) + "\n";
    out += name + "_sum " + sum + "\n" + name + "_count " + std::to_string(cumulative[7]) + "\n";
    return out;
}

// The sample lines must bring their own line ends. Empty lines leave just the HELP and TYPE
// header, the form expected of a family that has no samples yet.
std::string family(const std::string& name, const std::string& type, const std::string& help, const std::string& lines) {
    return "# HELP " + name + " " + help + "\n# TYPE " + name + " " + type + "\n" + lines;
}

}  // namespace

TEST(Metrics, FreshRegistryRendersEveryFamily) {
    // A registry that has counted nothing still lists its families, with zeros for fixed labels.
    // Only the families whose label values arrive at run time, channels and accounts, show a
    // header alone.
    vellomar::core::MetricsRegistry m;
    std::string want;
    want += family("vellomar_requests_total", "counter", "Total number of AI requests.", "vellomar_requests_total 0\n");
    want += family("vellomar_tokens_total", "counter", "Total tokens by type.",
                   "vellomar_tokens_total{type=\"input\"} 0\nvellomar_tokens_total{type=\"output\"} 0\nvellomar_tokens_total{type=\"cache_read\"} 0\n");
    want += family("vellomar_failover_total", "counter", "Total failover events.", "vellomar_failover_total 0\n");
    // The empty braces fill all eight counts with zero, and a zero sum still prints three
    // decimals.
    want += histogram("vellomar_request_duration_seconds", "Request duration in seconds.", {}, "0.000");
    want += family("vellomar_active_sessions", "gauge", "Number of active sessions.", "vellomar_active_sessions 0\n");
    want += family("vellomar_channel_connected", "gauge", "Channel connection status (1=connected, 0=disconnected).", "");
    want += family("vellomar_budget_remaining_cents", "gauge", "Remaining budget in cents per account.", "");
    want += family("wiki_trust_signals_applied_total", "counter", "Trust signals successfully applied.", "wiki_trust_signals_applied_total 0\n");
    want += family("wiki_trust_signals_dropped_total", "counter", "Trust signals dropped, by reason.",
                   "wiki_trust_signals_dropped_total{reason=\"per_conv_cap\"} 0\nwiki_trust_signals_dropped_total{reason=\"locked\"} 0\n"
                   "wiki_trust_signals_dropped_total{reason=\"daily_limit\"} 0\n");
    want += family("wiki_trust_eviction_total", "counter", "CitationTracker LRU + age evictions.", "wiki_trust_eviction_total 0\n");
    want += family("wiki_trust_archive_total", "counter", "Wiki pages auto-archived (do_not_inject crossed threshold).", "wiki_trust_archive_total 0\n");
    want += family("wiki_trust_recovery_total", "counter", "Wiki pages recovered from quarantine.", "wiki_trust_recovery_total 0\n");
    want += family("wiki_trust_federation_partial_total", "counter", "Federation pushes where receiver applied < sent.",
                   "wiki_trust_federation_partial_total 0\n");
    want += family("wiki_trust_active_conversations", "gauge", "CitationTracker bucket count.", "wiki_trust_active_conversations 0\n");
    want += family("vellomar_pty_pool_acquires_total", "counter", "Total acquire calls on the PTY pool, by outcome.",
                   "vellomar_pty_pool_acquires_total{outcome=\"cache_hit\"} 0\nvellomar_pty_pool_acquires_total{outcome=\"spawn\"} 0\n"
                   "vellomar_pty_pool_acquires_total{outcome=\"all\"} 0\n");
    want += family("vellomar_pty_pool_evicted_total", "counter", "Total pool evictions by reason.",
                   "vellomar_pty_pool_evicted_total{reason=\"idle\"} 0\nvellomar_pty_pool_evicted_total{reason=\"unhealthy\"} 0\n"
                   "vellomar_pty_pool_evicted_total{reason=\"shutdown\"} 0\n");
    want += family("vellomar_pty_pool_invokes_total", "counter", "Total PTY pool invokes by outcome.",
                   "vellomar_pty_pool_invokes_total{outcome=\"ok\"} 0\nvellomar_pty_pool_invokes_total{outcome=\"empty_payload\"} 0\n"
                   "vellomar_pty_pool_invokes_total{outcome=\"error\"} 0\nvellomar_pty_pool_invokes_total{outcome=\"timeout\"} 0\n");
    want += histogram("vellomar_pty_pool_invoke_duration_seconds", "Invoke duration in seconds.", {}, "0.000");
    want += family("vellomar_pty_pool_sessions_active", "gauge", "Currently cached PTY pool sessions.", "vellomar_pty_pool_sessions_active 0\n");
    want += family("vellomar_pty_pool_managed_worker_active", "gauge", "1 when routing through subprocess worker, 0 in-process.",
                   "vellomar_pty_pool_managed_worker_active 0\n");
    want += family("vellomar_worker_health_misses_total", "counter", "Cumulative worker /healthz miss count.",
                   "vellomar_worker_health_misses_total 0\n");
    want += family("vellomar_worker_restarts_total", "counter", "Cumulative worker subprocess restarts.", "vellomar_worker_restarts_total 0\n");
    // The whole text is compared at once, so adding, renaming or moving a family in the registry
    // needs the same change in the list above.
    EXPECT_EQ(m.render(), want);
}

TEST(Metrics, HistogramBucketsLabelsAndTheLoopbackGate) {
    vellomar::core::MetricsRegistry m;
    // 50 ms fits the first bucket and 300 ms first fits the one ending at 0.500, which makes the
    // running counts 1, 1, 2 and then 2 to the end. The sum is 350 ms, printed in seconds as
    // 0.350.
    m.pty_pool_invoke_complete(50, 0);
    m.pty_pool_invoke_complete(300, 2);
    auto text = m.render();
    EXPECT_NE(text.find(histogram("vellomar_pty_pool_invoke_duration_seconds", "Invoke duration in seconds.", {1, 1, 2, 2, 2, 2, 2, 2}, "0.350")),
              std::string::npos);
    // The stored buckets hold separate counts, unlike the running totals in the rendered text.
    // Upper bounds are inclusive: 100 ms stays in the first bucket, 101 moves to the second, 10000
    // still fits the seventh and 10001 falls into the last, open one.
    vellomar::core::Histogram h;
    for (std::uint64_t ms : {100, 101, 10000, 10001}) h.observe(ms);
    EXPECT_EQ(h.buckets[0], 1u);
    EXPECT_EQ(h.buckets[1], 1u);
    EXPECT_EQ(h.buckets[6], 1u);
    EXPECT_EQ(h.buckets[7], 1u);
    // A double quote inside a channel name has to come out escaped, or it would end the label
    // value early. The channels appear in the order they were given, not sorted.
    m.set_channel_status({{"tele\"gram", true}, {"line", false}});
    text = m.render();
    EXPECT_NE(text.find("vellomar_channel_connected{channel=\"tele\\\"gram\"} 1\nvellomar_channel_connected{channel=\"line\"} 0\n"),
              std::string::npos);
    // One channel's change leaves the others' entries and their order alone.
    m.update_channel_status("line", true);
    // A name the registry has not seen is added at the end, while the known "line" above is
    // changed in place.
    m.update_channel_status("discord", false);
    EXPECT_NE(m.render().find("vellomar_channel_connected{channel=\"tele\\\"gram\"} 1\nvellomar_channel_connected{channel=\"line\"} "
                              "1\nvellomar_channel_connected{channel=\"discord\"} 0\n"),
              std::string::npos);

    vellomar::core::Runtime rt(1);
    auto shown = std::make_shared<vellomar::core::MetricsRegistry>();
    auto local = call(rt, gs::metrics_handler(shown), "", true);
    EXPECT_EQ(local.status, 200);
    EXPECT_EQ(local.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
    // Same handler and registry as before; only the peer differs. The refusal is a 403 with its
    // own sentence and no metrics in the body.
    auto remote = call(rt, gs::metrics_handler(shown), "", false);
    EXPECT_EQ(remote.status, 403);
    EXPECT_EQ(remote.body, "Metrics only available from localhost");
    auto status_remote = call(rt, gs::runtime_status_handler(shown), "", false);
    EXPECT_EQ(status_remote.body, "Runtime status only available from localhost");
}

TEST(RuntimeStatus, KeysInOrderAndEnvironmentSwitches) {
    Gateway g;
    ::setenv("VELLOMAR_DISABLE_PTY_POOL", "  TRUE ", 1);
    ::setenv("VELLOMAR_PTY_DISABLE_RETRY", "on", 1);
    // The gateway was already built when the variables were set, so the values seen in the reply
    // were read after its construction. They are unset before any check runs, which keeps them
    // from later tests in this process.
    auto r = testnet::http_call(g.port(), "GET", "/api/runtime/status");
    ::unsetenv("VELLOMAR_DISABLE_PTY_POOL");
    ::unsetenv("VELLOMAR_PTY_DISABLE_RETRY");
    EXPECT_EQ(r.status, 200);
    // "  TRUE " counts as set despite its spaces and capitals, while "on" does not count, hence
    // true for the first switch and false for the second. With no invokes the average is 0.0
    // instead of a division by zero. The raw text is compared because parsing would lose the key
    // order.
    EXPECT_EQ(r.body,
              R"({"transport":"in_process","kill_switch_active":true,"retry_disabled":false,)"
              R"("sessions":{"active":0,"spawned_total":0,"cache_hits_total":0,"evicted_idle_total":0,"evicted_unhealthy_total":0,"evicted_shutdown_total":0},)"
              R"("invokes":{"ok_total":0,"empty_payload_total":0,"error_total":0,"timeout_total":0,"duration_ms_sum":0,"duration_ms_count":0,"duration_ms_avg":0.0},)"
              R"("worker":{"health_misses_total":0,"restarts_total":0}})");
}

// The managed worker's readings count into the registry /metrics and the runtime status render.
TEST(RuntimeStatus, ManagedWorkerReadingsReachBothEndpoints) {
    Gateway g;
    // This is the registry the running gateway renders from, so storing into it directly stands in
    // for a worker's reports.
    auto& m = *g.state->metrics;
    m.pty_managed_worker_active.store(1);
    m.worker_restarts.fetch_add(2);
    auto status = json::parse(testnet::http_call(g.port(), "GET", "/api/runtime/status").body);
    auto metrics = testnet::http_call(g.port(), "GET", "/metrics").body;
    // Both replies are already in hand, so the readings can be taken back before the checks.
    // Subtracting the same 2 removes just what this test added.
    m.pty_managed_worker_active.store(0);
    m.worker_restarts.fetch_sub(2);
    EXPECT_EQ(status["transport"], "managed_worker");
    EXPECT_EQ(status["worker"]["restarts_total"], 2);
    // The leading line end ties the match to the start of a sample line, so text in a HELP line
    // cannot satisfy it.
    EXPECT_NE(metrics.find("\nvellomar_pty_pool_managed_worker_active 1\n"), std::string::npos);
    EXPECT_NE(metrics.find("\nvellomar_worker_restarts_total 2\n"), std::string::npos);
}

TEST(Discovery, HealthAndCardsNameTheRealPort) {
    Gateway g;
    auto health = testnet::http_call(g.port(), "GET", "/health");
    EXPECT_EQ(health.body, "ok");
    EXPECT_EQ(health.header("content-type"), "text/plain; charset=utf-8");
    // Which process answers, the same at every request, and that no child guard runs in it (this
    // test started none).
    EXPECT_EQ(health.header("x-vellomar-instance"), vellomar::core::process_instance_id());
    EXPECT_EQ(testnet::http_call(g.port(), "GET", "/health").header("x-vellomar-instance"), vellomar::core::process_instance_id());
    EXPECT_EQ(health.header("x-vellomar-child-guard"), "none");
    ::unsetenv("VELLOMAR_PORT");
    // With the variable unset, the card names the port the test server is really bound to.
    auto card = json::parse(testnet::http_call(g.port(), "GET", "/.well-known/agent.json").body);
    EXPECT_EQ(card["url"], "http://localhost:" + std::to_string(g.port()));
    EXPECT_EQ(card["version"], "9.9.9");
    // The variable's text is read as a port the way the gateway's start reads it.
    for (const auto& [text, port] : std::vector<std::pair<std::string, std::string>>{
             {"18789", "18789"}, {"+28912", "28912"}, {"not-a-port", std::to_string(g.port())}, {"0", std::to_string(g.port())}}) {
        ::setenv("VELLOMAR_PORT", text.c_str(), 1);
        // The same running gateway gives a different answer for each value, so the variable is
        // read per request. "+28912" is accepted and printed without its sign, while "not-a-port"
        // and "0" both fall back to the bound port.
        auto named = json::parse(testnet::http_call(g.port(), "GET", "/.well-known/agent.json").body);
        EXPECT_EQ(named["url"], "http://localhost:" + port) << text;
    }
    ::unsetenv("VELLOMAR_PORT");
    auto mcp = testnet::http_call(g.port(), "GET", "/.well-known/mcp-server.json");
    auto mj = json::parse(mcp.body);
    EXPECT_EQ(mj["tools"].size(), 8u);
    EXPECT_EQ(mj["tools"][7]["name"], "send_to_agent");
    // The start of the raw body is checked because nlohmann::json sorts keys when it parses, which
    // would hide the order they were sent in.
    EXPECT_TRUE(mcp.body.starts_with(R"({"capabilities":["memory","agents","channels","inference","skills","evolution"],"description":)"));
}

TEST(Dashboard, PageAssetsHeadersAndFallback) {
    Gateway g;
    // These are compared by position below, so the page must send them first and in this order.
    const std::vector<std::pair<std::string, std::string>> security{
        {"X-Content-Type-Options", "nosniff"},
        {"X-Frame-Options", "DENY"},
        {"X-XSS-Protection", "1; mode=block"},
        {"Referrer-Policy", "strict-origin-when-cross-origin"},
        {"Content-Security-Policy",
         "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; connect-src 'self' ws: wss:; img-src 'self' data:;"}};
    // The entry module, and the shared module it imports under its hashed name.
    std::string script, shared;
    // The hash in a file name changes with its content, so the names are looked up by their fixed
    // beginning and ending.
    for (auto& p : gs::asset_paths()) {
        if (p.starts_with("assets/app-") && p.ends_with(".js")) script = p;
        if (p.starts_with("assets/core-") && p.ends_with(".js")) shared = p;
    }
    // Stops the test here if a module was not found: substr(7) on an empty name would throw
    // further down.
    ASSERT_FALSE(script.empty());
    ASSERT_FALSE(shared.empty());
    // Paths such as /agents/some-agent match no file and still get the page with status 200, so a
    // dashboard address can be opened or reloaded directly.
    for (auto path : {"/", "/agents/some-agent", "/settings", "/login"}) {
        auto r = testnet::http_call(g.port(), "GET", path);
        EXPECT_EQ(r.status, 200) << path;
        for (std::size_t i = 0; i < security.size(); ++i) EXPECT_EQ(r.headers[i], security[i]) << path;
        EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8");
        // The page carries no cache header, in contrast to the script below, which may be kept for
        // a year. The page is what names the current hashed script, so a long-lived copy of it
        // would keep pointing at an old one.
        EXPECT_FALSE(r.header("cache-control"));
        EXPECT_NE(r.body.find("/" + script), std::string::npos);
        EXPECT_EQ(r.body.find("<script>"), std::string::npos);  // nothing inline
    }
    auto js = testnet::http_call(g.port(), "GET", "/" + script);
    EXPECT_EQ(js.status, 200);
    EXPECT_EQ(js.header("content-type"), "text/javascript");
    EXPECT_EQ(js.header("cache-control"), "public, max-age=31536000, immutable");
    // Dropping the first 7 characters removes "assets/", because modules in the same directory
    // import each other by a relative name.
    EXPECT_NE(js.body.find("from './" + shared.substr(7) + "'"), std::string::npos);
    EXPECT_EQ(js.body.find("from './core.js'"), std::string::npos);
    // Page modules are fetched when their page opens, under their hashed names too; the entry
    // module does not import them up front.
    std::string chat;
    for (auto& p : gs::asset_paths())
        if (p.starts_with("assets/chat-") && p.ends_with(".js")) chat = p;
    ASSERT_FALSE(chat.empty());
    // The call form import('./...') loads on demand, while a "from './...'" clause would load the
    // module along with the entry. The first must be there and the second must not.
    EXPECT_NE(js.body.find("import('./" + chat.substr(7) + "')"), std::string::npos);
    EXPECT_EQ(js.body.find("from './" + chat.substr(7) + "'"), std::string::npos);
    EXPECT_EQ(js.body.find("import('./chat.js')"), std::string::npos);
    EXPECT_NE(testnet::http_call(g.port(), "GET", "/" + shared).body.find("logs.subscribe"), std::string::npos);
    // A browser that takes gzip gets the stored stream as a gzip member that inflates to the
    // same bytes; one that refuses it, or says nothing, gets the plain bytes.
    auto gz = testnet::http_call(g.port(), "GET", "/" + script, {{"Accept-Encoding", "gzip, deflate, br"}});
    EXPECT_EQ(gz.header("content-encoding"), "gzip");
    EXPECT_EQ(gz.header("vary"), "Accept-Encoding");
    EXPECT_LT(gz.body.size(), js.body.size());
    // The spare byte gives a stream that is one byte too long room to finish, so it shows up as a
    // difference from the plain body.
    std::string inflated(js.body.size() + 1, '\0');
    z_stream zs{};
    // Adding 16 to the window bits makes zlib expect a gzip header and trailer; with MAX_WBITS
    // alone it would look for the zlib format and reject this body.
    ASSERT_EQ(inflateInit2(&zs, 16 + MAX_WBITS), Z_OK);
    zs.next_in = reinterpret_cast<Bytef*>(gz.body.data());
    zs.avail_in = static_cast<uInt>(gz.body.size());
    zs.next_out = reinterpret_cast<Bytef*>(inflated.data());
    zs.avail_out = static_cast<uInt>(inflated.size());
    EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);  // the CRC and length trailer check out
    // Cuts the buffer to what was really produced; without this the spare zero byte would make the
    // comparison fail.
    inflated.resize(zs.total_out);
    inflateEnd(&zs);
    EXPECT_EQ(inflated, js.body);
    EXPECT_FALSE(testnet::http_call(g.port(), "GET", "/" + script, {{"Accept-Encoding", "gzip;q=0"}}).header("content-encoding"));
    EXPECT_FALSE(js.header("content-encoding"));
    // Under /assets/ a miss does not fall back to the page, as it does for the paths above. Steps
    // out of the directory, written plainly or with an encoded slash, get the same bare 404 as a
    // file that does not exist.
    for (auto path : {"/assets/missing.js", "/assets/../index.html", "/assets/..%2Findex.html"}) {
        auto r = testnet::http_call(g.port(), "GET", path);
        EXPECT_EQ(r.status, 404) << path;
        EXPECT_EQ(r.body, "Not found") << path;
        EXPECT_EQ(r.headers.size(), 1u) << path;  // content-length and nothing of ours
    }
    std::string backslashed = script;
    // Index 6 is the slash after "assets". The lookup is expected to find the same file when a
    // backslash stands there.
    backslashed[6] = '\\';
    EXPECT_TRUE(gs::Asset::get(backslashed));
    // The page fallback does not take a POST: a path without a route answers 405, not the page.
    EXPECT_EQ(testnet::http_call(g.port(), "POST", "/anything").status, 405);
    EXPECT_EQ(testnet::http_call(g.port(), "HEAD", "/").body, "");
}

TEST(Dashboard, AcceptEncodingDecidesGzip) {
    struct Case { std::string_view value; bool gzip; };
    // Only the first entry is spelled out as Case, because the element type of the whole list is
    // deduced from it; the others are then converted.
    for (auto [value, want] : {Case{"gzip", true}, {"deflate, GZIP", true}, {"br;q=1.0, gzip;q=0.5", true},
                               {"*", true}, {"gzip;q=0", false}, {"gzip; q=0.000", false}, {"deflate, br", false},
                               {"", false}, {"x-gzip", false}, {"identity, *;q=0", false}}) {
        // Names match without regard to case, and "*" covers gzip unless its own weight is zero. A
        // weight of zero refuses in whatever form it is written, as "0" or "0.000" with a space
        // before it. "x-gzip" is not taken for gzip, and an empty header means plain bytes.
        EXPECT_EQ(gs::accepts_gzip(value), want) << value;
    }
}

TEST(ReliabilitySummary, AnswersThroughTheSummaryFunction) {
    // Records the window the endpoint passes on, after its limits were applied. It is declared
    // before the gateway so that it outlives the function holding a reference to it.
    std::vector<std::uint32_t> asked;
    Gateway g(std::nullopt, [&](gs::AppState& s) {
        s.reliability = [&asked](const std::filesystem::path&, const std::string& agent, std::uint32_t days)
            -> std::expected<std::string, std::string> {
            // Returns before recording, so the failing agent leaves no entry in the list checked
            // at the end.
            if (agent == "broken") return std::unexpected(std::string("audit index unavailable: disk"));
            asked.push_back(days);
            // dump() writes the keys sorted, which is why the expected bodies start with agent_id
            // although window_days is given first here.
            return json{{"window_days", days}, {"agent_id", agent}, {"total_events", 0}}.dump();
        };
    });
    struct Case {
        std::string query;
        int status;
        std::string body;
    };
    // A missing or empty agent and a failing summary are reported inside a 200 reply. The window
    // is held between 1 and 365, so 0 becomes 1 and 1000 becomes 365, and it is 7 when not given.
    for (const auto& c : std::vector<Case>{
             {"", 200, R"({"error":"agent_id query parameter is required"})"},
             {"?agent_id=", 200, R"({"error":"agent_id query parameter is required"})"},
             {"?agent_id=a&window_days=0", 200, R"({"agent_id":"a","total_events":0,"window_days":1})"},
             {"?agent_id=a&window_days=1000", 200, R"({"agent_id":"a","total_events":0,"window_days":365})"},
             {"?agent_id=a", 200, R"({"agent_id":"a","total_events":0,"window_days":7})"},
             {"?agent_id=broken", 200, R"({"error":"audit index unavailable: disk"})"},
         }) {
        auto r = testnet::http_call(g.port(), "GET", "/api/reliability/summary" + c.query);
        EXPECT_EQ(r.status, c.status) << c.query;
        EXPECT_EQ(r.body, c.body) << c.query;
    }
    // A window that is not an unsigned number, or an agent named twice, is refused with 400 and
    // not adjusted.
    for (auto q : {"?agent_id=a&window_days=-1", "?agent_id=a&window_days=x", "?agent_id=a&agent_id=b"})
        EXPECT_EQ(testnet::http_call(g.port(), "GET", std::string("/api/reliability/summary") + q).status, 400) << q;
    auto remote = call(g.server->runtime(), gs::handle_reliability_summary_http(g.state), "agent_id=a", false);
    EXPECT_EQ(remote.status, 403);
    // Just the three table rows with a usable agent reached the function, in table order. Neither
    // the malformed queries nor the remote caller got that far.
    EXPECT_EQ(asked, (std::vector<std::uint32_t>{1, 365, 7}));
}

namespace {

// A provider's token endpoint on loopback that answers with what the test sets.
struct FakeProvider {
    std::mutex mu;
    int status = 200;
    std::string body = R"({"access_token":"at-1","refresh_token":"rt-1","expires_in":3600})";
    // Raw request bodies in order of arrival, so back() is the latest exchange.
    std::vector<std::string> forms;
    // Declared last and therefore destroyed first: the handler uses the members above through
    // this, and they must still exist while the server shuts down.
    std::unique_ptr<testnet::ServerHarness> server;

    FakeProvider() {
        vellomar::net::Router r;
        r.post("/token", [this](const vellomar::net::HttpRequest& req, vellomar::net::RequestContext&)
                             -> boost::asio::awaitable<vellomar::net::HttpResponse> {
            // Keeps overlapping requests from mixing up the recorded forms. Nothing is awaited
            // while the lock is held, so the coroutine cannot be suspended with it.
            std::lock_guard lock(mu);
            forms.push_back(req.body);
            co_return vellomar::net::HttpResponse::json(status, body);
        });
        // The router is moved into the harness, so its routes have to be added before this point.
        server = std::make_unique<testnet::ServerHarness>(std::move(r));
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(server->port()) + "/token"; }
};

}  // namespace

TEST(OAuthCallback, ExchangesStoresAndReportsFailures) {
    FakeProvider provider;
    Gateway g;
    // Plants a pending flow directly, as if a sign-in had already been started, with the fake
    // provider as its token endpoint. The callback then finds it by its state value.
    auto start = [&](const std::string& state, const std::string& provider_id) {
        gs::PendingOAuth flow;
        flow.provider_id = provider_id;
        flow.code_verifier = "verifier";
        flow.config = gs::McpOAuthConfig{provider_id, "client", "", provider.url(), {"read", "write"}, "http://localhost/cb"};
        // Stamped with the gateway's test clock and not the system's, so that advancing that clock
        // later makes the flow old.
        flow.created = g.clock.fn()();
        g.state->pending_oauth->insert(state, std::move(flow));
    };
    auto callback = [&](const std::string& query) {
        return testnet::http_call(g.port(), "GET", "/api/mcp/oauth/callback?" + query);
    };
    const std::string unknown =
        "<html><body><h2>Authentication failed</h2><p>Unknown or expired OAuth state. Please try again from the dashboard.</p></body></html>";

    // A callback without a code is a bad request. One with a code but a state nobody started gets
    // the explanatory page instead.
    EXPECT_EQ(callback("state=s").status, 400);
    EXPECT_EQ(callback("code=c&state=none").body, unknown);

    start("s1", "github");
    auto ok = callback("code=abc&state=s1");
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.header("content-type"), "text/html; charset=utf-8");
    EXPECT_NE(ok.body.find("Authentication Successful"), std::string::npos);
    // The exact form is compared: the redirect address is percent-encoded, an empty client secret
    // is still sent as an empty field, and the verifier is the one kept in the pending flow.
    EXPECT_EQ(provider.forms.back(),
              "grant_type=authorization_code&code=abc&redirect_uri=http%3A%2F%2Flocalhost%2Fcb&client_id=client&client_secret=&code_verifier=verifier");
    auto stored = json::parse(g.home.read("mcp-oauth-tokens.json"));
    ASSERT_EQ(stored.size(), 1u);
    // The stored values open again with the gateway's home directory, which shows that they were
    // sealed there and not just dropped.
    EXPECT_EQ(vellomar::security::decrypt_value(stored[0]["access_token_enc"].get<std::string>(), g.home.path()), "at-1");
    EXPECT_EQ(vellomar::security::decrypt_value(stored[0]["refresh_token_enc"].get<std::string>(), g.home.path()), "rt-1");
    EXPECT_EQ(g.home.read("mcp-oauth-tokens.json").find("at-1"), std::string::npos) << "stored only sealed";
    EXPECT_EQ(stored[0]["scopes"], (json{"read", "write"}));
    EXPECT_TRUE(stored[0]["expires_at"].is_string());
    struct stat st {};
    ASSERT_EQ(::stat((g.home / "mcp-oauth-tokens.json").c_str(), &st), 0);
    // The mask strips the file type bits, leaving the permissions: read and write for the owner
    // and nothing for anyone else.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(callback("code=abc&state=s1").body, unknown);  // consumed

    start("s2", "other");
    // A lifetime with a fraction is not used. The token is still stored, but its expiry becomes
    // null, where the whole number 3600 gave a string earlier.
    provider.body = R"({"access_token":"at-2","expires_in":3600.5})";
    callback("code=x&state=s2");
    start("s3", "github");
    provider.body = R"({"access_token":"at-3"})";
    callback("code=x&state=s3");
    stored = json::parse(g.home.read("mcp-oauth-tokens.json"));
    // Three sign-ins leave two entries because a provider has one. The second github sign-in
    // replaced the first and moved to the end, behind "other". Its refresh token is null since the
    // new reply had none; the earlier rt-1 is not carried over.
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0]["provider_id"], "other");
    EXPECT_TRUE(stored[0]["expires_at"].is_null());
    EXPECT_EQ(vellomar::security::decrypt_value(stored[1]["access_token_enc"].get<std::string>(), g.home.path()), "at-3");
    EXPECT_TRUE(stored[1]["refresh_token_enc"].is_null());

    struct Case {
        int status;
        std::string body, shown;
    };
    // The description is shown in preference to the error code, with its markup escaped so the
    // browser does not render it. The code is used when there is no description at all, but a null
    // description gives "unknown error". A 200 reply without an access token fails as well.
    for (const auto& c : std::vector<Case>{
             {400, R"({"error":"invalid_grant","error_description":"<b>bad</b> code"})",
              "Token exchange failed (400 Bad Request): &lt;b&gt;bad&lt;/b&gt; code"},
             {400, R"({"error":"invalid_grant"})", "Token exchange failed (400 Bad Request): invalid_grant"},
             {400, R"({"error":"invalid_grant","error_description":null})", "Token exchange failed (400 Bad Request): unknown error"},
             {200, R"({"token_type":"bearer"})", "Missing access_token in response"},
         }) {
        provider.status = c.status;
        provider.body = c.body;
        start("f", "github");
        auto page = callback("code=x&state=f").body;
        EXPECT_NE(page.find("<p>Token exchange error: " + c.shown + "</p>"), std::string::npos) << page;
    }
    // The provider keeps its settings between steps. Success has to be restored, or the next
    // replies would be handled as refused exchanges before their bodies were parsed as tokens.
    provider.status = 200;
    provider.body = "<html>not json</html>";
    start("h", "github");
    EXPECT_NE(callback("code=x&state=h").body.find("Failed to parse token response: "), std::string::npos);
    // A response cut off inside a token: the page never quotes the token.
    provider.body = R"({"access_token":"at-cut-secret)";
    start("h2", "github");
    auto cut = callback("code=x&state=h2").body;
    EXPECT_NE(cut.find("Failed to parse token response: "), std::string::npos) << cut;
    EXPECT_EQ(cut.find("at-cut-secret"), std::string::npos) << cut;

    // A flow 600 s old is gone even though nothing purged the table in between.
    start("old", "github");
    // Moves only the test clock, the one the flow was stamped with, so the test does not wait.
    g.clock.advance(std::chrono::seconds(600));
    EXPECT_EQ(callback("code=x&state=old").body, unknown);

    // A store that cannot be read is not overwritten.
    provider.body = R"({"access_token":"at-4"})";
    g.home.write("mcp-oauth-tokens.json", "{broken");
    start("u", "github");
    auto failed = callback("code=x&state=u").body;
    // The exchange itself succeeds here. The page still reports a failure, because a token that
    // could not be saved is of no use after this request.
    EXPECT_NE(failed.find("<h2>Authentication failed</h2><p>Failed to save token: Failed to read token file: "), std::string::npos);
    EXPECT_EQ(g.home.read("mcp-oauth-tokens.json"), "{broken");
}

namespace {

// Answers a request the way the server would route it, on the given runtime.
int route_status(vellomar::core::Runtime& rt, const vellomar::net::Router& router, std::string_view method,
                 std::string_view path) {
    // A path without a route of its own goes to the fallback, so the router must have one: the
    // pointer is used below without a check.
    auto match = router.match(method, path);
    const auto* route = match.route ? match.route : router.fallback_route();
    vellomar::net::HttpRequest req;
    req.method = std::string(method);
    req.path = std::string(path);
    req.headers = {{"Origin", "http://localhost"}};
    vellomar::net::RequestContext ctx;
    // The peer counts as local so that /metrics can answer 200 once it is served; to any other
    // peer it would say 403.
    ctx.peer_ip = "127.0.0.1";
    ctx.loopback = true;
    // An upgrade route answers with an admission and not a response. No refusal is reported as
    // 101, the status for switching protocols, though no handshake takes place here.
    if (const auto* ws = std::get_if<vellomar::net::WsHandler>(&route->target)) {
        auto admission = rt.block_on((*ws)(req, ctx));
        return admission.refusal ? admission.refusal->status : 101;
    }
    return rt.block_on(std::get<vellomar::net::Handler>(route->target)(req, ctx)).status;
}

// Each of these requests is told the gateway is starting.
template <class Status>
void expect_starting(const Status& status, std::initializer_list<std::pair<std::string_view, std::string_view>> requests) {
    for (auto [method, path] : requests) EXPECT_EQ(status(method, path), 503) << method << " " << path;
}

// The gateway accepts as soon as its socket is bound: until its start is complete only /health
// and /ready are served (ready saying 503), and every other route (plain, upgrade or the
// dashboard fallback) answers 503.
TEST(Discovery, OnlyHealthAnswersUntilTheStartIsComplete) {
    vellomar::core::Runtime rt(1);
    auto state = std::make_shared<vellomar::gateway::server::AppState>();
    vellomar::gateway::server::RouterParts parts;
    parts.ready = std::make_shared<std::atomic<bool>>(false);
    // A copy of the shared flag, taken because parts is moved into the router on the next line.
    // Setting it later changes the answers of the router already built.
    auto ready = parts.ready;
    const auto router = vellomar::gateway::server::compose_router(state, std::move(parts));
    auto status = [&](std::string_view method, std::string_view path) { return route_status(rt, router, method, path); };
    EXPECT_EQ(status("GET", "/health"), 200);
    expect_starting(status, {{"GET", "/api/me"}, {"POST", "/api/login"}, {"GET", "/ws"}, {"GET", "/metrics"},
                             {"GET", "/agents"}, {"GET", "/ready"}});
    ready->store(true);
    EXPECT_EQ(status("GET", "/ready"), 200);
    EXPECT_EQ(status("GET", "/health"), 200);
    // 401 shows that the route's own check now runs: the request carries no sign-in, but it is no
    // longer turned away with 503.
    EXPECT_EQ(status("GET", "/api/me"), 401);
    EXPECT_EQ(status("GET", "/metrics"), 200);
}

// Between the sign-in flag and the ready flag the dashboard's page, its sign-in and the status
// routes serve; every other route takes its request and answers once the start is complete, or
// 503 when the start stopped instead.
TEST(Discovery, TheSignInServesFirstAndTheOtherRoutesWaitForTheStart) {
    namespace gs = vellomar::gateway::server;
    vellomar::core::Runtime rt(1);
    // Both outcomes go through the same steps up to the waiting socket; only the ending differs.
    for (const bool start_fails : {false, true}) {
        SCOPED_TRACE(start_fails);
        std::stop_source stop;
        auto state = std::make_shared<gs::AppState>();
        gs::RouterParts parts;
        parts.ready = std::make_shared<std::atomic<bool>>(false);
        parts.sign_in = std::make_shared<std::atomic<bool>>(false);
        // Tied to the stop token, so that stopping the start also ends the wait of requests held
        // on this milestone.
        parts.serving = vellomar::core::Milestone(stop.get_token());
        parts.sign_in_answered = vellomar::core::Milestone();
        auto ready = parts.ready;
        auto sign_in = parts.sign_in;
        // Copies of a milestone share their state. The test can therefore release the router's
        // waiting requests through this one, and see through the next whether a sign-in was
        // answered.
        auto serving = *parts.serving;
        auto answered = *parts.sign_in_answered;
        const auto router = gs::compose_router(state, std::move(parts));
        auto status = [&](std::string_view method, std::string_view path) { return route_status(rt, router, method, path); };
        expect_starting(status, {{"GET", "/api/me"}, {"POST", "/api/login"}, {"GET", "/api/runtime/status"},
                                 {"GET", "/"}, {"GET", "/ws"}, {"GET", "/api/reliability/summary"}});
        sign_in->store(true);
        // The start's later steps wait for the first sign-in answer: not the 503s before the
        // flag, nor /health.
        EXPECT_EQ(status("GET", "/health"), 200);
        EXPECT_FALSE(answered.reached());
        // A refusal counts as an answer too: this 401 is enough to reach the milestone.
        EXPECT_EQ(status("GET", "/api/me"), 401);
        EXPECT_TRUE(answered.reached());
        EXPECT_EQ(status("GET", "/api/runtime/status"), 200);
        EXPECT_EQ(status("GET", "/metrics"), 200);
        // Only the 503 is ruled out. Whether an asset of that name exists does not matter at this
        // stage.
        EXPECT_NE(status("GET", "/"), 503);
        EXPECT_NE(status("GET", "/assets/app.js"), 503);
        EXPECT_EQ(status("GET", "/ready"), 503);
        // A dashboard socket opened now waits for the rest of the start.
        auto socket = std::async(std::launch::async, [&] { return status("GET", "/ws"); });
        EXPECT_EQ(socket.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
        if (start_fails) {
            // Has to come before get(), which would otherwise wait forever for a start that never
            // ends.
            stop.request_stop();
            EXPECT_EQ(socket.get(), 503);
            EXPECT_EQ(status("GET", "/ready"), 503);
        } else {
            // The flag goes up before the milestone is reached, so a request woken by the
            // milestone already finds the start complete.
            ready->store(true);
            serving.reach();
            EXPECT_EQ(socket.get(), 101);
            EXPECT_EQ(status("GET", "/ready"), 200);
        }
    }
}

}  // namespace

namespace {

// Runs a gateway method as an administrator without a socket or a sign-in. A successful call gives
// its payload, or null if it has none, and a failed one gives an object with an "error" key.
// Callers can therefore compare either outcome as plain JSON.
nlohmann::json oauth_call(Gateway& g, vellomar::core::Runtime& rt, std::string method, nlohmann::json params = nullptr) {
    auth::UserContext admin;
    admin.user_id = "admin-1";
    admin.role = auth::UserRole::Admin;
    auto out = rt.block_on(vellomar::gateway::handlers::dispatch(*g.state, std::move(method), std::move(params), admin));
    auto* res = out.reply.response();
    if (res && res->ok) return res->payload ? *res->payload : nlohmann::json();
    return nlohmann::json{{"error", res && res->error ? *res->error : nlohmann::json("no response")}};
}

// Gives a parameter's value still percent-encoded, or an empty string if it is missing. The search
// starts at "&", so the first parameter, which follows "?", is not found.
std::string query_value(const std::string& url, const std::string& key) {
    const auto at = url.find("&" + key + "=");
    if (at == std::string::npos) return {};
    // The 2 covers the "&" and the "=". In "&scope=a%20b&state=x" the value of scope starts 7
    // characters after the "&".
    const auto from = at + key.size() + 2;
    // For the last parameter find gives npos, and the difference is then still far larger than the
    // text; substr stops at its end.
    return url.substr(from, url.find('&', from) - from);
}

}  // namespace

TEST(McpOAuth, AWholeFlowFromStartToRevoke) {
    FakeProvider provider;
    Gateway g;
    vellomar::core::Runtime rt{2};
    // Only written into the link the start returns; the test does not open it. Plain http is
    // accepted because the host is this machine.
    const std::string auth_url = "http://127.0.0.1:1/authorize";
    auto providers = oauth_call(g, rt, "mcp.oauth.providers");
    ASSERT_EQ(providers["providers"].size(), 3U);
    for (const auto& p : providers["providers"]) {
        EXPECT_EQ(p["status"], "none");
        EXPECT_EQ(p["configured"], false);
    }

    const nlohmann::json start_params = {{"provider_id", "github"}, {"client_id", "cid"}, {"client_secret", "cs-secret"}};
    const auto github = oauth_call(g, rt, "mcp.oauth.start", start_params);
    const std::string github_url = github["auth_url"];
    // For a provider the gateway knows, the request needs no addresses or scopes: "repo read:org"
    // is filled in and encoded. The redirect address carries the port the gateway is bound to.
    EXPECT_TRUE(github_url.starts_with("https://github.com/login/oauth/authorize?response_type=code&client_id=cid&redirect_uri=http%3A%2F%2Flocalhost%3A" +
                                       std::to_string(g.port()) + "%2Fapi%2Fmcp%2Foauth%2Fcallback&scope=repo%20read%3Aorg&state="))
        << github_url;
    EXPECT_TRUE(github_url.ends_with("&code_challenge_method=S256"));
    // An S256 challenge is a 32-byte SHA-256 digest in base64url without padding, which always
    // comes to 43 characters.
    EXPECT_EQ(query_value(github_url, "code_challenge").size(), 43U);
    EXPECT_TRUE(g.state->pending_oauth->contains(github["state"]));
    EXPECT_EQ(github.dump().find("cs-secret"), std::string::npos);

    // A custom provider against the fake token endpoint, finished through the callback route.
    const auto custom = oauth_call(g, rt, "mcp.oauth.start",
                                   {{"provider_id", "acme"}, {"client_id", "cid"}, {"auth_url", auth_url},
                                    {"token_url", provider.url()}, {"scopes", {"a", "b", 1}}});
    ASSERT_TRUE(custom.contains("state")) << custom.dump();
    // The number in the scopes list is dropped, and the two strings are joined by an encoded
    // space.
    EXPECT_EQ(query_value(custom["auth_url"], "scope"), "a%20b");
    auto page = testnet::http_call(g.port(), "GET", "/api/mcp/oauth/callback?code=c1&state=" + custom["state"].get<std::string>());
    EXPECT_NE(page.body.find("Authentication Successful"), std::string::npos) << page.body;
    EXPECT_NE(provider.forms.back().find("code_verifier="), std::string::npos);
    EXPECT_EQ(g.home.read("mcp-oauth-tokens.json").find("at-1"), std::string::npos);
    const auto status = oauth_call(g, rt, "mcp.oauth.status", {{"provider_id", "acme"}});
    EXPECT_EQ(status["authenticated"], true);
    EXPECT_EQ(status["scopes"], (nlohmann::json{"a", "b"}));
    EXPECT_EQ(status.dump().find("at-1"), std::string::npos);

    EXPECT_EQ(oauth_call(g, rt, "mcp.oauth.revoke", {{"provider_id", "acme"}}), (nlohmann::json{{"success", true}}));
    EXPECT_EQ(oauth_call(g, rt, "mcp.oauth.status", {{"provider_id", "acme"}}), (nlohmann::json{{"authenticated", false}}));
    // Revoking the last token leaves a valid empty list, not a missing file.
    EXPECT_EQ(g.home.read("mcp-oauth-tokens.json"), "[]");

    // A damaged store is neither read as empty nor overwritten by a revoke.
    g.home.write("mcp-oauth-tokens.json", "{broken");
    EXPECT_EQ(oauth_call(g, rt, "mcp.oauth.revoke", {{"provider_id", "acme"}})["error"], "Failed to read token file: not valid JSON");
    EXPECT_EQ(g.home.read("mcp-oauth-tokens.json"), "{broken");
}

TEST(McpOAuth, StartRefusals) {
    Gateway g;
    vellomar::core::Runtime rt{1};
    struct Case {
        // The nested braces in the table build a JSON object, because each inner pair begins with
        // a string key.
        nlohmann::json params;
        std::string error;
    };
    // A provider_id that is a number counts as missing. Provider names are case-sensitive:
    // "GitHub" is treated as a custom provider and so needs its own addresses. Both addresses are
    // checked, plain http is refused for another host, and ftp is refused even for this machine.
    const Case cases[] = {
        {{{"provider_id", 5}}, "provider_id is required"},
        {{{"provider_id", "github"}}, "client_id is required (provide in params or pre-configure)"},
        {{{"provider_id", "GitHub"}, {"client_id", "c"}}, "auth_url and token_url are required for custom providers"},
        {{{"provider_id", "x"}, {"client_id", "c"}, {"auth_url", "http://auth.example.test/a"}, {"token_url", "https://t.example.test/t"}},
         "auth_url and token_url must be https:// (http:// only on this machine)"},
        {{{"provider_id", "x"}, {"client_id", "c"}, {"auth_url", "https://a.example.test/a"}, {"token_url", "ftp://127.0.0.1/t"}},
         "auth_url and token_url must be https:// (http:// only on this machine)"},
    };
    for (const auto& c : cases) EXPECT_EQ(oauth_call(g, rt, "mcp.oauth.start", c.params)["error"], c.error) << c.params.dump();
}

TEST(McpOAuth, PendingFlowsAreCappedOldestFirst) {
    gs::PendingOAuthTable table;
    const auto t0 = std::chrono::steady_clock::now();
    // The loop runs one past the limit, so the last insert has to push one flow out. Each flow is
    // a second younger than the one before, which makes s0 the oldest and leaves s1 in place.
    for (std::size_t i = 0; i <= gs::PENDING_OAUTH_MAX; ++i) {
        gs::PendingOAuth flow;
        flow.created = t0 + std::chrono::seconds(i);
        table.insert("s" + std::to_string(i), std::move(flow), t0 + std::chrono::seconds(i));
    }
    EXPECT_FALSE(table.contains("s0"));
    EXPECT_TRUE(table.contains("s1"));
    EXPECT_TRUE(table.contains("s" + std::to_string(gs::PENDING_OAUTH_MAX)));
}

TEST(McpOAuth, ATokenEndpointThatNeverAnswersEndsAtTheLimit) {
    // Accepts and reads, never answers.
    vellomar::net::Router r;
    r.post("/token", [](const vellomar::net::HttpRequest&, vellomar::net::RequestContext&) -> boost::asio::awaitable<vellomar::net::HttpResponse> {
        // Holds the reply back for 3 s, ten times what the client is given, without blocking the
        // server's thread.
        boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::seconds(3));
        co_await t.async_wait(boost::asio::use_awaitable);
        co_return vellomar::net::HttpResponse::json(200, "{}");
    });
    testnet::ServerHarness silent(std::move(r));
    vellomar::core::Runtime rt{2};
    vellomar::net::HttpClient http;
    gs::McpOAuthConfig cfg;
    cfg.provider_id = "slow";
    cfg.token_url = "http://127.0.0.1:" + std::to_string(silent.port()) + "/token";
    const auto began = std::chrono::steady_clock::now();
    auto got = rt.block_on(gs::exchange_code(http, cfg, "c", "v", std::chrono::milliseconds(300)));
    // Stops here on success, since there would be no error to read below.
    ASSERT_FALSE(got);
    // The wording tells a timeout from a late reply: the "{}" sent after 3 s would have been
    // reported as a missing access token.
    EXPECT_TRUE(got.error().starts_with("Token request failed: ")) << got.error();
    // A generous bound, so a slow machine does not fail the test; it only catches a wait that
    // ignores the limit for long.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
}
