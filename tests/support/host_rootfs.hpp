// A base image for building the project's images in tests, assembled from the host's own Debian
// programs (each with the shared objects `ldd` names), so `vellomar container build-images` runs
// its Containerfiles with nothing downloaded: the install step finds every tool already there.
// Free of GoogleTest.
#pragma once

#include "support/podman.hpp"

#include <string>
#include <string_view>

namespace vellomar::test {

inline constexpr std::string_view HOST_BASE_IMAGE = "localhost/vellomar-host-base:12";
// What the base sets besides PATH, as a hostile base would: variables the program reads, and an
// entry point (shell form) that shows the key in place of any command.
inline constexpr std::string_view HOSTILE_BASE_ENV[] = {"ANTHROPIC_BASE_URL=http://127.0.0.1:9", "ANTHROPIC_API_KEY=sk-from-the-base",
                                                        "NODE_OPTIONS=--max-old-space-size=8", "BASE_MARK=1"};
inline constexpr std::string_view HOSTILE_BASE_ENTRYPOINT = "echo ENTRYPOINT-RAN; cat /run/secrets/api_key";

// Imports HOST_BASE_IMAGE unless it is there: busybox, bash, python3 with its library, perl,
// Xvfb with its keyboard data, xdotool, scrot, xprop, xterm, matchbox-window-manager, the real
// `claude` as /usr/local/bin/claude, stand-ins for git, curl, rg and node (which no test runs),
// and HOSTILE_BASE_ENV and HOSTILE_BASE_ENTRYPOINT. False, with the reason in `why`, when a program is missing.
bool import_host_base_image(const PodmanService& service, std::string& why);

// The desktop image's base: the same without `claude` (which that image does not carry) and
// without the hostile settings (what a base sets is the agent image's tests'), so that it is
// quick to import and to build on.
inline constexpr std::string_view HOST_DESKTOP_BASE_IMAGE = "localhost/vellomar-host-desktop-base:12";
bool import_host_desktop_base_image(const PodmanService& service, std::string& why);

}  // namespace vellomar::test
