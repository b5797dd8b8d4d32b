/*
 * Drives the Discord REST calls against a local HTTP fake and checks both sides: what went over
 * the wire, and what the caller got back as a result, an error or a log line. Each case starts a
 * fake with scripted replies, blocks on the coroutine under test and then reads the recorded
 * requests, so no further waiting is needed. Text splitting, the slash command catalogue and the
 * addresses taken from the environment are checked without a server. Counters used by a reply
 * script are declared before the fake, whose destructor joins the thread that runs the script.
 */
#include "gateway/bots/discord/rest.hpp"
#include "gateway/bots/discord/slash_commands.hpp"

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/utf8.hpp"
#include "gateway_discord/rest_fake.hpp"
#include "support/log_level.hpp"
#include "support/scoped_env.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using namespace vellomar::gateway::bots::discord;
using vellomar::core::Runtime;
using vellomar::net::HttpClient;
using vellomar::net::HttpClientOptions;
using vellomar::net::HttpProxySettings;
using vellomar::test::RestCall;
using vellomar::test::RestFake;
using vellomar::test::RestReply;
using nlohmann::json;

// The client used throughout these tests, with a default-built proxy setting put in explicitly.
HttpClient local_client() {
    HttpClientOptions o;
    o.proxy = HttpProxySettings{};
    return HttpClient(o);
}

// With split set, the body goes through send_discord_message, which may turn one body into several
// requests; otherwise send_raw sends it as it is. Blocking until the coroutine ends keeps the
// local client alive for the whole call and lets the caller read rest.calls() straight afterwards.
SendResult send(Runtime& rt, const RestFake& rest, const json& body, bool split = false, std::string channel = "123") {
    auto http = local_client();
    if (split) return rt.block_on(send_discord_message(http, rest.api_base(), "tok", channel, body));
    return rt.block_on(send_raw(http, rest.api_base(), "tok", channel, body));
}

// The components must be missing from the request but still present in the caller's json. The
// empty embeds array does go out, so what is removed is that one key and not every empty or
// unusual field.
TEST(DiscordRest, SendsWithoutComponentsAndLeavesTheCallersBodyAlone) {
    Runtime rt(1);
    RestFake rest;
    const json body = {{"content", "hi"}, {"components", json::array({1})}, {"embeds", json::array()}};
    ASSERT_TRUE(send(rt, rest, body));
    EXPECT_TRUE(body.contains("components"));
    auto calls = rest.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, "POST");
    EXPECT_EQ(calls[0].target, "/api/v10/channels/123/messages");
    EXPECT_EQ(calls[0].header("authorization"), "Bot tok");
    EXPECT_EQ(json::parse(calls[0].body), (json{{"content", "hi"}, {"embeds", json::array()}}));
}

// A 400 whose text names the cross-channel code is sent again once without message_reference. Each
// other row must reach the caller after a single request, with the status and the start of the
// reply body as its error text.
TEST(DiscordRest, RetriesOnceWithoutReferenceOnlyForTheCrossChannelRefusal) {
    const std::string code = "REPLIES_CANNOT_REFERENCE_OTHER_CHANNEL";
    struct Case {
        std::string name;
        std::vector<RestReply> replies;
        std::size_t requests;
        std::string error;  // empty: success
    };
    // The opening {"message":" takes 12 bytes and the filler 200, so the code starts at byte 212,
    // past the 200 bytes that are looked at. The error text is cut at the same length, hence the
    // substr in the table.
    const std::string late = R"({"message":")" + std::string(200, 'x') + code + "\"}";
    const std::vector<Case> cases = {
        {"retry succeeds", {{400, R"({"code":50035,")" + code + "\"}"}, {200, "{}"}}, 2, ""},
        {"retry refused", {{400, code}, {403, "no"}}, 2, "HTTP 403: no"},
        {"other 400 not retried", {{400, R"({"code":50006})"}}, 1, R"(HTTP 400: {"code":50006})"},
        {"code past 200 bytes not retried", {{400, late}}, 1, "HTTP 400: " + late.substr(0, 200)},
        {"429 not retried", {{429, ""}}, 1, "HTTP 429: "},
        {"500 not retried", {{500, "boom"}}, 1, "HTTP 500: boom"},
    };
    Runtime rt(1);
    for (const auto& c : cases) {
        std::size_t n = 0;
        // Replies are handed out in order and the last one repeats. A request too many is
        // therefore still answered and shows up in the count, instead of reading past the end of
        // the list.
        RestFake rest([&](const RestCall&) { return c.replies[std::min(n++, c.replies.size() - 1)]; });
        const json body = {{"content", "hi"}, {"message_reference", {{"message_id", "9"}}}};
        auto r = send(rt, rest, body);
        auto calls = rest.calls();
        EXPECT_EQ(calls.size(), c.requests) << c.name;
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.name;
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().to_string(), c.error) << c.name;
            EXPECT_EQ(r.error().channel_id, "123");
        }
        // Only the retried rows get here. The first request must still carry the reference, and
        // the second must be the same body with nothing but the reference gone.
        if (calls.size() == 2) {
            EXPECT_TRUE(json::parse(calls[0].body).contains("message_reference"));
            EXPECT_EQ(json::parse(calls[1].body), (json{{"content", "hi"}})) << c.name;
        }
    }
}

