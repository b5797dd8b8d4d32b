// `agent list`, `agent create`, `agent inspect`, `agent pause` and `agent resume` run as a user
// runs them: exact output, exit status and the files left behind.
#include "cli/commands/agent_fixture.hpp"
#include "cli/commands/command_runner.hpp"
#include "cli/commands/version.hpp"
#include "core/agent_config/agent_config.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include <fmt/core.h>

namespace vellomar::test {
namespace {

namespace fs = std::filesystem;

// Builds the path as text without creating anything, since the tests compare it with command
// output even in a home where agents/ is absent.
std::string agents_path(const TempHome& home) { return (home.path() / "agents").string(); }

TEST(AgentList, PrintsTheTableOrTheReasonThereIsNone) {
    // The setup member is a plain function pointer, so a captureless lambda and write_fixture_home
    // both fit. The out and err texts are templates: {agents} and {broken} stand for values that
    // differ per home and can be filled in only once that home has been set up.
    struct Case { std::string_view what; void (*setup)(const TempHome&); std::string out; std::string err; };
    // The third case fixes several registry rules at once. The row for gamma shows the name from
    // agent.toml, although its directory is gamma-dir. The _template directory appears neither in
    // the table nor in a warning. The broken directory is reported on standard error and left out
    // of the total of 3.
    const Case cases[] = {
        {"no agents directory", [](const TempHome&) {}, "",
         "No agents found. Run `vellomar onboard` first.\n(agent error: failed to read agents directory {agents}: "
         "No such file or directory)\n"},
        {"empty agents directory", [](const TempHome& h) { fs::create_directories(h.path() / "agents"); },
         "No agents found in {agents}\nRun `vellomar onboard` to create a default agent.\n", ""},
        {"several agents, one broken", write_fixture_home,
         "Registered agents:\n"
         "\n"
         "NAME            DISPLAY              ROLE         STATUS    \n"
         "---------------------------------------------------------\n"
         "alpha           Alpha                Main         Active    \n"
         "beta            Beta Lead            TeamLeader   Paused    \n"
         "gamma           Gamma                Qa           Active    \n"
         "\n"
         "3 agent(s) total.\n",
         "Warning: agent directory {agents}/broken is broken: {broken}\n"},
    };
    // A fresh home per case keeps the directories of one case from showing up in the next listing.
    for (const auto& c : cases) {
        TempHome home;
        c.setup(home);
        // The template is chosen at run time, so fmt::runtime is needed to get past the
        // compile-time format check. Named arguments that a template doesn't mention are ignored,
        // which lets one call serve all cases. A literal brace in an expected text would have to
        // be doubled.
        auto fill = [&](const std::string& t) {
            return fmt::format(fmt::runtime(t), fmt::arg("agents", agents_path(home)),
                               fmt::arg("broken", broken_reason(home)));
        };
        auto r = run_vellomar({"agent", "list"});
        // Listing succeeds in all three cases, even when agents/ can't be read; the reason is told
        // in the text and not by the exit status.
        EXPECT_EQ(r.code, 0) << c.what;
        EXPECT_EQ(r.out, fill(c.out)) << c.what;
        EXPECT_EQ(r.err, fill(c.err)) << c.what;
    }
}

TEST(AgentCreate, WritesTheAgentDirectoryFromTheTemplates) {
    TempHome home;
    // The value set here has to come back as the command in .mcp.json further down, which makes
    // that file's expected text independent of where the tested binary lives.
    const RunOptions bin{.set = {{"VELLOMAR_BIN", "/opt/vellomar/bin/vellomar"}}};
    auto r = run_vellomar({"agent", "create", "My Scout"}, bin);
    // The directory takes the normalised name, so "My Scout" becomes my-scout, while the display
    // name keeps its capitals and its space.
    const auto dir = home.path() / "agents" / "my-scout";
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, fmt::format("  ✓ Created agent 'my-scout' (specialist) at {}\n"
                                 "  → Run `vellomar agent run my-scout` to start a session\n",
                                 dir.string()));

