/*
 * Passes argument lists, without the program name, to parse_cli and checks what comes back. A
 * successful parse gives a Cli whose command is a variant, and groups such as lifecycle hold a
 * second variant, so the tests unwrap one level at a time. Everything else arrives as a ParseExit
 * with a status and two texts. Help and version that were asked for are among these, with status 0
 * and their text in `out`, while usage errors and a missing command have status 2 and their text
 * in `err`.
 */
#include "cli/commands/version.hpp"
#include "cli/grammar.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace vellomar::cli {
namespace {

// Lets a test write its arguments as a braced list. The views point at string literals, so they
// outlive both the vector and the call.
std::expected<Cli, ParseExit> parse(std::initializer_list<std::string_view> args) {
    std::vector<std::string_view> v(args);
    return parse_cli(v);
}

// For arguments that must parse. A failure is recorded with the parser's message and a default Cli
// is returned, on which a std::get for another command throws and ends the test.
Cli parsed(std::initializer_list<std::string_view> args) {
    auto r = parse(args);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().err);
    return r ? *r : Cli{};
}

// Text without a newline is returned whole, because substr cuts a count of npos down to the
// length.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

TEST(Grammar, WeeklyReportDefaultsAndValues) {
    auto plain = std::get<commands::WeeklyReport>(parsed({"weekly-report"}).command);
    EXPECT_EQ(plain.days, 7u);
    EXPECT_FALSE(plain.agent);
    EXPECT_FALSE(plain.output);
    EXPECT_EQ(plain.format, "markdown");

    // Mixes the short form, a value as the next word and a value after "=", in an order other than
    // that of the fields.
    auto given = std::get<commands::WeeklyReport>(
        parsed({"weekly-report", "-o", "r.md", "--format", "json", "--days", "14", "--agent=orlia"}).command);
    EXPECT_EQ(given.output, std::filesystem::path("r.md"));
    EXPECT_EQ(given.format, "json");
    EXPECT_EQ(given.days, 14u);
    EXPECT_EQ(given.agent, "orlia");
}

TEST(Grammar, DefaultsOfTheOtherCommands) {
    auto http = std::get<commands::HttpServer>(parsed({"http-server"}).command);
    EXPECT_EQ(http.bind, "127.0.0.1:8765");
    EXPECT_FALSE(http.no_sse);
    EXPECT_EQ(http.timeout_secs, 30u);

    // Two steps, since lifecycle is a group: the outer variant gives the group and the inner one
    // its subcommand.
    auto flush = [](std::initializer_list<std::string_view> args) {
        return std::get<lifecycle_commands::Flush>(std::get<commands::Lifecycle>(parsed(args).command).command);
    };
    // Giving --dry-run changes nothing, because it is already the default.
    for (const auto& f : {flush({"lifecycle", "flush"}), flush({"lifecycle", "flush", "--dry-run"})}) {
        EXPECT_DOUBLE_EQ(f.archive_pct, 0.3);
        EXPECT_EQ(f.min_days_since_access, 14u);
        EXPECT_TRUE(f.dry_run);
        EXPECT_FALSE(f.apply);
    }
    // The leading plus sign is accepted in a number, and "+0.25" reads as 0.25.
    auto applied = flush({"lifecycle", "flush", "--apply", "--archive-pct", "+0.25", "--min-days-since-access", "3"});
    EXPECT_TRUE(applied.apply);
    // --apply does not clear dry_run, so dry_run alone does not tell whether changes were asked
    // for. A reader of these options has to look at `apply`.
    EXPECT_TRUE(applied.dry_run);
    EXPECT_DOUBLE_EQ(applied.archive_pct, 0.25);
    EXPECT_EQ(applied.min_days_since_access, 3u);

    auto logs = [](std::initializer_list<std::string_view> args) {
        return std::get<service_commands::Logs>(std::get<commands::Service>(parsed(args).command).command).lines;
    };
    EXPECT_EQ(logs({"service", "logs"}), 50u);
    EXPECT_EQ(logs({"service", "logs", "-l", "200"}), 200u);
    EXPECT_EQ(logs({"service", "logs", "--lines", "200"}), 200u);

    auto finalize = std::get<evolution_commands::Finalize>(
        std::get<commands::Evolution>(parsed({"evolution", "finalize"}).command).command);
    EXPECT_FALSE(finalize.agent);
    EXPECT_FALSE(finalize.dry_run);

    auto issue = std::get<mcp_commands::IssueRefreshToken>(std::get<commands::Mcp>(
        parsed({"mcp", "issue-refresh-token", "--client-id", "desk", "--scopes", "memory:read"}).command).command);
    EXPECT_EQ(issue.env, "dev");
    EXPECT_EQ(issue.client_id, "desk");
    EXPECT_EQ(issue.scopes, "memory:read");
    EXPECT_FALSE(issue.external);

    auto exported =
        std::get<rl_commands::Export>(std::get<commands::Rl>(parsed({"rl", "export", "--agent", "a"}).command).command);
    EXPECT_EQ(exported.format, "jsonl");
    EXPECT_FALSE(exported.since);
}

