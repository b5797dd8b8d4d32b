// The two images the containers run, built by the user's own engine from the project's
// Containerfiles (`vellomar container build-images`): the build context is sent to the engine's
// build endpoint with the base image the user named, and the engine's progress is passed on as
// it comes. Only that base may be pulled, and only when the engine lacks it; runs never pull.
#pragma once

#include "container/engine_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::container {

inline constexpr std::string_view COMPUTER_USE_IMAGE = "vellomar-computer-use:latest";
inline constexpr std::string_view DEFAULT_BASE_IMAGE = "docker.io/library/debian:12-slim";
inline constexpr std::string_view DEFAULT_CLAUDE_PACKAGE = "@anthropic-ai/claude-code";

struct ContextFile {
    std::string_view name;
    std::string_view content;
    unsigned mode;
};

// containers/ of the source tree, as the binary holds it.
const std::vector<ContextFile>& image_context_files();

// A ustar archive of the files (owner root, fixed times), as the build endpoint takes it.
std::string context_archive(const std::vector<ContextFile>& files);

struct ImageSpec {
    std::string_view tag;
    std::string_view containerfile;
};

// Agent image first, then the computer-use image.
const std::vector<ImageSpec>& project_images();

struct BuildRequest {
    std::string base = std::string(DEFAULT_BASE_IMAGE);
    std::string claude_package = std::string(DEFAULT_CLAUDE_PACKAGE);
};

// Builds every image of project_images() in turn; `progress` gets each line the engine reports.
// The first failure ends it: "Building {tag} failed: {cause}". The images the new ones replace
// are removed at the end, unless a container uses them (then the command says how much stays).
boost::asio::awaitable<std::expected<void, std::string>> build_images(EngineClient& client, BuildRequest request,
                                                                       std::function<void(std::string_view)> progress);

}  // namespace vellomar::container
