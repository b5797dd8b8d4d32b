// agents.update: one agent's settings group by group, the changes edited into its agent.toml in
// place (every other byte kept), checked as an agent definition before anything is written, its
// channel credentials sealed, its Discord and Telegram bots started again when their tokens are
// part of the request. Making it the main agent demotes the other only once every check passed,
// and only an administrator may.
#include "agent/agent_file.hpp"
#include "core/async.hpp"
#include "core/chat_services.hpp"
#include "core/log.hpp"
#include "core/toml_edit.hpp"
#include "gateway/handlers/bot_edits.hpp"
#include "gateway/handlers/checks.hpp"
#include "gateway/handlers/method.hpp"
#include "gateway/handlers/served_models.hpp"
#include "security/config_crypto.hpp"
#include "stores/evolution_schema.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <map>
#include <vector>

namespace vellomar::gateway::handlers {

namespace agent_update {

using nlohmann::json;
using Node = core::tree::Node;
namespace toml = core::toml;
using agent::TomlChange;

constexpr std::string_view UPDATE_TARGET = "vellomar_gateway::handlers::agent_update";

// platform and key are views into core::CHAT_SERVICES; param is built at run time and so owns its
// text.
struct ChannelParam {
    std::string_view platform;
    std::string param;
    std::string_view key;
};

// Every service's per-agent settings as the agent editor's parameters, in the facts table's order.
const std::vector<ChannelParam>& channel_params() {
    // Built once, on the first call, and shared read-only from then on. A service of type
    // "discord" with the key "bot_token" would give the parameter "discord_bot_token".
    static const std::vector<ChannelParam> params = [] {
        std::vector<ChannelParam> out;
        for (const auto& service : core::CHAT_SERVICES)
            for (const auto key : service.agent_keys) out.push_back({service.type, fmt::format("{}_{}", service.type, key), key});
        return out;
    }();
    return params;
}

// Both update(), when it seals values, and Plan::channels(), when it writes them, ask this. The
// two must agree: a key counted as secret only by the second would have no sealed text and fail
// the request. "app_id" has to match whole, while "token" and "secret" match anywhere in the key.
bool secret_bearing(std::string_view key) {
    return key.find("token") != std::string_view::npos || key.find("secret") != std::string_view::npos || key == "app_id";
}

// Null means either that the key is absent or that `table` is not a table. A value of the wrong
// kind is still returned, so callers check its kind themselves. The pointer leads into the parsed
// document and is good only as long as that is.
const Node* member(const Node& table, std::string_view key) {
    if (table.kind != Node::Kind::Table) return nullptr;
    for (const auto& e : table.entries)
        if (e.key == key) return &e.value;
    return nullptr;
}

// The request's values by kind; a value of another kind reads as absent.
struct Request {
    // A reference, not a copy: the request's JSON must outlive this object and every Plan made
    // from it.
    const json& p;
    const json* get(std::string_view k) const {
        auto it = p.find(k);
        return it == p.end() ? nullptr : &*it;
    }
    // An explicit null counts as not sent, but a value of any other kind counts as sent, even one
    // the typed readers below would pass over.
    bool present(std::string_view k) const { return get(k) != nullptr && !get(k)->is_null(); }
    std::optional<std::string> text(std::string_view k) const {
        const auto* v = get(k);
        return v && v->is_string() ? std::optional(v->get<std::string>()) : std::nullopt;
    }
    std::optional<bool> flag(std::string_view k) const {
        const auto* v = get(k);
        return v && v->is_boolean() ? std::optional(v->get<bool>()) : std::nullopt;
    }
    // The JSON library stores a parsed non-negative integer as unsigned, but one built in code
    // from a signed type stays signed, hence the two branches. So 5 is read either way, while -1
    // and 5.0 read as absent.
    std::optional<std::uint64_t> count(std::string_view k) const {
        const auto* v = get(k);
        if (!v) return std::nullopt;
        if (v->is_number_unsigned()) return v->get<std::uint64_t>();
        if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
        return std::nullopt;
    }
    // Signed counterpart of count(). An unsigned value above the signed maximum, such as
    // 9223372036854775808, would turn negative in the conversion, so it reads as absent instead.
    std::optional<std::int64_t> whole(std::string_view k) const {
        const auto* v = get(k);
        if (!v || !v->is_number_integer()) return std::nullopt;
        if (v->is_number_unsigned() && v->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return v->get<std::int64_t>();
    }
    // Whole numbers are accepted too: 1 reads as 1.0.
    std::optional<double> number(std::string_view k) const {
        const auto* v = get(k);
        return v && v->is_number() ? std::optional(v->get<double>()) : std::nullopt;
    }
};

using Sealed = std::map<std::string, std::string, std::less<>>;  // parameter -> sealed text

// Turns one request into the list of edits for one parsed agent.toml, without touching the file.
// Each group method reads its own parameters, queues changes, and returns a message when a value
// is refused. It holds references to the document, the request and the sealed texts, so all three
// must outlive it.
class Plan {
public:
    Plan(const Node& doc, Request r, const Sealed& sealed) : doc_(doc), r_(r), sealed_(sealed) {}

