#include "cli/commands/gateway_start.hpp"
#include "cli/commands/lifecycle_flush.hpp"
#include "gateway_assembly/gateway_process.hpp"
#include "support/scoped_env.hpp"

namespace {

using namespace gatest;
using vellomar::cli::commands::parse_gateway_port;

TEST(GatewayCommand, PortText) {
    // Unset or empty is the default; anything set that is not a port number is refused (nothing).
    const std::pair<std::optional<std::string>, std::optional<std::uint16_t>> cases[] = {
        {std::nullopt, 18789}, {"", 18789},         {"+8080", 8080},       {"80", 80},
        {"0", 0},              {"00", 0},           {"70000", std::nullopt}, {"-1", std::nullopt},
        {" 8080", std::nullopt}, {"++1", std::nullopt}, {"8080x", std::nullopt}, {"http", std::nullopt},
    };
    for (const auto& [text, port] : cases) EXPECT_EQ(parse_gateway_port(text), port) << text.value_or("(unset)");
}

// After `make run` the program runs from the build folder: the banner's `vellomar agent` and
// `vellomar doctor` name it by its path until `vellomar` on PATH is that very program.
TEST(GatewayCommand, TheBannerNamesTheVellomarThatRuns) {
    vellomar::test::TempHome home;
    const auto built = home / "build/vellomar";
    home.write("build/vellomar", "#!/bin/sh\n");
    fs::permissions(built, fs::perms::owner_all);
    fs::create_directories(home / "installed");
    fs::create_symlink(built, home / "installed/vellomar");
    home.write("older/vellomar", "#!/bin/sh\n");
    fs::permissions(home / "older/vellomar", fs::perms::owner_all);
    const auto by_path = fmt::format("In a terminal: `{0} agent` talks to the main agent, `{0} doctor` checks the set-up. ", built.string());
    const std::pair<std::string, std::string> cases[] = {
        {"/usr/bin:/bin", by_path + "`vellomar` is not on PATH: `make install` puts this one in ~/.local/bin"},
        {(home / "older").string() + ":" + (home / "installed").string(),
         by_path + "The `vellomar` on PATH is another one (" + (home / "older/vellomar").string() +
             "): `make install` puts this one in ~/.local/bin"},
        {(home / "installed").string() + ":/usr/bin",
         "In a terminal: `vellomar agent` talks to the main agent, `vellomar doctor` checks the set-up"},
    };
    for (const auto& [path, line] : cases) {
        vellomar::test::ScopedEnv env("PATH", path);
        EXPECT_EQ(vellomar::cli::commands::terminal_commands_note(built), line) << path;
    }
}

TEST(LifecycleFlushCommand, PlansMovesAndNeverLeavesTheWiki) {
    vellomar::test::TempHome home;
    const auto wiki = home / "agents/nimo/wiki";
    const auto now = fs::file_time_type::clock::now();
    const auto old = now - std::chrono::hours(24 * 40);
    for (int i = 0; i < 10; ++i) {
        home.write("agents/nimo/wiki/topics/p" + std::to_string(i) + ".md", "x");
        fs::last_write_time(wiki / ("topics/p" + std::to_string(i) + ".md"), now - std::chrono::hours(24 * (20 + i) + 1));
    }
    home.write("agents/nimo/wiki/fresh.md", "x");
    home.write("agents/nimo/wiki/notes.MD", "x");
    home.write("agents/nimo/wiki/.archive/gone.md", "x");
    // Pages outside the wiki reached through links: neither planned nor moved.
    home.write("outside/secret/a.md", "x");
    fs::last_write_time(home / "outside/secret/a.md", old);
    fs::create_directory_symlink(home / "outside/secret", wiki / "linked-dir");
    fs::create_symlink(home / "outside/secret/a.md", wiki / "linked.md");

    Process dry(home.path(), {"lifecycle", "flush"}, {});
    ASSERT_EQ(dry.wait(), 0) << dry.err();
    EXPECT_TRUE(in_order(dry.out(), {"## agent:nimo  (wiki: " + wiki.string() + ")",
                                     "lifecycle_flush: archive=3 keep=8 archive_pct=0.3 min_days=14",
                                     "  archive  topics/p9.md (access=0, mtime=29d)", "  archive  topics/p8.md",
                                     "  archive  topics/p7.md",
                                     "=== TOTAL: would archive 3, keep 8 (dry-run; pass --apply to commit) ==="}));
    EXPECT_EQ(dry.out().find("linked"), std::string::npos);
    EXPECT_TRUE(fs::exists(wiki / "topics/p9.md"));

    Process apply(home.path(), {"lifecycle", "flush", "--agent", "nimo", "--apply"}, {});
    ASSERT_EQ(apply.wait(), 0) << apply.err();
    EXPECT_TRUE(in_order(apply.out(), {"  applied: moved 3 file(s) to .archive/", "(applied) ==="}));
    EXPECT_TRUE(fs::exists(wiki / ".archive/topics/p9.md"));
    EXPECT_FALSE(fs::exists(wiki / "topics/p9.md"));
    EXPECT_TRUE(fs::exists(wiki / "topics/p6.md"));
    EXPECT_TRUE(fs::exists(home / "outside/secret/a.md"));
}

TEST(LifecycleFlushCommand, ReservedPagesAreNeverCandidates) {
    vellomar::test::TempHome home;
    const auto wiki = home / "agents/nimo/wiki";
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
    for (const char* name : {"_index.md", "_log.md", "_schema.md", "sub/_index.md", "page.md"}) {
        home.write(std::string("agents/nimo/wiki/") + name, "x");
        fs::last_write_time(wiki / name, old);
    }
    std::vector<std::string> paths;
    for (const auto& c : vellomar::cli::commands::scan_wiki_candidates(wiki)) paths.push_back(c.path);
    EXPECT_EQ(paths, std::vector<std::string>{"page.md"});
}

TEST(LifecycleFlushCommand, AgentIdIsChecked) {
    vellomar::test::TempHome home;
    home.write("shared/wiki/a.md", "x");
    for (const char* bad : {"../shared", "a/b", "Nimo", "-x", ""}) {
        Process p(home.path(), {"lifecycle", "flush", "--agent", bad}, {});
        EXPECT_EQ(p.wait(), 2) << bad;
        EXPECT_EQ(p.out(), "") << bad;
    }
    Process none(home.path(), {"lifecycle", "flush", "--agent", "ghost"}, {});
    EXPECT_EQ(none.wait(), 0);
    EXPECT_EQ(none.out(), "No wiki roots found under " + home.path().string() + "\n");
}

}  // namespace
