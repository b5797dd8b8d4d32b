/*
 * Turns audit events into single JSON lines and back, and checks them. Event types and outcomes
 * travel as names from two tables in which a name's position is its enum value. An event starts in
 * AuditEvent::now, gains optional fields through the with_ methods and set_metadata, and goes out
 * through to_json_line; parse_line is the way back in. Metadata is carried as JSON text and is
 * parsed again only when the line is written. Neither to_json_line nor parse_line calls validate,
 * so its rules hold only where a caller runs it.
 */
#include "gateway/evolution/schema.hpp"

#include "agent/json_read.hpp"
#include "core/record_io.hpp"
#include "core/time.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <array>

namespace vellomar::gateway::evolution {

namespace {

// The order must match the enumerators of AuditEventType, because as_str indexes with the enum
// value and find_name casts the index back. "security_scan" at index 2 stands for the enumerator
// of value 2. A new event type needs its name at the same position and a larger array size;
// inserting one in the middle alone would rename those after it.
constexpr std::array<std::string_view, 17> EVENT_TYPE_NAMES = {
    "skill_activate",
    "skill_deactivate",
    "security_scan",
    "gvu_generation",
    "signal_suppressed",
    "skill_graduate",
    "governance_violation",
    "governance_approval_requested",
    "governance_approval_decided",
    "governance_policy_changed",
    "governance_quota_reset",
    "durability_retry_attempt",
    "durability_retry_exhausted",
    "durability_circuit_opened",
    "durability_circuit_recovered",
    "durability_checkpoint_saved",
    "durability_dlq_replayed",
};

// Bound to Outcome by position in the same way: "success" is value 0 and "recovered" is value 10.
constexpr std::array<std::string_view, 11> OUTCOME_NAMES = {
    "success", "failure",  "suppressed", "blocked",   "warned",    "throttled",
    "pending", "approved", "rejected",   "triggered", "recovered",
};

// Linear search by exact, case-sensitive match. The index found becomes the enum value, so E has
// to be numbered from 0 without gaps, and E must be named by the caller since no argument carries
// it.
template <class E, std::size_t N>
std::optional<E> find_name(const std::array<std::string_view, N>& names, std::string_view name) {
    for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == name) return static_cast<E>(i);
    }
    return std::nullopt;
}

// The shared reader messages, so an audit line fails as any other record does.
std::string missing(std::string_view key) { return core::record::missing_field(key, core::tree::Node{}, {}); }

// The shared message builder takes a tree node, so the offending text is wrapped in a string node;
// the table goes along as the list of names.
std::string unknown(std::string_view value, std::span<const std::string_view> names) {
    core::tree::Node n;
    n.kind = core::tree::Node::Kind::String;
    n.text = std::string(value);
    return core::record::unknown_variant(n, names, {});
}

// An absent key and an explicit null both give an empty optional, which matches the null that
// to_json_line writes for an unset field. Any other value goes through json_read::text, and its
// error is passed on.
std::expected<std::optional<std::string>, std::string> optional_text(const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::nullopt;
    auto text = agent::json_read::text(*it, key);
    if (!text) return std::unexpected(std::move(text.error()));
    return std::optional<std::string>(std::move(*text));
}

// Only absence is reported as missing here. A null counts as present and goes to json_read::text
// like any other value.
std::expected<std::string, std::string> required_text(const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end()) return std::unexpected(missing(key));
    return agent::json_read::text(*it, key);
}

// Fails in two steps with different messages: first when the key is missing or not readable as
// text, then when the text is not in the table.
template <class E, std::size_t N>
std::expected<E, std::string> required_name(const nlohmann::json& j, const char* key,
                                            const std::array<std::string_view, N>& names) {
    auto text = required_text(j, key);
    if (!text) return std::unexpected(std::move(text.error()));
    auto value = find_name<E>(names, *text);
    if (!value) return std::unexpected(unknown(*text, names));
    return *value;
}

}  // namespace

// The index is not range-checked, so the value must be a real enumerator; one cast from an
// arbitrary number would read outside the table.
std::string_view as_str(AuditEventType t) { return EVENT_TYPE_NAMES[static_cast<std::size_t>(t)]; }
std::string_view as_str(Outcome o) { return OUTCOME_NAMES[static_cast<std::size_t>(o)]; }

std::optional<AuditEventType> parse_event_type(std::string_view name) {
    return find_name<AuditEventType>(EVENT_TYPE_NAMES, name);
}
std::optional<Outcome> parse_outcome(std::string_view name) { return find_name<Outcome>(OUTCOME_NAMES, name); }

// The optional fields stay at their defaults. The time is written in RFC 3339 form, the form
// validate asks for.
AuditEvent AuditEvent::now(AuditEventType type, std::string agent_id, Outcome outcome) {
    AuditEvent e;
    e.timestamp = core::to_rfc3339(core::now_utc());
    e.event_type = type;
    e.agent_id = std::move(agent_id);
    e.outcome = outcome;
    return e;
}

// Callable only on an rvalue, for chaining straight after now(). The result refers to the same
// object, so it must be moved into a variable within the same expression; a reference kept to a
// temporary would dangle.
AuditEvent&& AuditEvent::with_skill_id(std::string skill) && {
    skill_id = std::move(skill);
    return std::move(*this);
}

AuditEvent&& AuditEvent::with_trigger_signal(std::string signal) && {
    trigger_signal = std::move(signal);
    return std::move(*this);
}

