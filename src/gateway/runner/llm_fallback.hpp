#pragma once
#include "gateway/model/llm_fallback.hpp"  // moved: the model library