    // The whole file is compared, so a changed default, a new key or a different order in the
    // template has to be repeated here. The trigger is derived from the display name, not from the
    // directory name.
    EXPECT_EQ(read_file(dir / "agent.toml"),
              "[agent]\nname = \"my-scout\"\ndisplay_name = \"My Scout\"\nrole = \"specialist\"\nstatus = \"active\"\n"
              "trigger = \"@My Scout\"\nreports_to = \"\"\nicon = \"🤖\"\n\n"
              "[model]\npreferred = \"claude-sonnet-4-6\"\nfallback = \"claude-haiku-4-5\"\naccount_pool = [\"main\"]\n"
              "api_mode = \"auto\"\n\n"
              "[container]\ntimeout_ms = 1800000\nmax_concurrent = 1\nreadonly_project = true\nadditional_mounts = []\n\n"
              "[heartbeat]\nenabled = false\ninterval_seconds = 3600\nmax_concurrent_runs = 1\ncron = \"\"\n\n"
              "[budget]\nmonthly_limit_cents = 5000\nwarn_threshold_percent = 80\nhard_stop = true\n\n"
              "[permissions]\ncan_create_agents = false\ncan_send_cross_agent = true\ncan_modify_own_skills = true\n"
              "can_modify_own_soul = false\ncan_schedule_tasks = false\nallowed_channels = [\"*\"]\n\n"
              "[evolution]\nmicro_reflection = true\nmeso_reflection = true\nmacro_reflection = true\n"
              "skill_auto_activate = false\nskill_security_scan = true\n");
    EXPECT_EQ(read_file(dir / "SOUL.md"),
              "# My Scout\n\nI am My Scout, a specialist AI agent powered by Vellomar.\n\n## Core Values\n\n"
              "- Helpful and precise\n- Clear in communication\n- Focused on the task at hand\n\n## Tool Use\n\n"
              "- To create sub-agents, call the `create_agent` MCP tool. Never fabricate agent creation in plain text.\n"
              "- To delegate work, use `send_to_agent` or `spawn_agent`.\n"
              "- When uncertain about state, call `list_agents` first.\n");
    // CLAUDE.md is long, so it is pinned by its beginning, its end and its size instead of a full
    // copy.
    const auto claude_md = read_file(dir / "CLAUDE.md");
    // The version is taken from built_in_version() so that a release doesn't break the expected
    // text.
    const auto head = fmt::format("# My Scout\n\nAgent managed by Vellomar v{}.\n\n## Wiki Knowledge Base\n",
                                  cli::commands::built_in_version());
    EXPECT_TRUE(claude_md.starts_with(head)) << claude_md;
    EXPECT_TRUE(claude_md.ends_with("5. Strengthen cross-references between related topics\n\n")) << claude_md;
    // The heading is the tail of head and is also part of the counted section, so its 23 bytes are
    // taken off once. What remains is the part before the heading, whose length follows the
    // version string, plus a fixed 2009 bytes from the heading to the end of the file. An edit to
    // the middle of the section that changes its length fails here.
    EXPECT_EQ(claude_md.size(), head.size() - std::string_view("## Wiki Knowledge Base\n").size() + 2008 + 1);
    EXPECT_EQ(read_file(dir / ".mcp.json"),
              "{\n  \"mcpServers\": {\n    \"vellomar\": {\n      \"args\": [\n        \"mcp-server\"\n      ],\n"
              "      \"command\": \"/opt/vellomar/bin/vellomar\",\n      \"env\": {}\n    }\n  }\n}");
    // The leading zero makes the constant octal: read and write for the owner and nothing for
    // anyone else.
    EXPECT_EQ(file_mode(dir / ".mcp.json"), 0600u);
    // These directories must exist from the start but hold nothing, so a file added to the
    // template for one of them fails the second check.
    for (auto sub : {"SKILLS", "memory", ".claude"}) {
        EXPECT_TRUE(fs::is_directory(dir / sub)) << sub;
        EXPECT_TRUE(fs::is_empty(dir / sub)) << sub;
    }
    // CLAUDE.md describes a wiki, yet create doesn't make its directory.
    EXPECT_FALSE(fs::exists(dir / "wiki"));