void AuditEvent::set_metadata(const nlohmann::json& metadata) {
    try {
        metadata_json = metadata.dump();
    } catch (const nlohmann::json::exception&) {
        // Text that is not UTF-8 cannot be written as JSON; escaped rather than lost.
        metadata_json = metadata.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
}

// Returns the first fault found, or nothing when the event passes. The emptiness test on the
// timestamp comes before the parse so that an empty one gets its own message.
std::optional<std::string> validate(const AuditEvent& event) {
    if (event.agent_id.empty()) return "agent_id must not be empty";
    if (event.timestamp.empty()) return "timestamp must not be empty";
    if (!core::parse_rfc3339(event.timestamp)) {
        return fmt::format("timestamp is not valid RFC3339: {}", "input is not a date-time with an offset");
    }
    // An unset generation is fine for every type. The range is tested first: a signal_suppressed
    // event with generation 0 gets the range message, and with generation 1 the one about its
    // type.
    if (event.generation) {
        if (*event.generation <= 0) return fmt::format("generation must be >= 1, got {}", *event.generation);
        if (event.event_type == AuditEventType::SignalSuppressed) {
            return "signal_suppressed events must not carry a generation (P1 reserved)";
        }
    }
    return std::nullopt;
}

// Writes all eight keys each time, with null for unset optionals, in the order assigned here
// because ordered_json keeps insertion order. dump() without an indent escapes line breaks inside
// strings, so the result is one line; the closing newline is left to the caller. Metadata that is
// not valid JSON, or text that is not UTF-8, throws inside and comes back as the error.
std::expected<std::string, std::string> to_json_line(const AuditEvent& event) {
    try {
        nlohmann::ordered_json j;
        j["timestamp"] = event.timestamp;
        j["event_type"] = as_str(event.event_type);
        j["agent_id"] = event.agent_id;
        j["skill_id"] = event.skill_id ? nlohmann::ordered_json(*event.skill_id) : nullptr;
        j["generation"] = event.generation ? nlohmann::ordered_json(*event.generation) : nullptr;
        j["outcome"] = as_str(event.outcome);
        j["trigger_signal"] = event.trigger_signal ? nlohmann::ordered_json(*event.trigger_signal) : nullptr;
        // Parsed into the sorted json so nested objects come out in key order whatever the producer wrote.
        j["metadata"] = nlohmann::json::parse(event.metadata_json);
        return j.dump();
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// Stops at the first fault and returns no partly filled event. Keys other than the eight fields
// are not looked up here.
std::expected<AuditEvent, std::string> parse_line(std::string_view line) {
    auto top_level_only = [](const std::vector<std::string>& path, std::string_view) { return path.empty(); };
    auto parsed = agent::json_read::parse(line, top_level_only);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    const auto& j = *parsed;
    if (!j.is_object()) {
        return std::unexpected(fmt::format("invalid type: {}, expected struct AuditEvent", agent::json_read::type_name(j)));
    }
    AuditEvent e;
    // Keys in declaration order, so the first fault reported is the first field's.
    auto ts = required_text(j, "timestamp");
    if (!ts) return std::unexpected(std::move(ts.error()));
    e.timestamp = std::move(*ts);

    auto type = required_name<AuditEventType>(j, "event_type", EVENT_TYPE_NAMES);
    if (!type) return std::unexpected(std::move(type.error()));
    e.event_type = *type;

    auto agent = required_text(j, "agent_id");
    if (!agent) return std::unexpected(std::move(agent.error()));
    e.agent_id = std::move(*agent);

    auto skill = optional_text(j, "skill_id");
    if (!skill) return std::unexpected(std::move(skill.error()));
    e.skill_id = std::move(*skill);

    if (auto g = j.find("generation"); g != j.end() && !g->is_null()) {
        // The library stores non-negative integers as unsigned, so one above INT64_MAX has to be
        // caught before the signed read would wrap it: 9223372036854775808 is refused. A float
        // such as 1.0 is refused too, while -5 passes here and is left to validate.
        if (!g->is_number_integer() || (g->is_number_unsigned() && g->get<std::uint64_t>() > INT64_MAX)) {
            return std::unexpected(fmt::format("invalid type: {}, expected i64 for key `generation`",
                                               agent::json_read::type_name(*g)));
        }
        e.generation = g->get<std::int64_t>();
    }

    auto outcome = required_name<Outcome>(j, "outcome", OUTCOME_NAMES);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    e.outcome = *outcome;

    auto trigger = optional_text(j, "trigger_signal");
    if (!trigger) return std::unexpected(std::move(trigger.error()));
    e.trigger_signal = std::move(*trigger);

    // The key must be there, but its value may be of any JSON type; a null is kept as the text
    // "null".
    auto meta = j.find("metadata");
    if (meta == j.end()) return std::unexpected(missing("metadata"));
    e.metadata_json = meta->dump();
    return e;
}

// Refuses zero in either setting and reports the window first when both are zero.
std::optional<std::string> validate_stagnation_detection(const core::StagnationDetectionConfig& config) {
    if (config.window_seconds == 0) return "stagnation_detection.window_seconds must be >= 1 (got 0)";
    if (config.trigger_threshold == 0) return "stagnation_detection.trigger_threshold must be >= 1 (got 0)";
    return std::nullopt;
}

}  // namespace vellomar::gateway::evolution
