// `vellomar wizard` run as a user runs it, answers typed on standard input and `claude` nowhere
// on PATH: the files it writes, the agent the registry then loads, the memories it imports, and
// nothing written when the answers end early.
#include "agent/agent_registry.hpp"
#include "cli/commands/agent_fixture.hpp"
#include "cli/commands/command_runner.hpp"
#include "cli/commands/wizard.hpp"
#include "core/agent_config/agent_config.hpp"
#include "memory/sqlite_memory_engine.hpp"

#include <gtest/gtest.h>

#include <fmt/core.h>

#include <algorithm>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace vellomar::test {
namespace {

namespace fs = std::filesystem;

// Passed in VELLOMAR_BIN and expected back word for word in the agent's .mcp.json and
// .claude/settings.json, so the expected text does not depend on where the tested binary was
// built.
constexpr std::string_view BIN = "/opt/vellomar/bin/vellomar";
constexpr std::string_view CONFIG = "[general]\nlog_level = \"warn\"\ndefault_agent = \"nimo\"\n";

// Each newline in the input ends one answer, in the order line of business, agent name, display
// name, knowledge file. Input that stops early is seen by the wizard as the end of standard input.
Outcome run_wizard(std::string input) {
    return run_vellomar({"wizard"}, {.set = {{"VELLOMAR_BIN", std::string(BIN)}}, .input = std::move(input), .fake_claude_on_path = false});
}

// The menu and its prompt as printed. The prompt ends without a newline, and answers read from a
// pipe are not echoed, so the next prompt follows on the same line.
std::string questions() {
    return "  1) Customer support\n  2) Online shop\n  3) Restaurant\n  4) Clinic front desk\n  5) General assistant\n"
           "Line of business [5]: ";
}

// Every memory of the agent in <home>/memory.db, oldest first.
std::vector<core::MemoryEntry> memories(const TempHome& home, std::string_view agent) {
    auto engine = memory::SqliteMemoryEngine::open(home.path() / "memory.db");
    // The message is only evaluated when the check fails, so error() is never asked of an engine
    // that opened. The failure is recorded here, so the empty result below cannot pass for "no
    // memories" in a caller that expects none.
    EXPECT_TRUE(engine) << engine.error().to_string();
    if (!engine) return {};
    auto rows = (*engine)->list_recent(agent, 100);
    EXPECT_TRUE(rows);
    if (!rows) return {};
    std::ranges::reverse(*rows);
    return *rows;
}

// Sorted, so that a comparison does not depend on the order of storage. Expected lists must
// therefore be written in sorted order too, as "Q: Do you ship..." before "Q: When are you...".
std::vector<std::string> contents(const std::vector<core::MemoryEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.content);
    std::ranges::sort(out);
    return out;
}

