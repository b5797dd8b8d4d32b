#include "gateway/bots/discord/startup.hpp"

#include "core/async.hpp"
#include "core/log.hpp"
#include "gateway/bots/discord/rest.hpp"
#include "gateway/bots/discord/slash_commands.hpp"
#include "gateway/bots/discord/wire.hpp"
#include "security/config_crypto.hpp"

#include <nlohmann/json.hpp>

#include <boost/asio/co_spawn.hpp>

#include <set>

namespace vellomar::gateway::bots::discord {

namespace {

namespace asio = boost::asio;

constexpr std::string_view DISCORD_STARTUP_TARGET = "vellomar_gateway::discord_startup";
constexpr std::string_view GATEWAY_QUERY = "/?v=10&encoding=json";

std::string text_member(const nlohmann::json& doc, const char* key, std::string fallback) {
    if (!doc.is_object()) return fallback;
    auto it = doc.find(key);
    return it != doc.end() && it->is_string() ? it->get<std::string>() : fallback;
}

asio::awaitable<void> report(const GatewayEnv& ge, const std::string& label, std::string error) {
    if (ge.report_status) co_await ge.report_status(label, false, std::optional<std::string>(std::move(error)));
}

// The steps of a start shared by the start of all bots and the hot start; `hot` selects the
// hot start's log texts and its leniency.
asio::awaitable<std::optional<BotTask>> start_bot(std::string token, std::string label, std::optional<std::string> agent_name,
                                                  const StartupEnv& env, bool agent_tokens_exist, bool hot) {
    std::shared_ptr<const net::HttpClient> http;
    try {
        http = std::make_shared<const net::HttpClient>(env.http_options);
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
    GatewayEnv ge = env.session_env ? env.session_env() : GatewayEnv{};

    auto me = co_await http->request(bot_request("GET", env.api_base + "/users/@me", token));
    if (!me) {
        const std::string why = me.error().to_string();
        if (hot) log::warn(DISCORD_STARTUP_TARGET, "Discord connection failed: {}", why);
        else log::warn(DISCORD_STARTUP_TARGET, "Discord [{}] connection failed: {}", label, why);
        co_await report(ge, label, why);
        co_return std::nullopt;
    }
    if (!me->ok()) {
        if (hot) {
            const std::string why = fmt::format("token invalid (HTTP {})", status_text(me->status));
            log::warn(DISCORD_STARTUP_TARGET, "Discord bot {}", why);
            co_await report(ge, label, why);
        } else {
            if (agent_tokens_exist && (me->status == 401 || me->status == 403))
                log::info(DISCORD_STARTUP_TARGET,
                          "Discord bot [{}] token stale (HTTP {}) — skipping; per-agent tokens will handle connectivity", label,
                          status_text(me->status));
            else
                log::warn(DISCORD_STARTUP_TARGET, "Discord bot [{}] token invalid (HTTP {})", label, status_text(me->status));
            co_await report(ge, label, "token invalid");
        }
        co_return std::nullopt;
    }
    std::string bot_user_id;
    const auto me_doc = nlohmann::json::parse(me->body, nullptr, false);
    if (me_doc.is_discarded()) {
        if (!hot) co_return std::nullopt;
    } else {
        const std::string username = text_member(me_doc, "username", "unknown");
        bot_user_id = text_member(me_doc, "id", "");
        if (hot) log::info(DISCORD_STARTUP_TARGET, "🎮 Discord bot connected: {} ({})", username, bot_user_id);
        else log::info(DISCORD_STARTUP_TARGET, "🎮 Discord bot [{}] connected: {} ({})", label, username, bot_user_id);
    }

    std::string application_id = bot_user_id;
    auto app = co_await http->request(bot_request("GET", env.api_base + "/applications/@me", token));
    if (app && app->ok()) {
        const auto app_doc = nlohmann::json::parse(app->body, nullptr, false);
        if (!app_doc.is_discarded()) application_id = text_member(app_doc, "id", "");
    } else if (hot) {
        log::info(DISCORD_STARTUP_TARGET, "Discord: /applications/@me unavailable, using bot_id as app_id fallback");
    }

    if (!agent_name) co_await register_slash_commands(*http, env.api_base, token, application_id);

    std::string gateway_base = env.default_gateway_url;
    auto gw = co_await http->request(bot_request("GET", env.api_base + "/gateway/bot", token));
    if (gw) {
        if (auto info = parse_gateway_info(gw->body); info && info->url) {
            if (acceptable_gateway_url(*info->url)) gateway_base = *info->url;
            else log::warn(DISCORD_STARTUP_TARGET, "Discord [{}] ignoring a gateway address that is not wss://", label);
        }
    }
    while (gateway_base.ends_with('/')) gateway_base.pop_back();
    const std::string gateway_url = gateway_base + std::string(GATEWAY_QUERY);
    if (hot) {
        log::info(DISCORD_STARTUP_TARGET, "   Discord Gateway: {}", gateway_url);
        log::info(DISCORD_STARTUP_TARGET, "   ⚠ 請確認 Discord Developer Portal 已啟用 MESSAGE CONTENT Intent");
    } else {
        log::info(DISCORD_STARTUP_TARGET, "   Discord [{}] Gateway: {}", label, gateway_url);
    }

    BotSession bot;
    bot.token = std::move(token);
    bot.bot_user_id = std::move(bot_user_id);
    bot.application_id = std::move(application_id);
    bot.gateway_url = gateway_url;
    bot.label = label;
    bot.agent_name = std::move(agent_name);
    bot.http = http;
    bot.api_base = env.api_base;

    if (env.bind_handlers) env.bind_handlers(bot, ge);

    BotTask task{label, std::make_shared<std::stop_source>(), std::make_shared<std::atomic<bool>>(false), bot.token};
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, gateway_loop(std::move(bot), std::move(ge), task.stop->get_token()),
                   [finished = task.finished, label](std::exception_ptr e) {
                       if (e) {
                           try {
                               std::rethrow_exception(e);
                           } catch (const std::exception& err) {
                               log::error(DISCORD_STARTUP_TARGET, "Discord [{}] gateway session failed: {}", label, err.what());
                           }
                       }
                       finished->store(true);
                   });
    co_return task;
}

}  // namespace

std::optional<std::string> agent_bot_token(const core::DiscordChannelConfig& config, const std::filesystem::path& home) {
    if (config.bot_token_enc && !config.bot_token_enc->empty())
        if (auto opened = security::decrypt_value(*config.bot_token_enc, home); opened && !opened->empty()) return opened;
    if (!config.bot_token.empty()) return config.bot_token;
    return std::nullopt;
}

asio::awaitable<std::optional<BotTask>> spawn_discord_bot(std::string token, std::string label,
                                                          std::optional<std::string> agent_name, const StartupEnv& env,
                                                          bool agent_tokens_exist) {
    co_return co_await start_bot(std::move(token), std::move(label), std::move(agent_name), env, agent_tokens_exist, false);
}

asio::awaitable<std::vector<BotTask>> start_discord_bots(StartupEnv env) {
    std::vector<BotTask> started;
    std::set<std::string> taken;
    // Opening sealed tokens and reading config.toml touch files.
    auto collect = [&env] {
        std::vector<std::pair<std::string, std::string>> tokens;
        for (const auto& [name, config] : env.agents)
            if (auto token = agent_bot_token(config, env.home)) tokens.emplace_back(name, std::move(*token));
        return tokens;
    };
    const auto agent_tokens = co_await core::on_blocking_pool(collect);
    const bool agent_tokens_exist = !agent_tokens.empty();
    auto read_global = [&env] { return security::read_encrypted_config_field(env.home, "channels", "discord_bot_token"); };
    auto global = co_await core::on_blocking_pool(read_global);
    if (global && !global->empty()) {
        taken.insert(*global);
        if (auto task = co_await spawn_discord_bot(*global, std::string(GLOBAL_LABEL), std::nullopt, env, agent_tokens_exist))
            started.push_back(std::move(*task));
    }
    for (const auto& [name, token] : agent_tokens) {
        if (!taken.insert(token).second) {
            log::info(DISCORD_STARTUP_TARGET, "Discord bot for agent '{}' shares global token — skipping duplicate", name);
            continue;
        }
        if (auto task = co_await spawn_discord_bot(token, fmt::format("discord:{}", name), name, env, false))
            started.push_back(std::move(*task));
    }
    co_return started;
}

asio::awaitable<std::optional<BotTask>> start_discord_bot(StartupEnv env) {
    auto read_global = [&env] { return security::read_encrypted_config_field(env.home, "channels", "discord_bot_token"); };
    auto global = co_await core::on_blocking_pool(read_global);
    if (!global || global->empty()) co_return std::nullopt;
    co_return co_await start_bot(std::move(*global), std::string(GLOBAL_LABEL), std::nullopt, env, false, true);
}

}  // namespace vellomar::gateway::bots::discord
