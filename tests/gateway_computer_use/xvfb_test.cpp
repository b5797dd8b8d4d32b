// A native session on a real X server: actions move the pointer and type into the focused
// window, titles come from the window in front, and a password manager's window blacks out the
// whole picture.
#include "core/base64.hpp"
#include "fakes/fake_http_server.hpp"
#include "fakes/messages_api_fake.hpp"
#include "gateway/model/direct_api.hpp"
#include "gateway/computer_use/orchestrator.hpp"
#include "gateway_computer_use/fixtures.hpp"
#include "gateway_computer_use/xvfb.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

namespace vellomar::test::computer_use {
namespace {

namespace a = cu::action;

class NativeDesktop : public ::testing::Test {
protected:
    void SetUp() override {
        if (!x.display()) GTEST_SKIP() << "no Xvfb here";
        env.emplace("DISPLAY", *x.display());
        cu::ComputerUseConfig config;
        config.mode = core::ComputerUseMode::Native;
        o = std::make_unique<cu::ComputerUseOrchestrator>("nova", home.path(), config);
    }
    // A native session run to its end against the Messages API fake `api`: the model answers
    // `steps` in turn, then `last`. No automatic screenshots.
    std::expected<std::string, cu::ComputerUseError> run_session(FakeHttpServer& api, std::vector<FakeResponse> steps, FakeResponse last,
                                                                 RecordingSender& sender) {
        gateway::model::Endpoint endpoint{api.base_url()};
        ComputerUseScript script;
        for (auto& step : steps) script.add(std::move(step));
        script.install(api, std::move(last));
        cu::ComputerUseConfig config;
        config.mode = core::ComputerUseMode::Native;
        config.screenshot_interval = cu::ScreenshotInterval::Never;
        o = std::make_unique<cu::ComputerUseOrchestrator>("nova", home.path(), config, cu::Seams{.endpoint = &endpoint});
        auto work = [&]() -> boost::asio::awaitable<std::expected<std::string, cu::ComputerUseError>> {
            auto started = co_await o->start_session("k", "m");
            if (!started) co_return std::unexpected(started.error());
            co_return co_await o->run_loop("the task", sender);
        };
        return run_on_runtime(work());
    }

