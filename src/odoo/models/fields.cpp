/*
 * Reads single fields out of Odoo records without failing on absent or mistyped ones. The readers
 * look a key up through member and then check the JSON type before converting.
 */
#include "odoo/models/fields.hpp"

#include <nlohmann/json.hpp>

namespace vellomar::odoo::models {

namespace {
// The pointer refers into the record and is valid only while that record lives unchanged.
const nlohmann::json* member(const nlohmann::json& record, std::string_view key) {
    if (!record.is_object()) return nullptr;
    auto it = record.find(key);
    return it == record.end() ? nullptr : &*it;
}
}  // namespace

std::optional<std::int64_t> integer_id(const nlohmann::json& v) {
    // Tested first because is_number_integer is also true for unsigned values; 9223372036854775808
    // is refused here instead of turning negative.
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return std::nullopt;
}

std::int64_t identifier(const nlohmann::json& record, std::string_view key) {
    const auto* v = member(record, key);
    return v ? integer_id(*v).value_or(0) : 0;
}

std::string text(const nlohmann::json& record, std::string_view key, std::string_view fallback) {
    const auto* v = member(record, key);
    // A present but empty string is kept; only a missing or non-string value takes the fallback.
    return v && v->is_string() ? v->get<std::string>() : std::string(fallback);
}

std::string relation_name(const nlohmann::json& record, std::string_view key) {
    const auto* v = member(record, key);
    if (!v || !v->is_array() || v->size() < 2 || !(*v)[1].is_string()) return {};
    return (*v)[1].get<std::string>();
}

double amount(const nlohmann::json& record, std::string_view key) {
    const auto* v = member(record, key);
    // Integers count as numbers, so 100 reads as 100.0.
    return v && v->is_number() ? v->get<double>() : 0.0;
}

}  // namespace vellomar::odoo::models
