// The dashboard's cron tasks: list, add, edit, pause, resume and remove the rows of
// cron_tasks.db, each change waking the scheduler so it reads the tasks again at once.
#include "core/cron_tz.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "core/uuid.hpp"
#include "gateway/handlers/agent_snapshots.hpp"
#include "gateway/handlers/cron_deps.hpp"
#include "gateway/handlers/method.hpp"
#include "gateway/handlers/params_util.hpp"
#include "gateway/scheduling/cron_scheduler.hpp"
#include "stores/cron_store.hpp"

#include <nlohmann/json.hpp>

namespace vellomar::gateway::handlers {

namespace cron_family {

using nlohmann::json;
using stores::CronStore;
using stores::CronTaskRow;
namespace pu = handlers;

constexpr std::string_view CRON_METHODS_TARGET = "vellomar_gateway::handlers::cron";
constexpr std::string_view NOT_INITIALIZED = "Cron store not initialized yet — retry in a moment";
// Returned by notify_target, so add and update refuse half a target with the same words.
constexpr std::string_view PAIR_RULE = "notify_channel and notify_chat_id must be set together";

// Loads the published pointer once and hands the caller its own share, so the store stays alive
// until the handler returns even if the record is given another meanwhile. The result may be null,
// which each caller tests before use.
std::shared_ptr<CronStore> store_of(const MethodCall& call) { return call.records.get<CronDeps>().store.load(); }

// Called after a write has gone through, so the scheduler never wakes to the old rows. Without a
// running scheduler it does nothing and the edit still counts as done.
void notify_cron_reload(const MethodCall& call) {
    if (auto scheduler = call.records.get<CronDeps>().scheduler.load()) scheduler->reload_now();
}

// The sense is that of an error: a message for a bad expression, none for a good one.
std::optional<std::string> invalid_cron(const std::string& text) {
    // check_cron yields something when the text is wrong, hence the test without a negation. What
    // it yields is dropped; the reply quotes only the text that was sent.
    if (stores::check_cron(text)) return fmt::format("Invalid cron expression: {}", text);
    return std::nullopt;
}

// A task runs as an agent of the registry ("default" is the main agent, as the turn reads it); any
// other id, a path among them, is refused before it is stored.
std::optional<std::string> unknown_agent(MethodCall& call, const std::string& id) {
    // The same test serves both snapshots below. It compares with null because either lookup may
    // find no agent.
    auto known = [&id](const agent::AgentRegistry& r) { return (id == "default" ? r.main_agent() : r.get(id)) != nullptr; };
    auto& agents = agent_snapshots(call.records);
    // The snapshot at hand is asked first and the rescan runs only when it lacks the id, so a
    // known agent costs no scan and one added since the snapshot was taken is still found.
    if (known(*agents.current()) || known(*agents.rescan_blocking())) return std::nullopt;
    return fmt::format("Agent '{}' not found", id);
}

// As notify_target builds it, channel and chat_id are both set or both none. thread_id is not tied
// to them.
struct NotifyTarget {
    std::optional<std::string> channel, chat_id, thread_id;
};

std::expected<NotifyTarget, std::string> notify_target(const json& p) {
    NotifyTarget t{pu::non_empty(p, "notify_channel"), pu::non_empty(p, "notify_chat_id"), pu::non_empty(p, "notify_thread_id")};
    // Compares presence, not content: a channel without a chat id is refused, while both or
    // neither pass. A thread id alone passes too.
    if (t.channel.has_value() != t.chat_id.has_value()) return std::unexpected(std::string(PAIR_RULE));
    return t;
}

// The trimmed zone name when it is one the scheduler knows; none for a blank or missing one.
std::expected<std::optional<std::string>, std::string> time_zone(const json& p) {
    auto raw = pu::text(p, "cron_timezone");
    // Two layers of result: the outer one carries an unknown zone as an error, the inner one says
    // whether a zone was given at all.
    if (!raw) return std::optional<std::string>{};
    std::string name(core::utf8::trim(*raw));
    // A text of blanks trims to nothing and counts as no zone, so in update it writes none over
    // the stored zone.
    if (name.empty()) return std::optional<std::string>{};
    // Checked on the trimmed name, which is also what gets stored, so ' Asia/Taipei ' is kept as
    // 'Asia/Taipei'.
    if (!core::parse_timezone(name))
        return std::unexpected(fmt::format("Unknown cron_timezone '{}'. Use an IANA name like 'Asia/Taipei'.", name));
    return std::optional<std::string>(std::move(name));
}

// Takes the row's texts: the list hands over rows it no longer needs.
json cron_row_to_json(stores::CronTaskRow&& t) {
    using pu::opt_json;
    pu::Members m;
    // The expression goes out twice, as "cron" and as "schedule". The first add must copy it and
    // the later one may move it; moving it at "cron" would leave "schedule" with a moved-from
    // text.
    m.add("agent_id", std::move(t.agent_id))
        .add("created_at", std::move(t.created_at))
        .add("cron", t.cron)
        .add("cron_timezone", opt_json(std::move(t.cron_timezone)))
        .add("enabled", t.enabled)
        .add("failure_count", t.failure_count)
        .add("id", std::move(t.id))
        .add("last_error", opt_json(std::move(t.last_error)))
        .add("last_run_at", opt_json(std::move(t.last_run_at)))
        .add("last_status", opt_json(std::move(t.last_status)))
        .add("name", std::move(t.name))
        .add("notify_channel", opt_json(std::move(t.notify_channel)))
        .add("notify_chat_id", opt_json(std::move(t.notify_chat_id)))
        .add("notify_thread_id", opt_json(std::move(t.notify_thread_id)))
        .add("run_count", t.run_count)
        .add("schedule", std::move(t.cron))
        .add("task", std::move(t.task))
        .add("updated_at", std::move(t.updated_at));
    return m.take();
}

// The same object as cron_row_to_json, written straight to text.
void append_cron_row(std::string& out, const CronTaskRow& t) {
    // Appends to what out already holds, which lets list put row after row into one buffer.
    pu::ObjectText o(out);
    // Keys and their order match cron_row_to_json, so a field added to one has to be added to the
    // other, or list and add would describe the same task differently.
    o.text("agent_id", t.agent_id)
        .text("created_at", t.created_at)
        .text("cron", t.cron)
        .opt("cron_timezone", t.cron_timezone)
        .boolean("enabled", t.enabled)
        .integer("failure_count", t.failure_count)
        .text("id", t.id)
        .opt("last_error", t.last_error)
        .opt("last_run_at", t.last_run_at)
        .opt("last_status", t.last_status)
        .text("name", t.name)
        .opt("notify_channel", t.notify_channel)
        .opt("notify_chat_id", t.notify_chat_id)
        .opt("notify_thread_id", t.notify_thread_id)
        .integer("run_count", t.run_count)
        .text("schedule", t.cron)
        .text("task", t.task)
        .text("updated_at", t.updated_at)
        .close();
}

// Writes the reply as text row by row instead of building a JSON tree first; a store without tasks
// gives {"tasks":[]}.
Reply list(MethodCall& call) {
    auto store = store_of(call);
    if (!store) return Reply::error(std::string(NOT_INITIALIZED));
    auto rows = store->list_all();
    if (!rows) return Reply::error(fmt::format("list cron tasks: {}", rows.error()));
    std::string out = "{\"tasks\":[";
    // Room for a typical row, so the text is not moved as it grows.
    out.reserve(rows->size() * 640 + 16);
    for (std::size_t i = 0; i < rows->size(); ++i) {
        // The comma goes before each row but the first, so none trails after the last.
        if (i > 0) out += ',';
        append_cron_row(out, (*rows)[i]);
    }
    out += "]}";
    return Reply::ok_text(std::move(out));
}

// Refuses at the first check that fails, and nothing is written until all have passed. Only a
// stored row wakes the scheduler.
Reply add(MethodCall& call) {
    const auto& p = call.params.json();
    auto name = pu::non_empty(p, "name");
    if (!name) return Reply::error(missing_param("name"));
    // Both names of the expression are accepted, with "cron" listed first. A missing and an empty
    // one get the same reply, which names "cron".
    auto cron = pu::first_present(p, {"cron", "schedule"});
    if (!cron || cron->empty()) return Reply::error(missing_param("cron"));
    if (auto bad = invalid_cron(*cron)) return Reply::error(std::move(*bad));
    auto agent_id = pu::text(p, "agent_id").value_or("default");
    auto task = pu::first_present(p, {"task", "prompt", "action"}).value_or("heartbeat");
    auto store = store_of(call);
    if (!store) return Reply::error(std::string(NOT_INITIALIZED));
    // The name is looked up before the other checks so that a taken name is what the user hears
    // first; the insert checks it again, for an add of the same name in between.
    auto same_name = store->get_by_name(*name);
    // The outer result says whether the lookup worked, the inner one whether a row has that name;
    // both need a test before going on.
    if (!same_name) return Reply::error(fmt::format("lookup: {}", same_name.error()));
    if (*same_name) return Reply::error(fmt::format("Cron task '{}' already exists", *name));
    auto notify = notify_target(p);
    if (!notify) return Reply::error(std::move(notify.error()));
    auto zone = time_zone(p);
    if (!zone) return Reply::error(std::move(zone.error()));
    // Comes after the other checks because it is the one that may rescan the agents: a request
    // refused earlier never gets that far.
    if (auto unknown = unknown_agent(call, agent_id)) return Reply::error(std::move(*unknown));

    auto row = CronTaskRow::make(core::uuid_v4(), *name, agent_id, *cron, std::move(task));
    row.notify_channel = notify->channel;
    row.notify_chat_id = notify->chat_id;
    row.notify_thread_id = notify->thread_id;
    row.cron_timezone = *zone;
    // Three outcomes: an error with the step it failed in, false when the name was taken, true
    // when the row is stored.
    auto added = store->insert_unique_name(row);
    if (!added) {
        const bool lookup = added.error().step == stores::CronStore::InsertFailure::Step::Lookup;
        return Reply::error(fmt::format("{}: {}", lookup ? "lookup" : "insert", added.error().text));
    }
    if (!*added) return Reply::error(fmt::format("Cron task '{}' already exists", *name));
    notify_cron_reload(call);
    // Has to stay ahead of the reply, which moves the texts out of row.
    log::emit(log::Level::Info, CRON_METHODS_TARGET, "Cron task added",
              {{"name", row.name}, {"cron", row.cron}, {"agent_id", row.agent_id}, {"user", pu::caller_id(call)}});
    return Reply::ok(json{{"success", true}, {"task", cron_row_to_json(std::move(row))}});
}

// Reads the stored row, lays the given parameters over it and writes it back, so a field left out
// keeps its value. The notification target and the time zone have store calls of their own and are
// touched only when their keys are present.
Reply update(MethodCall& call) {
    const auto& p = call.params.json();
    auto id = pu::non_empty(p, "id");
    if (!id) return Reply::error(missing_param("id"));
    auto store = store_of(call);
    if (!store) return Reply::error(std::string(NOT_INITIALIZED));
    auto current = store->get(*id);
    if (!current) return Reply::error(fmt::format("lookup: {}", current.error()));
    if (!*current) return Reply::error(fmt::format("Cron task '{}' not found", *id));
    // Takes the row out of the lookup result; current must not be read after this.
    auto row = std::move(**current);
    if (auto v = pu::text(p, "name")) row.name = *v;
    if (auto v = pu::text(p, "agent_id")) row.agent_id = *v;
    if (auto v = pu::first_present(p, {"cron", "schedule"})) row.cron = *v;
    if (auto v = pu::first_present(p, {"task", "prompt"})) row.task = *v;
    // The presence test must come first, since [] on a const JSON object is undefined for a
    // missing key. A value that is not a boolean is passed over and the stored state stays.
    if (pu::present(p, "enabled") && p["enabled"].is_boolean()) row.enabled = p["enabled"].get<bool>();
    // Checks the merged row, so the stored expression is tested again even when the call does not
    // change it.
    if (auto bad = invalid_cron(row.cron)) return Reply::error(std::move(*bad));
    // The agent is looked up only when the call names one, so a task whose agent has left the
    // registry can still be renamed or rescheduled.
    if (pu::text(p, "agent_id"))
        if (auto unknown = unknown_agent(call, row.agent_id)) return Reply::error(std::move(*unknown));
    auto changed = store->update_fields(row);
    if (!changed) return Reply::error(fmt::format("update: {}", changed.error()));
    // The row was there at the lookup above; false here means it was gone by the time of the
    // write, such as by a remove in between.
    if (!*changed) return Reply::error(fmt::format("Cron task '{}' not found", *id));
    // The three values are written as one set: any one key replaces them all, and a value not sent
    // is written as none. A caller changing the chat id has to send the channel and thread with
    // it.
    if (pu::present(p, "notify_channel") || pu::present(p, "notify_chat_id") || pu::present(p, "notify_thread_id")) {
        auto notify = notify_target(p);
        if (!notify) return Reply::error(std::move(notify.error()));
        if (auto r = store->update_notify(*id, notify->channel, notify->chat_id, notify->thread_id); !r)
            return Reply::error(fmt::format("update_notify: {}", r.error()));
    }
    if (pu::present(p, "cron_timezone")) {
        auto zone = time_zone(p);
        if (!zone) return Reply::error(std::move(zone.error()));
        if (auto r = store->update_cron_timezone(*id, *zone); !r)
            return Reply::error(fmt::format("update_cron_timezone: {}", r.error()));
    }
    // One reload covers the up to three store writes above.
    notify_cron_reload(call);
    log::emit(log::Level::Info, CRON_METHODS_TARGET, "Cron task updated", {{"id", *id}, {"user", pu::caller_id(call)}});
    return Reply::ok(json{{"id", *id}, {"success", true}});
}

// The shared body of pause and resume. An id is used when given, and the name only without one.
Reply set_enabled(MethodCall& call, bool enabled) {
    const auto& p = call.params.json();
    auto store = store_of(call);
    if (!store) return Reply::error(std::string(NOT_INITIALIZED));
    // The starting value is a placeholder: each branch below either assigns it or returns.
    stores::CronResult<bool> changed = false;
    if (auto id = pu::text(p, "id")) changed = store->set_enabled(*id, enabled);
    else if (auto name = pu::text(p, "name")) changed = store->set_enabled_by_name(*name, enabled);
    else return Reply::error("Missing 'id' or 'name' parameter");
    if (!changed) return Reply::error(fmt::format("set_enabled: {}", changed.error()));
    // The store call worked but reported no change, which is answered as a task that does not
    // exist.
    if (!*changed) return Reply::error("Cron task not found");
    notify_cron_reload(call);
    log::emit(log::Level::Info, CRON_METHODS_TARGET, "Cron task enable state changed",
              {{"enabled", enabled ? "true" : "false"}, {"user", pu::caller_id(call)}});
    return Reply::ok(json{{"enabled", enabled}, {"success", true}});
}

Reply pause(MethodCall& call) { return set_enabled(call, false); }
Reply resume(MethodCall& call) { return set_enabled(call, true); }

Reply remove(MethodCall& call) {
    const auto& p = call.params.json();
    auto store = store_of(call);
    if (!store) return Reply::error(std::string(NOT_INITIALIZED));
    // The two ways of removing report differently, by id a yes or no and by name a number of rows;
    // both are brought down to this one flag.
    bool removed = false;
    if (auto id = pu::text(p, "id")) {
        auto r = store->remove(*id);
        if (!r) return Reply::error(fmt::format("delete: {}", r.error()));
        removed = *r;
    } else if (auto name = pu::text(p, "name")) {
        auto r = store->remove_by_name(*name);
        if (!r) return Reply::error(fmt::format("delete: {}", r.error()));
        // Any number above zero counts: 0 rows is answered as not found, 1 or more as removed.
        removed = *r > 0;
    } else {
        return Reply::error("Missing 'id' or 'name' parameter");
    }
    if (!removed) return Reply::error("Cron task not found");
    notify_cron_reload(call);
    log::emit(log::Level::Info, CRON_METHODS_TARGET, "Cron task removed", {{"user", pu::caller_id(call)}});
    return Reply::ok(json{{"success", true}});
}

constexpr Gate ADMIN = Gate::admin();

// These handlers read and write the store's file, and add and update may rescan the agents, so
// each row wraps its handler in blocking. A handler without a row here is not offered by
// cron_methods.
constexpr MethodDef ROWS[] = {
    {"cron.add", ADMIN, Receives::Both, blocking(add)},
    {"cron.list", ADMIN, Receives::Nothing, blocking(list)},
    {"cron.pause", ADMIN, Receives::Both, blocking(pause)},
    {"cron.remove", ADMIN, Receives::Both, blocking(remove)},
    {"cron.resume", ADMIN, Receives::Both, blocking(resume)},
    {"cron.update", ADMIN, Receives::Both, blocking(update)},
};

}  // namespace cron_family

std::span<const MethodDef> cron_methods() { return rows_of<cron_family::ROWS>(); }

}  // namespace vellomar::gateway::handlers
