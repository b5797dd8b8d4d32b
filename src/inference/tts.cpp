/*
 * Speaks a text in one WebSocket session per call: connect, send the configuration, send the SSML,
 * then read until the service stops or the deadline fires. Audio is gathered from binary frames,
 * while text frames matter only as the sign that the turn has ended. The timer's handler and the
 * read loop share the client and an atomic flag, which lets a forced end be told from a normal
 * one. Options can come from the environment, where they are checked before any connection is
 * made.
 */
#include "inference/tts.hpp"

#include "core/env.hpp"
#include "core/html.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"
#include "core/uuid.hpp"
#include "net/http.hpp"
#include "net/ws_client.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <memory>

namespace vellomar::inference {

namespace {

constexpr std::string_view TTS_TARGET = "vellomar_inference::tts";
constexpr std::string_view SSML_NAMESPACE = "http://www.w3.org/2001/10/synthesis";
constexpr std::string_view AUDIO_MARKER = "Path:audio\r\n";
constexpr std::size_t MIN_AUDIO_FRAME = 12;

// "2026-12-17T23:55:01.123Z", taken anew for every message.
std::string tts_timestamp() { return core::to_rfc3339(core::now_utc(), core::SecondsFormat::Millis, true); }

std::string speech_config_message() {
    // The doubled braces are fmt's escape for literal ones, and the empty line after the headers
    // separates them from the JSON body.
    return fmt::format(
        "X-Timestamp:{}\r\nContent-Type:application/json; charset=utf-8\r\nPath:speech.config\r\n\r\n"
        R"({{"context":{{"synthesis":{{"audio":{{"metadataoptions":{{"sentenceBoundaryEnabled":"false","wordBoundaryEnabled":"false"}},"outputFormat":"audio-24khz-48kbitrate-mono-mp3"}}}}}}}})",
        tts_timestamp());
}

// The document is inserted as it is, so its voice and text must already be escaped, as build_ssml
// does.
std::string ssml_message(std::string_view request_id, std::string_view ssml) {
    return fmt::format("X-RequestId:{}\r\nContent-Type:application/ssml+xml\r\nX-Timestamp:{}\r\nPath:ssml\r\n\r\n{}",
                       request_id, tts_timestamp(), ssml);
}

std::string fresh_request_id() {
    auto id = core::uuid_v4();
    std::erase(id, '-');
    return id;
}

// The length must be exactly 32; both letter cases are accepted.
bool hex_token(std::string_view token) {
    return token.size() == 32 && std::ranges::all_of(token, [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
           });
}

}  // namespace

// Returns a view of one of the two voice arguments, so their storage must outlive the result. Of
// the 5 characters in "Hi 你好" 2 are wide, and 20 > 15 picks the Chinese voice; 3 wide out of 10
// gives 30 > 30, which is false. An empty text compares 0 with 3 and gets the English voice.
std::string_view choose_voice(std::string_view text, std::string_view zh_voice, std::string_view en_voice) {
    std::size_t total = 0, wide = 0;
    for (std::size_t i = 0; i < text.size();) {
        // The call moves i past the character it decodes, which is why the loop header has no step
        // of its own.
        const char32_t c = core::utf8::next(text, i);
        ++total;
        if (c > U'\u2E80') ++wide;
    }
    // Integer form of wide / max(total, 1) > 0.3, so a share of exactly 0.3 stays English.
    return wide * 10 > std::max<std::size_t>(total, 1) * 3 ? zh_voice : en_voice;
}

// The voice stands inside a single-quoted attribute and the text inside an element, so a raw
// quote, ampersand or angle bracket could break the document.
std::string build_ssml(std::string_view voice, std::string_view text) {
    return fmt::format("<speak version='1.0' xmlns='{}' xml:lang='en-US'><voice name='{}'>"
                       "<prosody pitch='+0Hz' rate='+0%' volume='+0%'>{}</prosody></voice></speak>",
                       SSML_NAMESPACE, core::xml_escape(voice), core::xml_escape(text));
}

std::expected<EdgeTtsOptions, std::string> edge_tts_options_from_env() {
    EdgeTtsOptions options;
    // A variable that is set but empty counts as unset and keeps the default.
    if (auto url = core::env::text(TTS_URL_VARIABLE); url && !url->empty()) {
        const auto parsed = boost::urls::parse_uri(*url);
        const bool secure = parsed && parsed->scheme() == "wss" && !parsed->host().empty();
        // Unencrypted ws is accepted only when the host is this machine, because the connection
        // address carries the client token.
        const bool local_plain =
            parsed && parsed->scheme() == "ws" &&
            (parsed->host() == "localhost" || net::is_loopback_address(parsed->encoded_host_address()));
        if (!secure && !local_plain)
            return std::unexpected(fmt::format("{} must be a wss:// address (ws:// only for a loopback host)",
                                               TTS_URL_VARIABLE));
        // The token and connection id are later appended after a "?", so an address with its own
        // query would get a second one, and a fragment would swallow them. Reading parsed is valid
        // here, since a failed parse has already returned.
        if (parsed->has_query() || parsed->has_fragment())
            return std::unexpected(fmt::format("{} must carry no query or fragment", TTS_URL_VARIABLE));
        options.endpoint = *url;
    }
    if (auto token = core::env::text(TTS_CLIENT_TOKEN_VARIABLE); token && !token->empty()) {
        // It goes into the connection address as it is, so only hexadecimal digits are taken.
        if (!hex_token(*token))
            return std::unexpected(fmt::format("{} must be 32 hexadecimal characters", TTS_CLIENT_TOKEN_VARIABLE));
        options.client_token = *token;
    }
    return options;
}

EdgeTtsProvider::EdgeTtsProvider(EdgeTtsOptions options) : options_(std::move(options)) {}

boost::asio::awaitable<std::expected<std::string, std::string>> EdgeTtsProvider::synthesize(
    std::string text, std::optional<std::string> voice) const {
    using Fail = std::unexpected<std::string>;
    const std::string chosen =
        voice ? *voice : std::string(choose_voice(text, options_.default_voice_zh, options_.default_voice_en));
    log::emit(log::Level::Info, TTS_TARGET, "edge-tts: synthesizing",
              {{"voice", chosen}, {"text_len", std::to_string(text.size())}});

    // The same id goes into the connection address and into the SSML message's header.
    const auto request_id = fresh_request_id();
    // Holds the client token: never logged; the client's errors name the origin only.
    const auto url = fmt::format("{}?TrustedClientToken={}&ConnectionId={}", options_.endpoint, options_.client_token,
                                 request_id);
    net::WsClientOptions ws_options;
    ws_options.connect_timeout = options_.connect_timeout;
    ws_options.extra_ca_pem = options_.extra_ca_pem;
    auto connected = co_await net::WsClient::connect(url, std::move(ws_options));
    if (!connected) {
        // The timeout is recognised by how the error text ends, so this test depends on the
        // wording of the client's message.
        const auto detail = connected.error().detail();
        if (detail.ends_with("timed out")) co_return Fail("edge-tts connect timeout (10s)");
        co_return Fail(fmt::format("edge-tts WebSocket connect failed: {}", detail));
    }
    // Shared because the timer's handler holds the client too, and that handler may run after this
    // coroutine has finished.
    std::shared_ptr<net::WsClient> ws = std::move(*connected);

    // The configuration must go out before the SSML, as it sets the audio format the service will
    // answer in.
    if (auto sent = co_await ws->write_text(speech_config_message()); !sent)
        co_return Fail(fmt::format("edge-tts config send failed: {}", sent.error().detail()));
    if (auto sent = co_await ws->write_text(ssml_message(request_id, build_ssml(chosen, text))); !sent)
        co_return Fail(fmt::format("edge-tts SSML send failed: {}", sent.error().detail()));

    // The deadline drops the connection, which ends the pending read; the flag tells that end
    // from the service's own.
    auto timed_out = std::make_shared<std::atomic<bool>>(false);
    boost::asio::steady_timer deadline(co_await boost::asio::this_coro::executor, options_.synthesis_timeout);
    deadline.async_wait([ws, timed_out](const boost::system::error_code& ec) {
        // Cancelling the timer also runs this handler, with an error code; it must then leave the
        // flag and the connection alone.
        if (ec) return;
        // The flag is set before the abort, so a read ended by the abort finds it already true.
        timed_out->store(true);
        ws->abort();
    });

    std::string audio;
    // A stop the service chose (end of turn, close frame) counts even when the deadline passes
    // just after it.
    bool service_stopped = false;
    for (bool reading = true; reading && !timed_out->load();) {
        auto message = co_await ws->read();
        switch (message.kind) {
        case net::WsMessage::Kind::Binary:
            if (message.data.size() >= MIN_AUDIO_FRAME) {
                const auto at = message.data.find(AUDIO_MARKER);
                // Audio starts right after the 12-byte marker: with the marker at offset 80 it
                // begins at 92. A frame without the marker, or with nothing behind it, adds
                // nothing.
                if (at != std::string::npos && at + AUDIO_MARKER.size() < message.data.size())
                    audio.append(message.data, at + AUDIO_MARKER.size());
            }
            break;
        case net::WsMessage::Kind::Text:
            // The end of the turn arrives as a text message, so reading stops here without waiting
            // for the service to close the connection.
            if (message.data.find("Path:turn.end") != std::string::npos) {
                reading = false;
                service_stopped = true;
            }
            break;
        case net::WsMessage::Kind::Closed:
            reading = false;
            service_stopped = true;
            break;
        // Other kinds end the loop without counting as the service's own stop. If the deadline has
        // not fired, audio gathered so far is still returned.
        default: reading = false;
        }
    }
    // Cancelling releases the handler's hold on the client early instead of keeping it until the
    // deadline.
    deadline.cancel();
    ws->abort();
    // Comes before the empty check, so a timeout is reported as such, and audio received up to
    // then is discarded.
    if (timed_out->load() && !service_stopped) co_return Fail("edge-tts synthesis timeout (30s)");
    if (audio.empty()) co_return Fail("edge-tts returned no audio data");
    log::emit(log::Level::Info, TTS_TARGET, "edge-tts: synthesis complete", {{"bytes", std::to_string(audio.size())}});
    co_return audio;
}

boost::asio::awaitable<std::expected<std::string, std::string>> speak_with_env_settings(std::string text) {
    auto options = edge_tts_options_from_env();
    if (!options) co_return std::unexpected(options.error());
    // The provider lives in this coroutine's frame, and so outlasts the awaited synthesize call
    // that reads its options.
    const EdgeTtsProvider provider(std::move(*options));
    co_return co_await provider.synthesize(std::move(text), std::nullopt);
}

}  // namespace vellomar::inference
