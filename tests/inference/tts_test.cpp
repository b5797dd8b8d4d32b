#include "inference/tts.hpp"

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "fakes/ws_fake_server.hpp"
#include "support/log_level.hpp"
#include "support/scoped_env.hpp"
#include "support/regex_match.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <mutex>

namespace {

namespace asio = boost::asio;
using vellomar::core::Runtime;
using vellomar::inference::EdgeTtsOptions;
using vellomar::inference::EdgeTtsProvider;
using vellomar::test::WsFakeServer;
using vellomar::test::WsPeer;
using namespace std::chrono_literals;

using Synthesis = std::expected<std::string, std::string>;

constexpr std::string_view TOKEN = "0123456789ABCDEF0123456789ABCDEF";
constexpr std::string_view SPEECH_PATH = "/consumer/speech/synthesize/readaloud/edge/v1";

// A binary audio frame as the service frames it: a two-byte header length, headers, then audio.
std::string audio_frame(std::string_view bytes) {
    return std::string("\x00\x42", 2) + "X-RequestId:r\r\nContent-Type:audio/mpeg\r\nPath:audio\r\n" + std::string(bytes);
}

asio::awaitable<void> end_turn(WsPeer& peer) {
    co_await peer.send("X-RequestId:r\r\nContent-Type:application/json\r\nPath:turn.end\r\n\r\n{}");
}

// The upgrade targets the read-aloud stand-in saw.
struct Targets {
    std::mutex mu;
    std::vector<std::string> list;
};

// The read-aloud stand-in: notes the upgrade target, takes the configuration and SSML
// messages, then plays `reply`.
vellomar::test::WsScript read_aloud(std::function<asio::awaitable<void>(WsPeer&)> reply,
                                    std::shared_ptr<Targets> targets = std::make_shared<Targets>()) {
    return [targets, reply = std::move(reply)](WsPeer& peer) -> asio::awaitable<void> {
        {
            std::lock_guard lock(targets->mu);
            targets->list.push_back(peer.target());
        }
        for (int i = 0; i < 2; ++i)
            if (!co_await peer.recv(5s)) co_return;
        co_await reply(peer);
    };
}

EdgeTtsOptions options_for(const WsFakeServer& server) {
    EdgeTtsOptions o;
    o.endpoint = server.url() + std::string(SPEECH_PATH);
    o.client_token = TOKEN;
    o.extra_ca_pem = server.ca_pem();
    return o;
}

Synthesis speak(Runtime& rt, const EdgeTtsOptions& options, std::string text,
                std::optional<std::string> voice = std::nullopt) {
    EdgeTtsProvider provider(options);
    auto call = [&]() -> asio::awaitable<Synthesis> { co_return co_await provider.synthesize(text, voice); };
    return rt.block_on(asio::co_spawn(asio::make_strand(rt.io()), std::move(call), asio::use_awaitable));
}

std::string voice_in(const std::string& ssml_message) {
    return vellomar::test::capture(ssml_message, "<voice name='([^']*)'>").value_or("<none>");
}

TEST(EdgeTts, SpeaksOneTurnAndJoinsOnlyTheAudioOfEachFrame) {
    Runtime rt(2);
    auto targets = std::make_shared<Targets>();
    WsFakeServer server(rt.io(), {read_aloud([](WsPeer& peer) -> asio::awaitable<void> {
                            co_await peer.send("Path:turn.start\r\n\r\n{}");
                            co_await peer.send_binary(audio_frame("ID3-first|"));
                            co_await peer.send_binary("\x00\x0cPath:audio\r\n");  // nothing after the marker
                            co_await peer.send_binary("Path:audio");              // under 12 bytes
                            co_await peer.send_binary(std::string("\x00\x10Path:metadata\r\nxx", 20));
                            co_await peer.ping("keep");
                            co_await peer.send_binary(audio_frame("second\r\nPath:audio\r\nkept"));
                            co_await end_turn(peer);
                            co_await peer.send_binary(audio_frame("after the end"));
                        }, targets)});
    std::vector<std::string> lines;
    std::mutex lines_mu;
    vellomar::test::InfoLogs info;
    const int tap = vellomar::log::add_tap([&](auto, std::string_view, std::string_view line) {
        std::lock_guard lock(lines_mu);
        lines.emplace_back(line);
    });
    auto audio = speak(rt, options_for(server), "Hello there");
    vellomar::log::remove_tap(tap);
    ASSERT_TRUE(audio) << audio.error();
    // Only the bytes after each frame's first marker, in arrival order.
    EXPECT_EQ(*audio, "ID3-first|second\r\nPath:audio\r\nkept");

    const auto got = server.received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(vellomar::test::contains_match(got[0].second,
                                               "^X-Timestamp:\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z\r\n"))
        << got[0].second;
    EXPECT_TRUE(got[0].second.ends_with(
        "\r\nContent-Type:application/json; charset=utf-8\r\nPath:speech.config\r\n\r\n"
        R"({"context":{"synthesis":{"audio":{"metadataoptions":{"sentenceBoundaryEnabled":"false","wordBoundaryEnabled":"false"},"outputFormat":"audio-24khz-48kbitrate-mono-mp3"}}}})"))
        << got[0].second;
    const std::string ssml_frame = "\\AX-RequestId:([0-9a-f]{32})\r\nContent-Type:application/ssml\\+xml\r\n"
                                   "X-Timestamp:[-0-9T:.]+Z\r\nPath:ssml\r\n\r\n(<speak .*</speak>)\\z";
    const auto request_id = vellomar::test::capture(got[1].second, ssml_frame, 1);
    ASSERT_TRUE(request_id) << got[1].second;
    EXPECT_EQ(vellomar::test::capture(got[1].second, ssml_frame, 2).value_or(""), vellomar::inference::build_ssml("en-US-AriaNeural", "Hello there"));
    {
        std::lock_guard lock(targets->mu);
        ASSERT_EQ(targets->list.size(), 1u);
        EXPECT_EQ(targets->list[0],
                  fmt::format("{}?TrustedClientToken={}&ConnectionId={}", SPEECH_PATH, TOKEN, *request_id));
    }
    bool synthesizing = false, complete = false;
    for (const auto& line : lines) {
        EXPECT_EQ(line.find(TOKEN), std::string::npos) << line;
        synthesizing |= line.find("edge-tts: synthesizing") != std::string::npos &&
                        line.find("en-US-AriaNeural") != std::string::npos;
        complete |= line.find("edge-tts: synthesis complete") != std::string::npos;
    }
    EXPECT_TRUE(synthesizing && complete);
}

TEST(EdgeTts, ChoosesTheVoiceByTheShareOfChineseUnlessOneIsGiven) {
    Runtime rt(2);
    WsFakeServer server(rt.io(), {read_aloud([](WsPeer& peer) -> asio::awaitable<void> {
                            co_await peer.send_binary(audio_frame("mp3"));
                            co_await end_turn(peer);
                        })});
    struct Case {
        std::string text;
        std::optional<std::string> voice;
        std::string expected;
    };
    const Case cases[] = {
        {"今天天氣很好", std::nullopt, "zh-TW-HsiaoChenNeural"},
        {"Good morning", std::nullopt, "en-US-AriaNeural"},
        {"", std::nullopt, "en-US-AriaNeural"},
        {"你好嗎abcdefg", std::nullopt, "en-US-AriaNeural"},  // 3 of 10: exactly 0.3
        {"你好嗎嗎abcdef", std::nullopt, "zh-TW-HsiaoChenNeural"},
        {"今天天氣很好", "en-GB-SoniaNeural", "en-GB-SoniaNeural"},
        {"Good morning", "", ""},  // an empty name is a voice too
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        auto audio = speak(rt, options_for(server), c.text, c.voice);
        ASSERT_TRUE(audio) << c.text << ": " << audio.error();
        const auto got = server.received();
        ASSERT_EQ(got.size(), 2 * (i + 1));
        EXPECT_EQ(voice_in(got.back().second), c.expected) << c.text;
    }
}

TEST(EdgeTts, EscapesTheTextAndTheVoiceNameForXml) {
    using vellomar::inference::build_ssml;
    EXPECT_EQ(build_ssml("x' xml:lang='fr", "a<b & it's \"Bob's\" >"),
              "<speak version='1.0' xmlns='http://www.w3.org/2001/10/synthesis' xml:lang='en-US'>"
              "<voice name='x&apos; xml:lang=&apos;fr'><prosody pitch='+0Hz' rate='+0%' volume='+0%'>"
              "a&lt;b &amp; it&apos;s &quot;Bob&apos;s&quot; &gt;</prosody></voice></speak>");
}

TEST(EdgeTts, NoAudioBeforeTheEndOrTheCloseIsAnError) {
    Runtime rt(2);
    WsFakeServer server(rt.io(), {read_aloud([](WsPeer& peer) -> asio::awaitable<void> {
                                      co_await peer.send_binary("\x00\x0cPath:audio\r\n");
                                      co_await end_turn(peer);
                                  }),
                                  read_aloud([](WsPeer& peer) -> asio::awaitable<void> {
                                      co_await peer.close(1000);
                                  }),
                                  read_aloud([](WsPeer& peer) -> asio::awaitable<void> {
                                      peer.drop();
                                      co_return;
                                  })});
    for (int i = 0; i < 3; ++i) {
        auto audio = speak(rt, options_for(server), "Hello");
        ASSERT_FALSE(audio) << i;
        EXPECT_EQ(audio.error(), "edge-tts returned no audio data") << i;
    }
}

TEST(EdgeTts, AudioCollectedBeforeAnEarlyCloseIsKept) {
    Runtime rt(2);
    WsFakeServer server(rt.io(), {read_aloud([](WsPeer& peer) -> asio::awaitable<void> {
                            co_await peer.send_binary(audio_frame("partial"));
                            co_await peer.close(1011);
                        })});
    auto audio = speak(rt, options_for(server), "Hello");
    ASSERT_TRUE(audio) << audio.error();
    EXPECT_EQ(*audio, "partial");
}

TEST(EdgeTts, ASilentServiceTimesOutEvenWithAudio) {
    Runtime rt(2);
    WsFakeServer server(rt.io(), {read_aloud([](WsPeer& peer) -> asio::awaitable<void> {
                            co_await peer.send_binary(audio_frame("mp3"));
                            co_await peer.recv(60s);  // holds the socket open, never ends the turn
                        })});
    auto options = options_for(server);
    options.synthesis_timeout = 300ms;
    const auto started = std::chrono::steady_clock::now();
    auto audio = speak(rt, options, "Hello");
    ASSERT_FALSE(audio);
    EXPECT_EQ(audio.error(), "edge-tts synthesis timeout (30s)");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

TEST(EdgeTts, ConnectFailuresNameNeitherTokenNorPath) {
    Runtime rt(2);
    // Accepts TCP (through the backlog) but never answers the TLS handshake.
    asio::ip::tcp::acceptor silent(rt.io(), {asio::ip::make_address("127.0.0.1"), 0});
    const auto silent_port = silent.local_endpoint().port();
    EdgeTtsOptions options;
    options.client_token = TOKEN;
    options.endpoint = fmt::format("wss://localhost:{}{}", silent_port, SPEECH_PATH);
    options.connect_timeout = 300ms;
    auto timed_out = speak(rt, options, "Hello");
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error(), "edge-tts connect timeout (10s)");

    silent.close();  // now nothing listens there
    auto refused = speak(rt, options, "Hello");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("edge-tts WebSocket connect failed: ")) << refused.error();
    EXPECT_EQ(refused.error().find(TOKEN), std::string::npos) << refused.error();
    EXPECT_EQ(refused.error().find("readaloud"), std::string::npos) << refused.error();
}

