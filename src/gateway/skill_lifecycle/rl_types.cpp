/*
 * Translates learning records to and from one line of JSON. Writing builds an ordered tree, so the
 * fields keep a fixed order. Reading has two stages: the text is parsed into a tree while its keys
 * are counted, with a second pass only when a key repeats, and the tree is then read field by
 * field through Reader, which knows each value's place for error messages. Problems found on the
 * way travel as exceptions, and parse_trajectory turns syntax errors and ParseFailure into the
 * text it returns.
 */
#include "gateway/skill_lifecycle/rl_types.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <vector>

namespace vellomar::gateway::skill_lifecycle {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Indexed by the value of TurnRole: to_string looks a name up by it and read_turn casts the
// position found back, so the order must follow the enumerators.
constexpr std::array<std::string_view, 3> ROLE_NAMES = {"agent_action", "environment_feedback", "user_message"};

// Field names of the three record types: a second occurrence of one of them in an object is a
// malformed record, whatever the object.
const std::set<std::string, std::less<>>& known_keys() {
    // A field added to the readers below belongs here too; otherwise a repeat of it would pass and
    // the last value would win.
    static const std::set<std::string, std::less<>> keys = {
        "trajectory_id",      "agent_id",   "model_id",  "turns",   "total_tokens", "outcome_reward",
        "metadata",           "created_at", "role",      "content", "tool_calls",   "token_count",
        "is_agent_generated", "name",       "arguments", "result",  "success"};
    return keys;
}

// With exceptions off, bad or empty text parses to a discarded value, which becomes null here, so
// one unreadable argument, result or metadata value does not stop the record from being written.
ordered_json json_value(const std::string& text) {
    auto v = ordered_json::parse(text, nullptr, false);
    return v.is_discarded() ? ordered_json(nullptr) : v;
}

std::string_view type_name(const json& j) {
    switch (j.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return "boolean";
        case json::value_t::string: return "string";
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        case json::value_t::number_float: return "floating point";
        case json::value_t::number_integer: return "integer";
        case json::value_t::number_unsigned: return "unsigned integer";
        default: return "value";
    }
}

// Thrown by Reader::fail and caught in parse_trajectory; it has no standard base class, so a
// handler for std::exception would not catch it.
struct ParseFailure {
    std::string message;
};

// A place in the tree, held as a chain of links through the parents to the root; the first call of
// the third turn reads as turns[2].tool_calls[0]. A link is a bare pointer, so
// r.at("turns").index(i) may be passed on within one expression but not kept in a variable: the
// Reader in the middle dies at the end of the statement.
class Reader {
public:
    Reader() = default;

