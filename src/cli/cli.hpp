// The parsed command line: the two global switches and exactly one command with its arguments.
// Start-up builds it once (cli/grammar.hpp); the dispatcher and every command routine read it.
// Every argument is present after parsing: defaults are already applied.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vellomar::cli {

namespace agent_commands {
struct List { static constexpr std::string_view NAME = "list"; };
struct Create {
    static constexpr std::string_view NAME = "create";
    std::string name;
    std::optional<std::string> display_name;
    std::optional<std::string> role;
    std::optional<std::string> reports_to;
    std::optional<std::string> icon;
    std::optional<std::string> trigger;
};
struct Inspect { static constexpr std::string_view NAME = "inspect"; std::string agent; };
struct Pause { static constexpr std::string_view NAME = "pause"; std::string agent; };
struct Resume { static constexpr std::string_view NAME = "resume"; std::string agent; };
struct Run { static constexpr std::string_view NAME = "run"; std::string name; };
}  // namespace agent_commands
using AgentCommands = std::variant<agent_commands::List, agent_commands::Create, agent_commands::Inspect,
                                   agent_commands::Pause, agent_commands::Resume, agent_commands::Run>;

namespace service_commands {
struct Install { static constexpr std::string_view NAME = "install"; };
struct Start { static constexpr std::string_view NAME = "start"; };
struct Stop { static constexpr std::string_view NAME = "stop"; };
struct Status { static constexpr std::string_view NAME = "status"; };
struct Logs { static constexpr std::string_view NAME = "logs"; std::uint64_t lines = 50; };
struct Uninstall { static constexpr std::string_view NAME = "uninstall"; };
}  // namespace service_commands
using ServiceCommands = std::variant<service_commands::Install, service_commands::Start, service_commands::Stop,
                                     service_commands::Status, service_commands::Logs, service_commands::Uninstall>;

namespace mcp_commands {
struct IssueRefreshToken {
    static constexpr std::string_view NAME = "issue-refresh-token";
    std::string env = "dev";
    std::string client_id;
    std::string scopes;
    bool external = false;
};
struct RevokeToken { static constexpr std::string_view NAME = "revoke-token"; std::string jti; };
struct ListTokens { static constexpr std::string_view NAME = "list-tokens"; };
}  // namespace mcp_commands
using McpCommands = std::variant<mcp_commands::IssueRefreshToken, mcp_commands::RevokeToken, mcp_commands::ListTokens>;

namespace rl_commands {
struct Export {
    static constexpr std::string_view NAME = "export";
    std::string agent;
    std::optional<std::string> since;
    std::string format = "jsonl";
};
struct Stats { static constexpr std::string_view NAME = "stats"; std::string agent; };
struct Reward { static constexpr std::string_view NAME = "reward"; std::string trajectory; };
}  // namespace rl_commands
using RlCommands = std::variant<rl_commands::Export, rl_commands::Stats, rl_commands::Reward>;

namespace evolution_commands {
struct Finalize {
    static constexpr std::string_view NAME = "finalize";
    std::optional<std::string> agent;
    bool dry_run = false;
};
}  // namespace evolution_commands
using EvolutionCommands = std::variant<evolution_commands::Finalize>;

namespace lifecycle_commands {
struct Flush {
    static constexpr std::string_view NAME = "flush";
    std::optional<std::string> agent;
    double archive_pct = 0.3;
    std::uint32_t min_days_since_access = 14;
    bool dry_run = true;  // already on; only `apply` moves files
    bool apply = false;
};
}  // namespace lifecycle_commands
using LifecycleCommands = std::variant<lifecycle_commands::Flush>;

namespace hook_commands {
struct AgentFileGuard { static constexpr std::string_view NAME = "agent-file-guard"; };
}  // namespace hook_commands
using HookCommands = std::variant<hook_commands::AgentFileGuard>;

namespace container_commands {
struct BuildImages {
    static constexpr std::string_view NAME = "build-images";
    std::string base;
    std::string claude_package;
};
}  // namespace container_commands
using ContainerCommands = std::variant<container_commands::BuildImages>;

namespace commands {
struct Onboard { static constexpr std::string_view NAME = "onboard"; bool yes = false; };
struct Run { static constexpr std::string_view NAME = "run"; bool yes = false; };
// No subcommand: the interactive session without a named agent.
struct Agent { static constexpr std::string_view NAME = "agent"; std::optional<AgentCommands> command; };
struct Gateway { static constexpr std::string_view NAME = "gateway"; };
struct Status { static constexpr std::string_view NAME = "status"; };
struct Doctor { static constexpr std::string_view NAME = "doctor"; };
struct Service { static constexpr std::string_view NAME = "service"; ServiceCommands command; };
struct Migrate { static constexpr std::string_view NAME = "migrate"; };
struct McpServer { static constexpr std::string_view NAME = "mcp-server"; };
struct Mcp { static constexpr std::string_view NAME = "mcp"; McpCommands command; };
struct Wizard { static constexpr std::string_view NAME = "wizard"; };
struct Test { static constexpr std::string_view NAME = "test"; std::string name; };
struct Reforward {
    static constexpr std::string_view NAME = "reforward";
    std::string message_id;
    bool dry_run = false;
};
struct Update { static constexpr std::string_view NAME = "update"; bool yes = false; };
struct Rl { static constexpr std::string_view NAME = "rl"; RlCommands command; };
struct Evolution { static constexpr std::string_view NAME = "evolution"; EvolutionCommands command; };
struct Lifecycle { static constexpr std::string_view NAME = "lifecycle"; LifecycleCommands command; };
struct AcpServer { static constexpr std::string_view NAME = "acp-server"; };
struct HttpServer {
    static constexpr std::string_view NAME = "http-server";
    std::string bind = "127.0.0.1:8765";
    bool no_sse = false;
    std::uint64_t timeout_secs = 30;
};
struct Hook { static constexpr std::string_view NAME = "hook"; HookCommands command; };
struct Container { static constexpr std::string_view NAME = "container"; ContainerCommands command; };
struct WeeklyReport {
    static constexpr std::string_view NAME = "weekly-report";
    std::uint32_t days = 7;
    std::optional<std::string> agent;
    std::optional<std::filesystem::path> output;
    std::string format = "markdown";  // "markdown" or "json"
};
struct Version { static constexpr std::string_view NAME = "version"; };
}  // namespace commands

// In the order of the top-level help.
using Commands = std::variant<commands::Onboard, commands::Run, commands::Agent, commands::Gateway, commands::Status,
                              commands::Doctor, commands::Service, commands::Migrate, commands::McpServer,
                              commands::Mcp, commands::Wizard, commands::Test, commands::Reforward, commands::Update,
                              commands::Rl, commands::Evolution, commands::Lifecycle, commands::AcpServer,
                              commands::HttpServer, commands::Hook, commands::Container, commands::WeeklyReport,
                              commands::Version>;

struct Cli {
    std::optional<std::string> redact;
    bool force_disable_redaction = false;
    Commands command;
};

// The command's path as typed, e.g. "weekly-report", "agent list", "agent" (no subcommand),
// "hook agent-file-guard". The dispatcher's table is keyed by it.
std::string command_path(const Commands& command);

}  // namespace vellomar::cli
