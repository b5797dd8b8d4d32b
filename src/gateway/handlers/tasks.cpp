// The dashboard's task board and activity feed: the cards of tasks.db, changed by people on the
// dashboard and by the agents through their tools. Every change is broadcast to the open
// dashboards and fed to the autopilot rules. Giving an agent work, or changing the work of one,
// needs operator access to that agent: its heartbeat runs what lands on its card.
#include "core/log.hpp"
#include "core/uuid.hpp"
#include "gateway/handlers/board_deps.hpp"
#include "gateway/handlers/method.hpp"
#include "gateway/handlers/params_util.hpp"
#include "gateway/scheduling/autopilot_engine.hpp"
#include "gateway/scheduling/autopilot_event.hpp"
#include "stores/task_store.hpp"
#include "gateway/server/app_state.hpp"

#include <nlohmann/json.hpp>

namespace vellomar::gateway::handlers {

namespace tasks_family {

using nlohmann::json;
namespace pu = handlers;
using stores::ActivityRow;
using stores::TaskRow;
using stores::TaskStore;

constexpr std::string_view TASK_METHODS_TARGET = "vellomar_gateway::handlers::tasks";
constexpr std::string_view NOT_INITIALIZED = "Task store not initialized";
constexpr auto OPERATOR = auth::AccessLevel::Operator;

// Returns null until a store has been published, so each handler tests it first. The returned
// pointer shares ownership, which keeps the store alive for the rest of the request even if the
// record's pointer changes.
std::shared_ptr<TaskStore> store_of(const MethodCall& call) { return call.records.get<BoardDeps>().tasks.load(); }

// Used where a single card is answered or broadcast, while list uses append_task_row. A field
// added, renamed or dropped here needs the same change there, or the two forms of a card drift
// apart.
json task_row_to_json(const TaskRow& t) {
    json tags = json::array();
    std::string_view rest = t.tags;
    // Tags are stored as one comma-separated string and empty pieces are dropped. For "a,,b" the
    // pieces are "a", "" and "b", giving ["a","b"]; an empty string gives an empty array. Spaces
    // around a tag are kept.
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        auto piece = rest.substr(0, comma);
        if (!piece.empty()) tags.push_back(std::string(piece));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    pu::Members m;
    m.add("assigned_to", t.assigned_to)
        .add("blocked_reason", pu::opt_json(t.blocked_reason))
        .add("completed_at", pu::opt_json(t.completed_at))
        .add("created_at", t.created_at)
        .add("created_by", t.created_by)
        .add("description", t.description)
        .add("id", t.id)
        .add("message_id", pu::opt_json(t.message_id))
        .add("parent_task_id", pu::opt_json(t.parent_task_id))
        .add("priority", t.priority)
        .add("status", t.status)
        .add("tags", std::move(tags))
        .add("title", t.title)
        .add("updated_at", t.updated_at);
    return m.take();
}

// The same object as task_row_to_json, written straight to text.
void append_task_row(std::string& out, const TaskRow& t) {
    pu::ObjectText o(out);
    o.text("assigned_to", t.assigned_to)
        .opt("blocked_reason", t.blocked_reason)
        .opt("completed_at", t.completed_at)
        .text("created_at", t.created_at)
        .text("created_by", t.created_by)
        .text("description", t.description)
        .text("id", t.id)
        .opt("message_id", t.message_id)
        .opt("parent_task_id", t.parent_task_id)
        .text("priority", t.priority)
        .text("status", t.status)
        .key("tags");
    // The object writer has only written the key at this point, so the array is put together by
    // hand, directly after it in the same string. Nothing else may be appended in between.
    out += '[';
    bool first = true;
    std::string_view rest = t.tags;
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        auto piece = rest.substr(0, comma);
        if (!piece.empty()) {
            // The flag changes only when a piece is written, not on every turn of the loop. For
            // ",a" the first piece is empty and skipped, so "a" is still the first element and
            // gets no comma before it.
            if (!first) out += ',';
            first = false;
            pu::append_json_string(out, piece);
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    out += ']';
    o.text("title", t.title).text("updated_at", t.updated_at).close();
}

json activity_row_to_json(const ActivityRow& a) {
    json metadata = nullptr;
    if (a.metadata) {
        // Parsing is told not to throw. Metadata that is not valid JSON becomes null, so one bad
        // row does not fail the whole activity list.
        metadata = json::parse(*a.metadata, nullptr, false);
        if (metadata.is_discarded()) metadata = nullptr;
    }
    return json{{"agent_id", a.agent_id},         {"id", a.id},
                {"metadata", std::move(metadata)}, {"summary", a.summary},
                {"task_id", pu::opt_json(a.task_id)}, {"timestamp", a.timestamp},
                {"type", a.event_type}};
}

void emit_autopilot_event(const MethodCall& call, scheduling::AutopilotEvent event) {
    // Without a published channel the event is dropped and the request carries on; the rules are
    // not needed for a task change to succeed.
    if (auto channel = call.records.get<BoardDeps>().events.load()) channel->send(std::move(event));
}

// Writes the entry (a failure only logged: the task change it reports has happened) and tells
// the dashboards.
void record_activity(const MethodCall& call, TaskStore& store, std::string type, std::string agent_id,
                     std::string task_id, std::string summary) {
    // The entry gets its own id and the current board time, and carries no metadata, so the
    // broadcast shows null there.
    ActivityRow row{core::uuid_v4(), std::move(type), std::move(agent_id), std::move(task_id), std::move(summary),
                    stores::board_now(), std::nullopt};
    if (auto r = store.append_activity(row); !r)
        log::warn(TASK_METHODS_TARGET, "Failed to record task activity: {}", r.error());
    // Sent even when the append failed, so open dashboards can show an entry that a later
    // activity.list does not return.
    server::broadcast_event(call.app, "activity.new", activity_row_to_json(row));
}

Reply list(MethodCall& call) {
    auto store = store_of(call);
    if (!store) return Reply::error(std::string(NOT_INITIALIZED));
    const auto& p = call.params.json();
    // A filter that was not given is passed on as an empty optional, not as an empty string.
    auto rows = store->list_tasks({pu::text(p, "status"), pu::text(p, "agent_id"), pu::text(p, "priority")});
    if (!rows) return Reply::error(fmt::format("list tasks: {}", rows.error()));
    // The reply is written straight to text instead of building a JSON tree for every card first.
    // The brackets opened here are closed after the loop, so an empty board still gives a complete
    // object with an empty array.
    std::string out = "{\"tasks\":[";
    // Room for a typical row, so the text is not moved as it grows.
    out.reserve(rows->size() * 640 + 16);
    for (std::size_t i = 0; i < rows->size(); ++i) {
        if (i > 0) out += ',';
        append_task_row(out, (*rows)[i]);
    }
    out += "]}";
    return Reply::ok_text(std::move(out));
}

// All refusals come before the insert, and everything after it only reports a card that is already
// stored. The order matters: a broadcast sent earlier could announce a task whose insert then
// fails.
Reply create(MethodCall& call) {
    auto store = store_of(call);
    if (!store) return Reply::error(std::string(NOT_INITIALIZED));
    const auto& p = call.params.json();
    auto title = pu::non_empty(p, "title");
    if (!title) return Reply::error("title is required");
    auto assignee = pu::non_empty(p, "assigned_to");
    if (!assignee) return Reply::error("assigned_to is required");
    if (auto refused = pu::refuse_unless(call, *assignee, OPERATOR)) return std::move(*refused);
    std::string tags;
    // Anything but an array is ignored, and so are elements that are not strings: ["x", 3, "y"] is
    // stored as "x,y". The comma is added only once something stands before it.
    if (pu::present(p, "tags") && p["tags"].is_array())
        for (const auto& t : p["tags"])
            if (t.is_string()) tags += (tags.empty() ? "" : ",") + t.get<std::string>();
    auto creator = pu::caller_id(call);
    // Optional fields get their defaults here: an empty description, priority "medium", and
    // "system" as the creator when the caller has no id.
    auto row = TaskRow::make(core::uuid_v4(), *title, pu::text(p, "description").value_or(""),
                             pu::text(p, "priority").value_or("medium"), *assignee, creator.empty() ? "system" : creator);
    row.tags = std::move(tags);
    row.parent_task_id = pu::text(p, "parent_task_id");
    if (auto r = store->insert_task(row); !r) return Reply::error(fmt::format("create task: {}", r.error()));
    log::emit(log::Level::Info, TASK_METHODS_TARGET, "Task created",
              {{"task_id", row.id}, {"assigned_to", row.assigned_to}, {"user", creator}});
    // The broadcast and the autopilot event read this object, so it is moved into the reply only
    // as the last step.
    auto task = task_row_to_json(row);
    server::broadcast_event(call.app, "task.created", task);
    record_activity(call, *store, "task_created", row.assigned_to, row.id, row.title);
    emit_autopilot_event(call, scheduling::AutopilotEvent::task_created(task));
    return Reply::ok(pu::single("task", std::move(task)));
}

// The parameters are passed separately from the call because assign supplies an object of its own.
// Both ways in therefore share the same access checks, broadcasts and events.
Reply update_with(MethodCall& call, const json& p) {
    auto store = store_of(call);
    if (!store) return Reply::error(std::string(NOT_INITIALIZED));
    auto id = pu::non_empty(p, "task_id");
    if (!id) return Reply::error("task_id is required");
    // The result has two layers: the outer one fails when the store could not be read, the inner
    // one is empty when no card has this id. They get different answers, and both must be tested
    // before the card is used.
    auto before = store->get_task(*id);
    if (!before) return Reply::error(fmt::format("update task: {}", before.error()));
    if (!*before) return Reply::error(fmt::format("Task not found: {}", *id));
    // Changing a card is acting on the agent it is assigned to; handing it on, on the new one too.
    if (auto refused = pu::refuse_unless(call, (*before)->assigned_to, OPERATOR)) return std::move(*refused);
    auto new_assignee = pu::text(p, "assigned_to");
    if (new_assignee)
        if (auto refused = pu::refuse_unless(call, *new_assignee, OPERATOR)) return std::move(*refused);
    // Remembered before the update, because the status change event needs the old value as its
    // "from".
    const std::string previous = (*before)->status;

    auto after = store->update_task(*id, p);
    if (!after) return Reply::error(fmt::format("update task: {}", after.error()));
    // Tested again although the card was found above: it can be deleted between the read and the
    // update.
    if (!*after) return Reply::error(fmt::format("Task not found: {}", *id));
    const auto& row = **after;
    log::emit(log::Level::Info, TASK_METHODS_TARGET, "Task updated", {{"task_id", *id}, {"user", pu::caller_id(call)}});
    auto task = task_row_to_json(row);
    server::broadcast_event(call.app, "task.updated", task);
    emit_autopilot_event(call, scheduling::AutopilotEvent::task_updated(task));
    // The requested status is compared with the one read before the update, so a request without a
    // status sends no change event. Going from "blocked" to "done" sends task_updated, then a
    // change event with from "blocked" and to "done", and then records task_completed. Sending
    // "done" to a card already done skips the change event but still records the activity.
    auto status = pu::text(p, "status");
    if (status && *status != previous) {
        scheduling::AutopilotEvent changed;
        changed.kind = scheduling::EventKind::TaskStatusChanged;
        // The event gets its own shared, constant copy, since the original is moved into the reply
        // below while the event may still be in use.
        changed.data = std::make_shared<const json>(task);
        changed.task_id = *id;
        changed.from = previous;
        changed.to = *status;
        emit_autopilot_event(call, std::move(changed));
    }
    if (status && (*status == "blocked" || *status == "done"))
        record_activity(call, *store, *status == "done" ? "task_completed" : "task_blocked", row.assigned_to, *id,
                        row.title);
    return Reply::ok(pu::single("task", std::move(task)));
}

Reply update(MethodCall& call) { return update_with(call, call.params.json()); }

Reply assign(MethodCall& call) {
    const auto& p = call.params.json();
    auto id = pu::non_empty(p, "task_id");
    auto agent_id = pu::non_empty(p, "agent_id");
    if (!id || !agent_id) return Reply::error("task_id and agent_id are required");
    // Only these two members are handed on, so a title or status sent along with tasks.assign does
    // not change the card.
    return update_with(call, json{{"assigned_to", *agent_id}, {"task_id", *id}});
}

Reply remove(MethodCall& call) {
    auto store = store_of(call);
    if (!store) return Reply::error(std::string(NOT_INITIALIZED));
    auto id = pu::non_empty(call.params.json(), "task_id");
    if (!id) return Reply::error("task_id is required");
    // The card is read first because the access check needs its assignee, which the request does
    // not carry.
    auto current = store->get_task(*id);
    if (!current) return Reply::error(fmt::format("remove task: {}", current.error()));
    if (!*current) return Reply::error(fmt::format("Task not found: {}", *id));
    if (auto refused = pu::refuse_unless(call, (*current)->assigned_to, OPERATOR)) return std::move(*refused);
    auto removed = store->delete_task(*id);
    if (!removed) return Reply::error(fmt::format("remove task: {}", removed.error()));
    // The delete reports separately whether a card was there, which covers one removed by another
    // request since the read above.
    if (!*removed) return Reply::error(fmt::format("Task not found: {}", *id));
    log::emit(log::Level::Info, TASK_METHODS_TARGET, "Task removed", {{"task_id", *id}, {"user", pu::caller_id(call)}});
    // Only the id is sent, as the card no longer exists. Unlike create and update, removal records
    // no activity and sends no autopilot event.
    server::broadcast_event(call.app, "task.removed", json{{"task_id", *id}});
    return Reply::ok(json{{"success", true}});
}

Reply activity_list(MethodCall& call) {
    auto store = store_of(call);
    if (!store) return Reply::error(std::string(NOT_INITIALIZED));
    const auto& p = call.params.json();
    // Without a limit the page has 20 entries, and without an offset it starts at the first.
    // Values that are given go to the store without a range check here.
    auto page = store->list_activity(pu::text(p, "agent_id"), pu::text(p, "type"), pu::integer_or(p, "limit", 20),
                                     pu::integer_or(p, "offset", 0));
    if (!page) return Reply::error(fmt::format("list activity: {}", page.error()));
    json events = json::array();
    for (const auto& a : page->activities) events.push_back(activity_row_to_json(a));
    pu::Members out;
    out.add("events", std::move(events)).add("total", page->total);
    return Reply::ok(out.take());
}

// The gate cannot decide on access to an agent, because the agent is known only once the
// parameters or the stored card have been read. The handlers that change cards therefore call
// refuse_unless themselves, and a new one has to do the same.
constexpr Gate OPEN = Gate::none();

constexpr MethodDef ROWS[] = {
    {"activity.list", OPEN, Receives::Params, on_board(activity_list)},
    {"tasks.assign", OPEN, Receives::Both, on_board(assign)},
    {"tasks.create", OPEN, Receives::Both, on_board(create)},
    {"tasks.list", OPEN, Receives::Params, on_board(list)},
    {"tasks.remove", OPEN, Receives::Both, on_board(remove)},
    {"tasks.update", OPEN, Receives::Both, on_board(update)},
};

}  // namespace tasks_family

std::span<const MethodDef> tasks_methods() { return rows_of<tasks_family::ROWS>(); }

}  // namespace vellomar::gateway::handlers