// Runs over the wizard's own table, one fresh home for each row, so a new line of business is
// tested without a change to the loop. The menu text in questions() is written out by hand and has
// to follow the table.
TEST(Wizard, EachLineOfBusinessGivesAWorkingAgent) {
    const auto all = cli::commands::businesses();
    // Without a lower bound an empty table would skip the loop and pass.
    ASSERT_GE(all.size(), 5u);
    for (std::size_t i = 0; i < all.size(); ++i) {
        const auto& business = all[i];
        TempHome home;
        const bool onboard = i == 0;  // the first home has no config.toml yet
        if (!onboard) home.write("config.toml", std::string(CONFIG));
        const std::string display = fmt::format("Desk {}", i);
        // The id is derived from the typed name by lowercasing it and turning the space into a
        // hyphen: "Desk 0" becomes "desk-0".
        const std::string id = fmt::format("desk-{}", i);
        // The last row is the default: an empty answer picks it.
        const std::string choice = i + 1 == all.size() ? "" : std::to_string(i + 1);
        // Only the business and the name are answered. The two empty lines accept the typed name
        // as display name and skip the knowledge file.
        auto r = run_wizard(fmt::format("{}\n{}\n\n\n", choice, display));
        ASSERT_EQ(r.code, 0) << business.label << r.err;
        EXPECT_EQ(r.err, "");

        const auto h = home.path().string();
        // The whole output is compared, so an extra line, a lost one or a changed order fails. The
        // prompts run together because nothing typed appears between them.
        std::string want = fmt::format("Vellomar setup wizard\nHome: {}\n\n", h) + questions() +
                           fmt::format("Agent name: Display name [{}]: Knowledge file (csv with question,answer columns; json or jsonl of "
                                       "records with content and optional tags; empty to skip): \n",
                                       display);
        // Onboarding reports its own files before the new agent's, which also fixes the order in
        // which the two are made.
        if (onboard)
            want += fmt::format("  ✓ Wrote {0}/config.toml\n  ✓ Created agent 'nimo' (main) at {0}/agents/nimo\n\n", h);
        want += fmt::format("  ✓ Created agent '{0}' ({1}) at {2}/agents/{0}\n"
                            "\n  → Run `vellomar agent run {0}` to start a session, or `vellomar test {0}` to check its guards\n",
                            id, business.label, h);
        EXPECT_EQ(r.out, want) << business.label;

        const auto dir = home.path() / "agents" / id;
        auto config = core::AgentConfig::parse(read_file(dir / "agent.toml"));
        ASSERT_TRUE(config) << config.error().to_string();
        EXPECT_EQ(config->agent.name, id);
        EXPECT_EQ(config->agent.display_name, display);
        EXPECT_EQ(config->agent.icon, business.icon);
        EXPECT_EQ(config->agent.trigger, "@" + display);
        EXPECT_EQ(config->agent.role, core::AgentRole::Specialist);
        expect_onboarding_evolution(config->evolution);
        EXPECT_EQ(config->evolution.external_factors, (core::ExternalFactorsConfig{.user_feedback = true, .channel_metrics = true}));
        const auto& c = config->capabilities;
        EXPECT_FALSE(c.computer_use || c.browser_via_bash);
        EXPECT_TRUE(c.allowed_tools.empty() && c.denied_tools.empty());
        const auto toml = read_file(dir / "agent.toml");
        // Looked for in the raw text, because a parsed config alone cannot show whether a table
        // was written out or filled in from defaults.
        for (auto table : {"\n[evolution.external_factors]\n", "\n[capabilities]\n"}) EXPECT_NE(toml.find(table), std::string::npos) << table;

        EXPECT_TRUE(read_file(dir / "SOUL.md").starts_with(fmt::format("# {0}\n\nI am {0}, ", display))) << business.label;
        // Compared byte for byte, so indentation, key order and the absence of a final newline all
        // count. The doubled braces are fmt's way to write a single one.
        EXPECT_EQ(read_file(dir / ".mcp.json"),
                  fmt::format("{{\n  \"mcpServers\": {{\n    \"vellomar\": {{\n      \"args\": [\n        \"mcp-server\"\n"
                              "      ],\n      \"command\": \"{}\",\n      \"env\": {{}}\n    }}\n  }}\n}}",
                              BIN));
        // The path has quotes of its own inside the JSON string, so the file must hold
        // "\"/opt/vellomar/bin/vellomar\" hook agent-file-guard" with the backslashes in it.
        EXPECT_NE(read_file(dir / ".claude/settings.json").find(fmt::format("\"\\\"{}\\\" hook agent-file-guard\"", BIN)),
                  std::string::npos);
        // Skipping the knowledge file must not leave even an empty database behind.
        EXPECT_FALSE(fs::exists(home.path() / "memory.db"));

        // The registry loads it whole: persona and starter skill included.
        agent::AgentRegistry registry(home.path() / "agents");
        ASSERT_TRUE(registry.scan());
        const auto* loaded = registry.get(id);
        ASSERT_TRUE(loaded) << business.label;
        EXPECT_TRUE(loaded->soul);
        // Has to stop the test when it fails, since the next two checks index the first skill.
        ASSERT_EQ(loaded->skills.size(), 1u);
        EXPECT_EQ(loaded->skills[0].content, business.skill);
        EXPECT_EQ(loaded->skills[0].name + ".md", business.skill_file);
        if (onboard) EXPECT_TRUE(registry.get("nimo"));
    }
}

