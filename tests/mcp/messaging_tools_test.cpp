// The chat posting tools against fakes of Telegram, Discord and LINE on 127.0.0.1, in process
// and through `vellomar mcp-server`.
#include "fixture.hpp"

#include "fakes/fake_http_server.hpp"
#include "security/config_crypto.hpp"
#include "support/scoped_env.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <sstream>

namespace vellomar::mcp::test {
namespace {

using vellomar::test::FakeHttpServer;
using vellomar::test::ScopedEnv;

// Three different values, so that a header or path shows which service's token was used and call()
// can search the answers for each of them.
constexpr std::string_view TG_TOKEN = "123456:tg-secret-token";
constexpr std::string_view DC_TOKEN = "dc-secret-token";
constexpr std::string_view LINE_TOKEN = "line-secret-token";

struct PostAnswer {
    std::string text;
    bool error = false;
};

// One fake serves all three services; every base address points at it.
class MessagingTools : public ::testing::Test {
protected:
    // The order of these members matters: the fake must be up before its address can go into the
    // variables, and the variables are set before the fixture is built. Destruction runs the other
    // way round.
    FakeHttpServer chat;
    ScopedEnv telegram{"VELLOMAR_TELEGRAM_API_BASE", chat.base_url()};
    ScopedEnv discord{"VELLOMAR_DISCORD_API_BASE", chat.base_url()};
    ScopedEnv line{"VELLOMAR_LINE_API_BASE", chat.base_url()};
    McpFixture mcp;

    // Replaces the whole file, so tokens from an earlier call are gone. The given lines become
    // keys of the [channels] table.
    void write_config(const std::string& channels) const { mcp.home.write("config.toml", "[channels]\n" + channels); }
    void plain_tokens() const {
        write_config(fmt::format("telegram_bot_token = \"{}\"\ndiscord_bot_token = \"{}\"\nline_channel_token = \"{}\"\n",
                                 TG_TOKEN, DC_TOKEN, LINE_TOKEN));
    }

