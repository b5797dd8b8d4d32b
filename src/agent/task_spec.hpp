// A multi-step task plan: one goal, its ordered steps with their agents, dependencies and
// acceptance criteria, and per step the retries and the verified result. Each plan is one file,
// <agent dir>/tasks/<task_id>.json, written by the agent tool that accepts a plan and read and
// rewritten by the dispatcher's plan executor; every reader reads the file afresh and every
// writer replaces it whole.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "core/time.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::agent {

enum class VerificationMethod : std::uint8_t { Auto, Sandbox, LlmJudge, Manual };
enum class StepStatus : std::uint8_t { Pending, Running, Passed, Failed, Skipped };
enum class TaskStatus : std::uint8_t { Planned, Running, Completed, Failed, Cancelled };

// The stored forms ("llm_judge", "passed", "planned") and the names shown to people ("Passed").
std::string_view as_str(VerificationMethod m);
std::string_view as_str(StepStatus s);
std::string_view as_str(TaskStatus s);
std::string_view display_name(StepStatus s);
std::string_view display_name(TaskStatus s);

struct Criterion {
    std::string description;
    VerificationMethod method = VerificationMethod::Auto;
    friend bool operator==(const Criterion&, const Criterion&) = default;
};

struct Artifact {
    std::string kind;
    std::string value;
    friend bool operator==(const Artifact&, const Artifact&) = default;
};

struct CriterionResult {
    std::string description;
    bool passed = false;
    std::string evidence;
    friend bool operator==(const CriterionResult&, const CriterionResult&) = default;
};

struct StepResult {
    std::string output;
    std::vector<Artifact> artifacts;
    std::vector<CriterionResult> criteria_results;
    std::optional<double> self_confidence;  // not finite: written as null
    core::Timestamp completed_at{};
    friend bool operator==(const StepResult&, const StepResult&) = default;
};

struct Step {
    std::uint8_t id = 0;
    std::string description;
    std::string agent;  // empty: the plan's own agent
    std::vector<std::uint8_t> depends_on;
    std::vector<Criterion> acceptance_criteria;
    StepStatus status = StepStatus::Pending;
    std::optional<StepResult> result;
    std::uint8_t retry_count = 0;
    friend bool operator==(const Step&, const Step&) = default;
};

// What the plan does after a counted step failure. `Abandon` carries the reason the plan failed.
struct StepFailureAction {
    enum class Kind : std::uint8_t { Retry, Replan, Abandon };
    Kind kind = Kind::Retry;
    std::size_t step = 0;
    std::uint8_t attempt = 0;  // Retry: the step's retry_count after this failure
    std::string error;         // Retry and Replan: the step's error; Abandon: the reason
    friend bool operator==(const StepFailureAction&, const StepFailureAction&) = default;
};

inline constexpr std::size_t MAX_STEP_ATTEMPTS = 3;
// Step ids are one byte wide, so a planner may not produce more steps than ids exist.
inline constexpr std::size_t MAX_PLAN_STEPS = 256;

struct TaskSpec {
    std::string task_id;
    std::string agent_id;
    std::string goal;
    std::vector<Step> steps;
    std::uint64_t current_step = 0;
    std::uint8_t max_replans = 2;
    std::uint8_t replan_count = 0;
    // Free-form, carried unchanged; JSON text ("null" when none).
    std::string state = "null";
    std::vector<Artifact> artifacts;
    TaskStatus status = TaskStatus::Planned;
    core::Timestamp created_at{};
    core::Timestamp updated_at{};

    // A new plan: a random task id, status planned, both times now.
    static TaskSpec create(std::string agent_id, std::string goal, std::vector<Step> steps);

    // Writes <agent_dir>/tasks/<task_id>.json through <task_id>.json.tmp and a rename, creating
    // the directory. Errors: "Create tasks dir: {}", "Serialize: {}", "Write tmp: {}", "Rename: {}",
    // and load's refusal of an id that is not a plain file name.
    std::expected<std::filesystem::path, std::string> save(const std::filesystem::path& agent_dir) const;

    // Reads <agent_dir>/tasks/<task_id>.json. An id of anything but ASCII letters, digits and "-"
    // is refused before any path is built ("Invalid task_id: contains disallowed characters");
    // then "Read: {}" or "Parse: {}".
    static std::expected<TaskSpec, std::string> load(const std::filesystem::path& agent_dir, std::string_view task_id);

    // The ids of the plan files in <agent_dir>/tasks, in directory order; none when it is missing.
    static std::vector<std::string> list(const std::filesystem::path& agent_dir);

    // The file's text: pretty JSON, two-space indent, members in declared order, no final newline.
    std::expected<std::string, std::string> to_json_text() const;
    static std::expected<TaskSpec, std::string> from_json_text(std::string_view text);

    // Records a step's answer; the plan completes when every step is passed or skipped. An index
    // out of range drops the result.
    void mark_passed(std::size_t index, StepResult result);
    // Counts one failure of a step: Retry below three attempts, then Replan while the allowance
    // lasts, then Abandon with the plan failed. An index out of range is an Abandon that changes nothing.
    StepFailureAction mark_failed(std::size_t index, std::string_view error);
    // "Step {id}: {description} → {first 200 characters of the output}" per passed step.
    std::string completed_steps_briefing() const;
    // Keeps the passed steps and appends the planner's, renumbered to follow them.
    void replan(std::vector<Step> new_steps);

    friend bool operator==(const TaskSpec&, const TaskSpec&) = default;
};

// The prompt of the step at `index`, none when out of range.
std::optional<std::string> build_step_prompt(const TaskSpec& plan, std::size_t index);

// The steps of the JSON array a planner's reply holds, wherever it stands in the text.
std::expected<std::vector<Step>, std::string> parse_planner_response(std::string_view reply);

}  // namespace vellomar::agent
