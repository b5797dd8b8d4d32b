// Precompiled for the gateway's server: core's set plus json, which every endpoint writes, and
// the coroutine header of Asio.
#pragma once

#include "core/pch.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>
