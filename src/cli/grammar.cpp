// The grammar is one table of commands and arguments. CLI11 only tokenises and assigns words to
// options, positionals and subcommands; defaults, required arguments, value conversion, help and
// the error texts come from the table here, so what the user reads does not depend on CLI11's
// wording. CLI11 stays in this translation unit: it is heavy to compile.
#include "cli/grammar.hpp"

#include "cli/commands/version.hpp"

// CLI11 2.1 defines its stock validators (ExistingFile, Number, ...) as objects in its header,
// each built by a static constructor at the start of every vellomar process and destroyed at its
// exit. The grammar checks values itself and uses none of them, so their names turn their
// definitions into declarations of functions that exist nowhere: nothing is built, and a use of
// one would fail to link.
#define ExistingFile ExistingFile_unused()
// These names take no arguments where the header defines them, so a plain macro that appends () is
// enough to make the definition read as a function declaration.
#define ExistingDirectory ExistingDirectory_unused()
#define ExistingPath ExistingPath_unused()
#define NonexistentPath NonexistentPath_unused()
#define ValidIPV4 ValidIPV4_unused()
// The number validators are defined with constructor arguments in the header. A function-like
// macro swallows those arguments, so an empty parameter list is left and the line still declares a
// function.
#define Number(...) Number_unused()
#define NonNegativeNumber(...) NonNegativeNumber_unused()
#define PositiveNumber(...) PositiveNumber_unused()
#include <CLI/CLI.hpp>
#undef ExistingFile
#undef ExistingDirectory
#undef ExistingPath
#undef NonexistentPath
#undef ValidIPV4
#undef Number
#undef NonNegativeNumber
#undef PositiveNumber

#include <charconv>
#include <limits>
#include <vector>
#include <fmt/core.h>

