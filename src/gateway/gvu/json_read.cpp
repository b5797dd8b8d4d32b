/*
 * Parses JSON with a callback that watches the keys of each open object, so that a repeated key
 * and a syntax error both come back as an error string instead of an exception.
 */
#include "gateway/gvu/json_read.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <set>
#include <vector>

namespace vellomar::gateway::gvu {

using nlohmann::json;

std::expected<json, std::string> parse_json_strict(std::string_view text) {
    // One key set per object still open, innermost last. In {"a":{"b":1},"b":2} the two "b" keys
    // fall into different sets, so neither is a duplicate.
    std::vector<std::set<std::string>> open_objects;
    std::optional<std::string> duplicate;
    json::parser_callback_t watch = [&](int, json::parse_event_t event, json& parsed) {
        switch (event) {
            case json::parse_event_t::object_start: open_objects.emplace_back(); break;
            case json::parse_event_t::object_end:
                if (!open_objects.empty()) open_objects.pop_back();
                break;
            case json::parse_event_t::key:
                if (!duplicate && !open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second)
                    duplicate = parsed.get<std::string>();
                break;
            default: break;
        }
        // Returning true keeps every value; a repeat is reported only after the parse, so a syntax
        // error takes precedence over it.
        return true;
    };
    json value;
    try {
        value = json::parse(text, watch);
    } catch (const json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    if (duplicate) return std::unexpected(fmt::format("duplicate field `{}`", *duplicate));
    return value;
}

}  // namespace vellomar::gateway::gvu