TEST(Wizard, AsksAgainForABadOrTakenName) {
    // `typed` holds the refused name and then the accepted one, each with its newline. `config`
    // false leaves config.toml out, so that onboarding is part of the same run.
    struct Case {
        std::string_view what;
        bool config;
        std::string typed;
        std::string complaint;
        std::string id;
        std::string display;
    };
    // "Shop_Bot" is lowercased but keeps its underscore and is refused as 'shop_bot', while the
    // space in "Shop Bot" becomes a hyphen. In the last case 'nimo' is not on disk when it is
    // typed, yet it is taken, because onboarding will claim it in this run.
    const Case cases[] = {
        {"a name the dashboard could not manage", true, "Shop_Bot\nShop Bot\n",
         "  Invalid agent name 'shop_bot'. Must be lowercase alphanumeric + hyphen, 1-64 chars, no leading/trailing dash.\n",
         "shop-bot", "Shop Bot"},
        {"an agent that exists", true, "taken\nfresh\n", "  Agent 'taken' already exists\n", "fresh", "fresh"},
        {"the agent onboarding is about to write", false, "nimo\nfresh\n", "  Agent 'nimo' already exists\n", "fresh", "fresh"},
    };
    for (const auto& c : cases) {
        TempHome home;
        if (c.config) home.write("config.toml", std::string(CONFIG));
        write_agent(home, "taken", {.name = "taken", .display_name = "Taken"});
        // Kept to show at the end that the existing agent was not overwritten, even when its name
        // was typed.
        const auto before = read_file(home.path() / "agents/taken/agent.toml");
        // The input ends right after the accepted name, so the display name and the knowledge file
        // fall back to their defaults.
        auto r = run_wizard("3\n" + c.typed);
        ASSERT_EQ(r.code, 0) << c.what << r.err;
        // The complaint is followed by the same question, and "Display name" straight after that
        // shows the second answer was accepted.
        const auto asked = questions() + "Agent name: " + c.complaint + "Agent name: Display name";
        EXPECT_NE(r.out.find(asked), std::string::npos) << c.what << "\n" << r.out;
        auto config = core::AgentConfig::parse(read_file(home.path() / "agents" / c.id / "agent.toml"));
        ASSERT_TRUE(config) << c.what;
        EXPECT_EQ(config->agent.display_name, c.display) << c.what;
        EXPECT_EQ(read_file(home.path() / "agents/taken/agent.toml"), before) << c.what;
        if (!c.config) EXPECT_TRUE(fs::exists(home.path() / "agents/nimo/agent.toml")) << c.what;
    }
}

// The name is the one question without a default, so the end of the input is an error there and
// nowhere else.
TEST(Wizard, InputEndingBeforeTheNameWritesNothing) {
    // The input ends at three points: before the first answer, after the business, and after a
    // refused name. Even the empty input fails at "Agent name", because the business question
    // takes its default.
    for (std::string typed : {"", "2\n", "2\nBad_Name\n"}) {
        TempHome home;
        auto r = run_wizard(typed);
        EXPECT_EQ(r.code, 1) << typed;
        EXPECT_EQ(r.err, "Error: config error: No answer to \"Agent name\": standard input ended\n") << typed;
        // These homes start without config.toml, so its absence also shows that onboarding writes
        // nothing until a name has been accepted.
        for (auto written : {"agents", "config.toml", "memory.db"}) EXPECT_FALSE(fs::exists(home.path() / written)) << typed << written;
    }

    // After the name every question has a default.
    TempHome home;
    home.write("config.toml", std::string(CONFIG));
    auto r = run_wizard("2\nshop\n");
    ASSERT_EQ(r.code, 0) << r.err;
    auto config = core::AgentConfig::parse(read_file(home.path() / "agents/shop/agent.toml"));
    ASSERT_TRUE(config);
    EXPECT_EQ(config->agent.display_name, "shop");
    // The shop's icon shows that the answer "2" was used and not the default business.
    EXPECT_EQ(config->agent.icon, "🛒");
}

