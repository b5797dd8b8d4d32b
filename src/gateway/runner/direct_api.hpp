#pragma once
#include "gateway/model/direct_api.hpp"  // moved: the model library