TEST(Grammar, AgentSubcommandIsOptional) {
    // A bare "agent" is a complete command with an empty optional inside, unlike groups such as
    // service or mcp, which fail without a subcommand.
    EXPECT_FALSE(std::get<commands::Agent>(parsed({"agent"}).command).command);
    auto list = std::get<commands::Agent>(parsed({"agent", "list"}).command).command;
    ASSERT_TRUE(list);
    EXPECT_TRUE(std::holds_alternative<agent_commands::List>(*list));

    // The icon is a character outside ASCII and must come through unchanged.
    auto create = std::get<commands::Agent>(parsed({"agent", "create", "x", "--role", "pm", "--icon", "\U0001F98A"}).command);
    auto c = std::get<agent_commands::Create>(*create.command);
    EXPECT_EQ(c.name, "x");
    EXPECT_EQ(c.role, "pm");
    EXPECT_EQ(c.icon, "\U0001F98A");
    EXPECT_FALSE(c.display_name);

    // The extra dereference unwraps the optional subcommand that only the agent group has.
    auto run = std::get<agent_commands::Run>(*std::get<commands::Agent>(parsed({"agent", "run", "main"}).command).command);
    EXPECT_EQ(run.name, "main");
}

TEST(Grammar, GlobalSwitchesAnywhere) {
    for (auto args : {std::vector<std::string_view>{"gateway", "--force-disable-redaction"},
                      std::vector<std::string_view>{"--force-disable-redaction", "gateway"}}) {
        auto cli = parse_cli(args);
        ASSERT_TRUE(cli);
        EXPECT_TRUE(cli->force_disable_redaction);
        EXPECT_FALSE(cli->redact);
        EXPECT_TRUE(std::holds_alternative<commands::Gateway>(cli->command));
    }
    // The option stands before the command, after its argument, and between the group and its
    // subcommand. In each place it takes "strict" as its value, so that word is not mistaken for a
    // command or an argument.
    for (auto args : {std::vector<std::string_view>{"--redact", "strict", "agent", "inspect", "a"},
                      std::vector<std::string_view>{"agent", "inspect", "a", "--redact=strict"},
                      std::vector<std::string_view>{"agent", "--redact", "strict", "inspect", "a"}}) {
        auto cli = parse_cli(args);
        ASSERT_TRUE(cli) << cli.error().err;
        EXPECT_EQ(cli->redact, "strict");
        EXPECT_EQ(command_path(cli->command), "agent inspect");
    }
}

TEST(Grammar, CommandPaths) {
    struct Case { std::vector<std::string_view> args; std::string_view path; };
    // Only the first element names Case: the list's type is deduced from it, and the others
    // convert. Arguments are not part of a path, so "version" after "test" is the name given to
    // that command, and "abc" is dropped from "mcp revoke-token".
    for (const auto& [args, path] : {Case{{"agent"}, "agent"}, {{"agent", "pause", "x"}, "agent pause"},
                                     {{"hook", "agent-file-guard"}, "hook agent-file-guard"},
                                     {{"test", "version"}, "test"}, {{"version"}, "version"},
                                     {{"mcp", "revoke-token", "abc"}, "mcp revoke-token"}}) {
        auto cli = parse_cli(args);
        ASSERT_TRUE(cli) << path;
        EXPECT_EQ(command_path(cli->command), path);
    }
}

// Words that only name a command are read without CLI11; a global option among them sends the
// same words through CLI11, and the two readings must agree on the command and on any error.
TEST(Grammar, CommandWordsAloneReadAsWithOptions) {
    for (const auto& path : command_paths()) {
        std::vector<std::string_view> words;
        // Splits the path at its spaces, so "agent create" gives "agent" and "create". After the
        // last word find returns npos, and the empty rest ends the loop.
        for (std::string_view rest = path; !rest.empty();) {
            auto space = rest.find(' ');
            words.push_back(rest.substr(0, space));
            rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
        }
        auto bare = parse_cli(words);
        // Placed in front, so the command words themselves stay the same in both readings.
        words.insert(words.begin(), {"--redact", "strict"});
        auto with_option = parse_cli(words);
        // Paths that need an argument or a subcommand, such as "agent create", fail in both
        // readings, and then the errors are compared. A mismatch has to stop the test, because the
        // lines below read the value or the error of both.
        ASSERT_EQ(bare.has_value(), with_option.has_value()) << path;
        if (bare) {
            EXPECT_EQ(command_path(bare->command), command_path(with_option->command)) << path;
            EXPECT_FALSE(bare->redact) << path;
            EXPECT_FALSE(bare->force_disable_redaction) << path;
        } else {
            EXPECT_EQ(bare.error().status, with_option.error().status) << path;
            EXPECT_EQ(bare.error().err, with_option.error().err) << path;
            EXPECT_EQ(bare.error().out, with_option.error().out) << path;
        }
    }
}

