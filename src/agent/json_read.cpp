/*
 * Parses JSON while letting the caller decide which repeated keys are errors, and reads typed
 * values out of the result with uniform messages. The parse callback follows containers as they
 * open and close, so that for a repeated key it can hand the caller the path of the object holding
 * it. A refused key leaves the parser as an exception, which parse turns into an error string just
 * like the library's own.
 */
#include "agent/json_read.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <set>
#include <stdexcept>

namespace vellomar::agent::json_read {

namespace {

struct DuplicateKey : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One open container. The set holds the names seen in that object alone, so the same name in two
// sibling objects is no repetition; for an array it stays empty.
struct Frame {
    bool object;
    std::set<std::string, std::less<>> keys;
};

}  // namespace

std::expected<nlohmann::json, std::string> parse(std::string_view text, const DuplicateIsError& strict) {
    std::vector<Frame> frames;
    std::vector<std::string> path;  // key of each open container below the root
    std::string pending_key = "[]";
    auto callback = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        using E = nlohmann::json::parse_event_t;
        switch (event) {
            case E::object_start:
            case E::array_start:
                // The root adds no path element. In {"a":[{"b":1,"b":2}]} the array pushes "a" and
                // the object inside it pushes "[]", so the second b is judged under the path a,
                // [].
                if (!frames.empty()) path.push_back(frames.back().object ? pending_key : "[]");
                frames.push_back({event == E::object_start, {}});
                break;
            case E::object_end:
            case E::array_end:
                frames.pop_back();
                // Closing the root finds the path already empty, since opening it pushed nothing.
                if (!path.empty()) path.pop_back();
                break;
            case E::key: {
                pending_key = parsed.get<std::string>();
                // The insert fails just for a name already seen in this object, so strict is asked
                // about repetitions alone.
                if (!frames.empty() && !frames.back().keys.insert(pending_key).second && strict(path, pending_key))
                    throw DuplicateKey(fmt::format("duplicate field `{}`", pending_key));
                break;
            }
            case E::value: break;
        }
        return true;
    };
    try {
        return nlohmann::json::parse(text.begin(), text.end(), callback);
    } catch (const DuplicateKey& e) {
        return std::unexpected(std::string(e.what()));
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

std::string_view type_name(const nlohmann::json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::object: return "map";
        case nlohmann::json::value_t::array: return "sequence";
        case nlohmann::json::value_t::string: return "string";
        case nlohmann::json::value_t::boolean: return "boolean";
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned: return "integer";
        case nlohmann::json::value_t::number_float: return "floating point";
        default: return "value";
    }
}

std::expected<std::string, std::string> text(const nlohmann::json& v, std::string_view key) {
    if (!v.is_string()) return std::unexpected(fmt::format("invalid type: {}, expected a string for key `{}`", type_name(v), key));
    return v.get<std::string>();
}

std::expected<std::vector<std::string>, std::string> text_list(const nlohmann::json& v, std::string_view key) {
    if (!v.is_array()) return std::unexpected(fmt::format("invalid type: {}, expected a sequence for key `{}`", type_name(v), key));
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const auto& item : v) {
        // An element's error carries the list's key: ["a", 3] under args reports an integer where
        // a string was expected for key args.
        auto t = text(item, key);
        if (!t) return std::unexpected(t.error());
        out.push_back(std::move(*t));
    }
    return out;
}

std::expected<bool, std::string> boolean(const nlohmann::json& v, std::string_view key) {
    if (!v.is_boolean()) return std::unexpected(fmt::format("invalid type: {}, expected a boolean for key `{}`", type_name(v), key));
    return v.get<bool>();
}

}  // namespace vellomar::agent::json_read
