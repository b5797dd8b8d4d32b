// The chat bots of a running gateway take messages in, then answer them: a Telegram batch that
// does not read is passed and the next message answered, many chats at once are each answered
// once, and a `kill -9` in the middle loses and repeats nothing after the restart; a LINE body
// posted twice is answered once.
//
// With VELLOMAR_INTAKE_FIGURES=1 the figure run of the closing note runs too (200 users, a 1 s
// `claude`, a kill at 10 s), against the binary named by VELLOMAR_FIGURES_BIN when set.
#include "core/base64.hpp"
#include "core/digest.hpp"
#include "core/sqlite.hpp"
#include "core/subprocess.hpp"
#include "fakes/discord_gateway_fake.hpp"
#include "fakes/fake_http_server.hpp"
#include "fakes/telegram_bot_api_fake.hpp"
#include "gateway_assembly/gateway_process.hpp"

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <functional>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

namespace {

using namespace gatest;
using nlohmann::json;
using vellomar::test::FakeHttpServer;
using vellomar::test::FakeResponse;
using vellomar::test::SeenRequest;
using vellomar::test::TempHome;
using Clock = std::chrono::steady_clock;

constexpr const char* TOKEN = "T0K";

// The Bot API with Telegram's offset rule (tests/fakes/telegram_bot_api_fake.hpp).
using BotApiFake = vellomar::test::TelegramBotApiFake;

template <class Pred>
bool wait_for(Pred pred, std::chrono::seconds limit) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
}

std::string search_path() {
    return (vellomar::test::build_dir() / "tests" / "fakes").string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
}

// A home set up by a first start, with `settings` added to its config.toml.
void set_up_home(const TempHome& home, const std::string& settings) {
    const auto port = free_port();
    Process first(home.path(), {"gateway"}, {{"VELLOMAR_PORT", std::to_string(port)}, {"HOME", home.path().string()}});
    ASSERT_TRUE(healthy(first, port)) << first.err();
    first.signal(SIGTERM);
    ASSERT_EQ(first.wait(), 0) << first.err();
    std::ofstream(home.path() / "config.toml", std::ios::app) << "\n" << settings;
}

const std::string TELEGRAM_SETTINGS = fmt::format("[channels]\ntelegram_bot_token = \"{}\"\n", TOKEN);

Env gateway_env(const TempHome& home, std::uint16_t port, const std::string& api_base, const std::string& claude_sleep) {
    return {{"VELLOMAR_PORT", std::to_string(port)},
            {"PATH", search_path()},
            {"HOME", home.path().string()},
            {"VELLOMAR_TELEGRAM_API_BASE", api_base},
            {"FAKE_CLAUDE_SLEEP", claude_sleep}};
}

// The same with the dashboard's token, for tests that look at the dashboard too.
Env dashboard_env(const TempHome& home, std::uint16_t port, const BotApiFake& api, const std::string& claude_sleep) {
    auto env = gateway_env(home, port, api.http.base_url(), claude_sleep);
    env.emplace_back("VELLOMAR_AUTH_TOKEN", "dash-t0ken");
    return env;
}

