// Stands in front of the packaged <nlohmann/json.hpp> for every target that links dep::headers:
// it includes the real header, then declares the heavy json class templates as instantiated
// elsewhere (instances.cpp, library vellomar_json). Without it each translation unit that uses
// json compiled and emitted the whole value type, serializer and parser again, more than half of
// its json cost.
#pragma once

#include_next <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <type_traits>

#define VELLOMAR_JSON_TPL extern template
#include "../../instances.inc"
#undef VELLOMAR_JSON_TPL

namespace vellomar::json_detail {
// Out of line in instances.cpp: the value becomes the string `text` points to.
void assign_string(nlohmann::json& value, const char* text);
void assign_string(nlohmann::ordered_json& value, const char* text);

struct CStringSerializer {
    template <typename BasicJsonType>
    static void to_json(BasicJsonType& value, const char* text) {
        if constexpr (std::is_same_v<BasicJsonType, nlohmann::json> ||
                      std::is_same_v<BasicJsonType, nlohmann::ordered_json>) {
            assign_string(value, text);
        } else {
            value = typename BasicJsonType::string_t(text);
        }
    }
};
}  // namespace vellomar::json_detail

// A value made from a string literal went through a chain of some fifty small templates (the
// string's allocation, its owner and deleter) filled in again for every literal length in every
// unit; these serializers make it one call, with the same result.
NLOHMANN_JSON_NAMESPACE_BEGIN
template <std::size_t N>
struct adl_serializer<char[N], void> : ::vellomar::json_detail::CStringSerializer {};
template <>
struct adl_serializer<const char*, void> : ::vellomar::json_detail::CStringSerializer {};
template <>
struct adl_serializer<char*, void> : ::vellomar::json_detail::CStringSerializer {};
NLOHMANN_JSON_NAMESPACE_END