    // The first refused value ends the build, and whatever earlier groups queued is dropped with
    // it, so a request applies whole or not at all. The order of the calls decides which message
    // the caller sees when several values are wrong.
    std::expected<std::vector<TomlChange>, std::string> build() {
        if (auto failed = identity()) return std::unexpected(std::move(*failed));
        if (auto failed = model()) return std::unexpected(std::move(*failed));
        if (auto failed = local_model()) return std::unexpected(std::move(*failed));
        if (auto failed = budget()) return std::unexpected(std::move(*failed));
        if (auto failed = heartbeat()) return std::unexpected(std::move(*failed));
        permissions();
        if (auto failed = container()) return std::unexpected(std::move(*failed));
        if (auto failed = evolution()) return std::unexpected(std::move(*failed));
        if (auto failed = channels()) return std::unexpected(std::move(*failed));
        if (auto failed = sticker()) return std::unexpected(std::move(*failed));
        // Reached, for example, by a request with nothing but agent_id, or one whose values are
        // all of the wrong kind for their fields.
        if (changes_.empty()) return std::unexpected(std::string("No valid fields to update"));
        // This empties changes_, so a Plan serves for one build.
        return std::move(changes_);
    }

private:
    using Failure = std::optional<std::string>;
    const Node& doc_;
    Request r_;
    const Sealed& sealed_;
    std::vector<TomlChange> changes_;

