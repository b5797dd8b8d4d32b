/*
 * Carries a request's params into a handler and its answer back out. A Reply comes from one of the
 * static makers and holds a JSON tree, encoded text or an error text; payload() turns the text
 * into a tree for a caller that needs one. Params wraps an optional JSON value, which read_into()
 * converts once to the tree the record reader takes; later reads fill their records from that
 * cached tree or repeat the cached error.
 */
#include "gateway/handlers/method.hpp"

#include "core/json_tree.hpp"

#include <nlohmann/json.hpp>
#include <fmt/core.h>

namespace vellomar::gateway::handlers {

std::string unknown_method(std::string_view method) { return fmt::format("Unknown method: {}", method); }
std::string missing_param(std::string_view name) { return fmt::format("Missing '{}' parameter", name); }
std::string internal_error(std::string_view detail) { return fmt::format("Internal error: {}", detail); }

Reply Reply::ok(nlohmann::json payload) {
    Reply r;
    r.payload_ = std::make_unique<nlohmann::json>(std::move(payload));
    return r;
}

Reply Reply::ok_text(std::string payload_json) {
    Reply r;
    r.payload_text_ = std::move(payload_json);
    return r;
}

Reply Reply::ok_fixed(std::string_view encoded) { return ok_text(std::string(encoded)); }

nlohmann::json& Reply::payload() {
    // Parsed once and then kept. The text stays beside the tree, so a change made through the
    // returned reference shows only in the tree.
    if (!payload_) payload_ = std::make_unique<nlohmann::json>(nlohmann::json::parse(payload_text_.value_or("null")));
    return *payload_;
}

Reply Reply::error(std::string message) {
    Reply r;
    r.error_ = std::move(message);
    return r;
}

Reply::Reply(Reply&&) noexcept = default;
Reply& Reply::operator=(Reply&&) noexcept = default;
Reply::~Reply() = default;

// A method that reads no params (ping) is called with none: no value is made for it per call.
Params::Params() = default;
Params::Params(nlohmann::json value) : json_(std::make_unique<nlohmann::json>(std::move(value))) {}
Params::Params(Params&&) noexcept = default;
Params::~Params() = default;

const nlohmann::json& Params::no_params() {
    static const nlohmann::json none;
    return none;
}

bool Params::has(std::string_view key) const {
    const auto& value = json();
    if (!value.is_object()) return false;
    auto it = value.find(key);
    return it != value.end() && !it->is_null();
}

std::optional<Reply> Params::read_into(const core::record::RecordInfo& info, void* record) const {
    if (!tree_ && !tree_error_) {
        // Past this check json_ is set: with no params json() gives the shared null, which is no
        // object.
        if (!json().is_object()) {
            tree_.emplace();  // an empty table
        } else if (auto converted = core::json_tree::from_json(*json_)) {
            tree_ = std::move(*converted);
        } else {
            tree_error_ = converted.error().detail();
        }
    }
    // Copied rather than moved, so a second read() reports the same error.
    if (tree_error_) return Reply::error(*tree_error_);
    if (auto failed = core::record::read_record(info, *tree_, record, core::record::KeyPath{}))
        return Reply::error(std::move(*failed));
    return std::nullopt;
}

}  // namespace vellomar::gateway::handlers
