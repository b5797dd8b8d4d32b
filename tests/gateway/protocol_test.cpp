/*
 * Pins the wire text of the gateway's frames and the small rules around them: JSON encoding and
 * decoding, the count of attempts per key, the masking of secrets in log lines, and the choice of
 * origins that may open a socket. The codec tests call the frame functions directly and compare
 * whole strings, so key order and error wording are part of the contract. The limiter tests drive
 * time through a clock they hold themselves and never sleep. The log feed is the one part reached
 * through process-wide state: a line logged anywhere in the process goes to the feeds alive at
 * that moment.
 */
#include "core/log.hpp"
#include "gateway/server/log_broadcast.hpp"
#include "gateway/server/protocol.hpp"
#include "gateway/server/rate_limit.hpp"
#include "gateway/server/ws_session.hpp"

#include <gtest/gtest.h>

using namespace vellomar::gateway::server;
using namespace std::chrono_literals;

// Clients get keys in a fixed order with `type` first, whatever order they came in: the decoded
// request below has `type` last and is written with it first. Absent parts differ by kind. A
// request without params is written with `"params":null`, while a response whose payload is null
// loses the key altogether.
TEST(WsFrameCodec, EncodesFieldsInOrderAndLeavesOutAbsentOptionals) {
    EXPECT_EQ(WsFrame::error_response("7", "boom").encode(), R"({"type":"res","id":"7","ok":false,"error":"boom"})");
    EXPECT_EQ(WsFrame::ok_response("1", {{"status", "authenticated"}}).encode(),
              R"({"type":"res","id":"1","ok":true,"payload":{"status":"authenticated"}})");
    EXPECT_EQ(WsFrame::event("logs.entry", 5).encode(), R"({"type":"event","event":"logs.entry","payload":5})");
    auto req = WsFrame::decode(R"({"id":"1","method":"x","type":"req"})");
    ASSERT_TRUE(req);
    EXPECT_EQ(req->encode(), R"({"type":"req","id":"1","method":"x","params":null})");
    auto res = WsFrame::decode(R"( {"type":"res","id":"a","ok":true,"payload":null} )");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->encode(), R"({"type":"res","id":"a","ok":true})");
    // An unknown key such as `extra` is dropped without an error, so a newer client can send more
    // than this side knows. The repeated known keys in the refusal test are treated more strictly.
    auto extra = WsFrame::decode(R"({"type":"req","id":"1","method":"x","extra":5})");
    ASSERT_TRUE(extra);
    EXPECT_EQ(extra->debug(), R"(Request { id: "1", method: "x", params: null })");
    // The carried params are free-form: their own repeated keys keep the last, as a parsed value does.
    auto carried = WsFrame::decode(R"({"type":"req","id":"1","method":"x","params":{"a":1,"a":2}})");
    ASSERT_TRUE(carried) << carried.error();
    EXPECT_EQ(carried->request()->params, nlohmann::json({{"a", 2}}));
}

// The counter is the largest 64-bit value, which a detour through a double would round, and
// `state_version` is 0 to show that a set zero is written while an unset one is left out. The
// payload comes out with `a` before `b` because the JSON library keeps object keys sorted. A byte
// that is not valid UTF-8 becomes U+FFFD, the three bytes ef bf bd, instead of making the encoder
// throw.
TEST(WsFrameCodec, EncodesCountersEscapesAndBadBytesLikeTheJsonWriter) {
    WsFrame ev = WsFrame::event("state", {{"b", 1.5}, {"a", "x\xffy"}});
    std::get<WsEvent>(ev.v).seq = 18446744073709551615u;
    std::get<WsEvent>(ev.v).state_version = 0;
    EXPECT_EQ(ev.encode(),
              "{\"type\":\"event\",\"event\":\"state\",\"payload\":{\"a\":\"x\xef\xbf\xbdy\",\"b\":1.5},"
              "\"seq\":18446744073709551615,\"state_version\":0}");
    EXPECT_EQ(WsFrame::error_response("q\"\n\xc3", "bad \xff").encode(),
              "{\"type\":\"res\",\"id\":\"q\\\"\\n\xef\xbf\xbd\",\"ok\":false,\"error\":\"bad \xef\xbf\xbd\"}");
}