    void set(std::string_view table, std::string_view key, toml::Value v) {
        changes_.push_back(TomlChange::set(std::string(table), std::string(key), std::move(v)));
    }
    // The group's table: absent (made by its first key) or a table; another kind skips the group.
    bool usable(std::string_view section) const {
        const auto* t = member(doc_, section);
        return !t || t->kind == Node::Kind::Table;
    }
    // An empty string is a value here and gets written; only a missing or non-text parameter
    // leaves the key alone.
    void texts(std::string_view table, std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
        for (auto [param, key] : pairs)
            if (auto v = r_.text(param)) set(table, key, toml::Value::text(*v));
    }
    // For switches whose parameter and TOML key share one name.
    void flags(std::string_view table, std::initializer_list<std::string_view> params) {
        for (auto param : params)
            if (auto v = r_.flag(param)) set(table, param, toml::Value::boolean(*v));
    }
    // toml::Value::integer takes a signed 64-bit number, so larger counts are refused before the
    // cast: 9223372036854775807 passes, 9223372036854775808 does not. An absent or negative value
    // queues nothing and is no failure.
    Failure count(std::string_view table, std::string_view param, std::string_view key) {
        auto v = r_.count(param);
        if (!v) return std::nullopt;
        if (*v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return fmt::format("Failed to parse agent.toml: {} {} is out of range", param, *v);
        set(table, key, toml::Value::integer(static_cast<std::int64_t>(*v)));
        return std::nullopt;
    }
    // An absent value passes, so callers can check first and test for presence afterwards.
    // `listed` is the same set as `allowed` spelled out for the message; a new choice has to go
    // into both.
    static Failure one_of(std::string_view what, const std::optional<std::string>& v, std::initializer_list<std::string_view> allowed,
                          std::string_view listed) {
        if (v && std::find(allowed.begin(), allowed.end(), *v) == allowed.end())
            return fmt::format("Invalid {} '{}'. Valid: {}", what, *v, listed);
        return std::nullopt;
    }

    Failure identity() {
        const auto* agent = member(doc_, "agent");
        // Unlike the other groups, this one does not let its first key make the table: without an
        // [agent] table its parameters are skipped.
        if (!agent || agent->kind != Node::Kind::Table) return std::nullopt;
        if (auto v = r_.text("display_name")) set("agent", "display_name", toml::Value::text(*v));
        const auto role = r_.text("role");
        if (auto bad = one_of("role", role, {"main", "specialist", "worker", "developer", "qa", "planner"},
                              "main, specialist, worker, developer, qa, planner"))
            return bad;
        if (role) set("agent", "role", toml::Value::text(*role));
        const auto status = r_.text("status");
        if (auto bad = one_of("status", status, {"active", "paused", "terminated"}, "active, paused, terminated")) return bad;
        if (status) set("agent", "status", toml::Value::text(*status));
        texts("agent", {{"trigger", "trigger"}, {"icon", "icon"}, {"reports_to", "reports_to"}});
        return std::nullopt;
    }

    // preferred and fallback are queued before api_mode is checked; a bad mode still keeps them
    // out of the file, because build() then returns the message in place of the changes.
    Failure model() {
        if (!usable("model")) return std::nullopt;
        texts("model", {{"preferred", "preferred"}, {"fallback", "fallback"}});
        const auto mode = r_.text("api_mode");
        if (auto bad = one_of("api_mode", mode, {"cli", "direct", "auto"}, "cli, direct, auto")) return bad;
        if (mode) set("model", "api_mode", toml::Value::text(*mode));
        return std::nullopt;
    }

    Failure local_model() {
        constexpr std::string_view params[] = {"local_model", "local_backend", "local_context_length", "local_gpu_layers", "prefer_local", "use_router"};
        if (std::none_of(std::begin(params), std::end(params), [&](std::string_view k) { return r_.present(k); })) return std::nullopt;
        if (!usable("model")) return std::nullopt;
        // The nested [model.local] gets the same rule as usable() gives the top level: absent is
        // fine, a value that is not a table skips the group.
        if (const auto* m = member(doc_, "model"))
            if (const auto* local = member(*m, "local"); local && local->kind != Node::Kind::Table) return std::nullopt;
        if (auto v = r_.text("local_model")) set("model.local", "model", toml::Value::text(*v));
        const auto backend = r_.text("local_backend");
        if (auto bad = one_of("local_backend", backend, {"llama_cpp", "openai_compat", "mistral_rs"}, "llama_cpp, openai_compat, mistral_rs"))
            return bad;
        if (backend) set("model.local", "backend", toml::Value::text(*backend));
        if (auto failed = count("model.local", "local_context_length", "context_length")) return failed;
        // Read with whole() and not count(), so a negative number such as -1 reaches the file as
        // sent.
        if (auto v = r_.whole("local_gpu_layers")) set("model.local", "gpu_layers", toml::Value::integer(*v));
        flags("model.local", {"prefer_local", "use_router"});
        return std::nullopt;
    }

    // The percentage is checked against 100 before it is cast: 100 is written, 101 fails the
    // request, and -1 reads as absent and leaves the stored value as it is.
    Failure budget() {
        if (!usable("budget")) return std::nullopt;
        if (auto failed = count("budget", "monthly_limit_cents", "monthly_limit_cents")) return failed;
        if (auto v = r_.count("warn_threshold_percent")) {
            if (*v > 100) return std::string("warn_threshold_percent must be 0-100");
            set("budget", "warn_threshold_percent", toml::Value::integer(static_cast<std::int64_t>(*v)));
        }
        if (auto v = r_.flag("hard_stop")) set("budget", "hard_stop", toml::Value::boolean(*v));
        return std::nullopt;
    }

    Failure heartbeat() {
        if (!usable("heartbeat")) return std::nullopt;
        if (auto v = r_.flag("heartbeat_enabled")) set("heartbeat", "enabled", toml::Value::boolean(*v));
        // Parameter and key differ here: heartbeat_interval is stored as interval_seconds. The
        // same goes for the other two, whose prefix is dropped because the table already says it.
        if (auto failed = count("heartbeat", "heartbeat_interval", "interval_seconds")) return failed;
        if (auto v = r_.text("heartbeat_cron")) set("heartbeat", "cron", toml::Value::text(*v));
        return std::nullopt;
    }

    // Cannot fail: a value that is not a boolean is passed over, which is why build() has no
    // result to test for this group.
    void permissions() {
        if (!usable("permissions")) return;
        flags("permissions", {"can_create_agents", "can_send_cross_agent", "can_modify_own_skills", "can_modify_own_soul", "can_schedule_tasks"});
    }

    Failure container() {
        if (!usable("container")) return std::nullopt;
        if (auto failed = count("container", "timeout_ms", "timeout_ms")) return failed;
        if (auto failed = count("container", "max_concurrent", "max_concurrent")) return failed;
        flags("container", {"sandbox_enabled", "network_access", "readonly_project"});
        return std::nullopt;
    }

    // Covers two tables, [evolution] and the nested [evolution.stagnation_detection]. The
    // stagnation numbers are checked together before any stagnation key is queued.
    Failure evolution() {
        if (!usable("evolution")) return std::nullopt;
        flags("evolution", {"skill_auto_activate", "skill_security_scan", "gvu_enabled", "cognitive_memory"});
        for (auto k : {"max_active_skills", "max_gvu_generations", "skill_token_budget"})
            if (auto failed = count("evolution", k, k)) return failed;
        for (auto k : {"max_silence_hours", "observation_period_hours"})
            if (auto v = r_.number(k)) set("evolution", k, toml::Value::floating(*v));
        const auto window = r_.count("stagnation_window_seconds");
        const auto threshold = r_.count("stagnation_trigger_threshold");
        // Starts from the type's defaults, so when the request sends only one of the two numbers,
        // it is judged beside the default of the other and not beside the value in the file.
        core::StagnationDetectionConfig asked;
        if (window) asked.window_seconds = static_cast<std::uint64_t>(*window);
        // Clamped only for the check: the write below refuses what the field cannot hold.
        if (threshold) asked.trigger_threshold = static_cast<std::uint32_t>(std::min<std::uint64_t>(*threshold, std::numeric_limits<std::uint32_t>::max()));
        if (auto invalid = stores::evolution::validate_stagnation_detection(asked))
            return fmt::format("evolution_toggle: invalid stagnation config: {}", *invalid);
        // Only the stagnation keys are skipped when that name holds something other than a table;
        // the [evolution] keys queued above still stand.
        if (const auto* evo = member(doc_, "evolution"))
            if (const auto* sd = member(*evo, "stagnation_detection"); sd && sd->kind != Node::Kind::Table) return std::nullopt;
        constexpr std::string_view table = "evolution.stagnation_detection";
        if (auto v = r_.flag("stagnation_enabled")) set(table, "enabled", toml::Value::boolean(*v));
        if (auto failed = count(table, "stagnation_window_seconds", "window_seconds")) return failed;
        if (auto failed = count(table, "stagnation_trigger_threshold", "trigger_threshold")) return failed;
        // An unknown action is logged and dropped without failing the request. If it was the only
        // thing sent, build() finds no changes and reports that instead.
        if (auto action = r_.text("stagnation_action")) {
            if (*action == "log_only" || *action == "suppress") set(table, "action", toml::Value::text(*action));
            else log::warn(UPDATE_TARGET, "evolution_toggle: unknown stagnation_action '{}', ignored", *action);
        }
        return std::nullopt;
    }

    // Each service has three outcomes: none of its parameters sent leaves it alone, parameters
    // sent with no text in them remove its table, and at least one non-empty text updates the
    // table key by key.
    Failure channels() {
        for (const auto& service : core::CHAT_SERVICES) {
            const auto platform = service.type;
            bool any = false, filled = false;
            for (const auto& c : channel_params()) {
                if (c.platform != platform) continue;
                // `any` asks whether the service was mentioned, `filled` whether there is
                // something to store. A lone empty string sets the first and not the second, which
                // is how an editor clears a channel.
                any = any || r_.present(c.param);
                const auto v = r_.text(c.param);
                filled = filled || (v && !v->empty());
            }
            if (!any) continue;
            const auto* channels = member(doc_, "channels");
            const auto table = fmt::format("channels.{}", platform);
            if (!filled) {
                // Without a [channels] table there is nothing to remove, so no change is queued.
                if (channels && channels->kind == Node::Kind::Table) changes_.push_back(TomlChange::remove_table(table));
                continue;
            }
            if (channels && channels->kind != Node::Kind::Table) return std::string("Invalid [channels] section");
            if (const auto* own = channels ? member(*channels, platform) : nullptr; own && own->kind != Node::Kind::Table)
                return fmt::format("Invalid [channels.{}] section", platform);
            for (const auto& c : channel_params()) {
                if (c.platform != platform) continue;
                const auto v = r_.text(c.param);
                // Once one field of the service is filled, an empty one means unchanged: sending a
                // new token with a blank second field keeps what the file has for that second
                // field.
                if (!v || v->empty()) continue;
                if (!secret_bearing(c.key)) {
                    set(table, c.key, toml::Value::text(*v));
                    continue;
                }
                // The sealing was done beforehand in update(), under the parameter's name. A
                // missing entry stops the request, so the plain text is never written in its
                // place.
                auto sealed = sealed_.find(c.param);
                if (sealed == sealed_.end()) return std::string(handlers::SEAL_FAILED);
                set(table, fmt::format("{}_enc", c.key), toml::Value::text(sealed->second));
                // The sealed text goes under the key with "_enc" added, so the plain key has to
                // go, or an older plain credential would stay in the file beside it.
                changes_.push_back(TomlChange::remove(table, std::string(c.key)));
            }
        }
        return std::nullopt;
    }

    // Numbers out of range are refused, not clamped: a probability of 1.0 is written and 1.5 fails
    // the request.
    Failure sticker() {
        if (!usable("sticker")) return std::nullopt;
        if (auto v = r_.flag("sticker_enabled")) set("sticker", "enabled", toml::Value::boolean(*v));
        for (auto [param, key, text] : {std::tuple{"sticker_probability", "probability", "sticker_probability must be 0.0-1.0"},
                                        std::tuple{"sticker_intensity_threshold", "intensity_threshold", "sticker_intensity_threshold must be 0.0-1.0"}}) {
            if (auto v = r_.number(param)) {
                // Written as a negated "inside the range" so that a NaN, which fails every
                // comparison, is refused as well.
                if (!(*v >= 0.0 && *v <= 1.0)) return std::string(text);
                set("sticker", key, toml::Value::floating(*v));
            }
        }
        if (auto v = r_.count("sticker_cooldown_messages")) {
            if (*v > 100) return std::string("sticker_cooldown_messages must be 0-100");
            set("sticker", "cooldown_messages", toml::Value::integer(static_cast<std::int64_t>(*v)));
        }
        if (auto v = r_.text("sticker_expressiveness")) {
            if (*v != "minimal" && *v != "moderate" && *v != "expressive")
                return std::string("sticker_expressiveness must be minimal|moderate|expressive");
            set("sticker", "expressiveness", toml::Value::text(*v));
        }
        return std::nullopt;
    }
};

// Every other agent whose file says it is the main agent now becomes a specialist; the ones
// changed, or why one could not be.
std::expected<std::vector<std::filesystem::path>, std::string> demote_others(const agent::AgentRegistry& agents, std::string_view id) {
    // Kept for undoing: if a later agent cannot be changed, the ones already demoted are set back
    // to main before the error is returned. The caller uses the returned list the same way when
    // its own write fails.
    std::vector<std::filesystem::path> demoted;
    for (const auto* a : agents.list()) {
        // Roles come from the registry snapshot, not from the files, so the caller rescans just
        // before this runs.
        if (a->name() == id || a->config.agent.role != core::AgentRole::Main) continue;
        if (auto d = agent::edit_agent_toml(a->dir, "agent", "role", toml::Value::text("specialist")); !d) {
            for (const auto& back : demoted) (void)agent::edit_agent_toml(back, "agent", "role", toml::Value::text("main"));
            return std::unexpected(d.error().detail());
        }
        log::emit(log::Level::Info, UPDATE_TARGET, "Demoting current main agent to specialist", {{"old_main", a->name()}});
        demoted.push_back(a->dir);
    }
    return demoted;
}

// Runs in stages: cheap checks on the request, then lookups and sealing on the blocking pool, then
// the file write there too, and last the rescan and bot restarts. The lambdas capture locals by
// reference, which holds because each is awaited before this coroutine goes on.
boost::asio::awaitable<Reply> update(MethodCall& call) {
    const auto& params = call.params.json();
    const Request r{params};
    const auto id = r.text("agent_id");
    if (!id || id->empty()) co_return Reply::error(missing_param("agent_id"));
    const auto role = r.text("role");
    const bool to_main = role && *role == "main";
    // Making an agent the main one changes another agent: an owner of this one may not.
    if (to_main && (!call.user || call.user->role != auth::UserRole::Admin)) co_return Reply::error(std::string(PERMISSION_DENIED));
    if (!is_valid_agent_id(*id)) co_return Reply::error(fmt::format("Invalid agent_id: {}", *id));
    auto& app = call.app;
    std::shared_ptr<const agent::AgentRegistry> snap;
    // `a` points into the registry, and `snap` is what keeps that registry alive.
    const auto* a = co_await handlers::find_agent(app, *id, snap);
    if (!a) co_return Reply::error(fmt::format("Agent not found: {}", *id));
    // Copied because `snap` is replaced before the write when the agent becomes the main one, and
    // `a` may not outlive the old snapshot.
    const auto dir = a->dir;

    // Everything that needs the home directory or encryption happens here, before agent.toml is
    // opened for the edit. The checks come first, so a refused request seals nothing.
    auto prepare = [home = app.home, &r, &id]() -> std::expected<Sealed, std::string> {
        if (auto to = r.text("reports_to"))
            if (auto refused = agent::validate_reports_to(home, *id, *to)) return std::unexpected(std::move(*refused));
        // An empty model name skips this check, yet Plan::model() still writes it, so either field
        // can be blanked.
        for (std::string_view param : {"preferred", "fallback"})
            if (auto named = r.text(param); named && !named->empty())
                if (auto refused = handlers::unserved_model(home, param, *named)) return std::unexpected(std::move(*refused));
        Sealed sealed;
        for (const auto& c : channel_params()) {
            const auto v = r.text(c.param);
            if (!v || v->empty() || !secret_bearing(c.key)) continue;
            auto s = security::encrypt_value(*v, home);
            if (!s) return std::unexpected(std::string(handlers::SEAL_FAILED));
            // Keyed by the parameter and not the TOML key, since two services may use the same key
            // name while the parameter carries the service's type.
            sealed.emplace(std::string(c.param), std::move(*s));
        }
        return sealed;
    };
    auto prepared = co_await core::on_blocking_pool(std::move(prepare));
    if (!prepared) co_return Reply::error(std::move(prepared.error()));
    // Builds a fresh Plan on each call. For a new main agent it runs twice, once for the check and
    // once for the edit, and the second run must not inherit the first one's changes.
    const agent::TomlChangePlan plan = [&r, &sealed = *prepared](const Node& doc) { return Plan(doc, r, sealed).build(); };

    auto write = [&dir, &plan, to_main, &snap, &id]() -> std::expected<void, std::string> {
        if (!to_main) {
            if (auto edited = agent::edit_agent_toml(dir, plan); !edited) return std::unexpected(edited.error().detail());
            return {};
        }
        // The demotion comes after every check and just before the write, and is undone when
        // the write fails: there is one main agent at every moment a reader can see.
        if (auto checked = agent::check_agent_toml_edit(dir, plan); !checked) return std::unexpected(checked.error().detail());
        auto demoted = demote_others(*snap, *id);
        if (!demoted) return std::unexpected(std::move(demoted.error()));
        if (auto edited = agent::edit_agent_toml(dir, plan); !edited) {
            // The undo's own results are discarded; the reply carries the error of the failed
            // write that led here.
            for (const auto& back : *demoted) (void)agent::edit_agent_toml(back, "agent", "role", toml::Value::text("main"));
            return std::unexpected(edited.error().detail());
        }
        return {};
    };
    // `write` holds `snap` by reference, so it sees this newer snapshot and demotes by the roles
    // now on disk. Other updates demote no one and do without the extra scan.
    if (to_main) snap = co_await handlers::snapshots(app).rescan();
    if (auto written = co_await core::on_blocking_pool(std::move(write)); !written) co_return Reply::error(std::move(written.error()));

    // Has to follow the write and precede the restarts, which are handed this snapshot.
    snap = co_await handlers::snapshots(app).rescan();
    const bool hot_reloaded = snap->get(*id) != nullptr;
    json restarted = json::array();
    for (const auto& service : core::CHAT_SERVICES) {
        const auto platform = service.type;
        if (!(service.offered_to & core::FOR_AGENT_BOTS) || !service.has_bot) continue;
        // Any text counts, an empty one included, so clearing a token also goes through the
        // restart and the bot does not keep running on the old one.
        if (!r.text(fmt::format("{}_bot_token", platform))) continue;
        const auto key = fmt::format("{}:{}", platform, *id);
        // The restart takes the whole platform and may report other agents' bots; only this
        // agent's "type:id" key goes into the reply.
        for (const auto& started : co_await handlers::restart_platform(app, std::string(platform), snap))
            if (started == key) restarted.push_back(key);
        bool running = false;
        for (const auto& k : restarted) running = running || k == key;
        if (!running) {
            // A bot that did not come back must not leave its former status on show. The lock
            // covers just the erase and is released before the loop awaits again.
            std::unique_lock lock(app.channel_status->mu);
            app.channel_status->entries.erase(key);
        }
    }
    // Logged before the reply is built, because the reply moves `restarted` away.
    log::emit(log::Level::Info, UPDATE_TARGET, "agents.update completed",
              {{"agent_id", *id}, {"hot_reloaded", hot_reloaded ? "true" : "false"}, {"channels_restarted", restarted.dump()},
               {"user", call.user ? call.user->user_id : std::string()}});
    co_return Reply::ok(json{{"agent_id", *id},
                             {"channels_restarted", std::move(restarted)},
                             {"hot_reloaded", hot_reloaded},
                             {"message", hot_reloaded ? "Agent updated successfully"
                                                      : "Agent updated successfully \u2014 registry hot reload deferred to next periodic sync (\u22645min)"},
                             {"success", true}});
}

// The gate asks for owner level on the agent; the stricter administrator rule depends on the
// requested role, so update() checks it itself.
constexpr MethodDef ROWS[] = {
    {"agents.update", Gate::agent(auth::AccessLevel::Owner), Receives::Both, audited(async(update))},
};

}  // namespace agent_update

std::span<const MethodDef> agent_update_methods() { return rows_of<agent_update::ROWS>(); }

}  // namespace vellomar::gateway::handlers
