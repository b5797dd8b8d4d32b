/*
 * Filters, summarises and scores trajectory records for the terminal. Export and stats load the
 * home's records through one shared reader and pick out a single agent's; an unreadable store
 * becomes a command error, while an agent without records gets a plain message and success. Reward
 * works on a file named by the user instead and prints one score per entry. The date filter is
 * parsed before anything is read, so a bad value is refused first.
 */
#include "cli/commands/rl.hpp"

#include "cli/home.hpp"
#include "core/time.hpp"
#include "gateway/skill_lifecycle/rl_collector.hpp"

#include <fmt/core.h>

#include <filesystem>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace vellomar::cli::commands {

namespace fs = std::filesystem;
namespace skill_lifecycle = gateway::skill_lifecycle;

namespace {

// Unwraps two nested variants: the Rl command, then its subcommand. std::get throws
// std::bad_variant_access on a mismatch, so each handler must be called only for its own
// subcommand. The reference points into `cli`.
template <class Sub>
const Sub& rl_args(const Cli& cli) {
    return std::get<Sub>(std::get<cli::commands::Rl>(cli.command).command);
}

// The line character takes three bytes in UTF-8, so it is appended as a string `width` times: a
// width of 41 gives 41 columns but 123 bytes.
std::string rl_rule(std::size_t width) {
    std::string out;
    for (std::size_t i = 0; i < width; ++i) out += "\u2500";
    return out;
}

core::Result<std::vector<skill_lifecycle::RLTrajectory>> read_home_trajectories() {
    auto read = skill_lifecycle::read_trajectories(vellomar_home());
    if (!read) return core::fail(core::Error::config(fmt::format("Failed to read trajectories: {}", read.error().to_string())));
    return read;
}

// The length is checked before any indexing, and the digits before std::stoi, which therefore
// cannot throw here. The month is tested before days_in_month is asked about it. "2025-02-30" has
// the right shape but fails, as 30 is above 28.
bool is_calendar_date(std::string_view text) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (text[i] < '0' || text[i] > '9') return false;
    const auto y = std::stoi(std::string(text.substr(0, 4)));
    const auto m = static_cast<unsigned>(std::stoi(std::string(text.substr(5, 2))));
    const auto d = static_cast<unsigned>(std::stoi(std::string(text.substr(8, 2))));
    return m >= 1 && m <= 12 && d >= 1 && d <= core::days_in_month(y, m);
}

// The bound is inclusive in both forms: with the date 2025-03-01, a record made at
// 2025-03-01T00:00:00Z passes.
bool passes(const SinceFilter& since, const skill_lifecycle::RLTrajectory& t) {
    // Both dates are zero-padded "YYYY-MM-DD", so text order is date order.
    if (since.date_only) return core::utc_date(t.created_at) >= since.date;
    return t.created_at >= since.at;
}

void print_rewards(std::span<const std::pair<std::string, double>> rewards) {
    if (rewards.empty()) {
        fmt::print("No trajectories found in file.\n");
        return;
    }
    // The weights here are only text; the scores arrive already computed, so a change to the
    // formula has to be repeated in this heading.
    fmt::print("Reward computation (composite: outcome\u00d70.7 + efficiency\u00d70.2 + overlong\u00d70.1):\n{}\n", rl_rule(57));
    for (const auto& [id, reward] : rewards) fmt::print("  {}: {:.4f}\n", id, reward);
}

}  // namespace

// The date form goes first because RFC 3339 times also carry a time of day; text that fits neither
// form yields nullopt, which the caller must treat as a refusal.
std::optional<SinceFilter> parse_since(std::string_view text) {
    if (is_calendar_date(text)) return SinceFilter{true, std::string(text), {}};
    if (auto at = core::parse_rfc3339(text)) return SinceFilter{false, {}, *at};
    return std::nullopt;
}