    // A second run finds the directory and changes nothing.
    fs::permissions(dir / "agent.toml", fs::perms::owner_read);
    // The second run asks for another role on purpose. If create rewrote the file, the role would
    // turn into qa, and the check for specialist below would notice.
    auto again = run_vellomar({"agent", "create", "My Scout", "--role", "qa"});
    // An agent that already exists is not an error for the exit status; the refusal goes to
    // standard output with a cross in front.
    EXPECT_EQ(again.code, 0);
    EXPECT_EQ(again.out, fmt::format("  ✗ Agent 'my-scout' already exists at {}\n", dir.string()));
    EXPECT_TRUE(read_file(dir / "agent.toml").find("role = \"specialist\"") != std::string::npos);
}

TEST(AgentCreate, TheDisplayNameDefaultsToTheTitleCasedName) {
    TempHome home;
    // The first element spells out std::pair so that the type of the list can be deduced; the
    // others convert to it. The names differ, so the three agents can share one home. A hyphen
    // turns into a space and each part gets a capital: qa-bot gives "Qa Bot", and x2-b gives "X2
    // B".
    for (const auto& [name, display] : {std::pair{"helper", "Helper"}, {"qa-bot", "Qa Bot"}, {"x2-b", "X2 B"}}) {
        auto r = run_vellomar({"agent", "create", name});
        // This has to stop the test, because the next line reads a file that exists only after a
        // successful create.
        ASSERT_EQ(r.code, 0) << r.err;
        auto config = core::AgentConfig::parse(read_file(home.path() / "agents" / name / "agent.toml"));
        ASSERT_TRUE(config) << name;
        EXPECT_EQ(config->agent.display_name, display);
        // Without --trigger the trigger follows the derived display name, so qa-bot answers to
        // "@Qa Bot" and not to "@qa-bot".
        EXPECT_EQ(config->agent.trigger, std::string("@") + display);
    }
}

// The bare command needs an agent to talk to, so an empty home is a failure here, with exit status
// 1, whereas `agent list` prints much the same advice and exits with 0.
TEST(AgentInteractive, AnEmptyHomeIsToldToOnboard) {
    TempHome home;
    auto r = run_vellomar({"agent"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "Error: No agents found. Run `vellomar onboard` first.\n");
}

TEST(AgentCreate, NormalisesNamesAndRefusesBadOnesBeforeWriting) {
    // The last member has two meanings. With a non-zero code it is the complete standard error;
    // with code 0 it is the id, a space and the role in brackets, from which the success line is
    // put together.
    struct Case { std::vector<std::string> args; int code; std::string out_or_error; };
    const std::string rule = "Must be lowercase alphanumeric + hyphen, 1-64 chars, no leading/trailing dash.";
    // Takes the name as the message shows it, which is after lower-casing: the input "Ünï" is
    // reported as 'ünï'.
    auto invalid = [&](std::string_view id) { return fmt::format("Error: agent error: Invalid agent name '{}'. {}\n", id, rule); };
    // One character more than the 64 that the rule allows.
    const std::string long_name(65, 'a');
    // The first case needs "--" in front, or the argument parser would take -abc for an option and
    // the name check would never see it. Underscore, dot and tab are refused instead of being
    // replaced, while capitals are lowered and a space becomes a hyphen, so "A B" is accepted as
    // a-b. The last two cases show that roles have short forms, pm in either case being one thing
    // not to assume: here it is given as PM and reported as product-manager.
    const Case cases[] = {
        {{"--", "-abc"}, 1, invalid("-abc")},
        {{"abc-"}, 1, invalid("abc-")},
        {{"a_b"}, 1, invalid("a_b")},
        {{"ab.c"}, 1, invalid("ab.c")},
        {{long_name}, 1, invalid(long_name)},
        {{""}, 1, invalid("")},
        {{"a\tb"}, 1, invalid("a\tb")},
        {{"Ünï"}, 1, invalid("ünï")},
        {{"x", "--role", "boss"}, 1,
         "Error: agent error: --role: invalid role 'boss'. valid values: main, specialist, worker, developer, qa, "
         "planner, team-leader, product-manager\n"},
        {{"ABC"}, 0, "abc (specialist)"},
        {{"A B"}, 0, "a-b (specialist)"},
        // U+212A KELVIN SIGN lower-cases to ASCII k.
        {{"\u212Aelvin", "--role", "PM"}, 0, "kelvin (product-manager)"},
        {{"lead", "--role", "tl"}, 0, "lead (team-leader)"},
    };
    for (const auto& [args, code, expected] : cases) {
        // Each case gets its own home, so the later check that agents/ doesn't exist can't be
        // upset by an earlier success.
        TempHome home;
        std::vector<std::string> argv = {"agent", "create"};
        argv.insert(argv.end(), args.begin(), args.end());
        auto r = run_vellomar(argv);
        EXPECT_EQ(r.code, code) << args.back();
        if (code != 0) {
            EXPECT_EQ(r.err, expected) << args.back();
            EXPECT_EQ(r.out, "");
            // Checks the parent and not just the agent's directory: a bad name or role has to be
            // refused before the first directory is made.
            EXPECT_FALSE(fs::exists(home.path() / "agents")) << args.back();
        } else {
            // Splits at the first space. For "abc (specialist)" the space is at index 3, so id is
            // "abc" and the text from index 4 on is "(specialist)". This works because an accepted
            // id can't contain a space.
            const auto id = expected.substr(0, expected.find(' '));
            // Compares the first line of the output only; the hint on how to run the agent comes
            // after it.
            EXPECT_EQ(r.out.substr(0, r.out.find('\n')),
                      fmt::format("  ✓ Created agent '{}' {} at {}", id, expected.substr(id.size() + 1),
                                  (home.path() / "agents" / id).string()));
        }
    }
}

TEST(AgentCreate, ValuesAreEscapedSoTheFileReadsBackUnchanged) {
    TempHome home;
    // Quotes, a backslash, a line break and brackets, each of which would end or bend a TOML basic
    // string if it were written as it is.
    const std::string display = "Q \"uote\" \\ back\nline [x]";
    // Holds the delimiters of both kinds of multi-line TOML string, so switching to either kind
    // without escaping would fail too.
    const std::string trigger = "\"\"\" ''' @x";
    // Written unescaped, this text would close the current value and open a second [agent] table
    // with another name. The check that the name is still "odd" belongs to this value.
    const std::string icon = "]\n[agent]\nname = \"evil\"";
    // Control characters have to be escaped in TOML. The \x01 stands at the end because a hex
    // escape in C++ swallows any hex digits that follow it.
    const std::string reports_to = "a\"b\tc\x01";
    auto r = run_vellomar({"agent", "create", "odd", "--display-name", display, "--trigger", trigger, "--icon", icon,
                           "--reports-to", reports_to});
    ASSERT_EQ(r.code, 0) << r.err;
    // Reads the file back through the program's own parser, so the test fixes the values and
    // leaves the style of escaping open.
    auto config = core::AgentConfig::parse(read_file(home.path() / "agents/odd/agent.toml"));
    ASSERT_TRUE(config) << config.error().to_string();
    EXPECT_EQ(config->agent.name, "odd");
    EXPECT_EQ(config->agent.display_name, display);
    EXPECT_EQ(config->agent.trigger, trigger);
    EXPECT_EQ(config->agent.icon, icon);
    EXPECT_EQ(config->agent.reports_to, reports_to);
}

// Lookup goes by the name inside agent.toml and is case-sensitive. That is why gamma is found in
// gamma-dir, while gamma-dir and Alpha are not found. A directory whose file doesn't parse has no
// usable name, so it is recognised by its directory name and reported as broken.
TEST(AgentInspect, ShowsOneAgentFoundByItsName) {
    TempHome home;
    write_fixture_home(home);
    const auto agents = agents_path(home);
    struct Case { std::string name; int code; std::string out; std::string err; };
    // The figures 1234, 75 and false come from the fixture's agent.toml and differ from what
    // create writes, so output built from defaults instead of the file would fail. Skills are
    // listed by file name without the .md ending.
    const Case cases[] = {
        {"alpha", 0,
         "Agent: Alpha\n  Name:        alpha\n  Role:        Main\n  Status:      Active\n  Trigger:     @Alpha\n"
         "  Reports to:  \n  Icon:        🤖\n  Directory:   " + agents + "/alpha\n"
         "\nModel:\n  Preferred:   claude-sonnet-4-6\n  Fallback:    claude-haiku-4-5\n"
         "\nBudget:\n  Monthly:     1234 cents\n  Warn at:     75%\n  Hard stop:   false\n"
         "\nFiles:\n  SOUL.md:     yes\n  IDENTITY.md: yes\n  MEMORY.md:   no\n  Skills:      2\n"
         "    - summarise\n    - translate\n",
         ""},
        {"gamma", 0,
         "Agent: Gamma\n  Name:        gamma\n  Role:        Qa\n  Status:      Active\n  Trigger:     @Gamma\n"
         "  Reports to:  \n  Icon:        🤖\n  Directory:   " + agents + "/gamma-dir\n"
         "\nModel:\n  Preferred:   claude-sonnet-4-6\n  Fallback:    claude-haiku-4-5\n"
         "\nBudget:\n  Monthly:     1234 cents\n  Warn at:     75%\n  Hard stop:   false\n"
         "\nFiles:\n  SOUL.md:     no\n  IDENTITY.md: no\n  MEMORY.md:   no\n  Skills:      0\n",
         ""},
        {"gamma-dir", 1, "", "Error: agent error: Agent 'gamma-dir' not found\n"},
        {"Alpha", 1, "", "Error: agent error: Agent 'Alpha' not found\n"},
        {"broken", 1, "",
         "Error: agent error: Agent directory " + agents + "/broken is broken: " + broken_reason(home) + "\n"},
    };
    for (const auto& [name, code, out, err] : cases) {
        auto r = run_vellomar({"agent", "inspect", name});
        EXPECT_EQ(r.code, code) << name;
        EXPECT_EQ(r.out, out) << name;
        EXPECT_EQ(r.err, err) << name;
    }
    // Without agents/ a lookup fails with status 1, unlike the listing, which exits with 0 in the
    // same situation.
    fs::remove_all(home.path() / "agents");
    auto missing = run_vellomar({"agent", "inspect", "alpha"});
    EXPECT_EQ(missing.code, 1);
    EXPECT_EQ(missing.err, fmt::format("Error: agent error: failed to read agents directory {}: No such file or directory\n", agents));
}

TEST(AgentPauseResume, RewriteOnlyTheStatus) {
    TempHome home;
    write_fixture_home(home);
    const auto toml = home.path() / "agents/alpha/agent.toml";
    fs::permissions(toml, fs::perms::owner_read | fs::perms::owner_write);  // as if it held a token
    // Tables that other subsystems keep in the same file must survive the rewrite.
    {
        // The stream is a temporary, so it is flushed and closed at the end of this statement. The
        // parse below relies on that to see the complete file.
        std::ofstream(toml, std::ios::app) << "\n[odoo]\nurl = \"http://127.0.0.1:8069\"\n";
    }
    // Taken after the append and before the pause, so the only difference left to explain is the
    // status.
    auto before = core::AgentConfig::parse(read_file(toml));
    ASSERT_TRUE(before);

    auto paused = run_vellomar({"agent", "pause", "alpha"});
    EXPECT_EQ(paused.code, 0) << paused.err;
    EXPECT_EQ(paused.out, "  ✓ Agent 'alpha' is now paused\n");
    auto after = core::AgentConfig::parse(read_file(toml));
    ASSERT_TRUE(after);
    EXPECT_EQ(after->agent.status, core::AgentStatus::Paused);
    // Putting the old status back lets one comparison cover all the other compared fields,
    // including fields added to the struct later.
    after->agent.status = before->agent.status;
    EXPECT_EQ(*after, *before);
    // The file was narrowed to 0600 above; a rewrite that created a new file with default
    // permissions would widen it.
    EXPECT_EQ(file_mode(toml), 0600u);
    // The added table is looked for in the raw text, because the comparison of parsed configs need
    // not cover tables that belong to others.
    EXPECT_NE(read_file(toml).find("[odoo]"), std::string::npos);
    EXPECT_NE(read_file(toml).find("http://127.0.0.1:8069"), std::string::npos);

    // The fixture writes beta as paused, so this is a real change of state and not a resume of an
    // active agent.
    auto resumed = run_vellomar({"agent", "resume", "beta"});
    EXPECT_EQ(resumed.out, "  ✓ Agent 'beta' is now active\n");
    // Goes through a separate process, which shows that the new status reached the disk.
    EXPECT_EQ(run_vellomar({"agent", "list"}).out.find("beta            Beta Lead            TeamLeader   Active    \n") !=
                  std::string::npos,
              true);

    // The parser's own wording is fetched here, so the expected message follows it. Calling
    // error() is valid because the fixture's broken file doesn't parse.
    const auto broken_error =
        core::AgentConfig::parse(read_file(home.path() / "agents/broken/agent.toml")).error().detail();
    struct Case { std::string agent; std::string err; };
    // The second entry would lead back to the real alpha directory if it were joined to agents/ as
    // a path; it must be treated as a name that no agent has. The _template file is well-formed
    // and is still refused. For the broken agent, pause passes on the config error, while inspect
    // words it as a broken directory.
    const Case refusals[] = {
        {"nobody", "Error: agent error: Agent 'nobody' not found\n"},
        {"../agents/alpha", "Error: agent error: Agent '../agents/alpha' not found\n"},
        {"Alpha", "Error: agent error: Agent 'Alpha' not found\n"},
        {"_template", "Error: agent error: Agent '_template' not found\n"},
        {"broken", "Error: config error: Failed to parse agent.toml: " + broken_error + "\n"},
    };
    for (const auto& [agent, err] : refusals) {
        auto r = run_vellomar({"agent", "pause", agent});
        EXPECT_EQ(r.code, 1) << agent;
        EXPECT_EQ(r.out, "") << agent;
        EXPECT_EQ(r.err, err) << agent;
    }
}

// A create that dies half-way (killed at the file-size limit, like a crash) or fails half-way
// (writes refused, like a full disk) leaves no agents/<id> behind, so a retry creates the agent
// instead of reporting a half-made one as existing.
TEST(AgentCreate, AnInterruptedCreateLeavesNoHalfMadeAgent) {
    // The script is run by a shell that gets the real command as its arguments; killed says
    // whether the limit is expected to end the process by a signal or to make a write fail.
    struct Case { std::string_view what; std::string script; bool killed; };
    // Going over the file-size limit raises SIGXFSZ, which kills by default. The second script
    // ignores the signal, and an ignored signal stays ignored across exec, so write returns an
    // error instead. Its limit of 512 bytes is smaller than agent.toml, so the very first file
    // fails, which the expected message names.
    const Case cases[] = {
        // agent.toml and SOUL.md fit, CLAUDE.md (over 2 KB) does not.
        {"crash", "exec prlimit --fsize=1536 \"$@\"", true},
        {"full disk", "trap '' XFSZ; exec prlimit --fsize=512 \"$@\"", false},
    };
    for (const auto& c : cases) {
        TempHome home;
        const auto agents = home.path() / "agents";
        // With sh -c the argument after the script becomes $0, so the extra "sh" fills that place
        // and "$@" holds the whole command. Because the scripts use exec, no shell remains in
        // between to turn the signal into an exit status.
        auto r = run_vellomar({"agent", "create", "scout"}, {.wrapper = {"/bin/sh", "-c", c.script, "sh"}});
        if (c.killed) {
            EXPECT_EQ(r.signal, SIGXFSZ) << c.what;
        } else {
            EXPECT_EQ(r.code, 1) << c.what;
            EXPECT_TRUE(r.err.starts_with("Error: agent error: Failed to write agent.toml: ")) << r.err;
        }
        // Asks for the status of the entry itself, so even a dangling symbolic link under that
        // name would count as something left behind.
        EXPECT_FALSE(fs::exists(fs::symlink_status(agents / "scout"))) << c.what;
        // What a crash leaves is not an agent, and a failure cleans up after itself.
        std::vector<fs::path> left(fs::directory_iterator(agents), {});
        // A killed process can't tidy up, so one entry may remain; a process that sees the write
        // fail has to leave none.
        EXPECT_EQ(left.size(), c.killed ? 1u : 0u) << c.what;
        auto list = run_vellomar({"agent", "list"});
        EXPECT_EQ(list.out, fmt::format("No agents found in {}\nRun `vellomar onboard` to create a default agent.\n",
                                        agents.string()))
            << c.what;
        // The leftover must not appear as a broken agent either, so there is no warning.
        EXPECT_EQ(list.err, "") << c.what;
        // An hour-old leftover is a crash's, and the next create clears it away.
        for (const auto& stale : left) fs::last_write_time(stale, fs::file_time_type::clock::now() - std::chrono::hours(2));

        // The leftover was dated two hours back, which puts it past the one-hour age at which
        // create removes it.
        auto retry = run_vellomar({"agent", "create", "scout"});
        EXPECT_EQ(retry.code, 0) << c.what << retry.err;
        EXPECT_TRUE(retry.out.starts_with("  ✓ Created agent 'scout' (specialist)")) << retry.out;
        EXPECT_TRUE(fs::exists(agents / "scout/.mcp.json")) << c.what;
        // A default-constructed iterator marks the end, so this collects the whole directory.
        // Comparing it with a single path proves both that scout exists and that the leftover is
        // gone.
        EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(agents), {}), std::vector<fs::path>{agents / "scout"});
    }
}

