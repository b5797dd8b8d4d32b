#include "gateway/dispatch/channel_forward.hpp"

#include "core/async.hpp"
#include "core/chat_services.hpp"
#include "core/config_file.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "core/utf8.hpp"
#include "gateway/channels/channel_format.hpp"
#include "gateway/channels/channel_kinds.hpp"
#include "gateway/channels/sender_factory.hpp"
#include "net/http.hpp"
#include "security/agent_channel_token.hpp"
#include "security/config_crypto.hpp"

#include <fmt/core.h>

#include <atomic>
#include <charconv>
#include <vector>

namespace vellomar::gateway::dispatch {

namespace {

constexpr std::string_view FORWARD_TARGET = "vellomar_gateway::channel_forward";
std::atomic<std::int64_t> chunk_pause_ms{250};

using channels::ChannelKind;

std::string status_text(int status) {
    auto reason = net::reason_phrase(status);
    return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
}

// The chat a delivery goes to, through the service's sender.
struct Delivery {
    const ChannelKind* kind;
    std::unique_ptr<channels::ChannelSender> sender;
};

// Sends the messages in order, one at a time; the first failure ends the delivery.
boost::asio::awaitable<Outcome> send_messages(Delivery d, std::vector<std::string> messages) {
    const std::size_t n = messages.size();
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t k = i + 1;
        if (i > 0) co_await core::sleep_for(std::chrono::milliseconds(chunk_pause_ms.load()), {});
        auto sent = co_await d.sender->send_text(std::move(messages[i]));
        if (sent) continue;
        const auto& error = sent.error();
        if (error.status != 0)
            co_return std::unexpected(fmt::format("{} API returned {} on chunk {}/{}", d.kind->label, status_text(error.status), k, n));
        // The client's error texts name scheme and host only, so the token in a path stays out.
        if (!error.transport.empty()) co_return std::unexpected(fmt::format("{} send chunk {}/{}: {}", d.kind->type, k, n, error.transport));
        co_return std::unexpected(error.message);
    }
    co_return Outcome{};
}

// Checks the target, reads the configuration and finds the token: the delivery, or why there is none.
std::expected<Delivery, std::string> prepare(const std::filesystem::path& home, const ChatTarget& target,
                                             std::string_view parent, const std::optional<std::string>& chain_root,
                                             net::HttpClient client) {
    if (auto ok = validate_channel_id(target.channel_type, target.channel_id); !ok) return std::unexpected(ok.error());
    if (target.thread_id)
        if (auto ok = validate_channel_id(target.channel_type, *target.thread_id); !ok) return std::unexpected(ok.error());
    const auto* kind = channels::channel_kind(target.channel_type);
    if (!kind || kind->base_variable.empty()) return std::unexpected(fmt::format("unsupported channel type for forwarding: {}", target.channel_type));
    if (kind->text_limit == 0)
        return std::unexpected(fmt::format("Delegation callback forwarding not yet implemented for this channel: {}", target.channel_type));
    // A missing config.toml is an empty table: the agents' own tokens still apply.
    const auto config = core::read_config_file(home);
    auto token = resolve_forward_token(home, parent, chain_root, kind->type, config, kind->sealed_key, kind->plain_key);
    if (token.empty()) return std::unexpected(fmt::format("{} not configured", kind->plain_key));
    channels::ChannelTarget to{std::string(kind->type), target.channel_id, std::move(token), std::nullopt, target.thread_id};
    return Delivery{kind, channels::create_sender(to, std::move(client))};
}

}  // namespace

std::expected<ChatTarget, std::string> parse_reply_channel(std::string_view text) {
    auto first = text.find(':');
    if (first == std::string_view::npos)
        return std::unexpected(fmt::format("malformed reply_channel '{}': expected <type>:<id>[:<thread>]", text));
    ChatTarget t{std::string(text.substr(0, first)), {}, std::nullopt};
    auto rest = text.substr(first + 1);
    auto second = rest.find(':');
    if (second == std::string_view::npos) {
        t.channel_id = std::string(rest);
    } else if (rest.substr(0, second) == "thread") {
        t.channel_id = std::string(rest.substr(second + 1));
    } else {
        t.channel_id = std::string(rest.substr(0, second));
        t.thread_id = std::string(rest.substr(second + 1));
    }
    return t;
}

