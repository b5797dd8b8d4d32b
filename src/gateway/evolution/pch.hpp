// Precompiled for the evolution audit trail: core's set plus nlohmann json, which every file
// here reads or writes records with.
#pragma once

#include "core/pch.hpp"

#include <nlohmann/json.hpp>
