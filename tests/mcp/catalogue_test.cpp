// The catalogue as clients and the dispatch see it: every tool once in its fixed order, the
// texts the model reads, and the facts each row gives the dispatch.
#include "mcp/catalogue.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <set>
#include <vector>

namespace vellomar::mcp::test {
namespace {

using nlohmann::json;

const ToolDef& row(std::string_view name) {
    const auto* tool = find_tool(name);
    EXPECT_NE(tool, nullptr) << name;
    return *tool;
}

TEST(Catalogue, HasEveryToolOnceInTheFixedOrder) {
    auto tools = tool_catalogue();
    ASSERT_EQ(tools.size(), 125u);
    EXPECT_EQ(tools.front().name, "send_message");
    EXPECT_EQ(tools.back().name, "shared_skill_adopt");
    for (const auto& t : tools) {
        EXPECT_EQ(find_tool(t.name), &t) << t.name;
        EXPECT_NE(t.handler, nullptr) << t.name;
    }
    // Unlisted "odoo_" names reach the Odoo family; nothing else without a row does.
    ASSERT_NE(find_tool("odoo_nonexistent"), nullptr);
    EXPECT_EQ(find_tool("odoo_nonexistent")->name, "odoo_");
    for (auto none : {"", "odoo", "Odoo_search", "WIKI_READ", "wiki_read "}) EXPECT_EQ(find_tool(none), nullptr) << none;

    auto schema = [](std::string_view name) { return build_tool_schema(row(name))["inputSchema"]; };
    EXPECT_EQ(schema("list_agents"), json::parse(R"({"properties":{},"required":[],"type":"object"})"));
    EXPECT_EQ(schema("schedule_task")["required"], json::parse(R"(["cron","task","name"])"));
    EXPECT_EQ(schema("schedule_task")["properties"].size(), 8u);
    EXPECT_EQ(schema("agent_update")["properties"].size(), 14u);
    EXPECT_EQ(schema("agent_update")["required"], json::parse(R"(["agent_id"])"));
}

TEST(Catalogue, ExternalClientsSeeOnlyTheWhitelistInTableOrder) {
    auto answer = json::parse(tools_list_response("7", true));
    std::vector<std::string> names;
    for (const auto& t : answer["result"]["tools"]) names.push_back(t["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"send_message", "memory_search", "memory_store", "memory_read",
                                               "wiki_read", "wiki_write", "wiki_search"}));
    EXPECT_EQ(answer["id"], 7);
}

// Each fact the dispatch reads from the rows, against the lists the policy gives.
TEST(Catalogue, RowsCarryThePolicyFacts) {
    std::map<std::string_view, Scope> scopes;
    std::set<std::string_view> writes, audited, computer_use;
    for (const auto& t : tool_catalogue()) {
        if (t.scope) scopes.emplace(t.name, *t.scope);
        if (t.rate == RateClass::Write) writes.insert(t.name);
        if (t.audit) audited.insert(t.name);
        if (t.gate == ToolGate::ComputerUse) computer_use.insert(t.name);
        EXPECT_NE(t.rate, RateClass::Http) << t.name;
    }
    EXPECT_EQ(scopes, (std::map<std::string_view, Scope>{
                          {"memory_read", Scope::MemoryRead},
                          {"memory_search", Scope::MemoryRead},
                          {"memory_store", Scope::MemoryWrite},
                          {"wiki_read", Scope::WikiRead},
                          {"wiki_search", Scope::WikiRead},
                          {"wiki_write", Scope::WikiWrite},
                          {"send_message", Scope::MessagingSend},
                          {"identity_resolve", Scope::IdentityRead},
                          {"odoo_connect", Scope::OdooRead},
                          {"odoo_status", Scope::OdooRead},
                          {"odoo_search", Scope::OdooRead},
                          {"odoo_crm_leads", Scope::OdooRead},
                          {"odoo_sale_orders", Scope::OdooRead},
                          {"odoo_invoice_list", Scope::OdooRead},
                          {"odoo_payment_status", Scope::OdooRead},
                          {"odoo_inventory_check", Scope::OdooRead},
                          {"odoo_inventory_products", Scope::OdooRead},
                          {"odoo_crm_create_lead", Scope::OdooWrite},
                          {"odoo_crm_update_stage", Scope::OdooWrite},
                          {"odoo_sale_create_quotation", Scope::OdooWrite},
                          {"odoo_execute", Scope::OdooExecute},
                          {"odoo_report", Scope::OdooExecute},
                          {"odoo_sale_confirm", Scope::OdooExecute},
                          {"wiki_trust_audit", Scope::Admin},
                          {"wiki_trust_history", Scope::Admin},
                          {"audit_trail_query", Scope::Admin},
                          {"reliability_summary", Scope::Admin},
                      }));
    EXPECT_EQ(writes, (std::set<std::string_view>{"wiki_write", "memory_store", "send_message"}));
    EXPECT_EQ(audited, (std::set<std::string_view>{
                           "spawn_agent", "send_to_agent", "create_agent", "agent_update", "agent_remove",
                           "agent_update_soul", "create_task", "schedule_task", "update_cron_task",
                           "delete_cron_task", "pause_cron_task", "tasks_create", "tasks_update", "tasks_claim",
                           "tasks_complete", "tasks_block", "activity_post", "shared_skill_share",
                           "shared_skill_adopt"}));
    EXPECT_EQ(computer_use, (std::set<std::string_view>{"computer_screenshot", "computer_click", "computer_type",
                                                        "computer_key", "computer_scroll", "computer_session_start",
                                                        "computer_session_stop"}));
    const auto* other_odoo = find_tool("odoo_anything");
    EXPECT_FALSE(other_odoo->scope || other_odoo->external || other_odoo->audit);
}

struct DescribedTool {
    std::string_view name;
    std::string_view description;
    std::vector<std::pair<std::string_view, std::string_view>> params;
};

// The texts the model is shown, verbatim, for every tool whose texts are fixed.
const std::vector<DescribedTool>& described_tools() {
    static const std::vector<DescribedTool> tools = {
        {"send_message",
         "Send a message to a channel (Telegram/LINE/Discord)",
         {}},
        {"send_photo",
         "Send a photo to a channel",
         {}},
        {"send_sticker",
         "Send a sticker (LINE only)",
         {}},
        {"web_search",
         "Search the web",
         {{"query", "Search query"}}},
        {"send_to_agent",
         "Delegate task to another agent. Delegation depth is tracked automatically via environment to prevent infinite loops (max 5 hops).",
         {{"agent_id", "Target agent ID"}, {"prompt", "Prompt/task for the agent"}}},
        {"log_mood",
         "Log user mood",
         {}},
        {"schedule_task",
         "Schedule a recurring task in Vellomar's persistent CronScheduler. Tasks survive process restarts, are stored in ~/.vellomar/cron_tasks.db, and can target any agent via agent_id. Use this for production scheduling (daily reports, periodic health checks, recurring agent work). Prefer this over Claude Code's built-in /schedule slash command, which is session-bound and expires when the session ends.",
         {{"cron", "Cron expression (5 fields '* * * * *' minute-precision, or 6 fields with seconds). Evaluated in `cron_timezone` when set, otherwise UTC. For Asia/Taipei (UTC+8), '0 9 * * *' with cron_timezone='Asia/Taipei' fires at 09:00 Taipei time daily."}, {"task", "Task prompt / description sent to the target agent when the cron fires. Write it as an instruction the agent will follow (e.g., 'Run daily competitive research and post findings to @Orsel')."}, {"name", "Human-readable task name for listing / pausing / deleting later (e.g., 'korrin-pm-daily-research')."}, {"agent_id", "Target agent that will execute the task (e.g. 'korrin-pm', 'vellomar-tl'). Defaults to 'default' if omitted — explicit is strongly recommended."}, {"notify_channel", "Optional: channel type to auto-deliver the task result to ('discord', 'telegram', 'line', 'slack', 'whatsapp', 'feishu', 'webchat'). When set with notify_chat_id, the response is sent to that channel after a successful run."}, {"notify_chat_id", "Optional: chat / channel / room ID on the notify platform. Required when notify_channel is set."}, {"notify_thread_id", "Optional: Discord thread ID. Only used when notify_channel='discord' and the result should land in a specific thread."}, {"cron_timezone", "Optional: IANA timezone name for interpreting the cron expression (e.g. 'Asia/Taipei', 'America/New_York'). Omit to auto-detect the host system's local timezone (v1.8.25+). Pass 'UTC' to force UTC evaluation explicitly."}}},
        {"list_cron_tasks",
         "List scheduled cron tasks. Returns tasks owned by the calling agent (or all tasks if agent_id is omitted).",
         {{"agent_id", "Filter by agent ID (default: calling agent)"}, {"enabled_only", "Only show enabled tasks (default: false)"}}},
        {"update_cron_task",
         "Update a scheduled cron task by ID or name. Only the fields you provide will be changed.",
         {{"id", "Task ID to update"}, {"name", "Task name to update (used if id is omitted)"}, {"cron", "New cron expression"}, {"task", "New task description/prompt"}, {"new_name", "Rename the task"}}},
        {"delete_cron_task",
         "Delete a scheduled cron task by ID or name",
         {{"id", "Task ID to delete"}, {"name", "Task name to delete (used if id is omitted)"}}},
        {"pause_cron_task",
         "Pause or resume a scheduled cron task by ID or name",
         {{"id", "Task ID"}, {"name", "Task name (used if id is omitted)"}, {"enabled", "Set to true to resume, false to pause (default: false)"}}},
        {"create_reminder",
         "Create a one-shot reminder that sends a message to a channel at a specified time. Supports relative time (5m, 2h, 1d, 1h30m) or absolute ISO 8601 timestamps. Two modes: 'direct' sends a static message (zero LLM cost), 'agent_callback' wakes the agent to generate a dynamic response.",
         {{"time", "When to trigger: relative (5m, 2h, 1d, 1h30m) or absolute ISO 8601 (2026-04-07T15:00:00+08:00)"}, {"message", "Message text to send (required for direct mode)"}, {"channel", "Channel type (telegram, line, discord)"}, {"chat_id", "Chat/group/channel ID to send the reminder to"}, {"mode", "Delivery mode: 'direct' (default, zero cost) or 'agent_callback' (wakes agent with prompt)"}, {"prompt", "Prompt for the agent (required when mode=agent_callback)"}}},
        {"list_reminders",
         "List reminders, optionally filtered by status and agent",
         {{"status", "Filter by status: pending, delivered, failed, cancelled (default: pending)"}, {"agent_id", "Filter by agent ID"}}},
        {"cancel_reminder",
         "Cancel a pending reminder by ID",
         {{"id", "Reminder ID to cancel"}}},
        {"memory_search",
         "Search agent memory",
         {}},
        {"memory_store",
         "Store a memory entry",
         {}},
        {"memory_search_by_layer",
         "Search agent memory filtered by cognitive layer (episodic or semantic)",
         {}},
        {"memory_successful_conversations",
         "Find successful past conversations related to a topic (high-importance episodic memories)",
         {}},
        {"memory_episodic_pressure",
         "Compute episodic memory pressure score. A value > 10.0 suggests enough observations for a Meso reflection.",
         {}},
        {"memory_consolidation_status",
         "Count semantic conflicts — high-importance episodic memories not yet consolidated into semantic knowledge",
         {}},
        {"create_agent",
         "Create a persistent sub-agent with its own identity, skills, and configuration. The agent is registered and available for delegation immediately.",
         {{"name", "Agent name (lowercase, no spaces, e.g. 'researcher')"}, {"display_name", "Human-readable display name (e.g. 'Research Assistant')"}, {"role", "Agent role: 'specialist' or 'worker' (default: specialist)"}, {"reports_to", "Parent agent name this agent reports to (default: main agent)"}, {"soul", "Personality/system prompt for this agent (written to SOUL.md)"}, {"model", "Preferred model (default: claude-sonnet-4-6)"}, {"trigger", "Trigger keyword (default: @display_name)"}, {"icon", "Emoji icon for this agent (default: 🤖)"}}},
        {"list_agents",
         "List all registered agents with their role, status, and reports_to hierarchy",
         {}},
        {"create_task",
         "Submit a structured multi-step task for deterministic execution by the gateway dispatcher. Each step is dispatched to the specified agent, verified against acceptance criteria, with automatic retry (3x) and replan (2x) on failure. Use this instead of send_to_agent chains for reliable multi-step workflows.",
         {{"goal", "Overall task goal / description"}}},
        {"check_responses",
         "Check responses from agents you sent messages to via send_to_agent. Returns the most recent responses from the bus queue for a given agent. Use this to verify whether an agent actually responded to your message.",
         {{"agent_id", "Agent ID to check responses from"}, {"limit", "Max number of responses to return (default: 5)"}}},
        {"task_status",
         "Check the status of a previously created task (from create_task)",
         {{"task_id", "Task ID returned by create_task"}}},
        {"agent_status",
         "Get detailed status and configuration of a specific agent",
         {{"agent_id", "Agent name to inspect"}}},
        {"spawn_agent",
         "Spawn a persistent sub-agent task. The agent runs in the background with its own session, executing the given prompt. Use agent_status to check progress. Delegation depth tracked automatically (max 5 hops).",
         {{"agent_id", "Target agent name"}, {"task", "Task prompt for the agent to execute"}, {"session_key", "Optional session key to resume a previous conversation context"}}},
        {"agent_update",
         "Update one or more fields of an existing agent's configuration (agent.toml). Supports identity, model, budget, heartbeat, and container fields. Uses atomic write for safety.",
         {{"agent_id", "Agent name to update"}, {"display_name", "New display name"}, {"role", "New role: main, specialist, worker, developer, qa, planner"}, {"status", "New status: active, paused, terminated"}, {"trigger", "New trigger keyword"}, {"icon", "New emoji icon"}, {"reports_to", "New parent agent name"}, {"model", "New preferred model"}, {"fallback_model", "New fallback model"}, {"api_mode", "API mode: cli, direct, auto"}, {"budget_cents", "Monthly budget limit in cents"}, {"max_concurrent", "Max concurrent container tasks"}, {"heartbeat_enabled", "Enable/disable heartbeat (true/false)"}, {"heartbeat_cron", "Heartbeat cron expression"}}},
        {"agent_remove",
         "Remove an agent (moves to _trash/ for recovery). Refuses to remove the main agent.",
         {{"agent_id", "Agent name to remove"}}},
        {"agent_update_soul",
         "Update an agent's SOUL.md personality file via the trusted MCP channel. Bypasses file-protect hooks. Uses atomic write with SHA-256 fingerprinting.",
         {{"agent_id", "Agent name"}, {"content", "New SOUL.md content (full replacement)"}}},
        {"skill_search",
         "Search the local skill registry for available skills to install",
         {{"query", "Search query (name, tag, or description)"}}},
        {"skill_list",
         "List all skills installed for a specific agent",
         {{"agent_id", "Agent name (default: main agent)"}}},
        {"skill_security_scan",
         "Run a security scan on a skill file and report risk level and findings",
         {{"agent_id", "Agent name"}, {"skill_name", "Skill name to scan"}}},
        {"skill_graduate",
         "Manually graduate a proven agent-local skill to global scope (~/.vellomar/skills/)",
         {{"agent_id", "Agent that owns the skill"}, {"skill_name", "Skill name to graduate"}}},
        {"skill_synthesis_status",
         "Report auto-synthesis status: sandboxed skills, gap accumulator state, recent synthesis events",
         {}},
        {"skill_synthesis_run",
         "Manually trigger the Rollout-to-Skill synthesis pipeline (W19-P0). Parses EvolutionEvents JSONL, scores trajectories, and (when dry_run=false) synthesises + graduates high-quality skills into the Skill Bank via Haiku 4.5.",
         {}},
        {"submit_feedback",
         "Submit user feedback signal (positive/negative/correction) to influence agent evolution",
         {{"signal_type", "Feedback type: positive, negative, or correction"}, {"detail", "What the feedback is about"}, {"agent_id", "Target agent (default: main agent)"}}},
        {"evolution_toggle",
         "Toggle evolution engine flags for an agent. Changes take effect within seconds. Supports standard flags and stagnation-detection sub-fields (stagnation_enabled, stagnation_window_seconds, stagnation_trigger_threshold, stagnation_action).",
         {{"agent_id", "Target agent name"}, {"field", "Config field to toggle: gvu_enabled, cognitive_memory, skill_auto_activate, skill_security_scan (booleans); max_silence_hours, max_gvu_generations, observation_period_hours, skill_token_budget, max_active_skills (numbers); stagnation_enabled (bool), stagnation_window_seconds (int, 60–604800), stagnation_trigger_threshold (int, 1–1000), stagnation_action (log_only|suppress)"}, {"value", "New value: true/false (for booleans), a number (for numeric fields), or a string (for stagnation_action)"}}},
        {"evolution_status",
         "Get the current evolution engine configuration and status for an agent",
         {{"agent_id", "Target agent name (default: main agent)"}}},
        {"audit_trail_query",
         "Query the EvolutionEvent audit trail log (Governance + Durability events). Syncs the SQLite index cache from JSONL files then executes a filtered, paginated query. Supports filtering by agent, event type, outcome, skill, and time range.",
         {{"agent_id", "Filter by agent ID (optional)"}, {"event_type", "Filter by event type, e.g. governance_violation, durability_circuit_opened (optional)"}, {"outcome", "Filter by outcome, e.g. blocked, warned, triggered, recovered (optional)"}, {"skill_id", "Filter by skill ID (optional)"}, {"since", "Inclusive lower bound RFC3339 timestamp, e.g. 2026-04-29T00:00:00Z (optional)"}, {"until", "Exclusive upper bound RFC3339 timestamp (optional)"}, {"limit", "Page size 1–1000 (default 100)"}, {"offset", "Pagination offset (default 0)"}}},
        {"reliability_summary",
         "Compute Agent Reliability Dashboard summary from the EvolutionEvent audit trail. Returns four metrics over a configurable time window: consistency_score (per-task-type success rate), task_success_rate (overall success fraction), skill_adoption_rate (skill_activate / total events), fallback_trigger_rate (llm_fallback_triggered / total events). Requires Admin scope.",
         {{"agent_id", "Target agent ID to analyse (required)"}, {"window_days", "Look-back window in days (default 7, max 365)"}}},
        {"channel_config",
         "Get or set channel settings (mention_only, auto_thread, allowed_channels, agent_override, response_mode). Omit 'value' to read current setting.",
         {{"channel", "Channel type: discord, telegram, slack, line"}, {"scope_id", "Scope: guild_id, chat_id, or 'global'"}, {"key", "Setting key: mention_only, auto_thread, allowed_channels, agent_override, response_mode"}, {"value", "New value (omit to read current value)"}}},
        {"channel_config_list",
         "List all channel settings for a scope",
         {{"channel", "Channel type: discord, telegram, slack, line"}, {"scope_id", "Scope: guild_id, chat_id, or 'global'"}}},
        {"route_query",
         "Show where the confidence router would send a prompt (local-fast, local-strong or cloud-api) without generating anything",
         {}},
        {"model_search",
         "Search for GGUF models from curated recommendations and HuggingFace. Results are filtered by available RAM. Trusted repos are marked [推薦].",
         {{"query", "Search query (e.g., 'qwen 8b', 'code llama', 'gemma')"}}},
        {"model_download",
         "Download a GGUF model from HuggingFace to ~/.vellomar/models/. Supports resume and mirror fallback.",
         {{"repo", "HuggingFace repo (e.g., 'Qwen/Qwen3-8B-GGUF')"}, {"filename", "GGUF filename (e.g., 'qwen3-8b-q4_k_m.gguf')"}}},
        {"odoo_connect",
         "Connect to Odoo ERP and authenticate. Must be called before using other odoo_* tools.",
         {}},
        {"odoo_status",
         "Show Odoo connection status, version, edition (CE/EE), and installed modules",
         {}},
        {"odoo_crm_leads",
         "Search CRM leads/opportunities in Odoo",
         {{"stage", "Filter by stage name (optional)"}, {"limit", "Max results (default 20)"}}},
        {"odoo_crm_create_lead",
         "Create a new CRM lead in Odoo",
         {{"name", "Lead name / subject"}, {"contact_name", "Contact person name"}, {"email", "Contact email"}, {"phone", "Contact phone"}, {"expected_revenue", "Expected revenue"}}},
        {"odoo_crm_update_stage",
         "Move a CRM lead to a different stage",
         {{"lead_id", "Lead ID"}, {"stage_name", "Target stage name"}}},
        {"odoo_sale_orders",
         "Search sale orders in Odoo",
         {{"status", "Filter by status (draft/sale/done)"}, {"limit", "Max results (default 20)"}}},
        {"odoo_sale_create_quotation",
         "Create a new quotation (draft sale order) in Odoo",
         {{"partner_id", "Customer partner ID"}, {"product_id", "Product ID"}, {"quantity", "Quantity (default 1)"}}},
        {"odoo_sale_confirm",
         "Confirm a quotation into a sale order",
         {{"order_id", "Sale order ID to confirm"}}},
        {"odoo_inventory_products",
         "Search products with stock levels in Odoo",
         {{"query", "Product name search"}, {"limit", "Max results (default 20)"}}},
        {"odoo_inventory_check",
         "Check real-time stock level for a specific product",
         {{"product_id", "Product ID"}}},
        {"odoo_invoice_list",
         "List invoices from Odoo (draft/posted/paid)",
         {{"status", "Filter: draft/posted/paid"}, {"limit", "Max results (default 20)"}}},
        {"odoo_payment_status",
         "Check payment status for an invoice",
         {{"invoice_id", "Invoice ID"}}},
        {"odoo_search",
         "Generic Odoo model search (advanced). Blocked models: ir.config_parameter, res.users, ir.cron, etc.",
         {{"model", "Odoo model name (e.g. res.partner)"}, {"domain", "Search domain as JSON array"}, {"fields", "Comma-separated field names"}, {"limit", "Max results (default 20)"}}},
        {"odoo_execute",
         "Call a method on an Odoo model (advanced). Example: action_confirm on sale.order.",
         {{"model", "Odoo model name"}, {"method", "Method name to call"}, {"ids", "Record IDs as JSON array"}}},
        {"odoo_report",
         "Generate a PDF report from Odoo (e.g. invoice, quotation)",
         {{"report_name", "Report template name (e.g. account.report_invoice)"}, {"record_id", "Record ID"}}},
        {"cost_summary",
         "Get token usage and cost summary (global or per-agent). Shows cache efficiency, total tokens, estimated cost. Use to monitor API spending and detect cache degradation.",
         {}},
        {"cost_agents",
         "List all agents ranked by cost. Shows per-agent cache efficiency and health status (healthy/normal/degraded).",
         {}},
        {"cost_recent",
         "Show recent individual API call records with detailed token breakdown (input, cache_read, cache_write, output).",
         {}},
        {"transcribe_audio",
         "Transcribe audio to text using Whisper ASR. Accepts base64-encoded audio (OGG/MP3/WAV/M4A). Returns transcribed text. Default language: zh (Mandarin).",
         {{"audio_base64", "Base64-encoded audio data"}, {"language", "Language hint (default: zh). BCP-47 code."}}},
        {"synthesize_speech",
         "Convert text to speech audio using TTS (edge-tts free or MiniMax paid). Returns base64-encoded MP3 audio.",
         {{"text", "Text to synthesize"}, {"voice", "Voice name (default: auto-detect zh-TW/en-US)"}}},
        {"wiki_ls",
         "List wiki pages for an agent. Returns directory tree with page titles and last-updated timestamps from YAML frontmatter.",
         {}},
        {"wiki_read",
         "Read a wiki page (frontmatter + body). Use wiki_ls or wiki_search to find page paths first.",
         {}},
        {"wiki_write",
         "Create or update a wiki page. Automatically updates _index.md and appends to _log.md. Uses atomic write (temp + rename).",
         {}},
        {"wiki_search",
         "Full-text search across wiki pages with trust-weighted ranking. Supports layer/trust filtering and 1-hop expand via related pages.",
         {}},
        {"wiki_lint",
         "Run a health check on the wiki: find orphan pages, broken links, stale pages. Returns a lint report.",
         {}},
        {"wiki_stats",
         "Get wiki statistics: total pages, index entries, recent activity, health score.",
         {}},
        {"wiki_export",
         "Export the wiki as Obsidian vault (directory of .md files with wikilinks) or a single HTML file. Returns the output path or HTML content.",
         {}},
        {"wiki_dedup",
         "Detect potential duplicate wiki pages using title and tag similarity. Returns candidate pairs with trust scores for merge decisions.",
         {}},
        {"wiki_graph",
         "Export wiki knowledge graph as Mermaid diagram. Nodes=pages, edges=related links. Supports focused view around a center page.",
         {}},
        {"wiki_rebuild_fts",
         "Rebuild the FTS5 full-text search index from all wiki pages on disk. Use if search results seem stale.",
         {}},
        {"wiki_trust_audit",
         "List wiki pages whose live trust score has fallen below a threshold, with citation and signal counters. Use this to spot pages the prediction-error feedback loop is downgrading — they may need fact-checking or archival.",
         {}},
        {"wiki_trust_history",
         "Recent audit-history entries for a single wiki page — every trust change with trigger, conversation, signal kind. Use for post-mortem analysis when a page's trust is moving unexpectedly.",
         {}},
        {"shared_wiki_ls",
         "List pages in the shared wiki (~/.vellomar/shared/wiki/). The shared wiki is a cross-agent public knowledge base.",
         {}},
        {"shared_wiki_read",
         "Read a page from the shared wiki. Use shared_wiki_ls or shared_wiki_search to find page paths first.",
         {}},
        {"shared_wiki_write",
         "Create or update a page in the shared wiki. Author is automatically tracked. All agents can contribute to the shared knowledge base.",
         {}},
        {"shared_wiki_search",
         "Full-text search across shared wiki pages with trust-weighted ranking. Supports layer/trust filtering.",
         {}},
        {"shared_wiki_delete",
         "Delete a page from the shared wiki. Only the original author or the main agent can delete.",
         {}},
        {"shared_wiki_stats",
         "Get shared wiki statistics: total pages, contributor breakdown, recent activity.",
         {}},
        {"shared_wiki_lint",
         "Audit shared wiki pages for Vantrel-schema compliance. Reports: missing required frontmatter fields (title/created/updated/tags/layer/trust), fallback-content markers, orphan pages, broken links, stale pages.",
         {}},
        {"wiki_namespace_status",
         "Inspect the shared-wiki namespace SoT policy (~/.vellomar/shared/wiki/.scope.toml). Returns each configured namespace's mode (agent_writable / read_only / operator_only) and synced_from capability. Unlisted namespaces are agent_writable. Use this before shared_wiki_write to know whether a target namespace is writable.",
         {}},
        {"identity_resolve",
         "RFC-21 §1: Resolve a (channel, external_id) pair to the canonical person it represents — name, roles, project memberships, all known channel handles. Returns null when the person is unknown. Reads from the WikiCacheIdentityProvider (~/.vellomar/shared/wiki/identity/people/*.md). Use this *before* deciding whether the sender is a project member, instead of grepping shared_wiki_read.",
         {}},
        {"wiki_share",
         "Share a page from your wiki to the shared wiki. Creates a source-attributed copy in shared/wiki/sources/.",
         {}},
        {"skill_extract",
         "Extract structured knowledge from a skill into the agent's wiki. Creates concept pages, entity pages, and a source summary. Zero LLM cost (heuristic mode).",
         {{"skill_name", "Name of the skill to extract from"}, {"agent_id", "Agent name (default: main agent)"}}},
        {"execute_program",
         "Execute a program that can call Vellomar MCP tools via RPC. Only final stdout enters context.",
         {{"code", "Source code to execute"}, {"language", "Language: 'python', 'bash', or 'javascript'"}, {"timeout_seconds", "Execution timeout in seconds (default: 30, max: 300)"}}},
        {"skill_bank_search",
         "Search the skill bank for learned skills matching a query. Returns ranked results with confidence scores.",
         {{"query", "Search query to match against skill names and descriptions"}, {"limit", "Maximum number of results to return (default: 5)"}}},
        {"skill_bank_feedback",
         "Provide success/failure feedback for a skill execution. Updates confidence via Bayesian update.",
         {{"skill_id", "ID of the skill to provide feedback for"}, {"success", "Whether the skill execution was successful (true/false)"}}},
        {"computer_screenshot",
         "Capture a screenshot of the virtual display (L5 container) or host screen (L5b native). Returns base64-encoded PNG. Requires computer_use capability.",
         {}},
        {"computer_click",
         "Click at specific coordinates on the screen. Requires computer_use capability.",
         {}},
        {"computer_type",
         "Type text at the current cursor position. Requires computer_use capability.",
         {}},
        {"computer_key",
         "Press a key combination (e.g., 'ctrl+s', 'Return', 'Tab'). Requires computer_use capability.",
         {}},
        {"computer_scroll",
         "Scroll at specific coordinates. Requires computer_use capability.",
         {}},
        {"computer_session_start",
         "Start a new Computer Use session with a virtual display container. Returns session_id on success. Requires computer_use capability.",
         {}},
        {"computer_session_stop",
         "Stop an active Computer Use session and clean up the container.",
         {}},
        {"session_restore_context",
         "Search hidden/archived messages in the current session to restore relevant context.",
         {}},
        {"tasks_list",
         "List tasks from the shared Kanban board. Defaults to tasks assigned to the calling agent. Pass assigned_to='*' for all agents. Use this to see your task queue.",
         {{"status", "Filter by status: todo / in_progress / done / blocked"}, {"priority", "Filter by priority: low / medium / high / urgent"}, {"assigned_to", "Filter by agent ID. Defaults to caller. Pass '*' for all agents."}, {"limit", "Max results (default 20, max 100)"}}},
        {"tasks_create",
         "Create a new task on the Kanban board. created_by is automatically set to the calling agent.",
         {{"title", "Task title (required, <200 chars)"}, {"description", "Markdown description"}, {"assigned_to", "Agent ID to assign the task to. Defaults to caller."}, {"priority", "low / medium / high / urgent (default: medium)"}, {"tags", "Comma-separated tags"}, {"parent_task_id", "Parent task ID for sub-tasks"}}},
        {"tasks_update",
         "Update task fields. For common state transitions use tasks_claim / tasks_complete / tasks_block instead.",
         {{"task_id", "Task ID"}, {"title", "New title"}, {"description", "New description"}, {"priority", "New priority"}, {"tags", "New comma-separated tags"}}},
        {"tasks_claim",
         "Claim a task: reassigns it to the calling agent and transitions status to in_progress. Posts a task_assigned activity event.",
         {{"task_id", "Task ID to claim"}}},
        {"tasks_complete",
         "Mark a task as done and post a task_completed activity event with the optional summary.",
         {{"task_id", "Task ID"}, {"summary", "Optional completion summary (posted to the activity feed)"}}},
        {"tasks_block",
         "Mark a task as blocked with a reason. Posts a task_blocked activity event.",
         {{"task_id", "Task ID"}, {"reason", "Blocker reason (required, shown on the card)"}}},
        {"activity_post",
         "Post a progress / comment event to the Activity Feed. Use to report intermediate progress without changing task status.",
         {{"summary", "One-line human-readable summary (required)"}, {"task_id", "Optional task ID to link the activity to"}, {"event_type", "Event type (progress, comment, info, etc.). Default: agent_comment"}, {"metadata", "Optional JSON metadata blob"}}},
        {"activity_list",
         "List recent Activity Feed events. Filterable by agent / task / type.",
         {{"task_id", "Filter by task ID"}, {"agent_id", "Filter by agent ID (default: caller)"}, {"event_type", "Filter by event type"}, {"limit", "Max results (default 20, max 100)"}}},
        {"autopilot_list",
         "List automation rules (read-only for agents). Rule creation / edit is restricted to the web dashboard.",
         {{"enabled_only", "Only show enabled rules (default: true)"}}},
        {"shared_skill_list",
         "List skills in the team-shared skill pool (~/.vellomar/shared/skills/). Skills shared by other agents are available for adoption.",
         {{"tag", "Filter by tag"}}},
        {"shared_skill_share",
         "Share one of your own skills to the team-shared skill pool. Skill must already exist in your agent's SKILLS/ directory.",
         {{"skill_name", "Skill name (matches SKILLS/<name>.md)"}}},
        {"shared_skill_adopt",
         "Adopt a shared skill into an agent's SKILLS directory. Bumps usage_count on the shared skill and records the adopter.",
         {{"skill_name", "Shared skill name"}, {"target_agent", "Agent to adopt the skill into (default: caller)"}}},
    };
    return tools;
}

TEST(Catalogue, DescriptionsAreTheFixedTexts) {
    for (const auto& want : described_tools()) {
        const auto& tool = row(want.name);
        EXPECT_EQ(tool.description, want.description) << want.name;
        for (const auto& [param, text] : want.params) {
            auto p = std::ranges::find(tool.params, param, &ToolParam::name);
            ASSERT_NE(p, tool.params.end()) << want.name << "." << param;
            EXPECT_EQ(p->description, text) << want.name << "." << param;
        }
    }
    // No text shown to the model is a template waiting to be filled in.
    for (const auto& t : tool_catalogue()) {
        EXPECT_FALSE(t.description.empty()) << t.name;
        EXPECT_EQ(t.description.find("{}"), std::string_view::npos) << t.name;
        for (const auto& p : t.params) EXPECT_FALSE(p.description.empty()) << t.name << "." << p.name;
    }
}

}  // namespace
}  // namespace vellomar::mcp::test
