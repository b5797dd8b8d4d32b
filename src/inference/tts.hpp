// Text to speech through the read-aloud speech service: every call opens its own secure
// WebSocket, sends a configuration message and one SSML document, and gathers the MP3 audio
// frames until the service ends the turn. The Telegram bot speaks voice-mode replies with it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vellomar::inference {

inline constexpr std::string_view TTS_URL_VARIABLE = "VELLOMAR_TTS_URL";
inline constexpr std::string_view TTS_DEFAULT_URL =
    "wss://speech.platform.bing.com/consumer/speech/synthesize/readaloud/edge/v1";
inline constexpr std::string_view TTS_CLIENT_TOKEN_VARIABLE = "VELLOMAR_TTS_CLIENT_TOKEN";
inline constexpr std::string_view TTS_DEFAULT_CLIENT_TOKEN = "C0B1E7F2A93D5C08B6E14F7A2D90C3B5";

class TtsProvider {
public:
    virtual ~TtsProvider() = default;
    // MP3 bytes (never empty) or an error text. No voice: one is chosen from the text; a given
    // voice, the empty name included, is used as it is.
    virtual boost::asio::awaitable<std::expected<std::string, std::string>> synthesize(
        std::string text, std::optional<std::string> voice) const = 0;
};

struct EdgeTtsOptions {
    // Declared so that this is no aggregate (g++ 12 and temporaries inside co_await).
    EdgeTtsOptions() = default;

    // The service's WebSocket address, query excluded: the token and connection id are appended.
    std::string endpoint{TTS_DEFAULT_URL};
    // Sent in the connection address, so it never reaches a log line.
    std::string client_token{TTS_DEFAULT_CLIENT_TOKEN};
    std::string default_voice_zh = "zh-TW-HsiaoChenNeural";
    std::string default_voice_en = "en-US-AriaNeural";
    std::chrono::milliseconds connect_timeout{10'000};
    // Counted from the moment the SSML document has been sent.
    std::chrono::milliseconds synthesis_timeout{30'000};
    // Extra trusted certificates (PEM) for a local stand-in of the service.
    std::optional<std::string> extra_ca_pem;
};

class EdgeTtsProvider final : public TtsProvider {
public:
    explicit EdgeTtsProvider(EdgeTtsOptions options = {});
    boost::asio::awaitable<std::expected<std::string, std::string>> synthesize(
        std::string text, std::optional<std::string> voice) const override;

private:
    EdgeTtsOptions options_;
};

// The voice for a text when none is given: the Chinese default when more than 30% of its
// characters are U+2E81 or above, else the English one.
std::string_view choose_voice(std::string_view text, std::string_view zh_voice, std::string_view en_voice);

// The SSML document of one request, voice name and text escaped for XML.
std::string build_ssml(std::string_view voice, std::string_view text);

// The options from the environment: VELLOMAR_TTS_URL (wss://, or ws:// for a loopback host) and
// VELLOMAR_TTS_CLIENT_TOKEN (32 hexadecimal characters), each with its default when unset. A
// refused value is an error text naming the variable, never its value.
std::expected<EdgeTtsOptions, std::string> edge_tts_options_from_env();

// The text spoken with the environment's settings in the voice the text calls for; a refused
// setting is the error. What the chat channels' voice replies use.
boost::asio::awaitable<std::expected<std::string, std::string>> speak_with_env_settings(std::string text);

}  // namespace vellomar::inference
