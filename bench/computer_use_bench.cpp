// A native masked screenshot of a 1280x800 Xvfb display, as a computer-use step takes it (the
// active window's title, the capture, the PNG and its Base64), beside a bare capture of the same
// display: XGetImage, the same PNG encoder and Base64. Once with a plain window in front, once
// with a password manager's, whose picture is blacked out. And a click with the screenshot
// after it, the round trip of one action.
#include "core/base64.hpp"
#include "core/runtime.hpp"
#include "gateway/computer_use/orchestrator.hpp"
#include "gateway_computer_use/xvfb.hpp"
#include "side_by_side.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <random>

namespace {

namespace cu = vellomar::gateway::computer_use;

// XGetImage of the root window, to RGBA, PNG and Base64: the least a capture can do.
std::string bare_capture() {
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return {};
    const Window root = DefaultRootWindow(dpy);
    XWindowAttributes attrs{};
    XGetWindowAttributes(dpy, root, &attrs);
    XImage* img = XGetImage(dpy, root, 0, 0, attrs.width, attrs.height, AllPlanes, ZPixmap);
    cu::RgbaImage rgba{static_cast<std::uint32_t>(attrs.width), static_cast<std::uint32_t>(attrs.height), {}};
    rgba.pixels.resize(std::size_t(attrs.width) * attrs.height * 4);
    auto* out = rgba.pixels.data();
    for (int y = 0; y < attrs.height; ++y) {
        const auto* row = reinterpret_cast<const std::uint8_t*>(img->data) + std::size_t(y) * img->bytes_per_line;
        for (int x = 0; x < attrs.width; ++x, out += 4) {
            out[0] = row[x * 4 + 2];
            out[1] = row[x * 4 + 1];
            out[2] = row[x * 4];
            out[3] = 255;
        }
    }
    XDestroyImage(img);
    XCloseDisplay(dpy);
    return vellomar::core::base64_encode(std::string_view(cu::encode_png(rgba).value()));
}

// Fills the screen with something a PNG encoder has to work at: noise in blocks, as text and
// pictures on a real desktop would give.
void paint_screen(const std::string& display) {
    Display* dpy = XOpenDisplay(display.c_str());
    if (!dpy) return;
    const Window root = DefaultRootWindow(dpy);
    GC gc = XCreateGC(dpy, root, 0, nullptr);
    std::mt19937 rng(7);
    for (int y = 0; y < 800; y += 4)
        for (int x = 0; x < 1280; x += 4) {
            XSetForeground(dpy, gc, rng() & 0xffffff);
            XFillRectangle(dpy, root, gc, x, y, 4, 4);
        }
    XFreeGC(dpy, gc);
    XSync(dpy, False);
    XCloseDisplay(dpy);
}

// A painted 1280x800 Xvfb display with a window of that title marked active, and a native
// session's orchestrator on it. With `hidden` the window is unmapped: only its title matters.
struct NativeDesk {
    NativeDesk(const std::string& title, bool hidden) {
        if (!x.display()) return;
        ::setenv("DISPLAY", x.display()->c_str(), 1);
        window.emplace(*x.display(), title, "/dev/null");
        if (hidden) vellomar::test::x_run(*x.display(), {"xdotool", "windowunmap", "--sync", window->id()});
        paint_screen(*x.display());
        cu::ComputerUseConfig config;
        config.mode = vellomar::core::ComputerUseMode::Native;
        o = std::make_unique<cu::ComputerUseOrchestrator>("bench", "/tmp", config);
    }
    vellomar::test::Xvfb x{"1280x800x24"};
    std::optional<vellomar::test::XevWindow> window;
    std::unique_ptr<cu::ComputerUseOrchestrator> o;
    vellomar::core::Runtime rt{2};
};

void run_pair(benchmark::State& state, const std::string& title, double aim, const char* name) {
    NativeDesk desk(title, true);
    if (!desk.o) {
        state.SkipWithError("no Xvfb");
        return;
    }
    auto& o = *desk.o;
    auto& rt = desk.rt;
    bench_pair::Pairs pairs;
    std::size_t bytes = 0;
    for (auto _ : state) {
        pairs.round(
            [&] {
                auto shot = rt.block_on(o.capture_masked_screenshot());
                if (!shot) state.SkipWithError(shot.error().to_string().c_str());
                else bytes = shot->size();
            },
            [&] { benchmark::DoNotOptimize(bare_capture()); });
    }
    pairs.report(state, name, "bare_xgetimage_png_b64", aim);
    state.counters["screenshot_b64_bytes"] = static_cast<double>(bytes);
}

// One action's round trip as a session makes it on the host's display: a click (the pointer
// read, the move when it is elsewhere, the click) and the masked screenshot after it, beside
// the least a program can do for the same: one `xdotool mousemove x y click 1` and a bare
// capture. The clicks go to 300, 400, 400, 300, ... on one row: two moves, then a repeat.
void BM_NativeClickAndScreenshot(benchmark::State& state) {
    NativeDesk desk("notes", false);
    if (!desk.o) {
        state.SkipWithError("no Xvfb");
        return;
    }
    auto& o = *desk.o;
    auto& rt = desk.rt;
    const auto display = *desk.x.display();
    bench_pair::Pairs pairs;
    std::uint32_t n = 0;
    for (auto _ : state) {
        constexpr std::uint32_t POINTS[] = {300, 400, 400};
        const std::uint32_t px = POINTS[n++ % 3];
        pairs.round(
            [&] {
                auto done = rt.block_on(o.execute_action(cu::action::LeftClick{{px, 200}}));
                if (!done) state.SkipWithError(done.error().to_string().c_str());
                auto shot = rt.block_on(o.capture_masked_screenshot());
                if (!shot) state.SkipWithError(shot.error().to_string().c_str());
            },
            [&] {
                vellomar::test::x_run(display, {"xdotool", "mousemove", std::to_string(px), "200", "click", "1"});
                benchmark::DoNotOptimize(bare_capture());
            });
    }
    pairs.report(state, "click_and_masked_capture", "xdotool_click_bare_capture", 1.5);
}

void BM_NativeCaptureUnmasked(benchmark::State& state) { run_pair(state, "notes", 1.3, "masked_capture"); }
void BM_NativeCaptureBlackedOut(benchmark::State& state) { run_pair(state, "Bitwarden - vault", 1.5, "masked_capture"); }

BENCHMARK(BM_NativeClickAndScreenshot)->Iterations(40)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NativeCaptureUnmasked)->Iterations(40)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NativeCaptureBlackedOut)->Iterations(40)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