// A directory at agents/<id> without agent.toml is neither an agent nor free: every command
// that names it says it is broken, and nothing is written into it.
TEST(AgentCommands, ReportADirectoryWithoutAgentTomlAsBroken) {
    TempHome home;
    write_fixture_home(home);
    // The directory holds a SOUL.md and nothing else, so it looks like an agent that lost its
    // config.
    home.write("agents/half/SOUL.md", "# Half\n");
    const auto half = home.path() / "agents/half";
    const auto broken = fmt::format("Agent directory {} is broken: agent.toml is missing", half.string());
    // The same text is expected from all four commands. For create this means it must not say
    // "already exists", and it must not fill in the missing file.
    for (std::string command : {"create", "inspect", "pause", "resume"}) {
        auto r = run_vellomar({"agent", command, "half"});
        EXPECT_EQ(r.code, 1) << command;
        EXPECT_EQ(r.out, "") << command;
        EXPECT_EQ(r.err, "Error: agent error: " + broken + "\n") << command;
    }
    // Checked after all four commands, so a file written by any of them would show up here.
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(half), {}), std::vector<fs::path>{half / "SOUL.md"});

    auto list = run_vellomar({"agent", "list"});
    EXPECT_EQ(list.code, 0);
    EXPECT_NE(list.out.find("3 agent(s) total."), std::string::npos) << list.out;
    // Warnings come in name order, broken before half, and each has its own reason. The index in
    // {0} lets the path be used twice.
    EXPECT_EQ(list.err, fmt::format("Warning: agent directory {0}/broken is broken: {1}\n"
                                    "Warning: agent directory {0}/half is broken: agent.toml is missing\n",
                                    agents_path(home), broken_reason(home)));
    // The status command has to agree with the listing: broken directories are named but not
    // counted among the 3.
    EXPECT_NE(run_vellomar({"status"}).out.find("\nAgents:  3 (broken: broken, half)\n"), std::string::npos);
}