CommandResult rl_export(const Cli& cli) {
    const auto& a = rl_args<rl_commands::Export>(cli);
    std::optional<SinceFilter> since;
    if (a.since) {
        since = parse_since(*a.since);
        if (!since)
            return std::unexpected(CommandError::refusal(fmt::format(
                "--since '{}' is neither a date (2025-03-01) nor an RFC 3339 time (2025-03-01T00:00:00Z)", *a.since)));
    }
    auto all = read_home_trajectories();
    if (!all) return std::unexpected(CommandError(all.error()));
    // Pointers into `all`, which spares copying the records; `all` must stay alive and unchanged
    // until the export is written.
    std::vector<const skill_lifecycle::RLTrajectory*> kept;
    for (const auto& t : *all)
        if (t.agent_id == a.agent && (!since || passes(*since, t))) kept.push_back(&t);
    if (kept.empty()) {
        fmt::print("No trajectories found for agent '{}'.\n", a.agent);
        return {};
    }
    fmt::print("Exporting {} trajectories for agent '{}':\n", kept.size(), a.agent);
    std::string out;
    for (const auto* t : kept) {
        out += skill_lifecycle::to_json_line(*t);
        out += '\n';
    }
    // Uses the same stdout buffer as the fmt::print calls around it, so heading, JSON lines and
    // trailer keep their order. A reader of the piped output has to skip the heading and trailer.
    std::fwrite(out.data(), 1, out.size(), stdout);
    fmt::print("\n--- Export complete ---\nPer-agent files: {}\n",
               (vellomar_home() / skill_lifecycle::TRAJECTORY_EXPORT_DIR / a.agent).string());
    return {};
}

CommandResult rl_stats(const Cli& cli) {
    const auto& a = rl_args<rl_commands::Stats>(cli);
    auto all = read_home_trajectories();
    if (!all) return std::unexpected(CommandError(all.error()));
    const auto mine = skill_lifecycle::TrajectoryStats::for_agent(*all, a.agent);
    if (mine.trajectory_count == 0) {
        fmt::print("No trajectories found for agent '{}'.\nTrajectories are collected automatically during channel "
                   "interactions.\n",
                   a.agent);
        return {};
    }
    fmt::print("RL Trajectory Statistics for agent '{}':\n{}\n", a.agent, rl_rule(41));
    fmt::print("  Trajectories:   {}\n  Total tokens:   {}\n  Avg reward:     {:.3f}\n  Avg turns:      {:.1f}\n"
               "  Avg tokens:     {:.0f}\n",
               mine.trajectory_count, mine.total_tokens, mine.avg_reward, mine.avg_turns, mine.avg_tokens);
    const auto global = skill_lifecycle::TrajectoryStats::from_trajectories(*all);
    // With a single agent the global block would only repeat the figures above, so it needs at
    // least two.
    if (global.per_agent.size() >= 2) {
        fmt::print("\nGlobal (all agents):\n  Trajectories:   {}\n  Avg reward:     {:.3f}\n", global.trajectory_count,
                   global.avg_reward);
        for (const auto& [agent, count] : global.per_agent) fmt::print("    {}: {} trajectories\n", agent, count);
    }
    return {};
}

CommandResult rl_reward(const Cli& cli) {
    const auto& a = rl_args<rl_commands::Reward>(cli);
    fs::path path(a.trajectory);
    std::error_code ec;
    // A path is tried as given, relative to the working directory, and then under the home. The
    // error_code overload keeps a failed lookup from throwing; it counts as not found.
    if (!fs::exists(path, ec)) {
        auto in_home = vellomar_home() / path;
        if (!fs::exists(in_home, ec)) {
            fmt::print("Trajectory file not found: {}\n", a.trajectory);
            return {};
        }
        path = std::move(in_home);
    }
    auto rewards = skill_lifecycle::compute_reward_for_file(path);
    if (!rewards) {
        fmt::print("Failed to compute reward: {}\n", rewards.error().to_string());
        return {};
    }
    print_rewards(*rewards);
    return {};
}

}  // namespace vellomar::cli::commands
