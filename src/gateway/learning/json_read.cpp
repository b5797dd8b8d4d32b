/*
 * Parses JSON while a callback watches the keys, and turns both a repeated key and a parser
 * exception into an error value.
 */
#include "gateway/learning/json_read.hpp"

#include <set>
#include <vector>

namespace vellomar::gateway::learning {

std::expected<nlohmann::json, std::string> parse_json_strict(std::string_view text) {
    // One key set per object still open, innermost last, so {"a":{"a":1}} passes while
    // {"a":1,"a":2} fails.
    std::vector<std::set<std::string>> open_objects;
    std::string duplicate;
    bool repeated = false;
    auto watch = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        using Ev = nlohmann::json::parse_event_t;
        if (event == Ev::object_start) {
            open_objects.emplace_back();
        } else if (event == Ev::object_end) {
            if (!open_objects.empty()) open_objects.pop_back();
        } else if (event == Ev::key && !open_objects.empty()) {
            const auto& key = parsed.get_ref<const std::string&>();
            // Only the first repeated key is remembered for the message.
            if (!open_objects.back().insert(key).second && !repeated) {
                repeated = true;
                duplicate = key;
            }
        }
        return true;
    };
    try {
        auto value = nlohmann::json::parse(text.begin(), text.end(), watch);
        // Checked after the parse has finished, so malformed text reports the parser's message
        // even if a key was repeated earlier.
        if (repeated) return std::unexpected("duplicate field `" + duplicate + "`");
        return value;
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace vellomar::gateway::learning
