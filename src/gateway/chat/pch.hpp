// Precompiled for the chat side of the sessions: core's set plus the awaitable that the settings
// and commands return and nlohmann json, which the settings and the audit reader parse with.
#pragma once

#include "core/pch.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
