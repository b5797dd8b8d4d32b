/*
 * Changes one evolution setting in an agent's agent.toml, or prints the current ones. A change
 * passes through a fixed chain: check the id, resolve the directory, take the agent's file lock,
 * read and parse, turn field and value into a typed edit, check permission, apply the edit to a
 * copy of the text, parse that copy as a full agent definition, and only then replace the file. A
 * failure at any step before the write leaves the file as it was. The status call takes no lock
 * and reads through the same agent definition parser.
 */
#include "mcp/tools/reports.hpp"

#include "core/agent_config/agent_config.hpp"
#include "core/agent_file_lock.hpp"
#include "core/fs.hpp"
#include "core/toml.hpp"
#include "core/toml_edit.hpp"
#include "mcp/tools/agents.hpp"
#include "mcp/tools/skills.hpp"

#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <array>
#include <charconv>
#include <optional>
#include <string>
#include <variant>

#include <sys/stat.h>

namespace vellomar::mcp::tools {

namespace {

namespace fs = std::filesystem;

// This list only feeds the error message for an unknown field. A new setting also needs its branch
// in edit_for, which is what accepts or rejects names.
constexpr std::array<std::string_view, 13> EVOLUTION_FIELDS = {
    "gvu_enabled",        "cognitive_memory",    "skill_auto_activate",      "skill_security_scan",
    "max_silence_hours",  "max_gvu_generations", "observation_period_hours", "skill_token_budget",
    "max_active_skills",  "stagnation_enabled",  "stagnation_window_seconds", "stagnation_trigger_threshold",
    "stagnation_action",
};
// Stripped from the tool's field name to get the key in the file: "stagnation_window_seconds" is
// stored as "window_seconds".
constexpr std::string_view STAGNATION_PREFIX = "stagnation_";
constexpr std::string_view STAGNATION_TABLE = "evolution.stagnation_detection";

// Matching is exact and case-sensitive, so "True" or " yes" gives nullopt, which edit_for reports
// as an invalid boolean.
std::optional<bool> read_bool(std::string_view v) {
    if (v == "true" || v == "1" || v == "yes" || v == "on") return true;
    if (v == "false" || v == "0" || v == "no" || v == "off") return false;
    return std::nullopt;
}

// `v` less one leading '+', when what follows is not another sign: from_chars takes only '-'.
std::optional<std::string_view> unplussed(std::string_view v) {
    // "+5" becomes "5" and "-5" passes unchanged. "+-5" has to be refused here, because without
    // its plus it would read as a valid -5.
    if (!v.starts_with('+')) return v;
    v.remove_prefix(1);
    if (v.starts_with('+') || v.starts_with('-')) return std::nullopt;
    return v;
}

// An optional sign and decimal digits, nothing else, within 64 bits.
std::optional<std::int64_t> read_i64(std::string_view v) {
    auto digits = unplussed(v);
    // A lone "+" is empty after stripping and is refused along with the empty string.
    if (!digits || digits->empty()) return std::nullopt;
    std::int64_t out = 0;
    auto [end, ec] = std::from_chars(digits->data(), digits->data() + digits->size(), out);
    // The end check rejects trailing characters: "12h" parses as 12 but stops at the h. A number
    // past 64 bits, such as 9223372036854775808, fails through the error code.
    if (ec != std::errc{} || end != digits->data() + digits->size()) return std::nullopt;
    return out;
}

// Decimal or exponent notation, or the words for infinity and NaN.
std::optional<double> read_f64(std::string_view v) {
    auto body = unplussed(v);
    if (!body || body->empty()) return std::nullopt;
    double out = 0;
    auto [end, ec] = std::from_chars(body->data(), body->data() + body->size(), out);
    // As with integers, the whole text must be consumed, so "1.5x" is refused, and so is a
    // magnitude a double cannot hold, such as 1e400.
    if (ec != std::errc{} || end != body->data() + body->size()) return std::nullopt;
    return out;
}

// One assignment to make in the file. Table and key are views into string constants or the
// caller's field argument, so an Edit must not outlive that argument; the value is owned.
struct Edit {
    std::string_view table;
    std::string_view key;
    core::toml::Value value;
};

// Maps a field name and its text to a typed assignment, or to the error the tool returns. It
// touches no file, so a wrong name or value ends the call before anything is changed.
std::expected<Edit, ToolResult> edit_for(std::string_view field, const std::string& value) {
    using core::toml::Value;
    auto boolean = [&](std::string_view table, std::string_view key) -> std::expected<Edit, ToolResult> {
        auto b = read_bool(value);
        if (!b) return std::unexpected(tool_error(fmt::format("Error: invalid boolean value '{}' \u2014 use true/false", value)));
        return Edit{table, key, Value::boolean(*b)};
    };
    if (field == "gvu_enabled" || field == "cognitive_memory" || field == "skill_auto_activate" || field == "skill_security_scan")
        return boolean("evolution", field);
    if (field == "max_silence_hours" || field == "max_gvu_generations" || field == "observation_period_hours" ||
        field == "skill_token_budget" || field == "max_active_skills") {
        // The integer reading comes first so that "12" is stored as 12 and not 12.0; "1.5" falls
        // through to the float. A whole number too large for 64 bits also becomes a float. Whether
        // the field can hold the result is settled later, when the edited text is parsed again.
        if (auto i = read_i64(value)) return Edit{"evolution", field, Value::integer(*i)};
        if (auto f = read_f64(value)) return Edit{"evolution", field, Value::floating(*f)};
        return std::unexpected(tool_error(fmt::format("Error: invalid numeric value '{}'", value)));
    }
    if (field == "stagnation_enabled") return boolean(STAGNATION_TABLE, "enabled");
    if (field == "stagnation_window_seconds" || field == "stagnation_trigger_threshold") {
        auto i = read_i64(value);
        if (!i) return std::unexpected(tool_error(fmt::format("Error: '{}' requires an integer value, got '{}'", field, value)));
        // Both fields share the integer parsing and differ only in range: a window runs from one
        // minute to seven days in seconds, a threshold from 1 to 1000, with the bounds themselves
        // allowed.
        const bool window = field == "stagnation_window_seconds";
        if (window && (*i < 60 || *i > 604800))
            return std::unexpected(tool_error(fmt::format("Error: stagnation_window_seconds must be 60\u2013604800, got {}", *i)));
        if (!window && (*i < 1 || *i > 1000))
            return std::unexpected(tool_error(fmt::format("Error: stagnation_trigger_threshold must be 1\u20131000, got {}", *i)));
        return Edit{STAGNATION_TABLE, field.substr(STAGNATION_PREFIX.size()), Value::integer(*i)};
    }
    if (field == "stagnation_action") {
        if (value != "log_only" && value != "suppress")
            return std::unexpected(
                tool_error(fmt::format("Error: stagnation_action must be 'log_only' or 'suppress', got '{}'", value)));
        return Edit{STAGNATION_TABLE, "action", Value::text(value)};
    }
    return std::unexpected(tool_error(fmt::format("Error: unknown field '{}'. Valid fields: {}", field, fmt::join(EVOLUTION_FIELDS, ", "))));
}

// The result points into the given table, so it is valid only while the parsed document lives.
// Null means the key is absent.
const core::tree::Node* toml_member(const core::tree::Node& table, std::string_view key) {
    for (const auto& e : table.entries)
        if (e.key == key) return &e.value;
    return nullptr;
}

// The mask drops the file type bits and keeps the permission and special bits: a regular file's
// 0100600 becomes 0600. If stat fails, 0644 is used.
unsigned toml_file_mode(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
}

ToolResult agent_missing(std::string_view id, std::string_view why) {
    return tool_error(fmt::format("Error: agent '{}' not found: {}", id, why));
}

// agents/<id>, joined so that neither the id nor a link under agents/ leads outside it.
std::expected<fs::path, ToolResult> agent_dir_of(const ToolContext& ctx, std::string_view id) {
    auto dir = core::checked_join(ctx.home() / "agents", id);
    if (!dir) return std::unexpected(agent_missing(id, core::to_string(dir.error())));
    return std::move(*dir);
}

}  // namespace

ToolResult evolution_toggle(ToolContext& ctx, const ToolArgs& args) {
    auto id = args.require("agent_id", "Error: agent_id is required");
    if (!id) return std::move(id.error());
    auto field = args.require("field", "Error: field is required");
    if (!field) return std::move(field.error());
    const auto* raw_value = args.get("value");
    if (!raw_value) return tool_error("Error: value is required");
    // Accepts a bare JSON value as well as a string: true becomes "true" and 12 becomes "12", so
    // edit_for has a single text form to parse.
    const std::string value = raw_value->is_string() ? raw_value->get<std::string>()
                                                     : raw_value->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // Checked before the id is used to build a path or take a lock.
    if (!is_safe_path_component(*id)) return tool_error("Error: invalid agent_id (alphanumeric, hyphens, underscores only)");

    auto joined = agent_dir_of(ctx, *id);
    if (!joined) return std::move(joined.error());
    const auto& dir = *joined;
    const auto path = dir / "agent.toml";
    // Every writer of agent.toml takes this lock around its read, edit and write, so no edit is
    // lost between them.
    auto lock = core::AgentFileLock::acquire(dir);
    if (!lock) {
        // Reads the file merely to choose the message: an agent that does not exist is reported as
        // not found, and other lock failures as lock errors.
        auto missing = core::read_bytes(path, core::AGENT_FILE_READ_LIMIT);
        if (!missing) return agent_missing(*id, missing.error().message());
        return tool_error(fmt::format("Error locking agent.toml: {}", lock.error()));
    }
    auto text = core::read_bytes(path, core::AGENT_FILE_READ_LIMIT);
    if (!text) return agent_missing(*id, text.error().message());
    auto doc = core::toml::parse(*text);
    if (!doc) return tool_error(fmt::format("Error parsing agent.toml: {}", doc.error().detail()));

    // Worked out before the permission check, so an invalid field or value is reported first,
    // whoever is asking.
    auto edit = edit_for(*field, value);
    if (!edit) return std::move(edit.error());

    // The text can be valid TOML and still not load as an agent definition; the permission check
    // then receives a null pointer in place of the config.
    const auto target_config = core::AgentConfig::parse(*text);
    // Any accepted spelling of false counts, so "off" and "0" set this just as "false" does. It
    // adds a specific reason to the permission check for this one field.
    const bool disables_scan = *field == "skill_security_scan" && !read_bool(value).value_or(true);
    auto refused = check_may_change_agent(ctx, "change the evolution settings of", *id, target_config ? &*target_config : nullptr,
                                          disables_scan ? std::optional<std::string_view>("only a main agent turns off another agent's skill security scan")
                                                        : std::nullopt);
    if (refused) return std::move(*refused);

    // All edits below go into this copy, so an early return discards them and the file keeps its
    // old content.
    std::string updated = *text;
    // A file with a line like evolution = 1 parses well but has no table to put a key in, so the
    // kind is checked before editing.
    const auto* evolution = toml_member(*doc, "evolution");
    if (evolution && evolution->kind != core::tree::Node::Kind::Table)
        return tool_error("Error: agent.toml holds `evolution` as a value, not a table; nothing was changed");
    // The nested table matters only when the edit goes there; edits to plain evolution keys skip
    // this check.
    if (evolution && edit->table == STAGNATION_TABLE) {
        const auto* stagnation = toml_member(*evolution, "stagnation_detection");
        if (stagnation && stagnation->kind != core::tree::Node::Kind::Table)
            return tool_error("Error: agent.toml holds `evolution.stagnation_detection` as a value, not a table; nothing was changed");
    }
    if (!evolution) {
        // A new [evolution] table needs the two keys every reader of agent.toml requires.
        for (std::string_view required : {"skill_auto_activate", "skill_security_scan"}) {
            auto next = core::toml::set_key(updated, "evolution", required, core::toml::Value::boolean(false));
            if (!next) return tool_error(fmt::format("Error: cannot edit agent.toml: {}; nothing was changed", next.error().detail()));
            updated = std::move(*next);
        }
    }
    // Runs after the required keys are filled in, so when the requested field is one of those two,
    // the requested value replaces the false just written.
    auto next = core::toml::set_key(updated, edit->table, edit->key, edit->value);
    if (!next) return tool_error(fmt::format("Error: cannot edit agent.toml: {}; nothing was changed", next.error().detail()));
    updated = std::move(*next);
    // The agent must still load after the change: a value its definition cannot hold is refused
    // here rather than discovered by the next reader.
    if (auto reread = core::AgentConfig::parse(updated); !reread)
        return tool_error(fmt::format("Error: {}.evolution.{} = {} would leave agent.toml unreadable ({}); nothing was changed",
                                      *id, *field, value, reread.error().detail()));
    // The mode is read from the existing file before the write, so the replacement keeps the
    // permissions the file had.
    if (auto written = core::atomic_write(path, updated, {.mode = toml_file_mode(path)}); !written)
        return tool_error(fmt::format("Error writing agent.toml: {}", written.error().detail()));
    return tool_text(fmt::format("Evolution config updated: {}.evolution.{} = {}\nChanges take effect within 5 minutes (next "
                                 "heartbeat sync) or immediately on restart.",
                                 *id, *field, value));
}

ToolResult evolution_status(ToolContext& ctx, const ToolArgs& args) {
    auto given = args.text("agent_id");
    // A missing and an empty agent_id both mean the default agent. The string is owned because it
    // is used in every message below.
    const std::string id(given && !given->empty() ? *given : std::string_view(ctx.default_agent()));
    if (!is_safe_path_component(id)) return tool_error("Error: invalid agent_id (alphanumeric, hyphens, underscores only)");
    auto dir = agent_dir_of(ctx, id);
    if (!dir) return std::move(dir.error());
    auto text = core::read_bytes(*dir / "agent.toml", core::AGENT_FILE_READ_LIMIT);
    if (!text) return agent_missing(id, text.error().message());
    auto config = core::AgentConfig::parse(*text);
    if (!config) return tool_error(fmt::format("Error parsing agent.toml: {}", config.error().detail()));
    // The figures come from the loaded agent definition and not from the raw TOML, so they are the
    // settings as the parser understands them. A file that does not load gives an error and no
    // partial report.
    const auto& e = config->evolution;
    const auto& s = e.stagnation_detection;
    // The window is shown in seconds and in hours; the cast to double keeps the fraction, so 5400
    // prints as 1.5h.
    return tool_text(fmt::format("Evolution status for agent '{}':\n\n"
                                 "GVU self-play:     {}\n"
                                 "Cognitive memory:  {}\n\n"
                                 "Skill auto-activate:  {}\n"
                                 "Skill security scan:  {}\n"
                                 "Skill token budget:   {}\n"
                                 "Max active skills:    {}\n\n"
                                 "Max silence hours:         {:.1f}\n"
                                 "Max GVU generations:       {}\n"
                                 "Observation period hours:  {:.1f}\n\n"
                                 "Stagnation detection:\n"
                                 "enabled:           {}\n"
                                 "window_seconds:    {} ({:.1f}h)\n"
                                 "trigger_threshold: {}\n"
                                 "action:            {}",
                                 id, e.gvu_enabled, e.cognitive_memory, e.skill_auto_activate, e.skill_security_scan,
                                 e.skill_token_budget, e.max_active_skills, e.max_silence_hours, e.max_gvu_generations,
                                 e.observation_period_hours, s.enabled, s.window_seconds,
                                 static_cast<double>(s.window_seconds) / 3600.0, s.trigger_threshold, core::as_str(s.action)));
}

}  // namespace vellomar::mcp::tools