    // A successful result has no isError key at all, hence the default of false. Since the token
    // check sits here, every test that posts through this helper makes it.
    PostAnswer call(std::string_view tool, json args) {
        auto answer = mcp.call(mcp.local, tool, std::move(args));
        PostAnswer out{mcp.text_of(answer), answer["result"].value("isError", false)};
        // No token ever reaches a result.
        for (auto token : {TG_TOKEN, DC_TOKEN, LINE_TOKEN}) EXPECT_EQ(out.text.find(token), std::string::npos) << out.text;
        return out;
    }
};

TEST_F(MessagingTools, EachServiceGetsItsOwnRequest) {
    plain_tokens();
    for (auto [channel, chat_id] : {std::pair{"telegram", "-100200"}, {"discord", "12/34"}, {"line", "Uabc"}}) {
        auto a = call("send_message", {{"channel", channel}, {"chat_id", chat_id}, {"text", "hi 你好"}});
        EXPECT_EQ(a.text, "Message sent successfully.") << channel;
        EXPECT_FALSE(a.error);
    }
    const auto seen = chat.requests();
    ASSERT_EQ(seen.size(), 3u);
    for (const auto& r : seen) {
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.header("content-type"), "application/json");
    }
    // Telegram takes the token in the path, so there is no authorization header. This is also why
    // an address in an error text must not include the path.
    EXPECT_EQ(seen[0].target, fmt::format("/bot{}/sendMessage", TG_TOKEN));
    EXPECT_EQ(json::parse(seen[0].body), (json{{"chat_id", "-100200"}, {"text", "hi 你好"}}));
    EXPECT_FALSE(seen[0].header("authorization"));
    // The "/" of a chat id stays inside its one path segment.
    EXPECT_EQ(seen[1].target, "/api/v10/channels/12%2F34/messages");
    // The header schemes differ: "Bot" for Discord, "Bearer" for LINE.
    EXPECT_EQ(seen[1].header("authorization"), fmt::format("Bot {}", DC_TOKEN));
    EXPECT_EQ(json::parse(seen[1].body), (json{{"content", "hi 你好"}}));
    EXPECT_EQ(seen[2].target, "/v2/bot/message/push");
    EXPECT_EQ(seen[2].header("authorization"), fmt::format("Bearer {}", LINE_TOKEN));
    // LINE expects a list of messages, so even a single text is wrapped in an array.
    EXPECT_EQ(json::parse(seen[2].body),
              (json{{"to", "Uabc"}, {"messages", json::array({{{"type", "text"}, {"text", "hi 你好"}}})}}));
}

TEST_F(MessagingTools, SealedTokensWinAndFallBackToPlainOnesQuietly) {
    // Sealing also creates the key file in the home, which the later steps remove and replace.
    const auto sealed = security::encrypt_value(DC_TOKEN, mcp.home.path()).value();
    const auto send = [&] { return call("send_message", {{"channel", "discord"}, {"chat_id", "9"}, {"text", "x"}}); };

    // Both keys are present. The first recorded request has to carry the sealed token, not
    // "plain-other".
    write_config(fmt::format("discord_bot_token_enc = \"{}\"\ndiscord_bot_token = \"plain-other\"\n", sealed));
    EXPECT_EQ(send().text, "Message sent successfully.");
    // A key file that no longer opens the sealed value: the plain token is used.
    std::filesystem::remove(mcp.home / ".keyfile");
    // Called only for its side effect of writing a fresh key file; the sealed value from above
    // cannot be opened with the new key.
    security::encrypt_value("new key", mcp.home.path());
    EXPECT_EQ(send().text, "Message sent successfully.");
    // Sealed only, key file gone: nothing is configured.
    write_config(fmt::format("discord_bot_token_enc = \"{}\"\n", sealed));
    std::filesystem::remove(mcp.home / ".keyfile");
    auto none = send();
    EXPECT_EQ(none.text, "Error: discord_bot_token not configured");
    EXPECT_TRUE(none.error);

    const auto seen = chat.requests();
    // Three sends but two requests: the last one stopped before anything went out.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].header("authorization"), fmt::format("Bot {}", DC_TOKEN));
    EXPECT_EQ(seen[1].header("authorization"), "Bot plain-other");
}

TEST_F(MessagingTools, RefusalsAreErrorResultsAndSendNothing) {
    struct Case {
        std::string_view tool;
        json args;
        std::string_view want;
        // False means the case runs without any config.toml.
        bool config = true;
    };
    const json ok = {{"channel", "telegram"}, {"chat_id", "1"}, {"text", "hi"}};
    // The cases also fix the order of the checks. For send_message an unreadable config is
    // reported before an unknown channel, while send_photo without a config reports the missing
    // token. A url_or_path of 7 is not replaced by the valid url next to it, and a numeric chat_id
    // is refused.
    const Case cases[] = {
        {"send_message", {{"channel", "Telegram"}, {"chat_id", "1"}, {"text", "hi"}}, "Unknown channel: Telegram"},
        {"send_message", {{"channel", "telegram"}, {"chat_id", "1"}, {"text", ""}}, "Error: channel, chat_id, and text are required"},
        {"send_message", {{"channel", "telegram"}, {"chat_id", 1}, {"text", "hi"}}, "Error: channel, chat_id, and text are required"},
        {"send_message", {{"channel", "Telegram"}, {"chat_id", "1"}, {"text", "hi"}}, "Error: could not read config.toml", false},
        {"send_message", {{"channel", "line"}, {"chat_id", "1"}, {"text", "hi"}}, "Error: line_channel_token not configured"},
        {"send_sticker", {{"chat_id", "1"}, {"sticker_id", "52002734"}}, "Channel '' does not support sticker yet"},
        {"send_sticker", {{"channel", "line"}, {"chat_id", "1"}, {"sticker_id", "52002734"}}, "Channel 'line' does not support sticker yet"},
        {"send_photo", {{"channel", "telegram"}, {"chat_id", "1"}, {"url_or_path", 7}, {"url", "https://x/y.png"}},
         "Error: chat_id and url/sticker_id are required for photo"},
        {"send_photo", {{"channel", "telegram"}, {"url_or_path", "https://x/y.png"}}, "Error: chat_id and url/sticker_id are required for photo"},
        {"send_photo", {{"channel", "telegram"}, {"chat_id", "1"}, {"url", "https://x/y.png"}}, "Error: telegram_bot_token not configured", false},
    };
    for (const auto& c : cases) {
        // Removed each time, so a case without a config does not find the file of the case before
        // it. Removing an absent file is no error.
        std::filesystem::remove(mcp.home / "config.toml");
        if (c.config) write_config(fmt::format("telegram_bot_token = \"{}\"\n", TG_TOKEN));
        auto a = call(c.tool, c.args);
        EXPECT_EQ(a.text, c.want) << c.args.dump();
        EXPECT_TRUE(a.error) << c.args.dump();
    }
    // One check after the loop covers all cases, as the fake keeps its requests.
    EXPECT_TRUE(chat.requests().empty());
}

TEST_F(MessagingTools, MediaGoesOutAsGivenAndOnlyA2xxReadsAsSent) {
    plain_tokens();
    // Both keys are given; the body below shows that url_or_path wins over url.
    auto photo = call("send_photo", {{"channel", "telegram"}, {"chat_id", "5"}, {"url", "https://a/u.png"}, {"url_or_path", "https://a/p.png"}});
    EXPECT_EQ(photo.text, "photo sent. Status: 200 OK");
    EXPECT_FALSE(photo.error);
    EXPECT_EQ(call("send_sticker", {{"channel", "telegram"}, {"chat_id", "5"}, {"sticker_id", "CAAC"}}).text,
              "sticker sent. Status: 200 OK");
    // Here file_id stands in for sticker_id. For Discord the sticker address is sent as the
    // content of an ordinary message.
    EXPECT_EQ(call("send_sticker", {{"channel", "discord"}, {"chat_id", "7"}, {"file_id", "https://a/s.webp"}}).text,
              "sticker sent. Status: 200 OK");
    auto seen = chat.requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].target, fmt::format("/bot{}/sendPhoto", TG_TOKEN));
    EXPECT_EQ(json::parse(seen[0].body), (json{{"chat_id", "5"}, {"photo", "https://a/p.png"}}));
    EXPECT_EQ(seen[1].target, fmt::format("/bot{}/sendSticker", TG_TOKEN));
    EXPECT_EQ(json::parse(seen[1].body), (json{{"chat_id", "5"}, {"sticker", "CAAC"}}));
    EXPECT_EQ(seen[2].target, "/api/v10/channels/7/messages");
    EXPECT_EQ(json::parse(seen[2].body), (json{{"content", "https://a/s.webp"}}));

    // A refused post is a failed send, for media as for text: a refusing status, or Telegram's
    // 200 that says `"ok": false`.
    for (auto [status, want] : {std::pair{400, "Error: API returned 400 Bad Request"}, {200, "Error: API returned 200 OK"}}) {
        // The answer stays in force for the three posts of the inner loop.
        chat.respond(status, R"({"ok":false,"description":"Bad Request: wrong file identifier"})");
        for (auto [tool, args] : {std::pair{"send_message", json{{"channel", "telegram"}, {"chat_id", "5"}, {"text", "x"}}},
                                  {"send_photo", json{{"channel", "telegram"}, {"chat_id", "5"}, {"url_or_path", "u"}}},
                                  {"send_sticker", json{{"channel", "telegram"}, {"chat_id", "5"}, {"sticker_id", "CAAC"}}}}) {
            auto a = call(tool, args);
            EXPECT_EQ(a.text, want) << tool;
            EXPECT_TRUE(a.error);
        }
    }
}

