/*
 * Turns tool arguments into memory engine calls and formats the answers as JSON or plain text.
 * Store, search and read work in the caller's namespace, and the last two also look under an
 * earlier namespace when the context has one; the layer, conversation, pressure and conflict tools
 * use the server's default agent instead. Most handlers follow one order: check arguments, open
 * the engine, run the query, format. Entries written by the store and mood tools both come from
 * new_entry, so they are classified and stamped alike.
 */
#include "mcp/tools/memory.hpp"

#include "core/html.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "core/uuid.hpp"
#include "mcp/limits.hpp"
#include "memory/router.hpp"
#include "memory/sqlite_memory_engine.hpp"
#include "net/jsonrpc.hpp"

#include <nlohmann/json.hpp>

#include <cmath>

namespace vellomar::mcp::tools {

namespace {

constexpr std::string_view MEMORY_TOOLS_TARGET = "vellomar_mcp::tools::memory";

using nlohmann::json;

constexpr std::uint64_t DEFAULT_LIMIT = 10;
// Caps memory_search before its fourfold over-fetch, so one call asks the engine for at most 400
// candidates.
constexpr std::uint64_t MAX_SEARCH_LIMIT = 100;
constexpr std::uint64_t DEFAULT_PRESSURE_HOURS = 24;
// Further back than this the window start would leave the clock's range; the window then
// simply starts at the epoch.
constexpr std::uint64_t MAX_HOURS = 2'000'000;

// An ordinary tool error that also carries a numeric code, here 429 for the quota and 403 for a
// refused read, so a caller need not parse the text.
ToolResult with_code(std::int64_t code, std::string text) {
    ToolResult r = tool_error(std::move(text));
    r.error_code = code;
    return r;
}

// Accepts a comma-separated string or an array of strings; a null pointer or any other JSON type
// gives no tags. Pieces are trimmed and blank ones dropped, so " a, ,b" gives "a" and "b". Array
// items are not split, so ["a,b"] stays one tag, and duplicates are kept.
std::vector<std::string> parse_tags_value(const json* value) {
    std::vector<std::string> out;
    if (!value) return out;
    auto add = [&](std::string_view piece) {
        piece = core::utf8::trim(piece);
        if (!piece.empty()) out.emplace_back(piece);
    };
    if (value->is_string()) {
        std::string_view text = value->get_ref<const std::string&>();
        for (;;) {
            auto comma = text.find(',');
            // Runs before the end test so that the last piece is added too: with no comma left,
            // substr takes all the remaining text.
            add(text.substr(0, comma));
            if (comma == std::string_view::npos) break;
            text.remove_prefix(comma + 1);
        }
    } else if (value->is_array()) {
        for (const auto& item : *value)
            if (item.is_string()) add(item.get_ref<const std::string&>());
    }
    return out;
}

// The one JSON form of an entry, shared by search and read so that both show the same fields. The
// agent id appears as "namespace".
json entry_json(const core::MemoryEntry& e) {
    // JSON has no infinity or NaN, so a non-finite importance is written as an explicit null.
    json importance = std::isfinite(e.importance) ? json(e.importance) : json(nullptr);
    return {{"content", e.content},
            {"created_at", core::to_rfc3339(e.timestamp)},
            {"id", e.id},
            {"importance", importance},
            {"layer", core::debug_name(e.layer)},
            {"namespace", e.agent_id},
            {"source_event", e.source_event},
            {"tags", e.tags}};
}

core::MemoryEntry new_entry(std::string agent, std::string content, std::vector<std::string> tags,
                            std::string_view event_type, std::string source_event) {
    core::MemoryEntry e;
    // Must come before content is moved into the entry below, since the classification reads the
    // text. It sets the layer and the importance together from the content and the event type.
    std::tie(e.layer, e.importance) = memory::classify(content, event_type);
    e.id = core::uuid_v4();
    e.agent_id = std::move(agent);
    e.content = std::move(content);
    e.timestamp = core::now_utc();
    e.tags = std::move(tags);
    e.source_event = std::move(source_event);
    return e;
}

// "2025-03-04 09:05" of the instant in UTC.
std::string minute_text(core::Timestamp t) {
    // floor, not a truncating cast, keeps instants before 1970 right: one minute before the epoch
    // gives day -1 and minute 1439, which prints as 23:59 of the previous day. Truncation would
    // give day 0 and a negative minute.
    auto days = std::chrono::floor<std::chrono::days>(t);
    std::int64_t y;
    unsigned m, d;
    core::civil_from_days(days.time_since_epoch().count(), y, m, d);
    auto mins = std::chrono::duration_cast<std::chrono::minutes>(t - days).count();
    // mins counts from midnight, so 545 splits into 9 and 5 and prints as 09:05.
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", y, m, d, mins / 60, mins % 60);
}

}  // namespace

ToolResult memory_store(ToolContext& ctx, const ToolArgs& args) {
    auto content = args.require("content", "Missing required parameter: content", ToolArgs::Want::NotBlank);
    if (!content) return content.error();
    auto tags = parse_tags_value(args.get("tags"));
    // The lifetime travels as an ordinary tag: ttl_days of 30 adds "ttl:30" after the caller's own
    // tags. Without a usable number no such tag is added.
    if (auto ttl = args.non_negative_int("ttl_days")) tags.push_back(fmt::format("ttl:{}", *ttl));

    // Placed after the content check, so a call without content is turned away before it reaches
    // the quota. The count is kept per client id, which is derived from the namespace.
    if (auto left = ctx.quota().check_and_increment(client_id_from_ns(ctx.ns.ns)); !left)
        return with_code(429, fmt::format("429 Too Many Requests: {}", left.error()));

    auto engine = ctx.memory();
    if (!engine) return tool_error(fmt::format("Error storing memory: {}", engine.error().to_string()));
    // The namespace prefix decides the recorded source, so entries from external clients can be
    // told from internal ones later.
    const bool external = ctx.ns.ns.starts_with("external/");
    auto entry = new_entry(ctx.ns.ns, std::string(*content), std::move(tags), "user_input",
                           external ? "mcp_external" : "mcp_internal");
    if (auto stored = (*engine)->store(ctx.ns.ns, entry); !stored)
        return tool_error(fmt::format("Error storing memory: {}", stored.error().to_string()));

    // The same id is given under both names, which match the two argument names memory_read
    // accepts.
    json payload = {{"id", entry.id},
                    {"memory_id", entry.id},
                    {"namespace", ctx.ns.ns},
                    {"stored_at", core::to_rfc3339(entry.timestamp)}};
    ToolResult r = tool_text(net::dump(payload));
    r.memory_id = entry.id;
    return r;
}

ToolResult memory_search(ToolContext& ctx, const ToolArgs& args) {
    auto query = args.require("query", "Missing required parameter: query", ToolArgs::Want::NotBlank);
    if (!query) return query.error();
    // A missing limit becomes 10 and a limit of 500 becomes 100. A limit of 0 stays 0 and gives an
    // empty result list.
    auto limit = std::min(args.non_negative_int("limit").value_or(DEFAULT_LIMIT), MAX_SEARCH_LIMIT);
    auto filter = parse_tags_value(args.get("tags"));

    auto engine = ctx.memory();
    if (!engine) return tool_error(fmt::format("Error searching memory: {}", engine.error().to_string()));
    // Four times the limit, so the tag filter still has enough candidates.
    std::vector<std::string> keys{ctx.ns.ns};
    // The earlier namespace is searched as well as the current one, so entries stored under it can
    // still be found.
    if (ctx.ns.earlier) keys.push_back(*ctx.ns.earlier);
    auto found = vellomar::memory::search_keys(**engine, keys, *query, limit * 4);
    if (!found) return tool_error(fmt::format("Error searching memory: {}", found.error().to_string()));

    json results = json::array();
    for (const auto& e : *found) {
        if (results.size() >= limit) break;
        // One shared tag is enough to pass, and the comparison is exact, including case. An empty
        // filter lets every candidate through.
        bool pass = filter.empty() || std::ranges::any_of(e.tags, [&](const std::string& t) {
                        return std::ranges::find(filter, t) != filter.end();
                    });
        if (pass) results.push_back(entry_json(e));
    }
    // Read before results is moved into the payload. It counts the entries returned, not all the
    // matches in the store.
    const auto total = results.size();
    return tool_text(net::dump({{"results", std::move(results)}, {"total", total}}));
}

ToolResult memory_read(ToolContext& ctx, const ToolArgs& args) {
    // The presence of "id" decides which argument is read, so a blank "id" is an error even when
    // "memory_id" is filled in.
    auto id = args.get("id") ? args.require("id", "Missing required parameter: id", ToolArgs::Want::NotBlank)
                             : args.require("memory_id", "Missing required parameter: id", ToolArgs::Want::NotBlank);
    if (!id) return id.error();

    auto engine = ctx.memory();
    if (!engine) return tool_error(fmt::format("Error reading memory: {}", engine.error().to_string()));
    // The lookup is bound to the caller's namespace: another client's entry and a missing one
    // answer alike.
    auto found = (*engine)->get_by_id(ctx.ns.ns, *id);
    // The result has three states: an engine error, a clean miss and an entry. Only a clean miss
    // leads to the second lookup; an error from the first is kept and reported below.
    if (found && !*found && ctx.ns.earlier) found = (*engine)->get_by_id(*ctx.ns.earlier, *id);
    if (!found) return tool_error(fmt::format("Error reading memory: {}", found.error().to_string()));
    if (!*found) return with_code(403, fmt::format("403 Forbidden: memory not found or access denied: {}", *id));
    json payload = entry_json(**found);
    payload["access_count"] = (*found)->access_count;
    return tool_text(net::dump(payload));
}

ToolResult memory_search_by_layer(ToolContext& ctx, const ToolArgs& args) {
    auto query = args.require("query", "Error: query is required");
    if (!query) return query.error();
    auto layer = args.require("layer", "Error: layer is required (episodic or semantic)");
    if (!layer) return layer.error();
    auto limit = args.non_negative_int("limit").value_or(DEFAULT_LIMIT);

    auto engine = ctx.memory();
    if (!engine) return tool_error(fmt::format("Error searching memory by layer: {}", engine.error().to_string()));
    // Searches the server's default agent, not the caller's namespace. The layer text goes through
    // parse_memory_layer, while the "none found" answer repeats the caller's own wording.
    auto found = (*engine)->search_layer(ctx.default_agent(), *query, core::parse_memory_layer(*layer), limit);
    if (!found) return tool_error(fmt::format("Error searching memory by layer: {}", found.error().to_string()));
    if (found->empty()) return tool_text(fmt::format("No {} memories found.", *layer));
    std::string text;
    for (const auto& e : *found) {
        if (!text.empty()) text += '\n';
        text += fmt::format("[{}] [{}] {}", minute_text(e.timestamp), core::as_str(e.layer), e.content);
    }
    return tool_text(std::move(text));
}

ToolResult memory_successful_conversations(ToolContext& ctx, const ToolArgs& args) {
    auto topic = args.require("topic", "Error: topic is required");
    if (!topic) return topic.error();
    auto limit = args.non_negative_int("limit").value_or(DEFAULT_LIMIT);

    auto engine = ctx.memory();
    if (!engine) return tool_error(fmt::format("Error searching conversations: {}", engine.error().to_string()));
    auto found = (*engine)->search_successful_conversations(ctx.default_agent(), *topic, limit);
    if (!found) return tool_error(fmt::format("Error searching conversations: {}", found.error().to_string()));
    if (found->empty()) return tool_text("No successful conversations found for this topic.");
    std::string text;
    // The search gives bare content strings, which may span several lines; the "---" line between
    // them shows where one conversation ends and the next begins.
    for (const auto& content : *found) {
        if (!text.empty()) text += "\n---\n";
        text += content;
    }
    return tool_text(std::move(text));
}

ToolResult memory_episodic_pressure(ToolContext& ctx, const ToolArgs& args) {
    auto hours = args.non_negative_int("hours_ago").value_or(DEFAULT_PRESSURE_HOURS);
    auto now = core::now_utc();
    core::Timestamp since = hours > MAX_HOURS ? core::Timestamp{} : now - std::chrono::hours(hours);
    auto engine = ctx.memory();
    // When the engine does not open, the pressure counts as 0.0 and the tool still answers with a
    // normal report.
    double pressure = engine ? (*engine)->episodic_pressure(ctx.default_agent(), since) : 0.0;
    // The comparison is strict, so exactly 10.0 is still below the threshold. It uses the
    // unrounded value: 10.004 prints as 10.00 but reads as above.
    std::string_view status =
        pressure > 10.0 ? "\u26A0 Above threshold \u2014 reflection recommended" : "\u2713 Below threshold";
    return tool_text(fmt::format("Episodic pressure (last {}h): {:.2f}\nThreshold for Meso reflection: 10.0\nStatus: {}",
                                 hours, pressure, status));
}

ToolResult memory_consolidation_status(ToolContext& ctx, const ToolArgs&) {
    auto engine = ctx.memory();
    // Zero stands both for no conflicts and for an engine that did not open.
    std::uint32_t conflicts = engine ? (*engine)->semantic_conflict_count(ctx.default_agent()) : 0;
    std::string status = conflicts > 0
                             ? fmt::format("\u26A0 {} unconsolidated observations \u2014 consolidation recommended", conflicts)
                             : std::string("\u2713 No conflicts detected");
    return tool_text(fmt::format("Semantic conflict count: {}\nHigh-importance episodic memories not yet consolidated "
                                 "into semantic knowledge.\nStatus: {}",
                                 conflicts, status));
}

// The mood defaults to "neutral", and agent_id may name an agent other than the default. Mood
// "calm" with the note "quiet day" is stored as "[mood] calm: quiet day"; without a note only
// "[mood] calm" is stored.
ToolResult log_mood(ToolContext& ctx, const ToolArgs& args) {
    std::string mood(args.text("mood").value_or("neutral"));
    auto note = args.text("note");
    std::string agent(args.text("agent_id").value_or(ctx.default_agent()));
    std::string content = note ? fmt::format("[mood] {}: {}", mood, *note) : fmt::format("[mood] {}", mood);

    auto engine = ctx.memory();
    if (!engine) return tool_error(fmt::format("Error logging mood: {}", engine.error().to_string()));
    // agent and mood are copied, not moved, because the store call and the final message still
    // read them. The second tag is the mood itself, so entries can be filtered by "mood" or by its
    // value.
    auto entry = new_entry(agent, std::move(content), {"mood", mood}, "agent_mood", "agent_mood");
    if (auto stored = (*engine)->store(agent, entry); !stored)
        return tool_error(fmt::format("Error logging mood: {}", stored.error().to_string()));
    return tool_text(fmt::format("Mood '{}' logged for agent '{}'", mood, agent));
}

// Looks nothing up: the reply echoes the query with an empty result list and a total of 0.
ToolResult session_restore_context(ToolContext&, const ToolArgs& args) {
    auto query = args.require("query", "Missing required parameter: query", ToolArgs::Want::AnyText);
    if (!query) return query.error();
    log::info(MEMORY_TOOLS_TARGET, "session_restore_context called");
    // The query text is logged at debug level only; the info line above records just that the call
    // happened.
    log::debug(MEMORY_TOOLS_TARGET, "session_restore_context query content: {}", *query);
    // A fixed shape around the query, written as the tree would dump it: its members sorted.
    constexpr std::string_view NOTE =
        R"({"note":"Search for hidden/archived messages. Results returned when session context is available.","query":)";
    std::string text;
    // The 48 spare bytes cover the fixed tail and the quotes. A query that needs much escaping
    // only makes the string grow.
    text.reserve(NOTE.size() + query->size() + 48);
    text += NOTE;
    // The query is the one variable part, so it alone needs escaping; the text before and after it
    // is already valid JSON.
    core::append_json_string(text, *query);
    text += R"(,"results":[],"total":0})";
    return tool_text(std::move(text));
}

}  // namespace vellomar::mcp::tools