TEST(EdgeTts, SettingsFromTheEnvironmentAreCheckedWithoutEchoingThem) {
    using vellomar::inference::edge_tts_options_from_env;
    using vellomar::test::ScopedEnv;
    {
        ScopedEnv url("VELLOMAR_TTS_URL", std::nullopt);
        ScopedEnv token("VELLOMAR_TTS_CLIENT_TOKEN", std::nullopt);
        auto defaults = edge_tts_options_from_env();
        ASSERT_TRUE(defaults);
        EXPECT_EQ(defaults->endpoint, vellomar::inference::TTS_DEFAULT_URL);
        EXPECT_EQ(defaults->client_token, "C0B1E7F2A93D5C08B6E14F7A2D90C3B5");
    }
    struct Case {
        std::optional<std::string> url, token;
        bool ok;
    };
    const Case cases[] = {
        {"wss://speech.example.org/v1", "ABCDEF0123456789abcdef0123456789", true},
        {"ws://127.0.0.1:9000/v1", std::nullopt, true},
        {"ws://localhost:9000/v1", std::nullopt, true},
        {"ws://speech.example.org/v1", std::nullopt, false},
        {"https://speech.example.org/v1", std::nullopt, false},
        {"wss://speech.example.org/v1?x=1", std::nullopt, false},
        {std::nullopt, "ABCDEF0123456789&x=0123456789AB", false},
        {std::nullopt, "ABCDEF", false},
    };
    for (const auto& c : cases) {
        ScopedEnv url("VELLOMAR_TTS_URL", c.url);
        ScopedEnv token("VELLOMAR_TTS_CLIENT_TOKEN", c.token);
        auto options = edge_tts_options_from_env();
        const auto label = c.url.value_or("") + " " + c.token.value_or("");
        ASSERT_EQ(options.has_value(), c.ok) << label;
        if (c.ok) {
            EXPECT_EQ(options->endpoint, c.url.value_or(std::string(vellomar::inference::TTS_DEFAULT_URL)));
            EXPECT_EQ(options->client_token, c.token.value_or("C0B1E7F2A93D5C08B6E14F7A2D90C3B5"));
            continue;
        }
        EXPECT_NE(options.error().find("VELLOMAR_TTS_"), std::string::npos) << options.error();
        for (const auto& value : {c.url, c.token}) {
            if (value) {
                EXPECT_EQ(options.error().find(*value), std::string::npos) << options.error();
            }
        }
    }
}