Outcome validate_channel_id(std::string_view channel_type, std::string_view id) {
    if (id.empty()) return std::unexpected(std::string("channel_id is empty"));
    for (std::size_t i = 0; i < id.size();) {
        const char32_t c = core::utf8::next(id, i);
        const bool ok = c == '-' || c == '.' || c == '_' || (c != 0xFFFD && core::unicode::is_alphanumeric(c));
        if (!ok) return std::unexpected(fmt::format("channel_id contains invalid characters for {}: {}", channel_type, id));
    }
    const auto* service = core::chat_service(channel_type);
    if (!service || core::has_chat_id_form(service->chat_id_form, id)) return {};
    if (service->chat_id_form == core::ChatIdForm::Integer)
        return std::unexpected(fmt::format("{} chat_id must be numeric, got: {}", service->label, id));
    return std::unexpected(fmt::format("{} channel_id must be numeric snowflake, got: {}", service->label, id));
}

std::string escape_markdown_v1(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\\' || c == '*' || c == '_' || c == '`' || c == '[') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

std::string sanitize_for_channel(std::string_view text) {
    std::vector<std::string> lines;
    std::string_view rest = text;
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        auto line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        if (line.find("[VELLOMAR_SYSTEM:") != std::string_view::npos) continue;
        std::string s(line);
        for (std::string_view prefix : {std::string_view("/Users/"), std::string_view("/home/")}) {
            std::size_t from = 0;
            for (;;) {
                auto at = s.find(prefix, from);
                if (at == std::string::npos) break;
                std::size_t end = at + prefix.size();
                while (end < s.size()) {
                    std::size_t j = end;
                    const char32_t c = core::utf8::next(s, j);
                    if (core::utf8::is_white_space(c) || c == '"' || c == '\'' || c == ')') break;
                    end = j;
                }
                s.replace(at, end - at, "[path]");
                from = at + 6;
            }
        }
        lines.push_back(std::move(s));
    }
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out.push_back('\n');
        out += lines[i];
    }
    return out;
}

std::string resolve_forward_token(const std::filesystem::path& home, std::string_view parent,
                                  const std::optional<std::string>& chain_root, std::string_view channel_type,
                                  const core::tree::Node& config, std::string_view sealed_key, std::string_view plain_key) {
    if (auto own = security::resolve_agent_channel_token_via_reports_to(home, parent, channel_type)) return *own;
    if (chain_root && !chain_root->empty() && *chain_root != parent)
        if (auto root = security::resolve_agent_channel_token_via_reports_to(home, *chain_root, channel_type)) return *root;
    if (auto sealed = core::config_text(config, "channels", sealed_key)) {
        if (auto opened = security::decrypt_value(*sealed, home)) return *opened;
        log::emit(log::Level::Warn, FORWARD_TARGET, "Failed to decrypt channel token — falling back to plaintext", {{"key", std::string(sealed_key)}});
    }
    return core::config_text(config, "channels", plain_key).value_or(std::string{});
}

void set_chunk_pause(std::chrono::milliseconds pause) { chunk_pause_ms = pause.count(); }

boost::asio::awaitable<Outcome> forward_to_channel(std::filesystem::path home, ChatTarget target, std::string answer,
                                                   std::string responder, std::string parent,
                                                   std::optional<std::string> chain_root, net::HttpClient client) {
    auto delivery = prepare(home, target, parent, chain_root, std::move(client));
    if (!delivery) co_return std::unexpected(std::move(delivery.error()));
    const auto name = escape_markdown_v1(responder);
    auto chunks = channels::split_text(sanitize_for_channel(answer), delivery->kind->text_limit);
    std::vector<std::string> messages;
    const std::size_t n = chunks.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (n == 1)
            messages.push_back(fmt::format("📨 **{}** 的回報：\n\n{}", name, chunks[i]));
        else if (i == 0)
            messages.push_back(fmt::format("📨 **{}** 的回報 (1/{}):\n\n{}", name, n, chunks[i]));
        else
            messages.push_back(fmt::format("📨 **{}** (續 {}/{}):\n\n{}", name, i + 1, n, chunks[i]));
    }
    auto kind = delivery->kind;
    auto sent = co_await send_messages(std::move(*delivery), std::move(messages));
    if (!sent) co_return sent;
    log::emit(log::Level::Info, FORWARD_TARGET, "Delegation response forwarded to channel successfully",
              {{"channel", std::string(kind->type)}, {"chat_id", target.channel_id}});
    co_return Outcome{};
}

boost::asio::awaitable<Outcome> send_agent_text(std::filesystem::path home, ChatTarget target, std::string text, std::string agent,
                                                net::HttpClient client) {
    auto delivery = prepare(home, target, agent, std::nullopt, std::move(client));
    if (!delivery) co_return std::unexpected(std::move(delivery.error()));
    auto chunks = channels::split_text(sanitize_for_channel(text), delivery->kind->text_limit);
    co_return co_await send_messages(std::move(*delivery), std::move(chunks));
}

}  // namespace vellomar::gateway::dispatch
