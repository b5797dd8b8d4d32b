// Adding and removing a chat channel's credentials while the gateway runs, for the whole
// installation (config.toml's [channels]) or for one agent (its [channels.<platform>]). The
// files are edited in place, never printed again from a parsed copy; every credential is stored
// sealed; the bots follow the change at once. A refused request changes nothing.
#include "agent/agent_file.hpp"
#include "core/async.hpp"
#include "core/chat_services.hpp"
#include "core/config_lock.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/toml.hpp"
#include "core/toml_edit.hpp"
#include "gateway/handlers/bot_edits.hpp"
#include "gateway/handlers/checks.hpp"
#include "gateway/handlers/method.hpp"
#include "gateway/server/channel_control.hpp"
#include "security/config_crypto.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>

namespace vellomar::gateway::handlers {

AgentSnapshots& snapshots(server::AppState& app) { return agent_snapshots(app); }

boost::asio::awaitable<const agent::LoadedAgent*> find_agent(server::AppState& app, std::string_view id,
                                                             std::shared_ptr<const agent::AgentRegistry>& snap) {
    auto& agents = snapshots(app);
    snap = agents.current();
    if (const auto* found = snap->get(id)) co_return found;
    snap = co_await agents.rescan();
    co_return snap->get(id);
}

namespace {
constexpr std::string_view EDITS_TARGET = "vellomar_gateway::handlers::channel_edits";

void forget_status(server::AppState& app, const std::string& key) {
    std::unique_lock lock(app.channel_status->mu);
    app.channel_status->entries.erase(key);
}
}  // namespace

boost::asio::awaitable<std::vector<std::string>> restart_platform(server::AppState& app, std::string platform,
                                                                  std::shared_ptr<const agent::AgentRegistry> agents) {
    auto control = app.families.get<ChannelEditsDeps>().control.load();
    if (!control) {
        log::emit(log::Level::Warn, EDITS_TARGET, "Cannot hot-start channel: ReplyContext not available", {{"channel_type", platform}});
        // No bot runs without it; what the map said of this platform's bots is no longer so.
        std::unique_lock lock(app.channel_status->mu);
        std::erase_if(app.channel_status->entries, [&](const auto& e) {
            return e.first == platform || e.first.starts_with(platform + ":");
        });
        co_return std::vector<std::string>{};
    }
    co_return co_await control->restart_all(std::move(platform), std::move(agents));
}

boost::asio::awaitable<void> stop_key(server::AppState& app, std::string key) {
    if (auto control = app.families.get<ChannelEditsDeps>().control.load()) co_await control->stop(key);
    forget_status(app, key);
}

namespace channel_edits {

using nlohmann::json;
using Node = core::tree::Node;
namespace toml = core::toml;

constexpr std::string_view EDITS_TARGET = "vellomar_gateway::handlers::channel_edits";

// The services the channel editor sets a global token for.
const core::ChatServiceFacts* global_keys(std::string_view type) {
    const auto* service = core::chat_service(type);
    return service && !service->token_key.empty() ? service : nullptr;
}
bool agent_platform(std::string_view p) { return core::chat_service(p, core::FOR_AGENT_BOTS) != nullptr; }
// The per-agent services whose bots run in the gateway.
bool has_bots(std::string_view p) {
    const auto* service = core::chat_service(p, core::FOR_AGENT_BOTS);
    return service && service->has_bot;
}

std::string text_of(const json& object, std::string_view key) {
    if (!object.is_object()) return {};
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::string> type_of(const json& params) {
    auto it = params.is_object() ? params.find("type") : params.end();
    if (it == params.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

const Node* member(const Node& table, std::string_view key) {
    if (table.kind != Node::Kind::Table) return nullptr;
    for (const auto& e : table.entries)
        if (e.key == key) return &e.value;
    return nullptr;
}

std::string user_of(const MethodCall& call) { return call.user ? call.user->user_id : std::string(); }

// config.toml's text, or why it is not touched: a file that exists but does not read is left.
// config.toml held for an edit: the lock, the parsed table and the text the edit starts from (a
// missing file is an empty one).
struct ConfigEdit {
    core::ConfigFileLock lock;
    std::filesystem::path path;
    Node root;
    std::string text;
};

std::expected<ConfigEdit, std::string> open_config_edit(const std::filesystem::path& home) {
    auto lock = core::ConfigFileLock::acquire(home);
    if (!lock) return std::unexpected(fmt::format("Failed to write config.toml: {}", lock.error()));
    ConfigEdit edit{std::move(*lock), home / "config.toml", Node{}, {}};
    edit.root.kind = Node::Kind::Table;
    std::error_code ec;
    if (!std::filesystem::exists(edit.path, ec)) {
        if (ec) return std::unexpected(fmt::format("Failed to write config.toml: {}", ec.message()));
        return edit;
    }
    auto text = core::read_file(edit.path);
    if (!text) return std::unexpected(fmt::format("Failed to write config.toml: {}", text.error().detail()));
    auto parsed = toml::parse(*text);
    if (!parsed) return std::unexpected(fmt::format("config.toml is not valid TOML, so it was left as it is: {}", parsed.error().detail()));
    edit.root = std::move(*parsed);
    edit.text = std::move(*text);
    return edit;
}

std::expected<void, std::string> save_config_edit(const ConfigEdit& edit, std::string_view text) {
    if (auto w = core::atomic_write(edit.path, text); !w)
        return std::unexpected(fmt::format("Failed to write config.toml: {}", w.error().detail()));
    return {};
}

// The sealed value under "<key>_enc", the plain key gone.
std::expected<std::string, std::string> store_sealed(std::string text, std::string_view table, std::string_view key,
                                                     const std::string& sealed) {
    auto set = toml::set_key(text, table, fmt::format("{}_enc", key), toml::Value::text(sealed));
    if (!set) return std::unexpected(fmt::format("Failed to write config.toml: {}", set.error().detail()));
    auto removed = toml::remove_key(*set, table, key);
    if (!removed) return std::unexpected(fmt::format("Failed to write config.toml: {}", removed.error().detail()));
    return std::move(*removed);
}

// ---- channels.add --------------------------------------------------------------------------------

std::expected<void, std::string> add_global_blocking(const std::filesystem::path& home, const core::ChatServiceFacts& keys,
                                                     const std::string& token, const std::string& secret) {
    auto config = open_config_edit(home);
    if (!config) return std::unexpected(std::move(config.error()));
    if (const auto* channels = member(config->root, "channels"); channels && channels->kind != Node::Kind::Table)
        return std::unexpected(std::string("Invalid [channels] section in config.toml"));
    const bool with_secret = !keys.secret_key.empty() && !secret.empty();
    auto sealed_token = security::encrypt_value(token, home);
    std::optional<std::string> sealed_secret;
    if (with_secret) sealed_secret = security::encrypt_value(secret, home);
    if (!sealed_token || (with_secret && !sealed_secret)) return std::unexpected(std::string(handlers::SEAL_FAILED));
    auto edited = store_sealed(std::move(config->text), "channels", keys.token_key, *sealed_token);
    if (edited && with_secret) edited = store_sealed(std::move(*edited), "channels", keys.secret_key, *sealed_secret);
    if (!edited) return std::unexpected(std::move(edited.error()));
    return save_config_edit(*config, *edited);
}

std::expected<std::vector<agent::TomlChange>, std::string> plan_agent_channel(const Node& doc, const std::string& platform,
                                                                               const std::string& sealed_token,
                                                                               std::string_view secret_key,
                                                                               const std::optional<std::string>& sealed_secret) {
    if (const auto* channels = member(doc, "channels")) {
        if (channels->kind != Node::Kind::Table) return std::unexpected(std::string("Invalid [channels] section"));
        if (const auto* own = member(*channels, platform); own && own->kind != Node::Kind::Table)
            return std::unexpected(fmt::format("Invalid [channels.{}] section", platform));
    }
    const auto table = fmt::format("channels.{}", platform);
    std::vector<agent::TomlChange> out;
    out.push_back(agent::TomlChange::set(table, "bot_token_enc", toml::Value::text(sealed_token)));
    out.push_back(agent::TomlChange::remove(table, "bot_token"));
    if (sealed_secret) {
        out.push_back(agent::TomlChange::set(table, fmt::format("{}_enc", secret_key), toml::Value::text(*sealed_secret)));
        out.push_back(agent::TomlChange::remove(table, std::string(secret_key)));
    }
    return out;
}

boost::asio::awaitable<Reply> add(MethodCall& call) {
    const auto& params = call.params.json();
    const auto type = type_of(params);
    if (!type) co_return Reply::error(missing_param("type"));
    const json config = params.contains("config") && params["config"].is_object() ? params["config"] : json::object();
    const std::string token = text_of(config, "token");
    const std::string secret = text_of(config, "secret");
    const std::string agent_name = text_of(params, "agent");
    if (token.empty()) co_return Reply::error("Missing 'config.token' parameter");
    auto& app = call.app;

    if (agent_name.empty()) {
        const auto* keys = global_keys(*type);
        if (!keys) co_return Reply::error(fmt::format("Unknown channel type: {}", *type));
        auto work = [home = app.home, keys, &token, &secret] { return add_global_blocking(home, *keys, token, secret); };
        if (auto saved = co_await core::on_blocking_pool(std::move(work)); !saved) co_return Reply::error(std::move(saved.error()));
        log::emit(log::Level::Info, EDITS_TARGET, "Channel config saved", {{"channel_type", *type}, {"user", user_of(call)}});
        bool hot_started = false;
        if (auto control = app.families.get<ChannelEditsDeps>().control.load()) hot_started = co_await control->hot_start_global(*type);
        else log::emit(log::Level::Warn, EDITS_TARGET, "Cannot hot-start channel: ReplyContext not available", {{"channel_type", *type}});
        if (!hot_started) log::emit(log::Level::Warn, EDITS_TARGET, "Channel hot-start failed (check token validity)", {{"channel_type", *type}});
        else log::emit(log::Level::Info, EDITS_TARGET, "Channel hot-started successfully", {{"channel_type", *type}});
        co_return Reply::ok(json{{"hot_started", hot_started}, {"success", true}, {"type", *type}});
    }

    if (!agent_platform(*type)) co_return Reply::error(fmt::format("Per-agent channels not supported for: {}", *type));
    const auto failed = [](std::string_view why) { return Reply::error(fmt::format("Failed to update agent config: {}", why)); };
    if (!is_valid_agent_id(agent_name)) co_return failed(fmt::format("Invalid agent_id: {}", agent_name));
    std::shared_ptr<const agent::AgentRegistry> snap;
    const auto* a = co_await handlers::find_agent(app, agent_name, snap);
    if (!a) co_return failed(fmt::format("Agent not found: {}", agent_name));
    // The second credential counts only where the service has one for its agents' bots.
    const auto secret_key = core::chat_service(*type)->agent_secret_key;
    const bool with_secret = !secret_key.empty() && !secret.empty();
    auto seal = [home = app.home, &token, &secret, with_secret] {
        std::pair<std::optional<std::string>, std::optional<std::string>> out{security::encrypt_value(token, home), std::nullopt};
        if (with_secret) out.second = security::encrypt_value(secret, home);
        return out;
    };
    auto [sealed_token, sealed_secret] = co_await core::on_blocking_pool(std::move(seal));
    if (!sealed_token || (with_secret && !sealed_secret)) co_return Reply::error(std::string(handlers::SEAL_FAILED));
    auto edit = [dir = a->dir, platform = *type, secret_key, t = *sealed_token, s = sealed_secret] {
        return agent::edit_agent_toml(dir, agent::TomlChangePlan([&](const Node& doc) { return plan_agent_channel(doc, platform, t, secret_key, s); }));
    };
    if (auto edited = co_await core::on_blocking_pool(std::move(edit)); !edited) co_return failed(edited.error().detail());
    snap = co_await handlers::snapshots(app).rescan();
    const auto key = fmt::format("{}:{}", *type, agent_name);
    bool hot_started = false;
    if (has_bots(*type)) {
        const auto started = co_await handlers::restart_platform(app, *type, snap);
        hot_started = std::find(started.begin(), started.end(), key) != started.end();
    } else {
        co_await handlers::stop_key(app, key);
    }
    log::emit(log::Level::Info, EDITS_TARGET, "Per-agent channel config saved",
              {{"channel_type", *type}, {"agent_name", agent_name}, {"user", user_of(call)}});
    co_return Reply::ok(json{{"hot_started", hot_started}, {"success", true}, {"type", key}});
}

// ---- channels.remove -----------------------------------------------------------------------------

// The keys a removal empties; true when config.toml was written.
std::expected<bool, std::string> remove_global_blocking(const std::filesystem::path& home, const core::ChatServiceFacts& keys) {
    auto config = open_config_edit(home);
    if (!config) return std::unexpected(std::move(config.error()));
    const auto* channels = member(config->root, "channels");
    if (!channels || channels->kind != Node::Kind::Table) return false;
    std::vector<std::string> cleared = {std::string(keys.token_key), fmt::format("{}_enc", keys.token_key)};
    if (!keys.secret_key.empty()) {
        cleared.emplace_back(keys.secret_key);
        cleared.push_back(fmt::format("{}_enc", keys.secret_key));
    }
    std::string edited = std::move(config->text);
    for (const auto& k : cleared) {
        auto next = toml::set_key(edited, "channels", k, toml::Value::text(""));
        if (!next) return std::unexpected(fmt::format("Failed to write config.toml: {}", next.error().detail()));
        edited = std::move(*next);
    }
    if (auto saved = save_config_edit(*config, edited); !saved) return std::unexpected(std::move(saved.error()));
    return true;
}

boost::asio::awaitable<Reply> remove(MethodCall& call) {
    const auto type = type_of(call.params.json());
    if (!type) co_return Reply::error(missing_param("type"));
    auto& app = call.app;
    if (const auto colon = type->find(':'); colon != std::string::npos) {
        const std::string platform = type->substr(0, colon);
        const std::string name = type->substr(colon + 1);
        if (!agent_platform(platform)) co_return Reply::error(fmt::format("Unknown channel platform: {}", platform));
        const auto failed = [](std::string_view why) { return Reply::error(fmt::format("Failed to update agent config: {}", why)); };
        if (!is_valid_agent_id(name)) co_return failed(fmt::format("Invalid agent_id: {}", name));
        std::shared_ptr<const agent::AgentRegistry> snap;
        const auto* a = co_await handlers::find_agent(app, name, snap);
        if (!a) co_return failed(fmt::format("Agent not found: {}", name));
        auto edit = [dir = a->dir, platform] {
            return agent::edit_agent_toml(dir, agent::TomlChangePlan([&](const Node& doc) -> std::expected<std::vector<agent::TomlChange>, std::string> {
                const auto* channels = member(doc, "channels");
                if (!channels || channels->kind != Node::Kind::Table || !member(*channels, platform)) return std::vector<agent::TomlChange>{};
                return std::vector<agent::TomlChange>{agent::TomlChange::remove_table(fmt::format("channels.{}", platform))};
            }));
        };
        if (auto edited = co_await core::on_blocking_pool(std::move(edit)); !edited) co_return failed(edited.error().detail());
        snap = co_await handlers::snapshots(app).rescan();
        // Every bot of the platform again: the removed one stays stopped, and an agent that
        // shared its token gets a bot of its own.
        if (has_bots(platform)) (void)co_await handlers::restart_platform(app, platform, snap);
        co_await handlers::stop_key(app, *type);
        log::emit(log::Level::Info, EDITS_TARGET, "Per-agent channel removed and stopped", {{"channel_type", *type}, {"user", user_of(call)}});
        co_return Reply::ok(json{{"success", true}, {"type", *type}});
    }

    // Only a global bot's token is removed here.
    const auto* keys = global_keys(*type);
    if (!keys || !keys->has_bot) co_return Reply::error(fmt::format("Unknown channel type: {}", *type));
    auto work = [home = app.home, keys] { return remove_global_blocking(home, *keys); };
    if (auto removed = co_await core::on_blocking_pool(std::move(work)); !removed) co_return Reply::error(std::move(removed.error()));
    json restarted = json::array();
    // A service whose agents have no bots of their own has only the global one to stop; the
    // others' agents that shared its token get bots of their own.
    if (!(keys->offered_to & core::FOR_AGENT_BOTS)) {
        co_await handlers::stop_key(app, *type);
    } else {
        auto snap = co_await handlers::snapshots(app).rescan();
        for (auto& key : co_await handlers::restart_platform(app, *type, snap))
            if (key != *type) restarted.push_back(std::move(key));
        // The stopped global bot's entry goes; a restart reports only the bots it started.
        std::unique_lock lock(app.channel_status->mu);
        app.channel_status->entries.erase(*type);
    }
    log::emit(log::Level::Info, EDITS_TARGET, "Channel removed and stopped",
              {{"channel_type", *type}, {"restarted", restarted.dump()}, {"user", user_of(call)}});
    co_return Reply::ok(json{{"restarted_per_agent", std::move(restarted)}, {"success", true}, {"type", *type}});
}

constexpr MethodDef ROWS[] = {
    {"channels.add", Gate::admin(), Receives::Both, audited(async(add))},
    {"channels.remove", Gate::admin(), Receives::Both, audited(async(remove))},
};

}  // namespace channel_edits

std::span<const MethodDef> channel_edits_methods() { return rows_of<channel_edits::ROWS>(); }

}  // namespace vellomar::gateway::handlers
