/*
 * Gives events a common JSON form and holds the small language that rules use on it. to_fields
 * flattens an event into one object, evaluate walks a condition tree over that object down to
 * single comparisons, and render_template fills the placeholders of a text from it. Conditions and
 * templates both find values through lookup_path_opt, so a dotted path means the same in either.
 * The functions keep no state, and a missing field is an ordinary result, not an error.
 */
#include "gateway/scheduling/autopilot_event.hpp"

#include <nlohmann/json.hpp>

namespace vellomar::gateway::scheduling {

namespace {

using nlohmann::json;

// A leaf without "op" means "eq", and one without "value" compares with null. A leaf that is no
// object, or that has no text in "field", leaves the path empty and so does not hold.
bool holds_leaf(const json& leaf, const json& fields) {
    std::string field;
    std::string op = "eq";
    json value;
    if (leaf.is_object()) {
        if (auto it = leaf.find("field"); it != leaf.end() && it->is_string()) field = it->get<std::string>();
        if (auto it = leaf.find("op"); it != leaf.end() && it->is_string()) op = it->get<std::string>();
        if (auto it = leaf.find("value"); it != leaf.end()) value = *it;
    }
    auto actual = lookup_path_opt(fields, field);
    // A missing field fails every operator, "neq" and "not_in" included. A field that is present
    // but null goes on to the comparison.
    if (!actual) return false;
    auto in_array = [](const json& arr, const json& v) {
        for (const auto& e : arr)
            if (json_equal(e, v)) return true;
        return false;
    };
    if (op == "eq") return json_equal(*actual, value);
    if (op == "neq") return !json_equal(*actual, value);
    if (op == "gt" || op == "gte" || op == "lt" || op == "lte") {
        // Ordering works on doubles, so an integer can be compared with a fraction: 3 is "gt" 2.5.
        // Text that looks like a number is not converted, and the leaf fails.
        auto nums = number_pair(*actual, value);
        if (!nums) return false;
        auto [a, b] = *nums;
        if (op == "gt") return a > b;
        if (op == "gte") return a >= b;
        if (op == "lt") return a < b;
        return a <= b;
    }
    if (op == "in") return value.is_array() && in_array(value, *actual);
    // A value that is not an array contains nothing, so "not_in" holds for it while "in" does not.
    if (op == "not_in") return !value.is_array() || !in_array(value, *actual);
    // On an array this looks for an equal element, on a string for a case-sensitive substring; an
    // empty substring is found in every string.
    if (op == "contains") {
        if (actual->is_array()) return in_array(*actual, value);
        if (actual->is_string() && value.is_string())
            return actual->get_ref<const std::string&>().find(value.get_ref<const std::string&>()) != std::string::npos;
        return false;
    }
    // An unknown operator makes the leaf false, so a misspelled one does not hold.
    return false;
}

}  // namespace

// These names are compared with a rule's trigger_event and appear as the "event" field, so
// changing one stops the rules that use the old name from matching.
std::string_view kind_name(EventKind kind) {
    switch (kind) {
    case EventKind::TaskCreated: return "task_created";
    case EventKind::TaskUpdated: return "task_updated";
    case EventKind::TaskStatusChanged: return "task_status_changed";
    case EventKind::ActivityNew: return "activity_new";
    case EventKind::ChannelMessage: return "channel_message";
    case EventKind::AgentIdle: return "agent_idle";
    case EventKind::CronTick: return "cron_tick";
    }
    return "";
}

AutopilotEvent AutopilotEvent::task_created(json task) {
    AutopilotEvent e;
    e.kind = EventKind::TaskCreated;
    e.data = std::make_shared<const json>(std::move(task));
    return e;
}

// Reuses task_created to store the payload, so the kind has to be overwritten afterwards.
AutopilotEvent AutopilotEvent::task_updated(json task) {
    auto e = task_created(std::move(task));
    e.kind = EventKind::TaskUpdated;
    return e;
}

AutopilotEvent AutopilotEvent::activity_new(json activity) {
    auto e = task_created(std::move(activity));
    e.kind = EventKind::ActivityNew;
    return e;
}

// The keys set here are the first pieces of the paths that rules can use, such as "task.status" or
// "idle_minutes". Renaming one makes existing conditions and placeholders miss their value.
json AutopilotEvent::to_fields() const {
    json f = json::object();
    f["event"] = kind_name(kind);
    // An event without a payload yields a null field, not a missing one: "task" is then found as
    // null, while "task.status" is not found.
    const json payload = data ? *data : json();
    switch (kind) {
    case EventKind::TaskCreated:
    case EventKind::TaskUpdated: f["task"] = payload; break;
    case EventKind::TaskStatusChanged:
        f["task_id"] = task_id;
        f["from"] = from;
        f["to"] = to;
        f["task"] = payload;
        break;
    case EventKind::ActivityNew: f["activity"] = payload; break;
    case EventKind::ChannelMessage:
        f["channel"] = channel;
        f["agent_id"] = agent_id;
        f["text"] = text;
        break;
    case EventKind::AgentIdle:
        f["agent_id"] = agent_id;
        f["idle_minutes"] = idle_minutes;
        break;
    case EventKind::CronTick: f["now"] = now; break;
    }
    return f;
}

// Stricter than the library's own comparison, which treats 1 and 1.0 as equal; here an integer
// never equals a float. Arrays and objects are walked by hand so that the rule also holds for
// nested numbers.
bool json_equal(const json& a, const json& b) {
    if (a.is_number() && b.is_number()) {
        if (a.is_number_float() != b.is_number_float()) return false;
        return a == b;
    }
    // Numbers are handled before this check because the library gives signed and unsigned integers
    // different types, and 5 must equal 5 in either.
    if (a.type() != b.type()) return false;
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!json_equal(a[i], b[i])) return false;
        return true;
    }
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        // Key order does not matter. With equal sizes, finding each key of a in b is enough.
        for (auto it = a.begin(); it != a.end(); ++it) {
            auto other = b.find(it.key());
            if (other == b.end() || !json_equal(*it, *other)) return false;
        }
        return true;
    }
    return a == b;
}

