#include "gateway/bots/discord/slash_commands.hpp"

#include "core/chat_services.hpp"
#include "core/log.hpp"
#include "gateway/bots/discord/rest.hpp"
#include "gateway/bots/discord/wire.hpp"
#include "gateway/chat/chat_commands.hpp"

#include <nlohmann/json.hpp>

namespace vellomar::gateway::bots::discord {

namespace {

constexpr std::string_view SLASH_COMMANDS_TARGET = "vellomar_gateway::discord_commands";

constexpr int CHAT_INPUT = 1;
constexpr int SUB_COMMAND = 1;
constexpr int STRING_OPTION = 3;
constexpr int BOOLEAN_OPTION = 5;

nlohmann::json command(std::string_view name, std::string_view description) {
    return {{"name", name}, {"description", description}, {"type", CHAT_INPUT}};
}

nlohmann::json option(std::string_view name, std::string_view description, int type) {
    return {{"name", name}, {"description", description}, {"type", type}};
}

nlohmann::json required(nlohmann::json o) {
    o["required"] = true;
    return o;
}

nlohmann::json toggle(std::string_view name, std::string_view description, std::string_view enabled_description) {
    auto sub = option(name, description, SUB_COMMAND);
    sub["options"] = nlohmann::json::array({required(option("enabled", enabled_description, BOOLEAN_OPTION))});
    return sub;
}

}  // namespace

nlohmann::json slash_command_definitions() {
    auto ask = command("ask", "Ask Vellomar AI a question");
    ask["options"] = nlohmann::json::array({required(option("prompt", "Your question or prompt", STRING_OPTION))});

    auto status = command("status", "Show Vellomar bot status");

    auto config = command("config", "Configure Vellomar settings for this server");
    // Manage Server (1 << 5): by default only members allowed to manage the server see it.
    config["default_member_permissions"] = "32";
    config["options"] = nlohmann::json::array({
        toggle(core::SETTING_MENTION_ONLY, "Only respond when @mentioned", "Enable or disable mention-only mode"),
        toggle(core::SETTING_AUTO_THREAD, "Auto-create threads for conversations", "Enable or disable auto-thread"),
        option("show", "Show current settings", SUB_COMMAND),
    });

    auto session = command("session", "Manage conversation session");
    session["options"] = nlohmann::json::array({
        option("info", "Show current session info", SUB_COMMAND),
        option("reset", "Clear current session", SUB_COMMAND),
    });

    auto agent = command("agent", "Switch active agent");
    agent["options"] = nlohmann::json::array({required(option("name", "Agent name to switch to", STRING_OPTION))});

    auto out = nlohmann::json::array({ask, status, config, session, agent});
    // The rest of the chat commands the help lists, as the table words them.
    for (const auto& row : chat::chat_command_table()) {
        if ((row.offered_in & chat::IN_DISCORD) == 0 || row.usage.empty() || row.name == "status") continue;
        auto c = command(row.name, row.summary);
        if (row.kind == chat::ChatCommand::Kind::Model)
            c["options"] = nlohmann::json::array({option("name", "The model to switch to", STRING_OPTION)});
        if (row.kind == chat::ChatCommand::Kind::Pair)
            c["options"] = nlohmann::json::array({required(option("code", "The pairing code", STRING_OPTION))});
        out.push_back(std::move(c));
    }
    return out;
}

boost::asio::awaitable<void> register_slash_commands(const net::HttpClient& http, std::string api_base,
                                                     std::string token, std::string application_id) {
    if (application_id.empty()) {
        log::warn(SLASH_COMMANDS_TARGET, "Discord: cannot register slash commands — app_id unknown");
        co_return;
    }
    if (!is_snowflake(application_id)) {
        log::warn(SLASH_COMMANDS_TARGET, "Discord: cannot register slash commands — app_id is not a snowflake");
        co_return;
    }
    const auto catalogue = slash_command_definitions();
    auto req = bot_request("PUT", fmt::format("{}/applications/{}/commands", api_base, application_id), token);
    req.body = catalogue.dump();
    req.headers.emplace_back("Content-Type", "application/json");
    auto res = co_await http.request(std::move(req));
    if (!res) {
        log::warn(SLASH_COMMANDS_TARGET, "Discord: slash command registration error: {}", res.error().to_string());
        co_return;
    }
    if (res->ok()) {
        log::info(SLASH_COMMANDS_TARGET, "Discord: registered {} slash commands", catalogue.size());
        co_return;
    }
    log::warn(SLASH_COMMANDS_TARGET, "Discord: slash command registration failed ({}): {}", status_text(res->status),
              body_excerpt(res->body));
}

}  // namespace vellomar::gateway::bots::discord
