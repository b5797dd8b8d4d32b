// The agent methods of the dashboard: the list the caller may see, one agent's status and whole
// picture, pause and resume, create and remove (to the trash, never deleted). Changes go to disk
// first and then a rescan makes them visible, so a page that acts and then reads sees its change.
#include "agent/agent_dir.hpp"
#include "agent/agent_file.hpp"
#include "agent/agent_hook_installer.hpp"
#include "core/agent_file_lock.hpp"
#include "agent/mcp_config.hpp"
#include "core/async.hpp"
#include "core/agent_config/agent_config.hpp"
#include "core/chat_services.hpp"
#include "core/claude_locate.hpp"
#include "core/dir_build.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "gateway/handlers/agent_snapshots.hpp"
#include "gateway/handlers/agents_deps.hpp"
#include "gateway/handlers/checks.hpp"
#include "gateway/handlers/method.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cmath>
#include <ctime>
#include <mutex>
#include <system_error>

namespace vellomar::gateway::handlers::agents {

// Shared by status, inspect, pause, resume and remove. The id is declared optional below, so each
// handler has to cope with an empty one: remove names the missing parameter, pause and resume
// leave it to the id check, status and inspect to the lookup.
struct AgentIdParams {
    std::string agent_id;
};

// An empty field means "not given", and create then uses its default. The display name is not
// among them: create takes it from the raw JSON, where a value of the wrong type is ignored
// instead of refused.
struct CreateParams {
    std::string name;
    std::string role;
    std::string trigger;
    std::string model;
    std::string reports_to;
};

}  // namespace vellomar::gateway::handlers::agents

// Ties the JSON key to the member for call.params.read. The specialization has to be declared
// before the first handler that reads these parameters, which is why the namespace is closed above
// and opened again below.
template <>
struct vellomar::core::record::Schema<vellomar::gateway::handlers::agents::AgentIdParams> {
    using P = gateway::handlers::agents::AgentIdParams;
    static constexpr std::string_view name = "AgentIdParams";
    static constexpr FieldInfo fields[] = {opt<gateway::handlers::param::Text, &P::agent_id>("agent_id")};
};

template <>
struct vellomar::core::record::Schema<vellomar::gateway::handlers::agents::CreateParams> {
    using P = gateway::handlers::agents::CreateParams;
    static constexpr std::string_view name = "CreateParams";
    // A new member of CreateParams needs an entry here as well, since this table is what names its
    // JSON key.
    static constexpr FieldInfo fields[] = {opt<gateway::handlers::param::Text, &P::name>("name"),
                                           opt<gateway::handlers::param::Text, &P::role>("role"),
                                           opt<gateway::handlers::param::Text, &P::trigger>("trigger"),
                                           opt<gateway::handlers::param::Text, &P::model>("model"),
                                           opt<gateway::handlers::param::Text, &P::reports_to>("reports_to")};
};

