// Strict JSON reading for the agent library's typed documents (.mcp.json, the MCP catalogue):
// a modelled key given twice in one object is an error, while free-form maps keep the last of
// a repeated name. Internal: only the .cpp files that read these documents include it.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::agent::json_read {

// The keys leading to an object (array elements appear as "[]") and a key repeated in it;
// true when that repetition is an error.
using DuplicateIsError = std::function<bool(const std::vector<std::string>& path, std::string_view key)>;

// Parses the text; the error is the reader's description (with line and column for syntax
// errors) or "duplicate field `{}`".
std::expected<nlohmann::json, std::string> parse(std::string_view text, const DuplicateIsError& strict);

std::string_view type_name(const nlohmann::json& v);

// Field readers: the error names what was found and what was expected.
std::expected<std::string, std::string> text(const nlohmann::json& v, std::string_view key);
std::expected<std::vector<std::string>, std::string> text_list(const nlohmann::json& v, std::string_view key);
std::expected<bool, std::string> boolean(const nlohmann::json& v, std::string_view key);

}  // namespace vellomar::agent::json_read