std::size_t count_of(const std::string& text, std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

TEST(ChatIntakeProcess, TelegramPassesAnUnreadableBatchAndAnswersEveryChatOnceAcrossAKill) {
    TempHome home;
    BotApiFake api;
    set_up_home(home, TELEGRAM_SETTINGS);
    std::string poisoned_deep = std::string(200, '[') + std::string(200, ']');
    api.add([&](std::int64_t id) {
        return fmt::format(R"({{"update_id":{},"message":{{"chat":{{"id":1}},"text":"a","x":{}}}}})", id, poisoned_deep);
    });
    api.add([](std::int64_t id) { return fmt::format(R"({{"update_id":{},"message":{{"chat":{{"id":1}},"text":"\ud800"}}}})", id); });
    api.add_text(1, "good");

    constexpr int CHATS = 20;
    {
        const auto port = free_port();
        Process gw(home.path(), {"gateway"}, gateway_env(home, port, api.http.base_url(), "0.3"));
        ASSERT_TRUE(healthy(gw, port)) << gw.err();
        ASSERT_TRUE(wait_for([&] { return api.answered_chats() == 1; }, std::chrono::seconds(120))) << gw.err();
        EXPECT_NE(gw.err().find("skipped an unreadable update 1:"), std::string::npos) << gw.err();
        EXPECT_NE(gw.err().find("skipped an unreadable update 2:"), std::string::npos) << gw.err();
        EXPECT_EQ(gw.err().find("parse error"), std::string::npos) << gw.err();
        const auto offsets = api.offsets();
        EXPECT_EQ(std::count(offsets.begin(), offsets.end(), 0), 1);

        for (int chat = 100; chat < 100 + CHATS; ++chat) api.add_text(chat, "hello");
        ASSERT_TRUE(wait_for([&] { return api.answered_chats() == 1 + CHATS; }, std::chrono::seconds(240))) << gw.err();
        gw.signal(SIGTERM);
        EXPECT_EQ(gw.wait(), 0) << gw.err();
    }
    for (const auto& [chat, n] : api.answers()) EXPECT_EQ(n, 1) << "chat " << chat;

    // One turn at a time while the process is killed: the kill then comes while exactly one
    // answer is in flight, and nothing else is between its claim and its send.
    std::ofstream(home.path() / "config.toml", std::ios::app) << "\n[telegram]\nmax_concurrent_turns = 1\n";
    constexpr int MORE = 10;
    for (int chat = 200; chat < 200 + MORE; ++chat) api.add_text(chat, "hello again");
    {
        const auto port = free_port();
        Process gw(home.path(), {"gateway"}, gateway_env(home, port, api.http.base_url(), "0.3"));
        // The fourth answer of this run is on its way when the process dies.
        api.on_answer(1 + CHATS + 4, [&] { gw.signal(SIGKILL); });
        EXPECT_NE(gw.wait(std::chrono::seconds(240)), -1);
    }
    EXPECT_EQ(api.answered_chats(), 1u + CHATS + 4);
    const auto port = free_port();
    Process gw(home.path(), {"gateway"}, gateway_env(home, port, api.http.base_url(), "0.1"));
    ASSERT_TRUE(wait_for([&] { return api.answered_chats() == 1 + CHATS + MORE; }, std::chrono::seconds(240))) << gw.err();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // The answer on its way at the kill stayed kept until its send settled: it goes out again
    // rather than being lost; every other chat is answered once.
    std::size_t twice = 0;
    for (const auto& [chat, n] : api.answers()) {
        EXPECT_LE(n, 2) << "chat " << chat;
        twice += n == 2;
    }
    EXPECT_LE(twice, 1u);
    EXPECT_EQ(api.answered_chats(), 1u + CHATS + MORE);
    gw.signal(SIGTERM);
    EXPECT_EQ(gw.wait(), 0) << gw.err();
}

// What a newcomer sees of the Telegram bot: the greeting for the /start their client sends
// first, an answer to a command the bot does not have, "typing" while a slow turn runs, the bot
// in the banner and, once it has polled, "connected" in the dashboard's channel map.
TEST(ChatIntakeProcess, TelegramGreetsTypesWhileThinkingAndNamesUnknownCommands) {
    TempHome home;
    BotApiFake api;
    set_up_home(home, TELEGRAM_SETTINGS);
    const auto port = free_port();
    Process gw(home.path(), {"gateway"}, dashboard_env(home, port, api, "6"));
    ASSERT_TRUE(healthy(gw, port)) << gw.err();

    api.add_text(7, "/start");
    api.add_text(7, "/foo");
    ASSERT_TRUE(wait_for([&] { return api.texts_to(7).size() >= 2; }, std::chrono::seconds(60))) << gw.err();
    EXPECT_EQ(api.texts_to(7),
              (std::vector<std::string>{"👋 Hello, I'm Nimo. Send me a message and I'll answer. Send /help for the list of commands.",
                                        "Unknown command: /foo. Send /help for the list."}));
    EXPECT_TRUE(api.actions_to(7).empty()) << "a command runs no turn";

    // A six-second turn: the chat is told the bot is typing at once and again four seconds on.
    api.add_text(8, "think it over");
    ASSERT_TRUE(wait_for([&] { return api.answers().contains(8); }, std::chrono::seconds(120))) << gw.err();
    const auto actions = api.actions_to(8);
    EXPECT_GE(actions.size(), 2u);
    for (const auto& a : actions) EXPECT_EQ(a, "typing");

    EXPECT_NE(gw.out().find("   🤖 Chat bots started:\n     Telegram channel: 1 bot(s) polling\n"), std::string::npos) << gw.out();
    // `vellomar status` in another shell names the gateway, its bots and their state.
    auto cli_status = [&] { return vellomar_status(home.path()); };
    const auto shown = cli_status();
    EXPECT_NE(shown.find(fmt::format("Gateway: running at http://127.0.0.1:{} (pid {})\nBots:    Telegram channel: 1 bot(s) polling\n", port,
                                     gw.pid())),
              std::string::npos)
        << shown;
    testnet::WsClient dash;
    ASSERT_EQ(dash.connect(port, "/ws"), 101);
    dash.send(R"({"type":"req","id":"c1","method":"connect","params":{"token":"dash-t0ken"}})");
    ASSERT_NE(dash.read_text().data.find(R"("ok":true)"), std::string::npos);
    dash.send(R"({"type":"req","id":"s1","method":"channels.status","params":{}})");
    // A signed-in dashboard is sent the log lines too: the answer is the frame that names s1.
    json status = json::object();
    for (int i = 0; i < 1000 && status.value("id", "") != "s1"; ++i) status = json::parse(dash.read_text().data);
    json bot;
    for (const auto& c : status["payload"]["channels"])
        if (c["name"] == "telegram") bot = c;
    EXPECT_EQ(bot["connected"], true) << status;
    EXPECT_NE(cli_status().find("Channels: telegram connected\n"), std::string::npos) << cli_status();

    gw.signal(SIGTERM);
    EXPECT_EQ(gw.wait(), 0) << gw.err();
    EXPECT_NE(cli_status().find("Gateway: not running"), std::string::npos) << cli_status();
}

// The WARN and ERROR lines of a log, one each.
std::vector<std::string> warnings_in(const std::string& log) {
    std::vector<std::string> out;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
        if (line.find(" WARN ") != std::string::npos || line.find(" ERROR ") != std::string::npos) out.push_back(line);
    return out;
}

// A day of ordinary use in small: a Telegram bot answering two people, its commands, a stop and
// a resume, the dashboard signed in and looked at, and a stop of the gateway. The terminal shows
// no warning, since nothing here needs the user to act.
TEST(ChatIntakeProcess, OrdinaryUsePrintsNoWarning) {
    TempHome home;
    BotApiFake api;
    set_up_home(home, TELEGRAM_SETTINGS);
    const auto port = free_port();
    Process gw(home.path(), {"gateway"}, dashboard_env(home, port, api, "0.2"));
    ASSERT_TRUE(healthy(gw, port)) << gw.err();

    std::size_t expected_7 = 0, expected_8 = 0;
    auto say = [&](std::int64_t chat, const std::string& text) {
        api.add_text(chat, text);
        auto& n = chat == 7 ? expected_7 : expected_8;
        ++n;
        ASSERT_TRUE(wait_for([&] { return api.texts_to(chat).size() >= n; }, std::chrono::seconds(120))) << text << "\n" << gw.err();
    };
    say(7, "/start");
    say(7, "hello there");
    say(8, "what can you do?");
    say(7, "tell me more");
    say(8, "/status");
    say(8, "/help");
    say(7, "and again");
    say(7, "!STOP");
    say(7, "!RESUME");
    say(7, "one more question");
    say(8, "/new");
    say(8, "thanks");

    testnet::WsClient dash;
    ASSERT_EQ(dash.connect(port, "/ws"), 101);
    dash.send(R"({"type":"req","id":"c1","method":"connect","params":{"token":"dash-t0ken"}})");
    ASSERT_NE(dash.read_text().data.find(R"("ok":true)"), std::string::npos);
    for (const char* method : {"channels.status", "agents.list", "cron.list", "sessions.list"}) {
        dash.send(fmt::format(R"({{"type":"req","id":"{}","method":"{}","params":{{}}}})", method, method));
        json answer = json::object();
        for (int i = 0; i < 1000 && answer.value("id", "") != method; ++i) answer = json::parse(dash.read_text().data);
    }
    gw.signal(SIGTERM);
    EXPECT_EQ(gw.wait(), 0) << gw.err();
    EXPECT_EQ(warnings_in(gw.err()), std::vector<std::string>{}) << gw.err();
}

// Posts a signed body to the gateway's LINE webhook.
int post_line(std::uint16_t port, const std::string& secret, const std::string& body) {
    const auto mac = vellomar::core::hmac_sha256(secret, body);
    const auto signature = vellomar::core::base64_encode(std::span<const std::uint8_t>(mac));
    return testnet::http_call(port, "POST", "/webhook/line", {{"X-Line-Signature", signature}, {"Content-Type", "application/json"}},
                              body)
        .status;
}

TEST(ChatIntakeProcess, ALineBodyPostedTwiceIsAnsweredOnce) {
    TempHome home;
    FakeHttpServer line;
    line.on("/v2/bot/info", FakeResponse{200, R"({"displayName":"Nova"})"});
    set_up_home(home, "[channels]\nline_channel_token = \"ltok\"\nline_channel_secret = \"lsec\"\n");
    const auto port = free_port();
    Process gw(home.path(), {"gateway"},
               {{"VELLOMAR_PORT", std::to_string(port)},
                {"PATH", search_path()},
                {"HOME", home.path().string()},
                {"VELLOMAR_LINE_API_BASE", line.base_url()},
                {"VELLOMAR_LINE_DATA_BASE", line.base_url()}});
    ASSERT_TRUE(healthy(gw, port)) << gw.err();
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const std::string body = json{{"destination", "Ux"},
                                  {"events",
                                   {{{"type", "message"},
                                     {"webhookEventId", "01HEVENT"},
                                     {"timestamp", now},
                                     {"deliveryContext", {{"isRedelivery", false}}},
                                     {"replyToken", "rt"},
                                     {"source", {{"type", "user"}, {"userId", "U1"}}},
                                     {"message", {{"type", "text"}, {"id", "m1"}, {"text", "hi"}}}}}}}
                                 .dump();
    EXPECT_EQ(post_line(port, "lsec", body), 200);
    EXPECT_EQ(post_line(port, "lsec", body), 200);
    auto replies = [&] {
        std::size_t n = 0;
        for (const auto& r : line.requests()) n += r.path() == "/v2/bot/message/reply" || r.path() == "/v2/bot/message/push";
        return n;
    };
    ASSERT_TRUE(wait_for([&] { return replies() == 1; }, std::chrono::seconds(120))) << gw.err();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(replies(), 1u);
    EXPECT_EQ(count_of(gw.err(), "LINE webhook: event 01HEVENT was received before"), 1u) << gw.err();
    gw.signal(SIGTERM);
    EXPECT_EQ(gw.wait(), 0) << gw.err();
}

// A Discord message whose turn a kill -9 cut short is answered after the restart, once, though
// the gateway sends it again.
TEST(ChatIntakeProcess, ADiscordMessageCutShortByAKillIsAnsweredOnceAfterTheRestart) {
    namespace fake = vellomar::test::discord_fake;
    TempHome home;
    set_up_home(home, "[channels]\ndiscord_bot_token = \"dtok\"\n");

    fake::OneMessageService discord(json{{"id", "500"}, {"channel_id", "301"}, {"content", "hi"}, {"author", {{"id", "42"}, {"username", "ann"}}}});
    auto& rest = discord.rest;
    auto answers = [&] {
        std::size_t n = 0;
        for (const auto& r : rest.requests())
            if (r.method == "POST" && r.path() == "/api/v10/channels/301/messages" && r.body.find("message_reference") != std::string::npos)
                ++n;
        return n;
    };
    const auto claude_log = home.path() / "claude.log";
    auto env = [&](std::uint16_t port, const char* sleep) -> Env {
        return {{"VELLOMAR_PORT", std::to_string(port)}, {"PATH", search_path()}, {"HOME", home.path().string()},
                {"VELLOMAR_DISCORD_API_BASE", rest.base_url()}, {"FAKE_CLAUDE_SLEEP", sleep},
                {"FAKE_CLAUDE_LOG", claude_log.string()}};
    };
    {
        Process gw(home.path(), {"gateway"}, env(free_port(), "30"));
        // The turn is under way (its `claude` runs in print mode; the banner only asks for the
        // login) when the process dies.
        ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(claude_log) && slurp(claude_log).find("\"-p\"") != std::string::npos; },
                             std::chrono::seconds(120)))
            << gw.err();
        gw.signal(SIGKILL);
        gw.wait();
    }
    EXPECT_EQ(answers(), 0u);
    Process gw(home.path(), {"gateway"}, env(free_port(), "0.1"));
    ASSERT_TRUE(wait_for([&] { return answers() == 1 && discord.connections() == 2; }, std::chrono::seconds(120))) << gw.err();
    ASSERT_TRUE(wait_for([&] { return gw.err().find("message 500 was received before") != std::string::npos; }, std::chrono::seconds(60)))
        << gw.err();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(answers(), 1u);
    gw.signal(SIGTERM);
    EXPECT_EQ(gw.wait(), 0) << gw.err();
}