namespace vellomar::cli {

namespace {

// The kind decides how a word is matched and shown: a Switch stands alone and reads as a bool, an
// Option is followed by one value, and a Positional is recognised by its place and listed under
// "Arguments" in the help.
enum class ArgKind { Switch, Option, Positional };

// One argument of one command. The text fields are views that own nothing; the table fills them
// from string literals, which live as long as the process. The designated initialisers below must
// follow the order of the fields here.
struct ArgSpec {
    // The mapping functions ask for a value by this key, and Matches::find aborts on a key the
    // command lacks, so renaming an id means changing both places. It uses underscores where the
    // long name has dashes: dry_run for --dry-run.
    std::string_view id;  // the field it fills
    ArgKind kind;
    std::string_view long_name;   // without dashes; empty for positionals
    // Zero means there is no short form; the help then prints four spaces in its place.
    char short_name = 0;
    std::string_view value_name;  // DAYS, NAME; empty for switches
    // Read by usage_line for options only. The refusal of a missing argument comes from
    // Matches::text, when the mapping asks for the value and finds neither a word nor a default.
    bool required = false;
    // An empty view means "no default", so an empty default cannot be expressed. For a switch,
    // "true" is the one text that has an effect.
    std::string_view default_value;  // parsed like user input when the argument is absent
    std::string_view help;
    // When empty, any value passes. Otherwise the user's word must equal one of these exactly,
    // including case.
    std::vector<std::string_view> possible_values;
};

// None is a command without children. Optional may run bare or with a subcommand, as `agent` does.
// Required is a group that does nothing alone: naming just the group prints its help and ends with
// status 2.
enum class Sub { None, Optional, Required };

// A node of the command tree, holding its children by value. Path and Node keep raw pointers to
// these objects, so the tree must stay unchanged once it is built.
struct CommandSpec {
    std::string_view name;
    std::string_view about;
    std::string_view long_about;  // shown by --help and `help <command>`; falls back to about
    std::vector<ArgSpec> args;
    Sub sub = Sub::None;
    std::vector<CommandSpec> subcommands;
};

// A default of "true" makes the switch read as on when the user leaves it out, as with dry_run of
// `lifecycle flush`; any other default reads as off.
ArgSpec switch_arg(std::string_view id, std::string_view long_name, std::string_view help,
                   std::string_view default_value = {}) {
    return {.id = id, .kind = ArgKind::Switch, .long_name = long_name, .default_value = default_value, .help = help};
}
// Not required: when absent, the mapping gets the default if there is one, and otherwise an empty
// optional from optional_text.
ArgSpec option(std::string_view id, std::string_view long_name, std::string_view value_name, std::string_view help,
               std::string_view default_value = {}) {
    return {.id = id, .kind = ArgKind::Option, .long_name = long_name, .value_name = value_name,
            .default_value = default_value, .help = help};
}
// Takes no default on purpose of the lookup: optional_text would return a default for an absent
// option, and the "required argument" error would never be raised.
ArgSpec required_option(std::string_view id, std::string_view long_name, std::string_view value_name,
                        std::string_view help) {
    return {.id = id, .kind = ArgKind::Option, .long_name = long_name, .value_name = value_name, .required = true,
            .help = help};
}
// Marked required, and shown by its value name alone, such as <NAME>. With no long name it can't
// be written as an option.
ArgSpec positional(std::string_view id, std::string_view value_name, std::string_view help) {
    return {.id = id, .kind = ArgKind::Positional, .value_name = value_name, .required = true, .help = help};
}

constexpr std::string_view AGENT_OR_ID = "Agent name or ID";
// The long text of `evolution finalize` repeats this sentence as its first paragraph, with a full
// stop added, so a change of wording belongs in both places. The same holds for the two constants
// that follow.
constexpr std::string_view FINALIZE_ABOUT =
    "Finalise expired SOUL.md observation windows (`observing` \u2192 `confirmed` / `rolled_back`)";
constexpr std::string_view FLUSH_ABOUT =
    "Rank wiki pages by access recency and propose archiving the coldest tail. Until a proper access counter lands "
    "(TODO #16.2), this uses file `mtime` as a proxy for `last accessed`. Always safe \u2014 output is informational "
    "unless `--apply` is passed";
constexpr std::string_view GUARD_ABOUT =
    "Guard Write/Edit/MultiEdit against creating agent-structure files outside the canonical `<home>/agents/<name>/` "
    "tree";

// The one group with Sub::Optional: bare `vellomar agent` is valid and leaves the inner command
// unset. Each subcommand name must equal the NAME that map_agent compares with, because a name
// without a branch there is taken as `list`.
CommandSpec agent_command() {
    return {
        .name = "agent",
        .about = "Manage agents (or start interactive session with no subcommand)",
        .sub = Sub::Optional,
        .subcommands = {
            {.name = "list", .about = "List all registered agents"},
            {.name = "create",
             .about = "Create a new agent from template",
             .args = {positional("name", "NAME", "Agent name (lowercase-kebab, used as directory name + registry id)"),
                      option("display_name", "display-name", "DISPLAY_NAME",
                             "Display name shown in dashboards / Discord handles. Defaults to a title-cased version "
                             "of `name`"),
                      option("role", "role", "ROLE",
                             "Role. Accepts any canonical `AgentRole` variant (kebab-case) plus common aliases: "
                             "`main|specialist|worker|developer|engineer| "
                             "qa|quality-assurance|planner|team-leader|tl|product-manager|pm`. Defaults to "
                             "`specialist`"),
                      option("reports_to", "reports-to", "REPORTS_TO",
                             "Parent agent this one reports to. Empty string means top-level"),
                      option("icon", "icon", "ICON", "Unicode emoji shown next to the agent's name. Default: `\U0001F916`"),
                      option("trigger", "trigger", "TRIGGER",
                             "Invocation trigger string, e.g. `@Orlia`. Defaults to `@<display_name>` (following the "
                             "existing orlia convention)")}},
            {.name = "inspect", .about = "Inspect agent details", .args = {positional("agent", "AGENT", AGENT_OR_ID)}},
            {.name = "pause", .about = "Pause a running agent", .args = {positional("agent", "AGENT", AGENT_OR_ID)}},
            {.name = "resume", .about = "Resume a paused agent", .args = {positional("agent", "AGENT", AGENT_OR_ID)}},
            {.name = "run",
             .about = "Start interactive session with a specific agent",
             .args = {positional("name", "NAME", "Agent name")}},
        }};
}

// The lines argument is written out field by field because the option() helper has no parameter
// for a short name. Its default "50" is text and goes through the same number parser as a typed
// value.
CommandSpec service_command() {
    return {.name = "service",
            .about = "Manage the Vellomar background service",
            .sub = Sub::Required,
            .subcommands = {
                {.name = "install", .about = "Install Vellomar as a system service"},
                {.name = "start", .about = "Start the background service"},
                {.name = "stop", .about = "Stop the background service"},
                {.name = "status", .about = "Show service status"},
                {.name = "logs",
                 .about = "Show service logs",
                 .args = {{.id = "lines", .kind = ArgKind::Option, .long_name = "lines", .short_name = 'l',
                           .value_name = "LINES", .default_value = "50", .help = "Number of lines to show"}}},
                {.name = "uninstall", .about = "Uninstall the system service"},
            }};
}

// Scopes and env travel as plain text: the list is not split here, and env has no possible_values.
// For `issue-refresh-token`, client_id and scopes have no default and must be typed, while env
// falls back to "dev".
CommandSpec mcp_command() {
    return {
        .name = "mcp",
        .about = "MCP refresh-token management (v1.16.0)",
        .long_about =
            "MCP refresh-token management (v1.16.0).\n\nRefresh tokens supersede the 30-day legacy API keys with 90-day "
            "lifetime, individual revocation, and SQLite-backed storage. Operators rotate them with "
            "`issue-refresh-token` then update the Claude Desktop (or other MCP client) config to use the new "
            "credential.",
        .sub = Sub::Required,
        .subcommands = {
            {.name = "issue-refresh-token",
             .about = "Issue a new refresh token for an MCP client",
             .long_about =
                 "Issue a new refresh token for an MCP client.\n\nThe raw token is printed to stdout once \u2014 "
                 "capture it immediately and paste into the client config. Only its SHA-256 hash is persisted in "
                 "`~/.vellomar/mcp_tokens.db`, so if you lose the token you must issue a new one (and revoke the old "
                 "one if it's leaked).",
             .args = {option("env", "env", "ENV",
                             "Environment label embedded in the token. Must be one of prod / staging / dev. Used only "
                             "for human inspection \u2014 does not affect validation",
                             "dev"),
                      required_option("client_id", "client-id", "CLIENT_ID", "Client identifier shown in audit logs"),
                      required_option("scopes", "scopes", "SCOPES",
                                      "Comma-separated scope list. Example: --scopes "
                                      "memory:read,memory:write,wiki:read,wiki:write,messaging:send"),
                      switch_arg("external", "external", "Mark the token's principal as external (untrusted)")}},
            {.name = "revoke-token",
             .about = "Revoke a refresh token by its jti (the 16-hex prefix shown in `list-tokens`)",
             .args = {positional("jti", "JTI", "Token jti (first 16 hex chars of its SHA-256 hash)")}},
            {.name = "list-tokens", .about = "List all refresh tokens (newest first) with status and TTL"},
        }};
}

// The format option has the default "jsonl", so the mapping can read it with text() and never
// meets a missing value. The since option has none and stays an empty optional when it is not
// given.
CommandSpec rl_command() {
    return {.name = "rl",
            .about = "RL trajectory management",
            .sub = Sub::Required,
            .subcommands = {
                {.name = "export",
                 .about = "Export agent sessions as RL training trajectories",
                 .args = {required_option("agent", "agent", "AGENT", "Agent ID to export"),
                          option("since", "since", "SINCE", "Export sessions since this date (ISO 8601)"),
                          option("format", "format", "FORMAT", "Output format (default: jsonl)", "jsonl")}},
                {.name = "stats",
                 .about = "Show trajectory export statistics",
                 .args = {required_option("agent", "agent", "AGENT", "Agent ID")}},
                {.name = "reward",
                 .about = "Compute reward for a trajectory file",
                 .args = {required_option("trajectory", "trajectory", "TRAJECTORY", "Path to trajectory JSONL file")}},
            }};
}

// A group with a single subcommand. map_command relies on that and builds BuildImages without
// looking at the subcommand's name, so a second entry here needs a branch there.
CommandSpec container_command() {
    return {.name = "container",
            .about = "Container images for sandboxed agents and computer use",
            .sub = Sub::Required,
            .subcommands = {
                {.name = "build-images",
                 .about = "Build vellomar-agent:latest and vellomar-computer-use:latest with the engine on DOCKER_HOST",
                 .args = {option("base", "base", "IMAGE", "Base image, a Debian 12 system (pulled only when the engine lacks it)",
                                 "docker.io/library/debian:12-slim"),
                          option("claude_package", "claude-package", "PACKAGE",
                                 "npm package of claude, installed when the base has none", "@anthropic-ai/claude-code")}},
            }};
}

// As with `container`, there is one subcommand, and map_command fills Finalize without comparing
// its name.
CommandSpec evolution_command() {
    return {
        .name = "evolution",
        .about = "Evolution / GVU lifecycle utilities",
        .sub = Sub::Required,
        .subcommands = {
            {.name = "finalize",
             .about = FINALIZE_ABOUT,
             .long_about =
                 "Finalise expired SOUL.md observation windows (`observing` \u2192 `confirmed` / `rolled_back`).\n\n"
                 "Without this, the very first SOUL change is stuck in `observing` and blocks every subsequent GVU "
                 "proposal. Run once after upgrading to the bug-1 fix to clear backlog; the gateway also runs this "
                 "on a 30-min tick.",
             .args = {option("agent", "agent", "AGENT", "Limit finalisation to a single agent"),
                      switch_arg("dry_run", "dry-run", "Print decisions without modifying the database")}},
        }};
}

// The dry_run switch defaults to "true" and apply to off, and both are handed on. `lifecycle
// flush` gives dry_run true and apply false; `lifecycle flush --apply` gives true and true. So
// apply is the field that tells the two runs apart, not dry_run.
CommandSpec lifecycle_command() {
    return {
        .name = "lifecycle",
        .about = "Long-term context lifecycle management (#16: quarterly flush)",
        .long_about =
            "Long-term context lifecycle management (#16: quarterly flush).\n\nPeriodic cold/hot separation of wiki "
            "pages so the system prompt index doesn't grow monotonically over months. Cold pages stay searchable via "
            "MCP `wiki_search` but are excluded from the upfront injection budget.",
        .sub = Sub::Required,
        .subcommands = {
            {.name = "flush",
             .about = FLUSH_ABOUT,
             .long_about =
                 "Rank wiki pages by access recency and propose archiving the coldest tail. Until a proper access "
                 "counter lands (TODO #16.2), this uses file `mtime` as a proxy for `last accessed`. Always safe "
                 "\u2014 output is informational unless `--apply` is passed.\n\nExample: vellomar lifecycle flush "
                 "--dry-run vellomar lifecycle flush --agent orlia --archive-pct 0.2",
             .args = {option("agent", "agent", "AGENT",
                             "Limit to a single agent's wiki. Omit to flush global + every agent"),
                      option("archive_pct", "archive-pct", "ARCHIVE_PCT",
                             "Fraction of the coldest tail to archive (0.0..1.0). Default 0.30. See "
                             "[`vellomar_gateway::lifecycle_flush`]",
                             "0.3"),
                      option("min_days_since_access", "min-days-since-access", "MIN_DAYS_SINCE_ACCESS",
                             "Pages touched in the last N days are protected from archive regardless of count. "
                             "Default 14",
                             "14"),
                      switch_arg("dry_run", "dry-run",
                                 "Show the plan but make no filesystem changes. Default. Pass `--apply` to actually "
                                 "move files",
                                 "true"),
                      switch_arg("apply", "apply",
                                 "Actually move cold pages to `wiki/.archive/`. Inverse of `--dry-run`; explicit so "
                                 "accidental flushes need affirmative intent")}},
        }};
}

// No argument is declared here or on the subcommand, so `vellomar hook agent-file-guard` is
// answered by bare_command and never needs CLI11's parser.
CommandSpec hook_command() {
    return {.name = "hook",
            .about = "Internal hook entry points (called by Claude Code PreToolUse hooks)",
            .long_about = "Internal hook entry points (called by Claude Code PreToolUse hooks).\n\nReads hook JSON from "
                          "stdin and exits 0 (allow) or 2 (block). Not intended for direct user invocation.",
            .sub = Sub::Required,
            .subcommands = {
                {.name = "agent-file-guard",
                 .about = GUARD_ABOUT,
                 .long_about = "Guard Write/Edit/MultiEdit against creating agent-structure files outside the "
                               "canonical `<home>/agents/<name>/` tree.\n\nReads Claude Code hook JSON on stdin. On "
                               "block, writes a human-readable reason to stderr and exits with code 2 so Claude Code "
                               "surfaces the block to the agent."},
            }};
}

// The two arguments here are global: they may stand before or after the command, and they are
// listed in the help of every command. The order of the subcommands is the order in the help. Each
// name must match a NAME in map_command and, for commands that can run, a path in the dispatcher's
// table. `help` is no entry here; parse_cli adds it to CLI11 itself.
CommandSpec top_command() {
    return {
        .name = "vellomar",
        .about = "Vellomar - Multi-Agent Orchestration CLI",
        .args = {option("redact", "redact", "MODE",
                        "RFC-23 redaction pipeline opt-in/out at the CLI layer. Overrides `agent.toml` but is "
                        "overridden by `VELLOMAR_REDACTION` env and by a channel's `force_on` policy"),
                 switch_arg("force_disable_redaction", "force-disable-redaction",
                            "**Dangerous**: combined with `VELLOMAR_REDACTION=off`, breaks a channel's `force_on` "
                            "redaction lock for emergency operations. Writes a CRITICAL audit and a persistent "
                            "override-flag file that the dashboard surfaces with a red banner")},
        .sub = Sub::Required,
        .subcommands = {
            {.name = "onboard",
             .about = "Initialize Vellomar environment and configuration",
             .args = {switch_arg("yes", "yes", "Skip interactive prompts and use defaults")}},
            {.name = "run",
             .about = "Start Vellomar server (gateway + channels + heartbeat)",
             .args = {switch_arg("yes", "yes", "Skip interactive prompts")}},
            agent_command(),
            {.name = "gateway", .about = "Start the WebSocket gateway server"},
            {.name = "status", .about = "Show system status"},
            {.name = "doctor", .about = "Run system diagnostics"},
            service_command(),
            {.name = "migrate", .about = "Migrate agent.toml to Claude Code format (.claude/settings.local.json)"},
            {.name = "mcp-server", .about = "Start Vellomar MCP server (for Claude Code integration)"},
            mcp_command(),
            {.name = "wizard", .about = "Interactive industry-specific agent setup wizard"},
            {.name = "test",
             .about = "Red-team test an agent against its behavioral contract",
             .args = {positional("name", "NAME", "Agent name to test")}},
            {.name = "reforward",
             .about = "Manually re-forward a completed delegation response (v1.8.21+)",
             .long_about =
                 "Manually re-forward a completed delegation response (v1.8.21+).\n\nUse when a sub-agent's reply is "
                 "stuck in `delegation_callbacks` because a previous forward attempt failed (e.g. Discord 401 "
                 "pre-v1.8.20 on nested sub-agent chains). The response text is already stored in "
                 "`message_queue.db`; this command reuses the dispatcher's forward machinery to actually POST it to "
                 "the originating channel.\n\nExample: vellomar reforward 78fbcfc8-735b-4053-9ee0-a03543fd904f "
                 "vellomar reforward <id> --dry-run    # just show target",
             .args = {positional("message_id", "MESSAGE_ID", "The `message_queue.id` (UUID) of the stuck delegation"),
                      switch_arg("dry_run", "dry-run",
                                 "Print what would be sent without touching the database or making any HTTP calls")}},
            {.name = "update",
             .about = "Check for updates and optionally install the latest version",
             .args = {switch_arg("yes", "yes", "Apply the update without confirmation")}},
            rl_command(),
            evolution_command(),
            lifecycle_command(),
            {.name = "acp-server", .about = "ACP (Agent Client Protocol) server for IDE integration"},
            {.name = "http-server",
             .about = "Start Vellomar MCP server over HTTP/SSE transport (W20-P1 Phase 2)",
             .long_about =
                 "Start Vellomar MCP server over HTTP/SSE transport (W20-P1 Phase 2)\n\nExposes all MCP tools via: "
                 "POST /mcp/v1/call         \u2014 single JSON-RPC 2.0 tool call GET  /mcp/v1/stream       \u2014 "
                 "SSE event stream POST /mcp/v1/stream/call  \u2014 async tool call with SSE result push GET  "
                 "/healthz             \u2014 health check\n\nAuthentication: Bearer token via `Authorization: "
                 "Bearer <api_key>` header. API keys are stored in ~/.vellomar/mcp_keys.toml.\n\nExample: vellomar "
                 "http-server --bind 127.0.0.1:8765",
             .args = {option("bind", "bind", "BIND", "Address to bind (host:port)", "127.0.0.1:8765"),
                      switch_arg("no_sse", "no-sse", "Disable SSE endpoints (only POST /mcp/v1/call and GET /healthz)"),
                      option("timeout_secs", "timeout-secs", "TIMEOUT_SECS", "Tool call timeout in seconds", "30")}},
            hook_command(),
            container_command(),
            {.name = "weekly-report",
             .about = "Generate a per-agent usage report (default: last 7 days, Markdown)",
             .long_about =
                 "Generate a per-agent usage report (default: last 7 days, Markdown).\n\nAggregates data from three "
                 "local stores under `~/.vellomar/`: - `cost_telemetry.db` \u2014 API call count, token usage, "
                 "estimated cost - `tasks.db`          \u2014 activity log grouped by event type - `audit_index.db`    "
                 "\u2014 Evolution-Events reliability metrics\n\nExamples: vellomar weekly-report vellomar "
                 "weekly-report --days 14 --output report.md vellomar weekly-report --agent orlia --format json",
             .args = {option("days", "days", "DAYS", "Reporting window in days (1-365)", "7"),
                      option("agent", "agent", "AGENT", "Restrict the report to a single agent (by `agent.name`)"),
                      {.id = "output", .kind = ArgKind::Option, .long_name = "output", .short_name = 'o',
                       .value_name = "OUTPUT", .help = "Write the rendered report to this file. Default: stdout"},
                      {.id = "format", .kind = ArgKind::Option, .long_name = "format", .value_name = "FORMAT",
                       .default_value = "markdown", .help = "Output format. Defaults to Markdown",
                       .possible_values = {"markdown", "json"}}}},
            {.name = "version", .about = "Print version information"},
        }};
}

// Built on the first call and kept until the process exits, so pointers into the tree stay valid
// in each Path and Node. The language makes the initialisation of a local static safe against
// concurrent first calls.
const CommandSpec& grammar() {
    static const CommandSpec top = top_command();
    return top;
}

// Looks at direct children only and compares whole names; abbreviations are not accepted. Returns
// null when there is no such child, which bare_command and help_command both treat as an unknown
// word.
const CommandSpec* find_subcommand(const CommandSpec& spec, std::string_view name) {
    for (const auto& sub : spec.subcommands)
        if (sub.name == name) return &sub;
    return nullptr;
}

// ---- help and usage texts --------------------------------------------------------------------

std::string arg_display(const ArgSpec& a) {
    // Gives <NAME> for a positional, --days <DAYS> for an option and --yes for a switch. Usage
    // lines, help rows and error messages share this spelling, so a user sees the same form in all
    // of them.
    if (a.kind == ArgKind::Positional) return fmt::format("<{}>", a.value_name);
    std::string out = fmt::format("--{}", a.long_name);
    if (a.kind == ArgKind::Option) out += fmt::format(" <{}>", a.value_name);
    return out;
}

// "vellomar agent create" and the arguments that apply there: its own plus the global ones.
struct Path {
    std::vector<const CommandSpec*> specs;  // from the top level down

