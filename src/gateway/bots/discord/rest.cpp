/*
 * Talks to Discord's REST API for a bot: it works out the base addresses from the environment,
 * builds authorized requests and posts channel messages. Text of any length enters through
 * send_discord_message, which cuts long content with split_message_text and hands the pieces one
 * by one to send_raw. That function makes the request, repeats it at most once and turns a failure
 * into a DiscordSendError. Nothing is kept between calls, so callers bring the HTTP client, base
 * address and token each time.
 */
#include "gateway/bots/discord/rest.hpp"

#include "core/env.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "gateway/bots/discord/wire.hpp"
#include "net/http.hpp"

#include <nlohmann/json.hpp>

#include <boost/url/parse.hpp>

namespace vellomar::gateway::bots::discord {

namespace {

constexpr std::string_view DISCORD_REST_TARGET = "vellomar_gateway::discord_rest";
constexpr std::string_view CROSS_CHANNEL_CODE = "REPLIES_CANNOT_REFERENCE_OTHER_CHANNEL";

bool loopback_host(const std::string& host) { return host == "localhost" || host == "::1" || host.starts_with("127."); }

// Returns the value unchanged when it passes; the error texts name the variable and the schemes it
// may have, but not the value.
std::expected<std::string, std::string> checked_address(std::string_view var, std::string value, std::string_view secure,
                                                        std::string_view plain) {
    auto rv = boost::urls::parse_uri(value);
    // The authority check matters because a bare "localhost:8080" does parse as a URI, with
    // "localhost" as its scheme and no host.
    if (!rv.has_value() || !rv->has_authority() || rv->encoded_host().empty())
        return std::unexpected(fmt::format("{} is not a valid address", var));
    if (rv->scheme() == secure) return value;
    // host_address gives an IPv6 host without its brackets, so "[::1]" in the address is compared
    // as "::1".
    if (rv->scheme() == plain && loopback_host(rv->host_address())) return value;
    return std::unexpected(fmt::format("{} must be a {}:// address ({}:// only for a loopback host)", var, secure, plain));
}

void erase_member(nlohmann::json& body, std::string_view key) {
    if (body.is_object()) body.erase(std::string(key));
}

}  // namespace

std::expected<std::string, std::string> api_base_from_env() {
    std::string host(DEFAULT_API_HOST);
    // A variable set to empty text counts as unset. Trailing slashes are dropped below so that the
    // appended path cannot start with a double slash: a host ending in ":8080/" gives
    // ":8080/api/v10".
    if (auto v = core::env::text(API_BASE_VAR); v && !v->empty()) {
        auto checked = checked_address(API_BASE_VAR, *v, "https", "http");
        if (!checked) return checked;
        host = std::move(*checked);
        while (host.ends_with('/')) host.pop_back();
    }
    return host + "/api/v10";
}

std::expected<std::string, std::string> gateway_url_from_env() {
    if (auto v = core::env::text(GATEWAY_URL_VAR); v && !v->empty()) {
        auto checked = checked_address(GATEWAY_URL_VAR, *v, "wss", "ws");
        if (!checked) return checked;
        std::string url = std::move(*checked);
        while (url.ends_with('/')) url.pop_back();
        return url;
    }
    return std::string(DEFAULT_GATEWAY_URL);
}

net::ClientHeaders bot_auth(std::string_view token) { return {{"Authorization", fmt::format("Bot {}", token)}}; }

std::string status_text(int status) {
    auto phrase = net::reason_phrase(status);
    // A code without a known phrase is shown as the bare number.
    return phrase.empty() ? std::to_string(status) : fmt::format("{} {}", status, phrase);
}

std::string body_excerpt(std::string_view body) { return std::string(core::truncate_bytes(body, 200)); }

net::ClientRequest bot_request(std::string method, std::string url, std::string_view token) {
    net::ClientRequest req(std::move(method), std::move(url));
    req.headers = bot_auth(token);
    req.timeout = std::chrono::seconds(30);
    return req;
}

std::string DiscordSendError::to_string() const {
    return status ? fmt::format("HTTP {}: {}", *status, detail) : detail;
}

// The strings are taken by value and live in the coroutine's frame, but http and body are
// references: the caller must keep both alive until the send has finished.
boost::asio::awaitable<SendResult> send_raw(const net::HttpClient& http, std::string api_base, std::string token,
                                            std::string channel_id, const nlohmann::json& body) {
    // The id becomes a path segment of the URL below, so anything that is not a snowflake must
    // stop here.
    if (!is_snowflake(channel_id)) {
        log::warn(DISCORD_REST_TARGET, "Discord send refused: channel id is not a snowflake");
        co_return std::unexpected(DiscordSendError{"invalid channel id", channel_id, std::nullopt});
    }
    const std::string url = fmt::format("{}/channels/{}/messages", api_base, channel_id);
    nlohmann::json sent = body;
    erase_member(sent, "components");

    // Builds a new request on each call because the request is moved into the client; the first
    // try and the retry differ only in their payload.
    auto post = [&](const nlohmann::json& payload) {
        auto req = bot_request("POST", url, token);
        req.body = payload.dump();
        req.headers.emplace_back("Content-Type", "application/json");
        return http.request(std::move(req));
    };

    auto first = co_await post(sent);
    if (!first) {
        const auto text = first.error().to_string();
        log::error(DISCORD_REST_TARGET, "Discord send error: {}", text);
        // No HTTP answer came, so the error carries no status and to_string gives the detail
        // alone.
        co_return std::unexpected(DiscordSendError{text, channel_id, std::nullopt});
    }
    if (first->ok()) co_return SendResult{};
    const std::string cut = body_excerpt(first->body);
    if (first->status == 400 && cut.find(CROSS_CHANNEL_CODE) != std::string::npos) {
        log::warn(DISCORD_REST_TARGET, "Discord: cross-channel message_reference detected — retrying without reference");
        nlohmann::json again = sent;
        erase_member(again, "message_reference");
        auto retry = co_await post(again);
        if (!retry) {
            const auto text = retry.error().to_string();
            log::error(DISCORD_REST_TARGET, "Discord send error on retry: {}", text);
            co_return std::unexpected(DiscordSendError{text, channel_id, std::nullopt});
        }
        if (retry->ok()) {
            log::info(DISCORD_REST_TARGET, "Discord: retry without message_reference succeeded");
            co_return SendResult{};
        }
        const std::string retry_cut = body_excerpt(retry->body);
        log::error(DISCORD_REST_TARGET, "Discord send failed on retry ({}): {}", status_text(retry->status), retry_cut);
        // From here on the caller sees the retry's answer; the first 400 is only in the log.
        co_return std::unexpected(DiscordSendError{retry_cut, channel_id, static_cast<std::uint16_t>(retry->status)});
    }
    log::error(DISCORD_REST_TARGET, "Discord send failed ({}): {}", status_text(first->status), cut);
    co_return std::unexpected(DiscordSendError{cut, channel_id, static_cast<std::uint16_t>(first->status)});
}

boost::asio::awaitable<SendResult> send_discord_message(const net::HttpClient& http, std::string api_base,
                                                        std::string token, std::string channel_id,
                                                        const nlohmann::json& body) {
    const nlohmann::json* content = body.is_object() && body.contains("content") ? &body["content"] : nullptr;
    // Compares bytes, not characters: 1500 Chinese characters of three bytes each make 4500 bytes
    // and are split, although they number fewer than 2000.
    if (content && content->is_string() && content->get_ref<const std::string&>().size() > CONTENT_LIMIT) {
        for (auto& piece : split_message_text(content->get_ref<const std::string&>(), SPLIT_LIMIT)) {
            nlohmann::json part = {{"content", std::move(piece)}};
            auto sent = co_await send_raw(http, api_base, token, channel_id, part);
            // Pieces already posted stay in the channel; the caller learns of the failure but not
            // how many pieces went out.
            if (!sent) co_return sent;
        }
        co_return SendResult{};
    }
    co_return co_await send_raw(http, std::move(api_base), std::move(token), std::move(channel_id), body);
}

// With a limit of 10, "ab\n\ncdefghijk" (13 bytes) is cut after the blank line into "ab\n\n" and
// "cdefghijk". Separators stay at the end of the earlier piece, so no text is lost. Fence lines
// come on top of the limit: a piece cut at 1900 bytes can grow by 4 in front and 4 behind to 1908,
// still below CONTENT_LIMIT.
std::vector<std::string> split_message_text(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return {std::string(text)};
    std::vector<std::string> pieces;
    bool reopen = false;  // the previous piece was cut inside a code block
    while (!text.empty()) {
        std::size_t cut = text.size();
        if (text.size() > limit) {
            const auto window = text.substr(0, limit);
            if (auto blank = window.rfind("\n\n"); blank != std::string_view::npos && blank + 2 > 0) cut = blank + 2;
            else if (auto lf = window.rfind('\n'); lf != std::string_view::npos) cut = lf + 1;
            else cut = core::utf8::floor_boundary(text, limit);
            if (cut == 0) cut = std::min(text.size(), limit);  // a first character wider than the limit
        }
        // The reopened block gets a plain fence; a language named on the original fence is not
        // repeated.
        std::string piece(reopen ? "```\n" : "");
        const auto body = text.substr(0, cut);
        piece.append(body);
        std::size_t fences = 0;
        for (auto at = body.find("```"); at != std::string_view::npos; at = body.find("```", at + 3)) ++fences;
        // An odd number of fences flips the state the piece began in: one that starts reopened and
        // holds one fence ends outside, with none or two it is still inside. Only body is counted,
        // since the added opening fence is already told by reopen.
        const bool inside = reopen != (fences % 2 == 1);
        text.remove_prefix(cut);
        // The last piece is left as the text ends, even within an open block.
        if (inside && !text.empty()) piece.append("\n```");
        reopen = inside;
        pieces.push_back(std::move(piece));
    }
    return pieces;
}

}  // namespace vellomar::gateway::bots::discord
