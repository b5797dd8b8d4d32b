// A Telegram message asking to click on the notes window and type into it, sent to an agent
// with computer use on in native mode, drives the X display the gateway was started on: the
// pointer moves, the text reaches the window, the chat follows the session and gets its summary,
// and the audit trail holds chained lines with the typed text redacted.
#include "core/digest.hpp"
#include "fakes/discord_gateway_fake.hpp"
#include "fakes/fake_http_server.hpp"
#include "fakes/messages_api_fake.hpp"
#include "gateway_assembly/gateway_process.hpp"
#include "gateway_computer_use/xvfb.hpp"

#include <nlohmann/json.hpp>

#include <fstream>
#include <mutex>

namespace {

using namespace gatest;
using nlohmann::json;
using vellomar::test::FakeHttpServer;
using vellomar::test::FakeResponse;
using vellomar::test::SeenRequest;
using vellomar::test::TempHome;

constexpr const char* CU_TOKEN = "T0K";
constexpr std::int64_t CU_CHAT = 4242;

std::string cu_bot_path(std::string_view method) { return fmt::format("/bot{}/{}", CU_TOKEN, method); }

// The Bot API: one text message to hand out, then empty polls; every text and photo kept.
class CuBotApi {
public:
    explicit CuBotApi(std::string text) {
        http.on(cu_bot_path("getMe"), FakeResponse{200, R"({"ok":true,"result":{"id":1,"username":"vbot"}})"});
        http.on(cu_bot_path("setMyCommands"), FakeResponse{200, R"({"ok":true,"result":true})"});
        http.on(cu_bot_path("sendMessage"), [this](const SeenRequest& r) {
            const auto body = json::parse(r.body, nullptr, false);
            std::lock_guard lock(mu_);
            if (body.is_object()) texts_.push_back(body.value("text", ""));
            // A question with buttons: somebody else in the chat presses yes first, then the
            // user who asked.
            if (body.is_object() && body.contains("reply_markup") && body.dump().find("vellomar:confirm:yes") != std::string::npos) {
                for (std::int64_t from : {std::int64_t{999}, CU_CHAT}) {
                    const auto id = next_id_++;
                    updates_.emplace_back(id, json{{"update_id", id},
                                                   {"callback_query",
                                                    {{"id", "cb" + std::to_string(id)},
                                                     {"from", {{"id", from}}},
                                                     {"data", "vellomar:confirm:yes"},
                                                     {"message", {{"message_id", 9}, {"chat", {{"id", CU_CHAT}, {"type", "private"}}}}}}}});
                }
            }
            return FakeResponse{200, R"({"ok":true,"result":{"message_id":9}})"};
        });
        http.on(cu_bot_path("sendPhoto"), [this](const SeenRequest& r) {
            std::lock_guard lock(mu_);
            for (const auto& part : r.parts())
                if (part.name == "caption") captions_.push_back(part.body);
            return FakeResponse{200, R"({"ok":true,"result":{"message_id":10}})"};
        });
        http.on(cu_bot_path("answerCallbackQuery"), FakeResponse{200, R"({"ok":true,"result":true})"});
        updates_.emplace_back(1, json{{"update_id", 1},
                                      {"message",
                                       {{"message_id", 1},
                                        {"chat", {{"id", CU_CHAT}, {"type", "private"}}},
                                        {"from", {{"id", CU_CHAT}}},
                                        {"text", std::move(text)}}}});
        http.on(cu_bot_path("getUpdates"), [this](const SeenRequest& r) {
            std::int64_t offset = 0;
            if (auto at = r.target.find("offset="); at != std::string::npos) offset = std::atoll(r.target.c_str() + at + 7);
            // As the service does: presses come only to a bot that asks for them.
            const bool presses = r.target.find("callback_query") != std::string::npos;
            json result = json::array();
            {
                std::lock_guard lock(mu_);
                for (const auto& [id, update] : updates_)
                    if (id >= offset && (presses || !update.contains("callback_query"))) result.push_back(update);
            }
            if (result.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
            return FakeResponse{200, json{{"ok", true}, {"result", result}}.dump()};
        });
    }
    std::vector<std::string> texts() const {
        std::lock_guard lock(mu_);
        return texts_;
    }
    std::vector<std::string> captions() const {
        std::lock_guard lock(mu_);
        return captions_;
    }
    bool said(std::string_view text) const {
        auto all = texts();
        return std::find(all.begin(), all.end(), text) != all.end();
    }
    FakeHttpServer http;

private:
    mutable std::mutex mu_;
    std::vector<std::string> texts_;
    std::vector<std::string> captions_;
    std::vector<std::pair<std::int64_t, json>> updates_;
    std::int64_t next_id_ = 2;
};

template <class Pred>
bool cu_wait_for(Pred pred, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return pred();
}

// A home whose main agent uses computer use on the host's display, with the test bot's token
// (`channels`: the [channels] lines).
void prepare_native_home(const TempHome& home, const std::string& channels = fmt::format("telegram_bot_token = \"{}\"\n", CU_TOKEN)) {
    const auto port = free_port();
    Process first(home.path(), {"gateway"}, {{"VELLOMAR_PORT", std::to_string(port)}, {"HOME", home.path().string()}});
    ASSERT_TRUE(healthy(first, port)) << first.err();
    first.signal(SIGTERM);
    ASSERT_EQ(first.wait(), 0) << first.err();
    std::ofstream(home.path() / "config.toml", std::ios::app) << "\n[channels]\n" << channels;
    auto agent = slurp(home.path() / "agents/nimo/agent.toml");
    ASSERT_NE(agent.find("computer_use = false"), std::string::npos);
    agent.replace(agent.find("computer_use = false"), 20, "computer_use = true");
    agent.replace(agent.find("computer_use_mode = \"container\""), 31, "computer_use_mode = \"native\"");
    std::ofstream(home.path() / "agents/nimo/agent.toml", std::ios::trunc) << agent;
}

// The gateway on that home, driving the display, with the chat service (`service`: its
// base-address variable and the fake's address) and the model at their fakes.
std::unique_ptr<Process> native_gateway(const TempHome& home, const std::string& display,
                                        std::pair<std::string, std::string> service, const FakeHttpServer& model,
                                        std::uint16_t port) {
    const auto fakes = (vellomar::test::build_dir() / "tests" / "fakes").string();
    return std::make_unique<Process>(home.path(), std::vector<std::string>{"gateway"},
                                     Env{{"VELLOMAR_PORT", std::to_string(port)},
                                         {"HOME", home.path().string()},
                                         {"PATH", fakes + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")},
                                         {"DISPLAY", display},
                                         {std::move(service.first), std::move(service.second)},
                                         {"ANTHROPIC_BASE_URL", model.base_url()},
                                         {"ANTHROPIC_API_KEY", "sk-test-key"}});
}

std::unique_ptr<Process> native_gateway(const TempHome& home, const std::string& display, const CuBotApi& bot,
                                        const FakeHttpServer& model, std::uint16_t port) {
    return native_gateway(home, display, {"VELLOMAR_TELEGRAM_API_BASE", bot.http.base_url()}, model, port);
}

// A session that waits in its first step, long enough to be killed there; the model is never
// asked again.
void script_a_session_waiting_in_its_first_step(FakeHttpServer& model, vellomar::test::ComputerUseScript& script) {
    script.add(vellomar::test::computer_use_answer("Waiting for the page.",
                                                   {vellomar::test::computer_tool_use({{"action", "wait"}, {"duration", 300}})}));
    script.install(model, vellomar::test::computer_use_answer("Never asked.", {}));
}

const std::string CUT_SHORT_NOTICE =
    "⚠️ 這則訊息的電腦操作在閘道重新啟動時中斷了。為免重複操作，已做過的步驟不會自動重來；請先查看桌面現況，需要時再傳一次指令。";

// A gateway killed during a session does not run it again after its restart: the update is
// answered with a notice, the desktop gets no action and the model no request.
TEST(ComputerUseProcess, AKilledSessionIsAnsweredWithANoticeAfterTheRestartNotRunAgain) {
    vellomar::test::Xvfb x;
    ASSERT_TRUE(x.display()) << "Xvfb did not start (scripts/install-deps test installs xvfb)";
    TempHome home;
    prepare_native_home(home);
    if (::testing::Test::HasFatalFailure()) return;

    FakeHttpServer model;
    vellomar::test::ComputerUseScript script;
    script_a_session_waiting_in_its_first_step(model, script);
    const std::string request = "click on the notes window";
    CuBotApi bot(request);
    const auto start = [&](std::uint16_t port) { return native_gateway(home, *x.display(), bot, model, port); };
    const auto started_text = "🖥️ 開始電腦操作：" + request;
    {
        const auto port = free_port();
        auto gw = start(port);
        ASSERT_TRUE(healthy(*gw, port)) << gw->err();
        ASSERT_TRUE(cu_wait_for([&] { return bot.said("Waiting for the page.") && script.served() == 1; }, std::chrono::seconds(120)))
            << gw->err();
        gw->signal(SIGKILL);
        gw->wait();
    }
    const auto port = free_port();
    auto gw = start(port);
    ASSERT_TRUE(healthy(*gw, port)) << gw->err();
    ASSERT_TRUE(cu_wait_for([&] { return bot.said(CUT_SHORT_NOTICE); }, std::chrono::seconds(120))) << gw->err();
    EXPECT_EQ(script.served(), 1u) << "the model was asked again";
    const auto texts = bot.texts();
    EXPECT_EQ(std::count(texts.begin(), texts.end(), started_text), 1) << "the session started again";
    gw->signal(SIGTERM);
    EXPECT_EQ(gw->wait(), 0) << gw->err();
}

// The same for a session started from a Discord message: after the kill the gateway gets the
// message again (a replay) and finds it unanswered in its inbox; it answers once, with the notice.
TEST(ComputerUseProcess, ADiscordSessionKilledMidwayIsAnsweredWithANoticeAfterTheRestart) {
    namespace fake = vellomar::test::discord_fake;
    vellomar::test::Xvfb x;
    ASSERT_TRUE(x.display()) << "Xvfb did not start (scripts/install-deps test installs xvfb)";
    TempHome home;
    prepare_native_home(home, "discord_bot_token = \"dtok\"\n");
    if (::testing::Test::HasFatalFailure()) return;

    FakeHttpServer model;
    vellomar::test::ComputerUseScript script;
    script_a_session_waiting_in_its_first_step(model, script);
    const std::string request = "click on the notes window";
    fake::OneMessageService discord(
        json{{"id", "500"}, {"channel_id", "301"}, {"content", request}, {"author", {{"id", "42"}, {"username", "ann"}}}});
    // What the bot wrote into the message's channel.
    auto said = [&] {
        std::vector<std::string> out;
        for (const auto& r : discord.rest.requests()) {
            if (r.method != "POST" || r.path() != "/api/v10/channels/301/messages") continue;
            const auto body = json::parse(r.body, nullptr, false);
            if (body.is_object()) out.push_back(body.value("content", ""));
        }
        return out;
    };
    auto times_said = [&](const std::string& text) {
        const auto all = said();
        return std::count_if(all.begin(), all.end(), [&](const std::string& t) { return t.find(text) != std::string::npos; });
    };
    const auto start = [&](std::uint16_t port) {
        return native_gateway(home, *x.display(), {"VELLOMAR_DISCORD_API_BASE", discord.rest.base_url()}, model, port);
    };
    const auto started_text = "開始電腦操作：" + request;
    {
        const auto port = free_port();
        auto gw = start(port);
        ASSERT_TRUE(healthy(*gw, port)) << gw->err();
        ASSERT_TRUE(cu_wait_for([&] { return times_said("Waiting for the page.") == 1 && script.served() == 1; },
                                std::chrono::seconds(120)))
            << gw->err() << ::testing::PrintToString(said());
        gw->signal(SIGKILL);
        gw->wait();
    }
    const auto port = free_port();
    auto gw = start(port);
    ASSERT_TRUE(healthy(*gw, port)) << gw->err();
    ASSERT_TRUE(cu_wait_for([&] { return times_said(CUT_SHORT_NOTICE) == 1 && discord.connections() == 2; }, std::chrono::seconds(120)))
        << gw->err() << ::testing::PrintToString(said());
    // The replayed message was known already and is not answered a second time.
    ASSERT_TRUE(cu_wait_for([&] { return gw->err().find("message 500 was received before") != std::string::npos; },
                            std::chrono::seconds(60)))
        << gw->err();
    EXPECT_EQ(script.served(), 1u) << "the model was asked again";
    EXPECT_EQ(times_said(started_text), 1) << "the session started again";
    EXPECT_EQ(times_said(CUT_SHORT_NOTICE), 1);
    gw->signal(SIGTERM);
    EXPECT_EQ(gw->wait(), 0) << gw->err();
}

TEST(ComputerUseProcess, ATelegramRequestClicksAndTypesOnTheDisplay) {
    vellomar::test::Xvfb x;
    if (!x.display()) GTEST_SKIP() << "no Xvfb here";
    TempHome home;
    prepare_native_home(home);
    if (::testing::Test::HasFatalFailure()) return;

    vellomar::test::XevWindow notes(*x.display(), "notes", home.path() / "xev.log");
    ASSERT_FALSE(notes.id().empty());

    FakeHttpServer model;
    vellomar::test::ComputerUseScript script;
    script.add(vellomar::test::computer_use_answer(
        "Clicking the notes window.",
        {vellomar::test::computer_tool_use({{"action", "left_click"}, {"coordinate", {300, 200}}}),
         vellomar::test::computer_tool_use({{"action", "type"}, {"text", "hello notes"}}, "toolu_2")}));
    // A card number is a high-risk action: it runs only once the user who asked says yes.
    script.add(vellomar::test::computer_use_answer(
        "Entering the number.", {vellomar::test::computer_tool_use({{"action", "type"}, {"text", "4111 1111 1111 1111"}}, "toolu_3")}));
    script.install(model, vellomar::test::computer_use_answer("Typed into the notes window.", {}));

    const std::string request = "click on the notes window and type into it";
    CuBotApi bot(request);
    const auto port = free_port();
    auto started = native_gateway(home, *x.display(), bot, model, port);
    auto& gw = *started;
    ASSERT_TRUE(healthy(gw, port)) << gw.err();
    ASSERT_TRUE(cu_wait_for([&] { return bot.said("Typed into the notes window."); }, std::chrono::seconds(180)))
        << gw.err();

    // The chat saw the start, the model's words, the picture after the step and the summary.
    EXPECT_TRUE(bot.said("🖥️ 開始電腦操作：" + request));
    EXPECT_TRUE(bot.said("Clicking the notes window."));
    const auto captions = bot.captions();
    EXPECT_NE(std::find(captions.begin(), captions.end(), "📸 操作後"), captions.end());
    EXPECT_EQ(script.served(), 3u);
    // The action in words, the typed card number masked as the audit masks it.
    EXPECT_TRUE(bot.said("⚠️ 高風險操作：輸入文字「[redacted, 19 chars]」\n要繼續嗎？"));
    // The summary reaches the chat once, as the turn's answer.
    const auto all_texts = bot.texts();
    EXPECT_EQ(std::count(all_texts.begin(), all_texts.end(), "Typed into the notes window."), 1);
    EXPECT_NE(gw.err().find("Telegram confirmation button pressed chat=4242 answered=false"), std::string::npos) << "another user's press";
    EXPECT_NE(gw.err().find("Telegram confirmation button pressed chat=4242 answered=true"), std::string::npos);
    const auto asked = model.requests();
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked[0].header("x-api-key"), "sk-test-key");

    // The pointer went where the model clicked, and the text reached the window.
    EXPECT_EQ(vellomar::test::x_run(*x.display(), {"xdotool", "getmouselocation"}).substr(0, 13), "x:300 y:200 s");
    std::string log;
    ASSERT_TRUE(cu_wait_for(
        [&] {
            log = slurp(home.path() / "xev.log");
            return log.find("keysym 0x34, 4)") != std::string::npos;
        },
        std::chrono::seconds(30)));
    for (auto key : {"keysym 0x68, h)", "keysym 0x65, e)", "keysym 0x6e, n)", "keysym 0x20, space)"})
        EXPECT_NE(log.find(key), std::string::npos) << key;

    // Two chained lines; the typed text is not in the trail.
    std::ifstream in(home.path() / "audit/browser/audit.jsonl");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 3u);
    const auto first = json::parse(lines[0]), second = json::parse(lines[1]);
    EXPECT_EQ(first["_prev_hash"], std::string(64, '0'));
    EXPECT_EQ(first["action"], "LeftClick { coordinate: [300, 200] }");
    EXPECT_EQ(first["tier"], "L5b");
    EXPECT_EQ(second["_prev_hash"], vellomar::core::sha256_hex(lines[0]));
    EXPECT_EQ(second["action"], "Type { text: \"[redacted, 11 chars]\" }");
    EXPECT_EQ(second["details"]["text"], "[redacted, 11 chars]");
    EXPECT_EQ(json::parse(lines[2])["action"], "Type { text: \"[redacted, 19 chars]\" }");
    EXPECT_EQ(json::parse(lines[2])["_prev_hash"], vellomar::core::sha256_hex(lines[1]));
    const auto everything = slurp(home.path() / "audit/browser/audit.jsonl") + gw.err() + gw.out();
    EXPECT_EQ(everything.find("hello notes"), std::string::npos) << "typed text in the trail or the log";
    EXPECT_EQ(everything.find("4111 1111"), std::string::npos) << "typed text in the trail or the log";

    gw.signal(SIGTERM);
    EXPECT_EQ(gw.wait(), 0) << gw.err();
}

}  // namespace
