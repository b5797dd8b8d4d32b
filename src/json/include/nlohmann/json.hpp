// Stands in front of the packaged <nlohmann/json.hpp> for every target that links dep::headers:
// it includes the real header, then declares the heavy json class templates as instantiated
// elsewhere (instances.cpp, library vellomar_json). Without it each translation unit that uses
// json compiled and emitted the whole value type, serializer and parser again, more than half of
// its json cost.
#pragma once

#include_next <nlohmann/json.hpp>

#include <string>

#define VELLOMAR_JSON_TPL extern template
#include "../../instances.inc"
#undef VELLOMAR_JSON_TPL
