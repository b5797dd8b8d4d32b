// Reading the dashboard's params the way the scheduling and board families do: a key counts as
// present whatever its value (null included), and a text only when it is a JSON string.
#pragma once

#include "gateway/handlers/method.hpp"

#include "core/html.hpp"
#include "core/utf8.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace vellomar::gateway::handlers {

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

// An object filled in ascending key order, each member moved in at the end: no initializer
// list (whose members nlohmann copies) and no search for the place of a key. Lists of many rows
// are built this way.
class Members {
public:
    Members() : value_(nlohmann::json::value_t::object), map_(value_.get_ref<nlohmann::json::object_t&>()) {}
    template <class V>
    Members& add(std::string_view key, V&& v) {
        map_.emplace_hint(map_.end(), std::string(key), nlohmann::json(std::forward<V>(v)));
        return *this;
    }
    nlohmann::json take() { return std::move(value_); }

private:
    nlohmann::json value_;
    nlohmann::json::object_t& map_;
};

// {key: value} with the value moved in.
inline nlohmann::json single(std::string_view key, nlohmann::json value) {
    nlohmann::json out(nlohmann::json::value_t::object);
    out.get_ref<nlohmann::json::object_t&>().emplace(std::string(key), std::move(value));
    return out;
}

inline nlohmann::json opt_json(std::optional<std::string>&& v) {
    return v ? nlohmann::json(std::move(*v)) : nlohmann::json(nullptr);
}
inline nlohmann::json opt_json(const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); }

using core::append_json_string;

// One JSON object written as text, members in the order given (ascending, as every answer's).
class ObjectText {
public:
    explicit ObjectText(std::string& out) : out_(out) {}
    ObjectText& text(std::string_view key, std::string_view v) {
        this->key(key);
        append_json_string(out_, v);
        return *this;
    }
    ObjectText& opt(std::string_view key, const std::optional<std::string>& v) {
        if (!v) return raw(key, "null");
        return text(key, *v);
    }
    ObjectText& integer(std::string_view key, std::int64_t v) {
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
        return raw(key, std::string_view(digits, static_cast<std::size_t>(end - digits)));
    }
    ObjectText& boolean(std::string_view key, bool v) { return raw(key, v ? "true" : "false"); }
    ObjectText& raw(std::string_view key, std::string_view json_text) {
        this->key(key);
        out_ += json_text;
        return *this;
    }
    // Opens the member's value for the caller to write.
    ObjectText& key(std::string_view key) {
        out_ += first_ ? '{' : ',';
        first_ = false;
        out_ += '"';
        out_ += key;
        out_ += "\":";
        return *this;
    }
    void close() { out_ += first_ ? "{}" : "}"; }

private:
    std::string& out_;
    bool first_ = true;
};

inline std::string caller_id(const MethodCall& call) { return call.user ? call.user->user_id : std::string(); }

// Administrators pass; others need a binding of at least `level` to the agent.
inline std::optional<Reply> refuse_unless(const MethodCall& call, std::string_view agent, auth::AccessLevel level) {
    if (!call.user) return Reply::error(std::string(PERMISSION_DENIED));
    if (auto ok = auth::require_agent_access(*call.user, agent, level); !ok) return Reply::error(ok.error());
    return std::nullopt;
}

}  // namespace vellomar::gateway::handlers
