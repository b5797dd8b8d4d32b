// The one place the json class templates named in instances.inc are instantiated.
#include <nlohmann/json.hpp>

#define VELLOMAR_JSON_TPL template
#include "instances.inc"
#undef VELLOMAR_JSON_TPL

namespace vellomar::json_detail {
namespace {
template <typename Json>
void assign(Json& value, const char* text) {
    value = Json(typename Json::string_t(text));
}
}  // namespace

void assign_string(nlohmann::json& value, const char* text) { assign(value, text); }
void assign_string(nlohmann::ordered_json& value, const char* text) { assign(value, text); }
}  // namespace vellomar::json_detail