// The Bot API's sendMessage, unanswered while `down` (each such try told to `on_down` first),
// and the texts it took once up.
struct Sends {
    explicit Sends(BotApiFake& api, std::function<void()> on_down = {}) {
        api.http.on(api.path("sendMessage"), [this, on_down = std::move(on_down)](const SeenRequest& r) {
            if (down) {
                if (on_down) on_down();
                return FakeResponse{.hang_up = true};
            }
            const auto body = json::parse(r.body, nullptr, false);
            std::lock_guard lock(mu);
            if (body.is_object()) texts.push_back(body.value("text", ""));
            return FakeResponse{200, R"({"ok":true,"result":{}})"};
        });
    }
    std::vector<std::string> delivered() {
        std::lock_guard lock(mu);
        return texts;
    }
    std::atomic<bool> down{true};
    std::mutex mu;
    std::vector<std::string> texts;
};

// A reply the Bot API never answered survives a kill -9: it waits in an owner-only outbox under
// the home, goes out on the first good poll after the restart (its update is not answered again),
// and leaves the outbox empty.
TEST(ChatIntakeProcess, AKeptTelegramReplySurvivesAKillAndGoesOutAfterTheRestart) {
    TempHome home;
    BotApiFake api;
    set_up_home(home, TELEGRAM_SETTINGS);
    Sends sends(api);
    auto& down = sends.down;
    auto delivered_now = [&] { return sends.delivered(); };
    auto env = [&](std::uint16_t port) { return gateway_env(home, port, api.http.base_url(), "0"); };
    const auto outbox = home.path() / "telegram-outbox";
    auto outbox_files = [&] {
        std::vector<fs::path> files;
        std::error_code ec;
        for (fs::directory_iterator it(outbox, ec), end; !ec && it != end; it.increment(ec))
            if (it->path().filename().string().front() != '.') files.push_back(it->path());
        return files;
    };
    {
        const auto port = free_port();
        Process gw(home.path(), {"gateway"}, env(port));
        ASSERT_TRUE(healthy(gw, port)) << gw.err();
        api.add_text(7, "hello");
        // Kept from before its first send, and still kept once the service never answered it.
        ASSERT_TRUE(wait_for([&] { return !outbox_files().empty() && gw.err().find("Telegram send error: ") != std::string::npos; },
                             std::chrono::seconds(120)))
            << gw.err();
        gw.signal(SIGKILL);
        gw.wait();
    }
    const auto kept = outbox_files();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(static_cast<unsigned>(fs::status(kept[0]).permissions()) & 0777, 0600u);
    EXPECT_EQ(static_cast<unsigned>(fs::status(outbox).permissions()) & 0777, 0700u);
    const auto saved = slurp(kept[0]);
    EXPECT_NE(saved.find("\"ok\""), std::string::npos) << saved;
    EXPECT_EQ((saved + kept[0].string()).find(TOKEN), std::string::npos) << "the token on disk";
    EXPECT_TRUE(delivered_now().empty());

    down = false;
    const auto port = free_port();
    Process gw(home.path(), {"gateway"}, env(port));
    ASSERT_TRUE(wait_for([&] { return !delivered_now().empty() && outbox_files().empty(); }, std::chrono::seconds(120)))
        << gw.err() << ::testing::PrintToString(delivered_now());
    EXPECT_EQ(delivered_now(), std::vector<std::string>{"ok"});
    EXPECT_EQ(gw.err().find("taken in before the last stop"), std::string::npos) << "the update was answered again\n" << gw.err();
    gw.signal(SIGTERM);
    EXPECT_EQ(gw.wait(), 0) << gw.err();
    EXPECT_EQ(delivered_now(), std::vector<std::string>{"ok"});
}

