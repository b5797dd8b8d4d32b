// Runs the built vellomar against a temp home and checks what a user or `claude` sees: the
// exact output streams and the exit status.
#include "cli/commands/version.hpp"
#include "core/subprocess.hpp"
#include "core/time.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

namespace vellomar::cli {
namespace {


struct Outcome {
    int code = -1;
    std::string out;
    std::string err;
};

struct Options {
    std::vector<std::pair<std::string, std::string>> set;
    std::vector<std::string> remove;
    std::string input;
    std::optional<std::filesystem::path> cwd;
};

std::string binary() { return (test::build_dir() / "src" / "cli" / "vellomar").string(); }
// The thin executable of the agent file guard: same command line, same answers, and nothing of the
// full program's start-up (no log line).
std::string hook_binary() { return (test::build_dir() / "src" / "cli" / "vellomar-hook").string(); }

Outcome run_command(core::Command command, const Options& o) {
    // Variables that change the outcome are cleared unless a test sets them.
    for (auto name : {"VELLOMAR_LOG", "VELLOMAR_REDACTION", "VELLOMAR_VERSION", "NO_COLOR", "VELLOMAR_REDACT_CLI_FLAG"})
        command.remove_env(name);
    for (const auto& name : o.remove) command.remove_env(name);
    for (const auto& [name, value] : o.set) command.set_env(name, value);
    command.input(o.input);
    command.cwd = o.cwd;
    command.time_limit(std::chrono::seconds(30));
    auto result = core::run_process(command);
    EXPECT_TRUE(result) << (result ? "" : result.error().to_string());
    if (!result) return {};
    EXPECT_TRUE(result->status.code) << result->status.describe();
    return {result->status.code.value_or(-1), result->stdout_text, result->stderr_text};
}

Outcome vellomar(std::vector<std::string> args, const Options& o = {}) {
    auto command = core::command_for(binary());
    command.args = std::move(args);
    return run_command(std::move(command), o);
}

// The hook through both executables. Its standard error is its answer: no start-up line before it.
struct HookRun {
    std::string program;
};
std::vector<HookRun> hook_runs() { return {{binary()}, {hook_binary()}}; }

Outcome hook(const HookRun& run, const Options& o) {
    auto command = core::command_for(run.program);
    command.args = {"hook", "agent-file-guard"};
    return run_command(std::move(command), o);
}

std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class Binary : public ::testing::Test {
protected:
    test::TempHome home;
};

TEST_F(Binary, HelpGoesToStandardOutputAndStillStartsLogging) {
    auto r = vellomar({"--help"});
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(r.out.starts_with("Vellomar - Multi-Agent Orchestration CLI\n\nUsage: vellomar [OPTIONS] <COMMAND>\n"));
    EXPECT_EQ(r.err, "");
    auto today = core::utc_date(core::now_utc());
    EXPECT_TRUE(std::filesystem::is_regular_file(home / ("logs/gateway.log." + today))) << today;
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home / "logs"), {}), 1);

    auto none = vellomar({});
    EXPECT_EQ(none.code, 2);
    EXPECT_EQ(none.out, "");
    EXPECT_TRUE(none.err.starts_with("Vellomar - Multi-Agent Orchestration CLI\n"));
}

TEST_F(Binary, VersionCommandAndVersionFlag) {
    const auto built_in = fmt::format("vellomar {}\n", commands::built_in_version());
    struct Case { std::vector<std::string> args; std::optional<std::string> env; std::string out; };
    for (const auto& [args, env, out] :
         {Case{{"version"}, std::nullopt, built_in}, {{"version"}, "9.9.9", "vellomar 9.9.9\n"},
          {{"--version"}, "9.9.9", built_in}, {{"-V"}, std::nullopt, built_in}}) {
        Options o;
        if (env) o.set.emplace_back("VELLOMAR_VERSION", *env);
        auto r = vellomar(args, o);
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.out, out);
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(Binary, UsageErrorsExitTwo) {
    auto r = vellomar({"weekly-report", "--days", "abc"});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: invalid value 'abc' for '--days <DAYS>': expected a whole number from 0 to "
                         "4294967295\n\nUsage: vellomar weekly-report [OPTIONS]\n\nFor more information, try '--help'.\n");
    EXPECT_EQ(vellomar({"service"}).code, 2);
    EXPECT_EQ(vellomar({"frobnicate"}).code, 2);
}

