// The in-memory moves of a plan (results, failures, replans) and the texts that go to and come
// from the agents while it runs. Nothing here touches the disk; the caller saves afterwards.
#include "agent/task_spec.hpp"

#include "core/log.hpp"
#include "core/utf8.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>

namespace vellomar::agent {

namespace {

// Counted in characters, not bytes, so the cut cannot split a UTF-8 sequence.
constexpr std::size_t BRIEFING_OUTPUT_CHARS = 200;

// Reads the list leniently: a value that is not an array gives an empty list, and entries that are
// not whole numbers are dropped without an error. ["1", 2, 0.5] gives {2}.
std::vector<std::uint8_t> planner_depends_on(const nlohmann::json& v) {
    std::vector<std::uint8_t> out;
    if (!v.is_array()) return out;
    for (const auto& e : v) {
        // Ids are one byte wide: a larger number names no step this plan can hold.
        if (e.is_number_unsigned() && e.get<std::uint64_t>() < MAX_PLAN_STEPS) out.push_back(static_cast<std::uint8_t>(e.get<std::uint64_t>()));
        else if (e.is_number_integer() && e.get<std::int64_t>() >= 0 && e.get<std::int64_t>() < 256)
            out.push_back(static_cast<std::uint8_t>(e.get<std::int64_t>()));
    }
    return out;
}

// The match is exact and case-sensitive; a missing, mistyped or unknown method falls back to Auto,
// so "Manual" reads as Auto.
VerificationMethod planner_method(const nlohmann::json& c) {
    if (!c.is_object()) return VerificationMethod::Auto;
    auto it = c.find("method");
    if (it == c.end() || !it->is_string()) return VerificationMethod::Auto;
    const auto& m = it->get_ref<const std::string&>();
    if (m == "manual") return VerificationMethod::Manual;
    if (m == "llm_judge") return VerificationMethod::LlmJudge;
    if (m == "sandbox") return VerificationMethod::Sandbox;
    return VerificationMethod::Auto;
}

// Rejects nothing: a member that is missing or of the wrong type leaves the field as it was set
// up. The id is the element's position, whatever id the planner wrote, and an element that is no
// object still becomes a step, so the positions after it do not shift.
Step planner_step(const nlohmann::json& e, std::size_t position) {
    Step s;
    s.id = static_cast<std::uint8_t>(position);
    s.description = "(no description)";
    if (!e.is_object()) return s;
    if (auto it = e.find("description"); it != e.end() && it->is_string()) s.description = it->get<std::string>();
    if (auto it = e.find("agent"); it != e.end() && it->is_string()) s.agent = it->get<std::string>();
    if (auto it = e.find("depends_on"); it != e.end()) s.depends_on = planner_depends_on(*it);
    if (auto it = e.find("acceptance_criteria"); it != e.end() && it->is_array()) {
        for (const auto& c : *it) {
            Criterion crit;
            if (c.is_object())
                if (auto d = c.find("description"); d != c.end() && d->is_string()) crit.description = d->get<std::string>();
            crit.method = planner_method(c);
            s.acceptance_criteria.push_back(std::move(crit));
        }
    }
    return s;
}

}  // namespace

void TaskSpec::mark_passed(std::size_t index, StepResult result) {
    if (index >= steps.size()) return;
    // Copied before the result is moved into the step, after which its artifacts are gone from
    // here.
    artifacts.insert(artifacts.end(), result.artifacts.begin(), result.artifacts.end());
    auto& step = steps[index];
    step.status = StepStatus::Passed;
    step.result = std::move(result);
    updated_at = core::now_utc();
    // Skipped counts as done, Pending and Failed do not: Passed, Skipped, Passed completes the
    // plan.
    const bool all_done = std::ranges::all_of(
        steps, [](const Step& s) { return s.status == StepStatus::Passed || s.status == StepStatus::Skipped; });
    if (all_done) status = TaskStatus::Completed;
}

// Counts the failure and picks the next move: Retry while attempts are left, then Replan while
// replans are left, then Abandon. Were MAX_STEP_ATTEMPTS 3, the first two failures would put the
// step back to Pending and the third would mark it Failed. The caller carries the action out;
// Replan leaves the plan's status and replan_count alone, since replan() does that counting.
StepFailureAction TaskSpec::mark_failed(std::size_t index, std::string_view error) {
    using Kind = StepFailureAction::Kind;
    if (index >= steps.size()) return {Kind::Abandon, index, 0, fmt::format("Invalid step index: {}", index)};
    auto& step = steps[index];
    // Stops at 255, so a one-byte counter cannot wrap round to 0 and offer retries again.
    if (step.retry_count < 255) ++step.retry_count;
    updated_at = core::now_utc();
    if (step.retry_count < MAX_STEP_ATTEMPTS) {
        step.status = StepStatus::Pending;
        return {Kind::Retry, index, step.retry_count, std::string(error)};
    }
    step.status = StepStatus::Failed;
    if (replan_count < max_replans) return {Kind::Replan, index, step.retry_count, std::string(error)};
    status = TaskStatus::Failed;
    return {Kind::Abandon, index, step.retry_count,
            fmt::format("Step {} failed after {} retries and {} replans: {}", index, step.retry_count, replan_count, error)};
}

std::string TaskSpec::completed_steps_briefing() const {
    std::string out;
    for (const auto& s : steps) {
        if (s.status != StepStatus::Passed || !s.result) continue;
        const auto& output = s.result->output;
        const auto cut = core::utf8::advance_chars(output, 0, BRIEFING_OUTPUT_CHARS);
        if (!out.empty()) out += '\n';
        out += fmt::format("Step {}: {} → {}", s.id, s.description, std::string_view(output).substr(0, cut));
    }
    // build_step_prompt knows this sentence by its opening words "No prior" and then leaves the
    // section out; a real briefing begins with "Step", so the two are not confused. Change both
    // places together.
    return out.empty() ? std::string("No prior steps completed.") : out;
}

// Keeps the Passed steps in front, drops the others and appends the new ones, whose ids go on from
// the number kept. With two steps kept, new ids 0 and 1 become 2 and 3, and a dependency of 1 on 0
// becomes one of 3 on 2.
void TaskSpec::replan(std::vector<Step> new_steps) {
    if (replan_count < 255) ++replan_count;
    updated_at = core::now_utc();
    std::vector<Step> kept;
    for (const auto& s : steps)
        if (s.status == StepStatus::Passed) kept.push_back(s);
    // Filled completely before a dependency is rewritten, so a step may name one that comes later
    // in the list. Numbers not in the map stay as they are.
    std::map<std::uint8_t, std::uint8_t> renumbered;
    for (std::size_t k = 0; k < new_steps.size(); ++k) {
        const auto id = static_cast<std::uint8_t>(std::min<std::size_t>(k + kept.size(), 255));
        renumbered[new_steps[k].id] = id;
        new_steps[k].id = id;
    }
    for (auto& s : new_steps)
        for (auto& d : s.depends_on)
            if (auto it = renumbered.find(d); it != renumbered.end()) d = it->second;
    steps = std::move(kept);
    std::ranges::move(new_steps, std::back_inserter(steps));
    auto pending = std::ranges::find_if(steps, [](const Step& s) { return s.status == StepStatus::Pending; });
    current_step = pending == steps.end() ? 0 : static_cast<std::uint64_t>(pending - steps.begin());
    log::emit(log::Level::Info, "vellomar_gateway::task_spec", "Task replanned",
              {{"task", task_id}, {"replan", std::to_string(replan_count)}, {"remaining", std::to_string(steps.size() - current_step)}});
}

std::optional<std::string> build_step_prompt(const TaskSpec& plan, std::size_t index) {
    if (index >= plan.steps.size()) return std::nullopt;
    const auto& step = plan.steps[index];
    std::string out = fmt::format("## Task: {}\nYou are executing step {} of {}.", plan.goal, step.id + 1, plan.steps.size());
    if (auto briefing = plan.completed_steps_briefing(); !briefing.starts_with("No prior")) out += "\n\n## Prior Steps\n" + briefing;
    out += "\n\n## Your Step\n" + step.description;
    if (!step.acceptance_criteria.empty()) {
        out += "\n\n## Acceptance Criteria";
        for (const auto& c : step.acceptance_criteria) out += "\n- " + c.description;
    }
    // retry_count holds the failures so far: after one failure the prompt says attempt 2.
    if (step.retry_count > 0)
        out += fmt::format("\n\n## Retry\nThis is attempt {} (previous attempts failed). Please try a different approach.",
                           step.retry_count + 1);
    return out;
}

// Takes the text from the first "[" to the last "]", so prose or a code fence around the array
// does no harm, but a bracket within that prose becomes part of the slice and can make the parse
// fail. The caller gets a non-empty list or an error text.
std::expected<std::vector<Step>, std::string> parse_planner_response(std::string_view reply) {
    const auto open = reply.find('[');
    if (open == std::string_view::npos) return std::unexpected(std::string("No JSON array found in planner response"));
    const auto close = reply.rfind(']');
    if (close == std::string_view::npos) return std::unexpected(std::string("No closing bracket found in planner response"));
    // A "]" only before the first "[" leaves no array to read.
    if (close < open) return std::unexpected(std::string("No closing bracket found in planner response"));
    nlohmann::json arr;
    try {
        arr = nlohmann::json::parse(reply.substr(open, close - open + 1));
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(fmt::format("JSON parse error: {}", e.what()));
    }
    if (!arr.is_array()) return std::unexpected(std::string("JSON parse error: expected an array"));
    if (arr.size() > MAX_PLAN_STEPS) return std::unexpected(std::string("Planner produced too many steps"));
    std::vector<Step> steps;
    steps.reserve(arr.size());
    for (std::size_t i = 0; i < arr.size(); ++i) steps.push_back(planner_step(arr[i], i));
    if (steps.empty()) return std::unexpected(std::string("Planner produced zero steps"));
    return steps;
}

}  // namespace vellomar::agent
