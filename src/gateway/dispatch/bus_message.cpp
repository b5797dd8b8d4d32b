#include "gateway/dispatch/bus_message.hpp"

#include <nlohmann/json.hpp>

#include <fmt/core.h>

#include <set>

namespace vellomar::gateway::dispatch {

namespace {

using json = nlohmann::json;

void put(std::string& out, std::string_view key, const json& value) {
    if (out.size() > 1) out.push_back(',');
    out += json(key).dump();
    out.push_back(':');
    out += value.dump(-1, ' ', false, json::error_handler_t::replace);
}

void put_opt(std::string& out, std::string_view key, const std::optional<std::string>& value) {
    if (value) put(out, key, *value);
}

std::expected<std::optional<std::string>, std::string> opt_text(const json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string()) return std::unexpected(fmt::format("invalid type for `{}`: expected a string", key));
    return std::optional<std::string>(it->get<std::string>());
}

}  // namespace

std::string serialize(const BusMessage& m) {
    std::string out = "{";
    put(out, "type", m.type);
    put(out, "message_id", m.message_id);
    put(out, "agent_id", m.agent_id);
    put(out, "payload", m.payload);
    put(out, "timestamp", m.timestamp);
    put_opt(out, "response", m.response);
    put_opt(out, "in_reply_to", m.in_reply_to);
    put(out, "delegation_depth", m.delegation_depth);
    put_opt(out, "origin_agent", m.origin_agent);
    put_opt(out, "sender_agent", m.sender_agent);
    if (!m.coalesced_ids.empty()) put(out, "coalesced_ids", m.coalesced_ids);
    put_opt(out, "turn_id", m.turn_id);
    put_opt(out, "session_id", m.session_id);
    out.push_back('}');
    return out;
}

std::expected<BusMessage, std::string> parse_bus_message(std::string_view line) {
    std::optional<std::string> duplicate;
    std::set<std::string> seen;
    json::parser_callback_t watch = [&](int depth, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::key && depth == 1 && !duplicate) {
            auto key = parsed.get<std::string>();
            if (!seen.insert(key).second) duplicate = key;
        }
        return true;
    };
    json v = json::parse(line, watch, false);
    if (v.is_discarded()) return std::unexpected(std::string("not JSON"));
    if (!v.is_object()) return std::unexpected(std::string("invalid type: expected struct BusMessage"));
    if (duplicate) return std::unexpected(fmt::format("duplicate field `{}`", *duplicate));
    BusMessage m;
    static constexpr const char* REQUIRED[] = {"type", "message_id", "agent_id", "payload", "timestamp"};
    std::string* fields[] = {&m.type, &m.message_id, &m.agent_id, &m.payload, &m.timestamp};
    for (std::size_t i = 0; i < 5; ++i) {
        auto it = v.find(REQUIRED[i]);
        if (it == v.end()) return std::unexpected(fmt::format("missing field `{}`", REQUIRED[i]));
        if (!it->is_string()) return std::unexpected(fmt::format("invalid type for `{}`: expected a string", REQUIRED[i]));
        *fields[i] = it->get<std::string>();
    }
    static constexpr const char* OPTIONAL[] = {"response", "in_reply_to", "origin_agent", "sender_agent", "turn_id", "session_id"};
    std::optional<std::string>* opts[] = {&m.response, &m.in_reply_to, &m.origin_agent, &m.sender_agent, &m.turn_id, &m.session_id};
    for (std::size_t i = 0; i < 6; ++i) {
        auto value = opt_text(v, OPTIONAL[i]);
        if (!value) return std::unexpected(value.error());
        *opts[i] = std::move(*value);
    }
    if (auto d = v.find("delegation_depth"); d != v.end()) {
        if (!d->is_number_integer()) return std::unexpected(std::string("invalid type for `delegation_depth`: expected u8"));
        const bool negative = d->is_number_integer() && !d->is_number_unsigned() && d->get<std::int64_t>() < 0;
        if (negative || d->get<std::uint64_t>() > 255)
            return std::unexpected(std::string("invalid value for `delegation_depth`: expected u8"));
        m.delegation_depth = static_cast<std::uint8_t>(d->get<std::uint64_t>());
    }
    if (auto c = v.find("coalesced_ids"); c != v.end()) {
        if (!c->is_array()) return std::unexpected(std::string("invalid type for `coalesced_ids`: expected a sequence"));
        for (const auto& id : *c) {
            if (!id.is_string()) return std::unexpected(std::string("invalid type in `coalesced_ids`: expected a string"));
            m.coalesced_ids.push_back(id.get<std::string>());
        }
    }
    return m;
}

std::map<std::string, std::string> DelegationEnv::to_env_map() const {
    return {{"VELLOMAR_DELEGATION_DEPTH", std::to_string(depth)},
            {"VELLOMAR_DELEGATION_ORIGIN", origin},
            {"VELLOMAR_DELEGATION_SENDER", sender}};
}

}  // namespace vellomar::gateway::dispatch