bool process_gone(int pid) { return pid > 0 && !fs::exists(fmt::format("/proc/{}", pid)); }

// A gateway whose every turn takes a minute, its `claude` runs logged to `claude_log`.
Env minute_turns_env(const TempHome& home, std::uint16_t port, const BotApiFake& api, const fs::path& claude_log) {
    auto env = gateway_env(home, port, api.http.base_url(), "60");
    env.emplace_back("FAKE_CLAUDE_LOG", claude_log.string());
    return env;
}

// A reply whose sends the Bot API leaves unanswered is kept before its message counts as answered:
// a kill -9 during the first send's retries loses neither, and the reply goes out once after the
// restart, the message not answered again.
TEST(ChatIntakeProcess, AReplyKilledDuringItsRetriesGoesOutOnceAfterTheRestart) {
    TempHome home;
    BotApiFake api;
    set_up_home(home, TELEGRAM_SETTINGS);
    std::atomic<pid_t> gateway{0};
    // Killed at the first try: well before the retries give up.
    Sends sends(api, [&] {
        if (const pid_t pid = gateway.exchange(0); pid > 0) ::kill(pid, SIGKILL);
    });
    auto& down = sends.down;
    auto delivered_now = [&] { return sends.delivered(); };
    {
        const auto port = free_port();
        Process gw(home.path(), {"gateway"}, gateway_env(home, port, api.http.base_url(), "0"));
        gateway = gw.pid();
        ASSERT_TRUE(healthy(gw, port)) << gw.err();
        api.add_text(7, "hello");
        EXPECT_EQ(gw.wait(std::chrono::seconds(240)), 128 + SIGKILL) << gw.err();
    }
    EXPECT_TRUE(delivered_now().empty());
    down = false;
    const auto port = free_port();
    Process gw(home.path(), {"gateway"}, gateway_env(home, port, api.http.base_url(), "0"));
    ASSERT_TRUE(wait_for([&] { return !delivered_now().empty(); }, std::chrono::seconds(120))) << gw.err();
    // Answered again it would show a second reply, which comes at once with the fake's "0" turn.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(delivered_now(), std::vector<std::string>{"ok"}) << gw.err();
    gw.signal(SIGTERM);
    EXPECT_EQ(gw.wait(), 0) << gw.err();
}