    Xvfb x;
    std::optional<ScopedEnv> env;
    TempHome home;
    std::unique_ptr<cu::ComputerUseOrchestrator> o;
};

bool all_black(const cu::RgbaImage& img) {
    for (std::size_t i = 0; i < img.pixels.size(); i += 4)
        if (img.pixels[i] || img.pixels[i + 1] || img.pixels[i + 2]) return false;
    return true;
}

// The window's event log once it holds `text`, or as it is after ten seconds.
std::string xev_log_once_it_holds(const std::filesystem::path& path, std::string_view text) {
    std::string log;
    for (int i = 0; i < 100; ++i) {
        std::ifstream in(path);
        log.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (log.find(text) != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return log;
}

cu::RgbaImage picture(const std::string& screenshot) {
    auto bytes = core::base64_decode(screenshot).value();
    return cu::decode_image(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())).value();
}

TEST_F(NativeDesktop, ThePointerMovesAndTypedTextReachesTheFocusedWindow) {
    XevWindow window(*x.display(), "notes", home.path() / "xev.log");
    ASSERT_FALSE(window.id().empty());
    ASSERT_TRUE(run_on_runtime(o->start_session("k", "m"))) << "native mode starts no container";
    EXPECT_FALSE(o->container());

    ASSERT_TRUE(run_on_runtime(o->execute_action(a::MouseMove{{321, 234}})));
    EXPECT_EQ(x_run(*x.display(), {"xdotool", "getmouselocation"}).substr(0, 13), "x:321 y:234 s");
    ASSERT_TRUE(run_on_runtime(o->execute_action(a::LeftClick{{100, 100}})));
    ASSERT_TRUE(run_on_runtime(o->execute_action(a::Type{"hi"})));
    ASSERT_TRUE(run_on_runtime(o->execute_action(a::Key{"ctrl+shift+f13"}))) << "unknown key parts never fail the action";
    EXPECT_EQ(run_on_runtime(o->get_active_window_title()), "notes");

    const auto log = xev_log_once_it_holds(home.path() / "xev.log", "keysym 0x69, i)");
    EXPECT_NE(log.find("KeyPress event"), std::string::npos);
    EXPECT_NE(log.find("keysym 0x68, h)"), std::string::npos) << log.substr(0, 2000);
    EXPECT_NE(log.find("keysym 0x69, i)"), std::string::npos);
    EXPECT_NE(log.find("ButtonPress event"), std::string::npos);
}

// xdotool's `mousemove --sync` onto the spot the pointer already holds waits out its limit
// (about 15 s) before the click; a session clicks there again at once.
TEST_F(NativeDesktop, ARepeatedClickAtOnePlaceDoesNotWaitForThePointer) {
    XevWindow window(*x.display(), "notes", home.path() / "xev.log");
    ASSERT_FALSE(window.id().empty());
    ASSERT_TRUE(run_on_runtime(o->start_session("k", "m")));
    const std::vector<cu::ComputerAction> again = {a::LeftClick{{300, 200}}, a::LeftClick{{300, 200}}, a::DoubleClick{{300, 200}},
                                                   a::Scroll{{300, 200}, "down", 1}, a::MouseMove{{300, 200}},
                                                   // Off the screen: the pointer stops at its edge, and stays there.
                                                   a::LeftClick{{5000, 200}}, a::LeftClick{{5000, 200}}};
    for (const auto& act : again) {
        const auto start = std::chrono::steady_clock::now();
        auto done = run_on_runtime(o->execute_action(act));
        ASSERT_TRUE(done) << done.error().to_string();
        // Far below the stall even on a loaded machine, far above a click.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << cu::action_text(act, cu::Reveal::Text);
    }
    EXPECT_EQ(x_run(*x.display(), {"xdotool", "getmouselocation"}).substr(0, 14), "x:1279 y:200 s");
    ASSERT_TRUE(run_on_runtime(o->execute_action(a::LeftClick{{300, 200}})));
    EXPECT_EQ(x_run(*x.display(), {"xdotool", "getmouselocation"}).substr(0, 13), "x:300 y:200 s") << "a move that is needed still happens";
    const auto log = xev_log_once_it_holds(home.path() / "xev.log", "button 5");
    std::size_t presses = 0;
    for (auto at = log.find("ButtonPress event"); at != std::string::npos; at = log.find("ButtonPress event", at + 1)) ++presses;
    EXPECT_GE(presses, 5u) << "two clicks, a double click and a wheel step reached the window";
}

// Each native input step reports its own failure; a key that fails never fails the action.
TEST(NativeInput, EachStepReportsItsOwnFailureAndKeysNeverFail) {
    struct Case {
        cu::ComputerAction act;
        std::string failing;  // the xdotool arguments that fail
        std::string want;     // "" for success
    };
    const std::vector<Case> cases = {
        {a::LeftClick{{10, 20}}, "mousemove --sync 10 20", "API error: mouse_move: no pointer"},
        {a::LeftClick{{10, 20}}, "click 1", "API error: click: no pointer"},
        {a::RightClick{{10, 20}}, "click 3", "API error: click: no pointer"},
        {a::DoubleClick{{10, 20}}, "click 1", "API error: click1: no pointer"},
        {a::Scroll{{10, 20}, "up", 2}, "click --repeat 2 4", "API error: scroll: no pointer"},
        {a::MouseMove{{10, 20}}, "mousemove --sync 10 20", "API error: mouse_move: no pointer"},
        {a::Type{"hi"}, "type --clearmodifiers -- hi", "API error: type: no pointer"},
        {a::Key{"ctrl+s"}, "key --clearmodifiers -- Control_L+s", ""},
        {a::Zoom{{0, 0, 20, 40}}, "key -- Control_L+plus", ""},
        {a::Zoom{{0, 0, 20, 40}}, "mousemove --sync 10 20", "API error: mouse_move: no pointer"},
    };
    TempHome home;
    for (const auto& c : cases) {
        auto runner = std::make_shared<FakeRunner>();
        runner->when([&](const Ran& r) { return r.line() == "xdotool " + c.failing; },
                     [](const Ran&) { return FakeRunner::fail("no pointer\n"); });
        cu::ComputerUseConfig config;
        config.mode = core::ComputerUseMode::Native;
        cu::ComputerUseOrchestrator o("nova", home.path(), config,
                                      cu::Seams{.runner = runner,
                                                .native_pointer = [] { return cu::X11Pointer{0, 0, 1280, 800}; }});
        auto done = run_on_runtime(o.execute_action(c.act));
        EXPECT_EQ(done ? std::string() : done.error().to_string(), c.want) << cu::action_text(c.act, cu::Reveal::Text);
    }
    // The second click of a double click fails under its own name.
    auto runner = std::make_shared<FakeRunner>();
    auto clicks = std::make_shared<int>(0);
    runner->when([](const Ran& r) { return r.line() == "xdotool click 1"; },
                 [clicks](const Ran&) { return ++*clicks == 2 ? FakeRunner::fail("gone") : FakeRunner::ok(); });
    cu::ComputerUseConfig config;
    config.mode = core::ComputerUseMode::Native;
    cu::ComputerUseOrchestrator o("nova", home.path(), config,
                                  cu::Seams{.runner = runner, .native_pointer = [] { return cu::X11Pointer{10, 20, 1280, 800}; }});
    auto done = run_on_runtime(o.execute_action(a::DoubleClick{{10, 20}}));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().to_string(), "API error: click2: gone");
    EXPECT_EQ(runner->lines(), (std::vector<std::string>{"xdotool click 1", "xdotool click 1"})) << "the pointer was already there";
}

// On a display whose window manager does not mark the active window (here, none at all) the
// picture is withheld: the model is told why beside it, the chat once, with what would fix it.
TEST_F(NativeDesktop, WithoutAWindowManagerTheModelAndTheChatAreToldWhyTheScreenIsBlack) {
    FakeHttpServer api;
    RecordingSender sender;
    auto result = run_session(api, {computer_use_answer("moving", {computer_tool_use({{"action", "mouse_move"}, {"coordinate", {5, 5}}})})},
                              computer_use_answer("I cannot see the screen.", {}), sender);
    ASSERT_TRUE(result) << result.error().to_string();
    const auto notice = std::string(cu::withheld_notice_for_chat(cu::Withheld::UnreadableTitle));
    EXPECT_NE(notice.find("_NET_ACTIVE_WINDOW"), std::string::npos);
    EXPECT_EQ(sender.count("text: " + notice), 1u);
    const auto asked = api.requests();
    ASSERT_EQ(asked.size(), 2u);
    for (const auto& r : asked) {
        const auto content = nlohmann::json::parse(r.body)["messages"][0]["content"];
        ASSERT_EQ(content.size(), 3u);
        EXPECT_EQ(content[2]["text"], cu::withheld_note_for_model(cu::Withheld::UnreadableTitle));
    }
    // With a window marked active the picture is shown and nothing more is said.
    XevWindow notes(*x.display(), "notes", home.path() / "xev.log");
    ASSERT_FALSE(notes.id().empty());
    ASSERT_TRUE(run_on_runtime(o->start_session("k", "m")));
    ASSERT_TRUE(run_on_runtime(o->capture_masked_screenshot()));
    EXPECT_FALSE(o->last_withheld());
}

// A real terminal named like no terminal (title "root@vm: ~", as xterm-like terminals title
// themselves, and a window class on no list) is still a terminal by what its program is (it holds
// a pseudo-terminal's master side): with terminals blocked, a command typed into it is refused. A
// window that cannot be named at all is asked about before typing.
TEST_F(NativeDesktop, ACommandTypedIntoATerminalIsRefusedWhateverItsTitle) {
    ASSERT_TRUE(core::find_on_path("xterm", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"))
        << "xterm is not installed (scripts/install-deps test installs it)";
    const auto marker = home.path() / "typed-and-ran";
    const pid_t term = ::fork();
    if (term == 0) {
        ::setpgid(0, 0);
        ::setenv("DISPLAY", x.display()->c_str(), 1);
        ::execlp("xterm", "xterm", "-T", "root@vm: ~", "-name", "notepad", "-class", "Notepad", "-geometry", "80x24+0+0", "-e", "sh",
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    struct Reap {
        pid_t pid;
        ~Reap() {
            ::kill(-pid, SIGKILL);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
    } reap{term};
    std::string id;
    for (int i = 0; i < 200 && id.empty(); ++i) {
        id = x_run(*x.display(), {"xdotool", "search", "--name", "^root@vm: ~$"});
        if (auto nl = id.find('\n'); nl != std::string::npos) id = id.substr(0, nl);
        if (id.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_FALSE(id.empty()) << "xterm did not map its window";
    x_run(*x.display(), {"xdotool", "windowfocus", "--sync", id});

    const auto session = [&](RecordingSender& sender) {
        FakeHttpServer api;
        auto result = run_session(api,
                                  {computer_use_answer("Running it.", {computer_tool_use({{"action", "type"}, {"text", "touch " + marker.string()}}),
                                                                       computer_tool_use({{"action", "key"}, {"text", "Return"}}, "toolu_2")})},
                                  computer_use_answer("Done.", {}), sender);
        ASSERT_TRUE(result) << result.error().to_string();
    };

    // Focused but not marked active: the window cannot be named, so typing needs a yes.
    RecordingSender unnamed;
    session(unnamed);
    const auto typed_words = "輸入文字「[redacted, " + std::to_string(("touch " + marker.string()).size()) + " chars]」";
    EXPECT_EQ(unnamed.count("ask: ⚠️ 高風險操作：" + typed_words + "\n要繼續嗎？"), 1u);
    EXPECT_EQ(unnamed.count("ask: ⚠️ 高風險操作：按鍵 Return\n要繼續嗎？"), 1u);

    // Marked active: its program holds a terminal, and typing into it is refused, saying why.
    x_run(*x.display(), {"xprop", "-root", "-f", "_NET_SUPPORTED", "32a", "-set", "_NET_SUPPORTED", "_NET_ACTIVE_WINDOW"});
    x_run(*x.display(), {"xprop", "-root", "-f", "_NET_ACTIVE_WINDOW", "32x", "-set", "_NET_ACTIVE_WINDOW", id});
    EXPECT_EQ(run_on_runtime(o->get_active_window_title()), "root@vm: ~");
    RecordingSender named;
    session(named);
    const std::string rule = "🚫 操作被 安全規則（blocked_actions \"terminal\": the window's program runs a terminal） 阻擋：";
    EXPECT_EQ(named.count("text: " + rule + typed_words), 1u);
    EXPECT_EQ(named.count("text: " + rule + "按鍵 Return"), 1u);
    // The shell runs what reaches it in order: once a command typed after the session has run,
    // one the session typed would have run before it.
    const auto sentinel = home.path() / "sentinel";
    // Without a window manager the keyboard's focus can fall back to the window under the
    // pointer; the terminal takes it again before the test types.
    x_run(*x.display(), {"xdotool", "windowfocus", "--sync", id});
    x_run(*x.display(), {"xdotool", "type", "--", "touch " + sentinel.string() + "\n"});
    for (int i = 0; i < 300 && !std::filesystem::exists(sentinel); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(std::filesystem::exists(sentinel)) << "the terminal takes no typing";
    EXPECT_FALSE(std::filesystem::exists(marker)) << "the command the session typed ran";
}

TEST_F(NativeDesktop, APasswordManagersWindowOrAnUnreadableTitleBlacksOutThePicture) {
    ASSERT_TRUE(run_on_runtime(o->start_session("k", "m")));
    // No active window: the title cannot be read, so nothing of the screen may leave.
    auto unknown = run_on_runtime(o->capture_masked_screenshot());
    ASSERT_TRUE(unknown) << unknown.error().to_string();
    EXPECT_TRUE(all_black(picture(*unknown)));
    {
        XevWindow notes(*x.display(), "notes", home.path() / "xev1.log");
        ASSERT_FALSE(notes.id().empty());
        auto plain = run_on_runtime(o->capture_masked_screenshot());
        ASSERT_TRUE(plain);
        const auto img = picture(*plain);
        EXPECT_EQ(img.width, 1280u);
        EXPECT_EQ(img.height, 800u);
        EXPECT_FALSE(all_black(img));
    }
    XevWindow vault(*x.display(), "BitWarden - my vault", home.path() / "xev2.log");
    ASSERT_FALSE(vault.id().empty());
    auto masked = run_on_runtime(o->capture_masked_screenshot());
    ASSERT_TRUE(masked);
    const auto img = picture(*masked);
    EXPECT_EQ(img.width, 1280u);
    EXPECT_TRUE(all_black(img));
}

}  // namespace
}  // namespace vellomar::test::computer_use