bool evaluate(const json& tree, const json& fields) {
    if (tree.is_null()) return true;
    if (tree.is_object()) {
        if (auto all = tree.find("all"); all != tree.end() && all->is_array()) {
            for (const auto& t : *all)
                if (!evaluate(t, fields)) return false;
            return true;
        }
        if (auto any = tree.find("any"); any != tree.end() && any->is_array()) {
            for (const auto& t : *any)
                if (evaluate(t, fields)) return true;
            return false;
        }
        // An object with none of the three keys, such as {}, sets no condition and holds.
        if (!tree.contains("all") && !tree.contains("any") && !tree.contains("field")) return true;
    }
    return holds_leaf(tree, fields);
}

std::optional<std::pair<double, double>> number_pair(const json& a, const json& b) {
    if (!a.is_number() || !b.is_number()) return std::nullopt;
    return std::pair{a.get<double>(), b.get<double>()};
}

// For "task.status" the first round steps into "task" and the second returns its "status". Only
// objects can be entered, so array elements have no path, and neither does a key that itself
// contains a dot.
std::optional<json> lookup_path_opt(const json& fields, std::string_view path) {
    if (path.empty()) return std::nullopt;
    const json* at = &fields;
    for (;;) {
        auto dot = path.find('.');
        auto piece = path.substr(0, dot);
        if (!at->is_object()) return std::nullopt;
        auto it = at->find(piece);
        if (it == at->end()) return std::nullopt;
        at = &*it;
        if (dot == std::string_view::npos) break;
        path.remove_prefix(dot + 1);
    }
    return *at;
}

// With a task titled "Ship", "New: {task.title}!" becomes "New: Ship!". Strings go in without
// quotes, other values as JSON, and null or unknown paths as nothing. Inserted text is not scanned
// again, so braces inside a value stay as they are.
std::string render_template(std::string_view tmpl, const json& fields) {
    std::string out;
    for (;;) {
        auto open = tmpl.find('{');
        if (open == std::string_view::npos) {
            out += tmpl;
            return out;
        }
        // The nearest closing brace ends the placeholder, and there is no escape for a literal
        // pair. An opening brace that is never closed is copied along with the rest of the text.
        auto close = tmpl.find('}', open + 1);
        if (close == std::string_view::npos) {
            out += tmpl;
            return out;
        }
        out += tmpl.substr(0, open);
        auto value = lookup_path_opt(fields, tmpl.substr(open + 1, close - open - 1)).value_or(json());
        if (value.is_string()) out += value.get_ref<const std::string&>();
        else if (!value.is_null()) out += value.dump(-1, ' ', false, json::error_handler_t::replace);
        tmpl.remove_prefix(close + 1);
    }
}

}  // namespace vellomar::gateway::scheduling
