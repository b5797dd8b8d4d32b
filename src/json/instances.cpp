// The one place the json class templates named in instances.inc are instantiated.
#include <nlohmann/json.hpp>

#define VELLOMAR_JSON_TPL template
#include "instances.inc"
#undef VELLOMAR_JSON_TPL
