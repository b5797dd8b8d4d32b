/*
 * Takes the version label out of an image's inspection JSON and tells whether it is lower than the
 * built-in version, an empty label counting as older.
 */
#include "core/image_version.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <vector>

#ifndef VELLOMAR_VERSION
#error "VELLOMAR_VERSION comes from the build"
#endif

namespace vellomar::core {

namespace {

// "1.16.0" as {1, 16, 0}; a part's trailing words ("0-rc1") are left out.
std::vector<std::uint64_t> numbers(std::string_view version) {
    std::vector<std::uint64_t> out;
    while (!version.empty()) {
        const auto dot = version.find('.');
        const auto part = version.substr(0, dot);
        std::uint64_t n = 0;
        for (const char c : part) {
            // Ends this part only and keeps the digits read so far: "12b3" gives 12, "rc1" gives
            // 0. The bound stops before the multiplication could wrap around.
            if (c < '0' || c > '9' || n > UINT64_MAX / 10 - 9) break;
            n = n * 10 + static_cast<std::uint64_t>(c - '0');
        }
        out.push_back(n);
        if (dot == std::string_view::npos) break;
        version.remove_prefix(dot + 1);
    }
    return out;
}

}  // namespace

std::string_view image_version() { return VELLOMAR_VERSION; }

bool image_built_by_older(std::string_view label) {
    if (label.empty()) return true;
    auto ours = numbers(image_version());
    auto theirs = numbers(label);
    const auto n = std::max(ours.size(), theirs.size());
    // Missing parts count as zero, since a shorter vector would otherwise sort first. With 1.16.0
    // built in, "1.16" is equal and not older, while "1.9" becomes {1, 9, 0} and is older.
    ours.resize(n, 0);
    theirs.resize(n, 0);
    return theirs < ours;
}

std::optional<std::string> image_version_label(std::string_view inspection) {
    // With exceptions off, bad JSON yields a discarded value, which is no object and so gives
    // none.
    const auto doc = nlohmann::json::parse(inspection, nullptr, false);
    if (!doc.is_object() || !doc.contains("Id")) return std::nullopt;
    const auto config = doc.find("Config");
    if (config == doc.end() || !config->is_object()) return std::string();
    const auto labels = config->find("Labels");
    if (labels == config->end() || !labels->is_object()) return std::string();
    const auto label = labels->find(IMAGE_VERSION_LABEL);
    return label != labels->end() && label->is_string() ? label->get<std::string>() : std::string();
}

}  // namespace vellomar::core
