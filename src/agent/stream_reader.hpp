// The one reader of the stream-JSON output of `claude` in print mode, for every route that runs
// it (the chat reply, the dispatched turn, the lightweight call, the terminal chat): the events
// read as they arrive, the rule that picks the answer, the usage and cost, the failure the stream
// names, the counters carried in error texts, and the tool activity reported while it works.
#pragma once

#include "agent/call_outcome.hpp"
#include "agent/progress.hpp"
#include "core/token_usage.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::agent {

using core::TokenUsage;

struct StreamDiagnostics {
    std::uint32_t lines = 0;
    std::uint32_t events = 0;
    std::uint32_t assistant = 0;
    std::uint32_t text_blocks = 0;
    std::uint32_t thinking = 0;
    std::uint32_t tool_use = 0;
    std::uint32_t result_events = 0;
    std::optional<std::string> result_subtype;
    std::optional<std::string> stop_reason;
    std::string last_line;  // first 400 characters of the last counted line

    // One line: "exit=.. lines=.. ... last_line=\"..\" stderr_tail=\"..\"".
    std::string render(std::int32_t exit_code, std::string_view stderr_tail) const;
};

inline constexpr std::size_t TOOL_DETAIL_CHARS = 60;
inline constexpr std::size_t LAST_LINE_CHARS = 400;

// The first of file_path, path, command, pattern, query of the block's input that is text, cut
// to 60 characters.
std::optional<std::string> extract_tool_detail(const nlohmann::json& block);

// The tools a `ToolSearch` block selects ("select:mcp__vellomar__memory_store,…"), each without
// its "mcp__<server>__" prefix and joined by ", "; none for a search by keywords.
std::optional<std::string> tool_search_selection(const nlohmann::json& block);

struct StreamParseResult {
    std::string text;
    std::optional<TokenUsage> usage;
    StreamDiagnostics diagnostics;
    std::optional<double> cost_usd;
};

// Reads a stream one line at a time, as it arrives. After a line that fails the run, failure()
// holds its error text and further lines are ignored.
class StreamReader {
public:
    // Shown every event after the reader took it in, for a caller that draws the run live in
    // its own words.
    using EventObserver = std::function<void(const nlohmann::json& event)>;

    // With a callback, "tool_use" blocks raise ToolUse events (a repeated tool without detail is
    // raised once).
    explicit StreamReader(ProgressCallback progress = nullptr, EventObserver observe = nullptr)
        : progress_(std::move(progress)), observe_(std::move(observe)) {}

    // One line without its line feed; a final carriage return is ignored.
    void feed(std::string_view line);

    const std::string& candidate() const { return candidate_; }
    const std::optional<TokenUsage>& usage() const { return usage_; }
    // The run's own cost, the result's total_cost_usd.
    const std::optional<double>& cost_usd() const { return cost_usd_; }
    const StreamDiagnostics& diagnostics() const { return diagnostics_; }
    // "claude CLI stream error: {}" (without a stderr suffix) with its outcome, once the result
    // said the run failed.
    const std::optional<ModelError>& failure() const { return failure_; }
    // What the stream said of a failure so far: an assistant error comes before its result.
    const RunFacts& facts() const { return facts_; }
    // The failure of a stream that ended after an assistant error but without its result; none
    // otherwise.
    std::optional<ModelError> unfinished_failure(std::string_view stderr_text) const;
    // Whether the failure was a "result" with is_error (the fresh run adds standard error then).
    bool failed_in_result() const { return failed_in_result_; }
    // Whether the line just fed was counted (not blank).
    bool last_counted() const { return last_counted_; }

private:
    void on_event(const nlohmann::json& event);

    ProgressCallback progress_;
    EventObserver observe_;
    std::string candidate_;
    std::optional<TokenUsage> usage_;
    std::optional<double> cost_usd_;
    StreamDiagnostics diagnostics_;
    std::optional<std::string> last_tool_;
    RunFacts facts_;
    std::optional<ModelError> failure_;
    bool failed_in_result_ = false;
    bool last_counted_ = false;
};

// The whole output of a finished run; the text is returned untrimmed (empty when no candidate).
std::expected<StreamParseResult, ModelError> parse_claude_stream_json_complete(std::string_view output);

// The result's total_cost_usd when it is a non-negative number.
std::optional<double> result_cost_usd(const nlohmann::json& result_event);

}  // namespace vellomar::agent