// A turn cut by a kill -9 is run again after the restart, and the conversation keeps the user's
// message once.
TEST(ChatIntakeProcess, ATurnRunAgainAfterAKillStoresItsMessageOnce) {
    TempHome home;
    BotApiFake api;
    set_up_home(home, TELEGRAM_SETTINGS);
    const auto claude_log = home.path() / "claude.log";
    {
        const auto port = free_port();
        Process gw(home.path(), {"gateway"}, minute_turns_env(home, port, api, claude_log));
        ASSERT_TRUE(healthy(gw, port)) << gw.err();
        api.add_text(7, "remember the blue door");
        ASSERT_TRUE(wait_for([&] { return slurp(claude_log).find("remember the blue door") != std::string::npos; }, std::chrono::seconds(120)))
            << gw.err();
        gw.signal(SIGKILL);
        gw.wait();
    }
    EXPECT_EQ(api.answered_chats(), 0u);
    {
        const auto port = free_port();
        Process gw(home.path(), {"gateway"}, gateway_env(home, port, api.http.base_url(), "0"));
        ASSERT_TRUE(wait_for([&] { return api.answered_chats() == 1; }, std::chrono::seconds(120))) << gw.err();
        gw.signal(SIGTERM);
        EXPECT_EQ(gw.wait(), 0) << gw.err();
    }
    auto db = vellomar::core::Db::open(home.path() / "sessions.db");
    ASSERT_TRUE(db);
    auto st = db->prepare("SELECT role, COUNT(*) FROM session_messages WHERE content LIKE '%remember the blue door%' GROUP BY role");
    ASSERT_TRUE(st);
    std::map<std::string, std::int64_t> stored;
    for (auto row = st->step(); row && *row; row = st->step()) stored[st->column_opt_text(0).value_or("")] = st->column_int(1);
    std::string rows;
    auto all = db->prepare("SELECT id, role, timestamp, content FROM session_messages ORDER BY id");
    ASSERT_TRUE(all);
    for (auto row = all->step(); row && *row; row = all->step())
        rows += fmt::format("{} {} {} {}\n", all->column_int(0), all->column_opt_text(1).value_or(""), all->column_opt_text(2).value_or(""),
                            all->column_opt_text(3).value_or(""));
    EXPECT_EQ(stored["user"], 1) << "the user's message stored once:\n" << rows;
}

