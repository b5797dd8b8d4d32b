// The Odoo tools beside a bare client. odoo_crm_leads of 20 leads through handle_odoo_tool on a
// connected pool, beside one HttpClient POST of the same execute_kw body to the same fake with
// its answer parsed; and eight threads calling odoo_search for one agent, beside eight threads
// of the same bare POSTs (the pool must add no queueing).
#include <benchmark/benchmark.h>

#include "core/runtime.hpp"
#include "fakes/odoo_fake.hpp"
#include "mcp/catalogue.hpp"
#include "mcp/context.hpp"
#include "mcp/keys.hpp"
#include "mcp/limits.hpp"
#include "net/http_client.hpp"
#include "security/config_crypto.hpp"
#include "side_by_side.hpp"
#include "temp_dir.hpp"

#include <fmt/core.h>

#include <fstream>
#include <thread>

namespace {

using namespace vellomar;
using nlohmann::json;

// Goes into the config sealed and into the bare body in plain form, so both sides use the same
// key.
constexpr std::string_view KEY = "odoo-key-123";
constexpr int CALLS_PER_THREAD = 20;

void write_file(const std::filesystem::path& p, const std::string& text) {
    // Directories come first because ofstream won't create them. The temporary stream closes at
    // the end of its statement, so the text is flushed before the next step reads it.
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

// A connected agent on a temp home, and the body its lead search sends.
struct Setup {
    // Member order matters: ns is resolved from principal, and destruction runs in reverse, so mcp
    // goes before the fake and the home directory it was built on.
    bench_tmp::Dir home{"odoo-bench"};
    test::OdooFake fake;
    std::unique_ptr<mcp::McpContext> mcp;
    mcp::Principal principal = mcp::default_principal();
    mcp::NamespaceContext ns = mcp::resolve(principal).value();
    net::HttpClient client;

    Setup() {
        // The key file has to exist before encrypt_value seals the key against the same home.
        if (!security::load_or_create_keyfile(home.path)) std::abort();
        const auto sealed = security::encrypt_value(KEY, home.path).value();
        write_file(home.path / "config.toml", fmt::format("[odoo]\nurl = \"{}\"\ndb = \"odoo\"\nusername = \"bot\"\napi_key_enc = \"{}\"\n",
                                                          fake.url(), sealed));
        write_file(home.path / "agents/sales/agent.toml", "[agent]\nname = \"sales\"\n");
        std::vector<json> leads;
        for (int i = 1; i <= 20; ++i)
            leads.push_back({{"id", i}, {"name", fmt::format("Lead {}", i)}, {"contact_name", "Mia Chen"}, {"email_from", "mia@example.com"},
                             {"phone", "+886 2 1234 5678"}, {"stage_id", json::array({2, "Qualified"})}, {"expected_revenue", 1200.5},
                             {"probability", 40}, {"user_id", json::array({5, "Ken"})}, {"team_id", json::array({1, "Sales"})},
                             {"type", "opportunity"}});
        fake.add_records("crm.lead", std::move(leads));
        // Built only once both config files and the leads are in place. Connecting here keeps that
        // cost out of the timed rounds.
        mcp = std::make_unique<mcp::McpContext>(home.path, "sales");
        if (call("odoo_connect", json::object()).is_error) std::abort();
    }

    // Runs a tool's handler directly. The tool must be in the catalogue, since the lookup result
    // is dereferenced unchecked. Each call has its own ctx, but mcp, principal and ns are shared
    // by the eight threads.
    mcp::ToolResult call(std::string_view tool, const json& args) {
        mcp::ToolContext ctx{*mcp, principal, ns, tool, "sales"};
        return mcp::find_tool(tool)->handler(ctx, mcp::ToolArgs(args));
    }

    // The empty inner array is a search domain that matches every record, and the limit of 20
    // equals the number of leads added, so the answer carries the whole set.
    std::string search_body() const {
        const json fields = {"id", "name", "contact_name", "email_from", "phone", "stage_id", "expected_revenue",
                             "probability", "user_id", "team_id", "type"};
        return json{{"jsonrpc", "2.0"}, {"method", "call"}, {"id", 1},
                    {"params", {{"service", "object"}, {"method", "execute_kw"},
                                {"args", {"odoo", 7, KEY, "crm.lead", "search_read", json::array({json::array()}),
                                          {{"fields", fields}, {"limit", 20}, {"context", {{"lang", "zh_TW"}}}}}}}}}
            .dump();
    }

    void bare_post(const std::string& body) {
        auto res = mcp->runtime().block_on(client.post(fake.url() + "/jsonrpc", body, "application/json"));
        // A JSON-RPC error can arrive with a good HTTP status. It has no result, so the lookup
        // below yields null and the array check aborts instead of timing a failed call.
        if (!res || !res->ok()) std::abort();
        auto parsed = json::parse(res->body);
        if (!parsed["result"].is_array()) std::abort();
    }
};

void BM_CrmLeadsVsBarePost(benchmark::State& state) {
    Setup s;
    // Serialised once, outside the loop, so the bare side pays only for the POST and the parse.
    const auto body = s.search_body();
    const json no_args = json::object();
    bench_pair::Pairs pairs;
    for (auto _ : state) {
        pairs.round([&] {
            if (s.call("odoo_crm_leads", no_args).is_error) std::abort();
        }, [&] { s.bare_post(body); });
        // Outside both timed lambdas, so clearing the fake's recorded calls counts against neither
        // side.
        s.fake.clear_calls();
    }
    pairs.report(state, "crm_leads", "bare_post", 1.3);
}
// Wall time is used because CPU time of the main thread would miss the waiting on the network.
BENCHMARK(BM_CrmLeadsVsBarePost)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// Makes 8 x 20 = 160 calls of f and times them from the first thread's start to the last join. f
// runs concurrently through one shared reference, which stays valid because every thread is joined
// before returning.
template <class F>
double eight_threads(F f) {
    return bench_pair::micros([&] {
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < CALLS_PER_THREAD; ++i) f();
            });
        for (auto& t : threads) t.join();
    });
}

void BM_EightThreadsSearchVsBarePosts(benchmark::State& state) {
    Setup s;
    const auto body = s.search_body();
    // The same eleven fields as search_body, given here as one comma-separated string. The threads
    // share args read-only.
    const json args = {{"model", "crm.lead"}, {"fields", "id,name,contact_name,email_from,phone,stage_id,expected_revenue,"
                                                         "probability,user_id,team_id,type"}};
    bench_pair::Pairs pairs;
    for (auto _ : state) {
        // Both sides start and join their own eight threads, so that overhead falls on each
        // equally.
        pairs.round([&] {
            eight_threads([&] {
                if (s.call("odoo_search", args).is_error) std::abort();
            });
        }, [&] { eight_threads([&] { s.bare_post(body); }); });
        s.fake.clear_calls();
    }
    pairs.report(state, "odoo_search_8x", "bare_post_8x", 1.3);
}
BENCHMARK(BM_EightThreadsSearchVsBarePosts)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);

}  // namespace

BENCHMARK_MAIN();
