// Reading the dashboard's params the way the scheduling and board families do: a key counts as
// present whatever its value (null included), and a text only when it is a JSON string.
#pragma once

#include "gateway/handlers/method.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace vellomar::gateway::handlers::params_util {

inline bool present(const nlohmann::json& p, std::string_view key) {
    return p.is_object() && p.find(key) != p.end();
}

// The value when it is a JSON string (the empty one included).
inline std::optional<std::string> text(const nlohmann::json& p, std::string_view key) {
    if (!p.is_object()) return std::nullopt;
    auto it = p.find(key);
    if (it == p.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The value when it is a non-empty JSON string.
inline std::optional<std::string> non_empty(const nlohmann::json& p, std::string_view key) {
    auto v = text(p, key);
    if (v && v->empty()) return std::nullopt;
    return v;
}

// The first of the keys that is present, read as text (none when its value is no string).
inline std::optional<std::string> first_present(const nlohmann::json& p, std::initializer_list<std::string_view> keys) {
    for (auto k : keys)
        if (present(p, k)) return text(p, k);
    return std::nullopt;
}

// An integer within the signed 64-bit range, else the default.
inline std::int64_t integer_or(const nlohmann::json& p, std::string_view key, std::int64_t fallback) {
    if (!p.is_object()) return fallback;
    auto it = p.find(key);
    if (it == p.end()) return fallback;
    if (it->is_number_unsigned()) {
        auto u = it->get<std::uint64_t>();
        return u > static_cast<std::uint64_t>(INT64_MAX) ? fallback : static_cast<std::int64_t>(u);
    }
    if (it->is_number_integer()) return it->get<std::int64_t>();
    return fallback;
}

inline nlohmann::json opt_json(const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); }

inline std::string caller_id(const MethodCall& call) { return call.user ? call.user->user_id : std::string(); }

// Administrators pass; others need a binding of at least `level` to the agent.
inline std::optional<Reply> refuse_unless(const MethodCall& call, std::string_view agent, auth::AccessLevel level) {
    if (!call.user) return Reply::error(std::string(PERMISSION_DENIED));
    if (auto ok = auth::require_agent_access(*call.user, agent, level); !ok) return Reply::error(ok.error());
    return std::nullopt;
}

}  // namespace vellomar::gateway::handlers::params_util
