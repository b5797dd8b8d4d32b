#include "mcp/catalogue.hpp"

#include "mcp/tools/agents.hpp"
#include "mcp/tools/compression.hpp"
#include "mcp/tools/channel_settings.hpp"
#include "mcp/tools/identity.hpp"
#include "mcp/tools/inference.hpp"
#include "mcp/tools/llamafile.hpp"
#include "mcp/tools/memory.hpp"
#include "mcp/tools/model_hub.hpp"
#include "mcp/tools/messaging.hpp"
#include "mcp/tools/models.hpp"
#include "mcp/tools/odoo.hpp"
#include "mcp/tools/program.hpp"
#include "mcp/tools/reports.hpp"
#include "mcp/tools/scheduling.hpp"
#include "mcp/tools/shared_wiki.hpp"
#include "mcp/tools/skills.hpp"
#include "mcp/tools/computer_use.hpp"
#include "mcp/tools/speech.hpp"
#include "mcp/tools/tasks.hpp"
#include "mcp/tools/web_search.hpp"
#include "mcp/tools/wiki.hpp"
#include "net/jsonrpc.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <unordered_map>
#include <utility>
#include <fmt/core.h>

namespace vellomar::mcp {

namespace {

constexpr ToolParam SEND_MESSAGE_PARAMS[] = {
    {"channel", "Channel type (telegram, line, discord)", true},
    {"chat_id", "Chat/group ID", true},
    {"text", "Message text", true},
};
constexpr ToolParam SEND_PHOTO_PARAMS[] = {
    {"channel", "Channel type", true},
    {"chat_id", "Chat/group ID", true},
    {"url_or_path", "URL or file path of the photo", true},
};
constexpr ToolParam SEND_STICKER_PARAMS[] = {
    {"chat_id", "Chat/group ID", true},
    {"sticker_id", "LINE sticker ID", true},
};
constexpr ToolParam WEB_SEARCH_PARAMS[] = {
    {"query", "Search query", true},
};
constexpr ToolParam SEND_TO_AGENT_PARAMS[] = {
    {"agent_id", "Target agent ID", true},
    {"prompt", "Prompt/task for the agent", true},
};
constexpr ToolParam LOG_MOOD_PARAMS[] = {
    {"mood", "Mood label (e.g. happy, tired, neutral)", true},
    {"note", "Optional note", false},
};
constexpr ToolParam SCHEDULE_TASK_PARAMS[] = {
    {"cron", "Cron expression (5 fields '* * * * *' minute-precision, or 6 fields with seconds). Evaluated in `cron_timezone` when set, otherwise UTC. For Asia/Taipei (UTC+8), '0 9 * * *' with cron_timezone='Asia/Taipei' fires at 09:00 Taipei time daily.", true},
    {"task", "Task prompt / description sent to the target agent when the cron fires. Write it as an instruction the agent will follow (e.g., 'Run daily competitive research and post findings to @Orsel').", true},
    {"name", "Human-readable task name for listing / pausing / deleting later (e.g., 'korrin-pm-daily-research').", true},
    {"agent_id", "Target agent that will execute the task (e.g. 'korrin-pm', 'vellomar-tl'). Defaults to 'default' if omitted — explicit is strongly recommended.", false},
    {"notify_channel", "Optional: channel type to auto-deliver the task result to ('discord', 'telegram', 'line', 'slack', 'whatsapp', 'feishu', 'webchat'). When set with notify_chat_id, the response is sent to that channel after a successful run.", false},
    {"notify_chat_id", "Optional: chat / channel / room ID on the notify platform. Required when notify_channel is set.", false},
    {"notify_thread_id", "Optional: Discord thread ID. Only used when notify_channel='discord' and the result should land in a specific thread.", false},
    {"cron_timezone", "Optional: IANA timezone name for interpreting the cron expression (e.g. 'Asia/Taipei', 'America/New_York'). Omit to auto-detect the host system's local timezone (v1.8.25+). Pass 'UTC' to force UTC evaluation explicitly.", false},
};
constexpr ToolParam LIST_CRON_TASKS_PARAMS[] = {
    {"agent_id", "Filter by agent ID (default: calling agent)", false},
    {"enabled_only", "Only show enabled tasks (default: false)", false},
};
constexpr ToolParam UPDATE_CRON_TASK_PARAMS[] = {
    {"id", "Task ID to update", false},
    {"name", "Task name to update (used if id is omitted)", false},
    {"cron", "New cron expression", false},
    {"task", "New task description/prompt", false},
    {"new_name", "Rename the task", false},
};
constexpr ToolParam DELETE_CRON_TASK_PARAMS[] = {
    {"id", "Task ID to delete", false},
    {"name", "Task name to delete (used if id is omitted)", false},
};
constexpr ToolParam PAUSE_CRON_TASK_PARAMS[] = {
    {"id", "Task ID", false},
    {"name", "Task name (used if id is omitted)", false},
    {"enabled", "Set to true to resume, false to pause (default: false)", false},
};
constexpr ToolParam CREATE_REMINDER_PARAMS[] = {
    {"time", "When to trigger: relative (5m, 2h, 1d, 1h30m) or absolute ISO 8601 (2026-04-07T15:00:00+08:00)", true},
    {"message", "Message text to send (required for direct mode)", true},
    {"channel", "Channel type (telegram, line, discord)", true},
    {"chat_id", "Chat/group/channel ID to send the reminder to", true},
    {"mode", "Delivery mode: 'direct' (default, zero cost) or 'agent_callback' (wakes agent with prompt)", false},
    {"prompt", "Prompt for the agent (required when mode=agent_callback)", false},
};
constexpr ToolParam LIST_REMINDERS_PARAMS[] = {
    {"status", "Filter by status: pending, delivered, failed, cancelled (default: pending)", false},
    {"agent_id", "Filter by agent ID", false},
};
constexpr ToolParam CANCEL_REMINDER_PARAMS[] = {
    {"id", "Reminder ID to cancel", true},
};
constexpr ToolParam MEMORY_SEARCH_PARAMS[] = {
    {"query", "Search query", true},
};
constexpr ToolParam MEMORY_STORE_PARAMS[] = {
    {"content", "Memory content", true},
    {"tags", "Comma-separated tags", false},
};
constexpr ToolParam MEMORY_READ_PARAMS[] = {
    {"memory_id", "Memory entry UUID from memory_store", true},
};
constexpr ToolParam MEMORY_SEARCH_BY_LAYER_PARAMS[] = {
    {"query", "Search query", true},
    {"layer", "Cognitive layer: 'episodic' or 'semantic'", true},
    {"limit", "Max results to return (default: 10)", false},
};
constexpr ToolParam MEMORY_SUCCESSFUL_CONVERSATIONS_PARAMS[] = {
    {"topic", "Topic keywords to search for", true},
    {"limit", "Max results to return (default: 10)", false},
};
constexpr ToolParam MEMORY_EPISODIC_PRESSURE_PARAMS[] = {
    {"hours_ago", "Look back window in hours (default: 24)", false},
};
constexpr ToolParam CREATE_AGENT_PARAMS[] = {
    {"name", "Agent name (lowercase, no spaces, e.g. 'researcher')", true},
    {"display_name", "Human-readable display name (e.g. 'Research Assistant')", true},
    {"role", "Agent role: 'specialist' or 'worker' (default: specialist)", false},
    {"reports_to", "Parent agent name this agent reports to (default: main agent)", false},
    {"soul", "Personality/system prompt for this agent (written to SOUL.md)", false},
    {"model", "Preferred model (default: claude-sonnet-4-6)", false},
    {"trigger", "Trigger keyword (default: @display_name)", false},
    {"icon", "Emoji icon for this agent (default: 🤖)", false},
};
constexpr ToolParam CREATE_TASK_PARAMS[] = {
    {"goal", "Overall task goal / description", true},
    {"steps", "JSON array of steps. Each step: {\"description\": \"what to do\", \"agent\": \"agent id (default: caller)\", \"depends_on\": [0], \"acceptance_criteria\": [{\"description\": \"how to check it\"}]}", true},
};
constexpr ToolParam CHECK_RESPONSES_PARAMS[] = {
    {"agent_id", "Agent ID to check responses from", true},
    {"limit", "Max number of responses to return (default: 5)", false},
};
constexpr ToolParam TASK_STATUS_PARAMS[] = {
    {"task_id", "Task ID returned by create_task", true},
};
constexpr ToolParam AGENT_STATUS_PARAMS[] = {
    {"agent_id", "Agent name to inspect", true},
};
constexpr ToolParam SPAWN_AGENT_PARAMS[] = {
    {"agent_id", "Target agent name", true},
    {"task", "Task prompt for the agent to execute", true},
    {"session_key", "Optional session key to resume a previous conversation context", false},
};
constexpr ToolParam AGENT_UPDATE_PARAMS[] = {
    {"agent_id", "Agent name to update", true},
    {"display_name", "New display name", false},
    {"role", "New role: main, specialist, worker, developer, qa, planner", false},
    {"status", "New status: active, paused, terminated", false},
    {"trigger", "New trigger keyword", false},
    {"icon", "New emoji icon", false},
    {"reports_to", "New parent agent name", false},
    {"model", "New preferred model", false},
    {"fallback_model", "New fallback model", false},
    {"api_mode", "API mode: cli, direct, auto", false},
    {"budget_cents", "Monthly budget limit in cents", false},
    {"max_concurrent", "Max concurrent container tasks", false},
    {"heartbeat_enabled", "Enable/disable heartbeat (true/false)", false},
    {"heartbeat_cron", "Heartbeat cron expression", false},
};
constexpr ToolParam AGENT_REMOVE_PARAMS[] = {
    {"agent_id", "Agent name to remove", true},
};
constexpr ToolParam AGENT_UPDATE_SOUL_PARAMS[] = {
    {"agent_id", "Agent name", true},
    {"content", "New SOUL.md content (full replacement)", true},
};
constexpr ToolParam SKILL_SEARCH_PARAMS[] = {
    {"query", "Search query (name, tag, or description)", true},
};
constexpr ToolParam SKILL_LIST_PARAMS[] = {
    {"agent_id", "Agent name (default: main agent)", false},
};
constexpr ToolParam SKILL_SECURITY_SCAN_PARAMS[] = {
    {"agent_id", "Agent name", true},
    {"skill_name", "Skill name to scan", true},
};
constexpr ToolParam SKILL_GRADUATE_PARAMS[] = {
    {"agent_id", "Agent that owns the skill", true},
    {"skill_name", "Skill name to graduate", true},
};
constexpr ToolParam SKILL_SYNTHESIS_STATUS_PARAMS[] = {
    {"agent_id", "Agent name (default: main agent)", false},
};
constexpr ToolParam SKILL_SYNTHESIS_RUN_PARAMS[] = {
    {"agent_id", "Target agent that will own synthesised skills (default: main agent)", false},
    {"dry_run", "true = score only, no Skill Bank writes (default: true)", false},
    {"lookback_days", "Days of EvolutionEvents history to scan (default: 1)", false},
};
constexpr ToolParam SUBMIT_FEEDBACK_PARAMS[] = {
    {"signal_type", "Feedback type: positive, negative, or correction", true},
    {"detail", "What the feedback is about", true},
    {"agent_id", "Target agent (default: main agent)", false},
};
constexpr ToolParam EVOLUTION_TOGGLE_PARAMS[] = {
    {"agent_id", "Target agent name", true},
    {"field", "Config field to toggle: gvu_enabled, cognitive_memory, skill_auto_activate, skill_security_scan (booleans); max_silence_hours, max_gvu_generations, observation_period_hours, skill_token_budget, max_active_skills (numbers); stagnation_enabled (bool), stagnation_window_seconds (int, 60–604800), stagnation_trigger_threshold (int, 1–1000), stagnation_action (log_only|suppress)", true},
    {"value", "New value: true/false (for booleans), a number (for numeric fields), or a string (for stagnation_action)", true},
};
constexpr ToolParam EVOLUTION_STATUS_PARAMS[] = {
    {"agent_id", "Target agent name (default: main agent)", false},
};
constexpr ToolParam AUDIT_TRAIL_QUERY_PARAMS[] = {
    {"agent_id", "Filter by agent ID (optional)", false},
    {"event_type", "Filter by event type, e.g. governance_violation, durability_circuit_opened (optional)", false},
    {"outcome", "Filter by outcome, e.g. blocked, warned, triggered, recovered (optional)", false},
    {"skill_id", "Filter by skill ID (optional)", false},
    {"since", "Inclusive lower bound RFC3339 timestamp, e.g. 2026-04-29T00:00:00Z (optional)", false},
    {"until", "Exclusive upper bound RFC3339 timestamp (optional)", false},
    {"limit", "Page size 1–1000 (default 100)", false},
    {"offset", "Pagination offset (default 0)", false},
};
constexpr ToolParam RELIABILITY_SUMMARY_PARAMS[] = {
    {"agent_id", "Target agent ID to analyse (required)", true},
    {"window_days", "Look-back window in days (default 7, max 365)", false},
};
constexpr ToolParam CHANNEL_CONFIG_PARAMS[] = {
    {"channel", "Channel type: discord, telegram, slack, line", true},
    {"scope_id", "Scope: guild_id, chat_id, or 'global'", true},
    {"key", "Setting key: mention_only, auto_thread, allowed_channels, agent_override, response_mode", true},
    {"value", "New value (omit to read current value)", false},
};
constexpr ToolParam CHANNEL_CONFIG_LIST_PARAMS[] = {
    {"channel", "Channel type: discord, telegram, slack, line", true},
    {"scope_id", "Scope: guild_id, chat_id, or 'global'", true},
};
constexpr ToolParam MODEL_LOAD_PARAMS[] = {
    {"model_id", "Model id or file name, for example \"qwen3-8b-q4_k_m\"", true},
};
constexpr ToolParam ROUTE_QUERY_PARAMS[] = {
    {"prompt", "The user prompt to test routing for", true},
    {"system_prompt", "Optional system prompt context", false},
};
constexpr ToolParam LLAMAFILE_START_PARAMS[] = {
    {"file", "llamafile file name in the llamafile directory (default: default_file of inference.toml)", false},
};
constexpr ToolParam COMPRESS_TEXT_PARAMS[] = {
    {"text", "Text to compress", true},
    {"strategy", "meta_token (lossless, default), llmlingua (lossy, needs the llmlingua Python package), streaming_llm (keeps the first lines and a window of the latest) or auto", false},
};
constexpr ToolParam DECOMPRESS_TEXT_PARAMS[] = {
    {"text", "Text produced by compress_text with the meta_token strategy", true},
};
constexpr ToolParam MODEL_SEARCH_PARAMS[] = {
    {"query", "Search query (e.g., 'qwen 8b', 'code llama', 'gemma')", true},
};
constexpr ToolParam MODEL_DOWNLOAD_PARAMS[] = {
    {"repo", "HuggingFace repo (e.g., 'Qwen/Qwen3-8B-GGUF')", true},
    {"filename", "GGUF filename (e.g., 'qwen3-8b-q4_k_m.gguf')", true},
};
constexpr ToolParam ODOO_CRM_LEADS_PARAMS[] = {
    {"stage", "Filter by stage name (optional)", false},
    {"limit", "Max results (default 20)", false},
};
constexpr ToolParam ODOO_CRM_CREATE_LEAD_PARAMS[] = {
    {"name", "Lead name / subject", true},
    {"contact_name", "Contact person name", false},
    {"email", "Contact email", false},
    {"phone", "Contact phone", false},
    {"expected_revenue", "Expected revenue", false},
};
constexpr ToolParam ODOO_CRM_UPDATE_STAGE_PARAMS[] = {
    {"lead_id", "Lead ID", true},
    {"stage_name", "Target stage name", true},
};
constexpr ToolParam ODOO_SALE_ORDERS_PARAMS[] = {
    {"status", "Filter by status (draft/sale/done)", false},
    {"limit", "Max results (default 20)", false},
};
constexpr ToolParam ODOO_SALE_CREATE_QUOTATION_PARAMS[] = {
    {"partner_id", "Customer partner ID", true},
    {"product_id", "Product ID", true},
    {"quantity", "Quantity (default 1)", false},
};
constexpr ToolParam ODOO_SALE_CONFIRM_PARAMS[] = {
    {"order_id", "Sale order ID to confirm", true},
};
constexpr ToolParam ODOO_INVENTORY_PRODUCTS_PARAMS[] = {
    {"query", "Product name search", false},
    {"limit", "Max results (default 20)", false},
};
constexpr ToolParam ODOO_INVENTORY_CHECK_PARAMS[] = {
    {"product_id", "Product ID", true},
};
constexpr ToolParam ODOO_INVOICE_LIST_PARAMS[] = {
    {"status", "Filter: draft/posted/paid", false},
    {"limit", "Max results (default 20)", false},
};
constexpr ToolParam ODOO_PAYMENT_STATUS_PARAMS[] = {
    {"invoice_id", "Invoice ID", true},
};
constexpr ToolParam ODOO_SEARCH_PARAMS[] = {
    {"model", "Odoo model name (e.g. res.partner)", true},
    {"domain", "Search domain as JSON array", false},
    {"fields", "Comma-separated field names", false},
    {"limit", "Max results (default 20)", false},
};
constexpr ToolParam ODOO_EXECUTE_PARAMS[] = {
    {"model", "Odoo model name", true},
    {"method", "Method name to call", true},
    {"ids", "Record IDs as JSON array", true},
};
constexpr ToolParam ODOO_REPORT_PARAMS[] = {
    {"report_name", "Report template name (e.g. account.report_invoice)", true},
    {"record_id", "Record ID", true},
};
constexpr ToolParam COST_SUMMARY_PARAMS[] = {
    {"agent_id", "Agent ID to filter (optional, omit for global summary)", false},
    {"hours", "Time window in hours (default 24)", false},
};
constexpr ToolParam COST_AGENTS_PARAMS[] = {
    {"hours", "Time window in hours (default 24)", false},
};
constexpr ToolParam COST_RECENT_PARAMS[] = {
    {"limit", "Number of recent records (default 20)", false},
};
constexpr ToolParam TRANSCRIBE_AUDIO_PARAMS[] = {
    {"audio_base64", "Base64-encoded audio data", true},
    {"language", "Language hint (default: zh). BCP-47 code.", false},
};
constexpr ToolParam SYNTHESIZE_SPEECH_PARAMS[] = {
    {"text", "Text to synthesize", true},
    {"voice", "Voice name (default: auto-detect zh-TW/en-US)", false},
};
constexpr ToolParam WIKI_LS_PARAMS[] = {
    {"agent_id", "Agent name (default: main agent)", false},
};
constexpr ToolParam WIKI_READ_PARAMS[] = {
    {"page_path", "Page path relative to wiki/ (e.g. 'entities/wang-ming.md')", true},
    {"agent_id", "Agent name (default: main agent)", false},
};
constexpr ToolParam WIKI_WRITE_PARAMS[] = {
    {"page_path", "Page path relative to wiki/ (e.g. 'concepts/return-policy.md')", true},
    {"content", "Full page content including YAML frontmatter", true},
    {"agent_id", "Agent name (default: main agent)", false},
    {"update_index", "Update _index.md automatically (default: true)", false},
};
constexpr ToolParam WIKI_SEARCH_PARAMS[] = {
    {"query", "Search query (keywords)", true},
    {"agent_id", "Agent name (default: main agent)", false},
    {"limit", "Max results (default: 10)", false},
    {"min_trust", "Minimum trust score filter (0.0-1.0)", false},
    {"layer", "Filter by layer: identity/core/context/deep", false},
    {"expand", "1-hop expand via related/backlinks (true/false, default: false)", false},
};
constexpr ToolParam WIKI_LINT_PARAMS[] = {
    {"agent_id", "Agent name (default: main agent)", false},
};
constexpr ToolParam WIKI_STATS_PARAMS[] = {
    {"agent_id", "Agent name (default: main agent)", false},
};
constexpr ToolParam WIKI_EXPORT_PARAMS[] = {
    {"format", "Export format: 'obsidian' or 'html' (default: html)", false},
    {"agent_id", "Agent name (default: main agent)", false},
};
constexpr ToolParam WIKI_DEDUP_PARAMS[] = {
    {"agent_id", "Agent name (default: main agent)", false},
};
constexpr ToolParam WIKI_GRAPH_PARAMS[] = {
    {"agent_id", "Agent name (default: main agent)", false},
    {"center", "Center page path for focused view (e.g. 'entities/customer.md')", false},
    {"depth", "Max hops from center (default: 2, ignored without center)", false},
};
constexpr ToolParam WIKI_REBUILD_FTS_PARAMS[] = {
    {"agent_id", "Agent name (default: main agent)", false},
};
constexpr ToolParam WIKI_TRUST_AUDIT_PARAMS[] = {
    {"agent_id", "Agent name (default: main agent)", false},
    {"max_trust", "Upper bound on trust to include (default: 0.3)", false},
    {"limit", "Max rows (default: 20, max: 500)", false},
};
constexpr ToolParam WIKI_TRUST_HISTORY_PARAMS[] = {
    {"page_path", "Page path relative to wiki/ (e.g. 'concepts/cron-facts.md')", true},
    {"agent_id", "Agent name (default: main agent)", false},
    {"limit", "Max rows (default: 50, max: 500)", false},
};
constexpr ToolParam SHARED_WIKI_READ_PARAMS[] = {
    {"page_path", "Page path relative to shared/wiki/ (e.g. 'concepts/return-policy.md')", true},
};
constexpr ToolParam SHARED_WIKI_WRITE_PARAMS[] = {
    {"page_path", "Page path relative to shared/wiki/ (e.g. 'concepts/company-sop.md')", true},
    {"content", "Full page content including YAML frontmatter (author field auto-injected)", true},
};
constexpr ToolParam SHARED_WIKI_SEARCH_PARAMS[] = {
    {"query", "Search query (keywords)", true},
    {"limit", "Max results (default: 10)", false},
    {"min_trust", "Minimum trust score filter (0.0-1.0)", false},
    {"layer", "Filter by layer: identity/core/context/deep", false},
};
constexpr ToolParam SHARED_WIKI_DELETE_PARAMS[] = {
    {"page_path", "Page path to delete", true},
};
constexpr ToolParam IDENTITY_RESOLVE_PARAMS[] = {
    {"channel", "Channel kind: discord / line / telegram / slack / whatsapp / feishu / webchat / email", true},
    {"external_id", "Channel-side identifier — Discord user_id, LINE user_id, email address, etc.", true},
};
constexpr ToolParam WIKI_SHARE_PARAMS[] = {
    {"page_path", "Page path in your own wiki to share", true},
    {"summary", "Optional custom summary (default: first 500 chars of body)", false},
};
constexpr ToolParam SKILL_EXTRACT_PARAMS[] = {
    {"skill_name", "Name of the skill to extract from", true},
    {"agent_id", "Agent name (default: main agent)", false},
};
constexpr ToolParam EXECUTE_PROGRAM_PARAMS[] = {
    {"code", "Source code to execute", true},
    {"language", "Language: 'python', 'bash', or 'javascript'", true},
    {"timeout_seconds", "Execution timeout in seconds (default: 30, max: 300)", false},
};
constexpr ToolParam SKILL_BANK_SEARCH_PARAMS[] = {
    {"query", "Search query to match against skill names and descriptions", true},
    {"limit", "Maximum number of results to return (default: 5)", false},
};
constexpr ToolParam SKILL_BANK_FEEDBACK_PARAMS[] = {
    {"skill_id", "ID of the skill to provide feedback for", true},
    {"success", "Whether the skill execution was successful (true/false)", true},
};
constexpr ToolParam COMPUTER_SCREENSHOT_PARAMS[] = {
    {"display", "Which display to capture: 'container' (default) or 'native'", false},
};
constexpr ToolParam COMPUTER_CLICK_PARAMS[] = {
    {"x", "X coordinate", true},
    {"y", "Y coordinate", true},
    {"button", "Mouse button: 'left' (default), 'right', 'middle'", false},
    {"double", "Double-click if true (default: false)", false},
};
constexpr ToolParam COMPUTER_TYPE_PARAMS[] = {
    {"text", "Text to type", true},
};
constexpr ToolParam COMPUTER_KEY_PARAMS[] = {
    {"key", "Key combination (e.g., 'ctrl+c', 'Return', 'alt+Tab')", true},
};
constexpr ToolParam COMPUTER_SCROLL_PARAMS[] = {
    {"x", "X coordinate", true},
    {"y", "Y coordinate", true},
    {"direction", "Scroll direction: 'up' or 'down' (default: 'down')", false},
    {"amount", "Number of scroll clicks (default: 3)", false},
};
constexpr ToolParam COMPUTER_SESSION_START_PARAMS[] = {
    {"task", "Description of what to accomplish", true},
    {"width", "Display width in pixels (default: 1280)", false},
    {"height", "Display height in pixels (default: 800)", false},
};
constexpr ToolParam COMPUTER_SESSION_STOP_PARAMS[] = {
    {"session_id", "Session ID returned by computer_session_start", true},
};
constexpr ToolParam SESSION_RESTORE_CONTEXT_PARAMS[] = {
    {"query", "Search query to find relevant archived messages", true},
};
constexpr ToolParam TASKS_LIST_PARAMS[] = {
    {"status", "Filter by status: todo / in_progress / done / blocked", false},
    {"priority", "Filter by priority: low / medium / high / urgent", false},
    {"assigned_to", "Filter by agent ID. Defaults to caller. Pass '*' for all agents.", false},
    {"limit", "Max results (default 20, max 100)", false},
};
constexpr ToolParam TASKS_CREATE_PARAMS[] = {
    {"title", "Task title (required, <200 chars)", true},
    {"description", "Markdown description", false},
    {"assigned_to", "Agent ID to assign the task to. Defaults to caller.", false},
    {"priority", "low / medium / high / urgent (default: medium)", false},
    {"tags", "Comma-separated tags", false},
    {"parent_task_id", "Parent task ID for sub-tasks", false},
};
constexpr ToolParam TASKS_UPDATE_PARAMS[] = {
    {"task_id", "Task ID", true},
    {"title", "New title", false},
    {"description", "New description", false},
    {"priority", "New priority", false},
    {"tags", "New comma-separated tags", false},
};
constexpr ToolParam TASKS_CLAIM_PARAMS[] = {
    {"task_id", "Task ID to claim", true},
};
constexpr ToolParam TASKS_COMPLETE_PARAMS[] = {
    {"task_id", "Task ID", true},
    {"summary", "Optional completion summary (posted to the activity feed)", false},
};
constexpr ToolParam TASKS_BLOCK_PARAMS[] = {
    {"task_id", "Task ID", true},
    {"reason", "Blocker reason (required, shown on the card)", true},
};
constexpr ToolParam ACTIVITY_POST_PARAMS[] = {
    {"summary", "One-line human-readable summary (required)", true},
    {"task_id", "Optional task ID to link the activity to", false},
    {"event_type", "Event type (progress, comment, info, etc.). Default: agent_comment", false},
    {"metadata", "Optional JSON metadata blob", false},
};
constexpr ToolParam ACTIVITY_LIST_PARAMS[] = {
    {"task_id", "Filter by task ID", false},
    {"agent_id", "Filter by agent ID (default: caller)", false},
    {"event_type", "Filter by event type", false},
    {"limit", "Max results (default 20, max 100)", false},
};
constexpr ToolParam AUTOPILOT_LIST_PARAMS[] = {
    {"enabled_only", "Only show enabled rules (default: true)", false},
};
constexpr ToolParam SHARED_SKILL_LIST_PARAMS[] = {
    {"tag", "Filter by tag", false},
};
constexpr ToolParam SHARED_SKILL_SHARE_PARAMS[] = {
    {"skill_name", "Skill name (matches SKILLS/<name>.md)", true},
};
constexpr ToolParam SHARED_SKILL_ADOPT_PARAMS[] = {
    {"skill_name", "Shared skill name", true},
    {"target_agent", "Agent to adopt the skill into (default: caller)", false},
};

// The parameter summaries of the audited tools. Each names the members the tool really takes, so
// a record says which agent or task a call touched; a member that is absent or not text reads
// "?" (the generic summary leaves it empty).
std::string_view arg_or(const ToolArgs& args, std::string_view key, std::string_view fallback) {
    return args.text(key).value_or(fallback);
}

std::string agent_id_summary(const ToolArgs& a) { return fmt::format("agent_id={}", arg_or(a, "agent_id", "?")); }

std::string schedule_summary(const ToolArgs& a) {
    return fmt::format("name={} agent_id={}", arg_or(a, "name", "?"), arg_or(a, "agent_id", "?"));
}

std::string create_agent_summary(const ToolArgs& a) {
    return fmt::format("name={} display_name={}", arg_or(a, "name", "?"), arg_or(a, "display_name", "?"));
}

std::string agent_update_summary(const ToolArgs& a) {
    std::string fields;
    if (a.json().is_object())
        for (const auto& [key, value] : a.json().items())
            if (key != "agent_id") fields += fields.empty() ? key : "," + key;
    return fmt::format("agent_id={} fields={}", arg_or(a, "agent_id", "?"), fields.empty() ? "?" : fields);
}

std::string pause_cron_summary(const ToolArgs& a) {
    const auto* enabled = a.get("enabled");
    const bool on = enabled && enabled->is_boolean() && enabled->get<bool>();
    return fmt::format("id={} name={} enabled={}", arg_or(a, "id", "?"), arg_or(a, "name", "?"), on);
}

std::string cron_task_summary(const ToolArgs& a) {
    return fmt::format("id={} name={}", arg_or(a, "id", "?"), arg_or(a, "name", "?"));
}

std::string name_agent_summary(const ToolArgs& a) {
    return fmt::format("name={} agent_id={}", arg_or(a, "name", ""), arg_or(a, "agent_id", ""));
}

// A row's `waits` says what its handler's code waits on: a handler that reaches the network or
// runs a process names it, else a cancellation or the input's end would reach its call only
// once the call was over.
constexpr ToolDef TOOL_TABLE[] = {
    {.name = "send_message",
     .description = "Send a message to a channel (Telegram/LINE/Discord)",
     .params = SEND_MESSAGE_PARAMS,
     .handler = tools::send_message,
     .waits = ToolWait::Network,
     .scope = Scope::MessagingSend,
     .rate = RateClass::Write,
     .external = true},
    {"send_photo", "Send a photo to a channel", SEND_PHOTO_PARAMS, tools::send_photo, ToolWait::Network},
    {"send_sticker", "Send a sticker (LINE only)", SEND_STICKER_PARAMS, tools::send_sticker, ToolWait::Network},
    {"web_search", "Search the web", WEB_SEARCH_PARAMS, tools::web_search, ToolWait::Network},
    {.name = "send_to_agent",
     .description = "Delegate task to another agent. Delegation depth is tracked automatically via environment to prevent infinite loops (max 5 hops).",
     .params = SEND_TO_AGENT_PARAMS,
     .handler = tools::send_to_agent,
     .audit = agent_id_summary},
    {"log_mood", "Log user mood", LOG_MOOD_PARAMS, tools::log_mood},
    {.name = "schedule_task",
     .description = "Schedule a recurring task in Vellomar's persistent CronScheduler. Tasks survive process restarts, are stored in ~/.vellomar/cron_tasks.db, and can target any agent via agent_id. Use this for production scheduling (daily reports, periodic health checks, recurring agent work). Prefer this over Claude Code's built-in /schedule slash command, which is session-bound and expires when the session ends.",
     .params = SCHEDULE_TASK_PARAMS,
     .handler = tools::schedule_task,
     .audit = schedule_summary},
    {"list_cron_tasks", "List scheduled cron tasks. Returns tasks owned by the calling agent (or all tasks if agent_id is omitted).", LIST_CRON_TASKS_PARAMS, tools::list_cron_tasks},
    {.name = "update_cron_task",
     .description = "Update a scheduled cron task by ID or name. Only the fields you provide will be changed.",
     .params = UPDATE_CRON_TASK_PARAMS,
     .handler = tools::update_cron_task,
     .audit = cron_task_summary},
    {.name = "delete_cron_task",
     .description = "Delete a scheduled cron task by ID or name",
     .params = DELETE_CRON_TASK_PARAMS,
     .handler = tools::delete_cron_task,
     .audit = cron_task_summary},
    {.name = "pause_cron_task",
     .description = "Pause or resume a scheduled cron task by ID or name",
     .params = PAUSE_CRON_TASK_PARAMS,
     .handler = tools::pause_cron_task,
     .audit = pause_cron_summary},
    {"create_reminder", "Create a one-shot reminder that sends a message to a channel at a specified time. Supports relative time (5m, 2h, 1d, 1h30m) or absolute ISO 8601 timestamps. Two modes: 'direct' sends a static message (zero LLM cost), 'agent_callback' wakes the agent to generate a dynamic response.", CREATE_REMINDER_PARAMS, tools::create_reminder},
    {"list_reminders", "List reminders, optionally filtered by status and agent", LIST_REMINDERS_PARAMS, tools::list_reminders},
    {"cancel_reminder", "Cancel a pending reminder by ID", CANCEL_REMINDER_PARAMS, tools::cancel_reminder},
    {.name = "memory_search",
     .description = "Search agent memory",
     .params = MEMORY_SEARCH_PARAMS,
     .handler = tools::memory_search,
     .scope = Scope::MemoryRead,
     .external = true},
    {.name = "memory_store",
     .description = "Store a memory entry",
     .params = MEMORY_STORE_PARAMS,
     .handler = tools::memory_store,
     .scope = Scope::MemoryWrite,
     .rate = RateClass::Write,
     .external = true},
    {.name = "memory_read",
     .description = "Read a single memory entry by ID",
     .params = MEMORY_READ_PARAMS,
     .handler = tools::memory_read,
     .scope = Scope::MemoryRead,
     .external = true},
    {"memory_search_by_layer", "Search agent memory filtered by cognitive layer (episodic or semantic)", MEMORY_SEARCH_BY_LAYER_PARAMS, tools::memory_search_by_layer},
    {"memory_successful_conversations", "Find successful past conversations related to a topic (high-importance episodic memories)", MEMORY_SUCCESSFUL_CONVERSATIONS_PARAMS, tools::memory_successful_conversations},
    {"memory_episodic_pressure", "Compute episodic memory pressure score. A value > 10.0 suggests enough observations for a Meso reflection.", MEMORY_EPISODIC_PRESSURE_PARAMS, tools::memory_episodic_pressure},
    {"memory_consolidation_status", "Count semantic conflicts — high-importance episodic memories not yet consolidated into semantic knowledge", {}, tools::memory_consolidation_status},
    {.name = "create_agent",
     .description = "Create a persistent sub-agent with its own identity, skills, and configuration. The agent is registered and available for delegation immediately.",
     .params = CREATE_AGENT_PARAMS,
     .handler = tools::create_agent,
     .audit = create_agent_summary},
    {"list_agents", "List all registered agents with their role, status, and reports_to hierarchy", {}, tools::list_agents},
    {.name = "create_task",
     .description = "Submit a structured multi-step task for deterministic execution by the gateway dispatcher. Each step is dispatched to the specified agent, verified against acceptance criteria, with automatic retry (3x) and replan (2x) on failure. Use this instead of send_to_agent chains for reliable multi-step workflows.",
     .params = CREATE_TASK_PARAMS,
     .handler = tools::create_task,
     .audit = name_agent_summary},
    {"check_responses", "Check responses from agents you sent messages to via send_to_agent. Returns the most recent responses from the bus queue for a given agent. Use this to verify whether an agent actually responded to your message.", CHECK_RESPONSES_PARAMS, tools::check_responses},
    {"task_status", "Check the status of a previously created task (from create_task)", TASK_STATUS_PARAMS, tools::task_status},
    {"agent_status", "Get detailed status and configuration of a specific agent", AGENT_STATUS_PARAMS, tools::agent_status},
    {.name = "spawn_agent",
     .description = "Spawn a persistent sub-agent task. The agent runs in the background with its own session, executing the given prompt. Use agent_status to check progress. Delegation depth tracked automatically (max 5 hops).",
     .params = SPAWN_AGENT_PARAMS,
     .handler = tools::spawn_agent,
     .audit = agent_id_summary},
    {.name = "agent_update",
     .description = "Update one or more fields of an existing agent's configuration (agent.toml). Supports identity, model, budget, heartbeat, and container fields. Uses atomic write for safety.",
     .params = AGENT_UPDATE_PARAMS,
     .handler = tools::agent_update,
     .audit = agent_update_summary},
    {.name = "agent_remove",
     .description = "Remove an agent (moves to _trash/ for recovery). Refuses to remove the main agent.",
     .params = AGENT_REMOVE_PARAMS,
     .handler = tools::agent_remove,
     .audit = agent_id_summary},
    {.name = "agent_update_soul",
     .description = "Update an agent's SOUL.md personality file via the trusted MCP channel. Bypasses file-protect hooks. Uses atomic write with SHA-256 fingerprinting.",
     .params = AGENT_UPDATE_SOUL_PARAMS,
     .handler = tools::agent_update_soul,
     .audit = agent_id_summary},
    {"skill_search", "Search the local skill registry for available skills to install", SKILL_SEARCH_PARAMS, tools::skill_search},
    {"skill_list", "List all skills installed for a specific agent", SKILL_LIST_PARAMS, tools::skill_list},
    {"skill_security_scan", "Run a security scan on a skill file and report risk level and findings", SKILL_SECURITY_SCAN_PARAMS, tools::skill_security_scan},
    {"skill_graduate", "Manually graduate a proven agent-local skill to global scope (~/.vellomar/skills/)", SKILL_GRADUATE_PARAMS, tools::skill_graduate},
    {"skill_synthesis_status", "Report auto-synthesis status: sandboxed skills, gap accumulator state, recent synthesis events", SKILL_SYNTHESIS_STATUS_PARAMS, tools::skill_synthesis_status},
    {"skill_synthesis_run", "Manually trigger the Rollout-to-Skill synthesis pipeline (W19-P0). Parses EvolutionEvents JSONL, scores trajectories, and (when dry_run=false) synthesises + graduates high-quality skills into the Skill Bank via Haiku 4.5.", SKILL_SYNTHESIS_RUN_PARAMS, tools::skill_synthesis_run, ToolWait::Network},
    {"submit_feedback", "Submit user feedback signal (positive/negative/correction) to influence agent evolution", SUBMIT_FEEDBACK_PARAMS, tools::submit_feedback},
    {"evolution_toggle", "Toggle evolution engine flags for an agent. Changes take effect within seconds. Supports standard flags and stagnation-detection sub-fields (stagnation_enabled, stagnation_window_seconds, stagnation_trigger_threshold, stagnation_action).", EVOLUTION_TOGGLE_PARAMS, tools::evolution_toggle},
    {"evolution_status", "Get the current evolution engine configuration and status for an agent", EVOLUTION_STATUS_PARAMS, tools::evolution_status},
    {.name = "audit_trail_query",
     .description = "Query the EvolutionEvent audit trail log (Governance + Durability events). Syncs the SQLite index cache from JSONL files then executes a filtered, paginated query. Supports filtering by agent, event type, outcome, skill, and time range.",
     .params = AUDIT_TRAIL_QUERY_PARAMS,
     .handler = tools::audit_trail_query,
     .scope = Scope::Admin},
    {.name = "reliability_summary",
     .description = "Compute Agent Reliability Dashboard summary from the EvolutionEvent audit trail. Returns four metrics over a configurable time window: consistency_score (per-task-type success rate), task_success_rate (overall success fraction), skill_adoption_rate (skill_activate / total events), fallback_trigger_rate (llm_fallback_triggered / total events). Requires Admin scope.",
     .params = RELIABILITY_SUMMARY_PARAMS,
     .handler = tools::reliability_summary,
     .scope = Scope::Admin},
    {"channel_config", "Get or set channel settings (mention_only, auto_thread, allowed_channels, agent_override, response_mode). Omit 'value' to read current setting.", CHANNEL_CONFIG_PARAMS, tools::channel_config},
    {"channel_config_list", "List all channel settings for a scope", CHANNEL_CONFIG_LIST_PARAMS, tools::channel_config_list},
    {"inference_status", "Show whether local inference is enabled and available, how many local models there are and how many are loaded, and the detected GPU, RAM and recommended backend.", {}, tools::handle_inference_status, ToolWait::Network},
    {"model_list", "List the GGUF models in the local models directory with their weight size and memory estimates.", {}, tools::handle_model_list, ToolWait::Network},
    {"model_load", "Check that a local model loads in the inference backend and show its details; the load lasts only for this call.", MODEL_LOAD_PARAMS, tools::handle_model_load, ToolWait::Network},
    {"model_unload", "Ask the local inference backend to unload its model.", {}, tools::handle_model_unload, ToolWait::Network},
    {"hardware_info", "Report the detected GPU, video memory, RAM and CPU cores, with the recommended backend and the largest model that fits.", {}, tools::handle_hardware_info, ToolWait::Child},
    {"route_query", "Show where the confidence router would send a prompt (local-fast, local-strong or cloud-api) without generating anything", ROUTE_QUERY_PARAMS, tools::handle_route_query, ToolWait::Network},
    {"inference_mode", "Show the inference mode the inference manager chooses (exo cluster, llamafile or cloud only) and whether the exo cluster, the llamafile server and the MLX bridge answer.", {}, tools::handle_inference_mode, ToolWait::Network},
    {"llamafile_start", "Start a llamafile of the llamafile directory as the local model server; it runs until llamafile_stop or the end of this MCP server.", LLAMAFILE_START_PARAMS, tools::handle_llamafile_start, ToolWait::Child},
    {"llamafile_stop", "Stop the llamafile server that llamafile_start started.", {}, tools::handle_llamafile_stop, ToolWait::Child},
    {"llamafile_list", "List the llamafiles (.llamafile, .llamafile.exe) in the llamafile directory of inference.toml.", {}, tools::handle_llamafile_list},
    {"compress_text", "Compress a text and report the sizes: meta_token is lossless (restore it with decompress_text), llmlingua and streaming_llm are lossy, auto uses meta_token for code and structured data, else llmlingua when it is installed.", COMPRESS_TEXT_PARAMS, tools::handle_compress_text, ToolWait::Child},
    {"decompress_text", "Restore a text that compress_text compressed with the meta_token strategy; any other text comes back unchanged.", DECOMPRESS_TEXT_PARAMS, tools::handle_decompress_text},
    {"model_search", "Search for GGUF models from curated recommendations and HuggingFace. Results are filtered by available RAM. Trusted repos are marked [推薦].", MODEL_SEARCH_PARAMS, tools::handle_model_search, ToolWait::Network},
    {"model_download", "Download a GGUF model from HuggingFace to ~/.vellomar/models/. Supports resume and mirror fallback.", MODEL_DOWNLOAD_PARAMS, tools::handle_model_download, ToolWait::Network},
    {"model_recommend", "Recommend models from the curated catalogue that fit this host's available RAM, with the detected hardware.", {}, tools::handle_model_recommend, ToolWait::Child},
    {.name = "odoo_connect",
     .description = "Connect to Odoo ERP and authenticate. Must be called before using other odoo_* tools.",
     .params = {},
     .handler = tools::odoo_connect,
     .waits = ToolWait::Network,
     .scope = Scope::OdooRead},
    {.name = "odoo_status",
     .description = "Show Odoo connection status, version, edition (CE/EE), and installed modules",
     .params = {},
     .handler = tools::odoo_status,
     .scope = Scope::OdooRead},
    {.name = "odoo_crm_leads",
     .description = "Search CRM leads/opportunities in Odoo",
     .params = ODOO_CRM_LEADS_PARAMS,
     .handler = tools::odoo_crm_leads,
     .waits = ToolWait::Network,
     .scope = Scope::OdooRead},
    {.name = "odoo_crm_create_lead",
     .description = "Create a new CRM lead in Odoo",
     .params = ODOO_CRM_CREATE_LEAD_PARAMS,
     .handler = tools::odoo_crm_create_lead,
     .waits = ToolWait::Network,
     .scope = Scope::OdooWrite},
    {.name = "odoo_crm_update_stage",
     .description = "Move a CRM lead to a different stage",
     .params = ODOO_CRM_UPDATE_STAGE_PARAMS,
     .handler = tools::odoo_crm_update_stage,
     .waits = ToolWait::Network,
     .scope = Scope::OdooWrite},
    {.name = "odoo_sale_orders",
     .description = "Search sale orders in Odoo",
     .params = ODOO_SALE_ORDERS_PARAMS,
     .handler = tools::odoo_sale_orders,
     .waits = ToolWait::Network,
     .scope = Scope::OdooRead},
    {.name = "odoo_sale_create_quotation",
     .description = "Create a new quotation (draft sale order) in Odoo",
     .params = ODOO_SALE_CREATE_QUOTATION_PARAMS,
     .handler = tools::odoo_sale_create_quotation,
     .waits = ToolWait::Network,
     .scope = Scope::OdooWrite},
    {.name = "odoo_sale_confirm",
     .description = "Confirm a quotation into a sale order",
     .params = ODOO_SALE_CONFIRM_PARAMS,
     .handler = tools::odoo_sale_confirm,
     .waits = ToolWait::Network,
     .scope = Scope::OdooExecute},
    {.name = "odoo_inventory_products",
     .description = "Search products with stock levels in Odoo",
     .params = ODOO_INVENTORY_PRODUCTS_PARAMS,
     .handler = tools::odoo_inventory_products,
     .waits = ToolWait::Network,
     .scope = Scope::OdooRead},
    {.name = "odoo_inventory_check",
     .description = "Check real-time stock level for a specific product",
     .params = ODOO_INVENTORY_CHECK_PARAMS,
     .handler = tools::odoo_inventory_check,
     .waits = ToolWait::Network,
     .scope = Scope::OdooRead},
    {.name = "odoo_invoice_list",
     .description = "List invoices from Odoo (draft/posted/paid)",
     .params = ODOO_INVOICE_LIST_PARAMS,
     .handler = tools::odoo_invoice_list,
     .waits = ToolWait::Network,
     .scope = Scope::OdooRead},
    {.name = "odoo_payment_status",
     .description = "Check payment status for an invoice",
     .params = ODOO_PAYMENT_STATUS_PARAMS,
     .handler = tools::odoo_payment_status,
     .waits = ToolWait::Network,
     .scope = Scope::OdooRead},
    {.name = "odoo_search",
     .description = "Generic Odoo model search (advanced). Blocked models: ir.config_parameter, res.users, ir.cron, etc.",
     .params = ODOO_SEARCH_PARAMS,
     .handler = tools::odoo_search,
     .waits = ToolWait::Network,
     .scope = Scope::OdooRead},
    {.name = "odoo_execute",
     .description = "Call a method on an Odoo model (advanced). Example: action_confirm on sale.order.",
     .params = ODOO_EXECUTE_PARAMS,
     .handler = tools::odoo_execute,
     .waits = ToolWait::Network,
     .scope = Scope::OdooExecute},
    {.name = "odoo_report",
     .description = "Generate a PDF report from Odoo (e.g. invoice, quotation)",
     .params = ODOO_REPORT_PARAMS,
     .handler = tools::odoo_report,
     .waits = ToolWait::Network,
     .scope = Scope::OdooExecute},
    {"cost_summary", "Get token usage and cost summary (global or per-agent). Shows cache efficiency, total tokens, estimated cost. Use to monitor API spending and detect cache degradation.", COST_SUMMARY_PARAMS, tools::cost_summary},
    {"cost_agents", "List all agents ranked by cost. Shows per-agent cache efficiency and health status (healthy/normal/degraded).", COST_AGENTS_PARAMS, tools::cost_agents},
    {"cost_recent", "Show recent individual API call records with detailed token breakdown (input, cache_read, cache_write, output).", COST_RECENT_PARAMS, tools::cost_recent},
    {"transcribe_audio", "Transcribe audio to text using Whisper ASR. Accepts base64-encoded audio (OGG/MP3/WAV/M4A). Returns transcribed text. Default language: zh (Mandarin).", TRANSCRIBE_AUDIO_PARAMS, tools::transcribe_audio, ToolWait::Network},
    {"synthesize_speech", "Convert text to speech audio using TTS (edge-tts free or MiniMax paid). Returns base64-encoded MP3 audio.", SYNTHESIZE_SPEECH_PARAMS, tools::synthesize_speech, ToolWait::Network},
    {"wiki_ls", "List wiki pages for an agent. Returns directory tree with page titles and last-updated timestamps from YAML frontmatter.", WIKI_LS_PARAMS, tools::wiki_ls},
    {.name = "wiki_read",
     .description = "Read a wiki page (frontmatter + body). Use wiki_ls or wiki_search to find page paths first.",
     .params = WIKI_READ_PARAMS,
     .handler = tools::wiki_read,
     .scope = Scope::WikiRead,
     .external = true},
    {.name = "wiki_write",
     .description = "Create or update a wiki page. Automatically updates _index.md and appends to _log.md. Uses atomic write (temp + rename).",
     .params = WIKI_WRITE_PARAMS,
     .handler = tools::wiki_write,
     .scope = Scope::WikiWrite,
     .rate = RateClass::Write,
     .external = true},
    {.name = "wiki_search",
     .description = "Full-text search across wiki pages with trust-weighted ranking. Supports layer/trust filtering and 1-hop expand via related pages.",
     .params = WIKI_SEARCH_PARAMS,
     .handler = tools::wiki_search,
     .scope = Scope::WikiRead,
     .external = true},
    {"wiki_lint", "Run a health check on the wiki: find orphan pages, broken links, stale pages. Returns a lint report.", WIKI_LINT_PARAMS, tools::wiki_lint},
    {"wiki_stats", "Get wiki statistics: total pages, index entries, recent activity, health score.", WIKI_STATS_PARAMS, tools::wiki_stats},
    {"wiki_export", "Export the wiki as Obsidian vault (directory of .md files with wikilinks) or a single HTML file. Returns the output path or HTML content.", WIKI_EXPORT_PARAMS, tools::wiki_export},
    {"wiki_dedup", "Detect potential duplicate wiki pages using title and tag similarity. Returns candidate pairs with trust scores for merge decisions.", WIKI_DEDUP_PARAMS, tools::wiki_dedup},
    {"wiki_graph", "Export wiki knowledge graph as Mermaid diagram. Nodes=pages, edges=related links. Supports focused view around a center page.", WIKI_GRAPH_PARAMS, tools::wiki_graph},
    {"wiki_rebuild_fts", "Rebuild the FTS5 full-text search index from all wiki pages on disk. Use if search results seem stale.", WIKI_REBUILD_FTS_PARAMS, tools::wiki_rebuild_fts},
    {.name = "wiki_trust_audit",
     .description = "List wiki pages whose live trust score has fallen below a threshold, with citation and signal counters. Use this to spot pages the prediction-error feedback loop is downgrading — they may need fact-checking or archival.",
     .params = WIKI_TRUST_AUDIT_PARAMS,
     .handler = tools::wiki_trust_audit,
     .scope = Scope::Admin},
    {.name = "wiki_trust_history",
     .description = "Recent audit-history entries for a single wiki page — every trust change with trigger, conversation, signal kind. Use for post-mortem analysis when a page's trust is moving unexpectedly.",
     .params = WIKI_TRUST_HISTORY_PARAMS,
     .handler = tools::wiki_trust_history,
     .scope = Scope::Admin},
    {"shared_wiki_ls", "List pages in the shared wiki (~/.vellomar/shared/wiki/). The shared wiki is a cross-agent public knowledge base.", {}, tools::shared_wiki_ls},
    {"shared_wiki_read", "Read a page from the shared wiki. Use shared_wiki_ls or shared_wiki_search to find page paths first.", SHARED_WIKI_READ_PARAMS, tools::shared_wiki_read},
    {"shared_wiki_write", "Create or update a page in the shared wiki. Author is automatically tracked. All agents can contribute to the shared knowledge base.", SHARED_WIKI_WRITE_PARAMS, tools::shared_wiki_write},
    {"shared_wiki_search", "Full-text search across shared wiki pages with trust-weighted ranking. Supports layer/trust filtering.", SHARED_WIKI_SEARCH_PARAMS, tools::shared_wiki_search},
    {"shared_wiki_delete", "Delete a page from the shared wiki. Only the original author or the main agent can delete.", SHARED_WIKI_DELETE_PARAMS, tools::shared_wiki_delete},
    {"shared_wiki_stats", "Get shared wiki statistics: total pages, contributor breakdown, recent activity.", {}, tools::shared_wiki_stats},
    {"shared_wiki_lint", "Audit shared wiki pages for Vantrel-schema compliance. Reports: missing required frontmatter fields (title/created/updated/tags/layer/trust), fallback-content markers, orphan pages, broken links, stale pages.", {}, tools::shared_wiki_lint},
    {"wiki_namespace_status", "Inspect the shared-wiki namespace SoT policy (~/.vellomar/shared/wiki/.scope.toml). Returns each configured namespace's mode (agent_writable / read_only / operator_only) and synced_from capability. Unlisted namespaces are agent_writable. Use this before shared_wiki_write to know whether a target namespace is writable.", {}, tools::wiki_namespace_status},
    {.name = "identity_resolve",
     .description = "RFC-21 §1: Resolve a (channel, external_id) pair to the canonical person it represents — name, roles, project memberships, all known channel handles. Returns null when the person is unknown. Reads from the WikiCacheIdentityProvider (~/.vellomar/shared/wiki/identity/people/*.md). Use this *before* deciding whether the sender is a project member, instead of grepping shared_wiki_read.",
     .params = IDENTITY_RESOLVE_PARAMS,
     .handler = tools::identity_resolve,
     .scope = Scope::IdentityRead},
    {"wiki_share", "Share a page from your wiki to the shared wiki. Creates a source-attributed copy in shared/wiki/sources/.", WIKI_SHARE_PARAMS, tools::wiki_share},
    {"skill_extract", "Extract structured knowledge from a skill into the agent's wiki. Creates concept pages, entity pages, and a source summary. Zero LLM cost (heuristic mode).", SKILL_EXTRACT_PARAMS, tools::skill_extract},
    {"execute_program", "Execute a program that can call Vellomar MCP tools via RPC. Only final stdout enters context.", EXECUTE_PROGRAM_PARAMS, tools::execute_program, ToolWait::Child},
    {"skill_bank_search", "Search the skill bank for learned skills matching a query. Returns ranked results with confidence scores.", SKILL_BANK_SEARCH_PARAMS, tools::skill_bank_search},
    {"skill_bank_feedback", "Provide success/failure feedback for a skill execution. Updates confidence via Bayesian update.", SKILL_BANK_FEEDBACK_PARAMS, tools::skill_bank_feedback},
    {.name = "computer_screenshot",
     .description = "Capture a screenshot of the virtual display (L5 container) or host screen (L5b native). Returns base64-encoded PNG. Requires computer_use capability.",
     .params = COMPUTER_SCREENSHOT_PARAMS,
     .handler = tools::computer_screenshot,
     .gate = ToolGate::ComputerUse},
    {.name = "computer_click",
     .description = "Click at specific coordinates on the screen. Requires computer_use capability.",
     .params = COMPUTER_CLICK_PARAMS,
     .handler = tools::computer_click,
     .gate = ToolGate::ComputerUse},
    {.name = "computer_type",
     .description = "Type text at the current cursor position. Requires computer_use capability.",
     .params = COMPUTER_TYPE_PARAMS,
     .handler = tools::computer_type,
     .gate = ToolGate::ComputerUse},
    {.name = "computer_key",
     .description = "Press a key combination (e.g., 'ctrl+s', 'Return', 'Tab'). Requires computer_use capability.",
     .params = COMPUTER_KEY_PARAMS,
     .handler = tools::computer_key,
     .gate = ToolGate::ComputerUse},
    {.name = "computer_scroll",
     .description = "Scroll at specific coordinates. Requires computer_use capability.",
     .params = COMPUTER_SCROLL_PARAMS,
     .handler = tools::computer_scroll,
     .gate = ToolGate::ComputerUse},
    {.name = "computer_session_start",
     .description = "Start a new Computer Use session with a virtual display container. Returns session_id on success. Requires computer_use capability.",
     .params = COMPUTER_SESSION_START_PARAMS,
     .handler = tools::computer_session_start,
     .gate = ToolGate::ComputerUse},
    {.name = "computer_session_stop",
     .description = "Stop an active Computer Use session and clean up the container.",
     .params = COMPUTER_SESSION_STOP_PARAMS,
     .handler = tools::computer_session_stop,
     .gate = ToolGate::ComputerUse},
    {"session_restore_context", "Search hidden/archived messages in the current session to restore relevant context.", SESSION_RESTORE_CONTEXT_PARAMS, tools::session_restore_context},
    {"tasks_list", "List tasks from the shared Kanban board. Defaults to tasks assigned to the calling agent. Pass assigned_to='*' for all agents. Use this to see your task queue.", TASKS_LIST_PARAMS, tools::tasks_list},
    {.name = "tasks_create",
     .description = "Create a new task on the Kanban board. created_by is automatically set to the calling agent.",
     .params = TASKS_CREATE_PARAMS,
     .handler = tools::tasks_create,
     .audit = name_agent_summary},
    {.name = "tasks_update",
     .description = "Update task fields. For common state transitions use tasks_claim / tasks_complete / tasks_block instead.",
     .params = TASKS_UPDATE_PARAMS,
     .handler = tools::tasks_update,
     .audit = name_agent_summary},
    {.name = "tasks_claim",
     .description = "Claim a task: reassigns it to the calling agent and transitions status to in_progress. Posts a task_assigned activity event.",
     .params = TASKS_CLAIM_PARAMS,
     .handler = tools::tasks_claim,
     .audit = name_agent_summary},
    {.name = "tasks_complete",
     .description = "Mark a task as done and post a task_completed activity event with the optional summary.",
     .params = TASKS_COMPLETE_PARAMS,
     .handler = tools::tasks_complete,
     .audit = name_agent_summary},
    {.name = "tasks_block",
     .description = "Mark a task as blocked with a reason. Posts a task_blocked activity event.",
     .params = TASKS_BLOCK_PARAMS,
     .handler = tools::tasks_block,
     .audit = name_agent_summary},
    {.name = "activity_post",
     .description = "Post a progress / comment event to the Activity Feed. Use to report intermediate progress without changing task status.",
     .params = ACTIVITY_POST_PARAMS,
     .handler = tools::activity_post,
     .audit = name_agent_summary},
    {"activity_list", "List recent Activity Feed events. Filterable by agent / task / type.", ACTIVITY_LIST_PARAMS, tools::activity_list},
    {"autopilot_list", "List automation rules (read-only for agents). Rule creation / edit is restricted to the web dashboard.", AUTOPILOT_LIST_PARAMS, tools::autopilot_list},
    {"shared_skill_list", "List skills in the team-shared skill pool (~/.vellomar/shared/skills/). Skills shared by other agents are available for adoption.", SHARED_SKILL_LIST_PARAMS, tools::shared_skill_list},
    {.name = "shared_skill_share",
     .description = "Share one of your own skills to the team-shared skill pool. Skill must already exist in your agent's SKILLS/ directory.",
     .params = SHARED_SKILL_SHARE_PARAMS,
     .handler = tools::shared_skill_share,
     .audit = name_agent_summary},
    {.name = "shared_skill_adopt",
     .description = "Adopt a shared skill into an agent's SKILLS directory. Bumps usage_count on the shared skill and records the adopter.",
     .params = SHARED_SKILL_ADOPT_PARAMS,
     .handler = tools::shared_skill_adopt,
     .audit = name_agent_summary},
};

static_assert(std::size(TOOL_TABLE) == 125);

// The table as the running process uses it. TOOL_TABLE and the parameter lists are read only at
// compile time, row by row: as arrays of addresses they would sit in the data the loader
// relocates, pages written at the start of every vellomar process, the hook's included, although
// only the MCP server reads them. The copies are built by instructions the first time a tool is
// looked up or listed.
// Member by member, each a scalar constant: a whole row as a constant would be laid out as such
// data again, to be copied from.
template <std::size_t T, std::size_t P>
ToolParam copied_param() {
    constexpr const char* name = TOOL_TABLE[T].params[P].name.data();
    constexpr std::size_t name_size = TOOL_TABLE[T].params[P].name.size();
    constexpr const char* description = TOOL_TABLE[T].params[P].description.data();
    constexpr std::size_t description_size = TOOL_TABLE[T].params[P].description.size();
    ToolParam p;
    p.name = std::string_view(name, name_size);
    p.description = std::string_view(description, description_size);
    p.required = TOOL_TABLE[T].params[P].required;
    return p;
}

template <std::size_t T, std::size_t... P>
std::span<const ToolParam> copied_params(std::index_sequence<P...>) {
    static const std::array<ToolParam, sizeof...(P)> params = {copied_param<T, P>()...};
    return params;
}

template <std::size_t T>
ToolDef copied_tool() {
    constexpr const char* name = TOOL_TABLE[T].name.data();
    constexpr std::size_t name_size = TOOL_TABLE[T].name.size();
    constexpr const char* description = TOOL_TABLE[T].description.data();
    constexpr std::size_t description_size = TOOL_TABLE[T].description.size();
    constexpr ToolHandler handler = TOOL_TABLE[T].handler;
    constexpr AuditSummary audit = TOOL_TABLE[T].audit;
    ToolDef tool;
    tool.name = std::string_view(name, name_size);
    tool.description = std::string_view(description, description_size);
    tool.params = copied_params<T>(std::make_index_sequence<TOOL_TABLE[T].params.size()>());
    tool.handler = handler;
    tool.waits = TOOL_TABLE[T].waits;
    if constexpr (TOOL_TABLE[T].scope.has_value()) tool.scope = *TOOL_TABLE[T].scope;
    tool.rate = TOOL_TABLE[T].rate;
    tool.external = TOOL_TABLE[T].external;
    tool.audit = audit;
    tool.gate = TOOL_TABLE[T].gate;
    return tool;
}

template <std::size_t... T>
[[gnu::noinline]] std::array<ToolDef, sizeof...(T)> copied_tools(std::index_sequence<T...>) {
    return {copied_tool<T>()...};
}

std::span<const ToolDef> tool_rows() {
    static const auto table = copied_tools(std::make_index_sequence<std::size(TOOL_TABLE)>());
    return table;
}

// Unlisted "odoo_" names reach the Odoo family, which answers them itself.
constexpr ToolDef ODOO_OTHER = {"odoo_", "", {}, tools::odoo_unknown};

// The result object of tools/list as text: it never changes while the process runs, so it is
// serialised once and spliced into each answer.
std::string tools_list_result(bool is_external) {
    nlohmann::json tools = nlohmann::json::array();
    for (const auto& tool : tool_rows())
        if (!is_external || tool.external) tools.push_back(build_tool_schema(tool));
    return net::dump(nlohmann::json{{"tools", std::move(tools)}});
}

std::string envelope(std::string_view id_json, std::string_view result_json) {
    std::string out;
    out.reserve(id_json.size() + result_json.size() + 40);
    out += "{\"id\":";
    out += id_json;
    out += ",\"jsonrpc\":\"2.0\",\"result\":";
    out += result_json;
    out += '}';
    return out;
}

}  // namespace

std::span<const ToolDef> tool_catalogue() { return tool_rows(); }

const ToolDef* find_tool(std::string_view name) {
    static const auto index = [] {
        std::unordered_map<std::string_view, const ToolDef*> map;
        for (const auto& tool : tool_rows()) map.emplace(tool.name, &tool);
        return map;
    }();
    if (auto it = index.find(name); it != index.end()) return it->second;
    if (name.starts_with("odoo_")) return &ODOO_OTHER;
    return nullptr;
}

bool is_external_tool(std::string_view name) {
    const auto* tool = find_tool(name);
    return tool && tool->external;
}

nlohmann::json build_tool_schema(const ToolDef& tool) {
    nlohmann::json properties = nlohmann::json::object();
    nlohmann::json required = nlohmann::json::array();
    for (const auto& p : tool.params) {
        properties[std::string(p.name)] = {{"description", p.description}, {"type", "string"}};
        if (p.required) required.push_back(p.name);
    }
    return {{"description", tool.description},
            {"inputSchema", {{"properties", std::move(properties)}, {"required", std::move(required)}, {"type", "object"}}},
            {"name", tool.name}};
}

std::string initialize_response(std::string_view id_json, std::string_view version) {
    const std::string result = net::dump(
        {{"capabilities", {{"tools", nlohmann::json::object()}}},
         {"protocolVersion", "2024-11-05"},
         {"serverInfo", {{"name", "vellomar"}, {"version", version}}}});
    return envelope(id_json, result);
}

std::string tools_list_response(std::string_view id_json, bool is_external) {
    static const std::string internal = tools_list_result(false);
    static const std::string external = tools_list_result(true);
    return envelope(id_json, is_external ? external : internal);
}

}  // namespace vellomar::mcp