TEST_F(Binary, FailingCommandPrintsExactlyOneErrorLine) {
    auto r = vellomar({"agent", "inspect", "nobody"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: agent error: failed to read agents directory " +
                         (home / "agents").string() + ": No such file or directory\n");
}

unsigned mode_of(const std::filesystem::path& p) {
    return static_cast<unsigned>(std::filesystem::status(p).permissions()) & 0777;
}

// The home holds the installation key: it is owner-only from the first mkdir, together with every
// directory start-up makes on the way to it, and a home that exists is left as it is.
TEST_F(Binary, StartUpCreatesTheHomeOwnerOnly) {
    const auto nested = home / "a/b/home";
    auto r = vellomar({"version"}, {.set = {{"VELLOMAR_HOME", nested.string()}}});
    EXPECT_EQ(r.code, 0) << r.err;
    for (const auto& dir : {home / "a", home / "a/b", nested}) EXPECT_EQ(mode_of(dir), 0700u) << dir;
    EXPECT_TRUE(std::filesystem::is_directory(nested / "logs"));

    std::filesystem::permissions(home.path(), std::filesystem::perms(0755));
    EXPECT_EQ(vellomar({"version"}).code, 0);
    EXPECT_EQ(mode_of(home.path()), 0755u);
}

// A VELLOMAR_HOME that is not UTF-8 is refused before anything is written, rather than silently
// using the default home.
TEST_F(Binary, VellomarHomeNotUtf8IsRefused) {
    auto bad = vellomar({"version"}, {.set = {{"VELLOMAR_HOME", home.path().string() + "/\xff"}}});
    EXPECT_EQ(bad.code, 1);
    EXPECT_EQ(bad.out, "");
    EXPECT_EQ(bad.err, "Error: VELLOMAR_HOME is not valid UTF-8. Set it to a UTF-8 path, or unset it to use ~/.vellomar.\n");
    EXPECT_FALSE(std::filesystem::exists(home / ".vellomar"));
    EXPECT_FALSE(std::filesystem::exists(home.path().string() + "/\xff"));
}

TEST_F(Binary, LogFilterSourceLine) {
    home.write("config.toml", "[general]\nlog_level = \"debug\"\n");
    EXPECT_EQ(vellomar({"version"}).err, "[vellomar] effective log level: config.toml [general] log_level=debug\n");
    EXPECT_EQ(vellomar({"version"}, {.set = {{"VELLOMAR_LOG", "not a filter"}}}).err,
              "[vellomar] effective log level: VELLOMAR_LOG=not a filter\n");
    // The default says nothing: a command opens with its own output.
    home.write("config.toml", "[general]\nlog_level = 7\n");
    EXPECT_EQ(vellomar({"version"}).err, "");
    home.write("config.toml", "[general]\nlog_level = \"info\"\n");
    EXPECT_EQ(vellomar({"version"}).err, "");
}

TEST_F(Binary, ForceDisableRedactionIsRefusedUnlessRedactionIsOff) {
    for (std::optional<std::string> value : {std::optional<std::string>(), std::optional<std::string>(" off"),
                                             std::optional<std::string>("no")}) {
        Options o;
        if (value) o.set.emplace_back("VELLOMAR_REDACTION", *value);
        auto r = vellomar({"version", "--force-disable-redaction"}, o);
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "[redaction] --force-disable-redaction requires VELLOMAR_REDACTION=off in the "
                             "environment. Refusing.\n");
        EXPECT_FALSE(std::filesystem::exists(home / "redaction"));
    }
}

