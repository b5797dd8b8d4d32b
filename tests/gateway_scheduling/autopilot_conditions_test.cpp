// The condition language and templates the rules use, as tables of trees over one event.
#include "gateway/scheduling/autopilot_event.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vellomar::gateway::scheduling {
namespace {

using nlohmann::json;

// Checks how rule conditions are judged and how templates are filled in, both working on the JSON
// object that an event's to_fields returns. Dotted paths such as task.nested.k walk down that
// object, and conditions and templates name its fields the same way. The tables pin the edge
// cases: empty trees, absent fields, mismatched types and unclosed braces.
TEST(AutopilotConditions, TreesAndOperators) {
    auto fields = AutopilotEvent::task_created(json::parse(
                      R"({"priority":5,"weight":1.0,"tags":["urgent","ops"],"title":"Urgent fix","nested":{"k":"v"}})"))
                      .to_fields();
    struct Case {
        const char* tree;
        bool holds;
    };
    // An empty "all" holds and an empty "any" does not. A leaf without "op" tests equality. An
    // absent field fails even "neq", as task.status shows, and an unknown operator fails too.
    // Equality separates 1 from 1.0, which nlohmann's own == would treat as equal, yet ordering
    // compares the integer 5 with 5.5. "not_in" with a plain string instead of an array holds,
    // even when that string equals the field. Arrays cannot be indexed, so task.tags.0 finds
    // nothing.
    const Case cases[] = {
        {"null", true},
        {"{}", true},
        {R"({"all":[]})", true},
        {R"({"any":[]})", false},
        {"true", false},
        {R"({"field":""})", false},
        {R"({"all":[{"field":"event","value":"task_created"},{"field":"task.priority","op":"gte","value":5}]})", true},
        {R"({"any":[{"field":"task.missing"},{"field":"task.nested.k","value":"v"}]})", true},
        {R"({"field":"task.priority","op":"gt","value":"3"})", false},
        {R"({"field":"task.priority","op":"gt","value":3})", true},
        {R"({"field":"task.priority","op":"lt","value":5.5})", true},
        {R"({"field":"task.weight","value":1})", false},
        {R"({"field":"task.weight","value":1.0})", true},
        {R"({"field":"task.status","op":"neq","value":"done"})", false},
        {R"({"field":"task.title","op":"neq","value":"done"})", true},
        {R"({"field":"task.tags","op":"contains","value":"urgent"})", true},
        {R"({"field":"task.title","op":"contains","value":"urgent"})", false},
        {R"({"field":"task.title","op":"contains","value":"fix"})", true},
        {R"({"field":"task.title","op":"not_in","value":"Urgent fix"})", true},
        {R"({"field":"task.title","op":"not_in","value":["Urgent fix"]})", false},
        {R"({"field":"task.title","op":"in","value":["x","Urgent fix"]})", true},
        {R"({"field":"task.tags.0","value":"urgent"})", false},
        {R"({"field":"task.priority","op":"like","value":5})", false},
    };
    for (const auto& c : cases) EXPECT_EQ(evaluate(json::parse(c.tree), fields), c.holds) << c.tree;
}

TEST(AutopilotConditions, FieldsAndTemplates) {
    AutopilotEvent changed;
    changed.kind = EventKind::TaskStatusChanged;
    changed.task_id = "t1";
    changed.from = "todo";
    changed.to = "done";
    changed.data = std::make_shared<const json>(json{{"title", "Fix"}, {"n", 2}, {"tags", {"a"}}});
    auto fields = changed.to_fields();
    EXPECT_EQ(lookup_path_opt(fields, "event"), json("task_status_changed"));
    // An empty path finds nothing; it does not stand for the whole object.
    EXPECT_FALSE(lookup_path_opt(fields, ""));

    // Strings go in bare and other values as JSON, so the tags array keeps its brackets and
    // quotes. A name runs from an opening brace to the next closing one: in "a {b {task_id}" the
    // name is "b {task_id", which is unknown and becomes empty, leaving "a ". A brace that is
    // never closed is copied as it stands.
    const std::pair<const char*, const char*> templates[] = {
        {"Task {task_id}: {from} -> {to} ({event})", "Task t1: todo -> done (task_status_changed)"},
        {"{missing}", ""},
        {"50% {", "50% {"},
        {"{task.n} {task.tags} {task.title}", "2 [\"a\"] Fix"},
        {"a {b {task_id}", "a "},
    };
    for (const auto& [tmpl, want] : templates) EXPECT_EQ(render_template(tmpl, fields), want) << tmpl;

    AutopilotEvent idle;
    idle.kind = EventKind::AgentIdle;
    idle.agent_id = "ops";
    idle.idle_minutes = 45;
    // The type matters because equality in conditions is strict: a rule comparing idle_minutes
    // with 45 would not match 45.0.
    EXPECT_TRUE(idle.to_fields()["idle_minutes"].is_number_integer());
    // The task and status members left unset on this event do not appear as empty or null keys.
    EXPECT_EQ(idle.to_fields().dump(), R"({"agent_id":"ops","event":"agent_idle","idle_minutes":45})");
}

}  // namespace
}  // namespace vellomar::gateway::scheduling
