#include "agent/task_spec.hpp"

#include "core/fs.hpp"
#include "core/uuid.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <fmt/core.h>

namespace vellomar::agent {

namespace {

using OJson = nlohmann::ordered_json;
using nlohmann::json;

constexpr std::array<std::string_view, 4> METHOD_NAMES{"auto", "sandbox", "llm_judge", "manual"};
constexpr std::array<std::string_view, 5> STEP_STATUS_NAMES{"pending", "running", "passed", "failed", "skipped"};
constexpr std::array<std::string_view, 5> TASK_STATUS_NAMES{"planned", "running", "completed", "failed", "cancelled"};

// A malformed file: the message names the member.
struct PlanParseError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string plan_stamp(core::Timestamp t) { return core::to_rfc3339(t, core::SecondsFormat::AutoSi, true); }

OJson plan_artifacts_json(const std::vector<Artifact>& list) {
    OJson out = OJson::array();
    for (const auto& a : list) out.push_back(OJson{{"kind", a.kind}, {"value", a.value}});
    return out;
}

OJson plan_step_json(const Step& s) {
    OJson criteria = OJson::array();
    for (const auto& c : s.acceptance_criteria) criteria.push_back(OJson{{"description", c.description}, {"method", as_str(c.method)}});
    OJson result = nullptr;
    if (s.result) {
        OJson verdicts = OJson::array();
        for (const auto& v : s.result->criteria_results)
            verdicts.push_back(OJson{{"description", v.description}, {"passed", v.passed}, {"evidence", v.evidence}});
        OJson confidence = nullptr;
        if (s.result->self_confidence && std::isfinite(*s.result->self_confidence)) confidence = *s.result->self_confidence;
        result = OJson{{"output", s.result->output},
                       {"artifacts", plan_artifacts_json(s.result->artifacts)},
                       {"criteria_results", std::move(verdicts)},
                       {"self_confidence", std::move(confidence)},
                       {"completed_at", plan_stamp(s.result->completed_at)}};
    }
    return OJson{{"id", s.id},
                 {"description", s.description},
                 {"agent", s.agent},
                 {"depends_on", s.depends_on},
                 {"acceptance_criteria", std::move(criteria)},
                 {"status", as_str(s.status)},
                 {"result", std::move(result)},
                 {"retry_count", s.retry_count}};
}

const json& plan_member(const json& obj, std::string_view key) {
    auto it = obj.find(key);
    if (it == obj.end()) throw PlanParseError(fmt::format("missing field `{}`", key));
    return *it;
}

const json* plan_optional_member(const json& obj, std::string_view key) {
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

const json& plan_object_of(const json& v, std::string_view what) {
    if (!v.is_object()) throw PlanParseError(fmt::format("`{}`: expected an object", what));
    return v;
}

std::string plan_text_of(const json& v, std::string_view key) {
    if (!v.is_string()) throw PlanParseError(fmt::format("`{}`: expected a string", key));
    return v.get<std::string>();
}

template <class T>
T plan_unsigned_of(const json& v, std::string_view key) {
    if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0))
        throw PlanParseError(fmt::format("`{}`: expected an unsigned integer", key));
    auto n = v.get<std::uint64_t>();
    if (n > std::numeric_limits<T>::max()) throw PlanParseError(fmt::format("`{}`: {} is out of range", key, n));
    return static_cast<T>(n);
}

template <std::size_t N>
std::size_t plan_enum_of(const json& v, const std::array<std::string_view, N>& names, std::string_view key) {
    std::string name;
    if (v.is_string()) {
        name = v.get<std::string>();
    } else if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
        name = v.begin().key();
    } else {
        throw PlanParseError(fmt::format("`{}`: expected a string", key));
    }
    for (std::size_t i = 0; i < N; ++i)
        if (names[i] == name) return i;
    throw PlanParseError(fmt::format("`{}`: unknown variant `{}`", key, name));
}

core::Timestamp plan_time_of(const json& v, std::string_view key) {
    auto t = core::parse_rfc3339(plan_text_of(v, key));
    if (!t) throw PlanParseError(fmt::format("`{}`: not an RFC 3339 date-time", key));
    return *t;
}

template <class F>
auto plan_list_of(const json* v, std::string_view key, F&& each) {
    std::vector<decltype(each(json{}))> out;
    if (!v || v->is_null()) return out;
    if (!v->is_array()) throw PlanParseError(fmt::format("`{}`: expected an array", key));
    for (const auto& e : *v) out.push_back(each(e));
    return out;
}

Artifact plan_artifact_from(const json& v) {
    plan_object_of(v, "artifacts");
    return {plan_text_of(plan_member(v, "kind"), "kind"), plan_text_of(plan_member(v, "value"), "value")};
}

