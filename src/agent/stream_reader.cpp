/*
 * Turns the JSON lines of a run into an answer with its usage and cost, or into a ModelError.
 * feed() drops blank lines, counts the others and passes parsed events to on_event(), which acts
 * on their type: a retry notice can fail the run at once, assistant messages bring candidate text
 * and tool activity, and the result settles bill and outcome. Candidate text is overwritten, not
 * joined, so the last text stands unless a non-empty result replaces it. A set failure_ turns
 * later feed() calls into no-ops, so callers check failure() after a line and unfinished_failure()
 * after the last one.
 */
#include "agent/stream_reader.hpp"

#include "core/json_member.hpp"
#include "core/utf8.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

namespace vellomar::agent {

namespace {

// Keeps an unset value apart from an empty text: the first renders as None, the second still gets
// its Some(...) wrapper.
std::string debug_optional(const std::optional<std::string>& v) {
    return v ? fmt::format("Some({})", core::utf8::debug_quoted(*v)) : std::string("None");
}

}  // namespace

std::string StreamDiagnostics::render(std::int32_t exit_code, std::string_view stderr_tail) const {
    // Placeholders are filled by position, so a new counter must go into the format and the
    // argument list at the same place; two swapped counters would still compile.
    return fmt::format(
        "exit={} lines={} events={} assistant={} text_blocks={} thinking={} tool_use={} result_events={} result_subtype={} "
        "stop_reason={} last_line={} stderr_tail={}",
        exit_code, lines, events, assistant, text_blocks, thinking, tool_use, result_events, debug_optional(result_subtype),
        debug_optional(stop_reason), core::utf8::debug_quoted(last_line), core::utf8::debug_quoted(stderr_tail));
}

ProgressEvent ProgressEvent::tool_use(std::string name, std::optional<std::string> detail) {
    ProgressEvent e;
    e.kind = Kind::ToolUse;
    e.tool_name = std::move(name);
    e.detail = std::move(detail);
    return e;
}

std::string ProgressEvent::to_display() const {
    if (kind == Kind::StillWorking) return "⏳ 仍在處理中…";
    // Names match exactly, in the spellings listed; any other tool keeps the general phrase set
    // below.
    const std::string_view t = tool_name;
    std::string_view phrase = "正在使用工具";
    if (t == "Read" || t == "read") phrase = "正在讀取";
    else if (t == "Edit" || t == "edit") phrase = "正在編輯";
    else if (t == "Write" || t == "write") phrase = "正在撰寫";
    else if (t == "Grep" || t == "grep" || t == "search") phrase = "正在搜尋";
    else if (t == "Glob" || t == "glob") phrase = "正在搜尋檔案";
    else if (t == "Bash" || t == "bash") phrase = "正在執行指令";
    // With tool "Read" and detail "a.txt" this gives "⏳ 正在讀取 a.txt…"; without a detail the phrase
    // stands alone.
    return detail ? fmt::format("⏳ {} {}…", phrase, *detail) : fmt::format("⏳ {}…", phrase);
}

std::optional<std::string> extract_tool_detail(const nlohmann::json& block) {
    if (!block.is_object()) return std::nullopt;
    auto input = block.find("input");
    if (input == block.end()) return std::nullopt;
    // The order of the keys is their priority: a search that has both a path and a pattern shows
    // the path.
    for (const char* key : {"file_path", "path", "command", "pattern", "query"})
        if (const auto* v = core::text_member(*input, key)) return std::string(core::utf8::first_chars(*v, TOOL_DETAIL_CHARS));
    return std::nullopt;
}

std::optional<std::string> tool_search_selection(const nlohmann::json& block) {
    const auto* name = core::text_member(block, "name");
    if (name == nullptr || *name != "ToolSearch" || !block.contains("input")) return std::nullopt;
    const auto* query = core::text_member(block["input"], "query");
    if (query == nullptr || !query->starts_with("select:")) return std::nullopt;
    // Seven is the length of "select:", so rest starts at the first tool name.
    std::string_view rest = std::string_view(*query).substr(7);
    std::string names;
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        // Without a comma the length is npos, so substr takes all that is left and the next line
        // ends the loop.
        auto tool = core::utf8::trim(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        // Looking from index 5 skips the underscores of "mcp__" itself. In
        // "mcp__vellomar__memory_store" the next "__" is at 13, so 15 characters go and
        // "memory_store" stays; a name without a second "__" is kept whole.
        if (tool.starts_with("mcp__"))
            if (auto cut = tool.find("__", 5); cut != std::string_view::npos) tool.remove_prefix(cut + 2);
        // Tested after the prefix is cut, so both ",," and a bare "mcp__x__" add neither a name
        // nor a stray separator.
        if (tool.empty()) continue;
        if (!names.empty()) names += ", ";
        names += tool;
    }
    // A selection that names nothing counts as no selection, and on_event() then keeps the detail
    // it took from the input.
    if (names.empty()) return std::nullopt;
    return std::string(core::utf8::first_chars(names, TOOL_DETAIL_CHARS));
}

std::optional<double> result_cost_usd(const nlohmann::json& result_event) {
    auto it = result_event.find("total_cost_usd");
    if (it == result_event.end() || !it->is_number()) return std::nullopt;
    const double cost = it->get<double>();
    // The negated form also turns away NaN, for which cost >= 0.0 is false; cost < 0.0 would let
    // it through.
    if (!(cost >= 0.0)) return std::nullopt;
    return cost;
}

// Gives nothing once failure_ is set, so one failure is not reported twice. The standard error
// text helps choose the outcome but is not put in the message, and usage and cost are left for the
// caller to add.
std::optional<ModelError> StreamReader::unfinished_failure(std::string_view stderr_text) const {
    if (failure_ || !facts_.assistant_error) return std::nullopt;
    return ModelError(fmt::format("claude CLI assistant error: {}", facts_.reason()), classify_run(facts_, stderr_text));
}

void StreamReader::feed(std::string_view line) {
    // Reset before the early returns, so a blank line, or one fed after a failure, reads as not
    // counted.
    last_counted_ = false;
    if (failure_) return;
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (core::utf8::trim(line).empty()) return;
    last_counted_ = true;
    ++diagnostics_.lines;
    // A line of at most 400 bytes has at most 400 characters: no need to count them.
    diagnostics_.last_line.assign(line.size() <= LAST_LINE_CHARS ? line : core::utf8::first_chars(line, LAST_LINE_CHARS));
    // With exceptions off, bad JSON comes back as a discarded value. Such a line has already
    // raised lines and become last_line, so a plain "hello" leaves lines=1 events=0 and can still
    // be seen in the diagnostics.
    auto event = nlohmann::json::parse(line, nullptr, false);
    if (event.is_discarded()) return;
    ++diagnostics_.events;
    on_event(event);
    // Runs after on_event(), so an observer that looks at the reader finds this event included;
    // the event that fails the run is shown too.
    if (observe_) observe_(event);
}

void StreamReader::on_event(const nlohmann::json& event) {
    const auto* type = core::text_member(event, "type");
    if (type == nullptr) return;
    if (*type == "system") {
        // The program reports a retry before it waits for it: on a 429 it would wait out the
        // service's `retry-after`, minutes of silence for the chat. The account is out that long;
        // the walk tries the next one now, and tells the user when this one is back.
        const auto* subtype = core::text_member(event, "subtype");
        auto status = event.find("error_status");
        // Only a retry with the integer status 429 ends the run here; other retries are left to
        // the program and the stream goes on.
        if (subtype == nullptr || *subtype != "api_retry" || status == event.end() || !status->is_number_integer() ||
            status->get<std::int64_t>() != 429)
            return;
        std::optional<std::chrono::milliseconds> delay;
        // A missing, non-numeric, zero or negative delay leaves it unset, and the message then
        // names no time.
        if (auto ms = event.find("retry_delay_ms"); ms != event.end() && ms->is_number() && ms->get<double>() > 0)
            delay = std::chrono::milliseconds(static_cast<std::int64_t>(ms->get<double>()));
        // Seconds are rounded up so that the time told is not too early: 1500 ms gives 2s, and
        // 2000 ms gives 2s as well.
        failure_ = ModelError(delay ? fmt::format("claude CLI stream error: API Error: Request rejected (429), the service takes it again in {}s",
                                                  (delay->count() + 999) / 1000)
                                    : std::string("claude CLI stream error: API Error: Request rejected (429)"),
                              CallOutcome::RateLimit);
        failure_->retry_after = delay;
        return;
    }
    if (*type == "assistant") {
        ++diagnostics_.assistant;
        // The program words an API error as an assistant message with "error", then reports the
        // run in its result: the text is never the answer, and the result says the rest.
        if (event.contains("error")) {
            // Only noted, not yet a failure: the result normally settles it, and
            // unfinished_failure() covers a stream that stops before one. Returning here keeps the
            // error's wording out of candidate_.
            facts_.note(event);
            return;
        }
        auto message = event.find("message");
        if (message == event.end() || !message->is_object()) return;
        if (const auto* stop = core::text_member(*message, "stop_reason")) diagnostics_.stop_reason = *stop;
        // Until the result counts the whole run, the first message's usage stands for it.
        if (!usage_)
            if (auto usage = message->find("usage"); usage != message->end()) usage_ = TokenUsage::from_json(*usage);
        auto content = message->find("content");
        if (content == message->end() || !content->is_array()) return;
        for (const auto& block : *content) {
            const auto* block_type = core::text_member(block, "type");
            if (block_type == nullptr) continue;
            if (*block_type == "text") {
                ++diagnostics_.text_blocks;
                // Each text block replaces the one before: "Let me check" followed by "Done"
                // leaves "Done".
                if (const auto* text = core::text_member(block, "text")) candidate_ = *text;
            } else if (*block_type == "thinking") {
                ++diagnostics_.thinking;
            } else if (*block_type == "tool_use") {
                ++diagnostics_.tool_use;
                // The counter above rises with or without a callback; what follows serves only the
                // display.
                if (!progress_ || !*progress_) continue;
                const auto* name = core::text_member(block, "name");
                std::string tool = name ? *name : std::string("unknown");
                auto detail = extract_tool_detail(block);
                // The tools behind ToolSearch are what the user wants to see, not the search.
                if (auto selected = tool_search_selection(block)) detail = std::move(selected);
                // last_tool_ outlives the message, and text in between does not reset it: two bare
                // "Read" calls in separate messages raise one event, while calls with a detail are
                // all raised.
                if (last_tool_ == tool && !detail) continue;
                // Must be copied before the next line moves tool away.
                last_tool_ = tool;
                (*progress_)(ProgressEvent::tool_use(std::move(tool), std::move(detail)));
            }
        }
        return;
    }
    if (*type != "result") return;
    ++diagnostics_.result_events;
    const auto* subtype = core::text_member(event, "subtype");
    diagnostics_.result_subtype = subtype ? std::optional<std::string>(*subtype) : std::nullopt;
    const auto* result = core::text_member(event, "result");
    // Has to come before the is_error test below, which reads what was noted here.
    facts_.note(event);
    if (auto cost = result_cost_usd(event)) cost_usd_ = cost;
    // The result counts the whole run, a failed one too: what it was billed is booked either way.
    if (auto usage = event.find("usage"); usage != event.end()) usage_ = TokenUsage::from_json(*usage);
    if (facts_.is_error) {
        // No standard error is at hand here, so the outcome rests on the stream's facts alone.
        // Usage and cost were read above so that the failure can carry them.
        failure_ = ModelError(fmt::format("claude CLI stream error: {}", facts_.reason()), classify_run(facts_, {}));
        failure_->usage = usage_;
        failure_->cost_usd = cost_usd_;
        failed_in_result_ = true;
        return;
    }
    // An empty or missing result text keeps the last text block as the answer.
    if (result != nullptr && !result->empty()) candidate_ = *result;
}

std::expected<StreamParseResult, ModelError> parse_claude_stream_json_complete(std::string_view output) {
    StreamReader reader;
    while (!output.empty()) {
        const std::size_t nl = output.find('\n');
        // When no line feed is left, nl is npos and the whole remainder is fed, so a last line
        // without one still counts.
        reader.feed(output.substr(0, nl));
        if (reader.failure()) return std::unexpected(*reader.failure());
        output = nl == std::string_view::npos ? std::string_view{} : output.substr(nl + 1);
    }
    // Without an assistant error, a stream that lacks its result is still returned as a success,
    // with whatever candidate it reached.
    if (auto unfinished = reader.unfinished_failure({})) {
        unfinished->usage = reader.usage();
        unfinished->cost_usd = reader.cost_usd();
        return std::unexpected(std::move(*unfinished));
    }
    return StreamParseResult{reader.candidate(), reader.usage(), reader.diagnostics(), reader.cost_usd()};
}

}  // namespace vellomar::agent
