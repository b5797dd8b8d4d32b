// A person talking to one agent in the terminal: the agent's frozen system prompt, the model
// accounts of config.toml, a banner, then one model turn per line typed until /quit, /exit or
// the end of input. The agent commands build a runner for the session and to reach its registry.
#pragma once

#include "agent/account_rotator.hpp"
#include "agent/agent_registry.hpp"
#include "agent/streaming_call.hpp"
#include "core/error.hpp"

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vellomar::agent {

// Where a session reads lines and writes its answers (out) and its status and errors (err).
struct SessionIo {
    std::istream& in;
    std::ostream& out;
    std::ostream& err;
};

struct SessionOptions {
    RotatorHooks rotator_hooks;
    // Its status sink defaults to the session's err stream; a stop request kills the turn in
    // progress and ends the session after it.
    StreamingOptions streaming;
    // Told true when a turn starts waiting for the model and false before the session writes
    // anything of that turn, so a terminal can show that the turn is under way. Empty: nothing.
    std::function<void(bool)> busy;
    // The err stream is a terminal: status lines are drawn and cleared in place. Otherwise (a
    // file, a pipe) only whole lines reach it, without the escapes that redraw a line.
    bool status_line = true;
    // Set when the session's last turn failed (its error is already on the err stream), so the
    // command can end with a failing exit status.
    bool* last_turn_failed = nullptr;
    // Told once of every run the service billed, an answered turn's or a failed one's (the
    // agent's id, what the run was billed, its account), for the ledger of model runs. Empty:
    // nobody is told.
    std::function<void(const std::string& agent_id, const RunBill&, const AccountEnv&)> booked;
};

class AgentRunner {
public:
    // Scans <home>/agents once; the scan's error is returned unchanged.
    static core::Result<AgentRunner> create(std::filesystem::path home);

    // In the registry's own order.
    std::vector<const LoadedAgent*> list_agents() const { return registry_.list(); }
    const AgentRegistry& registry() const { return registry_; }

    // The named agent, or the main agent without a name. An unknown name is the agent error
    // "Agent '{}' not found", no main agent "No main agent configured"; nothing is printed then.
    core::Result<void> run_interactive(const std::optional<std::string>& agent_name, SessionIo io,
                                       const SessionOptions& options = {}) const;

    // The rotator of <home>/config.toml (an unreadable or invalid file counts as empty), loaded.
    std::shared_ptr<AccountRotator> init_rotator(const RotatorHooks& hooks = {}) const;

    // `warnings`: one "[warn]" line each, after the accounts.
    static void print_banner(std::ostream& out, std::string_view display_name, std::string_view model,
                             const std::vector<AccountStatus>& accounts, const std::vector<std::string>& warnings = {});
    static void print_account_status(std::ostream& out, const std::vector<AccountStatus>& accounts);

private:
    AgentRunner(std::filesystem::path home, AgentRegistry registry) : home_(std::move(home)), registry_(std::move(registry)) {}

    std::filesystem::path home_;
    AgentRegistry registry_;
};

}  // namespace vellomar::agent
