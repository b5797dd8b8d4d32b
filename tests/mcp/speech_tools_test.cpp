// The speech tools against a fake transcription service and a fake read-aloud service on
// 127.0.0.1.
#include "fixture.hpp"

#include "core/base64.hpp"
#include "core/runtime.hpp"
#include "fakes/fake_http_server.hpp"
#include "fakes/ws_fake_server.hpp"
#include "support/scoped_env.hpp"
#include "support/regex_match.hpp"

#include <gtest/gtest.h>


namespace vellomar::mcp::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using vellomar::test::FakeHttpServer;
using vellomar::test::ScopedEnv;

// A failed tool call still arrives as a result, marked by `isError`, so the flag is kept beside
// the text.
struct SpeechAnswer {
    std::string text;
    bool error = false;
};

class SpeechTools : public ::testing::Test {
protected:
    // Must stay the first member: `base` reads its address while being constructed, and members
    // are built in declaration order. Destruction runs backwards, so `mcp` goes before the
    // variables are restored and the service stops.
    FakeHttpServer stt;
    ScopedEnv base{"VELLOMAR_STT_API_BASE", stt.base_url()};
    ScopedEnv key{"OPENAI_API_KEY", "sk-test"};
    McpFixture mcp;

    SpeechAnswer call(std::string_view tool, json args) {
        auto answer = mcp.call(mcp.local, tool, std::move(args));
        return {mcp.text_of(answer), answer["result"].value("isError", false)};
    }
    SpeechAnswer transcribe(std::string_view audio, json extra = json::object()) {
        extra["audio_base64"] = core::base64_encode(audio);
        return call("transcribe_audio", std::move(extra));
    }
};

TEST_F(SpeechTools, SendsTheAudioAsTheKindItsFirstBytesName) {
    stt.on("/v1/audio/transcriptions", vellomar::test::FakeResponse{200, R"({"text":"你好"})"});
    struct Case {
        std::string audio;
        // JSON rather than a string, so that a row can give a wrong type; null stands for leaving
        // the parameter out.
        json language;
        std::string file_name, content_type, sent_language;
    };
    // A missing or non-string language (7) goes out as `zh`, while an empty string goes out empty.
    // Audio with an unrecognised start, too short (`Ogg`) or empty falls back to ogg. The `ftyp`
    // row passes its length, 12, because its leading NUL bytes would otherwise end the string at
    // once.
    const Case cases[] = {
        {"OggS\x00\x02", nullptr, "audio.ogg", "audio/ogg", "zh"},
        {"\xFF\xFB\x90", "en", "audio.mp3", "audio/mpeg", "en"},
        {"\xFF\xF3", "", "audio.mp3", "audio/mpeg", ""},
        {"ID3\x04", 7, "audio.mp3", "audio/mpeg", "zh"},
        {"RIFF....WAVE", "ja", "audio.wav", "audio/wav", "ja"},
        {"fLaC", nullptr, "audio.flac", "audio/flac", "zh"},
        {std::string("\0\0\0\x20" "ftypM4A ", 12), nullptr, "audio.ogg", "audio/ogg", "zh"},
        {"Ogg", nullptr, "audio.ogg", "audio/ogg", "zh"},
        {"", nullptr, "audio.ogg", "audio/ogg", "zh"},
    };
    for (const auto& c : cases) {
        stt.clear();
        json extra = json::object();
        if (!c.language.is_null()) extra["language"] = c.language;
        auto a = transcribe(c.audio, extra);
        EXPECT_EQ(a.text, "你好");
        EXPECT_FALSE(a.error);
        const auto seen = stt.requests();
        // Relies on the `clear()` above, or the requests of earlier cases would be counted too. It
        // is an ASSERT because `seen[0]` is read next.
        ASSERT_EQ(seen.size(), 1u) << c.file_name;
        EXPECT_EQ(seen[0].header("authorization"), "Bearer sk-test");
        const auto parts = seen[0].parts();
        ASSERT_EQ(parts.size(), 3u);
        EXPECT_EQ(parts[0].name, "model");
        EXPECT_EQ(parts[0].body, "whisper-1");
        EXPECT_EQ(parts[1].name, "language");
        // Three parts are required for each row, so an empty language is still sent, as a part
        // with an empty body.
        EXPECT_EQ(parts[1].body, c.sent_language) << c.language.dump();
        EXPECT_EQ(parts[2].name, "file");
        EXPECT_EQ(parts[2].filename, c.file_name) << c.audio;
        EXPECT_EQ(parts[2].content_type, c.content_type) << c.audio;
        EXPECT_EQ(parts[2].body, c.audio);
    }
}