namespace vellomar::gateway::handlers {

namespace agents {

namespace fs = std::filesystem;
using nlohmann::json;
using Snapshot = std::shared_ptr<const agent::AgentRegistry>;

constexpr std::string_view AGENTS_TARGET = "vellomar_gateway::handlers::agents";
// Bytes, not characters: text in a script that takes three UTF-8 bytes a character is cut after
// about 166 of them.
constexpr std::size_t PREVIEW_BYTES = 500;

AgentSnapshots& snapshots(const server::FamilyRecords& records) { return agent_snapshots(records); }

using SpentCents = std::map<std::string, std::uint64_t, std::less<>>;

// Blocking: the cost records are read from their database.
SpentCents month_spent(const AgentsDeps& deps) { return deps.month_spent_cents ? deps.month_spent_cents() : SpentCents{}; }

// The transparent comparator of SpentCents lets the lookup take a string_view without building a
// string for each agent.
std::uint64_t spent_of(const SpentCents& spent, std::string_view agent) {
    auto it = spent.find(agent);
    return it == spent.end() ? 0 : it->second;
}

// The agent from the current snapshot, or from a fresh one when the current one lacks it (an
// agent created on disk a moment ago). `snap` keeps the agent alive for the caller.
boost::asio::awaitable<const agent::LoadedAgent*> find_agent(const server::FamilyRecords& records, std::string_view id, Snapshot& snap) {
    auto& agents = snapshots(records);
    // The snapshot goes into the caller's variable before the lookup because the returned pointer
    // points into it. If snap were a local here, the registry could be freed on return and leave
    // the caller a dangling pointer.
    snap = agents.current();
    if (const auto* found = snap->get(id)) co_return found;
    // This replaces the snapshot held so far, so a pointer the caller had taken from the old one
    // must not be used afterwards. The second lookup may still give null, which callers report as
    // an unknown agent.
    snap = co_await agents.rescan();
    co_return snap->get(id);
}

std::string lower(std::string_view s) { return core::utf8::ascii_lower(s); }

// JSON has no notation for NaN or infinity, so such a value is sent as null.
json finite_or_null(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

// A 32-bit setting as the person wrote it: 0.7, not the 0.699999988079071 of its widening.
json as_written(float v) {
    if (!std::isfinite(v)) return nullptr;
    // fmt prints the shortest decimal that reads back as the same float, here "0.7". Parsing that
    // as a double gives the double nearest to 0.7, which JSON writes as 0.7 again.
    return json(std::strtod(fmt::format("{}", v).c_str(), nullptr));
}

// Which of the agent's own credentials are set, by the agents.update parameter that writes them
// ("<type>_<key>"); never a value.
json channel_tokens(const core::AgentConfig& c) {
    // Starts as an object so that an agent without credentials yields {} and not null. A key for
    // which holds_channel_secret has no answer is left out, which is different from a key that is
    // present with its answer.
    json out = json::object();
    for (const auto& service : core::CHAT_SERVICES)
        for (const auto key : service.agent_keys)
            if (const auto held = core::holds_channel_secret(c.channels, service.type, key))
                out[fmt::format("{}_{}", service.type, key)] = *held;
    return out;
}

json model_json(const core::ModelConfig& m) {
    // Stays null when the agent has no local model, so the "local" key is in the reply either way
    // and a page can test its value.
    json local = nullptr;
    if (m.local)
        local = json{{"backend", m.local->backend},
                     {"context_length", m.local->context_length},
                     {"gpu_layers", m.local->gpu_layers},
                     {"model", m.local->model},
                     {"prefer_local", m.local->prefer_local},
                     {"use_router", m.local->use_router}};
    return json{{"account_pool", m.account_pool},
                {"api_mode", m.api_mode},
                {"fallback", m.fallback},
                {"local", std::move(local)},
                {"preferred", m.preferred}};
}

// The settings both the list and the detail page show.
json agent_json(const agent::LoadedAgent& a, std::uint64_t spent) {
    const auto& c = a.config;
    // An explicit array, so an agent without skills shows [] where a default json value would show
    // null.
    json skills = json::array();
    for (const auto& s : a.skills) skills.push_back(s.name);
    // The spend is passed in because it comes from the cost records and not from the agent's
    // files; list can then read the records once for all its agents.
    return json{
        {"budget",
         {{"hard_stop", c.budget.hard_stop},
          {"monthly_limit_cents", c.budget.monthly_limit_cents},
          {"spent_cents", spent},
          {"warn_threshold_percent", c.budget.warn_threshold_percent}}},
        {"display_name", c.agent.display_name},
        {"evolution",
         {{"cognitive_memory", c.evolution.cognitive_memory},
          {"gvu_enabled", c.evolution.gvu_enabled},
          {"max_silence_hours", finite_or_null(c.evolution.max_silence_hours)},
          {"skill_auto_activate", c.evolution.skill_auto_activate},
          {"skill_security_scan", c.evolution.skill_security_scan}}},
        {"heartbeat", {{"enabled", c.heartbeat.enabled}, {"interval_seconds", c.heartbeat.interval_seconds}}},
        {"icon", c.agent.icon},
        {"model", model_json(c.model)},
        {"name", c.agent.name},
        {"permissions",
         {{"can_create_agents", c.permissions.can_create_agents},
          {"can_modify_own_skills", c.permissions.can_modify_own_skills},
          {"can_modify_own_soul", c.permissions.can_modify_own_soul},
          {"can_schedule_tasks", c.permissions.can_schedule_tasks},
          {"can_send_cross_agent", c.permissions.can_send_cross_agent}}},
        {"reports_to", c.agent.reports_to},
        {"role", lower(core::debug_name(c.agent.role))},
        {"skills", std::move(skills)},
        {"status", core::as_str(c.agent.status)},
        {"sticker",
         {{"cooldown_messages", c.sticker.cooldown_messages},
          {"enabled", c.sticker.enabled},
          {"expressiveness", core::as_str(c.sticker.expressiveness)},
          {"intensity_threshold", as_written(c.sticker.intensity_threshold)},
          {"probability", as_written(c.sticker.probability)}}},
        {"trigger", c.agent.trigger},
    };
}

json preview(const std::optional<std::string>& text) {
    // A text that does not exist gives null, while one that exists but is empty gives an empty
    // string.
    if (!text) return nullptr;
    // Exactly 500 bytes are returned whole; from 501 on the text is cut and marked. The ellipsis
    // takes three bytes itself, so a preview can reach 503 bytes.
    if (text->size() <= PREVIEW_BYTES) return *text;
    return std::string(core::truncate_bytes(*text, PREVIEW_BYTES)) + "\u2026";
}

void log_change(std::string_view message, const MethodCall& call) {
    // A call without a user is still logged, with an empty user field.
    log::emit(log::Level::Info, AGENTS_TARGET, message, {{"user", call.user ? call.user->user_id : std::string()}});
}

// ---- list, status, inspect ----------------------------------------------------------------------

boost::asio::awaitable<Reply> list(MethodCall& call) {
    // Scans afresh instead of taking the current snapshot, so agents added or edited directly on
    // disk show up in the list.
    auto snap = co_await snapshots(call.records).rescan();
    // The database read runs on the blocking pool so that it does not hold up the thread that
    // drives the coroutines. The reference to the deps stays good because this coroutine waits for
    // the result.
    const auto spent = co_await core::on_blocking_pool([&deps = call.records.get<AgentsDeps>()] { return month_spent(deps); });
    const auto& user = *call.user;
    const bool sees_all = user.role == auth::UserRole::Admin;
    json out = json::array();
    for (const auto* a : snap->list()) {
        // The method's row has no gate, so this line is what limits the list. Just the Admin role
        // passes it unfiltered; a manager sees the agents in agent_access like anyone else.
        if (!sees_all && !user.agent_access.contains(a->name())) continue;
        out.push_back(agent_json(*a, spent_of(spent, a->name())));
    }
    // The count has to be read before the array is moved into the reply below.
    log::info(AGENTS_TARGET, "agents.list: returning {} agents for user {}", out.size(), user.email);
    co_return Reply::ok(json{{"agents", std::move(out)}});
}

boost::asio::awaitable<Reply> status(MethodCall& call) {
    auto p = call.params.read<AgentIdParams>();
    if (!p) co_return std::move(p.error());
    // The common case, a known agent, answers from the current snapshot without waiting.
    auto snap = snapshots(call.records).current();
    const auto* a = snap->get(p->agent_id);
    // find_agent may put a newer snapshot into snap. That is harmless here because a is null at
    // this point and is set again from the snapshot that snap then holds.
    if (!a) a = co_await find_agent(call.records, p->agent_id, snap);
    if (!a) co_return Reply::error(fmt::format("Agent not found: {}", p->agent_id));
    const auto& info = a->config.agent;
    co_return Reply::ok(json{{"display_name", info.display_name},
                          {"name", info.name},
                          {"role", lower(core::debug_name(info.role))},
                          {"status", core::as_str(info.status)}});
}

boost::asio::awaitable<Reply> inspect(MethodCall& call) {
    auto p = call.params.read<AgentIdParams>();
    if (!p) co_return std::move(p.error());
    // Declared outside the lookup because a points into it and is still used after the wait for
    // the cost records, during which another call may have replaced the current snapshot.
    Snapshot snap;
    const auto* a = co_await find_agent(call.records, p->agent_id, snap);
    if (!a) co_return Reply::error(fmt::format("Agent not found: {}", p->agent_id));
    const auto spent = co_await core::on_blocking_pool([&deps = call.records.get<AgentsDeps>()] { return month_spent(deps); });
    auto out = agent_json(*a, spent_of(spent, a->name()));
    // The detail page gets the list's settings plus the keys from here on, so a setting added to
    // agent_json reaches both pages.
    out["channel_tokens"] = channel_tokens(a->config);
    out["identity_preview"] = preview(a->identity);
    out["soul_preview"] = preview(a->soul);
    // Unlike the identity and the soul, the memory is sent whole, without the preview limit.
    out["memory_summary"] = a->memory ? json(*a->memory) : json(nullptr);
    co_return Reply::ok(std::move(out));
}

// ---- pause and resume ---------------------------------------------------------------------------

boost::asio::awaitable<Reply> set_status(MethodCall& call, core::AgentStatus to, std::string_view failed) {
    // Pause and resume share this body; they differ in the status written and in the prefix of the
    // error text. The present status is not looked at, so pausing a paused agent goes through the
    // same steps again.
    auto p = call.params.read<AgentIdParams>();
    if (!p) co_return std::move(p.error());
    // Logged before the checks, so a request that is then refused leaves a trace too. Create and
    // remove log after they have succeeded.
    log_change(to == core::AgentStatus::Paused ? "agents.pause requested" : "agents.resume requested", call);
    const auto& id = p->agent_id;
    if (!is_valid_agent_id(id)) co_return Reply::error(fmt::format("{}: Invalid agent_id: {}", failed, id));
    Snapshot snap;
    const auto* a = co_await find_agent(call.records, id, snap);
    if (!a) co_return Reply::error(fmt::format("{}: Agent not found: {}", failed, id));
    // The directory and the status are copied into the closure, so the job on the pool does not
    // depend on the snapshot or on this frame.
    auto edit = [dir = a->dir, to] { return agent::edit_agent_toml(dir, "agent", "status", core::toml::Value::text(core::as_str(to))); };
    auto edited = co_await core::on_blocking_pool(std::move(edit));
    if (!edited) co_return Reply::error(fmt::format("{}: {}", failed, edited.error().detail()));
    log::info(AGENTS_TARGET, "Agent status updated to {}", core::as_str(to));
    // Has to come after the edit and before the reply: a page that asks for the status right after
    // the answer reads the snapshot made here.
    co_await snapshots(call.records).rescan();
    co_return Reply::ok(json{{"name", id}, {"status", core::as_str(to)}, {"success", true}});
}

boost::asio::awaitable<Reply> pause(MethodCall& call) {
    co_return co_await set_status(call, core::AgentStatus::Paused, "Failed to pause agent");
}

boost::asio::awaitable<Reply> resume(MethodCall& call) {
    co_return co_await set_status(call, core::AgentStatus::Active, "Failed to resume agent");
}

// ---- create -------------------------------------------------------------------------------------

struct NewAgent {
    std::string name, display_name, trigger, reports_to;
    // Used when the request names no model; create overwrites it only with a non-empty value. The
    // same holds for the role below.
    std::string model = "claude-sonnet-4-6";
    core::AgentRole role = core::AgentRole::Specialist;
};

// Returns the value with its quotes and escapes. A quote or line break in a display name therefore
// stays inside its string and cannot begin another key or table.
std::string toml_quoted(std::string_view v) { return core::toml::Value::text(v).toml(); }

// The default definition, every text an escaped TOML string.
std::string render_agent_toml(const NewAgent& a) {
    // The seven placeholders are filled by position, so the arguments must keep the order of the
    // text: two swapped strings would still compile. A literal brace added here must be doubled
    // for fmt. Units differ between keys: timeout_ms 1800000 is 30 minutes, interval_seconds 3600
    // is one hour.
    return fmt::format(
        "[agent]\ndisplay_name = {}\nicon = {}\nname = {}\nreports_to = {}\nrole = {}\nstatus = \"active\"\ntrigger = {}\n\n"
        "[budget]\nhard_stop = true\nmonthly_limit_cents = 5000\nwarn_threshold_percent = 80\n\n"
        "[container]\nadditional_mounts = []\nmax_concurrent = 1\nreadonly_project = true\ntimeout_ms = 1800000\n\n"
        "[evolution]\nmacro_reflection = false\nmeso_reflection = false\nmicro_reflection = false\n"
        "skill_auto_activate = false\nskill_security_scan = true\n\n"
        "[heartbeat]\ncron = \"\"\nenabled = false\ninterval_seconds = 3600\nmax_concurrent_runs = 1\n\n"
        "[model]\naccount_pool = [\"main\"]\nfallback = \"claude-haiku-4-5\"\npreferred = {}\n\n"
        "[permissions]\nallowed_channels = [\"*\"]\ncan_create_agents = false\ncan_modify_own_skills = true\n"
        "can_modify_own_soul = false\ncan_schedule_tasks = false\ncan_send_cross_agent = true\n",
        toml_quoted(a.display_name), toml_quoted("\U0001F916"), toml_quoted(a.name), toml_quoted(a.reports_to),
        toml_quoted(core::as_str(a.role)), toml_quoted(a.trigger), toml_quoted(a.model));
}

// Fills the temporary directory that build_agent hands in. Failing to make SKILLS, agent.toml or
// the MCP file aborts the creation; failing to write SOUL.md or to install the hook does not.
core::Result<void> fill_agent_dir(const fs::path& dir, const NewAgent& a, const std::string& agent_toml) {
    if (auto made = core::create_dirs(dir / "SKILLS"); !made) return made;
    if (auto w = core::atomic_write(dir / "agent.toml", agent_toml, {.mode = 0644}); !w) return w;
    (void)core::atomic_write(dir / "SOUL.md",
                             fmt::format("# {}\n\nI am {}, a specialist AI agent.\n", a.display_name, a.display_name),
                             {.mode = 0644});
    const auto bin = core::resolve_vellomar_bin();
    // Without it the new agent would have no tools until the next start-up fixes the directory.
    if (auto w = agent::write_mcp_json(dir / agent::MCP_CONFIG_FILE, agent::new_agent_mcp_json(bin)); !w) return w;
    // The hook gets the same binary path as the MCP file above, so both start the same program.
    if (auto hooked = agent::ensure_agent_hook_settings_blocking(dir, bin); !hooked)
        log::emit(log::Level::Warn, AGENTS_TARGET, "Failed to install agent-file-guard hook on agents.create",
                  {{"agent", a.name}, {"error", hooked.error()}});
    return {};
}

// Builds the agent whole under a temporary name and renames it into place. A new main demotes
// the old one only once the new agent is complete, right before the rename, and gets it back
// when the rename does not happen, so there is always exactly one main.
std::expected<void, std::string> build_agent(const fs::path& agents_dir, const NewAgent& a, const agent::LoadedAgent* old_main) {
    // On a new installation the first agent may come before the agents directory exists.
    if (auto made = core::create_dirs(agents_dir); !made)
        return std::unexpected(fmt::format("Failed to create directory: {}", made.error().detail()));
    const auto target = agents_dir / a.name;
    const auto agent_toml = render_agent_toml(a);
    // Set once the old main's file has really been changed. It is both the sign that there is
    // something to undo and the path to undo it at.
    std::optional<fs::path> demoted;
    // Kept apart from the result of build_dir so that a failed demotion is reported in its own
    // words and not as a directory that could not be created.
    std::optional<std::string> demotion_failed;
    auto fill = [&](const fs::path& temp) -> core::Result<void> {
        // The new agent's files come first: if one of them fails, the old main has not been
        // touched.
        if (auto filled = fill_agent_dir(temp, a, agent_toml); !filled) return filled;
        // Null when the new agent is not a main or when there is no main yet; then nothing is
        // demoted.
        if (old_main) {
            if (auto d = agent::edit_agent_toml(old_main->dir, "agent", "role", core::toml::Value::text("specialist")); !d) {
                demotion_failed = d.error().detail();
                // Handing the error back makes the build fail, so the new main is not put in place
                // beside a main that kept its role.
                return d;
            }
            demoted = old_main->dir;
            log::emit(log::Level::Info, AGENTS_TARGET, "Demoting current main agent to specialist", {{"old_main", old_main->name()}});
        }
        return {};
    };
    auto built = core::build_dir(target, fill);
    // Two outcomes count as not created: an error, and a build that found the target already
    // there. In both the old main gets its role back on the next line.
    const bool created = built && *built == core::DirBuild::Created;
    if (!created && demoted) (void)agent::edit_agent_toml(*demoted, "agent", "role", core::toml::Value::text("main"));
    // Tested before built, because a failed demotion makes built an error as well and the message
    // below would hide the cause.
    if (demotion_failed) return std::unexpected(*demotion_failed);
    if (!built) return std::unexpected(fmt::format("Failed to create directory: {}", built.error().detail()));
    // Reached when another request or a person made the same directory after create had checked
    // for it.
    if (!created) return std::unexpected(fmt::format("Agent '{}' already exists", a.name));
    return {};
}

boost::asio::awaitable<Reply> create(MethodCall& call) {
    auto p = call.params.read<CreateParams>();
    if (!p) co_return std::move(p.error());
    NewAgent a;
    a.name = std::move(p->name);
    if (a.name.empty()) co_return Reply::error("Agent name is required");
    if (!is_valid_agent_id(a.name))
        co_return Reply::error("Agent name must be lowercase alphanumeric with hyphens, max 64 chars");
    const auto& raw = call.params.json();
    const auto dn = raw.find("display_name");
    // A missing or non-string display name falls back to the agent's name; an empty string is kept
    // as given.
    a.display_name = dn != raw.end() && dn->is_string() ? dn->get<std::string>() : a.name;
    // An omitted role stays Specialist, but an unknown one is refused instead of being replaced by
    // the default.
    if (!p->role.empty()) {
        auto role = core::agent_role_from_str(p->role);
        if (!role) co_return Reply::error(fmt::format("Invalid role: {}", role.error()));
        a.role = *role;
    }
    // Must follow the display name, from which the default is made: name "billing-bot" alone gives
    // "@billing-bot", with display name "Billing" it gives "@Billing".
    a.trigger = p->trigger.empty() ? "@" + a.display_name : std::move(p->trigger);
    if (!p->model.empty()) a.model = std::move(p->model);
    // A supervisor that does not exist would leave the agent out of every team it was meant for.
    if (!p->reports_to.empty()) {
        // Needed for the existence check alone, so it may end with this block; what is kept is the
        // id, not a pointer into the snapshot.
        Snapshot lead;
        if (co_await find_agent(call.records, p->reports_to, lead) == nullptr)
            co_return Reply::error(fmt::format("Agent not found: {}", p->reports_to));
        a.reports_to = std::move(p->reports_to);
    }
    auto& agents = snapshots(call.records);
    const auto agents_dir = agents.agents_dir();
    std::error_code ec;
    // symlink_status does not follow links, so even a link that leads nowhere counts as a taken
    // name. A path that cannot be examined is not "not_found" either and is refused too. This
    // check gives an early answer; build_agent still handles a directory that appears later.
    if (fs::symlink_status(agents_dir / a.name, ec).type() != fs::file_type::not_found)
        co_return Reply::error(fmt::format("Agent '{}' already exists", a.name));
    // Keeps old_main alive until the job on the pool has finished, so it must stay in this scope
    // and not move into the block below.
    Snapshot snap;
    const agent::LoadedAgent* old_main = nullptr;
    if (a.role == core::AgentRole::Main) {
        // A fresh scan, because the main agent may have changed on disk since the last one and the
        // wrong agent would be demoted.
        snap = co_await agents.rescan();
        old_main = snap->main_agent();
        // A main that already bears the new name is not demoted to make room for itself.
        if (old_main && old_main->name() == a.name) old_main = nullptr;
    }
    // Capturing by reference is sound because this coroutine, which owns agents_dir and a, stays
    // suspended until the job is done.
    auto work = [&agents_dir, &a, old_main] { return build_agent(agents_dir, a, old_main); };
    auto built = co_await core::on_blocking_pool(std::move(work));
    if (!built) co_return Reply::error(std::move(built.error()));
    log_change("Agent created", call);
    co_await agents.rescan();
    co_return Reply::ok(json{{"agent",
                              {{"display_name", a.display_name},
                               {"name", a.name},
                               {"role", core::as_str(a.role)},
                               {"status", "active"}}},
                             {"success", true}});
}

// ---- remove -------------------------------------------------------------------------------------

std::string utc_stamp() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    std::array<char, 32> buf{};
    // strftime returns the length without the closing zero, here 15: eight digits, an underscore
    // and six digits. The fixed width makes the trash entries of one agent sort by time.
    const auto n = std::strftime(buf.data(), buf.size(), "%Y%m%d_%H%M%S", &tm);
    return std::string(buf.data(), n);
}

std::expected<fs::path, std::string> move_to_trash(const fs::path& home, const std::string& id) {
    // Through the checked join: a link placed under agents/ must not take the move elsewhere.
    auto resolved = agent::resolve_agent_dir(home, id);
    if (!resolved) return std::unexpected(fmt::format("Failed to move agent to trash: {}", resolved.error().detail()));
    // The snapshot may have known an agent whose directory has gone since; the disk has the last
    // word here.
    if (resolved->state != agent::AgentDir::State::Agent) return std::unexpected(fmt::format("Agent not found: {}", id));
    const auto& dir = resolved->path;
    // Taken from the resolved path, so the trash lies beside the agent. A rename works within one
    // file system and could not carry the directory to another.
    const auto agents_dir = dir.parent_path();
    // Taken before the role is read and held until the function returns, so whoever honours the
    // same lock cannot make this agent the main one between the check and the move.
    auto lock = core::AgentFileLock::acquire(dir);
    if (!lock) return std::unexpected(fmt::format("Failed to move agent to trash: {}", lock.error()));
    // Whether it is the main agent is what its file says now, not what the last scan saw.
    if (auto text = core::read_file(dir / "agent.toml", core::AGENT_FILE_READ_LIMIT))
        if (auto cfg = core::AgentConfig::parse(*text); cfg && cfg->agent.role == core::AgentRole::Main)
            return std::unexpected(std::string("Cannot remove the main agent"));
    // The underscore is not allowed in an agent id, so no agent can be created under this name.
    const auto trash = agents_dir / "_trash";
    if (auto made = core::create_dirs(trash); !made)
        return std::unexpected(fmt::format("Failed to create _trash/: {}", made.error().detail()));
    const auto base = fmt::format("{}_{}", id, utc_stamp());
    // The first try uses the plain name, later ones add _1, _2 and so on. This matters when an
    // agent is removed, created again under the same id and removed within the same second.
    for (int n = 0;; ++n) {
        const auto target = trash / (n == 0 ? base : fmt::format("{}_{}", base, n));
        // Refuses an existing target instead of replacing it, so an earlier removal in the trash
        // is not lost.
        const int err = core::rename_no_replace(dir, target);
        if (err == 0) return target;
        // Only a taken name is worth another try; any other error ends the loop at once. With the
        // plain name and the suffixes 1 to 100 there are at most 101 tries.
        if ((err != EEXIST && err != ENOTEMPTY) || n >= 100)
            return std::unexpected(
                fmt::format("Failed to move agent to trash: {}", std::error_code(err, std::generic_category()).message()));
    }
}

boost::asio::awaitable<Reply> remove(MethodCall& call) {
    auto p = call.params.read<AgentIdParams>();
    if (!p) co_return std::move(p.error());
    const auto& id = p->agent_id;
    if (id.empty()) co_return Reply::error(missing_param("agent_id"));
    if (!is_valid_agent_id(id)) co_return Reply::error(std::string(INVALID_AGENT_ID_FORMAT));
    Snapshot snap;
    // Checks that the agent is known and keeps nothing from it; move_to_trash finds the directory
    // again from the id.
    if (!co_await find_agent(call.records, id, snap)) co_return Reply::error(fmt::format("Agent not found: {}", id));
    auto& agents = snapshots(call.records);
    auto work = [home = call.home, &id] { return move_to_trash(home, id); };
    auto moved = co_await core::on_blocking_pool(std::move(work));
    if (!moved) co_return Reply::error(std::move(moved.error()));
    log_change("Agent removed (moved to _trash/)", call);
    co_await agents.rescan();
    // A path is raw bytes and need not be valid UTF-8, which the JSON writer would reject, so it
    // is converted first.
    co_return Reply::ok(json{{"agent_id", id}, {"success", true}, {"trash_path", core::utf8_lossy(moved->string())}});
}

// The list has no gate because it filters its own rows. The four methods that change something are
// wrapped in audited; a new one that writes belongs there too.
constexpr MethodDef ROWS[] = {
    {"agents.list", Gate::none(), Receives::User, async(list)},
    {"agents.status", Gate::agent(auth::AccessLevel::Viewer), Receives::Params, async(status)},
    {"agents.inspect", Gate::agent(auth::AccessLevel::Viewer), Receives::Params, async(inspect)},
    {"agents.pause", Gate::manager(), Receives::Both, audited(async(pause))},
    {"agents.resume", Gate::manager(), Receives::Both, audited(async(resume))},
    {"agents.create", Gate::admin(), Receives::Both, audited(async(create))},
    {"agents.remove", Gate::admin(), Receives::Both, audited(async(remove))},
};

}  // namespace agents

// The table is passed as a template argument, so it has to stay a constexpr array with static
// storage.
std::span<const MethodDef> agents_methods() { return rows_of<agents::ROWS>(); }

}  // namespace vellomar::gateway::handlers
