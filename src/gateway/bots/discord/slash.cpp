#include "gateway/bots/discord/handlers.hpp"
#include "gateway/channels/discord_sender.hpp"

#include "agent/agent_registry.hpp"
#include "core/async.hpp"
#include "core/chat_services.hpp"
#include "core/log.hpp"
#include "gateway/channels/channel_format.hpp"
#include "gateway/bots/discord/rest.hpp"
#include "gateway/bots/discord/wire.hpp"
#include "gateway/chat/chat_commands.hpp"
#include "gateway/chat/session.hpp"
#include "stores/channel_settings.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <charconv>

namespace vellomar::gateway::bots::discord {

namespace {

namespace asio = boost::asio;

constexpr std::string_view DISCORD_SLASH_TARGET = "vellomar_gateway::discord_slash";
constexpr int RESPONSE_MESSAGE = 4;
constexpr int RESPONSE_DEFERRED = 5;
constexpr int EPHEMERAL = 64;

std::string text_in(const nlohmann::json& obj, const char* key, std::string fallback = {}) {
    if (!obj.is_object()) return fallback;
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : fallback;
}

const nlohmann::json& member_of(const nlohmann::json& obj, const char* key) {
    static const nlohmann::json none;
    if (!obj.is_object()) return none;
    auto it = obj.find(key);
    return it == obj.end() ? none : *it;
}

nlohmann::json first_option(const nlohmann::json& holder) {
    const auto& options = member_of(holder, "options");
    return options.is_array() && !options.empty() ? options.front() : nlohmann::json();
}

nlohmann::json private_text(std::string text) { return {{"content", std::move(text)}, {"flags", EPHEMERAL}}; }
nlohmann::json public_text(std::string text) { return {{"content", std::move(text)}}; }

}  // namespace

std::string encode_path_segment(std::string_view text) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
            c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 0xF];
        }
    }
    return out;
}

bool has_manage_guild_permission(const nlohmann::json& interaction) {
    const auto& perms = member_of(member_of(interaction, "member"), "permissions");
    if (!perms.is_string()) return false;
    std::string_view text = perms.get_ref<const std::string&>();
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return false;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return false;
    return (value & 0x20) != 0;
}

asio::awaitable<void> send_interaction_response(const net::HttpClient& http, std::string api_base, std::string interaction_id,
                                                std::string interaction_token, int response_type,
                                                std::optional<nlohmann::json> data) {
    if (!is_snowflake(interaction_id) || interaction_token.empty()) {
        log::warn(DISCORD_SLASH_TARGET, "Discord interaction response refused: the interaction id or token is unusable");
        co_return;
    }
    const nlohmann::json body = {{"type", response_type}, {"data", data ? *data : nlohmann::json::object()}};
    net::ClientRequest req("POST", fmt::format("{}/interactions/{}/{}/callback", api_base, interaction_id,
                                               encode_path_segment(interaction_token)));
    req.body = body.dump();
    req.headers.emplace_back("Content-Type", "application/json");
    auto answer = co_await http.request(std::move(req));
    if (!answer) log::error(DISCORD_SLASH_TARGET, "Discord interaction response error: {}", answer.error().to_string());
}

asio::awaitable<void> edit_interaction_response(const net::HttpClient& http, std::string api_base, std::string application_id,
                                                std::string interaction_token, nlohmann::json message) {
    if (!is_snowflake(application_id) || interaction_token.empty()) {
        log::warn(DISCORD_SLASH_TARGET, "Discord edit interaction refused: the application id or token is unusable");
        co_return;
    }
    if (message.is_object()) message.erase("components");
    net::ClientRequest req("PATCH", fmt::format("{}/webhooks/{}/{}/messages/@original", api_base, application_id,
                                                encode_path_segment(interaction_token)));
    req.body = message.dump();
    req.headers.emplace_back("Content-Type", "application/json");
    auto answer = co_await http.request(std::move(req));
    if (!answer) {
        log::error(DISCORD_SLASH_TARGET, "Discord edit interaction error: {}", answer.error().to_string());
        co_return;
    }
    if (!answer->ok())
        log::error(DISCORD_SLASH_TARGET, "Discord edit interaction failed ({}): {}", status_text(answer->status),
                   body_excerpt(answer->body));
}