const std::string STOPPED_7 = "🛑 Agent stopped in scope: telegram:7";

// A stop word sent while a long turn runs is answered at once, beside the chat's queue: the
// turn's `claude` ends, nothing of the turn is ever sent, the message that waited behind it is
// dropped with one notice, and the chat stays halted (no model is asked) until it is resumed.
// Each word is acted on once: one audit line for the stop, one for the resume.
TEST(ChatIntakeProcess, ATelegramStopEndsTheRunningTurnAndNothingOfItIsSent) {
    TempHome home;
    BotApiFake api;
    set_up_home(home, TELEGRAM_SETTINGS);
    const auto port = free_port();
    const auto claude_log = home.path() / "claude.log";
    Process gw(home.path(), {"gateway"}, minute_turns_env(home, port, api, claude_log));
    ASSERT_TRUE(healthy(gw, port)) << gw.err();

    api.add_text(7, "think it over for a minute");
    ASSERT_TRUE(wait_for([&] { return print_runs(claude_log).size() == 1; }, std::chrono::seconds(120))) << gw.err();
    const int turn_pid = print_runs(claude_log).front();
    api.add_text(7, "and then this");
    api.add_text(7, "!STOP");
    ASSERT_TRUE(wait_for([&] { return api.texts_to(7).size() >= 2; }, std::chrono::seconds(60))) << gw.err();
    EXPECT_EQ(api.texts_to(7), (std::vector<std::string>{STOPPED_7, "🛑 1 waiting message was dropped; it will not be answered."}));
    EXPECT_TRUE(wait_for([&] { return process_gone(turn_pid); }, std::chrono::seconds(30))) << "the stopped turn's claude still runs";

    // Halted: answered without a model; then resumed.
    api.add_text(7, "are you there?");
    ASSERT_TRUE(wait_for([&] { return api.texts_to(7).size() >= 3; }, std::chrono::seconds(60))) << gw.err();
    EXPECT_EQ(api.texts_to(7)[2], "服務已暫停。如需恢復請聯繫管理員。");
    api.add_text(7, "!RESUME");
    ASSERT_TRUE(wait_for([&] { return api.texts_to(7).size() >= 4; }, std::chrono::seconds(60))) << gw.err();
    EXPECT_NE(api.texts_to(7)[3].find("resumed"), std::string::npos) << api.texts_to(7)[3];
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(api.texts_to(7).size(), 4u) << ::testing::PrintToString(api.texts_to(7));
    EXPECT_EQ(print_runs(claude_log).size(), 1u) << "a dropped or halted message reached the model";
    const auto audit = slurp(home.path() / "security_audit.jsonl");
    EXPECT_EQ(count_of(audit, R"("action":"stop")"), 1u) << audit;
    EXPECT_EQ(count_of(audit, R"("action":"resume")"), 1u) << audit;
    gw.signal(SIGTERM);
    EXPECT_EQ(gw.wait(), 0) << gw.err();
    EXPECT_EQ(api.texts_to(7).size(), 4u) << ::testing::PrintToString(api.texts_to(7));
}

