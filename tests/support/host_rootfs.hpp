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

// Imports HOST_BASE_IMAGE unless it is there: busybox, bash, python3 with its library, perl,
// Xvfb with its keyboard data, xdotool, scrot, xprop, xterm, matchbox-window-manager, the
// project's fake `claude` as /usr/local/bin/claude, and stand-ins for git, curl, rg and node
// (which no test runs). False, with the reason in `why`, when a program is missing.
bool import_host_base_image(const PodmanService& service, std::string& why);

}  // namespace vellomar::test
