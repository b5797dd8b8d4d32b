// `migrate` and `onboard` run as a user runs them: exact output, and which files they write or
// leave alone.
#include "cli/commands/agent_fixture.hpp"
#include "cli/commands/command_runner.hpp"
#include "cli/commands/onboard.hpp"
#include "core/agent_config/agent_config.hpp"
#include "security/config_crypto.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include <fmt/core.h>

namespace vellomar::test {
namespace {

namespace fs = std::filesystem;

// What both commands must write to .mcp.json when VELLOMAR_BIN is /opt/vellomar/bin/vellomar. It
// is compared byte for byte: two-space indents, keys in alphabetical order and no newline at the
// end.
const std::string MCP_JSON =
    "{\n  \"mcpServers\": {\n    \"vellomar\": {\n      \"args\": [\n        \"mcp-server\"\n      ],\n"
    "      \"command\": \"/opt/vellomar/bin/vellomar\",\n      \"env\": {}\n    }\n  }\n}";

// First the homes with nothing to migrate, then a home whose agents have none, some or all of the
// three files. A missing agents directory is an error with exit 1; an empty one is a success that
// says so.
TEST(Migrate, WritesOnlyTheMissingFiles) {
    struct Case { std::string_view what; bool agents_dir; int code; std::string out; std::string err; };
    for (const auto& c : {Case{"no agents directory", false, 1, "", "Error: config error: Agents directory not found: {home}/agents\n"},
                          Case{"no agents", true, 0, "No agents found to migrate.\n", ""}}) {
        TempHome home;
        if (c.agents_dir) fs::create_directories(home.path() / "agents");
        // The temp home's path is known only at run time, so the cases hold {home} and it is
        // filled in here. The texts go through fmt as format strings, so a literal brace in a case
        // would have to be doubled.
        auto fill = [&](const std::string& t) { return fmt::format(fmt::runtime(t), fmt::arg("home", home.path().string())); };
        auto r = run_vellomar({"migrate"});
        EXPECT_EQ(r.code, c.code) << c.what;
        EXPECT_EQ(r.out, fill("Migrating agents to Claude Code format...\nHome: {home}\n\n" + c.out)) << c.what;
        EXPECT_EQ(r.err, fill(c.err)) << c.what;
    }

    TempHome home;
    write_fixture_home(home);
    home.write("agents/alpha/CLAUDE.md", "# Written by a person\n");
    // gamma-dir gets all three files, so it has nothing missing and must be counted as skipped.
    // Their text, "mine", shows whether any was overwritten.
    for (auto f : {".claude/settings.local.json", "CLAUDE.md", ".mcp.json"}) home.write(std::string("agents/gamma-dir/") + f, "mine");
    // A fixed program path keeps the expected .mcp.json free of the build folder's location.
    const RunOptions bin{.set = {{"VELLOMAR_BIN", "/opt/vellomar/bin/vellomar"}}};

    auto r = run_vellomar({"migrate"}, bin);
    EXPECT_EQ(r.code, 0) << r.err;
    // Each line names only the files written: alpha already had a CLAUDE.md, so it lists two, and
    // beta lists three.
    EXPECT_EQ(r.out, fmt::format("Migrating agents to Claude Code format...\nHome: {}\n\n"
                                 "  [OK] Alpha (alpha) -> .claude/settings.local.json, .mcp.json\n"
                                 "  [OK] Beta Lead (beta) -> .claude/settings.local.json, CLAUDE.md, .mcp.json\n"
                                 "\nMigration complete: 2 migrated, 1 skipped.\n",
                                 home.path().string()));
    const auto agents = home.path() / "agents";
    EXPECT_EQ(read_file(agents / "alpha/CLAUDE.md"), "# Written by a person\n");
    EXPECT_EQ(read_file(agents / "alpha/.claude/settings.local.json"),
              "{\n  \"model\": \"claude-sonnet-4-6\",\n  \"permissions\": {\n    \"allow_bash\": true,\n"
              "    \"allow_mcp\": true\n  }\n}");
    EXPECT_EQ(read_file(agents / "beta/.claude/settings.local.json"),
              "{\n  \"model\": \"\",\n  \"permissions\": {\n    \"allow_bash\": false,\n    \"allow_mcp\": true\n  }\n}");
    EXPECT_EQ(read_file(agents / "beta/CLAUDE.md"),
              "# Agent Configuration\n\n- Name: Beta Lead\n- Role: teamleader\n- Trigger: @Beta\n\n## Guidelines\n"
              "- Use tools defined in .mcp.json when needed\n- Respect budget limits\n");
    EXPECT_EQ(read_file(agents / "beta/.mcp.json"), MCP_JSON);
    EXPECT_EQ(file_mode(agents / "beta/.mcp.json"), 0600u);
    EXPECT_EQ(read_file(agents / "gamma-dir/CLAUDE.md"), "mine");
    // These two directories are neither migrated nor counted: 2 migrated and 1 skipped are alpha,
    // beta and gamma-dir alone.
    for (auto skipped : {"broken", "_template"}) EXPECT_FALSE(fs::exists(agents / skipped / ".mcp.json")) << skipped;

    // The first run completed alpha and beta, so all three agents now count as skipped and no [OK]
    // line is printed.
    auto again = run_vellomar({"migrate"}, bin);
    EXPECT_EQ(again.out, fmt::format("Migrating agents to Claude Code format...\nHome: {}\n\n"
                                     "\nMigration complete: 0 migrated, 3 skipped.\n",
                                     home.path().string()));
}

// --yes answers every question with its default, so no input is given. The files are checked one
// by one, then the command is run again over the same home.
TEST(Onboard, SetsUpAHomeWithDefaultsAndKeepsWhatExists) {
    TempHome home;
    const RunOptions bin{.set = {{"VELLOMAR_BIN", "/opt/vellomar/bin/vellomar"}}};
    auto r = run_vellomar({"onboard", "--yes"}, bin);
    const auto h = home.path().string();
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, fmt::format("Vellomar onboarding\nHome: {0}\n\n"
                                 "  ✓ Wrote {0}/config.toml\n"
                                 "  ✓ Created agent 'nimo' (main) at {0}/agents/nimo\n"
                                 "\n  → Run `vellomar doctor` to check the set-up, then `vellomar gateway` to start.\n",
                                 h));
    EXPECT_EQ(read_file(home.path() / "config.toml"), "[general]\nlog_level = \"warn\"\ndefault_agent = \"nimo\"\n");
    EXPECT_EQ(file_mode(home.path() / "config.toml"), 0600u);
    // No API key was given, so there was nothing to seal and no key file is made.
    EXPECT_FALSE(fs::exists(home.path() / ".keyfile"));