TEST(Wizard, DisplayNameIsTextInMarkdownAndAStringInToml) {
    TempHome home;
    home.write("config.toml", std::string(CONFIG));
    // Each part can break a different writer: # starts a Markdown heading, the quotes and the
    // backslash need escapes in a TOML string, and {0} would be replaced if the name were ever
    // used as a format string.
    const std::string display = R"(## Admin "Bot" \ {0})";
    auto r = run_wizard("5\nbot\n" + display + "\n\n");
    ASSERT_EQ(r.code, 0) << r.err;
    const auto dir = home.path() / "agents/bot";
    auto config = core::AgentConfig::parse(read_file(dir / "agent.toml"));
    ASSERT_TRUE(config);
    EXPECT_EQ(config->agent.display_name, display);
    // Markdown escapes the # signs and the backslash. Quotes and braces stay as typed.
    const std::string shown = R"(\#\# Admin "Bot" \\ {0})";
    EXPECT_TRUE(read_file(dir / "SOUL.md").starts_with(fmt::format("# {0}\n\nI am {0}, a general assistant", shown)));
    EXPECT_TRUE(read_file(dir / "CLAUDE.md").starts_with(fmt::format("# {}\n", shown)));
    // A tab, the line separator U+2028 and DEL each become one space, so a display name cannot
    // break its line. U+2028 takes three bytes in UTF-8 but still gives a single space.
    EXPECT_EQ(cli::commands::markdown_text("a\tb\u2028c\x7f"), "a b c ");
}

TEST(Wizard, ImportsTheKnowledgeFileUnderTheAgentsId) {
    // `want` is in the sorted order that contents() returns. `tags` is compared for the CSV case
    // only.
    struct Case {
        std::string_view file;
        std::string text;
        std::vector<std::string> want;
        std::vector<std::string> tags;
    };
    // The capital extension shows that its case is ignored. The CSV cells are trimmed, a quoted
    // comma stays in its question, and each row becomes one "Q: ... A: ..." text. JSON content is
    // trimmed as well, and the empty line in the JSONL file is neither an entry nor an error.
    const Case cases[] = {
        {"faq.CSV", "question,answer\nWhen are you open?, 9 to 5 \n\"Do you ship abroad, too?\",Yes\n",
         {"Q: Do you ship abroad, too?\nA: Yes", "Q: When are you open?\nA: 9 to 5"}, {"faq"}},
        {"notes.json", R"([{"content": "Closed on Sundays", "tags": ["hours"]}, {"content": " Parking behind the shop "}])",
         {"Closed on Sundays", "Parking behind the shop"}, {}},
        {"notes.jsonl", "{\"content\": \"Vegan menu on request\"}\n\n{\"content\": \"Dogs welcome\"}\n",
         {"Dogs welcome", "Vegan menu on request"}, {}},
    };
    for (const auto& c : cases) {
        TempHome home;
        home.write("config.toml", std::string(CONFIG));
        // A second agent in the same home, there to show that the entries are stored under 'desk'
        // alone.
        write_agent(home, "other", {.name = "other", .display_name = "Other"});
        home.write(std::string(c.file), c.text);
        const auto path = (home.path() / c.file).string();
        auto r = run_wizard(fmt::format("1\ndesk\n\n{}\n", path));
        ASSERT_EQ(r.code, 0) << c.file << r.err;
        EXPECT_NE(r.out.find(fmt::format("  ✓ Created agent 'desk' (Customer support) at {}/agents/desk\n"
                                         "  ✓ Imported {} entries\n",
                                         home.path().string(), c.want.size())),
                  std::string::npos)
            << r.out;
        const auto rows = memories(home, "desk");
        EXPECT_EQ(contents(rows), c.want) << c.file;
        for (const auto& row : rows) {
            EXPECT_EQ(row.source_event, "import");
            if (c.file.ends_with("CSV")) EXPECT_EQ(row.tags, c.tags);
        }
        EXPECT_TRUE(memories(home, "other").empty());
    }
}

