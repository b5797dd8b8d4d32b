#include "mcp/tools/scheduling.hpp"

#include "core/chat_services.hpp"
#include "core/cron_tz.hpp"
#include "core/env.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"
#include "core/uuid.hpp"
#include "stores/cron_store.hpp"
#include "stores/reminders.hpp"
#include "mcp/tools/agents.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <map>

namespace vellomar::mcp::tools {

namespace {

namespace fs = std::filesystem;
using stores::CronStore;
using stores::CronTaskRow;
namespace rem = stores;

constexpr std::string_view SCHEDULING_TOOLS_TARGET = "vellomar_mcp::tools::scheduling";
constexpr std::size_t LISTED_PROMPT_BYTES = 120;
constexpr std::size_t MAX_REMINDER_MESSAGE_CHARS = 4000;
constexpr std::size_t MAX_REMINDER_PROMPT_CHARS = 2000;
constexpr std::size_t MAX_PENDING_REMINDERS = 100;
constexpr std::int64_t MAX_REMINDER_DAYS = 365;

// A JSON string member, whatever its content.
std::optional<std::string> str(const ToolArgs& args, std::string_view name) {
    auto t = args.text(name);
    if (!t) return std::nullopt;
    return std::string(*t);
}

std::optional<std::string> non_empty_str(const ToolArgs& args, std::string_view name) {
    auto t = str(args, name);
    if (!t || t->empty()) return std::nullopt;
    return t;
}

// The JSON value true or the string "true".
bool flag(const ToolArgs& args, std::string_view name) {
    const auto* v = args.get(name);
    return v && ((v->is_boolean() && v->get<bool>()) || (v->is_string() && v->get_ref<const std::string&>() == "true"));
}

std::string_view short_id(std::string_view id) { return id.substr(0, 8); }

// Answers a permission question once per agent for a call that touches several tasks.
class ScheduleRights {
public:
    ScheduleRights(const ToolContext& ctx, std::string_view action) : ctx_(ctx), action_(action) {}
    // Nothing when the caller may change work that runs as `agent`, else the refusal.
    const std::optional<ToolResult>& refusal(const std::string& agent) {
        auto it = seen_.find(agent);
        if (it == seen_.end()) it = seen_.emplace(agent, check_may_schedule_for(ctx_, action_, agent)).first;
        return it->second;
    }

private:
    const ToolContext& ctx_;
    std::string_view action_;
    std::map<std::string, std::optional<ToolResult>> seen_;
};

// The tasks an update, pause or delete names that the caller may change: the task of the id, or
// every task of the name. A name shared with tasks of agents the caller may not touch reaches only
// its own; when it reaches none, the first refusal answers.
std::expected<std::vector<CronTaskRow>, ToolResult> named_tasks(const ToolContext& ctx, CronStore& store,
                                                                 const std::optional<std::string>& id,
                                                                 const std::optional<std::string>& name,
                                                                 std::string_view action, std::string_view failure) {
    std::vector<CronTaskRow> found;
    if (id) {
        auto row = store.get(*id);
        if (!row) return std::unexpected(tool_error(fmt::format("{}: {}", failure, row.error())));
        if (*row) found.push_back(std::move(**row));
    } else {
        auto rows = store.list_all();
        if (!rows) return std::unexpected(tool_error(fmt::format("{}: {}", failure, rows.error())));
        for (auto& r : *rows)
            if (r.name == *name) found.push_back(std::move(r));
    }
    if (found.empty()) return std::unexpected(tool_error(fmt::format("Cron task not found: {}", id ? *id : *name)));
    ScheduleRights rights(ctx, action);
    std::vector<CronTaskRow> allowed;
    std::optional<ToolResult> first_refusal;
    for (auto& r : found) {
        const auto& refused = rights.refusal(r.agent_id);
        if (!refused) allowed.push_back(std::move(r));
        else if (!first_refusal) first_refusal = *refused;
    }
    if (allowed.empty()) return std::unexpected(std::move(*first_refusal));
    return allowed;
}

struct IdOrName {
    std::optional<std::string> id;
    std::optional<std::string> name;
    std::string label() const { return id ? *id : *name; }
};

std::expected<IdOrName, ToolResult> id_or_name(const ToolArgs& args) {
    IdOrName out{non_empty_str(args, "id"), non_empty_str(args, "name")};
    if (!out.id && !out.name) return std::unexpected(tool_error("Either 'id' or 'name' is required"));
    return out;
}

std::expected<std::shared_ptr<CronStore>, ToolResult> open_store(const ToolContext& ctx, std::string_view prefix = {}) {
    auto store = CronStore::open(ctx.home());
    if (!store) return std::unexpected(tool_error(fmt::format("{}open cron store: {}", prefix, store.error())));
    return std::move(*store);
}

// The zone name a TZ value gives: ":Asia/Taipei" and "Asia/Taipei" alike; a path below a zoneinfo
// directory gives its part after that directory.
std::optional<std::string> zone_name_in(std::string_view text) {
    if (!text.empty() && text.front() == ':') text.remove_prefix(1);
    if (auto pos = text.rfind("zoneinfo/"); pos != std::string_view::npos) text.remove_prefix(pos + 9);
    if (text.empty() || !core::parse_timezone(text)) return std::nullopt;
    return std::string(text);
}

}  // namespace

std::optional<std::string> detect_local_timezone() {
    if (auto tz = core::env::text("TZ"); tz && !tz->empty()) {
        if (auto name = zone_name_in(*tz)) return name;
    }
    std::error_code ec;
    auto link = fs::read_symlink("/etc/localtime", ec);
    if (!ec)
        if (auto name = zone_name_in(link.string())) return name;
    if (auto text = core::read_bytes("/etc/timezone", 4096)) {
        if (auto name = zone_name_in(core::utf8::trim(*text))) return name;
    }
    return std::nullopt;
}

ToolResult schedule_task(ToolContext& ctx, const ToolArgs& args) {
    const std::string agent_id = str(args, "agent_id").value_or("default");
    const std::string cron = str(args, "cron").value_or("");
    std::string task;
    for (auto key : {"task", "prompt", "description"}) {
        if (!args.get(key)) continue;
        task = str(args, key).value_or("");
        break;
    }
    const std::string name = str(args, "name").value_or("unnamed");
    if (cron.empty() || task.empty()) return tool_error("Error: cron and task are required");
    if (stores::check_cron(cron)) return tool_error(fmt::format("Error: invalid cron expression: {}", cron));
    if (auto refused = check_may_schedule_for(ctx, "schedule work for", agent_id)) return std::move(*refused);
    auto store = open_store(ctx, "Error: ");
    if (!store) return std::move(store.error());

    auto channel = non_empty_str(args, "notify_channel");
    auto chat_id = non_empty_str(args, "notify_chat_id");
    auto thread_id = non_empty_str(args, "notify_thread_id");
    std::optional<std::string> zone;
    if (auto given = str(args, "cron_timezone"); given && !core::utf8::trim(*given).empty()) {
        zone = std::string(core::utf8::trim(*given));
    } else if (auto detected = detect_local_timezone()) {
        log::emit(log::Level::Info, SCHEDULING_TOOLS_TARGET,
                  "schedule_task: auto-detected local timezone (no cron_timezone param supplied)", {{"detected_tz", *detected}});
        zone = std::move(detected);
    } else {
        log::warn(SCHEDULING_TOOLS_TARGET, "schedule_task: could not detect local timezone — falling back to UTC");
    }
    if (channel.has_value() != chat_id.has_value())
        return tool_error("Error: notify_channel and notify_chat_id must be set together");
    if (zone && !core::parse_timezone(*zone))
        return tool_error(fmt::format(
            "Error: unknown cron_timezone '{}'. Use an IANA name like 'Asia/Taipei' or 'America/New_York'.", *zone));

    auto row = CronTaskRow::make(core::uuid_v4(), name, agent_id, cron, task);
    row.notify_channel = std::move(channel);
    row.notify_chat_id = std::move(chat_id);
    row.notify_thread_id = std::move(thread_id);
    row.cron_timezone = std::move(zone);
    if (auto inserted = (*store)->insert(row); !inserted)
        return tool_error(fmt::format("Error: failed to persist task: {}", inserted.error()));
    return tool_text(fmt::format("Task '{}' scheduled (id: {}, cron: {})", name, row.id, cron));
}

ToolResult list_cron_tasks(ToolContext& ctx, const ToolArgs& args) {
    const auto filter = non_empty_str(args, "agent_id");
    const bool enabled_only = flag(args, "enabled_only");
    auto store = open_store(ctx);
    if (!store) return std::move(store.error());
    auto rows = enabled_only ? (*store)->list_enabled() : (*store)->list_all();
    if (!rows) return tool_error(fmt::format("list cron tasks: {}", rows.error()));
    std::string body;
    std::size_t count = 0;
    for (const auto& r : *rows) {
        if (filter && r.agent_id != *filter) continue;
        ++count;
        const auto prompt = core::truncate_bytes(r.task, LISTED_PROMPT_BYTES);
        body += fmt::format("{} [{}] {}\n  cron: {} | agent: {} | runs: {} (fail: {})\n  last_run: {} | last_status: {}\n  task: {}{}\n",
                            r.enabled ? "▶" : "⏸", short_id(r.id), r.name, r.cron, r.agent_id, r.run_count,
                            r.failure_count, r.last_run_at.value_or("never"), r.last_status.value_or("-"), prompt,
                            prompt.size() < r.task.size() ? "…" : "");
    }
    if (count == 0)
        return tool_text(fmt::format("No cron tasks found for {}.", filter ? fmt::format("agent '{}'", *filter) : "any agent"));
    return tool_text(fmt::format("Found {} cron task(s):\n{}", count, body));
}

ToolResult update_cron_task(ToolContext& ctx, const ToolArgs& args) {
    auto which = id_or_name(args);
    if (!which) return std::move(which.error());
    auto store = open_store(ctx);
    if (!store) return std::move(store.error());
    auto tasks = named_tasks(ctx, **store, which->id, which->name, "change the scheduled work of", "lookup cron task");
    if (!tasks) return std::move(tasks.error());
    auto row = std::move(tasks->front());
    const auto new_cron = str(args, "cron").value_or(row.cron);
    if (new_cron != row.cron && stores::check_cron(new_cron))
        return tool_error(fmt::format("invalid cron expression: {}", new_cron));
    row.name = str(args, "new_name").value_or(row.name);
    row.cron = new_cron;
    row.task = str(args, "task").value_or(row.task);
    auto changed = (*store)->update_fields(row);
    if (!changed) return tool_error(fmt::format("update cron task: {}", changed.error()));
    if (!*changed) return tool_error("update returned no rows changed");
    return tool_text(fmt::format("Cron task '{}' updated (id: {}).", row.name, short_id(row.id)));
}

ToolResult delete_cron_task(ToolContext& ctx, const ToolArgs& args) {
    auto which = id_or_name(args);
    if (!which) return std::move(which.error());
    auto store = open_store(ctx);
    if (!store) return std::move(store.error());
    auto tasks = named_tasks(ctx, **store, which->id, which->name, "delete the scheduled work of", "delete cron task");
    if (!tasks) return std::move(tasks.error());
    std::size_t removed = 0;
    for (const auto& t : *tasks) {
        auto r = (*store)->remove(t.id);
        if (!r) return tool_error(fmt::format("delete cron task: {}", r.error()));
        removed += *r ? 1 : 0;
    }
    if (removed == 0) return tool_error(fmt::format("Cron task not found: {}", which->label()));
    return tool_text(fmt::format("Cron task '{}' deleted.", which->label()));
}

ToolResult pause_cron_task(ToolContext& ctx, const ToolArgs& args) {
    auto which = id_or_name(args);
    if (!which) return std::move(which.error());
    const bool enabled = flag(args, "enabled");
    const std::string_view verb = enabled ? "resumed" : "paused";
    auto store = open_store(ctx);
    if (!store) return std::move(store.error());
    auto tasks = named_tasks(ctx, **store, which->id, which->name, "pause or resume the scheduled work of",
                             fmt::format("{} cron task", verb));
    if (!tasks) return std::move(tasks.error());
    bool matched = false;
    for (const auto& t : *tasks) {
        auto r = (*store)->set_enabled(t.id, enabled);
        if (!r) return tool_error(fmt::format("{} cron task: {}", verb, r.error()));
        matched = matched || *r;
    }
    if (!matched) return tool_error(fmt::format("Cron task not found: {}", which->label()));
    return tool_text(fmt::format("Cron task '{}' {}.", which->label(), verb));
}

ToolResult create_reminder(ToolContext& ctx, const ToolArgs& args) {
    const auto time = str(args, "time");
    const auto message = str(args, "message");
    const auto channel = str(args, "channel");
    const auto chat_id = str(args, "chat_id");
    const auto mode = str(args, "mode");
    const auto prompt = str(args, "prompt");
    const std::string owner = str(args, "agent_id").value_or(ctx.default_agent());
    if (!time || time->empty() || !channel || channel->empty() || !chat_id || chat_id->empty())
        return tool_error("Error: time, channel, and chat_id are required");
    if (!core::is_valid_agent_id(owner)) return tool_error("Error: invalid agent_id format");
    const bool callback = mode == "agent_callback";
    if (callback && !prompt) return tool_error("Error: prompt is required for agent_callback mode");
    if (!callback && (!message || message->empty())) return tool_error("Error: message is required for direct mode");
    if (message) {
        if (auto n = core::utf8::count_chars(*message); n > MAX_REMINDER_MESSAGE_CHARS)
            return tool_error(fmt::format("Error: message too long ({} chars, max {})", n, MAX_REMINDER_MESSAGE_CHARS));
    }
    if (prompt) {
        if (auto n = core::utf8::count_chars(*prompt); n > MAX_REMINDER_PROMPT_CHARS)
            return tool_error(fmt::format("Error: prompt too long ({} chars, max {})", n, MAX_REMINDER_PROMPT_CHARS));
    }
    if (!core::chat_service(*channel, core::FOR_REMINDERS))
        return tool_error(fmt::format("Error: unknown channel '{}', must be telegram/line/discord", *channel));
    if (const auto* service = core::chat_service(*channel);
        service && service->chat_id_form == core::ChatIdForm::Snowflake && !core::has_chat_id_form(service->chat_id_form, *chat_id))
        return tool_error(fmt::format("Error: {} channel ID must be numeric, got '{}'", service->label, *chat_id));
    const auto now = core::now_utc();
    auto trigger = rem::parse_time_spec(*time, now);
    if (!trigger) return tool_error(fmt::format("Error: invalid time specification: {}", trigger.error()));
    if (*trigger <= now) return tool_error("Error: trigger time must be in the future");
    if (*trigger > now + std::chrono::seconds(MAX_REMINDER_DAYS * core::SECONDS_PER_DAY))
        return tool_error(fmt::format("Error: trigger time too far in the future (max {} days)", MAX_REMINDER_DAYS));
    if (auto refused = check_may_schedule_for(ctx, "set a reminder for", owner)) return std::move(*refused);

    rem::Reminder r;
    r.id = core::uuid_v4();
    r.agent_id = owner;
    r.trigger_at = *trigger;
    r.channel = *channel;
    r.chat_id = *chat_id;
    if (message && !message->empty()) r.message = *message;
    r.prompt = prompt;
    r.mode = callback ? rem::ReminderMode::AgentCallback : rem::ReminderMode::Direct;
    r.created_at = core::to_rfc3339(core::now_utc());
    auto appended = rem::append_reminder_checked(ctx.home(), r, MAX_PENDING_REMINDERS);
    if (!appended) return tool_error(fmt::format("Error: failed to save reminder: {}", appended.error()));
    if (!appended->appended)
        return tool_error(fmt::format("Error: agent '{}' has {} pending reminders (max {})", owner, appended->pending,
                                      MAX_PENDING_REMINDERS));
    return tool_text(
        fmt::format("Reminder created (id: {}, trigger: {}, channel: {})", r.id, core::to_rfc3339(r.trigger_at), r.channel));
}

ToolResult list_reminders(ToolContext& ctx, const ToolArgs& args) {
    const auto status = str(args, "status");
    const std::string agent = str(args, "agent_id").value_or(ctx.default_agent());
    nlohmann::json listed = nlohmann::json::array();
    for (const auto& r : rem::load_reminders_sync(ctx.home())) {
        if (status && rem::status_name(r.status) != *status) continue;
        if (r.agent_id != agent) continue;
        listed.push_back({{"agent_id", r.agent_id},
                          {"channel", r.channel},
                          {"chat_id", r.chat_id},
                          {"id", r.id},
                          {"message", r.message ? nlohmann::json(*r.message) : nlohmann::json(nullptr)},
                          {"mode", rem::mode_name(r.mode)},
                          {"status", rem::status_name(r.status)},
                          {"trigger_at", core::to_rfc3339(r.trigger_at)}});
    }
    if (listed.empty()) return tool_text("No reminders found.");
    return tool_text(listed.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
}

ToolResult cancel_reminder(ToolContext& ctx, const ToolArgs& args) {
    const auto id = non_empty_str(args, "id");
    if (!id) return tool_error("Error: id is required");
    auto cancelled = rem::cancel_reminder(ctx.home(), *id, std::string_view(ctx.default_agent()));
    if (!cancelled) return tool_error(fmt::format("Error: {}", cancelled.error()));
    if (!*cancelled) return tool_text(fmt::format("Reminder '{}' not found or already completed.", *id));
    return tool_text(fmt::format("Reminder '{}' cancelled successfully.", *id));
}

}  // namespace vellomar::mcp::tools