// The messages are compared word for word, so a change of wording in the decoder shows here.
TEST(WsFrameCodec, RefusesMalformedFrames) {
    struct Case {
        std::string text, message;
    };
    // Repeats are judged by the key and not by its value: `"id":null` followed by `"id":"2"` is
    // still a duplicate. The text with a NUL is built with an explicit length of 47, since a plain
    // literal would end at that byte and leave a valid frame. The first object takes 36
    // characters, so the NUL stands at column 37, and the 10 characters after it must not be read
    // as a second frame.
    for (const auto& c : std::vector<Case>{
             {R"({"type":"req","method":"x"})", "missing field `id`"},
             {R"({"type":"req","id":"1","id":"2","method":"x"})", "duplicate field `id`"},
             {R"({"type":"nope"})", "unknown variant `nope`, expected one of `req`, `res`, `event`"},
             {R"({"id":"1"})", "missing field `type`"},
             {R"({"type":"res","id":"1","ok":"yes"})", R"(invalid type: string "yes", expected a boolean for key `ok`)"},
             {R"({"type":"req","id":null,"id":"2","method":"x"})", "duplicate field `id`"},
             {std::string("{\"type\":\"req\",\"id\":\"1\",\"method\":\"x\"}\0{\"id\":\"2\"}", 47),
              "unexpected NUL byte at line 1 column 37"},
             {R"({"type":"event","event":"e"})", "missing field `payload`"},
         }) {
        auto f = WsFrame::decode(c.text);
        ASSERT_FALSE(f) << c.text;
        EXPECT_EQ(f.error(), c.message) << c.text;
    }
    EXPECT_FALSE(WsFrame::decode("[1]"));
    EXPECT_FALSE(WsFrame::decode(R"({"type":"req","id":"1","method":"x"} trailing)"));
    // The brackets balance, 200 opened and 200 closed, so depth is the only ground for refusing
    // this text. The message is searched for a part only, which leaves the exact limit free to
    // change.
    const auto deep = R"({"type":"req","id":"1","method":"x","params":)" + std::string(200, '[') + std::string(200, ']') + "}";
    auto too_deep = WsFrame::decode(deep);
    ASSERT_FALSE(too_deep);
    EXPECT_NE(too_deep.error().find("nested deeper than"), std::string::npos) << too_deep.error();
}

// Nulls inside params stay where they are, both as a list element and as a member. The dropping of
// a null applies to a response's own payload, not to what a request carries.
TEST(WsFrameCodec, ARequestCarriesAnyJsonValueAsParams) {
    auto req = WsFrame::decode(R"({"type":"req","id":"1","method":"x","params":{"list":[null,1],"none":null}})");
    ASSERT_TRUE(req) << req.error();
    EXPECT_EQ(req->request()->params, nlohmann::json::parse(R"({"list":[null,1],"none":null})"));
}

