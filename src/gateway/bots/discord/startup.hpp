// Starting Discord bots: the global bot from config.toml and one bot per agent with a Discord
// token of its own. Each start proves the token, learns the bot's ids, registers the slash
// commands (global bot only), asks for the gateway address and spawns the gateway session.
#pragma once

#include "core/agent_config/channels_config.hpp"
#include "gateway/bots/discord/session.hpp"
#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace vellomar::gateway::bots::discord {

inline constexpr std::string_view GLOBAL_LABEL = "discord";

// An agent's own token: the sealed `bot_token_enc` when it opens to a non-empty text, else a
// non-empty `bot_token`, else none.
std::optional<std::string> agent_bot_token(const core::DiscordChannelConfig& config, const std::filesystem::path& home);

struct StartupEnv {
    std::filesystem::path home;
    std::string api_base;             // ".../api/v10"
    std::string default_gateway_url;  // used when /gateway/bot names none
    // The agents that have a [channels.discord] table, by name, in the registry's order; the
    // caller reads them under the registry's lock and releases it before the start.
    std::vector<std::pair<std::string, core::DiscordChannelConfig>> agents;
    // Builds the session's surroundings (status reports, handlers, permits) for one bot.
    std::function<GatewayEnv()> session_env;
    // Gives the session its handlers once the bot's identity is known.
    std::function<void(const BotSession& bot, GatewayEnv& env)> bind_handlers;
    net::HttpClientOptions http_options;
};

// A running bot: its session ends when `stop` is requested; `finished` turns true once it has.
struct BotTask {
    std::string label;
    std::shared_ptr<std::stop_source> stop;
    std::shared_ptr<std::atomic<bool>> finished;
    std::string token;  // so that a restart finds every bot on a token
};

// Every bot that can start, the global one first; bots that cannot start are left out.
boost::asio::awaitable<std::vector<BotTask>> start_discord_bots(StartupEnv env);

// One bot; none when it did not start.
boost::asio::awaitable<std::optional<BotTask>> spawn_discord_bot(std::string token, std::string label,
                                                                 std::optional<std::string> agent_name,
                                                                 const StartupEnv& env, bool agent_tokens_exist);

// The dashboard's hot start of the global bot alone.
boost::asio::awaitable<std::optional<BotTask>> start_discord_bot(StartupEnv env);

}  // namespace vellomar::gateway::bots::discord
