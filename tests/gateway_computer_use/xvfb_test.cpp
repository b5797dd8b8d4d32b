// A native session on a real X server: actions move the pointer and type into the focused
// window, titles come from the window in front, and a password manager's window blacks out the
// whole picture.
#include "core/base64.hpp"
#include "gateway/computer_use/orchestrator.hpp"
#include "gateway_computer_use/fixtures.hpp"
#include "gateway_computer_use/xvfb.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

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

    std::string log;
    for (int i = 0; i < 100; ++i) {
        std::ifstream in(home.path() / "xev.log");
        log.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (log.find("keysym 0x69, i)") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_NE(log.find("KeyPress event"), std::string::npos);
    EXPECT_NE(log.find("keysym 0x68, h)"), std::string::npos) << log.substr(0, 2000);
    EXPECT_NE(log.find("keysym 0x69, i)"), std::string::npos);
    EXPECT_NE(log.find("ButtonPress event"), std::string::npos);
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
