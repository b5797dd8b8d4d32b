// Precompiled for trust federation: core's set plus json and the coroutine header of Asio.
#pragma once

#include "core/pch.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>