namespace {

namespace cc = chat;
using Kind = cc::ChatCommand::Kind;

// An interaction's name and options as a row of the chat command table and its argument: a
// sub-command and its switch become "mention_only true", an option's text the argument.
struct SlashRow {
    const cc::ChatCommandDef* row = nullptr;  // none: "Unknown subcommand" (the command is known)
    std::optional<std::string> argument;
};

std::optional<SlashRow> slash_row(const std::string& name, const nlohmann::json& data) {
    const nlohmann::json option = first_option(data);
    const auto* row = cc::find_chat_command(name, cc::ChatKind::Discord);
    if (name == "session") {
        const std::string sub = text_in(option, "name");
        if (sub == "info") return SlashRow{cc::find_chat_command("session", cc::ChatKind::Discord), std::nullopt};
        if (sub == "reset") return SlashRow{cc::find_chat_command("new", cc::ChatKind::Discord), std::nullopt};
        return SlashRow{};
    }
    if (row == nullptr) return std::nullopt;
    if (row->kind == Kind::Config) {
        const std::string sub = text_in(option, "name");
        const nlohmann::json inner = first_option(option);
        const auto& value = member_of(inner, "value");
        const bool on = value.is_boolean() && value.get<bool>();
        if (core::has_chat_switch(*core::chat_service("discord"), sub))
            return SlashRow{row, fmt::format("{} {}", sub, on ? "true" : "false")};
        return SlashRow{row, sub};
    }
    const auto& value = member_of(option, "value");
    return SlashRow{row, value.is_string() ? std::optional<std::string>(value.get<std::string>()) : std::nullopt};
}

cc::CommandContext command_context(const HandlerShared& shared) {
    cc::CommandContext ctx;
    ctx.registry = shared.registry;
    ctx.sessions = shared.sessions;
    ctx.settings = shared.settings;
    return ctx;
}

}  // namespace

asio::awaitable<void> handle_slash_command(const BotSession& bot, std::shared_ptr<const HandlerShared> shared,
                                           nlohmann::json interaction, std::string interaction_id,
                                           std::string interaction_token) {
    if (!interaction.is_object() || !interaction.contains("data") || !bot.http) co_return;
    const nlohmann::json data = interaction["data"];
    const std::string name = text_in(data, "name");
    const std::string guild_id = text_in(interaction, "guild_id");
    const std::string channel_id = text_in(interaction, "channel_id");
    const auto& member = member_of(interaction, "member");
    const nlohmann::json user = member.is_object() && member.contains("user") ? member["user"] : member_of(interaction, "user");
    const std::string user_id = text_in(user, "id", "unknown");
    const std::string user_name = text_in(user, "username", "someone");
    if (interaction.value("type", 0) == 3) {
        // A press of a computer-use question's button answers the question that this channel's
        // user is waiting on; anyone else's press finds none under its key.
        const auto press = channels::read_discord_confirm_press(text_in(data, "custom_id"));
        if (!press) co_return;
        // The button names the channel it was asked in; a press elsewhere, or by a user other
        // than the one the question waits for, answers nothing.
        const bool waiting = press->channel_id == channel_id && user_id != "unknown" &&
                             shared->confirmations->answer(user_id, press->yes);
        log::info(DISCORD_SLASH_TARGET, "Discord confirmation button pressed in {} (answered: {})", channel_id, waiting);
        constexpr int RESPONSE_DEFERRED_UPDATE = 6;
        co_await send_interaction_response(*bot.http, bot.api_base, interaction_id, interaction_token, RESPONSE_DEFERRED_UPDATE, std::nullopt);
        co_return;
    }
    log::info(DISCORD_SLASH_TARGET, "Discord /{} from [{}] guild:{}", name, user_name, guild_id);

    const auto& http = *bot.http;
    auto respond = [&](nlohmann::json reply) {
        return send_interaction_response(http, bot.api_base, interaction_id, interaction_token, RESPONSE_MESSAGE,
                                         std::move(reply));
    };
    const auto mapped = slash_row(name, data);
    if (!mapped) {
        co_await respond(private_text("Unknown command"));
        co_return;
    }
    if (mapped->row == nullptr) {
        co_await respond(private_text("Unknown subcommand"));
        co_return;
    }
    const auto& row = *mapped->row;
    // A server's settings are its managers' to change.
    if (row.privileged) {
        if (guild_id.empty()) {
            co_await respond(private_text(fmt::format("❌ /{} 只能在伺服器中使用", name)));
            co_return;
        }
        if (!has_manage_guild_permission(interaction)) {
            std::string refusal = row.kind == Kind::Config ? "❌ 需要「管理伺服器」權限才能修改設定" : "❌ 需要「管理伺服器」權限才能切換 Agent";
            co_await respond(private_text(std::move(refusal)));
            co_return;
        }
    }
    cc::CommandCall call;
    call.chat = cc::ChatKind::Discord;
    call.command = cc::with_argument(row.kind, mapped->argument);
    // In a thread, the thread's own session: the one its messages are answered in.
    call.session_id = discord_session_id(channel_id, is_thread_channel_type(member_of(member_of(interaction, "channel"), "type")));
    call.agent_id = bot.agent_name.value_or("");
    call.argument = mapped->argument;
    call.privileged = row.privileged;
    call.settings_scope = row.kind == Kind::Status && guild_id.empty() ? std::string("dm") : guild_id;
    call.ask = [shared, session_id = call.session_id, user_id](std::string question) {
        return shared->reply(std::move(question), session_id, user_id, std::nullopt, nullptr);
    };
    if (call.command.kind == Kind::Unknown) {
        co_await respond(private_text(fmt::format("Usage: {}", row.usage)));
        co_return;
    }
    auto ctx = command_context(*shared);
    // An agent made or removed since the start counts at once.
    if (shared->agents_now)
        if (auto now = co_await shared->agents_now()) ctx.registry = std::move(now);
    if (row.kind == Kind::Ask) {
        // The turn outlasts the three seconds Discord waits for an answer: answered later, in place.
        co_await send_interaction_response(http, bot.api_base, interaction_id, interaction_token, RESPONSE_DEFERRED,
                                           std::nullopt);
        std::string answer = co_await cc::run_command(std::move(call), ctx);
        std::optional<std::string> display_name;
        if (ctx.registry)
            if (const auto* main = ctx.registry->main_agent()) display_name = main->config.agent.display_name;
        auto message =
            channels::to_discord_message(answer, display_name ? std::optional<std::string_view>(*display_name) : std::nullopt, false);
        co_await edit_interaction_response(http, bot.api_base, bot.application_id, interaction_token, std::move(message));
        co_return;
    }
    std::string answer = co_await cc::run_command(std::move(call), ctx);
    if (row.kind == Kind::Status) {
        nlohmann::json embed = {
            {"title", "Vellomar Status"}, {"description", std::move(answer)}, {"color", 16096779}, {"footer", {{"text", "Vellomar"}}}};
        co_await respond(nlohmann::json{{"embeds", nlohmann::json::array({std::move(embed)})}});
        co_return;
    }
    // A switch of agent is news for the whole channel; every other answer is the caller's alone.
    const bool for_everyone = row.kind == Kind::SwitchAgent && answer.starts_with("Switched to agent: ");
    co_await respond(for_everyone ? public_text(std::move(answer)) : private_text(std::move(answer)));
}

