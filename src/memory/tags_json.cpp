/*
 * Converts tag lists to and from JSON text through nlohmann::json, turning the library's failures
 * into error strings so that no JSON exception reaches the caller.
 */
#include "memory/tags_json.hpp"

#include <nlohmann/json.hpp>

namespace vellomar::memory {

std::expected<std::string, std::string> encode_tags(const std::vector<std::string>& tags) {
    try {
        return nlohmann::json(tags).dump();
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

std::expected<std::vector<std::string>, std::string> decode_tags(std::string_view json) {
    // The false argument turns exceptions off, so malformed text comes back as a discarded value
    // that must be tested before use.
    auto doc = nlohmann::json::parse(json, nullptr, false);
    if (doc.is_discarded()) return std::unexpected(std::string("not valid JSON"));
    if (!doc.is_array()) return std::unexpected(std::string("not a JSON array"));
    std::vector<std::string> tags;
    tags.reserve(doc.size());
    for (auto& item : doc) {
        if (!item.is_string()) return std::unexpected(std::string("array item is not a string"));
        tags.push_back(item.get<std::string>());
    }
    return tags;
}

}  // namespace vellomar::memory
