#include "net/jsonrpc.hpp"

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

std::optional<json> parse(std::string_view text, std::string* error) {
    try {
        return json::parse(text);
    } catch (const json::exception& e) {
        if (error) *error = e.what();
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
