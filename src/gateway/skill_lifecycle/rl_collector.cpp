/*
 * Turns a finished conversation into a scored record, stores it in two places, and reads the line
 * file back for rescoring or for callers that want the records. collect_trajectory builds, scores,
 * appends and exports in that order. The two readers share read_utf8 and record_lines but part on
 * bad input: read_trajectories skips a malformed line, while compute_reward_for_file gives up on
 * it. Statistics come from records already in memory and touch no file.
 */
#include "gateway/skill_lifecycle/rl_collector.hpp"

#include "core/fs.hpp"
#include "core/jsonl.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "gateway/skill_lifecycle/rl_reward.hpp"

#include <fmt/core.h>

#include <limits>

namespace vellomar::gateway::skill_lifecycle {

namespace {

constexpr std::string_view RL_COLLECTOR_TARGET = "vellomar_gateway::rl::collector";

// The text is a view into the buffer given to record_lines, so that buffer must outlive the list.
struct NumberedLine {
    std::size_t number;
    std::string_view text;
};

// Lines split at line feeds, a closing carriage return dropped, numbered from 1; blank ones
// (after trimming) left out.
std::vector<NumberedLine> record_lines(std::string_view text) {
    std::vector<NumberedLine> out;
    std::size_t number = 0;
    while (!text.empty()) {
        const auto end = text.find('\n');
        auto line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        // Counted before blank lines are dropped, so messages name the line's real place in the
        // file: with a blank line between two records, they are numbered 1 and 3.
        ++number;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = core::utf8::trim(line);
        if (!line.empty()) out.push_back({number, line});
    }
    return out;
}

// The check covers the whole text at once, so one bad byte fails the read for both callers, even
// the one that skips malformed lines.
Result<std::string> read_utf8(const std::filesystem::path& path) {
    auto text = core::read_file(path, std::numeric_limits<std::size_t>::max());
    if (!text) return text;
    if (!core::is_valid_utf8(*text)) return core::fail(core::Error::io("stream did not contain valid UTF-8"));
    return text;
}

}  // namespace

TrajectoryStats TrajectoryStats::from_trajectories(std::span<const RLTrajectory> trajectories) {
    TrajectoryStats s;
    // Leaves everything at zero for no records; the divisions below would otherwise compute 0/0,
    // which is NaN.
    if (trajectories.empty()) return s;
    double reward = 0.0;
    std::uint64_t turns = 0;
    for (const auto& t : trajectories) {
        ++s.per_agent[t.agent_id];
        s.total_tokens += t.total_tokens;
        reward += t.outcome_reward;
        turns += t.turns.size();
    }
    s.trajectory_count = trajectories.size();
    const auto count = static_cast<double>(s.trajectory_count);
    s.avg_reward = reward / count;
    s.avg_turns = static_cast<double>(turns) / count;
    s.avg_tokens = static_cast<double>(s.total_tokens) / count;
    return s;
}

// Copies the matching records, since from_trajectories needs them side by side in one span; with
// no match the result is all zeros.
TrajectoryStats TrajectoryStats::for_agent(std::span<const RLTrajectory> trajectories, std::string_view agent_id) {
    std::vector<RLTrajectory> mine;
    for (const auto& t : trajectories) {
        if (t.agent_id == agent_id) mine.push_back(t);
    }
    return from_trajectories(mine);
}

Result<void> append_trajectory_jsonl(const std::filesystem::path& path, const RLTrajectory& trajectory) {
    return core::append_line(path, to_json_line(trajectory), {.create_parent = false});
}

Result<std::vector<RLTrajectory>> read_trajectories(const std::filesystem::path& dir) {
    const auto path = dir / TRAJECTORY_FILE;
    std::error_code ec;
    // The error_code overload does not throw and returns false when the check itself fails, so
    // that case gives an empty list too.
    if (!std::filesystem::exists(path, ec)) return std::vector<RLTrajectory>{};
    auto text = read_utf8(path);
    if (!text) return core::fail(text.error());
    std::vector<RLTrajectory> out;
    for (const auto& line : record_lines(*text)) {
        auto record = parse_trajectory(line.text);
        if (!record) {
            log::emit(log::Level::Debug, RL_COLLECTOR_TARGET, "Skipping malformed trajectory line",
                      {{"line", std::to_string(line.number)}, {"error", record.error()}});
            continue;
        }
        out.push_back(std::move(*record));
    }
    return out;
}

Result<std::vector<std::pair<std::string, double>>> compute_reward_for_file(const std::filesystem::path& path) {
    auto text = read_utf8(path);
    if (!text) return core::fail(text.error());
    const auto composite = CompositeReward::default_config();
    std::vector<std::pair<std::string, double>> out;
    for (const auto& line : record_lines(*text)) {
        auto record = parse_trajectory(line.text);
        // Scores gathered from earlier lines are dropped here, so a caller never gets a partial
        // list.
        if (!record)
            return core::fail(core::Error::io(fmt::format("invalid data on line {}: {}", line.number, record.error())));
        out.emplace_back(record->trajectory_id, composite.compute(*record));
    }
    return out;
}

void collect_trajectory(const std::filesystem::path& home, std::string_view session_id, std::string_view agent_id,
                        std::string_view model_id, std::span<const ConversationTurn> turns, double outcome) {
    auto trajectory = TrajectoryExporter::build_trajectory(session_id, agent_id, model_id, turns, outcome);
    // The builder has put the raw outcome in outcome_reward, the composite reads it from there,
    // and only then is it overwritten. An outcome of 1.0 with no tool calls and at most 32000
    // tokens is stored as 0.7.
    trajectory.outcome_reward = CompositeReward::default_config().compute(trajectory);
    if (auto appended = append_trajectory_jsonl(home / TRAJECTORY_FILE, trajectory); !appended) {
        log::emit(log::Level::Warn, RL_COLLECTOR_TARGET, "Failed to write RL trajectory",
                  {{"session_id", std::string(session_id)}, {"error", appended.error().to_string()}});
        // A record whose append failed is not exported either, whereas a failed export leaves the
        // appended line in place and still reaches the info message below.
        return;
    }
    if (auto written = TrajectoryExporter(home / TRAJECTORY_EXPORT_DIR).write_trajectory(trajectory); !written) {
        log::emit(log::Level::Warn, RL_COLLECTOR_TARGET, "Failed to write per-agent RL trajectory",
                  {{"session_id", std::string(session_id)}, {"error", written.error().to_string()}});
    }
    log::emit(log::Level::Info, RL_COLLECTOR_TARGET, "RL trajectory collected",
              {{"trajectory_id", trajectory.trajectory_id},
               {"agent", std::string(agent_id)},
               {"turns", std::to_string(trajectory.turns.size())},
               {"tokens", std::to_string(trajectory.total_tokens)},
               {"reward", fmt::format("{:.3f}", trajectory.outcome_reward)}});
}

}  // namespace vellomar::gateway::skill_lifecycle