TEST(DiscordRest, TransportFailureAndNonSnowflakeChannel) {
    Runtime rt(1);
    // The fake picks a free port and gives it up at the end of the scope, which leaves an address
    // where nothing listens. The connection then fails before there is any HTTP status, so the
    // error text is the detail alone.
    std::string dead_base;
    {
        RestFake gone;
        dead_base = gone.api_base();
    }
    auto http = local_client();
    auto r = rt.block_on(send_raw(http, dead_base, "tok", "123", json{{"content", "x"}}));
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().status.has_value());
    EXPECT_EQ(r.error().to_string(), r.error().detail);

    RestFake rest;
    // A path that would climb to another endpoint, digits mixed with a letter, and an empty id are
    // each refused before anything is sent, which the empty call list at the end proves.
    for (std::string bad : {"../users/@me", "12a", ""}) {
        auto refused = send(rt, rest, json{{"content", "x"}}, false, bad);
        EXPECT_FALSE(refused) << bad;
    }
    EXPECT_TRUE(rest.calls().empty());
}

TEST(DiscordRest, SplitsLongContentIntoBareMessagesAndStopsAtTheFirstFailure) {
    Runtime rt(1);
    std::size_t n = 0;
    // The counter runs on across both sends. The exact-length message is request 1 and the first
    // two pieces are requests 2 and 3, so the 500 falls on piece two.
    RestFake rest([&](const RestCall&) { return ++n == 3 ? RestReply{500, "down"} : RestReply{}; });
    // Content of exactly 2000 characters still fits in one message, so it goes out whole and keeps
    // its reference.
    const std::string exact(2000, 'a');
    ASSERT_TRUE(send(rt, rest, json{{"content", exact}, {"message_reference", {{"message_id", "1"}}}}, true));
    ASSERT_EQ(rest.calls().size(), 1u);
    EXPECT_TRUE(json::parse(rest.calls()[0].body).contains("message_reference"));

    // Each paragraph is 1502 characters with its blank line. Two together would be 3004, over the
    // limit of 2000, so every paragraph becomes a piece of its own.
    std::string para = std::string(1500, 'b') + "\n\n";
    const std::string longer = para + para + para;  // three pieces
    auto r = send(rt, rest, json{{"content", longer}, {"embeds", json::array()}}, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 500);
    auto calls = rest.calls();
    ASSERT_EQ(calls.size(), 3u);  // the exact one, then pieces one and two; three never sent
    // A piece carries content and nothing else: the embeds of the original body are gone, while
    // the line feeds at the cut stay with the piece before it.
    EXPECT_EQ(json::parse(calls[1].body), (json{{"content", para}}));
}

TEST(DiscordRest, SplitKeepsPiecesWithinTheLimitAndCodeBlocksBalanced) {
    // A fenced block cut in two is closed and reopened.
    std::string text = "intro\n```\n";
    // Sixty lines of 28 or 29 bytes make about 1,730 bytes inside one fence, so a limit of 500
    // forces several cuts within the block.
    for (int i = 0; i < 60; ++i) text += "line " + std::to_string(i) + " of code that goes on\n";
    text += "```\n";
    auto pieces = split_message_text(text, 500);
    ASSERT_GT(pieces.size(), 1u);
    std::string joined;
    for (const auto& p : pieces) {
        // The 8 bytes past the limit leave room for fences added at the cuts: three backticks and
        // a line feed are 4 bytes, once to reopen and once to close.
        EXPECT_LE(p.size(), 500u + 8);
        std::size_t fences = 0;
        // Stepping 3 past each hit counts a fence once. An odd total would mean a piece that
        // leaves its code block open.
        for (auto at = p.find("```"); at != std::string::npos; at = p.find("```", at + 3)) ++fences;
        EXPECT_EQ(fences % 2, 0u) << p;
    }
    // Without line feeds the cut falls on a character boundary.
    std::string wide;
    // Each "é" is two bytes, so the text is 1400 bytes. The limit of 1001 is odd on purpose: a cut
    // at exactly that byte would split a character, so the piece has to end earlier.
    for (int i = 0; i < 700; ++i) wide += "é";
    for (const auto& p : split_message_text(wide, 1001)) {
        EXPECT_LE(p.size(), 1001u);
        EXPECT_TRUE(vellomar::core::is_valid_utf8(p));
    }
    // Empty text gives one empty piece rather than none, so a caller looping over the pieces still
    // gets a turn.
    EXPECT_EQ(split_message_text("", 10), std::vector<std::string>{""});
}

