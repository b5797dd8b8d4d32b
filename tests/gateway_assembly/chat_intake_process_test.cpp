// The chat bots of a running gateway take messages in, then answer them: a Telegram batch that
// does not read is passed and the next message answered, many chats at once are each answered
// once, and a `kill -9` in the middle loses and repeats nothing after the restart; a LINE body
// posted twice is answered once.
//
// With VELLOMAR_INTAKE_FIGURES=1 the figure run of the closing note runs too (200 users, a 1 s
// `claude`, a kill at 10 s), against the binary named by VELLOMAR_FIGURES_BIN when set.
#include "core/base64.hpp"
#include "core/digest.hpp"
#include "fakes/discord_gateway_fake.hpp"
#include "fakes/fake_http_server.hpp"
#include "fakes/telegram_bot_api_fake.hpp"
#include "gateway_assembly/gateway_process.hpp"

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>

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
    for (const auto& [chat, n] : api.answers()) EXPECT_EQ(n, 1) << "chat " << chat;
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
    auto env = gateway_env(home, port, api.http.base_url(), "6");
    env.emplace_back("VELLOMAR_AUTH_TOKEN", "dash-t0ken");
    Process gw(home.path(), {"gateway"}, env);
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

    gw.signal(SIGTERM);
    EXPECT_EQ(gw.wait(), 0) << gw.err();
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

// A reply the Bot API never answered survives a kill -9: it waits in an owner-only outbox under
// the home, goes out on the first good poll after the restart (its update is not answered again),
// and leaves the outbox empty.
TEST(ChatIntakeProcess, AKeptTelegramReplySurvivesAKillAndGoesOutAfterTheRestart) {
    TempHome home;
    BotApiFake api;
    set_up_home(home, TELEGRAM_SETTINGS);
    std::atomic<bool> down{true};
    std::mutex mu;
    std::vector<std::string> delivered;
    api.http.on(api.path("sendMessage"), [&](const SeenRequest& r) {
        if (down) return FakeResponse{.hang_up = true};
        const auto body = json::parse(r.body, nullptr, false);
        std::lock_guard lock(mu);
        if (body.is_object()) delivered.push_back(body.value("text", ""));
        return FakeResponse{200, R"({"ok":true,"result":{}})"};
    });
    auto delivered_now = [&] {
        std::lock_guard lock(mu);
        return delivered;
    };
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
        ASSERT_TRUE(wait_for([&] { return !outbox_files().empty(); }, std::chrono::seconds(120))) << gw.err();
        EXPECT_NE(gw.err().find("Telegram send error: "), std::string::npos) << gw.err();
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
