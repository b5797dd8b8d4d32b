// skill_search through the MCP dispatch on a home with a 5,000-entry skill_index.json and 500
// installed skills (global and an agent's), beside parsing the same index file with the JSON
// library alone: reading, parsing and scoring every entry against the floor of the parse.
#include "core/fs.hpp"
#include "core/log.hpp"
#include "mcp/dispatch.hpp"
#include "mcp/keys.hpp"

#include <benchmark/benchmark.h>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace vellomar;

constexpr int INDEX_ENTRIES = 5000;
constexpr int INSTALLED_SKILLS = 500;

// Sorts its own copy, so the caller's samples keep their round order. For an even count it returns
// the upper of the two middle values: 40 samples give v[20], the 21st smallest.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Builds the whole home in its constructor and deletes it in its destructor, so it has to be
// declared before anything that works in dir, as it is before the dispatcher below, and is then
// destroyed after it.
struct SkillHome {
    fs::path dir;
    SkillHome() {
        std::string tmpl = (fs::temp_directory_path() / "vellomar-skill-search-bench-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in the string's own buffer, so dir can be set only after it
        // succeeds.
        if (!::mkdtemp(tmpl.data())) std::abort();
        dir = tmpl;
        write("agents/main/agent.toml", "[agent]\nname = \"main\"\nrole = \"main\"\n");
        const char* words[] = {"review", "deploy", "test", "lint", "docs", "k8s", "python", "rust", "notes", "search"};
        nlohmann::ordered_json skills = nlohmann::ordered_json::array();
        for (int i = 0; i < INDEX_ENTRIES; ++i) {
            // The units digit picks the first word and the tens digit the second: i = 37 gives
            // rust-lint-37. Deploy and review meet in 100 entries, 50 in each order (i = 1, 101,
            // ... and i = 10, 110, ...).
            const auto* a = words[i % 10];
            const auto* b = words[(i / 10) % 10];
            skills.push_back({{"name", fmt::format("{}-{}-{}", a, b, i)},
                              {"description", fmt::format("Helps an agent {} the {} of a project, version {}", a, b, i)},
                              {"tags", {a, b, "claude-code"}},
                              {"author", fmt::format("owner{}", i % 97)},
                              {"url", fmt::format("https://example.test/owner{}/{}-{}", i % 97, a, i)},
                              {"compatible", {"claude-code"}}});
        }
        write("skill_index.json",
              nlohmann::ordered_json{{"updated_at", "2026-12-18T00:00:00Z"}, {"source", "github-search"}, {"skills", skills}}.dump(2));
        for (int i = 0; i < INSTALLED_SKILLS; ++i) {
            // Odd numbers go to the global skills, even ones to agent main's, 250 each.
            const auto rel = i % 2 ? fmt::format("skills/skill-{}.md", i) : fmt::format("agents/main/SKILLS/skill-{}.md", i);
            write(rel, fmt::format("---\ndescription: Installed skill {}\n---\n\n## Steps\nDo step {} carefully.\n", i, i));
        }
    }
    ~SkillHome() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    void write(const std::string& rel, const std::string& content) const {
        fs::create_directories((dir / rel).parent_path());
        std::ofstream(dir / rel, std::ios::binary) << content;
    }
};

void BM_SkillSearchBesideIndexParse(benchmark::State& state) {
    log::set_filter(log::Filter{.default_level = log::Level::Error});
    SkillHome home;
    mcp::McpDispatcher dispatcher(home.dir, "main", mcp::DailyQuota::DEFAULT_LIMIT, 1e9);
    const auto principal = mcp::default_principal();
    const auto ns = *mcp::resolve(principal);
    const nlohmann::json id = 1;
    const nlohmann::json params = {{"name", "skill_search"}, {"arguments", {{"query", "deploy review"}}}};
    std::vector<double> tool_us, parse_us, ratio;
    bool flip = false;
    for (auto _ : state) {
        double tool = 0, parse = 0;
        auto run_tool = [&] {
            auto t = Clock::now();
            auto answer = dispatcher.dispatch_tool_call(principal, ns, &id, &params);
            // The clock stops before the answer is unpacked and checked, so only the dispatch is
            // counted.
            tool = std::chrono::duration<double, std::micro>(Clock::now() - t).count();
            const auto text = answer["result"]["content"][0]["text"].get<std::string>();
            if (!text.starts_with("Found 20 skill(s)")) std::abort();
        };
        auto run_parse = [&] {
            auto t = Clock::now();
            // Reading the file is inside the timed span; freeing the document is not, as that
            // happens when the lambda returns.
            auto doc = nlohmann::json::parse(core::read_file(home.dir / "skill_index.json").value());
            benchmark::DoNotOptimize(doc);
            parse = std::chrono::duration<double, std::micro>(Clock::now() - t).count();
        };
        // flip turns true in the first round, so that round starts with the tool; 40 iterations
        // give each order 20 times.
        if ((flip = !flip)) {
            run_tool();
            run_parse();
        } else {
            run_parse();
            run_tool();
        }
        tool_us.push_back(tool);
        parse_us.push_back(parse);
        ratio.push_back(tool / parse);
    }
    state.counters["skill_search_us"] = median(tool_us);
    state.counters["json_parse_us"] = median(parse_us);
    state.counters["ratio"] = median(ratio);
}
// The millisecond unit applies to the library's own time per iteration, which covers both paths
// and the answer check; the _us counters stay in microseconds.
BENCHMARK(BM_SkillSearchBesideIndexParse)->Iterations(40)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