TEST(Grammar, UsageErrorsExitTwoWithTheirMessage) {
    struct Case { std::vector<std::string_view> args; std::string_view first_line; };
    // 4294967296 is one more than a 32-bit unsigned number holds, so --days refuses it, while
    // --lines and --timeout-secs go up to the 64-bit limit. "-1" and "-5" are read as values of
    // the option before them, not as unknown options. An unknown option is named without its
    // value, so "--bogus=1" is reported as '--bogus'. A word left over after a complete command is
    // an unexpected argument, while an unknown word where a command belongs is an unrecognized
    // subcommand.
    const Case cases[] = {
        {{"test"}, "error: the following required argument was not provided: name"},
        {{"agent", "create"}, "error: the following required argument was not provided: name"},
        {{"agent", "inspect"}, "error: the following required argument was not provided: agent"},
        {{"mcp", "issue-refresh-token", "--scopes", "x"},
         "error: the following required argument was not provided: client_id"},
        {{"bogus"}, "error: the subcommand 'bogus' wasn't recognized"},
        {{"agent", "bogus"}, "error: the subcommand 'bogus' wasn't recognized"},
        {{"help", "bogus"}, "error: the subcommand 'bogus' wasn't recognized"},
        {{"status", "extra"}, "error: unexpected argument 'extra' found"},
        {{"agent", "list", "status"}, "error: unexpected argument 'status' found"},
        {{"weekly-report", "--bogus=1"}, "error: unexpected argument '--bogus' found"},
        {{"weekly-report", "--days", "abc"},
         "error: invalid value 'abc' for '--days <DAYS>': expected a whole number from 0 to 4294967295"},
        {{"weekly-report", "--days", "4294967296"},
         "error: invalid value '4294967296' for '--days <DAYS>': expected a whole number from 0 to 4294967295"},
        {{"lifecycle", "flush", "--min-days-since-access", "-1"},
         "error: invalid value '-1' for '--min-days-since-access <MIN_DAYS_SINCE_ACCESS>': expected a whole number "
         "from 0 to 4294967295"},
        {{"lifecycle", "flush", "--archive-pct", "lots"},
         "error: invalid value 'lots' for '--archive-pct <ARCHIVE_PCT>': expected a number"},
        {{"service", "logs", "--lines", "many"},
         "error: invalid value 'many' for '--lines <LINES>': expected a whole number from 0 to 18446744073709551615"},
        {{"http-server", "--timeout-secs", "-5"},
         "error: invalid value '-5' for '--timeout-secs <TIMEOUT_SECS>': expected a whole number from 0 to "
         "18446744073709551615"},
        {{"weekly-report", "--format", "xml"}, "error: invalid value 'xml' for '--format <FORMAT>'"},
        {{"weekly-report", "--days"}, "error: a value is required for '--days <DAYS>' but none was supplied"},
        {{"gateway", "--redact"}, "error: a value is required for '--redact <MODE>' but none was supplied"},
        {{"version", "--force-disable-redaction=false"},
         "error: unexpected value 'false' for '--force-disable-redaction' found; no more were expected"},
        {{"weekly-report", "--days", "1", "--days", "2"},
         "error: the argument '--days <DAYS>' cannot be used multiple times"},
    };
    for (const auto& [args, want] : cases) {
        auto r = parse_cli(args);
        ASSERT_FALSE(r) << want;
        EXPECT_EQ(r.error().status, 2) << want;
        EXPECT_EQ(r.error().out, "") << want;
        // Only the first line is compared, because the usage text after it differs from command to
        // command.
        EXPECT_EQ(first_line(r.error().err), want);
        EXPECT_TRUE(r.error().err.ends_with("\n\nFor more information, try '--help'.\n")) << r.error().err;
    }
}

TEST(Grammar, UsageErrorShowsTheCommandsUsage) {
    auto r = parse({"agent", "create", "--role", "pm"});
    ASSERT_FALSE(r);
    // The full layout of a usage error: message, usage line and hint, with an empty line between
    // them. The usage names the whole command path and does not change with the options given.
    EXPECT_EQ(r.error().err,
              "error: the following required argument was not provided: name\n\n"
              "Usage: vellomar agent create [OPTIONS] <NAME>\n\n"
              "For more information, try '--help'.\n");
}

