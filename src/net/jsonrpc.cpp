#include "net/jsonrpc.hpp"

#include "core/utf8.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <unordered_set>
#include <vector>

namespace vellomar::net {

using nlohmann::json;

RequestView view(const json& request) {
    RequestView v;
    if (!request.is_object()) return v;
    if (auto it = request.find("id"); it != request.end()) v.id = &*it;
    if (auto it = request.find("method"); it != request.end() && it->is_string())
        v.method = it->get_ref<const std::string&>();
    if (auto it = request.find("params"); it != request.end()) v.params = &*it;
    return v;
}

namespace {

std::string parse_error_text(std::string_view what) {
    // The library's message ends by quoting the input it last read, which may be a credential;
    // the position and the kind of fault before it are enough to find the mistake.
    if (auto at = what.find("; last read:"); at != std::string_view::npos) what = what.substr(0, at);
    return std::string(what);
}

}  // namespace

std::optional<json> parse(std::string_view text, Fault& fault) {
    // The library takes a NUL byte for the end of the text and would answer what came before it;
    // a NUL is never valid JSON (inside a string it must be escaped), so the text is refused.
    if (auto nul = text.find('\0'); nul != std::string_view::npos) {
        fault = {PARSE_ERROR, fmt::format("unexpected NUL byte at offset {}", nul), nullptr};
        return std::nullopt;
    }
    // One pass: containers past the limit are dropped unbuilt (the parser itself keeps no
    // recursion), and each object's keys are counted as they come: an object that ends with
    // fewer members than keys had one repeated. Only then is the text read again, each object's
    // keys kept, to name the key. The depth the library passes counts dropped containers too, so
    // a start event alone resets the count of its level.
    bool too_deep = false, repeats = false;
    std::optional<std::string> repeated;
    std::vector<std::size_t> counts;
    auto watch = [&](int depth, json::parse_event_t event, json& parsed) {
        const auto level = static_cast<std::size_t>(depth);
        switch (event) {
            case json::parse_event_t::object_start:
            case json::parse_event_t::array_start:
                if (level >= MAX_DEPTH) {
                    too_deep = true;
                    return false;
                }
                if (event == json::parse_event_t::object_start) {
                    if (counts.size() <= level + 1) counts.resize(level + 2);
                    counts[level + 1] = 0;
                }
                return true;
            case json::parse_event_t::key:
                if (level < counts.size()) ++counts[level];
                return true;
            case json::parse_event_t::object_end:
                if (level + 1 < counts.size() && parsed.is_object() && counts[level + 1] != parsed.size()) repeats = true;
                return true;
            default: return true;
        }
    };
    std::vector<std::unordered_set<std::string>> keys;
    auto name_repeat = [&](int depth, json::parse_event_t event, json& parsed) {
        const auto level = static_cast<std::size_t>(depth);
        switch (event) {
            case json::parse_event_t::object_start:
            case json::parse_event_t::array_start:
                if (level >= MAX_DEPTH) return false;
                if (event == json::parse_event_t::object_start) {
                    if (keys.size() <= level + 1) keys.resize(level + 2);
                    keys[level + 1].clear();
                }
                return true;
            case json::parse_event_t::key:
                if (level < keys.size() && level <= MAX_DEPTH && !repeated &&
                    !keys[level].insert(parsed.get_ref<const std::string&>()).second)
                    repeated = parsed.get_ref<const std::string&>();
                return true;
            default: return true;
        }
    };
    json value;
    try {
        value = json::parse(text.begin(), text.end(), watch);
        if (repeats && !too_deep) (void)json::parse(text.begin(), text.end(), name_repeat);
    } catch (const json::exception& e) {
        fault = {PARSE_ERROR, parse_error_text(e.what()), nullptr};
        return std::nullopt;
    }
    if (!too_deep && !repeats) return value;
    fault.code = INVALID_REQUEST;
    fault.message = too_deep ? fmt::format("nested deeper than {} levels", MAX_DEPTH)
                             : fmt::format("duplicate key `{}`", core::utf8_lossy(repeated.value_or(std::string())));
    fault.id = nullptr;
    // The id is read only from a request that kept it whole.
    if (auto v = view(value); v.id && !v.id->is_structured()) fault.id = std::make_shared<const json>(*v.id);
    return std::nullopt;
}

std::optional<json> parse(std::string_view text, std::string* error) {
    Fault fault;
    auto value = parse(text, fault);
    if (!value && error) *error = std::move(fault.message);
    return value;
}

json refusal(const Fault& fault) {
    if (fault.code == PARSE_ERROR) return error(nullptr, PARSE_ERROR, "Parse error");
    return error(fault.id.get(), fault.code, fmt::format("Invalid Request: {}", fault.message));
}

json response(const json* id, json result) {
    json out = json::object();
    out["id"] = id ? *id : json(nullptr);
    out["jsonrpc"] = "2.0";
    out["result"] = std::move(result);
    return out;
}

json error(const json* id, std::int64_t code, std::string_view message) {
    json out = json::object();
    out["error"] = json{{"code", code}, {"message", std::string(message)}};
    out["id"] = id ? *id : json(nullptr);
    out["jsonrpc"] = "2.0";
    return out;
}

std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace vellomar::net