    [[noreturn]] void fail(std::string_view what) const {
        const auto where = path();
        throw ParseFailure{fmt::format("{} at {}", what, where.empty() ? std::string("top level") : where)};
    }
    const json& field(const json& obj, std::string_view key) const {
        auto it = obj.find(key);
        if (it == obj.end()) fail(fmt::format("missing field `{}`", key));
        return *it;
    }
    void expect_object(const json& j, std::string_view record) const {
        if (!j.is_object()) fail(fmt::format("invalid type: {}, expected struct {}", type_name(j), record));
    }
    std::string text(const json& obj, std::string_view key) const {
        const auto& v = field(obj, key);
        if (!v.is_string()) fail(fmt::format("invalid type: {}, expected a string for `{}`", type_name(v), key));
        return v.get<std::string>();
    }
    bool boolean(const json& obj, std::string_view key) const {
        const auto& v = field(obj, key);
        if (!v.is_boolean()) fail(fmt::format("invalid type: {}, expected a boolean for `{}`", type_name(v), key));
        return v.get<bool>();
    }
    std::uint64_t unsigned_number(const json& obj, std::string_view key, std::uint64_t max) const {
        const auto& v = field(obj, key);
        // The parser marks a number as unsigned only when it is a whole number without a minus
        // sign that fits 64 bits, so 5 passes while -1, 5.0 and "5" are refused.
        if (!v.is_number_unsigned()) {
            fail(fmt::format("invalid {}: {}, expected an unsigned integer for `{}`", v.is_number() ? "value" : "type",
                             v.dump(), key));
        }
        const auto n = v.get<std::uint64_t>();
        if (n > max) fail(fmt::format("invalid value: {}, expected a number of at most {} for `{}`", n, max, key));
        return n;
    }
    // The place is spelled out only for a failure: a valid record, the usual case, never pays
    // for it. A child refers to its parent, which lives on the caller's stack meanwhile.
    Reader at(std::string_view part) const { return Reader(this, part, NO_INDEX); }
    Reader index(std::size_t i) const { return Reader(this, {}, i); }

private:
    static constexpr std::size_t NO_INDEX = std::numeric_limits<std::size_t>::max();
    Reader(const Reader* parent, std::string_view part, std::size_t index) : parent_(parent), part_(part), index_(index) {}
    std::string path() const {
        // Built from the root down: an index follows its parent directly, a name follows a dot
        // unless it comes first, and the root adds nothing, which fail shows as top level.
        std::string out = parent_ ? parent_->path() : std::string();
        if (index_ != NO_INDEX) {
            out += fmt::format("[{}]", index_);
        } else if (!part_.empty()) {
            if (!out.empty()) out += '.';
            out += part_;
        }
        return out;
    }
    const Reader* parent_ = nullptr;
    std::string_view part_;
    std::size_t index_ = NO_INDEX;
};

ToolCallRecord read_tool_call(const json& j, const Reader& r) {
    r.expect_object(j, "ToolCallRecord");
    ToolCallRecord call;
    call.name = r.text(j, "name");
    // Arguments and result may be any JSON value and are kept as JSON text, so a string keeps its
    // quotes; to_json_line parses the text back.
    call.arguments = r.field(j, "arguments").dump();
    call.result = r.field(j, "result").dump();
    call.success = r.boolean(j, "success");
    return call;
}

RLTurn read_turn(const json& j, const Reader& r) {
    r.expect_object(j, "RLTurn");
    RLTurn turn;
    const auto role = r.text(j, "role");
    auto it = std::find(ROLE_NAMES.begin(), ROLE_NAMES.end(), role);
    if (it == ROLE_NAMES.end()) {
        r.fail(fmt::format(
            "unknown variant `{}`, expected one of `agent_action`, `environment_feedback`, `user_message`", role));
    }
    turn.role = static_cast<TurnRole>(it - ROLE_NAMES.begin());
    turn.content = r.text(j, "content");
    // A missing field and null both leave tool_calls unset, while an empty array sets it to an
    // empty list; to_json_line keeps the two apart as null and [].
    if (auto calls = j.find("tool_calls"); calls != j.end() && !calls->is_null()) {
        if (!calls->is_array())
            r.fail(fmt::format("invalid type: {}, expected a sequence for `tool_calls`", type_name(*calls)));
        turn.tool_calls.emplace();
        for (std::size_t i = 0; i < calls->size(); ++i)
            turn.tool_calls->push_back(read_tool_call((*calls)[i], r.at("tool_calls").index(i)));
    }
    // The limit makes the cast to 32 bits exact: 4294967296 is refused rather than wrapped to 0.
    turn.token_count =
        static_cast<std::uint32_t>(r.unsigned_number(j, "token_count", std::numeric_limits<std::uint32_t>::max()));
    turn.is_agent_generated = r.boolean(j, "is_agent_generated");
    return turn;
}

// Unknown keys are ignored, and the first field to fail, in the order read here, gives the
// message.
RLTrajectory read_trajectory(const json& j) {
    const Reader r;
    r.expect_object(j, "RLTrajectory");
    RLTrajectory t;
    t.trajectory_id = r.text(j, "trajectory_id");
    t.agent_id = r.text(j, "agent_id");
    t.model_id = r.text(j, "model_id");
    const auto& turns = r.field(j, "turns");
    if (!turns.is_array()) r.fail(fmt::format("invalid type: {}, expected a sequence for `turns`", type_name(turns)));
    for (std::size_t i = 0; i < turns.size(); ++i) t.turns.push_back(read_turn(turns[i], r.at("turns").index(i)));
    t.total_tokens = r.unsigned_number(j, "total_tokens", std::numeric_limits<std::uint64_t>::max());
    const auto& reward = r.field(j, "outcome_reward");
    if (!reward.is_number())
        r.fail(fmt::format("invalid type: {}, expected f64 for `outcome_reward`", type_name(reward)));
    t.outcome_reward = reward.get<double>();
    const auto& metadata = r.field(j, "metadata");
    if (!metadata.is_object())
        r.fail(fmt::format("invalid type: {}, expected a map for `metadata`", type_name(metadata)));
    // The tree sorts object keys, so metadata comes out ordered by key, not as it stood in the
    // line.
    for (const auto& [key, value] : metadata.items()) t.metadata.emplace_back(key, value.dump());
    const auto created = r.text(j, "created_at");
    auto when = core::parse_rfc3339(created);
    if (!when) r.fail(fmt::format("invalid value: `{}`, expected an RFC 3339 timestamp for `created_at`", created));
    t.created_at = *when;
    return t;
}

// The plain tree reader, counting the keys it reads: a text that repeats a key gives a tree with
// fewer members than that, since the last occurrence replaces the earlier.
struct KeyCountingDom : nlohmann::detail::json_sax_dom_parser<json> {
    explicit KeyCountingDom(json& root) : nlohmann::detail::json_sax_dom_parser<json>(root, true) {}
    // Hides the base method rather than overriding it: sax_parse is a template over the handler's
    // type and so calls this one directly.
    bool key(json::string_t& k) {
        ++keys;
        return nlohmann::detail::json_sax_dom_parser<json>::key(k);
    }
    std::size_t keys = 0;
};

// Without recursion: a line may nest arrays as deep as it likes in a key nobody reads.
std::size_t member_count(const json& root) {
    std::size_t n = 0;
    std::vector<const json*> pending{&root};
    while (!pending.empty()) {
        const json* j = pending.back();
        pending.pop_back();
        if (!j->is_structured()) continue;
        // Arrays add nothing themselves but are entered for the objects inside them:
        // {"a":[{"b":1}]} counts 2.
        if (j->is_object()) n += j->size();
        for (const auto& v : *j)
            if (v.is_structured()) pending.push_back(&v);
    }
    return n;
}

// The first field name of the records read twice in one object, if any.
std::optional<std::string> repeated_known_key(std::string_view text) {
    // One set for each object open at the moment, the innermost last; with a single set, the role
    // of a second turn would look like a repeat.
    std::vector<std::set<std::string>> seen;
    std::optional<std::string> duplicate;
    json::parser_callback_t watch = [&](int, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::object_start)
            seen.emplace_back();
        else if (event == json::parse_event_t::object_end) {
            if (!seen.empty()) seen.pop_back();
        } else if (event == json::parse_event_t::key && !seen.empty() && parsed.is_string()) {
            const auto& key = parsed.get_ref<const std::string&>();
            // The insert comes first so that every key is recorded. A repeat matters only for a
            // known name, wherever it stands: name twice inside metadata is reported, an unknown
            // key twice is not.
            if (!seen.back().insert(key).second && known_keys().contains(key) && !duplicate) duplicate = key;
        }
        return true;
    };
    // Only what the callback saw matters; the parsed value is dropped.
    [[maybe_unused]] const auto parsed = json::parse(text, watch);
    return duplicate;
}

}  // namespace