TEST(DiscordSlashCommands, CatalogueIsExact) {
    // nlohmann's json keeps object keys sorted, so the expected dump comes out alphabetical
    // however this literal is laid out. Arrays keep the order written here, so moving a command or
    // an option changes the text.
    const json expected = json::parse(R"([
      {"description":"Ask Vellomar AI a question","name":"ask","options":[
        {"description":"Your question or prompt","name":"prompt","required":true,"type":3}],"type":1},
      {"description":"Show Vellomar bot status","name":"status","type":1},
      {"default_member_permissions":"32","description":"Configure Vellomar settings for this server","name":"config",
       "options":[
        {"description":"Only respond when @mentioned","name":"mention_only","options":[
          {"description":"Enable or disable mention-only mode","name":"enabled","required":true,"type":5}],"type":1},
        {"description":"Auto-create threads for conversations","name":"auto_thread","options":[
          {"description":"Enable or disable auto-thread","name":"enabled","required":true,"type":5}],"type":1},
        {"description":"Show current settings","name":"show","type":1}],"type":1},
      {"description":"Manage conversation session","name":"session","options":[
        {"description":"Show current session info","name":"info","type":1},
        {"description":"Clear current session","name":"reset","type":1}],"type":1},
      {"description":"Switch active agent","name":"agent","options":[
        {"description":"Agent name to switch to","name":"name","required":true,"type":3}],"type":1},
      {"description":"Clear session, start fresh","name":"new","type":1},
      {"description":"Token usage and cost summary","name":"usage","type":1},
      {"description":"Show this help message","name":"help","type":1},
      {"description":"Force session compression","name":"compact","type":1},
      {"description":"Show or switch model","name":"model","options":[
        {"description":"The model to switch to","name":"name","type":3}],"type":1},
      {"description":"Verify pairing code","name":"pair","options":[
        {"description":"The pairing code","name":"code","required":true,"type":3}],"type":1}
    ])");
    // Compared as text: key order and option order are part of the body.
    EXPECT_EQ(slash_command_definitions().dump(), expected.dump());
}

TEST(DiscordSlashCommands, RegistrationRequestAndLogLines) {
    vellomar::test::InfoLogs info;
    Runtime rt(1);
    auto http = local_client();
    std::string long_body(199, 'x');
    long_body += "é and more";  // byte 200 falls inside "é"
    struct Case {
        RestReply reply;
        std::string line;
    };
    // Success is logged with the number of commands in the catalogue, failure with the status and
    // the start of the reply. The last row expects only 199 bytes, since stopping at byte 200
    // would leave half of the "é".
    for (const auto& c : {Case{{204, ""}, "Discord: registered 11 slash commands"},
                          Case{{401, R"({"message": "401: Unauthorized"})"},
                               R"(Discord: slash command registration failed (401 Unauthorized): {"message": "401: Unauthorized"})"},
                          Case{{400, long_body}, "Discord: slash command registration failed (400 Bad Request): " + long_body.substr(0, 199)}}) {
        RestFake rest([&](const RestCall&) { return c.reply; });
        vellomar::log::Capture logs;
        rt.block_on(register_slash_commands(http, rest.api_base(), "tok", "42"));
        auto calls = rest.calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].method, "PUT");
        EXPECT_EQ(calls[0].target, "/api/v10/applications/42/commands");
        EXPECT_EQ(calls[0].header("authorization"), "Bot tok");
        EXPECT_EQ(calls[0].header("content-type"), "application/json");
        EXPECT_EQ(json::parse(calls[0].body), slash_command_definitions());
        bool found = false;
        // Matching the end of the line lets a captured line carry something in front. It also
        // proves that the reply excerpt stops where expected, which a plain search would not show.
        for (const auto& l : logs.lines())
            if (l.size() >= c.line.size() && l.ends_with(c.line)) found = true;
        EXPECT_TRUE(found) << c.line;
    }
    // Without an application id there is no path to send to, so the call must log that and return
    // with no request made.
    RestFake rest;
    vellomar::log::Capture logs;
    rt.block_on(register_slash_commands(http, rest.api_base(), "tok", ""));
    EXPECT_TRUE(rest.calls().empty());
    EXPECT_TRUE(logs.contains("Discord: cannot register slash commands — app_id unknown"));
}

TEST(DiscordRest, BaseAddressesComeFromTheEnvironmentAndRefusePlainRemoteHosts) {
    {
        vellomar::test::ScopedEnv unset_api(API_BASE_VAR.data(), std::nullopt);
        vellomar::test::ScopedEnv unset_gw(GATEWAY_URL_VAR.data(), std::nullopt);
        EXPECT_EQ(api_base_from_env().value(), "https://discord.com/api/v10");
        EXPECT_EQ(gateway_url_from_env().value(), "wss://gateway.discord.gg");
    }
    // Plain http is accepted for the loopback address, and the trailing slash is dropped before
    // /api/v10 is added, so the result has no double slash.
    vellomar::test::ScopedEnv api(API_BASE_VAR.data(), "http://127.0.0.1:9/");
    vellomar::test::ScopedEnv gw(GATEWAY_URL_VAR.data(), "ws://gateway.example.com");
    EXPECT_EQ(api_base_from_env().value(), "http://127.0.0.1:9/api/v10");
    // Plain ws to a remote host is an error, and its text must name the variable so that the user
    // knows which setting to correct.
    auto refused = gateway_url_from_env();
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("VELLOMAR_DISCORD_GATEWAY_URL"), std::string::npos);
}

}  // namespace