    const auto agent_dir = home.path() / "agents/nimo";
    // Parsing the file, rather than comparing its text, also proves that the program's own reader
    // accepts what onboarding wrote.
    auto config = core::AgentConfig::parse(read_file(agent_dir / "agent.toml"));
    ASSERT_TRUE(config) << config.error().to_string();
    EXPECT_EQ(config->agent.name, "nimo");
    EXPECT_EQ(config->agent.display_name, "Nimo");
    EXPECT_EQ(config->agent.role, core::AgentRole::Main);
    EXPECT_EQ(config->agent.trigger, "@Nimo");
    expect_onboarding_evolution(config->evolution);
    const auto& p = config->permissions;
    // Compared as one list so that a failure shows all five together. The single false is
    // can_modify_own_soul: a new main agent may not rewrite its own soul.
    EXPECT_EQ(std::vector<bool>({p.can_create_agents, p.can_send_cross_agent, p.can_modify_own_skills,
                                 p.can_modify_own_soul, p.can_schedule_tasks}),
              std::vector<bool>({true, true, true, false, true}));
    EXPECT_EQ(p.allowed_channels, std::vector<std::string>{"*"});
    EXPECT_EQ(read_file(agent_dir / ".mcp.json"), MCP_JSON);
    EXPECT_TRUE(fs::exists(agent_dir / "SOUL.md") && fs::exists(agent_dir / "CLAUDE.md"));
    // The new agent must also be seen by another command, in a fresh process that reads the home
    // from disk.
    EXPECT_NE(run_vellomar({"agent", "list"}).out.find("nimo            Nimo                 Main         Active    \n"),
              std::string::npos);