// The same on Discord: the stop is answered while the turn runs, and the turn never answers.
TEST(ChatIntakeProcess, ADiscordStopEndsTheRunningTurnAndNothingOfItIsSent) {
    namespace fake = vellomar::test::discord_fake;
    TempHome home;
    set_up_home(home, "[channels]\ndiscord_bot_token = \"dtok\"\n");
    fake::LiveService discord;
    auto& rest = discord.rest;
    auto contents = [&] {
        std::vector<std::string> out;
        for (const auto& r : rest.requests())
            if (r.method == "POST" && r.path() == "/api/v10/channels/301/messages") {
                const auto body = json::parse(r.body, nullptr, false);
                std::string text = body.is_object() ? body.value("content", "") : "";
                if (text.empty() && body.is_object() && body.contains("embeds") && !body["embeds"].empty())
                    text = body["embeds"][0].value("description", "");
                out.push_back(text);
            }
        return out;
    };
    const auto claude_log = home.path() / "claude.log";
    const auto port = free_port();
    Process gw(home.path(), {"gateway"},
               {{"VELLOMAR_PORT", std::to_string(port)}, {"PATH", search_path()}, {"HOME", home.path().string()},
                {"VELLOMAR_DISCORD_API_BASE", rest.base_url()}, {"FAKE_CLAUDE_SLEEP", "60"},
                {"FAKE_CLAUDE_LOG", claude_log.string()}});
    ASSERT_TRUE(wait_for([&] { return discord.connected(); }, std::chrono::seconds(120))) << gw.err();
    auto message = [](const char* id, const char* text) {
        return json{{"id", id}, {"channel_id", "301"}, {"content", text}, {"author", {{"id", "42"}, {"username", "ann"}}}};
    };
    discord.send(message("500", "think it over for a minute"));
    ASSERT_TRUE(wait_for([&] { return print_runs(claude_log).size() == 1; }, std::chrono::seconds(120))) << gw.err();
    const int turn_pid = print_runs(claude_log).front();
    discord.send(message("501", "!STOP"));
    ASSERT_TRUE(wait_for([&] { return !contents().empty(); }, std::chrono::seconds(60))) << gw.err();
    EXPECT_NE(contents().front().find("Agent stopped"), std::string::npos) << ::testing::PrintToString(contents());
    EXPECT_TRUE(wait_for([&] { return process_gone(turn_pid); }, std::chrono::seconds(30))) << "the stopped turn's claude still runs";
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(contents().size(), 1u) << ::testing::PrintToString(contents());
    gw.signal(SIGTERM);
    EXPECT_EQ(gw.wait(), 0) << gw.err();
    EXPECT_EQ(contents().size(), 1u) << ::testing::PrintToString(contents());
}