TEST(Grammar, MissingCommandPrintsHelpToStandardError) {
    auto none = parse({});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().status, 2);
    EXPECT_EQ(none.error().out, "");
    // The full help is printed here, but as an error, so it goes to `err` and the status is 2.
    EXPECT_TRUE(none.error().err.starts_with("Vellomar - Multi-Agent Orchestration CLI\n\nUsage: vellomar [OPTIONS] <COMMAND>\n"));

    // The agent group is left out because its subcommand is optional.
    for (auto group : {"service", "mcp", "rl", "evolution", "lifecycle", "hook"}) {
        std::vector<std::string_view> args{group};
        auto r = parse_cli(args);
        ASSERT_FALSE(r) << group;
        EXPECT_EQ(r.error().status, 2);
        EXPECT_NE(r.error().err.find(fmt::format("Usage: vellomar {} [OPTIONS] <COMMAND>", group)), std::string::npos)
            << r.error().err;
    }
}

TEST(Grammar, HelpAndVersionGoToStandardOutput) {
    auto version = parse({"-V"});
    ASSERT_FALSE(version);
    EXPECT_EQ(version.error().status, 0);
    // Built from the same function the program uses, so a new version number needs no change here.
    EXPECT_EQ(version.error().out, fmt::format("vellomar {}\n", commands::built_in_version()));
    EXPECT_EQ(version.error().err, "");

    auto help = parse({"--help"});
    ASSERT_FALSE(help);
    EXPECT_EQ(help.error().status, 0);
    EXPECT_EQ(help.error().err, "");
    const auto& text = help.error().out;
    // The 22 commands, in their order.
    size_t at = 0;
    for (auto name : {"onboard", "run", "agent", "gateway", "status", "doctor", "service", "migrate", "mcp-server",
                      "mcp", "wizard", "test", "reforward", "update", "rl", "evolution", "lifecycle", "acp-server",
                      "http-server", "hook", "weekly-report", "version"}) {
        // The line break, the indent and the space after the name tie the match to a row of the
        // command list, so "mcp" does not match "mcp-server". Each search starts at the previous
        // match, so a command out of order is not found.
        auto found = text.find(fmt::format("\n  {} ", name), at);
        ASSERT_NE(found, std::string::npos) << name;
        at = found;
    }
    EXPECT_NE(text.find("--force-disable-redaction  **Dangerous**"), std::string::npos);
}

TEST(Grammar, ShortHelpIsTheAboutAndLongHelpAddsTheDetail) {
    auto short_help = parse({"hook", "-h"});
    ASSERT_FALSE(short_help);
    // The short text has no full stop before the blank line and goes straight on to the usage. The
    // long one below ends its first sentence with a full stop and adds a paragraph.
    EXPECT_TRUE(short_help.error().out.starts_with(
        "Internal hook entry points (called by Claude Code PreToolUse hooks)\n\nUsage: vellomar hook"));

    // "help hook" must give the long text, the same as "hook --help".
    for (auto args : {std::vector<std::string_view>{"hook", "--help"}, std::vector<std::string_view>{"help", "hook"}}) {
        auto long_help = parse_cli(args);
        ASSERT_FALSE(long_help);
        EXPECT_EQ(long_help.error().status, 0);
        EXPECT_TRUE(long_help.error().out.starts_with(
            "Internal hook entry points (called by Claude Code PreToolUse hooks).\n\nReads hook JSON from stdin"))
            << long_help.error().out;
        EXPECT_NE(long_help.error().out.find("  agent-file-guard  Guard Write/Edit/MultiEdit"), std::string::npos);
    }

    auto report = parse({"weekly-report", "-h"});
    ASSERT_FALSE(report);
    // The default and the possible values are already part of the short help.
    EXPECT_NE(report.error().out.find("Reporting window in days (1-365) [default: 7]"), std::string::npos);
    EXPECT_NE(report.error().out.find("-o, --output <OUTPUT>"), std::string::npos);
    EXPECT_NE(report.error().out.find("[possible values: markdown, json]"), std::string::npos);

    // Help wins over a missing required argument.
    auto create = parse({"agent", "create", "--help"});
    ASSERT_FALSE(create);
    // Status 0 shows that the missing name was not treated as an error.
    EXPECT_EQ(create.error().status, 0);
    EXPECT_NE(create.error().out.find("Usage: vellomar agent create [OPTIONS] <NAME>"), std::string::npos);
    EXPECT_NE(create.error().out.find("Defaults to `@<display_name>`"), std::string::npos);
}

}  // namespace
}  // namespace vellomar::cli
