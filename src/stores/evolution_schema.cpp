/*
 * Turns audit events into JSON lines and back, and checks them. Two name tables, indexed by enum
 * value, serve both directions: as_str looks a name up by position and find_name searches for the
 * position of a name. parse_line reads the fields through the shared record reader, so its error
 * messages match those of other records, then parses the line a second time to get the metadata.
 * Neither to_json_line nor parse_line calls validate, so rules such as a generation of at least 1
 * hold only where a caller checks them.
 */
#include "stores/evolution_schema.hpp"

#include "core/json_tree.hpp"
#include "core/record_io.hpp"
#include "core/time.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>

namespace vellomar::stores::evolution {

namespace {

// Entry i is the name of the enumerator with value i, so the order must follow AuditEventType:
// SignalSuppressed is 4 and names[4] is "signal_suppressed". A swapped pair would still compile
// but label events wrongly. The names are also stored in the audit lines, so renaming one makes
// parse_line refuse the lines already written.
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

// Ordered like Outcome, for the same reason: Throttled is 5 and names[5] is "throttled". The
// reliability queries compare with the literal 'success', so that name must change in both places
// or in neither.
constexpr std::array<std::string_view, 11> OUTCOME_NAMES = {
    "success", "failure",  "suppressed", "blocked",   "warned",    "throttled",
    "pending", "approved", "rejected",   "triggered", "recovered",
};

// The match is exact and case-sensitive. The cast from index to enum is right only while the table
// keeps the order of the enumerators.
template <class E, std::size_t N>
std::optional<E> find_name(const std::array<std::string_view, N>& names, std::string_view name) {
    for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == name) return static_cast<E>(i);
    }
    return std::nullopt;
}

// The shared reader messages, so an audit line fails as any other record does.
std::string missing(std::string_view key) { return core::record::missing_field(key, core::tree::Node{}, {}); }

// The string node exists only to carry the offending value into the shared message function, which
// takes a node and not text.
std::string unknown(std::string_view value, std::span<const std::string_view> names) {
    core::tree::Node n;
    n.kind = core::tree::Node::Kind::String;
    n.text = std::string(value);
    return core::record::unknown_variant(n, names, {});
}

// The root of each field's path. Fields refer to it by address, so it lives at namespace scope and
// not inside a function.
const core::record::KeyPath LINE_ROOT{};

// A text field of the line; a missing one is none unless required.
std::expected<std::optional<std::string>, std::string> text_field(const core::tree::Node& line, std::string_view key,
                                                                  bool required) {
    // The tree treats a null member as absent, so a null skill_id reads as none and a null
    // agent_id fails as missing.
    const auto* value = core::record::find(line, key);
    if (value == nullptr) {
        if (required) return std::unexpected(missing(key));
        return std::nullopt;
    }
    std::string text;
    // A value that is present but not text is an error even for an optional field; a numeric
    // skill_id fails the line and is not dropped.
    if (auto f = core::record::read_text(*value, text, core::record::KeyPath{&LINE_ROOT, key})) {
        return std::unexpected(std::move(*f));
    }
    return std::optional<std::string>(std::move(text));
}

std::expected<std::string, std::string> required_text(const core::tree::Node& line, std::string_view key) {
    auto text = text_field(line, key, true);
    if (!text) return std::unexpected(std::move(text.error()));
    // The second dereference relies on required being true above: a missing field has already come
    // back as an error, so the optional holds a value.
    return std::move(**text);
}

template <class E, std::size_t N>
std::expected<E, std::string> required_name(const core::tree::Node& line, std::string_view key,
                                            const std::array<std::string_view, N>& names) {
    auto text = required_text(line, key);
    if (!text) return std::unexpected(std::move(text.error()));
    auto value = find_name<E>(names, *text);
    if (!value) return std::unexpected(unknown(*text, names));
    return *value;
}

}  // namespace

// The index is not bounds-checked, so t must be one of the declared enumerators. The same goes for
// the Outcome form.
std::string_view as_str(AuditEventType t) { return EVENT_TYPE_NAMES[static_cast<std::size_t>(t)]; }
std::string_view as_str(Outcome o) { return OUTCOME_NAMES[static_cast<std::size_t>(o)]; }

std::optional<AuditEventType> parse_event_type(std::string_view name) {
    return find_name<AuditEventType>(EVENT_TYPE_NAMES, name);
}
std::optional<Outcome> parse_outcome(std::string_view name) { return find_name<Outcome>(OUTCOME_NAMES, name); }

// Leaves skill_id, generation and trigger_signal absent and the metadata an empty object. Nothing
// is validated here, so an empty agent_id is accepted until validate is called.
AuditEvent AuditEvent::now(AuditEventType type, std::string agent_id, Outcome outcome) {
    AuditEvent e;
    e.timestamp = core::to_rfc3339(core::now_utc());
    e.event_type = type;
    e.agent_id = std::move(agent_id);
    e.outcome = outcome;
    return e;
}