// The closing note's stop figures: 20 stops, each during a 60 s turn, from the stop's arrival at
// the Bot API fake's poll to the child's end and to the "stopped" notice.
TEST(ChatIntakeProcess, FiguresForTwentyStops) {
    if (!std::getenv("VELLOMAR_STOP_FIGURES")) GTEST_SKIP() << "set VELLOMAR_STOP_FIGURES=1 for the figure run";
    TempHome home;
    BotApiFake api;
    set_up_home(home, TELEGRAM_SETTINGS);
    const auto port = free_port();
    const auto claude_log = home.path() / "claude.log";
    Process gw(home.path(), {"gateway"}, minute_turns_env(home, port, api, claude_log));
    ASSERT_TRUE(healthy(gw, port)) << gw.err();
    std::vector<double> to_end, to_notice;
    for (int i = 0; i < 20; ++i) {
        const std::int64_t chat = 1000 + i;
        api.add_text(chat, "think it over for a minute");
        ASSERT_TRUE(wait_for([&] { return print_runs(claude_log).size() == static_cast<std::size_t>(i + 1); }, std::chrono::seconds(120)));
        const int pid = print_runs(claude_log).back();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const auto polls_before = api.polls().size();
        api.add_text(chat, "!STOP");
        // The stop arrives with the next poll's answer: the fake's long poll wakes on the update.
        while (api.polls().size() == polls_before) std::this_thread::sleep_for(std::chrono::microseconds(200));
        const auto arrived = Clock::now();
        std::optional<double> ended, noticed;
        while ((!ended || !noticed) && Clock::now() - arrived < std::chrono::seconds(60)) {
            const auto at = std::chrono::duration<double, std::milli>(Clock::now() - arrived).count();
            if (!ended && process_gone(pid)) ended = at;
            if (!noticed && !api.texts_to(chat).empty()) noticed = at;
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        ASSERT_TRUE(ended && noticed);
        to_end.push_back(*ended);
        to_notice.push_back(*noticed);
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));
    std::size_t late = 0;
    for (int i = 0; i < 20; ++i) late += api.texts_to(1000 + i).size() - 1;
    auto report = [](const char* what, std::vector<double> v) {
        std::sort(v.begin(), v.end());
        std::printf("%s: p50 %.0f ms, max %.0f ms\n", what, v[v.size() / 2], v.back());
    };
    report("stop to the child's end", to_end);
    report("stop to the stopped notice", to_notice);
    std::printf("texts of the stopped turns sent: %zu\n", late);
    std::fflush(stdout);
    EXPECT_EQ(late, 0u);
    gw.signal(SIGTERM);
    gw.wait();
}

// The closing note's figures: 200 users writing at once to a gateway whose `claude` takes 1 s a
// turn, once straight through and once with a kill -9 at 10 s.
TEST(ChatIntakeProcess, FiguresForTwoHundredUsers) {
    if (!std::getenv("VELLOMAR_INTAKE_FIGURES")) GTEST_SKIP() << "set VELLOMAR_INTAKE_FIGURES=1 for the figure run";
    constexpr int USERS = 200;
    for (const bool kill_at_10s : {false, true}) {
        TempHome home;
        BotApiFake api;
        set_up_home(home, TELEGRAM_SETTINGS);
        const auto port = free_port();
        auto env = gateway_env(home, port, api.http.base_url(), "1");
        auto gw = std::make_unique<Process>(home.path(), std::vector<std::string>{"gateway"}, env);
        ASSERT_TRUE(healthy(*gw, port)) << gw->err();
        const auto start = Clock::now();
        for (int u = 0; u < USERS; ++u) api.add_text(1000 + u, "hello");
        std::size_t peak_rss = 0;
        auto sample_rss = [&](Process& p) {
            std::ifstream status(fmt::format("/proc/{}/status", p.pid()));
            for (std::string line; std::getline(status, line);)
                if (line.starts_with("VmRSS:")) peak_rss = std::max<std::size_t>(peak_rss, std::strtoul(line.c_str() + 6, nullptr, 10));
        };
        bool killed = false;
        while (api.answered_chats() < USERS && Clock::now() - start < std::chrono::seconds(180)) {
            sample_rss(*gw);
            if (kill_at_10s && !killed && Clock::now() - start >= std::chrono::seconds(10)) {
                std::printf("at the kill: %zu answered\n", api.answered_chats());
                std::fflush(stdout);
                gw->signal(SIGKILL);
                gw->wait();
                const auto again = free_port();
                env[0].second = std::to_string(again);
                gw = std::make_unique<Process>(home.path(), std::vector<std::string>{"gateway"}, env);
                killed = true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        const auto took = std::chrono::duration<double>(Clock::now() - start).count();
        std::this_thread::sleep_for(std::chrono::seconds(3));
        int twice = 0;
        for (const auto& [chat, n] : api.answers()) twice += n > 1;
        // The poll interval while turns run: the gaps between getUpdates during the run.
        double widest = 0;
        std::size_t polls = 0;
        const auto times = api.polls();
        for (std::size_t i = 1; i < times.size(); ++i) {
            if (times[i] < start || times[i] > start + std::chrono::duration<double>(took)) continue;
            ++polls;
            widest = std::max(widest, std::chrono::duration<double>(times[i] - times[i - 1]).count());
        }
        std::printf("%s: %zu of %d answered in %.1f s, %d answered twice; %zu polls during the run, widest gap %.2f s; "
                    "peak RSS %zu kB\n",
                    kill_at_10s ? "kill -9 at 10 s" : "straight", api.answered_chats(), USERS, took, twice, polls, widest,
                    peak_rss);
        std::fflush(stdout);
        EXPECT_EQ(api.answered_chats(), static_cast<std::size_t>(USERS));
        EXPECT_EQ(twice, 0);
        gw->signal(SIGTERM);
        gw->wait();
    }
}

}  // namespace