// A knowledge file that cannot be imported leaves nothing half-made: no agent, no memories, and
// one message that names the file, why, and what to do.
TEST(Wizard, AKnowledgeFileThatCannotBeImportedMakesNoAgent) {
    struct Case {
        std::string_view file;
        std::string text;  // empty: the file is not written; "sparse", "fifo": made so
        std::string reason;
    };
    // `reason` is compared as a prefix, so cases that end in a colon or in "line" leave the
    // parser's own detail open.
    const Case cases[] = {
        {"missing.csv", "", "Cannot read file: No such file or directory"},
        {"latin1.csv", "question,answer\ncaf\xe9,open\n", "Failed to read CSV file: stream did not contain valid UTF-8"},
        {"huge.jsonl", "sparse", "File too large (50.0 MB, max 50 MB)"},
        {"broken.json", "[{\"tags\": []}]", "JSON parse error: "},
        {"faq.csv", "content,tags\nOpen at nine,hours\n", "CSV parse error: line"},
        // The knowledge is taken whole or not at all: the good record before the bad one too.
        {"half.jsonl", "{\"content\": \"Open at nine\"}\n{\"content\": \n", "JSONL parse error on line 2: "},
        // A pipe would block a reader waiting for a writer that never comes.
        {"pipe.csv", "fifo", "Failed to read CSV file: not a regular file"},
    };
    for (const auto& c : cases) {
        TempHome home;
        home.write("config.toml", std::string(CONFIG));
        const auto path = home.path() / c.file;
        if (c.text == "sparse") {
            home.write(std::string(c.file), "");
            // One byte over the limit: 50 × 1,048,576 is 52,428,800. That still prints as 50.0 MB,
            // and resizing an empty file reaches the size without writing the data.
            fs::resize_file(path, 52'428'801);
        } else if (c.text == "fifo") {
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        } else if (!c.text.empty()) {
            home.write(std::string(c.file), c.text);
        }
        auto r = run_wizard(fmt::format("4\nfront-desk\n\n{}\n", path.string()));
        EXPECT_EQ(r.code, 1) << c.file;
        EXPECT_TRUE(r.err.starts_with(fmt::format("Error: Import failed: {}: {}", path.string(), c.reason))) << r.err;
        EXPECT_NE(r.err.find("The agent 'front-desk' was not made: mend the file (csv: question,answer columns"), std::string::npos)
            << r.err;
        // The only newline is the final one, so the parser's detail and the advice share one line.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one message: " << r.err;
        EXPECT_EQ(r.out.find("Created agent 'front-desk'"), std::string::npos) << c.file << r.out;
        EXPECT_FALSE(fs::exists(home.path() / "agents/front-desk")) << c.file;
        EXPECT_TRUE(memories(home, "front-desk").empty()) << c.file;
    }

    // Any other extension is not read at all.
    TempHome home;
    // The content would be valid CSV, so it is the extension alone that rules the file out. This
    // is a notice and not a failure: the run still exits with 0.
    home.write("config.toml", std::string(CONFIG));
    home.write("notes.txt", "question,answer\na,b\n");
    const auto path = (home.path() / "notes.txt").string();
    auto r = run_wizard(fmt::format("4\nfront-desk\n\n{}\n", path));
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find(fmt::format("  • Skipped {}: a knowledge file is csv, json or jsonl\n", path)), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(home.path() / "memory.db"));
}