namespace {

std::string member_string(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bots::IntakeJob message_turn(const BotSession& bot, std::shared_ptr<const HandlerShared> shared, nlohmann::json message) {
    return [bot, shared, message = std::move(message)](bots::Claim claim) {
        return handle_message_create(bot, shared, message, std::move(claim));
    };
}

// Records the message and queues it behind its channel's earlier ones; a message id taken in
// before (a replayed or resent dispatch) is dropped.
asio::awaitable<void> take_message(std::shared_ptr<bots::ChatIntake> intake, BotSession bot,
                                   std::shared_ptr<const HandlerShared> shared, EventData d) {
    auto message = to_json(*d);
    std::string id = member_string(message, "id");
    std::string channel = member_string(message, "channel_id");
    auto payload = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::vector<bots::ChatIntake::Update> taken;
    // Its session lets a computer-use session the turn starts be recorded against the message.
    auto session = message_session_id(message);
    const auto word = co_await message_word(bot, shared, message);
    if (!word) {
        taken.push_back({id, std::move(channel), std::move(payload), message_turn(bot, shared, std::move(message)), std::move(session)});
    } else {
        // A safety word's answer, then the one notice for what a stop dropped.
        bots::IntakeJob job = [bot, shared, message, word](bots::Claim claim) {
            return handle_message_create(bot, shared, message, std::move(claim), word);
        };
        bots::Notify notify = [bot, channel](std::string notice) -> asio::awaitable<void> {
            (void)co_await send_discord_message(*bot.http, bot.api_base, bot.token, channel,
                                                nlohmann::json{{"content", std::move(notice)}});
        };
        taken.push_back(
            bots::word_update(id, std::move(channel), std::move(payload), std::move(job), std::move(session), bots::word_kind(word),
                              std::move(notify)));
    }
    const auto fresh = co_await intake->take(std::move(taken));
    if (fresh.front()) co_return;
    if (auto line = shared->warnings->pass("repeat", fmt::format("Discord [{}] message {} was received before — dropped", bot.label, id)))
        log::warn(DISCORD_SLASH_TARGET, "{}", *line);
}

}  // namespace

void bind_handlers(GatewayEnv& env, const BotSession& bot, std::shared_ptr<const HandlerShared> shared) {
    env.on_message = [bot, shared](EventData d) -> asio::awaitable<void> {
        if (!d) co_return;
        co_await handle_message_create(bot, shared, to_json(*d));
    };
    env.on_slash_command = [bot, shared](EventData d, std::string id, std::string token) -> asio::awaitable<void> {
        if (!d) co_return;
        co_await handle_slash_command(bot, shared, to_json(*d), std::move(id), std::move(token));
    };
    if (!shared->intakes) return;
    bool first = false;
    auto intake = shared->intakes->get(bot.label, &first);
    env.take_message = [intake, bot, shared](EventData d) { return take_message(intake, bot, shared, std::move(d)); };
    if (!first) return;
    env.on_start = [intake, bot, shared]() {
        return intake->recover([bot, shared](const bots::InboxEntry& entry) -> std::optional<bots::IntakeJob> {
            auto message = nlohmann::json::parse(entry.payload, nullptr, false);
            if (!message.is_object()) return std::nullopt;
            return message_turn(bot, shared, std::move(message));
        });
    };
}

}  // namespace vellomar::gateway::bots::discord