    // A second run finds the home set up, says so and changes nothing; asked for another agent
    // name it does not create a second main agent.
    home.write("config.toml", "[general]\nlog_level = \"debug\"\n");
    // The second pair leaves out --yes and offers the name "other" on standard input, so a run
    // that still asked its questions would create that agent.
    for (const auto& [args, input] : {std::pair<std::vector<std::string>, std::string>{{"onboard", "--yes"}, ""},
                                      {{"onboard"}, "other\n\n\n"}}) {
        RunOptions o = bin;
        o.input = input;
        auto again = run_vellomar(args, o);
        EXPECT_EQ(again.code, 0);
        EXPECT_EQ(again.out, fmt::format("Vellomar onboarding\nHome: {0}\n\n"
                                         "  • Already set up: main agent 'nimo' at {0}/agents/nimo, kept as it is\n"
                                         "    (`vellomar agent create` adds more agents.)\n"
                                         "\n  → Run `vellomar doctor` to check the set-up, then `vellomar gateway` to start.\n",
                                         h));
    }
    // "debug" is not the level onboarding writes, which is "warn", so a rewritten file would show
    // here.
    EXPECT_EQ(read_file(home.path() / "config.toml"), "[general]\nlog_level = \"debug\"\n");
    EXPECT_FALSE(fs::exists(home.path() / "agents/other"));
}

// Each TempHome declared below becomes the home of the runs after it, as run_vellomar takes no
// home argument. Keep each declaration ahead of its run.
TEST(Onboard, AsksOnStandardInputAndStoresTheKeySealed) {
    TempHome home;
    // Three answers: a name, a blank line that leaves the middle question at its default, and the
    // API key. The name becomes the display name as typed, and the directory name in lower case
    // with a hyphen for the space.
    auto r = run_vellomar({"onboard"}, {.input = "Orlia Bot\n\nsk-test-secret\n"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("  ✓ Created agent 'orlia-bot' (main) at "), std::string::npos) << r.out;
    const auto config = read_file(home.path() / "config.toml");
    EXPECT_EQ(config.find("sk-test-secret"), std::string::npos);
    // The plain field is present but empty, and the sealed value follows under its own key. The
    // sealed text can't be compared directly, so only what comes before it is fixed here.
    const std::string prefix =
        "[general]\nlog_level = \"warn\"\ndefault_agent = \"orlia-bot\"\n\n[api]\nanthropic_api_key = \"\"\n"
        "anthropic_api_key_enc = \"";
    // Must stop the test on failure: the substr below counts on the prefix being there.
    ASSERT_TRUE(config.starts_with(prefix)) << config;
    // The 2 characters dropped at the end are the closing quote and the newline. With a sealed
    // value of 60 characters the file is the prefix plus 62, and 60 are kept.
    const auto sealed = config.substr(prefix.size(), config.size() - prefix.size() - 2);
    // Reading the value back with the same home shows that what was stored can be used again, not
    // only that it is hidden.
    EXPECT_EQ(security::decrypt_value(sealed, home.path()), "sk-test-secret");
    EXPECT_EQ(file_mode(home.path() / ".keyfile"), 0600u);
    auto agent = core::AgentConfig::parse(read_file(home.path() / "agents/orlia-bot/agent.toml"));
    ASSERT_TRUE(agent);
    EXPECT_EQ(agent->agent.display_name, "Orlia Bot");

    // An invalid name is asked again, quoting what was typed; the end of input ends it.
    TempHome retried;
    // The underscore makes the first name invalid, so the second line answers the repeated
    // question; the two blank lines answer the rest, without an API key.
    auto again = run_vellomar({"onboard"}, {.input = "Bad_Name\nOrlia Two\n\n\n"});
    EXPECT_EQ(again.code, 0) << again.err;
    // The message follows the prompt on the same line because piped input is not echoed, so no
    // typed name or newline stands between them.
    EXPECT_NE(again.out.find("Agent name [nimo]:   \"Bad_Name\" is not a valid agent name: use lowercase letters, "
                             "digits and hyphens, 1-64 characters, no hyphen at either end.\nAgent name [nimo]: "),
              std::string::npos)
        << again.out;
    EXPECT_TRUE(fs::exists(retried.path() / "agents/orlia-two/agent.toml"));

    TempHome other;
    // The only line is used up by the refused name, so asking again meets the end of input. The
    // run then fails with an error that gives the name in lower case, where the prompt quoted it
    // as typed.
    auto refused = run_vellomar({"onboard"}, {.input = "Bad_Name\n"});
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(refused.err, "Error: agent error: Invalid agent name 'bad_name'. Must be lowercase alphanumeric + hyphen, "
                           "1-64 chars, no leading/trailing dash.\n");
    // The name is settled before anything is written, so a refused one leaves no config.toml.
    EXPECT_FALSE(fs::exists(other.path() / "config.toml"));
}

TEST(Onboard, ReportsABrokenDefaultAgentDirectoryInsteadOfKeepingIt) {
    TempHome home;
    // The directory of the default agent exists but has no agent.toml, so it is neither an agent
    // to keep nor a free place for a new one.
    home.write("agents/nimo/SOUL.md", "# left by a crash\n");
    auto r = run_vellomar({"onboard", "--yes"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, fmt::format("Error: agent error: Agent directory {} is broken: agent.toml is missing\n",
                                 (home.path() / "agents/nimo").string()));
    // The run must not fill the gap itself, which would pass off the leftover SOUL.md as part of a
    // new agent.
    EXPECT_FALSE(fs::exists(home.path() / "agents/nimo/agent.toml"));
    // Without its agent the home is not set up: no config.toml, so the next start onboards again.
    EXPECT_FALSE(fs::exists(home.path() / "config.toml"));
}

// A gateway's first run has taken its settings from the plan before config.toml exists; one that
// another process writes in between is kept but refused, unless it is the plan's own text.
TEST(Onboard, FirstRunRefusesAConfigWrittenMeanwhile) {
    using cli::commands::plan_onboarding;
    using cli::commands::write_first_run;
    TempHome home;
    auto plan = plan_onboarding(home.path(), {});
    ASSERT_TRUE(plan);
    // The plan holds a config text only when it means to write one; the home is new, so it must be
    // there, and the second half of the test dereferences it.
    ASSERT_TRUE(plan->config_text);
    const std::string theirs = "[gateway]\nauth_token = \"theirs\"\n";
    // Written after the plan was made and before it is carried out, which is the gap under test.
    home.write("config.toml", theirs);
    auto refused = write_first_run(home.path(), *plan);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().detail().find("was written by another process while the gateway started"), std::string::npos)
        << refused.error().detail();
    EXPECT_EQ(read_file(home.path() / "config.toml"), theirs);
    // The refusal concerns the config alone: the agent is still put in place.
    EXPECT_TRUE(fs::exists(home.path() / "agents/nimo/agent.toml"));

    TempHome same;
    auto own = plan_onboarding(same.path(), {});
    ASSERT_TRUE(own && own->config_text);
    // Identical text means the settings already taken from the plan match the file, so there is
    // nothing to refuse.
    same.write("config.toml", *own->config_text);
    EXPECT_TRUE(write_first_run(same.path(), *own));
}

// A first run writes its files ahead of the moment they may appear; one that ends before that
// (the gateway could not listen) takes them away again, so the home is still a new one.
TEST(Onboard, AFirstRunThatNeverFinishesLeavesTheHomeNew) {
    TempHome home;
    auto plan = cli::commands::plan_onboarding(home.path(), {});
    ASSERT_TRUE(plan);
    { cli::commands::FirstRun dropped(home.path(), *plan); }
    // The whole home is checked, so the agents directory made for the staged files must be gone as
    // well, not just the files.
    EXPECT_TRUE(fs::is_empty(home.path()));

    TempHome other;
    auto again = cli::commands::plan_onboarding(other.path(), {});
    ASSERT_TRUE(again);
    // The same start as above, but finish() is called, and that call is what makes the files stay.
    cli::commands::FirstRun run(other.path(), *again);
    EXPECT_TRUE(run.finish());
    EXPECT_EQ(read_file(other.path() / "config.toml"), *again->config_text);
    EXPECT_TRUE(fs::exists(other.path() / "agents/nimo/agent.toml"));
}

// A first run handed to a poster writes nothing before the poster runs its job (the gateway's
// does once the sign-in flag is set), then goes on as any.
TEST(Onboard, AFirstRunWritesNothingBeforeItsPosterRunsIt) {
    TempHome home;
    auto plan = cli::commands::plan_onboarding(home.path(), {});
    ASSERT_TRUE(plan);
    // These two come before `run` because its callbacks hold references to them; locals are
    // destroyed in reverse, so `run` goes first.
    std::move_only_function<void()> held;
    // Atomic so that the callback may set it from a thread other than the one that reads it here.
    std::atomic<bool> told = false;
    cli::commands::FirstRun run(home.path(), *plan, [&](auto) { told = true; },
                                [&held](std::move_only_function<void()> job) { held = std::move(job); });
    // The constructor has already handed its job over. It is only stored, so the checks that
    // follow see the home before any work is done.
    ASSERT_TRUE(held);
    EXPECT_FALSE(told);
    EXPECT_FALSE(fs::exists(home.path() / "agents"));
    // Nothing else would run the job, as the poster just keeps it. It has to run before finish()
    // is called.
    held();
    ASSERT_TRUE(run.finish());
    EXPECT_TRUE(told);
    EXPECT_TRUE(fs::exists(home.path() / "agents/nimo/agent.toml"));
    EXPECT_TRUE(fs::exists(home.path() / "config.toml"));
}

// The staged agent is told about once, while its files are whole under their temporary name; a
// start that read it from there is refused when another process puts an agent of that name in
// place first, and a home whose agent is already there tells of none.
TEST(Onboard, AFirstRunTellsOfItsStagedAgentOnce) {
    TempHome home;
    auto plan = cli::commands::plan_onboarding(home.path(), {});
    ASSERT_TRUE(plan);
    // An entry without a value means the callback was told there is no new agent, so the size
    // counts the calls and the content tells the two kinds apart.
    std::vector<std::optional<agent::PendingAgent>> told;
    bool whole = false;
    {
        // The inner scope ends the run before `told` is examined, so a further call made while it
        // is being destroyed would be counted too.
        cli::commands::FirstRun run(home.path(), *plan, [&](auto agent) {
            // The files have to be looked at inside the callback, since their temporary directory
            // no longer exists once finish() has put the agent in place.
            if (agent) whole = fs::exists(agent->files_at / "agent.toml") && fs::exists(agent->files_at / "SOUL.md");
            told.push_back(std::move(agent));
        });
        ASSERT_TRUE(run.finish());
    }
    ASSERT_EQ(told.size(), 1u);
    ASSERT_TRUE(told[0]);
    EXPECT_EQ(told[0]->dir_name, "nimo");
    // The temporary directory lies beside the final one, under agents, and not in a system temp
    // folder.
    EXPECT_EQ(told[0]->files_at.parent_path(), home.path() / "agents");
    EXPECT_TRUE(whole);
    // After finish() the path that was told is stale: whoever read the agent from it must use the
    // final directory from then on.
    EXPECT_FALSE(fs::exists(told[0]->files_at));

    TempHome raced;
    auto theirs = cli::commands::plan_onboarding(raced.path(), {});
    ASSERT_TRUE(theirs);
    // The callback is a fixed point between staging and placing, so the race comes out the same
    // way on every run. By the time finish() is called, agents/nimo is taken.
    cli::commands::FirstRun run(raced.path(), *theirs, [&](auto agent) {
        // Another process puts its agent in place while ours is synced.
        if (agent) raced.write("agents/nimo/agent.toml", "[agent]\nname = \"nimo\"\n");
    });
    auto refused = run.finish();
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().detail().find("was created by another process while the gateway started"), std::string::npos)
        << refused.error().detail();

    TempHome kept;
    // A main agent that exists before the plan is made, unlike the one above that turns up after
    // it, so the run keeps it and succeeds.
    kept.write("agents/nimo/agent.toml", "[agent]\nname = \"nimo\"\nrole = \"main\"\n");
    auto again = cli::commands::plan_onboarding(kept.path(), {});
    ASSERT_TRUE(again);
    // The vector is used again, so the earlier entry must go for the count of one to hold.
    told.clear();
    cli::commands::FirstRun keeps(kept.path(), *again, [&](auto agent) { told.push_back(std::move(agent)); });
    EXPECT_TRUE(keeps.finish());
    ASSERT_EQ(told.size(), 1u);
    // The callback is still called once, with no value, so a start that waits for word of an agent
    // gets its answer.
    EXPECT_FALSE(told[0]);
}

}  // namespace
}  // namespace vellomar::test
