// Precompiled for the Discord channel: core's set plus Asio's coroutine pieces and nlohmann json,
// which every file here uses.
#pragma once

#include "core/pch.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>