TEST_F(MessagingTools, AServiceThatCannotBeReachedIsAnErrorWithoutTheToken) {
    plain_tokens();
    // Overrides the address set by the fixture until the test ends. Port 1 on loopback is expected
    // to refuse the connection.
    ScopedEnv gone("VELLOMAR_TELEGRAM_API_BASE", "http://127.0.0.1:1");
    auto text = call("send_message", {{"channel", "telegram"}, {"chat_id", "1"}, {"text", "x"}});
    // The message names the base address only. The full one would contain "/bot" and the token,
    // which call() checks for as well.
    EXPECT_TRUE(text.text.starts_with("Error sending Telegram message: HTTP request to http://127.0.0.1:1 failed")) << text.text;
    EXPECT_TRUE(text.error);
    auto photo = call("send_photo", {{"channel", "telegram"}, {"chat_id", "1"}, {"url_or_path", "u"}});
    // The same failure reads differently for media: the prefix is just "Error:", without the name
    // of the service.
    EXPECT_TRUE(photo.text.starts_with("Error: HTTP request to http://127.0.0.1:1 failed")) << photo.text;
    EXPECT_TRUE(photo.error);
    // Laid over the previous override. An unencrypted address outside loopback is refused before a
    // request is made, since the token in the path would travel readable.
    ScopedEnv plain_http("VELLOMAR_TELEGRAM_API_BASE", "http://api.example.org");
    EXPECT_EQ(call("send_message", {{"channel", "telegram"}, {"chat_id", "1"}, {"text", "x"}}).text,
              "Error sending Telegram message: VELLOMAR_TELEGRAM_API_BASE: an http:// address is accepted only for a loopback host");
}

TEST(MessagingServer, AnAgentPostsToATelegramChatThroughTheStdioServer) {
    vellomar::test::TempHome home;
    FakeHttpServer telegram;
    home.write("config.toml", fmt::format("[channels]\ntelegram_bot_token = \"{}\"\n", TG_TOKEN));
    // The server reads one request per line, so the newline is part of the message. Input ends
    // after it, and the server is expected to leave with code 0.
    const auto input = json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
                            {"params", {{"name", "send_message"},
                                        {"arguments", {{"channel", "telegram"}, {"chat_id", "42"}, {"text", "早安"}}}}}}
                           .dump() + "\n";
    auto run = run_vellomar({"mcp-server"}, input, {{"VELLOMAR_TELEGRAM_API_BASE", telegram.base_url()}});
    EXPECT_EQ(run.code, 0) << run.err;
    // The whole output is compared, so anything else printed to stdout, such as a log line, would
    // fail the test and also disturb a client reading the protocol.
    EXPECT_EQ(run.out, R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"Message sent successfully.","type":"text"}]}})"
                       "\n");
    const auto seen = telegram.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(json::parse(seen[0].body), (json{{"chat_id", "42"}, {"text", "早安"}}));
    // Logs go to stderr, so the token must not turn up there either.
    EXPECT_EQ(run.err.find(TG_TOKEN), std::string::npos) << run.err;
}

}  // namespace
}  // namespace vellomar::mcp::test