TEST(EdgeTts, VoiceRepliesSpeakWithTheEnvironmentsSettingsAndAChosenVoice) {
    using vellomar::inference::speak_with_env_settings;
    using vellomar::test::ScopedEnv;
    Runtime rt(2);
    auto targets = std::make_shared<Targets>();
    WsFakeServer server(rt.io(),
                        {read_aloud(
                            [](WsPeer& peer) -> asio::awaitable<void> {
                                co_await peer.send_binary(audio_frame("mp3"));
                                co_await end_turn(peer);
                            },
                            targets)},
                        /*tls=*/false);
    auto run = [&](std::string text) {
        auto call = [&]() -> asio::awaitable<Synthesis> { co_return co_await speak_with_env_settings(text); };
        return rt.block_on(asio::co_spawn(asio::make_strand(rt.io()), std::move(call), asio::use_awaitable));
    };
    ScopedEnv token("VELLOMAR_TTS_CLIENT_TOKEN", std::string(TOKEN));
    {
        ScopedEnv url("VELLOMAR_TTS_URL", server.url() + std::string(SPEECH_PATH));
        auto audio = run("今天天氣很好");
        ASSERT_TRUE(audio) << audio.error();
        EXPECT_EQ(*audio, "mp3");
        const auto got = server.received();
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(voice_in(got[1].second), "zh-TW-HsiaoChenNeural");
        std::lock_guard lock(targets->mu);
        ASSERT_EQ(targets->list.size(), 1u);
        EXPECT_TRUE(targets->list[0].starts_with(fmt::format("{}?TrustedClientToken={}&", SPEECH_PATH, TOKEN)));
    }
    ScopedEnv url("VELLOMAR_TTS_URL", "ws://speech.example.org/v1");
    auto refused = run("Hello");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("VELLOMAR_TTS_URL"), std::string::npos);
    EXPECT_EQ(server.connections(), 1);
}

}  // namespace
