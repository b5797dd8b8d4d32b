// The version the container images carry: `vellomar container build-images` labels each image
// with the vellomar that built it, so that a run and `vellomar doctor` can tell an image made by
// an older one (whose forwarder or tools this one may not find) from a current one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vellomar::core {

inline constexpr std::string_view IMAGE_VERSION_LABEL = "vellomar.version";

// This vellomar's built-in version, the one its builds label the images with.
std::string_view image_version();

// Whether an image labelled `label` (empty: an image with no label, built before images carried
// one) was built by an older vellomar than this one. Versions are compared number by number.
bool image_built_by_older(std::string_view label);

// The version label of an image as the engine's inspection (GET /images/{name}/json) gives it:
// empty when it has none; none when the answer is not an image's inspection (no "Id").
std::optional<std::string> image_version_label(std::string_view inspection);

}  // namespace vellomar::core
