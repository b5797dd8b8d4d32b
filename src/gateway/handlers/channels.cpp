// The chat channels as the dashboard sees them: each configured or reporting bot with its
// connection state and the services a token can be added for, and whether a channel has a token. Neither method contacts a chat service
// or opens a sealed token to show it.
#include "agent/account_rotator.hpp"
#include "core/chat_services.hpp"
#include "core/fs.hpp"
#include "core/config_file.hpp"
#include "core/log.hpp"
#include "gateway/channels/channel_kinds.hpp"
#include "gateway/handlers/agent_snapshots.hpp"
#include "gateway/handlers/method.hpp"
#include "gateway/server/app_state.hpp"
#include "security/config_crypto.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>
#include <vector>

namespace vellomar::gateway::handlers {

namespace channels {

using nlohmann::json;
using Node = core::tree::Node;

constexpr std::string_view CHANNELS_TARGET = "vellomar_gateway::handlers::channels";

namespace kinds = gateway::channels;

const Node* member_of(const Node& table, std::string_view key) {
    if (table.kind != Node::Kind::Table) return nullptr;
    for (const auto& e : table.entries)
        if (e.key == key) return &e.value;
    return nullptr;
}

bool non_empty_text(const Node* n) { return n && n->kind == Node::Kind::String && !n->text.empty(); }

// The plain key holds a token, or it is absent and its sealed twin holds one (not opened).
bool global_token_configured(const Node& channels, const kinds::ChannelKind& kind) {
    if (const auto* plain = member_of(channels, kind.plain_key)) return non_empty_text(plain);
    return non_empty_text(member_of(channels, kind.sealed_key));
}

// The services whose global bot the dashboard lists, in its order.
std::vector<const kinds::ChannelKind*> listed_global_bots() {
    std::vector<const kinds::ChannelKind*> out;
    for (const auto& kind : kinds::channel_kinds())
        if (kind.offered_to & kinds::FOR_DASHBOARD) out.push_back(&kind);
    std::ranges::stable_sort(out, {}, &kinds::ChannelKind::listed_at);
    return out;
}

bool agent_has_token(const agent::LoadedAgent& a, std::string_view platform) {
    return core::holds_channel_secret(a.config.channels, platform, "bot_token").value_or(false);
}

json entry_json(std::string_view name, const server::ChannelStatusMap& map) {
    auto it = map.entries.find(name);
    if (it == map.entries.end())
        return json{{"connected", false}, {"error", "connecting"}, {"last_connected", nullptr}, {"name", name}};
    const auto& s = it->second;
    return json{{"connected", s.connected},
                {"error", s.error ? json(*s.error) : json(nullptr)},
                {"last_connected", s.last_connected == core::Timestamp{} ? json(nullptr) : json(core::to_rfc3339(s.last_connected))},
                {"name", name}};
}

std::shared_ptr<const agent::AgentRegistry> agents_now(server::AppState& app) { return agent_snapshots(app).current(); }

Reply status(MethodCall& call) {
    // Read at each call: a token saved a moment ago is listed at once.
    const auto config = core::load_config_file(call.home);
    const auto registry = agents_now(call.app);
    const auto& map = *call.app.channel_status;
    std::shared_lock lock(map.mu);
    json out = json::array();
    if (config)
        if (const auto* channels = member_of(*config, "channels"))
            for (const auto* kind : listed_global_bots())
                if (global_token_configured(*channels, *kind)) out.push_back(entry_json(kind->type, map));
    std::set<std::string, std::less<>> listed;
    for (const auto* a : registry->list()) {
        for (const auto& service : core::CHAT_SERVICES) {
            const auto platform = service.type;
            if (!(service.offered_to & core::FOR_AGENT_BOTS) || !agent_has_token(*a, platform)) continue;
            auto key = fmt::format("{}:{}", platform, a->name());
            out.push_back(entry_json(key, map));
            listed.insert(std::move(key));
        }
    }
    for (const auto& [key, _] : map.entries)
        if (key.find(':') != std::string::npos && !listed.contains(key)) out.push_back(entry_json(key, map));
    // What the page's form offers: the services channels.add takes a token for, and which of them
    // an agent may have a bot of its own on.
    json services = json::array();
    for (const auto& service : core::CHAT_SERVICES)
        if (!service.token_key.empty())
            services.push_back(json{{"agent_bots", (service.offered_to & core::FOR_AGENT_BOTS) != 0}, {"type", service.type}});
    return Reply::ok(json{{"channels", std::move(out)}, {"services", std::move(services)}});
}

Reply test(MethodCall& call) {
    const auto& params = call.params.json();
    const auto given = params.is_object() ? params.find("type") : params.end();
    const std::string type = given != params.end() && given->is_string() ? given->get<std::string>() : "unknown";
    log::emit(log::Level::Info, CHANNELS_TARGET, "channels.test requested", {{"channel_type", type}});
    const auto not_set = fmt::format("{} token 未設定", type);
    if (const auto colon = type.find(':'); colon != std::string::npos) {
        const auto platform = std::string_view(type).substr(0, colon);
        const auto name = std::string_view(type).substr(colon + 1);
        if (!core::chat_service(platform, core::FOR_AGENT_BOTS))
            return Reply::error(fmt::format("Unknown channel platform: {}", platform));
        const auto registry = agents_now(call.app);
        const auto* a = registry->get(name);
        const bool ok = a && agent_has_token(*a, platform);
        return Reply::ok(json{{"message", ok ? fmt::format("{} {} is configured", type, "bot_token") : not_set},
                              {"success", ok},
                              {"type", type}});
    }
    const auto* kind = kinds::channel_kind(type, kinds::FOR_DASHBOARD);
    if (!kind) return Reply::error(fmt::format("Unknown channel type: {}", type));
    auto token = security::decrypt_config_field(agent::read_config_table(call.home), "channels", kind->plain_key, call.home);
    const bool ok = token && !token->empty();
    return Reply::ok(json{{"message", ok ? fmt::format("{} token is configured", type) : not_set}, {"success", ok}, {"type", type}});
}

constexpr MethodDef ROWS[] = {
    {"channels.status", Gate::admin(), Receives::Nothing, blocking(status)},
    {"channels.test", Gate::admin(), Receives::Params, blocking(test)},
};

}  // namespace channels

std::span<const MethodDef> channels_methods() { return rows_of<channels::ROWS>(); }

}  // namespace vellomar::gateway::handlers
