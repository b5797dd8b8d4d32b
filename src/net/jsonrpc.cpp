#include "net/jsonrpc.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vellomar::net::jsonrpc {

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

std::optional<json> parse(std::string_view text, std::string* error) {
    // The library takes a NUL byte for the end of the text and would answer what came before it;
    // a NUL is never valid JSON (inside a string it must be escaped), so the text is refused.
    if (auto nul = text.find('\0'); nul != std::string_view::npos) {
        if (error) *error = fmt::format("unexpected NUL byte at offset {}", nul);
        return std::nullopt;
    }
    try {
        return json::parse(text);
    } catch (const json::exception& e) {
        if (error) *error = parse_error_text(e.what());
        return std::nullopt;
    }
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

}  // namespace vellomar::net::jsonrpc
