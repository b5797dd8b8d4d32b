#include "gateway/server/protocol.hpp"

#include <set>

namespace vellomar::gateway::server {

using nlohmann::json;

WsFrame WsFrame::ok_response(std::string id, json payload) {
    return WsFrame{WsResponse{std::move(id), true, std::move(payload), std::nullopt}};
}

WsFrame WsFrame::error_response(std::string id, std::string message) {
    return WsFrame{WsResponse{std::move(id), false, std::nullopt, json(std::move(message))}};
}

WsFrame WsFrame::event(std::string name, json payload) {
    return WsFrame{WsEvent{std::move(name), std::move(payload), std::nullopt, std::nullopt}};
}

std::string WsFrame::encode() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    std::visit(
        [&](const auto& f) {
            using T = std::decay_t<decltype(f)>;
            if constexpr (std::is_same_v<T, WsRequest>) {
                out["type"] = "req";
                out["id"] = f.id;
                out["method"] = f.method;
                out["params"] = f.params;
            } else if constexpr (std::is_same_v<T, WsResponse>) {
                out["type"] = "res";
                out["id"] = f.id;
                out["ok"] = f.ok;
                if (f.payload) out["payload"] = *f.payload;
                if (f.error) out["error"] = *f.error;
            } else {
                out["type"] = "event";
                out["event"] = f.event;
                out["payload"] = f.payload;
                if (f.seq) out["seq"] = *f.seq;
                if (f.state_version) out["state_version"] = *f.state_version;
            }
        },
        v);
    return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace {

std::string type_name(const json& j) {
    switch (j.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return "boolean";
        case json::value_t::string: return "string";
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        case json::value_t::number_float: return "floating point";
        default: return "integer";
    }
}

std::expected<std::string, std::string> req_string(const json& obj, const char* name) {
    auto it = obj.find(name);
    if (it == obj.end()) return std::unexpected(fmt::format("missing field `{}`", name));
    if (!it->is_string()) return std::unexpected(fmt::format("invalid type: {}, expected a string", type_name(*it)));
    return it->get<std::string>();
}

std::expected<std::optional<std::uint64_t>, std::string> opt_u64(const json& obj, const char* name) {
    auto it = obj.find(name);
    if (it == obj.end() || it->is_null()) return std::optional<std::uint64_t>{};
    if (!it->is_number_unsigned())
        return std::unexpected(fmt::format("invalid type: {}, expected u64", type_name(*it)));
    return std::optional<std::uint64_t>(it->get<std::uint64_t>());
}

std::string json_quoted(std::string_view s) { return json(s).dump(); }

}  // namespace

std::expected<WsFrame, std::string> WsFrame::decode(std::string_view text) {
    std::optional<std::string> duplicate;
    std::vector<std::set<std::string>> seen;  // keys per open object
    json::parser_callback_t cb = [&](int depth, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::object_start) seen.emplace_back();
        else if (event == json::parse_event_t::object_end) seen.pop_back();
        else if (event == json::parse_event_t::key && depth == 1 && !seen.empty()) {
            auto key = parsed.get<std::string>();
            if (!seen.back().insert(key).second && !duplicate) duplicate = key;
        }
        return true;
    };
    json obj;
    try {
        obj = json::parse(text.begin(), text.end(), cb);
    } catch (const json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    if (duplicate) return std::unexpected(fmt::format("duplicate field `{}`", *duplicate));
    if (!obj.is_object()) return std::unexpected(fmt::format("invalid type: {}, expected internally tagged enum WsFrame", type_name(obj)));
    auto tag = obj.find("type");
    if (tag == obj.end()) return std::unexpected("missing field `type`");
    if (!tag->is_string()) return std::unexpected(fmt::format("invalid type: {}, expected variant identifier", type_name(*tag)));
    auto t = tag->get<std::string>();
    if (t == "req") {
        auto id = req_string(obj, "id");
        if (!id) return std::unexpected(id.error());
        auto method = req_string(obj, "method");
        if (!method) return std::unexpected(method.error());
        auto p = obj.find("params");
        return WsFrame{WsRequest{std::move(*id), std::move(*method), p == obj.end() ? json() : *p}};
    }
    if (t == "res") {
        auto id = req_string(obj, "id");
        if (!id) return std::unexpected(id.error());
        auto ok = obj.find("ok");
        if (ok == obj.end()) return std::unexpected("missing field `ok`");
        if (!ok->is_boolean()) return std::unexpected(fmt::format("invalid type: {}, expected a boolean", type_name(*ok)));
        WsResponse r{std::move(*id), ok->get<bool>(), std::nullopt, std::nullopt};
        if (auto p = obj.find("payload"); p != obj.end() && !p->is_null()) r.payload = *p;
        if (auto e = obj.find("error"); e != obj.end() && !e->is_null()) r.error = *e;
        return WsFrame{std::move(r)};
    }
    if (t == "event") {
        auto name = req_string(obj, "event");
        if (!name) return std::unexpected(name.error());
        auto p = obj.find("payload");
        if (p == obj.end()) return std::unexpected("missing field `payload`");
        auto seq = opt_u64(obj, "seq");
        if (!seq) return std::unexpected(seq.error());
        auto sv = opt_u64(obj, "state_version");
        if (!sv) return std::unexpected(sv.error());
        return WsFrame{WsEvent{std::move(*name), *p, *seq, *sv}};
    }
    return std::unexpected(fmt::format("unknown variant `{}`, expected one of `req`, `res`, `event`", t));
}

std::string WsFrame::debug() const {
    auto opt = [](const auto& o) -> std::string {
        if (!o) return "None";
        if constexpr (std::is_same_v<std::decay_t<decltype(*o)>, json>) return fmt::format("Some({})", o->dump());
        else return fmt::format("Some({})", *o);
    };
    return std::visit(
        [&](const auto& f) -> std::string {
            using T = std::decay_t<decltype(f)>;
            if constexpr (std::is_same_v<T, WsRequest>)
                return fmt::format("Request {{ id: {}, method: {}, params: {} }}", json_quoted(f.id), json_quoted(f.method), f.params.dump());
            else if constexpr (std::is_same_v<T, WsResponse>)
                return fmt::format("Response {{ id: {}, ok: {}, payload: {}, error: {} }}", json_quoted(f.id), f.ok, opt(f.payload), opt(f.error));
            else
                return fmt::format("Event {{ event: {}, payload: {}, seq: {}, state_version: {} }}", json_quoted(f.event), f.payload.dump(), opt(f.seq), opt(f.state_version));
        },
        v);
}

}  // namespace vellomar::gateway::server
