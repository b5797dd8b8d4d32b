// A container-mode session in a real container: the orchestrator starts the desktop image in
// Podman through the engine's API (no `docker` program on PATH), clicks and types on its X
// display, masks the region its browser reports when masking is asked, sends the model pictures it
// can see under the default settings, and removes the container when the session stops. Skipped
// only where Podman, runc, busybox or Xvfb is missing.
#include "core/base64.hpp"
#include "fakes/fake_http_server.hpp"
#include "fakes/messages_api_fake.hpp"
#include "gateway/model/direct_api.hpp"
#include "core/subprocess.hpp"
#include "gateway/computer_use/orchestrator.hpp"
#include "gateway_computer_use/fixtures.hpp"
#include "support/desktop_image.hpp"
#include "support/podman.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace vellomar::test::computer_use {
namespace {

namespace a = cu::action;

std::string env_path() {
    const char* p = std::getenv("PATH");
    return p ? p : "/usr/local/bin:/usr/bin:/bin";
}

// PATH without any folder that holds a `docker` program: the session must not need one.
std::string path_without_docker() {
    std::string kept, rest = env_path();
    for (std::size_t at = 0; at <= rest.size();) {
        const auto colon = std::min(rest.find(':', at), rest.size());
        const auto dir = rest.substr(at, colon - at);
        std::error_code ec;
        if (!dir.empty() && !std::filesystem::exists(std::filesystem::path(dir) / "docker", ec)) kept += (kept.empty() ? "" : ":") + dir;
        at = colon + 1;
    }
    return kept;
}

class PodmanDesktop : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (auto reason = PodmanService::unavailable_reason()) {
            skip_ = *reason;
            return;
        }
        if (!core::find_on_path("Xvfb", env_path())) {
            skip_ = "Xvfb is not installed (scripts/install-deps test installs xvfb)";
            return;
        }
        std::string why;
        service_ = PodmanService::shared(why);
        if (!service_) {
            failure_ = "Podman is installed but unusable: " + why;
            return;
        }
        if (!import_desktop_image(*service_, why)) failure_ = "the desktop image could not be built: " + why;
    }

    void SetUp() override {
        if (!skip_.empty()) GTEST_SKIP() << "real-container desktop skipped: " << skip_;
        if (!failure_.empty()) FAIL() << failure_;
        path_.emplace("PATH", path_without_docker());
        ASSERT_FALSE(core::find_on_path("docker", path_without_docker()));
        cu::ComputerUseConfig masked;
        masked.masking_selectors = {"[data-sensitive]"};
        o_ = std::make_unique<cu::ComputerUseOrchestrator>("nova", home_.path(), masked);
    }

    // A test that failed half-way still removes its container here, rather than leaving it to
    // the detached clean-up of a discarded orchestrator, which the end of the process may cut off.
    void TearDown() override {
        if (o_ && o_->container()) run_on_runtime(o_->stop_session());
    }

    bool exists(const std::string& name) const {
        const auto names = service_->container_names();
        return std::find(names.begin(), names.end(), name) != names.end();
    }

    // A program run in the container, its standard output apart from its standard error (a
    // picture must not pick up a warning).
    static cu::RunOutput in_container(const std::string& name, std::vector<std::string> argv) {
        auto out = run_on_runtime(cu::engine_desktops()->exec(name, std::move(argv), cu::RunLimits{std::chrono::seconds(60), 32 * 1024 * 1024}));
        return out ? *out : cu::RunOutput{std::nullopt, {}, out.error()};
    }

    static inline PodmanService* service_ = nullptr;
    static inline std::string skip_, failure_;
    std::optional<ScopedEnv> path_;
    TempHome home_;
    std::unique_ptr<cu::ComputerUseOrchestrator> o_;
};

cu::RgbaImage pixels_of_png(std::string_view png) {
    auto image = cu::decode_image(png);
    EXPECT_TRUE(image) << (image ? std::string() : image.error());
    return image ? *image : cu::RgbaImage{};
}