    // Needs a non-empty specs: back() of an empty vector is undefined. Each Path in this file
    // starts with the top-level command, which keeps this true.
    const CommandSpec& leaf() const { return *specs.back(); }
    // Joins the names with single spaces. The top command's own name is "vellomar", so the result
    // reads like what the user typed, without options.
    std::string words() const {
        std::string out;
        for (const auto* s : specs) {
            if (!out.empty()) out += ' ';
            out += s->name;
        }
        return out;
    }
    // The command's own arguments come first and the global ones after them, and usage and help
    // keep that order. Arguments of a group between the two would be left out; the groups in the
    // table declare none.
    std::vector<const ArgSpec*> args() const {
        std::vector<const ArgSpec*> out;
        for (const auto& a : leaf().args) out.push_back(&a);
        // At the top level the leaf is the front element itself, so without this test the global
        // arguments would be listed twice.
        if (specs.size() > 1)
            for (const auto& a : specs.front()->args) out.push_back(&a);
        return out;
    }
};

// For `rl export` this gives "Usage: vellomar rl export [OPTIONS] --agent <AGENT>". [OPTIONS] is
// printed unconditionally, since each command has at least its help option.
std::string usage_line(const Path& path) {
    std::string out = "Usage: " + path.words() + " [OPTIONS]";
    // Two passes over the same list put required options before positionals, whatever their order
    // in the table.
    for (const auto* a : path.args())
        if (a->kind == ArgKind::Option && a->required) out += " " + arg_display(*a);
    for (const auto* a : path.args())
        if (a->kind == ArgKind::Positional) out += " " + arg_display(*a);
    // Angle brackets mark a subcommand that must be given, square brackets one that may be left
    // out.
    if (path.leaf().sub == Sub::Required) out += " <COMMAND>";
    if (path.leaf().sub == Sub::Optional) out += " [COMMAND]";
    return out;
}

// Adds a titled block of two columns. With the rows export, stats and reward the width is 6, so
// "stats" is padded by one space and the texts on the right start in the same column.
void append_section(std::string& out, std::string_view title, const std::vector<std::pair<std::string, std::string>>& rows) {
    // Returning before the title is written lets help_text pass empty lists without leaving a bare
    // heading.
    if (rows.empty()) return;
    size_t width = 0;
    // size() counts bytes. That equals the printed width here because the left column is built
    // from ASCII names.
    for (const auto& [left, right] : rows) width = std::max(width, left.size());
    out += fmt::format("\n{}:\n", title);
    for (const auto& [left, right] : rows) {
        // A row without a description is written without padding, so no trailing spaces appear.
        if (right.empty()) out += fmt::format("  {}\n", left);
        else out += fmt::format("  {:<{}}  {}\n", left, width, right);
    }
}

// Serves -h, --help, `help <command>` and the refusal of a group named without a subcommand. The
// long form differs from the short one in the opening text alone; usage, commands and options are
// the same.
std::string help_text(const Path& path, bool long_form) {
    const auto& spec = path.leaf();
    std::string out(long_form && !spec.long_about.empty() ? spec.long_about : spec.about);
    out += "\n\n" + usage_line(path) + "\n";

    std::vector<std::pair<std::string, std::string>> commands;
    for (const auto& sub : spec.subcommands) commands.emplace_back(std::string(sub.name), std::string(sub.about));
    // `help` and, further down, --version are added by hand because parse_cli registers them on
    // the top-level parser and they have no entry in the table.
    if (path.specs.size() == 1)
        commands.emplace_back("help", "Print this message or the help of the given subcommand(s)");
    append_section(out, "Commands", commands);

    std::vector<std::pair<std::string, std::string>> positionals, options;
    for (const auto* a : path.args()) {
        std::string help(a->help);
        // A switch's default is left out, as "[default: true]" would suggest that the switch takes
        // a value.
        if (!a->default_value.empty() && a->kind != ArgKind::Switch) help += fmt::format(" [default: {}]", a->default_value);
        // For the format option of `weekly-report`, the text ends in "[default: markdown]
        // [possible values: markdown, json]".
        if (!a->possible_values.empty()) {
            help += " [possible values: ";
            for (size_t i = 0; i < a->possible_values.size(); ++i)
                help += (i ? ", " : "") + std::string(a->possible_values[i]);
            help += "]";
        }
        if (a->kind == ArgKind::Positional) {
            positionals.emplace_back(arg_display(*a), help);
        } else {
            // "-o, " is four characters wide, and so is the blank that replaces it, which lines up
            // the long names of options with and without a short form.
            std::string left = a->short_name ? fmt::format("-{}, ", a->short_name) : std::string("    ");
            options.emplace_back(left + arg_display(*a), help);
        }
    }
    // Added after the loop, so the help and version rows close the list, behind the global
    // options.
    options.emplace_back("-h, --help", "Print help (see more with '--help')");
    if (path.specs.size() == 1) options.emplace_back("-V, --version", "Print version");
    append_section(out, "Arguments", positionals);
    append_section(out, "Options", options);
    return out;
}

// Builds the refusal but prints nothing: entry_point writes err to standard error and exits with
// the status, here 2. The usage line is that of the given path, so the caller chooses which
// command the user is reminded of.
ParseExit usage_error(const Path& path, const std::string& message) {
    return {.status = 2,
            .err = fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", message, usage_line(path))};
}

// ---- the CLI11 side -----------------------------------------------------------------------------

struct Node {
    // A node ties a command of the table to what CLI11 knows about it. configure fills all the
    // fields; bare_command fills spec and options alone and leaves app null, so code that reads
    // app must not be given its nodes.
    const CommandSpec* spec = nullptr;
    // Not owned: it points at the parser in parse_cli or at a subcommand which that parser owns,
    // and is valid no longer than that call.
    CLI::App* app = nullptr;
    // In the order of the table. A null option means that CLI11 did not take part, and Matches
    // then reads the argument as not given.
    std::vector<std::pair<const ArgSpec*, CLI::Option*>> options;
    std::vector<Node> children;
};

// `only` limits the subcommands given to CLI11 to the one named: see parse_cli.
void configure(CLI::App& app, const CommandSpec& spec, Node& node, std::optional<std::string_view> only = {}) {
    node.spec = &spec;
    node.app = &app;
    // -h and --help are registered as two separate flags, so that CLI11 throws CallForHelp for one
    // and CallForAllHelp for the other. parse_cli uses the difference to pick the short or the
    // long text.
    app.set_help_flag("-h");
    app.set_help_all_flag("--help");
    // Unknown options go up to the parent, which is how the global switches work after the command.
    app.fallthrough();
    // Zero is allowed so that a missing subcommand is no CLI11 error; parse_cli notices it
    // afterwards and prints the group's help. More than one is not allowed.
    app.require_subcommand(0, 1);
    for (const auto& a : spec.args) {
        CLI::Option* opt = nullptr;
        if (a.kind == ArgKind::Positional) {
            // CLI11 takes a name without dashes as a positional. It is not marked as required
            // here, so its absence passes the parse and is reported by Matches::text.
            opt = app.add_option(std::string(a.id));
        } else {
            // For the lines option this gives "-l,--lines", the form in which CLI11 expects
            // several names of one option.
            std::string names = a.short_name ? fmt::format("-{},--{}", a.short_name, a.long_name)
                                             : fmt::format("--{}", a.long_name);
            opt = a.kind == ArgKind::Switch ? app.add_flag(names) : app.add_option(names);
            // Repeats are collected and refused by the mapping with a message of our own.
            opt->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
        }
        node.options.emplace_back(&a, opt);
    }
    // Reserving avoids moving nodes while the list grows. No pointer to a child is kept during the
    // build; selected_chain takes them later, when the tree is complete.
    node.children.reserve(spec.subcommands.size());
    for (const auto& sub : spec.subcommands) {
        // The filter works on the top level alone, since the recursive call below does not pass it
        // on: the chosen command gets its full subtree. An empty word equals no name, so `vellomar
        // --help` builds no command at all, yet its help lists them because that text is made from
        // the table.
        if (only && sub.name != *only) continue;
        node.children.emplace_back();
        configure(*app.add_subcommand(std::string(sub.name)), sub, node.children.back());
    }
}

// The chain of subcommands CLI11 selected, top level first.
std::vector<const Node*> selected_chain(const Node& top) {
    // The chain starts with the top node and so is never empty, which path_of and Path::leaf
    // depend on.
    std::vector<const Node*> chain{&top};
    for (;;) {
        const Node* next = nullptr;
        // parsed() counts how often CLI11 entered the subcommand. At most one child is entered, so
        // the loop finds the one chosen or none.
        for (const auto& child : chain.back()->children)
            if (child.app->parsed() > 0) next = &child;
        if (!next) return chain;
        chain.push_back(next);
    }
}

// Keeps the order of the chain, so the last command CLI11 entered becomes the leaf whose usage and
// help are shown.
Path path_of(const std::vector<const Node*>& chain) {
    Path p;
    for (const auto* n : chain) p.specs.push_back(n->spec);
    return p;
}

// ---- mapping the matched words to Cli -------------------------------------------------------------

template <class T>
std::optional<T> parse_unsigned(std::string_view text) {
    // from_chars does not accept a plus sign, so one is removed by hand. "+5" reads as 5, while
    // "++5" keeps a plus and is refused.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    T value{};
    // For an unsigned type from_chars takes no minus sign and no leading blank. T sets the limit:
    // with 32 bits, 4294967295 is read and 4294967296 gives an out-of-range error.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end must be reached as well: "12x" parses as 12 and stops at the x, and would otherwise
    // pass.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<double> parse_float(std::string_view text) {
    // Remembered because from_chars accepts a minus sign here: "+-1" would become "-1" once the
    // plus is gone. parse_unsigned needs no such test.
    const bool plus = text.starts_with('+');
    if (plus) text.remove_prefix(1);
    if (text.empty() || (plus && text.starts_with('-'))) return std::nullopt;
    double value{};
    // The default format reads fixed and exponent notation, so "0.3" and "3e-1" give the same
    // value, independent of the locale.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Reads one command's arguments; the first problem is kept and reported as a usage error.
class Matches {
public:
    // The node is kept by reference and must outlive this object, while the path is held by value.
    // The path serves the usage line of error messages; values are looked up in the node.
    Matches(const Node& node, Path path) : node_(node), path_(std::move(path)) {}

    // The readers below return placeholder values after a failure and the mapping runs on to its
    // end. A caller must therefore look here after the mapping and drop the mapped command if an
    // error is set.
    std::optional<ParseExit>& error() { return error_; }

    // Repeating a switch is harmless: `--yes --yes` records "true" twice and counts as on.
    bool flag(std::string_view id) {
        auto [spec, opt] = find(id);
        // CLI11 records "true" for a bare switch; "--switch=false" must not quietly turn it on.
        for (const auto& value : results(opt)) {
            if (value != "true") {
                fail(fmt::format("unexpected value '{}' for '{}' found; no more were expected", value,
                                 arg_display(*spec)));
                return false;
            }
        }
        // Without CLI11 the option is null, and the table's default alone decides. Given the loop
        // above, a counted option can mean nothing but "on".
        return (opt && opt->count() > 0) || spec->default_value == "true";
    }

    // Tries in turn the user's word, the table's default and nothing. An empty result can mean
    // "absent" or "refused"; error() tells which.
    std::optional<std::string> optional_text(std::string_view id) {
        auto [spec, opt] = find(id);
        const auto& results = Matches::results(opt);
        // configure makes CLI11 collect repeats, so `--days 7 --days 8` arrives as two words and
        // is refused here, where the message can name the option as the help does.
        if (results.size() > 1) {
            fail(fmt::format("the argument '{}' cannot be used multiple times", arg_display(*spec)));
            return std::nullopt;
        }
        // This tests the number of words, not their length: an empty word typed by the user counts
        // as given and replaces the default.
        if (!results.empty()) {
            // Checks the typed word alone; a default from the table returns further down without
            // passing this list. `--format xml` for `weekly-report` is refused with "[possible
            // values: markdown, json]".
            if (!spec->possible_values.empty() &&
                std::find(spec->possible_values.begin(), spec->possible_values.end(), results.front()) ==
                    spec->possible_values.end()) {
                std::string values;
                for (auto v : spec->possible_values) values += (values.empty() ? "" : ", ") + std::string(v);
                fail(fmt::format("invalid value '{}' for '{}'\n  [possible values: {}]", results.front(),
                                 arg_display(*spec), values));
                return std::nullopt;
            }
            return results.front();
        }
        if (!spec->default_value.empty()) return std::string(spec->default_value);
        return std::nullopt;
    }

    // For arguments the command cannot do without. One with a default never fails for being
    // absent, which is why the mapping also uses this for options such as env or bind.
    std::string text(std::string_view id) {
        auto value = optional_text(id);
        // An empty result after an earlier error is no proof that the argument is missing, so the
        // message is made only when nothing has failed yet. `vellomar test` ends here with "the
        // following required argument was not provided: name".
        if (!value && !error_) fail(fmt::format("the following required argument was not provided: {}", id));
        return value.value_or(std::string());
    }

    template <class T>
    T unsigned_number(std::string_view id) {
        auto value = text(id);
        // The error may stem from this argument or from one read before it. In both cases the
        // number no longer matters, and parsing the empty placeholder would be pointless.
        if (error_) return T{};
        auto n = parse_unsigned<T>(value);
        if (!n) {
            // The upper limit in the message comes from T, so it follows the type the mapping asks
            // for: 4294967295 for the days option.
            fail(fmt::format("invalid value '{}' for '{}': expected a whole number from 0 to {}", value,
                             arg_display(*find(id).first), std::numeric_limits<T>::max()));
            return T{};
        }
        return *n;
    }

    // Follows the same steps as unsigned_number, and the default "0.3" of archive_pct is parsed
    // here like a typed value.
    double real_number(std::string_view id) {
        auto value = text(id);
        if (error_) return 0;
        auto n = parse_float(value);
        if (!n) {
            fail(fmt::format("invalid value '{}' for '{}': expected a number", value, arg_display(*find(id).first)));
            return 0;
        }
        return *n;
    }

private:
    // The words CLI11 gave an option; none where the command was read without CLI11.
    static const std::vector<std::string>& results(const CLI::Option* opt) {
        // A static empty vector gives the function something to return by reference that outlives
        // the call.
        static const std::vector<std::string> none;
        return opt ? opt->results() : none;
    }
    // Searches this node's own arguments and no others. Global switches are thus out of reach for
    // the leaf's Matches, and parse_cli and bare_command make a second one on the top node.
    std::pair<const ArgSpec*, CLI::Option*> find(std::string_view id) const {
        for (const auto& [spec, opt] : node_.options)
            if (spec->id == id) return {spec, opt};
        std::abort();  // a mapping names an argument the table lacks: a programming error
    }
    void fail(std::string message) {
        // Later failures are dropped, so the user reads about the first problem in the order in
        // which the mapping asks for its values.
        if (!error_) error_ = usage_error(path_, message);
    }

    const Node& node_;
    Path path_;
    std::optional<ParseExit> error_;
};

// The name comes from the table by way of the selected command, so it is one of the listed
// subcommands. Whatever has no branch falls through to List; a new subcommand needs its branch
// before that last line.
AgentCommands map_agent(std::string_view name, Matches& m) {
    namespace a = agent_commands;
    if (name == a::Create::NAME) {
        // Values in a braced list are evaluated from left to right, so a missing name is reported
        // before a repeated --role. This holds for the other mappings too.
        return a::Create{.name = m.text("name"), .display_name = m.optional_text("display_name"),
                         .role = m.optional_text("role"), .reports_to = m.optional_text("reports_to"),
                         .icon = m.optional_text("icon"), .trigger = m.optional_text("trigger")};
    }
    if (name == a::Inspect::NAME) return a::Inspect{.agent = m.text("agent")};
    if (name == a::Pause::NAME) return a::Pause{.agent = m.text("agent")};
    if (name == a::Resume::NAME) return a::Resume{.agent = m.text("agent")};
    if (name == a::Run::NAME) return a::Run{.name = m.text("name")};
    return a::List{};
}

// Same scheme as map_agent, but the fall-through is Install: a new service subcommand without a
// branch here would be carried out as an installation.
ServiceCommands map_service(std::string_view name, Matches& m) {
    namespace s = service_commands;
    if (name == s::Start::NAME) return s::Start{};
    if (name == s::Stop::NAME) return s::Stop{};
    if (name == s::Status::NAME) return s::Status{};
    // Absent, this is 50 from the table; the 64-bit type sets the upper limit for a typed number.
    if (name == s::Logs::NAME) return s::Logs{.lines = m.unsigned_number<std::uint64_t>("lines")};
    if (name == s::Uninstall::NAME) return s::Uninstall{};
    return s::Install{};
}

// The last line stands for `issue-refresh-token`, the case that no comparison above it names.
McpCommands map_mcp(std::string_view name, Matches& m) {
    namespace c = mcp_commands;
    if (name == c::RevokeToken::NAME) return c::RevokeToken{.jti = m.text("jti")};
    if (name == c::ListTokens::NAME) return c::ListTokens{};
    return c::IssueRefreshToken{.env = m.text("env"), .client_id = m.text("client_id"), .scopes = m.text("scopes"),
                                .external = m.flag("external")};
}

// Export is the fall-through. Its since field alone may stay empty; agent must be typed and format
// has a default.
RlCommands map_rl(std::string_view name, Matches& m) {
    namespace r = rl_commands;
    if (name == r::Stats::NAME) return r::Stats{.agent = m.text("agent")};
    if (name == r::Reward::NAME) return r::Reward{.trajectory = m.text("trajectory")};
    return r::Export{.agent = m.text("agent"), .since = m.optional_text("since"), .format = m.text("format")};
}

// `m` holds the arguments of the deepest command given; `sub` is its name below the top-level one.
Commands map_command(std::string_view name, std::string_view sub, Matches& m) {
    namespace c = commands;
    // Names are compared one after another; the NAME constants must equal the names in the table,
    // as nothing ties the two together at compile time.
    if (name == c::Onboard::NAME) return c::Onboard{.yes = m.flag("yes")};
    if (name == c::Run::NAME) return c::Run{.yes = m.flag("yes")};
    if (name == c::Agent::NAME) {
        c::Agent agent;
        // `agent` is the one group that can arrive without a subcommand. The inner command then
        // stays unset, which stands for the interactive session.
        if (!sub.empty()) agent.command = map_agent(sub, m);
        return agent;
    }
    if (name == c::Gateway::NAME) return c::Gateway{};
    if (name == c::Status::NAME) return c::Status{};
    if (name == c::Doctor::NAME) return c::Doctor{};
    // `sub` cannot be empty for this group: both callers turn away a group marked Required when no
    // subcommand follows it.
    if (name == c::Service::NAME) return c::Service{.command = map_service(sub, m)};
    if (name == c::Migrate::NAME) return c::Migrate{};
    if (name == c::McpServer::NAME) return c::McpServer{};
    if (name == c::Mcp::NAME) return c::Mcp{.command = map_mcp(sub, m)};
    if (name == c::Wizard::NAME) return c::Wizard{};
    if (name == c::Test::NAME) return c::Test{.name = m.text("name")};
    if (name == c::Reforward::NAME) return c::Reforward{.message_id = m.text("message_id"), .dry_run = m.flag("dry_run")};
    if (name == c::Update::NAME) return c::Update{.yes = m.flag("yes")};
    if (name == c::Rl::NAME) return c::Rl{.command = map_rl(sub, m)};
    // The subcommand's name is not compared, as the table has one for this group. The same goes
    // for lifecycle, container and hook below.
    if (name == c::Evolution::NAME) {
        return c::Evolution{.command = evolution_commands::Finalize{.agent = m.optional_text("agent"),
                                                                     .dry_run = m.flag("dry_run")}};
    }
    if (name == c::Lifecycle::NAME) {
        return c::Lifecycle{.command = lifecycle_commands::Flush{
                                .agent = m.optional_text("agent"),
                                .archive_pct = m.real_number("archive_pct"),
                                .min_days_since_access = m.unsigned_number<std::uint32_t>("min_days_since_access"),
                                .dry_run = m.flag("dry_run"),
                                .apply = m.flag("apply")}};
    }
    if (name == c::Container::NAME)
        return c::Container{.command = container_commands::BuildImages{.base = m.text("base"), .claude_package = m.text("claude_package")}};
    if (name == c::AcpServer::NAME) return c::AcpServer{};
    if (name == c::HttpServer::NAME) {
        return c::HttpServer{.bind = m.text("bind"), .no_sse = m.flag("no_sse"),
                             .timeout_secs = m.unsigned_number<std::uint64_t>("timeout_secs")};
    }
    if (name == c::Hook::NAME) return c::Hook{.command = hook_commands::AgentFileGuard{}};
    if (name == c::WeeklyReport::NAME) {
        c::WeeklyReport report{.days = m.unsigned_number<std::uint32_t>("days"), .agent = m.optional_text("agent")};
        // Left empty when the option is absent, which the help describes as writing to standard
        // output.
        if (auto out = m.optional_text("output")) report.output = std::filesystem::path(*out);
        // The table gives a default and two possible values, so without an error this is
        // "markdown" or "json".
        report.format = m.text("format");
        return report;
    }
    // Stands for `version`, and would also catch a command that was added to the table but not to
    // this function.
    return c::Version{};
}

// `vellomar help [COMMAND]...`: the long help of the named command on standard output.
ParseExit help_command(const std::vector<std::string>& names) {
    // Starts at the top level, so `vellomar help` without names prints the help of the whole
    // program.
    Path path{{&grammar()}};
    for (const auto& name : names) {
        // Walks down one level per name: for `help agent create` it finds `agent` in the top level
        // and then `create` in `agent`. The first unknown name ends the walk with status 2 and the
        // top-level usage line.
        const auto* sub = find_subcommand(path.leaf(), name);
        if (!sub) {
            return usage_error(Path{{&grammar()}},
                               fmt::format("the subcommand '{}' wasn't recognized", name));
        }
        path.specs.push_back(sub);
    }
    return {.status = 0, .out = help_text(path, true)};
}

// The option an ArgumentMismatch names ("--days: 1 required  missing").
std::string named_option(const Path& path, std::string_view what) {
    // Keeps what stands before the colon: "--days" from "--days: 1 required". Without a colon find
    // gives npos, and substr then takes the whole text.
    auto name = what.substr(0, what.find(':'));
    // path.args() includes the global options, so a `--redact` without its value is recognised
    // below any command as well.
    for (const auto* a : path.args()) {
        if (a->kind == ArgKind::Positional) continue;
        if (name == fmt::format("--{}", a->long_name) || (a->short_name && name == fmt::format("-{}", a->short_name)))
            return arg_display(*a);
    }
    // Falls back to the name as CLI11 wrote it when nothing in the table matches.
    return std::string(name);
}

// The first word that is neither an option nor the value of --redact: the command, if any.
std::string_view command_word(std::span<const std::string_view> args) {
    for (size_t i = 0; i < args.size(); ++i) {
        // In `--redact off status` the word "off" is a value and must not be taken for the
        // command, so it is skipped. `--redact=off` is one word with a leading dash and needs no
        // such step. At the top level no other option takes a value.
        if (args[i] == "--redact") ++i;
        else if (!args[i].starts_with('-')) return args[i];
    }
    // The empty view makes configure build no command.
    return {};
}

// The Cli of words that only name a command, the way `claude` starts `vellomar hook
// agent-file-guard` before every tool call: read from the table without building CLI11's parser,
// which is most of a short command's own start-up. The words' meaning cannot differ from CLI11's:
// each names a subcommand of the one before (no option, no value, no `help`), no command on the
// way takes a positional that the next word could be, and arguments not given take their
// defaults through the same mapping. Anything else, nothing here.
std::optional<std::expected<Cli, ParseExit>> bare_command(const CommandSpec& top, std::span<const std::string_view> args) {
    // With no words there is no command to map and chain[1] would not exist. CLI11 gets the empty
    // list, and parse_cli ends with the top-level help and status 2.
    if (args.empty()) return std::nullopt;
    std::vector<Node> chain(1);
    chain.front().spec = &top;
    for (auto word : args) {
        // This refers to the spec in the table, not to the node, and so stays valid when
        // emplace_back below moves the nodes to new memory.
        const CommandSpec& at = *chain.back().spec;
        if (word.starts_with('-')) return std::nullopt;
        // After `test`, a further word is the agent's name and not a subcommand, so `vellomar test
        // orlia` is left to CLI11. `vellomar test` alone gets through, and the mapping reports the
        // missing name.
        for (const auto& a : at.args)
            if (a.kind == ArgKind::Positional) return std::nullopt;
        // `help` is not in the table, so it ends here as an unknown word and takes the CLI11 way.
        const CommandSpec* sub = find_subcommand(at, word);
        if (!sub) return std::nullopt;
        chain.emplace_back().spec = sub;
    }
    // A bare group such as `vellomar mcp` has nothing to map; parse_cli prints its help instead.
    // `vellomar agent` is Optional and goes on.
    if (chain.back().spec->sub == Sub::Required) return std::nullopt;
    // The null option marks each argument as not given, so Matches answers from the defaults in
    // the table.
    for (auto& node : chain)
        for (const auto& a : node.spec->args) node.options.emplace_back(&a, nullptr);

    Path path;
    for (const auto& node : chain) path.specs.push_back(node.spec);
    Cli cli;
    Matches globals(chain.front(), Path{{&top}});
    // Both Matches refer to elements of `chain`, so it must not grow from here on.
    Matches leaf(chain.back(), path);
    // For `agent list` the chain is top, agent, list: index 1 is the command and index 2 the
    // subcommand. With `status` there is no index 2 and the name stays empty.
    std::string_view sub = chain.size() > 2 ? chain[2].spec->name : std::string_view();
    cli.command = map_command(chain[1].spec->name, sub, leaf);
    cli.redact = globals.optional_text("redact");
    cli.force_disable_redaction = globals.flag("force_disable_redaction");
    if (leaf.error()) return std::unexpected(*leaf.error());
    if (globals.error()) return std::unexpected(*globals.error());
    return cli;
}

}  // namespace

// Tries the table-only way first and builds CLI11's parser if that declines. Each outcome other
// than a command to run, help and version included, comes back as a ParseExit with texts and
// status; nothing is printed here.
std::expected<Cli, ParseExit> parse_cli(std::span<const std::string_view> args) {
    const CommandSpec& spec = grammar();
    // An engaged result is final even when it holds an error, such as a missing name; CLI11 is not
    // asked a second time.
    if (auto cli = bare_command(spec, args)) return std::move(*cli);
    CLI::App app;
    // Holds pointers into `app` and is used as long as it: selected_chain reads them in the
    // handlers below, also after a parse that broke off halfway.
    Node top;
    // Only the command given is built into CLI11: the whole tree costs a millisecond at every
    // start, and the hook runs before every tool call. Words naming no command stay unclaimed
    // and are reported as unrecognised, as they would be with the whole tree.
    configure(app, spec, top, command_word(args));
    // Registered on the top-level parser alone, which is why the help lists --version there and
    // nowhere else.
    app.set_version_flag("-V,--version", std::string(commands::built_in_version()));
    // Added outside configure, so it has no Node and never shows up in selected_chain. Its words
    // are gathered in help_names and resolved against the table after the parse.
    auto* help = app.add_subcommand("help");
    help->set_help_flag("-h");
    std::vector<std::string> help_names;
    help->add_option("command", help_names);

    // CLI11 takes the words in reverse order.
    std::vector<std::string> words(args.rbegin(), args.rend());
    try {
        app.parse(words);
    } catch (const CLI::CallForVersion&) {
        // CLI11 reports help and version requests by throwing. These are no failures, so the text
        // goes to `out` with status 0.
        return std::unexpected(ParseExit{.status = 0, .out = fmt::format("vellomar {}\n", commands::built_in_version())});
    } catch (const CLI::CallForHelp&) {
        // The chain holds the commands entered before the exception, so `agent create -h` shows
        // the help of `agent create` and not that of the program.
        return std::unexpected(ParseExit{.status = 0, .out = help_text(path_of(selected_chain(top)), false)});
    } catch (const CLI::CallForAllHelp&) {
        return std::unexpected(ParseExit{.status = 0, .out = help_text(path_of(selected_chain(top)), true)});
    } catch (const CLI::ArgumentMismatch& e) {
        // An option stood without its value, as in `weekly-report --days`. The text from CLI11
        // serves just to find the option's name.
        auto path = path_of(selected_chain(top));
        return std::unexpected(usage_error(
            path, fmt::format("a value is required for '{}' but none was supplied", named_option(path, e.what()))));
    } catch (const CLI::ExtrasError&) {
        // Words nobody claimed: a mistyped command where one was expected, else a stray argument.
        auto chain = selected_chain(top);
        auto path = path_of(chain);
        // Asks the top-level parser first and then each selected command from the top down,
        // stopping at the first that has leftover words, since they may lie at any level of the
        // chain.
        auto extras = app.remaining();
        for (const auto* n : chain)
            if (extras.empty()) extras = n->app->remaining();
        std::string word = extras.empty() ? std::string() : extras.front();
        // `vellomar agnt` leaves "agnt" where a command was expected, so it is called an
        // unrecognised subcommand. `vellomar status foo` has no subcommands to offer, and "foo" is
        // an unexpected argument. A word with a dash is treated as an argument in both places.
        bool wants_command = !path.leaf().subcommands.empty() && !word.starts_with('-');
        if (wants_command)
            return std::unexpected(usage_error(path, fmt::format("the subcommand '{}' wasn't recognized", word)));
        // The part from the equals sign on is cut off, so `--bogus=3` is reported as '--bogus';
        // without one, find gives npos and the word stays whole.
        return std::unexpected(
            usage_error(path, fmt::format("unexpected argument '{}' found", word.substr(0, word.find('=')))));
    } catch (const CLI::ParseError& e) {
        // ParseError is the base class of the exceptions caught above, so this handler must stay
        // last. It passes CLI11's own text on for the cases that have no wording here.
        return std::unexpected(usage_error(path_of(selected_chain(top)), e.what()));
    }

    // Must come before the chain is examined: `help` is not among the nodes, so the chain would
    // hold the top level alone and the request would end as a usage error with status 2.
    if (help->parsed() > 0) return std::unexpected(help_command(help_names));

    auto chain = selected_chain(top);
    auto path = path_of(chain);
    // A command group without its subcommand (or no command at all): its help, as a usage error.
    if (path.leaf().sub == Sub::Required) return std::unexpected(ParseExit{.status = 2, .err = help_text(path, false)});

    Cli cli;
    // Global options are recorded on the top node even when typed after the command, because
    // unknown options go up to the parent. Their errors show the top-level usage line.
    Matches globals(top, Path{{&spec}});
    Matches leaf(*chain.back(), path);
    std::string_view sub = chain.size() > 2 ? chain[2]->spec->name : std::string_view();
    // chain[1] exists here: the top level is marked Required, so a chain of one node has already
    // returned above.
    cli.command = map_command(chain[1]->spec->name, sub, leaf);
    cli.redact = globals.optional_text("redact");
    cli.force_disable_redaction = globals.flag("force_disable_redaction");
    // Checked after all the mapping is done, as `cli` may hold placeholders by now. If both have
    // failed, the command's own problem is shown rather than that of a global option.
    if (leaf.error()) return std::unexpected(*leaf.error());
    if (globals.error()) return std::unexpected(*globals.error());
    return cli;
}

// Lists the paths that can be run, in the spelling handler_for looks up, which allows the table
// here to be compared with the dispatcher's.
std::vector<std::string> command_paths() {
    std::vector<std::string> out;
    for (const auto& command : grammar().subcommands) {
        // A Required group gives no path of its own: `mcp` adds "mcp list-tokens" and its siblings
        // but not "mcp", while `agent` adds both "agent" and "agent list".
        if (command.sub != Sub::Required) out.emplace_back(command.name);
        // Goes two levels deep, which is the full depth of the table; a third level would need a
        // recursive walk.
        for (const auto& sub : command.subcommands) out.push_back(fmt::format("{} {}", command.name, sub.name));
    }
    return out;
}

}  // namespace vellomar::cli
