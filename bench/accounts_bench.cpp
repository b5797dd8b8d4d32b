// The account and MCP-server dashboard methods through the gateway's /ws socket, each beside the
// floor it stands on in the same program: `accounts.update_budget` on a hand-commented config.toml
// of 20 accounts (lock, parse, edit in place, atomic write with fsync, rotator reload) beside a
// bare core::atomic_write of the same bytes, and `mcp.list` over 200 agents beside
// read_mcp_config of the same 200 .mcp.json files.
#include "agent/account_rotator.hpp"
#include "agent/mcp_config.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "side_by_side.hpp"
#include "temp_dir.hpp"
#include "gateway/handlers/accounts_deps.hpp"
#include "ws_gateway.hpp"

#include <benchmark/benchmark.h>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace vellomar;

constexpr int ACCOUNTS = 20;
constexpr int AGENTS = 200;

// As a person keeps it: a header, a comment on most lines, spacing, other tables around.
std::string commented_config() {
    std::string text = "# Vellomar settings, kept by hand\n\n[gateway]\nport = 18789   # dashboard\n\n";
    for (int i = 0; i < ACCOUNTS; ++i)
        text += fmt::format("# account {0}: team {1}\n[[accounts]]\nid = \"acct{0}\"          # billing code {0}\n"
                            "anthropic_api_key = \"sk-bench-{0:04}\"\nmonthly_budget_cents = {2}  # cap\npriority = {3}\n\n",
                            i, i % 4, 5000 + i * 100, 1 + i % 3);
    text += "[rotation]\nstrategy = \"priority\"   # lowest first\ncooldown_after_rate_limit_seconds = 60\n";
    return text;
}

std::string mcp_json(int agent) {
    return fmt::format(R"({{
  "mcpServers": {{
    "vellomar": {{
      "command": "/usr/local/bin/vellomar",
      "args": ["mcp-server"],
      "env": {{"VELLOMAR_AGENT_ID": "agent{0}"}}
    }},
    "files": {{
      "command": "npx",
      "args": ["-y", "files-server", "/srv/agent{0}"],
      "env": {{"FILES_TOKEN": "secret-{0}"}}
    }},
    "search": {{
      "command": "uvx",
      "args": ["search-server"],
      "env": {{}}
    }}
  }}
}})",
                       agent);
}

struct Home {
    bench_tmp::Dir tmp{"vellomar-accounts-bench"};
    const fs::path& dir = tmp.path;
    Home() {
        std::ofstream(dir / "config.toml") << commented_config();
        for (int a = 0; a < AGENTS; ++a) {
            const auto agent = dir / "agents" / fmt::format("agent{}", a);
            fs::create_directories(agent);
            std::ofstream(agent / ".mcp.json") << mcp_json(a);
        }
    }
};

struct Fixture {
    Home home;
    // The gateway's one rotator, with no `claude` login to look for.
    std::shared_ptr<agent::AccountRotator> rotator = [this] {
        agent::RotatorHooks hooks;
        hooks.locate_claude = [] { return std::optional<std::string>(); };
        auto r = agent::AccountRotator::create_from_config(agent::read_config_table(home.dir), hooks);
        r->load_from_config(home.dir);
        return r;
    }();
    bench_ws::Gateway gateway{home.dir, [this](vellomar::gateway::server::AppState& state) {
                                  state.families.get<vellomar::gateway::handlers::AccountsDeps>().rotator = [r = rotator, h = home.dir](bool reload) {
                                      if (reload) r->load_from_config(h);
                                      return r;
                                  };
                              }};
    bench_ws::Session session{gateway.port()};
};

Fixture& fixture() {
    log::set_filter(log::Filter{.default_level = log::Level::Error});
    static Fixture f;
    return f;
}

void BM_UpdateBudgetBesideAtomicWrite(benchmark::State& state) {
    auto& f = fixture();
    const auto path = f.home.dir / "config.toml";
    bench_pair::Pairs pairs;
    int n = 0;
    for (auto _ : state) {
        ++n;
        const json params{{"account_id", fmt::format("acct{}", n % ACCOUNTS)}, {"monthly_budget_cents", 4000 + n}};
        // The floor writes the bytes the method wrote last, so both write the same size.
        const auto bytes = core::read_file(path).value();
        bool ok = true;
        pairs.round([&] { ok = f.session.call("accounts.update_budget", params); },
                    [&] { ok = core::atomic_write(path, bytes).has_value() && ok; });
        if (!ok) {
            state.SkipWithError("accounts.update_budget or the write failed");
            return;
        }
    }
    if (core::read_file(path).value().find("# billing code 7") == std::string::npos)
        state.SkipWithError("the comments of config.toml were lost");
    pairs.report(state, "update_budget_ws", "atomic_write", 1.5);
}
BENCHMARK(BM_UpdateBudgetBesideAtomicWrite)->Iterations(300)->Unit(benchmark::kMillisecond);

void BM_McpListBesideReadConfig(benchmark::State& state) {
    auto& f = fixture();
    bench_pair::Pairs pairs;
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::size_t listed = 0, read = 0;
        pairs.round(
            [&] {
                // The answer is large (the catalogue too): counted, not parsed, so the client's
                // parse is not timed as the gateway's.
                const auto text = f.session.raw("mcp.list", json::object());
                for (auto at = text.find(R"("agent_id":)"); at != std::string::npos; at = text.find(R"("agent_id":)", at + 1)) ++listed;
                if (text.find(R"("ok":true)") == std::string::npos) listed = 0;
                bytes = text.size();
            },
            [&] {
                for (int a = 0; a < AGENTS; ++a)
                    if (agent::read_mcp_config(f.home.dir / "agents" / fmt::format("agent{}", a))) ++read;
            });
        if (listed != AGENTS || read != AGENTS) {
            state.SkipWithError("not every agent's servers were read");
            return;
        }
    }
    pairs.report(state, "mcp_list_ws", "read_mcp_config_x200", 1.3);
    state.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_McpListBesideReadConfig)->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