TEST_F(Binary, ForceDisableRedactionWritesTheFlagAndAuditsThenRunsTheCommand) {
    auto r = vellomar({"--force-disable-redaction", "version"},
                      {.set = {{"VELLOMAR_REDACTION", "OFF"}, {"USER", "ops"}}});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, fmt::format("vellomar {}\n", commands::built_in_version()));
    EXPECT_EQ(r.err, "\u26A0\uFE0F  [redaction] CHANNEL FORCE_ON OVERRIDDEN. Banner active until the override "
                         "flag is removed by hand.\n");

    auto flag_text = read(home / "redaction/override.flag");
    auto flag = nlohmann::ordered_json::parse(flag_text);
    std::vector<std::string> keys;
    for (const auto& [key, value] : flag.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"started_at", "operator", "channels", "reason"}));
    EXPECT_EQ(flag["operator"], "ops");
    EXPECT_EQ(flag["channels"], nlohmann::ordered_json::array({"*"}));
    EXPECT_EQ(flag["reason"], "CLI --force-disable-redaction invoked");
    EXPECT_TRUE(core::parse_rfc3339(flag["started_at"].get<std::string>()));
    EXPECT_TRUE(flag_text.starts_with("{\n  \"started_at\": ")) << flag_text;
    EXPECT_FALSE(flag_text.ends_with("\n"));

    auto audit = read(home / "redaction/audit.jsonl");
    ASSERT_EQ(std::count(audit.begin(), audit.end(), '\n'), 1) << audit;
    auto line = nlohmann::json::parse(audit);
    EXPECT_EQ(line["event"], "force_on_override");
    EXPECT_EQ(line["operator"], "ops");
    EXPECT_EQ(line["channel"], "*");
    EXPECT_EQ(line["severity"], "CRITICAL");
    EXPECT_TRUE(audit.starts_with("{\"channel\":\"*\",\"event\":\"force_on_override\",\"operator\":\"ops\","
                                  "\"severity\":\"CRITICAL\",\"ts\":\""))
        << audit;
}

TEST_F(Binary, ForceDisableRedactionOperatorFallsBackToUnknown) {
    vellomar({"version", "--force-disable-redaction"},
             {.set = {{"VELLOMAR_REDACTION", "false"}}, .remove = {"USER", "USERNAME"}});
    EXPECT_EQ(nlohmann::json::parse(read(home / "redaction/override.flag"))["operator"], "unknown");
    vellomar({"version", "--force-disable-redaction"},
             {.set = {{"VELLOMAR_REDACTION", "0"}, {"USERNAME", "win"}}, .remove = {"USER"}});
    EXPECT_EQ(nlohmann::json::parse(read(home / "redaction/override.flag"))["operator"], "win");
}

TEST_F(Binary, UnwritableOverrideFlagIsReportedAndTheCommandStillRuns) {
    home.write("redaction", "a file where the directory should be");
    auto r = vellomar({"version", "--force-disable-redaction"}, {.set = {{"VELLOMAR_REDACTION", "off"}}});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, fmt::format("vellomar {}\n", commands::built_in_version()));
    EXPECT_TRUE(r.err.starts_with("[redaction] failed to write override flag: redaction io error: "))
        << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

TEST_F(Binary, LogLinesReachStandardErrorAndTheFile) {
    auto today = core::utc_date(core::now_utc());
    auto plain = vellomar({"version", "--force-disable-redaction"},
                          {.set = {{"VELLOMAR_REDACTION", "off"}, {"VELLOMAR_LOG", "info"}, {"NO_COLOR", "1"}}});
    EXPECT_NE(plain.err.find(" INFO vellomar_redaction::audit: redaction audit event record={"), std::string::npos)
        << plain.err;
    EXPECT_EQ(plain.err.find("\x1b["), std::string::npos);

    // Colour only on a terminal: a pipe (or a file) stays plain text even with NO_COLOR empty.
    const Options colour_allowed{.set = {{"VELLOMAR_REDACTION", "off"}, {"VELLOMAR_LOG", "info"}, {"NO_COLOR", ""},
                                         {"TERM", "xterm"}}};
    auto piped = vellomar({"version", "--force-disable-redaction"}, colour_allowed);
    EXPECT_NE(piped.err.find("redaction audit event"), std::string::npos) << piped.err;
    EXPECT_EQ(piped.err.find("\x1b["), std::string::npos) << piped.err;
    auto on_terminal = core::command_for("/usr/bin/script");
    on_terminal.args = {"-qec", binary() + " version --force-disable-redaction", "/dev/null"};
    auto coloured = run_command(std::move(on_terminal), colour_allowed);
    EXPECT_NE(coloured.out.find("\x1b[2m"), std::string::npos) << coloured.out;

    auto file = read(home / ("logs/gateway.log." + today));
    EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 3) << file;
    EXPECT_NE(file.find("redaction audit event record="), std::string::npos);
    EXPECT_EQ(file.find("\x1b["), std::string::npos);
    EXPECT_EQ(file.find("effective log level"), std::string::npos);
}

// An empty value is as if unset, not a home relative to wherever the command runs.
TEST_F(Binary, EmptyHomeVariableMeansTheDefaultHome) {
    auto work = home / "work";
    std::filesystem::create_directories(work);
    auto r = vellomar({"version"}, {.set = {{"VELLOMAR_HOME", ""}}, .cwd = work});
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(std::filesystem::is_empty(work));
    EXPECT_TRUE(std::filesystem::is_directory(home / ".vellomar/logs"));
}

