/*
 * Checks a tool's arguments, opens the board's store under the caller's home, reads or changes
 * rows there, and answers with compact JSON. A successful card change ends in task_answer, which
 * puts the same JSON on the event bus that the caller receives. Claim, complete and block only
 * describe their change as a Transition, and run_transition carries it out; create and update run
 * their own steps. Feed entries written beside a card change come after the store has accepted it,
 * so a refused change leaves no trace in the feed or on the bus.
 */
#include "mcp/tools/tasks.hpp"

#include "core/utf8.hpp"
#include "core/uuid.hpp"
#include "stores/event_bus_store.hpp"
#include "stores/task_store.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <limits>

namespace vellomar::mcp::tools {

namespace {

using nlohmann::json;
using stores::ActivityRow;
using stores::TaskRow;
using stores::TaskStore;

std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// An absent value becomes null, so the key stays in the object and readers can count on its
// presence.
json opt_json(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

// Tags are stored as one comma-separated text and sent as an array. The text "a, b,,c" gives
// ["a","b","c"], because pieces are trimmed and empty ones dropped; an empty text gives [].
json task_row_to_json(const TaskRow& t) {
    json tags = json::array();
    std::string_view rest = t.tags;
    for (;;) {
        // Without a further comma, find gives npos and substr takes all that is left, so the last
        // piece is handled before the loop ends.
        auto comma = rest.find(',');
        auto piece = core::utf8::trim(rest.substr(0, comma));
        if (!piece.empty()) tags.push_back(std::string(piece));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return json{{"id", t.id},
                {"title", t.title},
                {"description", t.description},
                {"status", t.status},
                {"priority", t.priority},
                {"assigned_to", t.assigned_to},
                {"created_by", t.created_by},
                {"created_at", t.created_at},
                {"updated_at", t.updated_at},
                {"completed_at", opt_json(t.completed_at)},
                {"blocked_reason", opt_json(t.blocked_reason)},
                {"parent_task_id", opt_json(t.parent_task_id)},
                {"message_id", opt_json(t.message_id)},
                {"tags", std::move(tags)}};
}

// The row's event_type is published under the key "type". Metadata is stored as text and goes out
// as a JSON string, not as a nested object.
json activity_row_to_json(const ActivityRow& a) {
    return json{{"id", a.id},           {"type", a.event_type},    {"agent_id", a.agent_id},
                {"task_id", opt_json(a.task_id)}, {"summary", a.summary}, {"timestamp", a.timestamp},
                {"metadata", opt_json(a.metadata)}};
}

// A feed entry beside a board change: it never fails the change that caused it.
void note_activity(TaskStore& store, std::string event_type, std::string agent_id, std::string summary,
                   std::optional<std::string> task_id) {
    (void)store.append_activity(ActivityRow{core::uuid_v4(), std::move(event_type), std::move(agent_id),
                                            std::move(task_id), std::move(summary), stores::board_now(), std::nullopt});
}

// A missing argument and one made of blanks both come back empty, so callers refuse the two with a
// single check.
std::string trimmed_text(const ToolArgs& args, std::string_view name) {
    auto v = args.text(name);
    return v ? std::string(core::utf8::trim(*v)) : std::string();
}

// Unlike non_empty_text, this keeps an empty text as a present value; only a missing one gives
// nullopt.
std::optional<std::string> any_text(const ToolArgs& args, std::string_view name) {
    auto v = args.text(name);
    return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
}

// One JSON value serves both the event and the answer. The event goes first because the value is
// then moved into the answer.
ToolResult task_answer(const TaskRow& row, const std::filesystem::path& home, std::string_view event) {
    auto task = task_row_to_json(row);
    stores::append_bus_event(home, event, task);
    return tool_text(compact(json{{"task", std::move(task)}}));
}

// What one of claim, complete and block does to the card after its own checks.
struct Transition {
    // A view, so it must refer to text that outlives the transition; the callers pass literals.
    std::string_view failure_prefix;
    // Handed to update_task as it stands, so its keys are the card's field names.
    json changes;
    std::string activity_type;
    // Called with the row that the store returned after the update. The callers' lambdas capture
    // their locals by reference, which holds because run_transition calls them before it returns.
    std::function<std::string(const TaskRow&)> summary;
};

// update_task answers on two levels: an error means the store failed, while a success holding no
// row means there is no card with that id. Both return before the feed entry and the event are
// written.
ToolResult run_transition(ToolContext& ctx, std::string_view task_id, const Transition& t) {
    auto store = TaskStore::open(ctx.home());
    if (!store) return tool_error(fmt::format("open task store: {}", store.error()));
    auto row = (*store)->update_task(task_id, t.changes);
    if (!row) return tool_error(fmt::format("{}: {}", t.failure_prefix, row.error()));
    if (!*row) return tool_error(fmt::format("task not found: {}", task_id));
    note_activity(**store, t.activity_type, ctx.default_agent(), t.summary(**row), std::string(task_id));
    return task_answer(**row, ctx.home(), "task.updated");
}

// Here nullopt means the feed of all agents, which is asked for with "*". A missing or empty
// agent_id narrows the feed to the caller.
std::optional<std::string> agent_filter(const ToolArgs& args, const std::string& caller) {
    auto v = args.text("agent_id");
    if (v && *v == "*") return std::nullopt;
    if (v && !v->empty()) return std::string(*v);
    return caller;
}

}  // namespace

// With a fallback of 20 and a maximum of 100, -3 gives 1, 500 gives 100, and the text "5" gives 20
// because it is not a JSON number.
std::int64_t clamp_limit(const ToolArgs& args, std::int64_t fallback, std::int64_t max) {
    std::int64_t value = fallback;
    if (const auto* v = args.get("limit")) {
        // The library counts unsigned numbers as integers too, so they are excluded here and get
        // their own range test below. A value above the int64 maximum matches neither branch and
        // leaves the fallback in place, where a plain cast would make it negative.
        if (v->is_number_integer() && !v->is_number_unsigned()) {
            value = v->get<std::int64_t>();
        } else if (v->is_number_unsigned() &&
                   v->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            value = static_cast<std::int64_t>(v->get<std::uint64_t>());
        }
    }
    // std::clamp needs an upper bound no smaller than the lower one, so a `max` below 1 is raised
    // to 1.
    return std::clamp<std::int64_t>(value, 1, std::max<std::int64_t>(max, 1));
}

// Lists the caller's own cards unless told otherwise. "*" leaves assigned_to unset, and
// filtered_by_agent then reads null in the answer, so the reader can tell which view it got.
ToolResult tasks_list(ToolContext& ctx, const ToolArgs& args) {
    // The middle member is the assignee. It starts unset and is filled in below, since an empty
    // value and "*" have meanings of their own.
    stores::TaskFilter filter{any_text(args, "status"), std::nullopt, any_text(args, "priority")};
    auto assignee = args.text("assigned_to");
    if (!assignee || assignee->empty()) filter.assigned_to = ctx.default_agent();
    else if (*assignee != "*") filter.assigned_to = std::string(*assignee);
    auto store = TaskStore::open(ctx.home());
    if (!store) return tool_error(fmt::format("open task store: {}", store.error()));
    auto page = (*store)->list_tasks_page(filter, clamp_limit(args, 20, 100));
    if (!page) return tool_error(fmt::format("list tasks: {}", page.error()));
    json tasks = json::array();
    for (const auto& t : page->tasks) tasks.push_back(task_row_to_json(t));
    return tool_text(compact(json{{"filtered_by_agent", opt_json(filter.assigned_to)},
                                  {"tasks", std::move(tasks)},
                                  {"total", page->total}}));
}

// The arguments and both agent ids are checked before the store is opened, so a refused call
// writes nothing. After that the order is the insert, the feed entries, then the bus event.
ToolResult tasks_create(ToolContext& ctx, const ToolArgs& args) {
    const auto& caller = ctx.default_agent();
    auto title = trimmed_text(args, "title");
    if (title.empty()) return tool_error("title is required");
    // The title has been trimmed by now, so blanks around it do not count towards the 200.
    if (core::utf8::count_chars(title) > 200) return tool_error("title must be <= 200 chars");
    auto description = any_text(args, "description").value_or("");
    // A priority outside the four known words does not fail the call; the card gets "medium".
    std::string priority = "medium";
    if (auto p = args.text("priority"); p && (*p == "low" || *p == "medium" || *p == "high" || *p == "urgent"))
        priority = std::string(*p);
    const std::string assignee(args.non_empty_text("assigned_to").value_or(caller));
    // With no assigned_to given, this already tests the caller's id. The next check matters when
    // the caller assigns the card to another agent.
    if (!is_valid_agent_id(assignee))
        return tool_error(fmt::format(
            "assigned_to must be a valid agent id (lowercase alphanumeric + hyphens), got: {}", assignee));
    if (!is_valid_agent_id(caller)) return tool_error("invalid caller agent id");
    auto store = TaskStore::open(ctx.home());
    if (!store) return tool_error(fmt::format("open task store: {}", store.error()));
    auto row = TaskRow::make(core::uuid_v4(), title, description, priority, assignee, caller);
    // Kept as the caller wrote it; splitting and trimming happen when task_row_to_json reads the
    // row back.
    row.tags = any_text(args, "tags").value_or("");
    row.parent_task_id = any_text(args, "parent_task_id");
    if (auto done = (*store)->insert_task(row); !done)
        return tool_error(fmt::format("insert task: {}", done.error()));
    note_activity(**store, "task_created", caller, fmt::format("Created task: {}", row.title), row.id);
    // A card given to another agent gets a second feed entry. One that the caller keeps shows its
    // creation only.
    if (assignee != caller)
        note_activity(**store, "task_assigned", caller, fmt::format("Assigned to {}: {}", assignee, row.title), row.id);
    return task_answer(row, ctx.home(), "task.created");
}

// Changes a card's descriptive fields and sends the bus event, but writes no feed entry. Status
// and assignee are not taken here: a call that carries only `status` is answered with "no fields
// to update".
ToolResult tasks_update(ToolContext& ctx, const ToolArgs& args) {
    auto task_id = args.non_empty_text("task_id");
    if (!task_id) return tool_error("task_id is required");
    auto store = TaskStore::open(ctx.home());
    if (!store) return tool_error(fmt::format("open task store: {}", store.error()));
    json changes = json::object();
    // The values are passed on as the JSON they arrived in, with no conversion to text. A key that
    // was not given stays out of `changes`.
    for (std::string_view key : {"title", "description", "priority", "tags"})
        if (const auto* v = args.get(key)) changes[std::string(key)] = *v;
    if (changes.empty()) return tool_error("no fields to update");
    auto row = (*store)->update_task(*task_id, changes);
    if (!row) return tool_error(fmt::format("update task: {}", row.error()));
    if (!*row) return tool_error(fmt::format("task not found: {}", *task_id));
    return task_answer(**row, ctx.home(), "task.updated");
}

// The new assignee and the status travel in one change set, so a single update_task call carries
// both.
ToolResult tasks_claim(ToolContext& ctx, const ToolArgs& args) {
    auto task_id = args.non_empty_text("task_id");
    if (!task_id) return tool_error("task_id is required");
    const auto& caller = ctx.default_agent();
    if (!is_valid_agent_id(caller)) return tool_error("invalid caller agent id");
    return run_transition(ctx, *task_id,
                          {"claim task", json{{"assigned_to", caller}, {"status", "in_progress"}}, "task_assigned",
                           [&](const TaskRow& r) { return fmt::format("{} claimed task: {}", caller, r.title); }});
}

// The optional summary goes into the feed entry only; the card itself gets nothing but the new
// status.
ToolResult tasks_complete(ToolContext& ctx, const ToolArgs& args) {
    auto task_id = args.non_empty_text("task_id");
    if (!task_id) return tool_error("task_id is required");
    if (!is_valid_agent_id(ctx.default_agent())) return tool_error("invalid caller agent id");
    auto summary = args.non_empty_text("summary");
    return run_transition(ctx, *task_id,
                          {"complete task", json{{"status", "done"}}, "task_completed", [&](const TaskRow& r) {
                               // The title "Fix login" with the summary "tested" gives "Completed:
                               // Fix login — tested".
                               return summary ? fmt::format("Completed: {} \u2014 {}", r.title, *summary)
                                              : fmt::format("Completed: {}", r.title);
                           }});
}

// A reason is required and is trimmed first, so one made of blanks is refused. The same trimmed
// text goes to the card and to the feed entry.
ToolResult tasks_block(ToolContext& ctx, const ToolArgs& args) {
    auto task_id = args.non_empty_text("task_id");
    if (!task_id) return tool_error("task_id is required");
    auto reason = trimmed_text(args, "reason");
    if (reason.empty()) return tool_error("reason is required");
    if (!is_valid_agent_id(ctx.default_agent())) return tool_error("invalid caller agent id");
    return run_transition(ctx, *task_id,
                          {"block task", json{{"status", "blocked"}, {"blocked_reason", reason}}, "task_blocked",
                           [&](const TaskRow& r) { return fmt::format("Blocked: {} \u2014 {}", r.title, reason); }});
}

// Here the feed entry is the purpose of the call and not a side note, so a failed append is
// reported to the caller and no event is sent, in contrast to note_activity.
ToolResult activity_post(ToolContext& ctx, const ToolArgs& args) {
    auto summary = trimmed_text(args, "summary");
    if (summary.empty()) return tool_error("summary is required");
    const auto& caller = ctx.default_agent();
    if (!is_valid_agent_id(caller)) return tool_error("invalid caller agent id");
    // The members are given by position: id, event type, agent, task, summary, time, metadata. The
    // author is the calling agent, not something the arguments can set.
    ActivityRow row{core::uuid_v4(), std::string(args.non_empty_text("event_type").value_or("agent_comment")), caller,
                    any_text(args, "task_id"), summary, stores::board_now(), std::nullopt};
    // Any JSON value is accepted and stored as its compact text, so the object {"n":1} is later
    // returned as a string holding those characters.
    if (const auto* m = args.get("metadata")) row.metadata = compact(*m);
    auto store = TaskStore::open(ctx.home());
    if (!store) return tool_error(fmt::format("open task store: {}", store.error()));
    if (auto done = (*store)->append_activity(row); !done)
        return tool_error(fmt::format("append activity: {}", done.error()));
    auto activity = activity_row_to_json(row);
    stores::append_bus_event(ctx.home(), "activity.new", activity);
    return tool_text(compact(json{{"activity", std::move(activity)}}));
}

ToolResult activity_list(ToolContext& ctx, const ToolArgs& args) {
    auto store = TaskStore::open(ctx.home());
    if (!store) return tool_error(fmt::format("open task store: {}", store.error()));
    auto task_filter = any_text(args, "task_id");
    auto page = (*store)->list_activity(agent_filter(args, ctx.default_agent()), any_text(args, "event_type"),
                                        clamp_limit(args, 20, 100), 0);
    if (!page) return tool_error(fmt::format("list activity: {}", page.error()));
    json activities = json::array();
    // list_activity is not given the task id, so it is matched here against the rows of the
    // fetched page.
    for (const auto& a : page->activities)
        if (!task_filter || a.task_id == task_filter) activities.push_back(activity_row_to_json(a));
    return tool_text(compact(json{{"activities", std::move(activities)}, {"total", page->total}}));
}

}  // namespace vellomar::mcp::tools
