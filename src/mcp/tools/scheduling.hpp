// The scheduling tools: recurring cron tasks in <home>/cron_tasks.db and one-shot reminders in
// <home>/reminders.jsonl. They write the stores the gateway's schedulers read and send the
// gateway no signal; a change is seen at the schedulers' next pass. Work that would run as
// another agent needs the caller's permission (check_may_schedule_for).
#pragma once

#include "mcp/tool.hpp"

#include <optional>
#include <string>

namespace vellomar::mcp::tools {

// The host's IANA zone name when the zone database knows it: TZ, then the /etc/localtime link,
// then /etc/timezone.
std::optional<std::string> detect_local_timezone();

ToolResult schedule_task(ToolContext& ctx, const ToolArgs& args);
ToolResult list_cron_tasks(ToolContext& ctx, const ToolArgs& args);
ToolResult update_cron_task(ToolContext& ctx, const ToolArgs& args);
ToolResult delete_cron_task(ToolContext& ctx, const ToolArgs& args);
ToolResult pause_cron_task(ToolContext& ctx, const ToolArgs& args);
ToolResult create_reminder(ToolContext& ctx, const ToolArgs& args);
ToolResult list_reminders(ToolContext& ctx, const ToolArgs& args);
ToolResult cancel_reminder(ToolContext& ctx, const ToolArgs& args);

}  // namespace vellomar::mcp::tools
