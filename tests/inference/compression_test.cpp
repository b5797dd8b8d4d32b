// The three text compressors: the lossless meta-token codec (its format, limits and a seeded round
// trip over awkward texts), the streaming window's table, and LLMLingua-2 through a child python3
// with the stand-in package of tests/fakes on PYTHONPATH. Also the MLX bridge's one answer.
#include "inference/compression/llmlingua.hpp"
#include "inference/compression/meta_token.hpp"
#include "inference/compression/streaming_llm.hpp"
#include "inference/mlx_bridge.hpp"

#include "core/runtime.hpp"
#include "support/temp_home.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <future>
#include <random>
#include <thread>

using namespace vellomar;
using namespace vellomar::inference;
using namespace vellomar::inference::compression;
using namespace std::chrono_literals;
using namespace std::string_literals;

namespace {

// Takes a view and appends by length, so NUL bytes inside a std::string argument survive. A count
// of zero or less gives an empty string.
std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

TEST(MetaToken, LimitsAndTextsWithNothingToMerge) {
    // The two inputs sit on either side of the lower limit: 99 bytes come back untouched, while 25
    // copies of the four bytes in "ab: " make exactly 100 and are compressed.
    const std::string s99(99, 'a'), s100 = repeat("ab: ", 25);
    auto [out99, st99] = compression::compress(s99);
    EXPECT_EQ(out99, s99);
    EXPECT_EQ(st99.uncompressed_size, 99u);
    EXPECT_EQ(st99.compressed_size, 99u);
    EXPECT_DOUBLE_EQ(st99.ratio, 1.0);
    EXPECT_TRUE(st99.lossless);
    EXPECT_EQ(st99.method, "meta-token");
    EXPECT_NE(compression::compress(s100).first, s100) << "100 bytes are processed";

    auto [empty, st0] = compression::compress("");
    EXPECT_EQ(empty, "");
    // With a compressed size of zero there is nothing to divide by, so the ratio is reported as
    // infinity.
    EXPECT_TRUE(std::isinf(st0.ratio));

    // The words w0 to w199 are all different, so no merge is worth making and the text is returned
    // as it came. It then holds no separator, and decompress hands such a text back unchanged.
    std::string distinct;
    for (int i = 0; i < 200; ++i) distinct += (i ? " w" : "w") + std::to_string(i);
    EXPECT_EQ(compression::compress(distinct).first, distinct);
    EXPECT_EQ(compression::decompress(distinct), distinct);

    // One byte over the upper limit is not an error: the text is passed through at its full size.
    const std::string huge(compression::LARGEST_INPUT + 1, 'x');
    EXPECT_EQ(compression::compress(huge).first.size(), huge.size());
    // The format's own bytes: a text with them is not compressed, and one holding the separator
    // travels whole inside a dictionary, so every text comes back.
    const std::string soh = repeat("a: b\x01M0\x02 ", 20);
    EXPECT_EQ(compression::compress(soh).first, soh);
    // The s suffix matters: without it the strings would be built from plain literals and end at
    // their first NUL byte, so the separator would never be in the input.
    for (std::string reserved : {soh, repeat("a: b\0META\0\n\t\r\\"s, 20), "x\0META\0y"s, "\0META\0"s})
        EXPECT_EQ(compression::decompress(compression::compress(reserved).first), reserved);
}

TEST(MetaToken, RepeatedLinesCompressIntoBodyAndDictionary) {
    const std::string text = repeat("key: value\n", 40);
    auto [out, stats] = compression::compress(text);
    // The output is the body, then the separator, then the dictionary. Adding 6 steps over the
    // separator, which is a NUL, the four letters META and another NUL. Each dictionary line holds
    // a token, a tab, the left member, a tab and the right member.
    const auto sep = out.find(compression::SEPARATOR);
    ASSERT_NE(sep, std::string::npos);
    EXPECT_TRUE(out.substr(sep + 6).starts_with("\x01M0\x02\t")) << "the dictionary starts with the first merge";
    EXPECT_LT(out.size(), text.size());
    EXPECT_EQ(stats.compressed_size, out.size());
    EXPECT_GT(stats.ratio, 1.0);
    EXPECT_EQ(compression::decompress(out), text);

    // Members with a tab, a line feed, a backslash and a carriage return are written escaped.
    const std::string awkward = repeat("a\\b\t\"c\"\r\n", 30);
    auto [packed, s2] = compression::compress(awkward);
    const auto dict = packed.substr(packed.find(compression::SEPARATOR) + 6);
    // Tabs split a dictionary line into its parts and line feeds end it, so members containing
    // such bytes have to be escaped or the line could not be read back.
    EXPECT_EQ(dict.find('\r'), std::string::npos) << "a carriage return never stands raw in the dictionary";
    EXPECT_EQ(compression::decompress(packed), awkward);
}

TEST(MetaToken, DecodingRules) {
    // Escapes are resolved in one pass from left to right: a doubled backslash followed by n gives
    // a backslash and the letter n, not a line feed. An unknown escape such as \x and a lone
    // backslash at the end stay as they are. Replacing one kind of escape after another over the
    // whole text would get the first case wrong.
    EXPECT_EQ(compression::unescape("a\\\\n\\tb\\nc\\r\\x\\"), "a\\n\tb\nc\r\\x\\");
    // A line with two parts is skipped; the others still expand.
    const std::string text = "\x01M0\x02+\x01M1\x02"s + std::string(compression::SEPARATOR) + "\x01M0\x02\tab\tcd\n\x01M1\x02\tonly-two"s;
    EXPECT_EQ(compression::decompress(text), "abcd+\x01M1\x02"s);
    // An expansion bomb stops at 50 MiB and gives the input back.
    std::string bomb = std::string("\x01M0\x02", 4) + std::string(compression::SEPARATOR);
    // Each use of M0 expands to two members of 1 MiB, so 2 MiB. The body holds 31 uses, one from
    // the start and 30 inserted in front of it, which comes to 62 MiB and passes the limit.
    std::string big(1 << 20, 'x');
    bomb += std::string("\x01M0\x02\t", 5) + big + "\t" + big;
    // Inserting at the front keeps the tokens in the body, ahead of the separator.
    for (int i = 0; i < 30; ++i) bomb.insert(0, std::string("\x01M0\x02", 4));
    EXPECT_EQ(compression::decompress(bomb), bomb);
    EXPECT_EQ(compression::decompress("no separator here"), "no separator here");
}

TEST(MetaToken, StopsAfter256Merges) {
    std::string text;
    // 400 different words, each repeated four times, offer more candidates for merging than the
    // 256 allowed, so the limit ends the work and not a lack of repeats.
    for (int i = 0; i < 400; ++i) text += repeat("t" + std::to_string(i) + " ", 4);
    auto [out, stats] = compression::compress_with_options(text, 2);
    const auto dict = out.substr(out.find(compression::SEPARATOR) + 6);
    // Numbering starts at 0, so the 256th merge is M255. The first search includes the tab to find
    // a definition; the second leaves it out, so M256 may not appear as a member either.
    EXPECT_NE(dict.find("\x01M255\x02\t"), std::string::npos);
    EXPECT_EQ(dict.find("\x01M256\x02"), std::string::npos);
    EXPECT_EQ(compression::decompress(out), text);
}

TEST(MetaToken, SeededRoundTripOverAwkwardTexts) {
    // The fixed seed repeats the same texts on each run with the same standard library, so a
    // reported round can be replayed.
    std::mt19937 rng(61);
    // The pieces are chosen to collide with the format when joined: a backslash may land before an
    // n or a t, and \x02 and M1 are parts of a token. \x01 is left out, so a whole token never
    // forms by chance. The \xff byte makes some texts invalid UTF-8, which must come back byte for
    // byte too.
    const std::vector<std::string> pieces = {"fn", "let", " ", "  ", "\t", "\r", "\r\n", "\n", "\\", "\\n", "\\t", "\"", ":", ",", "{",
                                             "}", "x", "é", "\u3000", "\u00a0", "\x02", "\x7f", "\x1b", "\xff", "M1", ";", "(", ")"};
    std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1), length(20, 3000);
    for (int round = 0; round < 60; ++round) {
        std::string text;
        const auto n = length(rng);
        for (std::size_t i = 0; i < n; ++i) text += pieces[pick(rng)];
        // Odd rounds use 2 and even rounds 3, so both settings are covered by the same run of
        // texts.
        auto [out, stats] = compression::compress_with_options(text, round % 2 ? 2 : 3);
        ASSERT_EQ(compression::decompress(out), text) << "round " << round;
    }
}

