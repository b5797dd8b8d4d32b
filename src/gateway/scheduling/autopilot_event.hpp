// What the autopilot rules look at: the event, flattened into its fields, the condition language
// that decides whether a rule matches, and the templates an action fills from the fields. Pure
// functions; nothing here keeps state or fails.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vellomar::gateway::scheduling {

enum class EventKind : std::uint8_t {
    TaskCreated,
    TaskUpdated,
    TaskStatusChanged,
    ActivityNew,
    ChannelMessage,
    AgentIdle,
    CronTick,
};

std::string_view kind_name(EventKind kind);

// One event for the rules. Only the members of its kind are meaningful; `data` is the task or
// the activity entry where the kind has one.
struct AutopilotEvent {
    EventKind kind = EventKind::TaskCreated;
    std::shared_ptr<const nlohmann::json> data;
    std::string task_id, from, to;        // task_status_changed
    std::string channel, agent_id, text;  // channel_message (agent_id also agent_idle)
    std::int64_t idle_minutes = 0;        // agent_idle
    std::string now;                      // cron_tick

    static AutopilotEvent task_created(nlohmann::json task);
    static AutopilotEvent task_updated(nlohmann::json task);
    static AutopilotEvent activity_new(nlohmann::json activity);

    // {"event": kind name, and the kind's members}.
    nlohmann::json to_fields() const;
};

// Whether the condition tree holds for the fields. An object with none of `all`, `any` or
// `field` holds: it is what a rule created without conditions stores, and such a rule is meant
// to fire on every event of its kind.
bool evaluate(const nlohmann::json& tree, const nlohmann::json& fields);

// Both as doubles when both are JSON numbers.
std::optional<std::pair<double, double>> number_pair(const nlohmann::json& a, const nlohmann::json& b);

// The value at a dotted path of object keys; none for an empty path, a missing key or a step
// into anything but an object.
std::optional<nlohmann::json> lookup_path_opt(const nlohmann::json& fields, std::string_view path);

// "{path}" replaced by the value found there (texts without quotes, null as nothing, anything
// else as compact JSON); an unclosed "{" and what follows stay as written.
std::string render_template(std::string_view tmpl, const nlohmann::json& fields);

// JSON equality where an integer never equals a floating-point number.
bool json_equal(const nlohmann::json& a, const nlohmann::json& b);

}  // namespace vellomar::gateway::scheduling