TEST_F(Binary, NoHomeAtAllStopsBeforeTheCommandLine) {
    auto r = vellomar({"--help"}, {.remove = {"VELLOMAR_HOME", "HOME", "USERPROFILE"}});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Cannot determine home directory. Set VELLOMAR_HOME env var.\n");
}

TEST_F(Binary, UncreatableLogFileStopsStartUp) {
    home.write("not-a-dir", "x");
    auto r = vellomar({"version"}, {.set = {{"VELLOMAR_HOME", (home / "not-a-dir").string()}}});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    // What stands in the way, and where.
    EXPECT_EQ(r.err, fmt::format("[vellomar] cannot set up the home folder {0}: cannot create directory {0}/logs: Not a directory\n",
                                 (home / "not-a-dir").string()));
    EXPECT_TRUE(std::filesystem::exists(home / "not-a-dir")) << "not the run's to remove";
}

TEST_F(Binary, HookDecisions) {
    const std::string h = home.path().string();
    const auto blocked = [](std::string_view file, std::string_view path) {
        return fmt::format(
            "Blocked: refusing to write agent-structure file '{}' outside Vellomar home.\nAttempted path: {}\n"
            "Agents must be created via the `create_agent` MCP tool. Do not use Write/Edit to scaffold agents at "
            "arbitrary locations \u2014 the dashboard and registry only recognise agents under "
            "~/.vellomar/agents/<name>/.\n",
            file, path);
    };
    const std::string invalid = "vellomar hook agent-file-guard: invalid JSON envelope (ignoring)\n";
    auto write = [](std::string_view tool, std::string_view path) {
        return fmt::format(R"({{"tool_name":"{}","tool_input":{{"file_path":"{}"}},"session_id":"s"}})", tool, path);
    };
    struct Case { std::string envelope; int code; std::string err; };
    const Case cases[] = {
        {write("Write", "/tmp/x/SOUL.md"), 2, blocked("SOUL.md", "/tmp/x/SOUL.md")},
        {write("Write", h + "/agents/nimo/SOUL.md"), 0, ""},
        {write("Edit", h + "/agents/SOUL.md"), 2, blocked("SOUL.md", h + "/agents/SOUL.md")},
        {write("MultiEdit", h + "/agents/nimo/../../SOUL.md"), 2, blocked("SOUL.md", h + "/SOUL.md")},
        {write("Write", "agents/nimo/SOUL.md"), 2, blocked("SOUL.md", "agents/nimo/SOUL.md")},
        {write("Write", "/tmp/notes.md"), 0, ""},
        {write("NotebookEdit", "/tmp/x/SOUL.md"), 0, ""},
        {write("write", "/tmp/x/SOUL.md"), 0, ""},
        {write("Read", "/tmp/x/SOUL.md"), 0, ""},
        {R"({"tool_name":"Bash","tool_input":{"command":"ls ~/.claude/agents/"}})", 2,
         blocked(".claude/agents", "~/.claude/agents/")},
        {R"({"tool_name":"Bash","tool_input":{"command":"ls ~/.claude"}})", 0, ""},
        {R"({"tool_name":"Bash","tool_input":{}})", 0, ""},
        {R"({"tool_name":"Write","tool_input":{"file_path":5}})", 0, ""},
        {R"({"tool_name":"Write","tool_input":"x"})", 0, ""},
        {R"({"tool_input":{"file_path":"/tmp/x/SOUL.md"}})", 0, ""},
        {"[1, 2]", 0, ""},
        {"", 0, invalid},
        {"{not json", 0, invalid},
    };
    for (const auto& run : hook_runs())
        for (const auto& [envelope, code, err] : cases) {
            auto r = hook(run, {.input = envelope});
            EXPECT_EQ(r.code, code) << run.program << ": " << envelope;
            EXPECT_EQ(r.out, "") << run.program << ": " << envelope;
            EXPECT_EQ(r.err, err) << run.program << ": " << envelope;
        }
}

