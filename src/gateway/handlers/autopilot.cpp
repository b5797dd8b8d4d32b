// The dashboard's autopilot rules and their history in autopilot.db. The engine reads the rules
// afresh for every event, so an edit here takes effect from the next event without a signal.
#include "core/log.hpp"
#include "core/uuid.hpp"
#include "gateway/handlers/board_deps.hpp"
#include "gateway/handlers/method.hpp"
#include "gateway/handlers/params_util.hpp"
#include "stores/autopilot_store.hpp"

#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <array>

namespace vellomar::gateway::handlers {

namespace autopilot_family {

using nlohmann::json;
namespace pu = handlers;
using stores::AutopilotRuleRow;
using stores::AutopilotStore;

// Serves the rule and history calls over one store. A handler takes the store from the board
// record, refuses when there is none, checks the parameters, makes a single store call and turns
// the rows into JSON. Conditions and actions live in the store as JSON text: create and update
// write that text, and replies parse it back. Checks run before the store call, so a refused
// request changes nothing, and successful edits are logged after it.
constexpr std::string_view AUTOPILOT_METHODS_TARGET = "vellomar_gateway::handlers::autopilot";
constexpr std::string_view NOT_INITIALIZED = "Autopilot store not initialized";

// The names a rule may carry as its trigger, compared exactly and with case. The array size is
// written out: raised without a name to fill it, it would leave an empty entry, and an empty
// trigger would then be accepted.
constexpr std::array<std::string_view, 7> TRIGGER_EVENTS = {"task_created",   "task_updated",    "task_status_changed",
                                                            "activity_new",   "channel_message", "agent_idle",
                                                            "cron_tick"};

// One kind of action and the fields it can't do without. The first `count` slots of `required`
// hold names; the rest are filler, and reading them as names would demand a field called "".
struct ActionKind {
    std::string_view type;
    std::array<std::string_view, 3> required;
    std::size_t count;
};
// A new kind with more than three required fields needs the array in ActionKind widened first.
constexpr ActionKind ACTION_KINDS[] = {
    {"notify", {"channel", "chat_id", "text"}, 3},
    {"delegate", {"target_agent", "prompt", ""}, 2},
    {"run_skill", {"target_agent", "skill_name", ""}, 2},
};

// The shared pointer is loaded once per call, so the handler keeps the same store alive to its end
// even if the record is given another one meanwhile. None means the store did not open.
std::shared_ptr<AutopilotStore> store_of(const MethodCall& call) { return call.records.get<BoardDeps>().rules.load(); }

// One line of JSON without indentation. Invalid UTF-8 becomes the replacement character; with the
// default handler dump would throw on it.
std::string compact(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// The refusal text, or none when the event is known: a value here means failure. For "task_done"
// the text quotes that name and then lists the accepted ones.
std::optional<std::string> invalid_trigger_event(std::string_view event) {
    for (auto known : TRIGGER_EVENTS)
        if (known == event) return std::nullopt;
    return fmt::format("unknown trigger_event '{}'; must be one of: {}", event, fmt::join(TRIGGER_EVENTS, ", "));
}

// Same convention as invalid_trigger_event: none means the action is good. The first missing field
// decides the message, so {"type": "delegate", "target_agent": "a"} passes slot 0, fails slot 1
// and gives "action.prompt is required for type 'delegate'". Fields beyond the required ones are
// not looked at and get stored too.
std::optional<std::string> invalid_action(const json& action) {
    if (!action.is_object()) return std::string("action must be a JSON object");
    auto type = pu::text(action, "type");
    if (!type) return std::string("action.type is required");
    for (const auto& kind : ACTION_KINDS) {
        if (kind.type != *type) continue;
        for (std::size_t i = 0; i < kind.count; ++i)
            if (!pu::non_empty(action, kind.required[i]))
                return fmt::format("action.{} is required for type '{}'", kind.required[i], *type);
        return std::nullopt;
    }
    return fmt::format("unknown action.type '{}'", *type);
}

// Text that does not parse yields {} instead of an exception, so one damaged rule can't fail a
// whole listing. Valid JSON of another kind, such as an array, comes back as it is.
json parsed_or_empty(const std::string& text) {
    auto j = json::parse(text, nullptr, false);
    return j.is_discarded() ? json::object() : j;
}

// The wire form of a rule, shared by list, create and update so that the dashboard gets the same
// fields from each.
json rule_to_json(const AutopilotRuleRow& r) {
    return json{{"action", parsed_or_empty(r.action)},
                {"conditions", parsed_or_empty(r.conditions)},
                {"created_at", r.created_at},
                {"enabled", r.enabled},
                {"id", r.id},
                {"last_triggered_at", pu::opt_json(r.last_triggered_at)},
                {"name", r.name},
                {"trigger_count", r.trigger_count},
                {"trigger_event", r.trigger_event}};
}

Reply list(MethodCall& call) {
    auto store = store_of(call);
    if (!store) return Reply::error(std::string(NOT_INITIALIZED));
    auto rules = store->list_rules();
    if (!rules) return Reply::error(fmt::format("list autopilot: {}", rules.error()));
    json out = json::array();
    for (const auto& r : *rules) out.push_back(rule_to_json(r));
    return Reply::ok(json{{"rules", std::move(out)}});
}

// Adds a rule that starts enabled. Without a trigger it gets task_created, and without conditions
// {}; an action has no usable default, since the {} put in its place is refused for lacking a
// type.
Reply create(MethodCall& call) {
    auto store = store_of(call);
    if (!store) return Reply::error(std::string(NOT_INITIALIZED));
    const auto& p = call.params.json();
    auto name = pu::non_empty(p, "name");
    if (!name) return Reply::error("name is required");
    auto trigger = pu::text(p, "trigger_event").value_or("task_created");
    if (auto bad = invalid_trigger_event(trigger)) return Reply::error(std::move(*bad));
    const json conditions = pu::present(p, "conditions") ? p["conditions"] : json::object();
    const json action = pu::present(p, "action") ? p["action"] : json::object();
    if (auto bad = invalid_action(action)) return Reply::error(std::move(*bad));
    AutopilotRuleRow row;
    row.id = core::uuid_v4();
    row.name = *name;
    row.enabled = true;
    row.trigger_event = std::move(trigger);
    row.conditions = compact(conditions);
    row.action = compact(action);
    row.created_at = stores::board_now();
    if (auto r = store->insert_rule(row); !r) return Reply::error(fmt::format("create autopilot rule: {}", r.error()));
    log::emit(log::Level::Info, AUTOPILOT_METHODS_TARGET, "Autopilot rule created",
              {{"rule_id", row.id}, {"trigger_event", row.trigger_event}, {"user", pu::caller_id(call)}});
    // The reply is built from the row just inserted, not read back; fields not set above show the
    // row type's defaults.
    return Reply::ok(json{{"rule", rule_to_json(row)}});
}

// Changes only the fields that were sent: the others stay unset in `changes`. Trigger and action
// pass the same checks as in create. An action is replaced whole, so it must carry its type and
// required fields even when a single one differs.
Reply update(MethodCall& call) {
    auto store = store_of(call);
    if (!store) return Reply::error(std::string(NOT_INITIALIZED));
    const auto& p = call.params.json();
    auto id = pu::non_empty(p, "rule_id");
    if (!id) return Reply::error("rule_id is required");
    stores::AutopilotRuleChanges changes;
    changes.trigger_event = pu::text(p, "trigger_event");
    if (changes.trigger_event)
        if (auto bad = invalid_trigger_event(*changes.trigger_event)) return Reply::error(std::move(*bad));
    if (pu::present(p, "action")) {
        if (auto bad = invalid_action(p["action"])) return Reply::error(std::move(*bad));
        changes.action = compact(p["action"]);
    }
    changes.name = pu::text(p, "name");
    // A value that is not a boolean is passed over and leaves `enabled` unset; get<bool>() would
    // throw on it.
    if (pu::present(p, "enabled") && p["enabled"].is_boolean()) changes.enabled = p["enabled"].get<bool>();
    if (pu::present(p, "conditions")) changes.conditions = compact(p["conditions"]);
    auto rule = store->update_rule(*id, changes);
    // Two layers to unwrap: the outer one fails when the store does, the inner one is empty when
    // no rule has this id.
    if (!rule) return Reply::error(fmt::format("update rule: {}", rule.error()));
    if (!*rule) return Reply::error(fmt::format("Rule not found: {}", *id));
    // A request with nothing but the id still answers with the rule, but leaves no log line.
    if (!changes.empty())
        log::emit(log::Level::Info, AUTOPILOT_METHODS_TARGET, "Autopilot rule updated",
                  {{"rule_id", *id}, {"user", pu::caller_id(call)}});
    return Reply::ok(json{{"rule", rule_to_json(**rule)}});
}

Reply remove(MethodCall& call) {
    auto store = store_of(call);
    if (!store) return Reply::error(std::string(NOT_INITIALIZED));
    auto id = pu::non_empty(call.params.json(), "rule_id");
    if (!id) return Reply::error("rule_id is required");
    auto removed = store->remove_rule(*id);
    if (!removed) return Reply::error(fmt::format("remove rule: {}", removed.error()));
    // The store call succeeded but removed nothing, so a second removal of the same id ends here
    // and is not logged as an edit.
    if (!*removed) return Reply::error(fmt::format("Rule not found: {}", *id));
    log::emit(log::Level::Info, AUTOPILOT_METHODS_TARGET, "Autopilot rule removed",
              {{"rule_id", *id}, {"user", pu::caller_id(call)}});
    return Reply::ok(json{{"success", true}});
}

// Past runs, 20 at most unless `limit` says otherwise. `rule_id` is optional here, unlike in
// update and remove, and is handed to the store without checking that such a rule exists.
Reply history(MethodCall& call) {
    auto store = store_of(call);
    if (!store) return Reply::error(std::string(NOT_INITIALIZED));
    const auto& p = call.params.json();
    auto rows = store->list_history(pu::text(p, "rule_id"), pu::integer_or(p, "limit", 20));
    if (!rows) return Reply::error(fmt::format("autopilot history: {}", rows.error()));
    json entries = json::array();
    for (const auto& h : *rows)
        entries.push_back(json{{"details", pu::opt_json(h.details)},
                               {"id", h.id},
                               {"result", h.result},
                               {"rule_id", h.rule_id},
                               {"rule_name", h.rule_name},
                               {"triggered_at", h.triggered_at}});
    return Reply::ok(json{{"entries", std::move(entries)}});
}

constexpr Gate ADMIN = Gate::admin();

// Every row takes the admin gate, reads included. The on_board wrapper goes with store_of: these
// handlers read the board record, which is filled only after the ready flag.
constexpr MethodDef ROWS[] = {
    {"autopilot.create", ADMIN, Receives::Both, on_board(create)},
    {"autopilot.history", ADMIN, Receives::Params, on_board(history)},
    {"autopilot.list", ADMIN, Receives::Nothing, on_board(list)},
    {"autopilot.remove", ADMIN, Receives::Both, on_board(remove)},
    {"autopilot.update", ADMIN, Receives::Both, on_board(update)},
};

}  // namespace autopilot_family

std::span<const MethodDef> autopilot_methods() { return rows_of<autopilot_family::ROWS>(); }

}  // namespace vellomar::gateway::handlers
