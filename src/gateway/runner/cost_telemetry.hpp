#pragma once
#include "gateway/model/cost_telemetry.hpp"  // moved: the model library