// at throws std::out_of_range for a value beyond the three names.
std::string_view to_string(TurnRole role) { return ROLE_NAMES.at(static_cast<std::size_t>(role)); }

std::string to_json_line(const RLTrajectory& trajectory) {
    ordered_json turns = ordered_json::array();
    for (const auto& turn : trajectory.turns) {
        ordered_json calls = nullptr;
        if (turn.tool_calls) {
            calls = ordered_json::array();
            for (const auto& c : *turn.tool_calls) {
                calls.push_back(ordered_json{{"name", c.name},
                                             {"arguments", json_value(c.arguments)},
                                             {"result", json_value(c.result)},
                                             {"success", c.success}});
            }
        }
        turns.push_back(ordered_json{{"role", to_string(turn.role)},
                                     {"content", turn.content},
                                     {"tool_calls", std::move(calls)},
                                     {"token_count", turn.token_count},
                                     {"is_agent_generated", turn.is_agent_generated}});
    }
    ordered_json metadata = ordered_json::object();
    for (const auto& [key, value] : trajectory.metadata) metadata[key] = json_value(value);
    // JSON has no NaN or infinity, so such a reward is written as null.
    ordered_json reward =
        std::isfinite(trajectory.outcome_reward) ? ordered_json(trajectory.outcome_reward) : ordered_json(nullptr);
    // Dumped without indentation and with line feeds inside strings escaped, the record stays on
    // one line, which readers that split at line feeds depend on.
    ordered_json out{{"trajectory_id", trajectory.trajectory_id},
                     {"agent_id", trajectory.agent_id},
                     {"model_id", trajectory.model_id},
                     {"turns", std::move(turns)},
                     {"total_tokens", trajectory.total_tokens},
                     {"outcome_reward", std::move(reward)},
                     {"metadata", std::move(metadata)},
                     {"created_at", core::to_rfc3339(trajectory.created_at, core::SecondsFormat::AutoSi, true)}};
    // Text that is not UTF-8 must not cost the record: such bytes become U+FFFD.
    return out.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

std::expected<RLTrajectory, std::string> parse_trajectory(std::string_view text) {
    json j;
    try {
        KeyCountingDom dom(j);
        // Throws parse_error on bad syntax, text left over after the value included, since the
        // handler was made with exceptions on.
        json::sax_parse(text, &dom);
        // Fewer members than keys read: some object repeats a key. Rare enough to read the text
        // again, watching each object's keys, to tell whether the repeat is one that matters.
        if (dom.keys != member_count(j)) {
            // For example {"x":1,"x":2} reads 2 keys but leaves 1 member; x is no known field, so
            // the repeat is let through with 2 as its value.
            if (auto duplicate = repeated_known_key(text)) return std::unexpected(fmt::format("duplicate field `{}`", *duplicate));
        }
    } catch (const json::parse_error& e) {
        return std::unexpected(std::string(e.what()));
    }
    try {
        return read_trajectory(j);
    } catch (const ParseFailure& e) {
        return std::unexpected(e.message);
    }
}

}  // namespace vellomar::gateway::skill_lifecycle
