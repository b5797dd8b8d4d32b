// Pictures of the screen in memory: 8-bit RGBA, filled rectangles, and their PNG form. The X
// capture of the host's display is here too; Xlib stays inside its own file (its macros `None`,
// `Status` and `Bool` would break code that merely includes this header).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::gateway::computer_use {

struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;  // width * height * 4, rows top down
};

// [x, y, width, height]; the parts outside the picture are ignored.
using Region = std::array<std::uint32_t, 4>;

void fill_region(RgbaImage& image, const Region& region, const std::array<std::uint8_t, 3>& rgb);
void fill_all(RgbaImage& image, const std::array<std::uint8_t, 3>& rgb);

std::expected<std::string, std::string> encode_png(const RgbaImage& image);
// The PNG of a picture of one colour, written without looking at any pixel (a blacked-out
// screen costs a few milliseconds instead of a full encode).
std::expected<std::string, std::string> encode_solid_png(std::uint32_t width, std::uint32_t height, const std::array<std::uint8_t, 3>& rgb);
std::expected<RgbaImage, std::string> decode_image(std::string_view bytes);

// The primary monitor of the display (the first when none says it is primary), or the whole
// root window when the server has no RandR. An empty name means DISPLAY.
std::expected<RgbaImage, std::string> capture_x11_display(const std::string& display_name = {});
// Whether a connection to the display can be opened at all.
bool x11_display_reachable(const std::string& display_name = {});

// The pointer of the display: where it is and the size of the screen it moves on.
struct X11Pointer {
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};
std::expected<X11Pointer, std::string> x11_pointer(const std::string& display_name = {});

// The window the window manager marks active (_NET_ACTIVE_WINDOW on the root): its title
// (_NET_WM_NAME, else WM_NAME; empty when it has neither) and its WM_CLASS, instance and class
// joined by a blank ("xterm XTerm"; empty when it has none). None when no window is marked
// active, which is the case on a display without a window manager that sets it, or when the
// display cannot be opened.
struct X11ActiveWindow {
    std::string title;
    std::string window_class;
    long pid = 0;  // _NET_WM_PID; 0 when the window names none
};
std::optional<X11ActiveWindow> x11_active_window(const std::string& display_name = {});

}  // namespace vellomar::gateway::computer_use