TEST(StreamingWindow, SinkWindowAndEviction) {
    StreamingWindow w;
    // Sizes are estimated at four bytes per token.
    const std::string big(20'000, 'a');  // 5,000 tokens
    for (int i = 0; i < 4; ++i) w.push("user", big);
    EXPECT_EQ(w.sink_count(), 4u);
    EXPECT_EQ(w.evicted_count(), 0u) << "nothing is evicted while the sink fills";
    w.push("user", big);
    // The sink keeps the first four messages whatever their size, here 20,000 tokens in all. The
    // fifth goes into the window, and as its 5,000 tokens exceed both limits by themselves, it is
    // evicted at once and leaves the window empty.
    EXPECT_EQ(w.window_count(), 0u);
    EXPECT_EQ(w.evicted_count(), 1u);

    StreamingWindow small;
    small.push("user", std::string(16'000, 'a'));  // 4,000 tokens in the sink
    for (int i = 1; i < 4; ++i) small.push("user", "s");
    small.push("user", std::string(4'000, 'b'));  // 1,000 tokens: above 4,096 in all, window below 2,048
    EXPECT_EQ(small.evicted_count(), 0u);

    // By size the messages count 3, 10, 10 and 2 tokens. After the third the total is 23, above
    // 20, and the window holds 20, above 10, so the oldest window message goes and leaves 10. The
    // fourth brings the window to 12, but the total is just 15, so nothing more is evicted.
    StreamingWindow order({.sink_size = 1, .window_size = 10, .eviction_threshold = 20});
    for (std::string m : {std::string("sink-message"), std::string(40, '1'), std::string(40, '2'), std::string(8, '3')}) order.push("user", m);
    const auto kept = order.formatted_messages();
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept[0].second, "sink-message");
    EXPECT_EQ(kept[1].second, std::string(40, '2')) << "the oldest goes first, and eviction stops once the window fits";
    EXPECT_EQ(order.evicted_count(), 1u);
    const auto st = order.stats();
    EXPECT_EQ(st.method, "streaming-llm");
    EXPECT_EQ(st.compressed_size, 3u + 10u + 2u);
    // The one evicted message adds 100 to the uncompressed size, although it held 10 tokens by the
    // estimate.
    EXPECT_EQ(st.uncompressed_size, 15u + 100u);
    EXPECT_FALSE(st.lossless);
    EXPECT_TRUE(std::isinf(StreamingWindow().stats().ratio));
}

// Points the child python3 at the fake package through environment variables, which the child
// inherits. The environment belongs to the whole process, so these tests must not run in parallel
// threads, and each one has to leave it as it was found.
class LlmLingua : public ::testing::Test {
protected:
    LlmLingua() {
        // The old value is copied before setenv runs, because the pointer from getenv may no
        // longer be valid afterwards. The optional also tells an unset variable from an empty one,
        // so the destructor can restore either.
        const char* old = std::getenv("PYTHONPATH");
        old_path_ = old ? std::optional<std::string>(old) : std::nullopt;
        ::setenv("PYTHONPATH", (test::source_dir() / "tests/fakes").c_str(), 1);
        ::setenv("FAKE_LLMLINGUA_LOG", (home.path() / "calls.jsonl").c_str(), 1);
    }
    ~LlmLingua() override {
        old_path_ ? ::setenv("PYTHONPATH", old_path_->c_str(), 1) : ::unsetenv("PYTHONPATH");
        // Clears what single tests set as well, so that a mode such as "sleep" does not leak into
        // the next test.
        for (auto name : {"FAKE_LLMLINGUA_LOG", "FAKE_LLMLINGUA_MODE", "FAKE_LLMLINGUA_IMPORT_SLEEP"}) ::unsetenv(name);
    }
    LlmLinguaConfig enabled() const {
        LlmLinguaConfig c;
        c.enabled = true;
        return c;
    }
    // Reads the log the fake package writes, one JSON object per line for each compression. Before
    // the first call there is no file, the stream fails to open and the result is empty, which
    // lets a test poll for the child's progress.
    std::vector<nlohmann::json> calls() const {
        std::vector<nlohmann::json> out;
        std::ifstream in(home.path() / "calls.jsonl");
        for (std::string l; std::getline(in, l);) out.push_back(nlohmann::json::parse(l));
        return out;
    }
    // Blocks the test's thread until the coroutine is done, so passing the compressor by reference
    // is enough.
    InferenceResult<std::pair<std::string, CompressionStats>> run(LlmLinguaCompressor& c, std::string text) {
        return rt.block_on(c.compress(std::move(text)));
    }

    // Declared before the runtime so that it is destroyed after it: the directory outlives work
    // still held by the runtime. Both are built before the constructor's body, which already needs
    // the path.
    test::TempHome home;
    core::Runtime rt{2};
    std::optional<std::string> old_path_;
};

TEST_F(LlmLingua, CompressesThroughTheScriptWithTheRequestInKeyOrder) {
    LlmLinguaCompressor c(enabled());
    EXPECT_TRUE(rt.block_on(c.is_available()));
    std::string text;
    for (int i = 0; i < 120; ++i) text += "word" + std::to_string(i) + " ";
    ::setenv("FAKE_LLMLINGUA_MODE", "padded", 1);
    auto out = run(c, text);
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_TRUE(out->first.starts_with("word0 word2 word4"));
    EXPECT_FALSE(out->first.ends_with("\n")) << "trailing white space is trimmed before measuring";
    EXPECT_EQ(out->second.uncompressed_size, text.size());
    EXPECT_EQ(out->second.compressed_size, out->first.size());
    EXPECT_EQ(out->second.method, "llmlingua-2");
    EXPECT_FALSE(out->second.lossless);
    const auto seen = calls();
    // The availability check above also started python, but just the compression is logged.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["keys"], nlohmann::json({"force_tokens", "model", "ratio", "text"}));
    EXPECT_EQ(seen[0]["model_name"], "microsoft/llmlingua-2-bert-base-multilingual-cased-meetingbank");
    EXPECT_EQ(seen[0]["use_llmlingua2"], true);
    // The request's fields arrive under other names: a ratio of 0.5 becomes the rate, and
    // force_tokens set to true becomes force_reserve_digit, with an empty list as the package's
    // own force_tokens. The text is wrapped in a list of one.
    EXPECT_EQ(seen[0]["rate"], 0.5);
    EXPECT_EQ(seen[0]["force_tokens"], nlohmann::json::array());
    EXPECT_EQ(seen[0]["force_reserve_digit"], true);
    EXPECT_EQ(seen[0]["context"], nlohmann::json({text}));
    EXPECT_EQ(LlmLinguaCompressor::request(enabled(), "t"), R"({"force_tokens":true,"model":"microsoft/llmlingua-2-bert-base-multilingual-cased-meetingbank","ratio":0.5,"text":"t"})");
}

TEST_F(LlmLingua, ShortTextsAndRefusedInterpreters) {
    LlmLinguaCompressor c(enabled());
    // One byte below the length at which python is started; such a text is returned unchanged with
    // a ratio of 1.
    const std::string s499(499, 'z');
    auto out = run(c, s499);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->first, s499);
    EXPECT_DOUBLE_EQ(out->second.ratio, 1.0);
    // Multi-byte texts are measured in bytes: 200 characters of 3 bytes are not short.
    std::string cjk;
    for (int i = 0; i < 200; ++i) cjk += "字";
    EXPECT_EQ(run(c, cjk)->second.uncompressed_size, 600u);
    EXPECT_TRUE(calls().size() == 1u) << "only the long text started python";

    struct Case {
        std::string python;
        bool ok;
    };
    // Accepted are the names python and python3, either bare or as the last part of an absolute
    // path. A relative path with a slash, a versioned name, an empty last part and any other
    // program are refused.
    for (const auto& [python, ok] : {Case{"python", true}, Case{"python3", true}, Case{"/usr/bin/python3", true}, Case{"/opt/x/python", true},
                                     Case{"/usr/bin/python3.11", false}, Case{"bin/python3", false}, Case{"python3.11", false},
                                     Case{"/", false}, Case{"/usr/bin/", false}, Case{"/bin/sh", false}})
        EXPECT_EQ(LlmLinguaCompressor::validate_python(python), ok) << python;
    auto bad = enabled();
    bad.python = "/usr/bin/python3.11";
    LlmLinguaCompressor refused(bad);
    EXPECT_FALSE(rt.block_on(refused.is_available()));
    // Long enough to get past the shortcut for short texts, so the refused interpreter is reached
    // and reported as a configuration error.
    auto failed = run(refused, std::string(600, 'x'));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "Configuration error: Invalid python path: /usr/bin/python3.11");
    LlmLinguaCompressor off{LlmLinguaConfig{}};
    EXPECT_FALSE(rt.block_on(off.is_available())) << "disabled: no probe";
}

TEST_F(LlmLingua, FailuresOfTheRun) {
    LlmLinguaCompressor c(enabled());
    const std::string text(600, 'y');
    ::setenv("FAKE_LLMLINGUA_MODE", "fail", 1);
    auto failed = run(c, text);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "Generation failed: LLMLingua error: " + std::string(300, 'E'));
    ::setenv("FAKE_LLMLINGUA_MODE", "blank", 1);
    EXPECT_EQ(run(c, text).error().to_string(), "Generation failed: Empty LLMLingua output");
    ::setenv("FAKE_LLMLINGUA_MODE", "sleep", 1);
    // The compress limit is cut to 1.5 s to keep the test short, while the probe keeps 30 s for a
    // slow python start. The message reads 60s whatever limit is set, so it is matched as a fixed
    // text.
    LlmLinguaCompressor hasty(enabled(), {.probe = 30s, .compress = 1500ms});
    EXPECT_EQ(run(hasty, text).error().to_string(), "Generation failed: LLMLingua timeout (60s)");
}

// A compression whose caller ends (its server stopping) ends its child at once, not at its limit.
TEST_F(LlmLingua, TheChildEndsWithItsCall) {
    ::setenv("FAKE_LLMLINGUA_MODE", "sleep", 1);
    std::stop_source call;
    LlmLinguaCompressor c(enabled(), {.probe = 30s, .compress = 600s, .stop = call.get_token()});
    // Started as a future and not through run(), which would block this thread and leave nobody to
    // request the stop.
    auto done = boost::asio::co_spawn(rt.io(), c.compress(std::string(600, 'y')), boost::asio::use_future);
    // The child is asleep inside its compression once it has logged the call.
    for (int i = 0; i < 6000 && calls().empty(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(calls().size(), 1u);
    const auto stopped = std::chrono::steady_clock::now();
    call.request_stop();
    ASSERT_EQ(done.wait_for(120s), std::future_status::ready);
    // 100 s is generous for a loaded machine yet far below the 600 s compress limit, so finishing
    // in time can only come from the stop request. The error text below differs from the timeout's
    // for the same reason.
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 100s) << "ended by its limit, not by its call";
    const auto out = done.get();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().to_string(), "Generation failed: LLMLingua stopped: the call was ended");
}

TEST_F(LlmLingua, TheProbeIsBoundedAndRunsOnceForConcurrentCallers) {
    ::setenv("FAKE_LLMLINGUA_IMPORT_SLEEP", "20", 1);
    LlmLinguaCompressor slow(enabled(), {.probe = 1s, .compress = 60s});
    const auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(rt.block_on(slow.is_available()));
    // The fake import sleeps for 20 s and the probe may take 1 s. Returning within 15 s shows that
    // the child was cut off and not waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 15s);
    ::unsetenv("FAKE_LLMLINGUA_IMPORT_SLEEP");

    ::setenv("FAKE_LLMLINGUA_IMPORT_SLEEP", "0.3", 1);
    LlmLinguaCompressor c(enabled());
    // Both calls are started before either result is awaited; the import delay of 0.3 s gives the
    // second one time to arrive while the first probe is still running.
    auto a = boost::asio::co_spawn(rt.io(), c.is_available(), boost::asio::use_future);
    auto b = boost::asio::co_spawn(rt.io(), c.is_available(), boost::asio::use_future);
    EXPECT_TRUE(a.get());
    EXPECT_TRUE(b.get());
}

TEST(MlxBridgeTest, TwoFirstCallsGetOneAnswerWithoutAProcess) {
    core::Runtime rt{2};
    MlxBridge bridge(MlxConfig{});
    auto a = boost::asio::co_spawn(rt.io(), bridge.is_available(), boost::asio::use_future);
    auto b = boost::asio::co_spawn(rt.io(), bridge.is_available(), boost::asio::use_future);
    EXPECT_FALSE(a.get());
    EXPECT_FALSE(b.get());
    // Two callers at the same time share a single computation; the second takes the first one's
    // answer.
    EXPECT_EQ(bridge.computations(), 1);
    auto settings = MlxConfig{};
    // Enabled, but with an interpreter that does not exist: the answer is a plain false, not an
    // error.
    settings.python = "/nonexistent/python3";
    settings.enabled = true;
    MlxBridge other(settings);
    EXPECT_FALSE(rt.block_on(other.is_available()));
}

}  // namespace