// agents/<id> that leads elsewhere through a symbolic link (the directory, or its agent.toml) is
// refused by every command, and nothing outside agents/ is written.
TEST(AgentCommands, RefuseAnAgentThatLeadsOutsideTheAgentsDirectory) {
    TempHome home;
    const auto agents = home.path() / "agents";
    const auto elsewhere = home.path() / "elsewhere";
    // Three kinds of link are set up: x is a link to a whole directory, y is a real directory
    // whose agent.toml is a link, and z points to nothing. The targets of x and y are well-formed,
    // so a refusal can only be due to where they are.
    home.write("elsewhere/x/agent.toml", agent_toml({.name = "x", .display_name = "X"}));
    home.write("elsewhere/y.toml", agent_toml({.name = "y", .display_name = "Y"}));
    fs::create_directories(agents / "y");
    fs::create_symlink(elsewhere / "x", agents / "x");
    fs::create_symlink(elsewhere / "y.toml", agents / "y/agent.toml");
    fs::create_symlink(elsewhere / "z", agents / "z");  // dangling
    // The contents are kept so that a write through a link can be detected at the end, even if the
    // command reported a failure.
    const auto x_before = read_file(elsewhere / "x/agent.toml");
    const auto y_before = read_file(elsewhere / "y.toml");

    // The path in the message is the link that leads out: the directory for x, but the agent.toml
    // inside it for y, with "file" as the word for it.
    auto refusal = [&](const fs::path& path, std::string_view what = "directory") {
        return fmt::format("Error: agent error: Agent {} {} leads outside {}; refusing to use it\n", what,
                           path.string(), agents.string());
    };
    struct Case { std::vector<std::string> args; std::string err; };
    // Creating z matters because a plain existence check follows the link and finds nothing, which
    // would make the name look free. Commands that write say they refuse to use the agent, while
    // inspect describes the directory as broken.
    const Case cases[] = {
        {{"pause", "x"}, refusal(agents / "x")},
        {{"resume", "x"}, refusal(agents / "x")},
        {{"pause", "y"}, refusal(agents / "y/agent.toml", "file")},
        {{"create", "x"}, refusal(agents / "x")},
        {{"create", "z"},
         fmt::format("Error: agent error: Agent directory {}/z is broken: it is a symbolic link to nothing\n",
                     agents.string())},
        {{"inspect", "x"},
         fmt::format("Error: agent error: Agent directory {}/x is broken: it leads outside {}\n", agents.string(),
                     agents.string())},
    };
    for (const auto& [args, err] : cases) {
        std::vector<std::string> argv = {"agent"};
        argv.insert(argv.end(), args.begin(), args.end());
        auto r = run_vellomar(argv);
        EXPECT_EQ(r.code, 1) << args[0] << " " << args[1];
        EXPECT_EQ(r.out, "") << args[0] << " " << args[1];
        EXPECT_EQ(r.err, err) << args[0] << " " << args[1];
    }
    // Together with the next three checks this covers changed files, added files beside x's
    // agent.toml and a target created through the dangling link.
    EXPECT_EQ(read_file(elsewhere / "x/agent.toml"), x_before);
    EXPECT_EQ(read_file(elsewhere / "y.toml"), y_before);
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(elsewhere / "x"), {}),
              std::vector<fs::path>{elsewhere / "x/agent.toml"});
    EXPECT_FALSE(fs::exists(elsewhere / "z"));

    auto list = run_vellomar({"agent", "list"});
    EXPECT_EQ(list.out, fmt::format("No agents found in {}\nRun `vellomar onboard` to create a default agent.\n",
                                    agents.string()));
    // The listing warns about x and y; the dangling z gets no line here.
    EXPECT_EQ(list.err, fmt::format("Warning: agent directory {0}/x is broken: it leads outside {0}\n"
                                    "Warning: agent directory {0}/y is broken: it leads outside {0}\n",
                                    agents.string()));
}