bool in_region(std::uint32_t x, std::uint32_t y, const std::array<std::uint32_t, 4>& r) {
    return x >= r[0] && x < r[0] + r[2] && y >= r[1] && y < r[1] + r[3];
}

TEST_F(PodmanDesktop, ASessionClicksAndTypesOnTheDisplayMasksTheReportedRegionAndRemovesItsContainer) {
    auto& o = *o_;
    ASSERT_EQ(o.config().image, DESKTOP_IMAGE);
    auto started = run_on_runtime(o.start_session("sk-test", "claude-test"));
    ASSERT_TRUE(started) << started.error().to_string();
    ASSERT_TRUE(o.container());
    const auto name = *o.container();
    EXPECT_TRUE(exists(name));

    // The click lands where it was asked, on the window in front.
    const auto [wx, wy, ww, wh] = DESKTOP_WINDOW;
    const std::uint32_t cx = wx + ww / 2, cy = wy + wh / 2;
    auto clicked = run_on_runtime(o.execute_action(a::LeftClick{{cx, cy}}));
    ASSERT_TRUE(clicked) << clicked.error().to_string();
    const auto location = in_container(name, {"xdotool", "getmouselocation"});
    ASSERT_TRUE(location.success()) << location.stderr_text;
    EXPECT_TRUE(location.stdout_text.starts_with("x:" + std::to_string(cx) + " y:" + std::to_string(cy) + " "))
        << location.stdout_text;
    // A click where the pointer already is does not wait out xdotool's --sync (about 15 s).
    const auto again = std::chrono::steady_clock::now();
    auto repeated = run_on_runtime(o.execute_action(a::LeftClick{{cx, cy}}));
    ASSERT_TRUE(repeated) << repeated.error().to_string();
    EXPECT_LT(std::chrono::steady_clock::now() - again, std::chrono::seconds(5));
    // Typed text and keys reach it too, through the keyboard map Xvfb compiled in the image.
    auto typed = run_on_runtime(o.execute_action(a::Type{"hi"}));
    ASSERT_TRUE(typed) << typed.error().to_string();
    auto pressed = run_on_runtime(o.execute_action(a::Key{"Return"}));
    ASSERT_TRUE(pressed) << pressed.error().to_string();
    std::string events;
    for (int i = 0; i < 120 && events.find("keysym 0xff0d, Return)") == std::string::npos; ++i) {
        if (i) std::this_thread::sleep_for(std::chrono::milliseconds(500));
        events = in_container(name, {"cat", "/tmp/xev.log"}).stdout_text;
    }
    EXPECT_NE(events.find("ButtonPress event"), std::string::npos) << "the window got no click";
    EXPECT_NE(events.find("keysym 0x68, h)"), std::string::npos) << events.substr(0, 2000);
    EXPECT_NE(events.find("keysym 0x69, i)"), std::string::npos);
    EXPECT_NE(events.find("keysym 0xff0d, Return)"), std::string::npos);
    EXPECT_EQ(run_on_runtime(o.get_active_window_title()), "notes");

    // The region the browser reports is black in the picture that leaves; the rest is the
    // screen as captured, which is white there (Xvfb -wr), so the mask is what made it black.
    auto shot = run_on_runtime(o.capture_masked_screenshot());
    ASSERT_TRUE(shot) << shot.error().to_string();
    const auto bytes = core::base64_decode(*shot).value();
    const auto masked = pixels_of_png(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    const auto raw_file = in_container(name, {"cat", "/tmp/screen.png"});
    ASSERT_TRUE(raw_file.success()) << raw_file.stderr_text;
    const auto raw = pixels_of_png(raw_file.stdout_text);
    ASSERT_EQ(masked.width, 1280u);
    ASSERT_EQ(masked.height, 800u);
    ASSERT_EQ(raw.width, masked.width);
    ASSERT_EQ(raw.height, masked.height);
    std::size_t region_black = 0, region_raw_black = 0, outside_changed = 0, outside_lit = 0, region_pixels = 0;
    for (std::uint32_t y = 0; y < masked.height; ++y)
        for (std::uint32_t x = 0; x < masked.width; ++x) {
            const auto i = (std::size_t{y} * masked.width + x) * 4;
            const bool black = !masked.pixels[i] && !masked.pixels[i + 1] && !masked.pixels[i + 2];
            const bool raw_black = !raw.pixels[i] && !raw.pixels[i + 1] && !raw.pixels[i + 2];
            if (in_region(x, y, DESKTOP_REGION)) {
                ++region_pixels;
                region_black += black && masked.pixels[i + 3] == 255;
                region_raw_black += raw_black;
            } else {
                outside_changed += !std::equal(&masked.pixels[i], &masked.pixels[i] + 3, &raw.pixels[i]);
                outside_lit += !black;
            }
        }
    EXPECT_EQ(region_black, region_pixels) << "pixels of the region left unmasked";
    EXPECT_EQ(region_raw_black, 0u) << "the captured screen was already black where the region is";
    EXPECT_EQ(outside_changed, 0u) << "pixels outside the region changed";
    EXPECT_GT(outside_lit, std::size_t{masked.width} * masked.height / 2) << "the rest of the picture is not the screen";

    // Stopping removes the container; nothing is left for the discard clean-up.
    run_on_runtime(o.stop_session());
    EXPECT_FALSE(o.container());
    EXPECT_FALSE(exists(name)) << name << " is still there";
}

// Under the settings an agent gets by default, the model sees the screen: every picture it is
// sent shows the desktop, not a black mask, and its click is done rather than refused.
TEST_F(PodmanDesktop, UnderDefaultSettingsTheModelSeesTheScreenAndItsActionsRun) {
    FakeHttpServer api;
    gateway::model::Endpoint endpoint{api.base_url()};
    ComputerUseScript script;
    const auto [wx, wy, ww, wh] = DESKTOP_WINDOW;
    script.add(computer_use_answer("clicking", {computer_tool_use({{"action", "left_click"}, {"coordinate", {wx + ww / 2, wy + wh / 2}}})}));
    script.install(api, computer_use_answer("all done", {}));
    auto config = cu::build_config(core::CapabilitiesConfig{}, std::nullopt);
    ASSERT_TRUE(config) << config.error();
    config->image = std::string(DESKTOP_IMAGE);
    cu::ComputerUseOrchestrator o("nova", home_.path(), *config, cu::Seams{.endpoint = &endpoint});
    RecordingSender sender;
    auto work = [](cu::ComputerUseOrchestrator& o, RecordingSender& sender) -> boost::asio::awaitable<std::expected<std::string, cu::ComputerUseError>> {
        auto started = co_await o.start_session("sk-test", "claude-test");
        if (!started) co_return std::unexpected(started.error());
        auto result = co_await o.run_loop("click the notes", sender);
        co_await o.stop_session();
        co_return result;
    };
    auto result = run_on_runtime(work(o, sender));
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(*result, "all done");
    std::string events;
    for (const auto& e : sender.events()) events += e + "\n";
    EXPECT_EQ(events.find("🚫"), std::string::npos) << events;
    const auto asked = api.requests();
    ASSERT_EQ(asked.size(), 2u);
    for (const auto& request : asked) {
        const auto body = nlohmann::json::parse(request.body);
        const auto data = body["messages"][0]["content"][0]["source"]["data"].get<std::string>();
        const auto bytes = core::base64_decode(data).value();
        const auto image = pixels_of_png(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        std::size_t lit = 0;
        for (std::size_t i = 0; i + 3 < image.pixels.size(); i += 4) lit += image.pixels[i] || image.pixels[i + 1] || image.pixels[i + 2];
        EXPECT_GT(lit, image.pixels.size() / 8) << "the picture the model got is black";
    }
}

}  // namespace
}  // namespace vellomar::test::computer_use
