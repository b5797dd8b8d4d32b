/*
 * Converts conversation turns into a learning record with estimated token counts, and writes a
 * record to a file of its own. Building needs no exporter object and touches no disk. Writing
 * takes the folder from the agent id and the record's creation day, and the file name from the
 * record id.
 */
#include "gateway/skill_lifecycle/rl_export.hpp"

#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"

#include <fmt/chrono.h>
#include <fmt/core.h>

namespace vellomar::gateway::skill_lifecycle {

namespace {

constexpr std::string_view RL_EXPORT_TARGET = "vellomar_gateway::rl::trajectory_export";

core::Error join_error(std::string_view what, core::JoinError e) {
    return core::Error::io(fmt::format("refusing {} as a path name: {}", what, core::to_string(e)));
}

}  // namespace

std::uint32_t estimate_tokens(std::string_view text) {
    std::uint32_t wide = 0;
    std::uint32_t narrow = 0;
    for (std::size_t i = 0; i < text.size();) {
        // next moves i past the character it returns, which is why the loop has no step of its
        // own.
        if (core::utf8::next(text, i) >= 0x2E81)
            ++wide;
        else
            ++narrow;
    }
    // Adding 3 before dividing rounds up: five ASCII letters give (5 + 3) / 4 = 2, and two
    // ideographs with two letters give 2 + 1 = 3.
    return wide + (narrow + 3) / 4;
}

RLTrajectory TrajectoryExporter::build_trajectory(std::string_view session_id, std::string_view agent_id,
                                                  std::string_view model_id, std::span<const ConversationTurn> turns,
                                                  double outcome) {
    RLTrajectory t;
    // Floored to whole seconds, since %S would otherwise print the clock's fraction as well.
    t.trajectory_id = fmt::format("traj_{:%Y%m%d%H%M%S}_{}", std::chrono::floor<std::chrono::seconds>(core::now_utc()),
                                  core::truncate_bytes(session_id, 8));
    t.agent_id = agent_id;
    t.model_id = model_id;
    for (const auto& turn : turns) {
        RLTurn out;
        out.is_agent_generated = turn.role == "assistant";
        out.role = out.is_agent_generated                         ? TurnRole::AgentAction
                   : turn.role == "tool" || turn.role == "system" ? TurnRole::EnvironmentFeedback
                                                                  : TurnRole::UserMessage;
        out.content = turn.content;
        out.token_count = estimate_tokens(turn.content);
        t.total_tokens += out.token_count;
        t.turns.push_back(std::move(out));
    }
    t.outcome_reward = outcome;
    t.created_at = core::now_utc();
    return t;
}

Result<std::filesystem::path> TrajectoryExporter::write_trajectory(const RLTrajectory& trajectory) const {
    if (auto made = core::create_dirs(output_dir_); !made) return core::fail(made.error());
    auto dir = output_dir_;
    // An empty agent id adds no folder: the day folder then sits right under the output directory.
    if (!trajectory.agent_id.empty()) {
        auto agent_dir = core::checked_join(output_dir_, trajectory.agent_id);
        if (!agent_dir) return core::fail(join_error("agent id", agent_dir.error()));
        dir = *agent_dir;
    }
    // The day comes from the record, not the clock, so writing the same record again reaches the
    // same file.
    dir /= core::utc_date(trajectory.created_at);
    if (auto made = core::create_dirs(dir); !made) return core::fail(made.error());
    // A built id contains the start of the session id, which is the caller's text, so it is
    // checked like the agent id.
    auto file = core::checked_join(dir, trajectory.trajectory_id + ".jsonl");
    if (!file) return core::fail(join_error("trajectory id", file.error()));
    if (auto written = core::atomic_write(*file, to_json_line(trajectory) + "\n", {.mode = 0644}); !written) {
        return core::fail(written.error());
    }
    log::emit(log::Level::Info, RL_EXPORT_TARGET, "Exported RL trajectory",
              {{"path", file->string()}, {"tokens", std::to_string(trajectory.total_tokens)}});
    return *file;
}

}  // namespace vellomar::gateway::skill_lifecycle