// Callable only on a temporary or moved event, for chains such as
// AuditEvent::now(...).with_skill_id(...). It returns a reference to that same object, so store
// the result in an AuditEvent within the same expression; a reference kept longer would outlive
// the temporary.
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
        // dump throws on invalid UTF-8 before the assignment takes place, so metadata_json keeps
        // its old text until the handler replaces it.
        metadata_json = metadata.dump();
    } catch (const nlohmann::json::exception&) {
        // Text that is not UTF-8 cannot be written as JSON; escaped rather than lost.
        metadata_json = metadata.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
}

std::optional<std::string> validate(const AuditEvent& event) {
    if (event.agent_id.empty()) return "agent_id must not be empty";
    if (event.timestamp.empty()) return "timestamp must not be empty";
    if (!core::parse_rfc3339(event.timestamp)) {
        return fmt::format("timestamp is not valid RFC3339: {}", "input is not a date-time with an offset");
    }
    // The range is checked before the event type, so a suppressed signal with generation 0 gets
    // the range message and one with generation 3 gets the reserved message. An absent generation
    // passes for every type.
    if (event.generation) {
        if (*event.generation <= 0) return fmt::format("generation must be >= 1, got {}", *event.generation);
        if (event.event_type == AuditEventType::SignalSuppressed) {
            return "signal_suppressed events must not carry a generation (P1 reserved)";
        }
    }
    return std::nullopt;
}

std::expected<std::string, std::string> to_json_line(const AuditEvent& event) {
    try {
        // ordered_json keeps insertion order, so the order of these assignments is the key order
        // of the line.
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
        // Compact output escapes line feeds inside strings, so an event stays on one physical
        // line, as a format of one record per line needs.
        return j.dump();
    } catch (const nlohmann::json::exception& e) {
        // Reached both for metadata_json that does not parse and for text that is not UTF-8.
        return std::unexpected(std::string(e.what()));
    }
}

std::expected<AuditEvent, std::string> parse_line(std::string_view line) {
    // The event's own keys may not repeat; its metadata is the producer's and keeps the last.
    auto parsed = core::json_tree::parse(
        line, [](const core::record::KeyPath& object, std::string_view) { return object.parent == nullptr; });
    if (!parsed) return std::unexpected(parsed.error().detail());
    const auto& j = *parsed;
    // Valid JSON that is not an object, such as an array or a bare number, is refused before any
    // field lookup.
    if (j.kind != core::tree::Node::Kind::Table) {
        return std::unexpected(core::record::invalid_type(j, "struct AuditEvent", LINE_ROOT));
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

    auto skill = text_field(j, "skill_id", false);
    if (!skill) return std::unexpected(std::move(skill.error()));
    e.skill_id = std::move(*skill);

    // The full 64-bit range is accepted, so 0 and negative generations parse; validate is what
    // refuses them.
    if (const auto* g = core::record::find(j, "generation")) {
        std::int64_t generation = 0;
        if (auto f = core::record::read_integer(*g, core::record::I64_NAME, INT64_MIN, INT64_MAX, generation,
                                                core::record::KeyPath{&LINE_ROOT, "generation"})) {
            return std::unexpected(std::move(*f));
        }
        e.generation = generation;
    }

    auto outcome = required_name<Outcome>(j, "outcome", OUTCOME_NAMES);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    e.outcome = *outcome;

    auto trigger = text_field(j, "trigger_signal", false);
    if (!trigger) return std::unexpected(std::move(trigger.error()));
    e.trigger_signal = std::move(*trigger);

    // The metadata is kept as the text of its value, null included, so it comes from the parsed
    // value rather than the tree (where a null member is absent). The line is valid JSON by now.
    const auto value = nlohmann::json::parse(line.begin(), line.end(), nullptr, false);
    // A null metadata is found here and kept as the text "null"; only a line without the key
    // counts as missing.
    auto meta = value.is_object() ? value.find("metadata") : value.end();
    if (value.is_discarded() || meta == value.end()) return std::unexpected(missing("metadata"));
    // Written anew and not copied from the line, so spacing is dropped and keys are sorted: {"b":
    // 1, "a": 2} becomes {"a":2,"b":1}.
    e.metadata_json = meta->dump();
    return e;
}

std::optional<std::string> validate_stagnation_detection(const core::StagnationDetectionConfig& config) {
    // With both settings at 0 only the window is reported; the threshold message appears once the
    // window is fixed.
    if (config.window_seconds == 0) return "stagnation_detection.window_seconds must be >= 1 (got 0)";
    if (config.trigger_threshold == 0) return "stagnation_detection.trigger_threshold must be >= 1 (got 0)";
    return std::nullopt;
}

}  // namespace vellomar::stores::evolution