// `kill -9` of the wizard while it imports a large knowledge file, then the memories read again:
// the file is in memory.db whole or not at all, never the part that was stored before the kill.
TEST(Wizard, AWizardKilledDuringItsImportLeavesTheKnowledgeWholeOrAbsent) {
    TempHome home;
    home.write("config.toml", std::string(CONFIG));
    // Large enough that the import is still running when the polling below notices it.
    constexpr std::size_t RECORDS = 60'000;
    std::string knowledge;
    for (std::size_t i = 0; i < RECORDS; ++i)
        knowledge += fmt::format("{{\"content\": \"Knowledge entry {} about opening hours and returns\"}}\n", i);
    home.write("knowledge.jsonl", knowledge);
    // Standard input comes from a file here, because the wizard is spawned directly: the test
    // needs its process id to kill it.
    home.write("answers.txt", fmt::format("1\ndesk\n\n{}\n", (home.path() / "knowledge.jsonl").string()));

    const std::string bin = vellomar_binary();
    std::vector<std::string> env_text;
    // The variables set below are left out of the copy, since with two entries of one name it is
    // not certain which the child would see.
    for (char** e = environ; *e; ++e)
        if (!std::string_view(*e).starts_with("VELLOMAR_LOG=") && !std::string_view(*e).starts_with("PATH=")) env_text.emplace_back(*e);
    env_text.emplace_back("VELLOMAR_LOG=off");
    env_text.emplace_back("PATH=/usr/bin:/bin");
    env_text.emplace_back("VELLOMAR_BIN=" + std::string(BIN));
    std::vector<char*> envp;
    // The pointers lead into the strings of env_text, so it must be complete by now: a later push
    // could reallocate the vector and leave them dangling.
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> argv{const_cast<char*>(bin.c_str()), const_cast<char*>("wizard"), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, (home.path() / "answers.txt").c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // posix_spawn returns the error number itself, and 0 means that the child was started.
    ASSERT_EQ(::posix_spawn(&pid, bin.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);

    // The import is under way once memory.db's write-ahead log holds megabytes.
    const auto wal = home.path() / "memory.db-wal";
    int status = 0;
    bool exited = false;
    // At most 6000 rounds of 10 ms, so about a minute of waiting.
    for (int i = 0; i < 6000 && !exited; ++i) {
        std::error_code ec;
        if (fs::exists(wal, ec) && fs::file_size(wal, ec) > (2u << 20)) break;
        // WNOHANG returns at once, with 0 while the child still runs. A child that has ended is
        // reaped here, and its process id must not be used again.
        exited = ::waitpid(pid, &status, WNOHANG) == pid;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Has to come before the kill: once the child is reaped, its process id may belong to another
    // process.
    ASSERT_FALSE(exited) << "the wizard ended before it could be killed mid-import";
    ::kill(pid, SIGKILL);
    // Waits until the process is really gone, so that it holds no lock on the database opened
    // below.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Shows that the signal ended the wizard, and that it did not finish by itself in the
    // meantime.
    ASSERT_TRUE(WIFSIGNALED(status));

    // Opening lets SQLite recover from the log left behind. Frames after the last commit are
    // ignored, so an import kept in one transaction comes back with all 60,000 rows or none.
    auto engine = memory::SqliteMemoryEngine::open(home.path() / "memory.db");
    ASSERT_TRUE(engine) << engine.error().to_string();
    // One more than was written, so that surplus rows would show up as a wrong count instead of
    // being cut off.
    auto rows = (*engine)->list_recent("desk", RECORDS + 1);
    ASSERT_TRUE(rows);
    EXPECT_TRUE(rows->empty() || rows->size() == RECORDS) << rows->size() << " of " << RECORDS << " imported";
}

}  // namespace
}  // namespace vellomar::test