Step plan_step_from(const json& v) {
    plan_object_of(v, "steps");
    Step s;
    s.id = plan_unsigned_of<std::uint8_t>(plan_member(v, "id"), "id");
    s.description = plan_text_of(plan_member(v, "description"), "description");
    if (auto* a = plan_optional_member(v, "agent"); a && !a->is_null()) s.agent = plan_text_of(*a, "agent");
    s.depends_on = plan_list_of(plan_optional_member(v, "depends_on"), "depends_on",
                           [](const json& e) { return plan_unsigned_of<std::uint8_t>(e, "depends_on"); });
    s.acceptance_criteria = plan_list_of(plan_optional_member(v, "acceptance_criteria"), "acceptance_criteria", [](const json& e) {
        plan_object_of(e, "acceptance_criteria");
        return Criterion{plan_text_of(plan_member(e, "description"), "description"),
                         static_cast<VerificationMethod>(plan_enum_of(plan_member(e, "method"), METHOD_NAMES, "method"))};
    });
    s.status = static_cast<StepStatus>(plan_enum_of(plan_member(v, "status"), STEP_STATUS_NAMES, "status"));
    if (auto* r = plan_optional_member(v, "result"); r && !r->is_null()) {
        plan_object_of(*r, "result");
        StepResult res;
        res.output = plan_text_of(plan_member(*r, "output"), "output");
        res.artifacts = plan_list_of(plan_optional_member(*r, "artifacts"), "artifacts", plan_artifact_from);
        res.criteria_results = plan_list_of(plan_optional_member(*r, "criteria_results"), "criteria_results", [](const json& e) {
            plan_object_of(e, "criteria_results");
            const auto& passed = plan_member(e, "passed");
            if (!passed.is_boolean()) throw PlanParseError("`passed`: expected a boolean");
            return CriterionResult{plan_text_of(plan_member(e, "description"), "description"), passed.get<bool>(),
                                   plan_text_of(plan_member(e, "evidence"), "evidence")};
        });
        if (auto* c = plan_optional_member(*r, "self_confidence"); c && !c->is_null()) {
            if (!c->is_number()) throw PlanParseError("`self_confidence`: expected a number");
            res.self_confidence = c->get<double>();
        }
        res.completed_at = plan_time_of(plan_member(*r, "completed_at"), "completed_at");
        s.result = std::move(res);
    }
    if (auto* n = plan_optional_member(v, "retry_count"); n && !n->is_null()) s.retry_count = plan_unsigned_of<std::uint8_t>(*n, "retry_count");
    return s;
}

// Task ids name files: letters, digits and "-" only, so no id reaches outside tasks/; an empty
// id would name the hidden file ".json".
bool plan_id_allowed(std::string_view task_id) {
    if (task_id.empty()) return false;
    for (char c : task_id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) return false;
    }
    return true;
}

constexpr std::string_view DISALLOWED_TASK_ID = "Invalid task_id: contains disallowed characters";

}  // namespace

std::string_view as_str(VerificationMethod m) { return METHOD_NAMES[static_cast<std::size_t>(m)]; }
std::string_view as_str(StepStatus s) { return STEP_STATUS_NAMES[static_cast<std::size_t>(s)]; }
std::string_view as_str(TaskStatus s) { return TASK_STATUS_NAMES[static_cast<std::size_t>(s)]; }

std::string_view display_name(StepStatus s) {
    constexpr std::array<std::string_view, 5> names{"Pending", "Running", "Passed", "Failed", "Skipped"};
    return names[static_cast<std::size_t>(s)];
}

std::string_view display_name(TaskStatus s) {
    constexpr std::array<std::string_view, 5> names{"Planned", "Running", "Completed", "Failed", "Cancelled"};
    return names[static_cast<std::size_t>(s)];
}

TaskSpec TaskSpec::create(std::string agent_id, std::string goal, std::vector<Step> steps) {
    TaskSpec t;
    t.task_id = core::uuid_v4();
    t.agent_id = std::move(agent_id);
    t.goal = std::move(goal);
    t.steps = std::move(steps);
    t.created_at = t.updated_at = core::now_utc();
    return t;
}