TEST(WsFrameCodec, RequestsInAnyLayoutReadAsTheJsonLibraryReadsThem) {
    // Key order, spacing, params of every kind (brackets and quotes inside texts, escapes), and
    // texts the quick reading leaves to the full one (escapes, non-ASCII).
    for (const std::string text : {
             R"({"type":"req","id":"1","method":"ping","params":{}})",
             R"( { "params" : { } , "method" : "ping" , "id" : "1" , "type" : "req" } )",
             R"({"type":"req","id":"7","method":"x"})",
             R"({"type":"req","id":"7","method":"x","params":null})",
             R"({"type":"req","id":"7","method":"x","params":42})",
             R"({"type":"req","id":"7","method":"x","params":"a}\"]b"})",
             R"({"type":"req","id":"7","method":"x","params":[1,{"k":"}{"},[]]})",
             R"({"type":"req","id":"7","method":"x","params":{} })",
             R"({"type":"req","id":"7","method":"x" ,"params":{"a":[]}})",
             R"({"type":"req","id":"","method":"","params":[]})",
             R"({"params":{"q":"line\nnext \u00e9"},"type":"req","id":"a\"b","method":"x"})",
             "{\"type\":\"req\",\"id\":\"\xc3\xa9\",\"method\":\"x\",\"params\":{\"t\":\"\xc3\xa9\"}}",
         }) {
        auto f = WsFrame::decode(text);
        ASSERT_TRUE(f) << text << ": " << f.error();
        // The same text parsed by the JSON library is the yardstick, so a shortcut in the decoder
        // can't drift from it. Where the text has no `params`, the default given to `value` is
        // null, which is what the decoder must report too.
        const auto want = nlohmann::json::parse(text);
        ASSERT_TRUE(f->request()) << text;
        EXPECT_EQ(f->request()->id, want["id"].get<std::string>()) << text;
        EXPECT_EQ(f->request()->method, want["method"].get<std::string>()) << text;
        EXPECT_EQ(f->request()->params, want.value("params", nlohmann::json())) << text;
    }
    // Refused as before, whichever reading sees them first.
    for (const std::string text : {
             R"({"type":"req","id":"1","method":"x","params":{}} x)",
             R"({"type":"req","id":"1","method":"x","params":{},})",
             R"({"type":"req","id":"1","method":"x","params":{"a":}})",
             R"({"type":"req","id":"1","method":"x","params":{},"params":{}})",
             R"({"type":"req","id":"1","method":"x","params":"open})",
             R"({"type":"req","id":"1","method":"x","params":{}}})",
             R"({"type":"req","id":"1","method":"x","params":{},"id":"2"})",
             R"({"type":"req","id":"1","method":"x","type":"req"})",
             R"({"type":"req","id":"1","method":"x","params":)",
         })
        EXPECT_FALSE(WsFrame::decode(text)) << text;
}

// The limiter asks the lambda for the time, and the lambda reads `t` by reference, so an
// assignment to `t` moves the clock. With 30 attempts allowed, number 31 is refused. The attempt
// refused at 60.9 s doesn't push the window on: time runs from the start of the window, and the
// same key passes at 61 s.
TEST(RateLimiter, FixedWindowCountsRefusalsAndPrunesOldKeys) {
    auto now = std::chrono::steady_clock::now();
    auto t = now;
    RateLimiter ws(RateLimiter::WS, [&] { return t; });
    for (int i = 0; i < 30; ++i) EXPECT_TRUE(ws.check("1.2.3.4")) << i;
    EXPECT_FALSE(ws.check("1.2.3.4"));
    EXPECT_TRUE(ws.check("::ffff:1.2.3.4"));  // another key
    t = now + 60900ms;
    EXPECT_FALSE(ws.check("1.2.3.4"));  // 60.9 s still counts against the window
    t = now + 61s;
    EXPECT_TRUE(ws.check("1.2.3.4"));  // a new window with a count of 1
    // The attempt just above was the first of the new window, so 29 more make 30 and the next one
    // is refused again.
    for (int i = 0; i < 29; ++i) EXPECT_TRUE(ws.check("1.2.3.4"));
    EXPECT_FALSE(ws.check("1.2.3.4"));

    // A second limiter with its own limit, 5 here, and its own keys; nothing is shared with the
    // one above.
    RateLimiter login(RateLimiter::LOGIN, [&] { return t; });
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(login.check("a@x"));
    EXPECT_FALSE(login.check("a@x"));
    // Keys are compared byte for byte, so a different letter case is a different key with a count
    // of its own. A caller that wants one count for both spellings has to fold them before the
    // check.
    EXPECT_TRUE(login.check("A@x"));

    // At most 1,000 keys, the oldest windows going first.
    RateLimiter prune(RateLimiter::WS, [&] { return t; });
    // The limiter was made while `t` stood at 61 s, but it reads the clock at the check, so
    // setting `t` back here is enough to date the old keys at `now`.
    t = now;
    for (int i = 0; i < 1001; ++i) prune.check("old" + std::to_string(i));
    EXPECT_EQ(prune.size(), 1000u);
    t = now + 1s;
    // 31 checks bring `fresh` past its limit of 30. With 999 more keys at the same moment there
    // are exactly 1,000 windows of this second, so the old ones must all go and no new one needs
    // to. Had `fresh` been dropped, the last check would open a new window and pass.
    for (int i = 0; i < 31; ++i) prune.check("fresh");
    for (int i = 0; i < 999; ++i) prune.check("newer" + std::to_string(i));
    EXPECT_EQ(prune.size(), 1000u);
    EXPECT_FALSE(prune.check("fresh")) << "the newest window kept its count";
}

