// The computer-use desktop image for real-container tests, built with `podman import` from the
// host's own programs: busybox, Xvfb (with xkbcomp and the keyboard data it compiles), xdotool,
// scrot (with its PNG loader), xprop and xev, each with the shared libraries `ldd` names and the
// dynamic loader; nothing is downloaded. Its default command is a start script that runs Xvfb
// -noreset on DISPLAY, sized from DISPLAY_SIZE, puts one window ("notes", an xev that logs its
// events to /tmp/xev.log) in front and marks it active (there is no window manager to), and ends
// on TERM. Its `chromium-browser` stand-in answers every --evaluate-script with one sensitive
// region, DESKTOP_REGION.
#pragma once

#include "support/podman.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vellomar::test {

inline constexpr std::string_view DESKTOP_IMAGE = "vellomar-computer-use:latest";
// [x, y, width, height] of the region the stand-in browser reports, clear of the window.
inline constexpr std::array<std::uint32_t, 4> DESKTOP_REGION = {100, 120, 200, 150};
// Where the start script puts the "notes" window: [x, y, width, height].
inline constexpr std::array<std::uint32_t, 4> DESKTOP_WINDOW = {700, 400, 400, 300};

// Why the image cannot be built on this machine (a program it copies is not installed), or none.
std::optional<std::string> desktop_image_unavailable_reason();

// Imports DESKTOP_IMAGE into the service's storage unless it is there already. False, with the
// reason in `why`, when a program, a library or the import fails.
bool import_desktop_image(const PodmanService& service, std::string& why);

}  // namespace vellomar::test
