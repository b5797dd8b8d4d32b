// The reading rules the record views share: Odoo gives a many-to-one field as [id, name] and an
// empty field as false, and the views turn anything unusable into 0, "" or a stated default.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vellomar::odoo::models {

// A JSON integer that fits a signed 64-bit value.
std::optional<std::int64_t> integer_id(const nlohmann::json& value);

// The member of a record object under each rule; a missing member counts as one of the wrong
// kind.
std::int64_t identifier(const nlohmann::json& record, std::string_view key);
std::string text(const nlohmann::json& record, std::string_view key, std::string_view fallback = {});
// The display name of a [id, name] pair.
std::string relation_name(const nlohmann::json& record, std::string_view key);
double amount(const nlohmann::json& record, std::string_view key);

}  // namespace vellomar::odoo::models