// A value ends at white space, a comma or a closing brace, and that character is kept, so the rest
// of the line stays readable. An empty value is left alone and doesn't stop the search: in `token=
// then token=zzz` the second one is still masked. Longer names that end in a known one, such as
// `access_token`, match as well, and so do names in capitals. The no-break space takes two bytes
// in UTF-8 and has to survive whole.
TEST(LogBroadcast, ScrubsSecretValues) {
    struct Case {
        std::string in, out;
    };
    for (const auto& c : std::vector<Case>{
             {"login password=hunter2 ok", "login password=**** ok"},
             {"a token=abc,next", "a token=****,next"},
             {"x api_key=k}", "x api_key=****}"},
             {"end secret=tail", "end secret=****"},
             {R"({"token":"abc"})", R"({"token":"abc"})"},
             {"token= then token=zzz", "token= then token=****"},
             {"access_token=eyJ refresh_token=r1", "access_token=**** refresh_token=****"},
             {"Authorization: Bearer abc.def", "Authorization: Bearer ****"},
             {"ANTHROPIC_API_KEY=sk-1 x", "ANTHROPIC_API_KEY=**** x"},
             {"quoted password='pw' here", "quoted password='pw' here"},
             {"nbsp password=pw\u00a0rest", "nbsp password=****\u00a0rest"},
         }) {
        EXPECT_EQ(scrub_sensitive(c.in), c.out) << c.in;
    }
    // Only the beginning is compared, because the time that follows differs from run to run. The
    // level, message and target are therefore fixed in this order before it.
    EXPECT_TRUE(log_line_json("info", "t", "m").starts_with(R"({"level":"info","message":"m","target":"t","timestamp":")"));
}

// Each gateway's feed carries the process's log lines, masked, for as long as it lives; a feed
// that has gone takes nothing with it.
TEST(LogBroadcast, EveryFeedCarriesLinesWhileItLives) {
    // Held by pointer so that it can be destroyed halfway through the test while the second feed
    // lives on.
    auto first = std::make_unique<LogFeed>();
    LogFeed second;
    std::vector<std::string> a, b;
    auto sub_a = first->channel()->subscribe([&](const std::string& line) { a.push_back(line); });
    auto sub_b = second.channel()->subscribe([&](const std::string& line) { b.push_back(line); });
    // The sizes are checked right after the call, so delivery has to happen before `warn` returns.
    // A feed that handed its lines to another thread would fail here now and then.
    vellomar::log::warn("vellomar_test::feed", "one token=abc");
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_NE(a[0].find(R"("message":"one token=****")"), std::string::npos) << a[0];
    EXPECT_NE(a[0].find(R"("level":"warn")"), std::string::npos) << a[0];
    // The subscription goes first and then its feed. The line logged afterwards must reach `b`
    // alone and must not touch the feed that is gone.
    sub_a.reset();
    first.reset();
    vellomar::log::warn("vellomar_test::feed", "two");
    EXPECT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 2u);
    // `push` puts a line into this one feed without going through the process log.
    second.push("info", "t", "pushed");
    EXPECT_NE(b.back().find(R"("message":"pushed")"), std::string::npos) << b.back();
}

TEST(WsOrigin, OnlyLocalOriginsPass) {
    for (auto [origin, ok] : std::vector<std::pair<std::string, bool>>{
             {"http://127.0.0.1", true}, {"https://localhost:5173", true}, {"http://localhost:", false},
             {"http://localhost.evil.com", false}, {"http://127.0.0.1:80x", false}, {"", false},
             {"null", false}, {"ws://127.0.0.1", false}, {"http://evil.example", false}}) {
        EXPECT_EQ(is_local_origin(origin), ok) << origin;
    }
}
