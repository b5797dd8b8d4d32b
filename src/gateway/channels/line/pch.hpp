// Precompiled for the LINE channel: core's set plus the coroutine headers of Asio and nlohmann
// json, which the webhook reads and writes LINE's bodies with.
#pragma once

#include "core/pch.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>
