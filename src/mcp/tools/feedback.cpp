/*
 * Checks a user's feedback signal, builds one log line from it with the current UTC time, and
 * appends that line to the feedback log under the home directory.
 */
#include "mcp/tools/reports.hpp"

#include "core/time.hpp"
#include "stores/feedback_log.hpp"

#include <fmt/core.h>

namespace vellomar::mcp::tools {

ToolResult submit_feedback(ToolContext& ctx, const ToolArgs& args) {
    auto signal = args.text("signal_type");
    auto detail = args.text("detail");
    // An empty string is treated like a missing argument, for both fields.
    if (!signal || signal->empty() || !detail || detail->empty()) return tool_error("Error: signal_type and detail are required");
    if (*signal != "positive" && *signal != "negative" && *signal != "correction")
        return tool_error("Error: signal_type must be positive, negative, or correction");
    // Without an agent_id the feedback is credited to the context's default agent, which the
    // confirmation then names.
    const std::string agent(args.text("agent_id").value_or(ctx.default_agent()));
    namespace log_file = stores::feedback_log;
    const auto line = log_file::user_feedback(agent, *signal, *detail, core::now_utc());
    // The model is told the signal was recorded only when the line is really in the file.
    if (auto appended = log_file::append(ctx.home(), line); !appended)
        return tool_error(fmt::format("Error submitting feedback: Write: {}", appended.error().to_string()));
    return tool_text(fmt::format(
        "Feedback recorded: [{}] for agent '{}'. This will be included in the next evolution reflection.", *signal, agent));
}

}  // namespace vellomar::mcp::tools