TEST_F(Binary, HookDeniesAnInputOver64MiB) {
    const std::string head = R"({"tool_name":"Write","tool_input":{"file_path":"/tmp/notes.md","content":")";
    const auto envelope = [&](std::size_t size) { return head + std::string(size - head.size() - 3, 'x') + "\"}}"; };
    constexpr std::size_t limit = std::size_t{64} << 20;
    for (const auto& run : hook_runs()) {
        auto r = hook(run, {.input = envelope(limit + 1)});
        EXPECT_EQ(r.code, 2) << run.program;
        EXPECT_EQ(r.err,
                  "Blocked: the tool call sent to vellomar hook agent-file-guard is larger than 64 MiB; the write is "
                  "denied unchecked.\n");
    }
}

// A turn cannot switch its own guard off: the settings files the program reads for it are refused
// to every writing tool, spelt absolutely, relatively to the run's folder or through a link.
TEST_F(Binary, HookRefusesTheSettingsTheGuardLivesBy) {
    const std::string h = home.path().string();
    std::filesystem::create_directories(home / "agents/nimo/.claude");
    std::filesystem::create_directory_symlink(home.path(), home / "alias");
    const auto refused = [](std::string_view file, std::string_view path) {
        return fmt::format("Blocked: refusing to write '{}': the settings the agent's turns run with carry its file guard, and no turn "
                           "changes them.\nAttempted path: {}\nThe person who runs Vellomar edits these files by hand.\n",
                           file, path);
    };
    auto tool = [](std::string_view name, std::string_view key, std::string_view path, std::string_view cwd = "/") {
        return fmt::format(R"({{"tool_name":"{}","tool_input":{{"{}":"{}"}},"cwd":"{}"}})", name, key, path, cwd);
    };
    const std::string local = h + "/agents/nimo/.claude/settings.local.json";
    struct Case { std::string envelope; int code; std::string err; };
    const Case cases[] = {
        {tool("Write", "file_path", local), 2, refused("settings.local.json", local)},
        {tool("Edit", "file_path", h + "/agents/nimo/.claude/settings.json"), 2,
         refused("settings.json", h + "/agents/nimo/.claude/settings.json")},
        {tool("MultiEdit", "file_path", h + "/agents/other/.claude/settings.json"), 2,
         refused("settings.json", h + "/agents/other/.claude/settings.json")},
        {tool("NotebookEdit", "notebook_path", local), 2, refused("settings.local.json", local)},
        {tool("Write", "file_path", ".claude/settings.local.json", h + "/agents/nimo"), 2, refused("settings.local.json", local)},
        {tool("Write", "file_path", h + "/alias/agents/nimo/.claude/settings.local.json"), 2, refused("settings.local.json", local)},
        {tool("Write", "file_path", h + "/user/.claude/settings.json"), 2, refused("settings.json", h + "/user/.claude/settings.json")},
        {tool("Write", "file_path", h + "/cfg/settings.json"), 2, refused("settings.json", h + "/cfg/settings.json")},
        {tool("Write", "file_path", h + "/agents/nimo/.claude/notes.json"), 0, ""},
        {tool("Read", "file_path", local), 0, ""},
        {R"({"tool_name":"Bash","tool_input":{"command":"echo {} > .claude/settings.local.json"}})", 2,
         refused(".claude/settings", ".claude/settings.local.json")},
    };
    for (const auto& run : hook_runs())
        for (const auto& [envelope, code, err] : cases) {
            auto r = hook(run, {.set = {{"HOME", h + "/user"}, {"CLAUDE_CONFIG_DIR", h + "/cfg"}}, .input = envelope});
            EXPECT_EQ(r.code, code) << run.program << ": " << envelope;
            EXPECT_EQ(r.err, err) << run.program << ": " << envelope;
        }
}

TEST_F(Binary, HookAllowsWhenStandardInputCannotBeRead) {
    for (const auto& run : hook_runs()) {
        auto command = core::command_for("/bin/sh");
        command.args = {"-c", "exec \"$0\" hook agent-file-guard < /", run.program};
        auto r = run_command(std::move(command), {});
        EXPECT_EQ(r.code, 0) << run.program;
        EXPECT_EQ(r.err, "vellomar hook agent-file-guard: stdin read error: Is a directory\n");
    }
}

// Any other command line is the full program's.
TEST_F(Binary, TheThinHookHandsEveryOtherCommandToTheFullProgram) {
    auto command = core::command_for(hook_binary());
    command.args = {"version"};
    auto r = run_command(std::move(command), {});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, vellomar({"version"}).out);
}

}  // namespace
}  // namespace vellomar::cli