std::expected<std::string, std::string> TaskSpec::to_json_text() const {
    try {
        OJson steps_out = OJson::array();
        for (const auto& s : steps) steps_out.push_back(plan_step_json(s));
        OJson doc{{"task_id", task_id},
                  {"agent_id", agent_id},
                  {"goal", goal},
                  {"steps", std::move(steps_out)},
                  {"current_step", current_step},
                  {"max_replans", max_replans},
                  {"replan_count", replan_count},
                  {"state", OJson::parse(state)},
                  {"artifacts", plan_artifacts_json(artifacts)},
                  {"status", as_str(status)},
                  {"created_at", plan_stamp(created_at)},
                  {"updated_at", plan_stamp(updated_at)}};
        return doc.dump(2);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

std::expected<TaskSpec, std::string> TaskSpec::from_json_text(std::string_view text) {
    try {
        // The reader keeps the last of two equal keys; a plan that says two things is refused instead.
        std::vector<std::vector<std::string>> open_objects;
        auto refuse_duplicates = [&open_objects](int, json::parse_event_t event, json& parsed) {
            if (event == json::parse_event_t::object_start) open_objects.emplace_back();
            else if (event == json::parse_event_t::object_end) open_objects.pop_back();
            else if (event == json::parse_event_t::key) {
                auto key = parsed.get<std::string>();
                auto& seen = open_objects.back();
                if (std::ranges::find(seen, key) != seen.end()) throw PlanParseError(fmt::format("duplicate field `{}`", key));
                seen.push_back(std::move(key));
            }
            return true;
        };
        const json doc = json::parse(text, refuse_duplicates);
        plan_object_of(doc, "task");
        TaskSpec t;
        t.task_id = plan_text_of(plan_member(doc, "task_id"), "task_id");
        t.agent_id = plan_text_of(plan_member(doc, "agent_id"), "agent_id");
        t.goal = plan_text_of(plan_member(doc, "goal"), "goal");
        const auto& steps = plan_member(doc, "steps");
        if (!steps.is_array()) throw PlanParseError("`steps`: expected an array");
        t.steps = plan_list_of(&steps, "steps", plan_step_from);
        t.current_step = plan_unsigned_of<std::uint64_t>(plan_member(doc, "current_step"), "current_step");
        t.max_replans = plan_unsigned_of<std::uint8_t>(plan_member(doc, "max_replans"), "max_replans");
        t.replan_count = plan_unsigned_of<std::uint8_t>(plan_member(doc, "replan_count"), "replan_count");
        if (auto* s = plan_optional_member(doc, "state")) t.state = s->dump();
        t.artifacts = plan_list_of(plan_optional_member(doc, "artifacts"), "artifacts", plan_artifact_from);
        t.status = static_cast<TaskStatus>(plan_enum_of(plan_member(doc, "status"), TASK_STATUS_NAMES, "status"));
        t.created_at = plan_time_of(plan_member(doc, "created_at"), "created_at");
        t.updated_at = plan_time_of(plan_member(doc, "updated_at"), "updated_at");
        return t;
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

std::expected<std::filesystem::path, std::string> TaskSpec::save(const std::filesystem::path& agent_dir) const {
    // A plan read back from a file carries the id written inside it, which need not be its name.
    if (!plan_id_allowed(task_id)) return std::unexpected(std::string(DISALLOWED_TASK_ID));
    const auto dir = agent_dir / "tasks";
    if (auto made = core::create_dirs(dir); !made) return std::unexpected(fmt::format("Create tasks dir: {}", made.error().detail()));
    auto text = to_json_text();
    if (!text) return std::unexpected(fmt::format("Serialize: {}", text.error()));
    const auto path = dir / (task_id + ".json");
    // atomic_write's unique temporary and rename: a reader sees the old plan or the new one.
    if (auto written = core::atomic_write(path, *text); !written) {
        const auto& detail = written.error().detail();
        return std::unexpected(fmt::format("{}: {}", detail.starts_with("cannot replace") ? "Rename" : "Write tmp", detail));
    }
    return path;
}

std::expected<TaskSpec, std::string> TaskSpec::load(const std::filesystem::path& agent_dir, std::string_view task_id) {
    if (!plan_id_allowed(task_id)) return std::unexpected(std::string(DISALLOWED_TASK_ID));
    auto text = core::read_bytes(agent_dir / "tasks" / (std::string(task_id) + ".json"));
    if (!text) return std::unexpected(fmt::format("Read: {}", text.error().message()));
    auto plan = from_json_text(*text);
    if (!plan) return std::unexpected(fmt::format("Parse: {}", plan.error()));
    return plan;
}

std::vector<std::string> TaskSpec::list(const std::filesystem::path& agent_dir) {
    std::vector<std::string> ids;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(agent_dir / "tasks", ec), end; !ec && it != end; it.increment(ec)) {
        auto name = it->path().filename().string();
        if (name.size() > 5 && name.ends_with(".json")) ids.push_back(name.substr(0, name.size() - 5));
    }
    return ids;
}

}  // namespace vellomar::agent