TEST_F(SpeechTools, TranscriptionFailuresAndAnswersWithoutText) {
    stt.on("/v1/audio/transcriptions", vellomar::test::FakeResponse{401, R"({"error":"bad key"})"});
    auto refused = transcribe("OggS");
    EXPECT_EQ(refused.text, "Transcription failed: Whisper API 401 Unauthorized");
    EXPECT_TRUE(refused.error);

    // Replaces the 401 answer for the same path. `text` is a number here, which gives `No text`
    // without the error flag.
    stt.on("/v1/audio/transcriptions", vellomar::test::FakeResponse{200, R"({"language":"zh","text":5})"});
    auto no_text = transcribe("OggS");
    EXPECT_EQ(no_text.text, "No text");
    EXPECT_FALSE(no_text.error);

    EXPECT_EQ(call("transcribe_audio", {{"audio_base64", 12}}).text, "Missing required parameter: audio_base64");
    // Decoding comes before the key is looked for.
    ScopedEnv no_key("OPENAI_API_KEY", std::nullopt);
    // The single byte `A` is `QQ==`. The rows drop both padding signs, drop one, put a space
    // inside, and use `-` and `_` from the URL alphabet.
    for (auto bad : {"QQ", "QQ=", "Q Q==", "-_8="}) {
        auto a = call("transcribe_audio", {{"audio_base64", bad}});
        EXPECT_TRUE(a.text.starts_with("Invalid base64: ")) << bad << ": " << a.text;
        EXPECT_TRUE(a.error);
    }
    EXPECT_EQ(transcribe("OggS").text, "Transcription failed: OPENAI_API_KEY not set");
}

TEST_F(SpeechTools, TheSizeLimitIsAppliedBeforeDecoding) {
    ScopedEnv no_key("OPENAI_API_KEY", std::nullopt);
    // 34 MiB of `A` is valid Base64, a multiple of four characters, so it gets as far as the key
    // check.
    std::string audio(35'651'584, 'A');
    auto at_limit = call("transcribe_audio", {{"audio_base64", audio}});
    EXPECT_EQ(at_limit.text, "Transcription failed: OPENAI_API_KEY not set");
    audio.back() = '!';  // one character over, not even Base64
    audio += 'A';
    auto over = call("transcribe_audio", {{"audio_base64", audio}});
    // The size is reckoned from the text's length: 35,651,585 * 3 / 4, rounded down, is
    // 26,738,688. The accepted text gives the same number, so the limit has to tell on characters,
    // not on this figure.
    EXPECT_EQ(over.text, "Audio too large: 26738688 bytes (max 25MB)");
    EXPECT_TRUE(over.error);
}

// The read-aloud stand-in: takes the configuration and SSML messages, answers one audio frame
// "mp3" and ends the turn.
vellomar::test::WsScript speech_service() {
    return [](vellomar::test::WsPeer& peer) -> asio::awaitable<void> {
        for (int i = 0; i < 2; ++i)
            if (!co_await peer.recv(30s)) co_return;
        // The first two bytes hold the header's length, high byte first: `Path:audio` with its
        // line end is 12 bytes, 0x0c. That makes a prefix of 14 bytes, a length given outright
        // because the first byte is NUL.
        co_await peer.send_binary(std::string("\x00\x0cPath:audio\r\n", 14) + "mp3");
        co_await peer.send("Path:turn.end\r\n\r\n{}");
    };
}

TEST_F(SpeechTools, SynthesisChoosesTheVoiceUnlessOneIsNamed) {
    core::Runtime rt(1);
    vellomar::test::WsFakeServer speech(rt.io(), {speech_service()}, false);
    ScopedEnv url("VELLOMAR_TTS_URL", speech.url() + "/consumer/speech/synthesize/readaloud/edge/v1");
    ScopedEnv token("VELLOMAR_TTS_CLIENT_TOKEN", "0123456789ABCDEF0123456789ABCDEF");
    struct Case {
        json args;
        std::string voice;
    };
    // 2 Chinese characters of 8 (25%) keep the English voice, 3 of 8 (37.5%) bring the Chinese
    // one. An empty or non-string `voice` counts as not named.
    const Case cases[] = {
        {{{"text", "你好abcdef"}}, "en-US-AriaNeural"},  // 2 of 8
        {{{"text", "你好嗎abcde"}, {"voice", ""}}, "zh-TW-HsiaoChenNeural"},  // 3 of 8
        {{{"text", "你好嗎abcde"}, {"voice", 3}}, "zh-TW-HsiaoChenNeural"},
        {{{"text", "你好嗎abcde"}, {"voice", "en-GB-SoniaNeural"}}, "en-GB-SoniaNeural"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        auto a = call("synthesize_speech", cases[i].args);
        EXPECT_EQ(a.text, "Audio synthesized (3 bytes). Base64 data:\nbXAz");
        EXPECT_FALSE(a.error);
        const auto got = speech.received();
        // `received()` keeps growing over the loop, by two messages a call: 2, 4, 6, 8. The last
        // one is the SSML, which holds the voice.
        ASSERT_EQ(got.size(), 2 * (i + 1));
        const auto voice = vellomar::test::capture(got.back().second, "<voice name='([^']*)'>");
        ASSERT_TRUE(voice);
        EXPECT_EQ(*voice, cases[i].voice) << cases[i].args.dump();
    }
    for (auto args : {json::object(), json{{"text", ""}}, json{{"text", 1}}}) {
        auto a = call("synthesize_speech", args);
        EXPECT_EQ(a.text, "Missing required parameter: text");
        EXPECT_TRUE(a.error);
    }
    // Overrides the working address until the end of the test, so that the connect itself fails.
    ScopedEnv gone("VELLOMAR_TTS_URL", "ws://127.0.0.1:1/v1");
    auto failed = call("synthesize_speech", {{"text", "hello"}});
    EXPECT_TRUE(failed.text.starts_with("Speech synthesis failed: edge-tts WebSocket connect failed: ")) << failed.text;
    EXPECT_TRUE(failed.error);
}

}  // namespace
}  // namespace vellomar::mcp::test