// A file written by hand keeps every byte but the status value: comments, spacing, quoting, key
// order and the tables other subsystems keep in it.
TEST(AgentPauseResume, HandWrittenFileKeepsEveryOtherByte) {
    TempHome home;
    // The sections the fixture writes from [container] on, between a hand-written head and tail.
    const std::string generated = agent_toml({.name = "hand"});
    // The head mixes single and double quotes, uneven spacing, trailing comments and an array over
    // several lines. Code that parsed the file and wrote it out again would lose these. The
    // comment on the status line contains the word paused without quotes, which must stay as it
    // is.
    const std::string before = R"(# Written by hand
[agent]
name   = 'hand'          # single quotes
display_name="Hand"
role = 'main'
status   =   'active'    # paused by the CLI
trigger = "@hand"
reports_to = ""
icon = ""

[model]
preferred = "p"
fallback = "f"
account_pool = [
  "main",   # first
]
)" + generated.substr(generated.find("[container]")) + R"(
[odoo]
url = 'http://127.0.0.1:8069'  # another subsystem's table
)";
    home.write("agents/hand/agent.toml", before);
    auto paused = run_vellomar({"agent", "pause", "hand"});
    EXPECT_EQ(paused.code, 0) << paused.err;
    std::string want = before;
    // Both spellings are 8 characters with their quotes, and the first match is the status value.
    // The new value is written in double quotes even though the old one had single quotes.
    want.replace(want.find("'active'"), 8, "\"paused\"");
    EXPECT_EQ(home.read("agents/hand/agent.toml"), want);

    auto resumed = run_vellomar({"agent", "resume", "hand"});
    EXPECT_EQ(resumed.code, 0) << resumed.err;
    // Resuming doesn't restore the original bytes: the value is now "active" in double quotes.
    // Searching with the quotes included keeps the match off the word paused in the comment.
    want.replace(want.find("\"paused\""), 8, "\"active\"");
    EXPECT_EQ(home.read("agents/hand/agent.toml"), want);
}

}  // namespace
}  // namespace vellomar::test
