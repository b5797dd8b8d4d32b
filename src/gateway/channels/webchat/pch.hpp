// Precompiled for the web chat: core's set plus the coroutine headers of Asio and nlohmann json,
// which its frames are read and written with.
#pragma once

#include "core/pch.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>
