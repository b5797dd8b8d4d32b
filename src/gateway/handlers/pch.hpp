// Precompiled for the dashboard method families: core's set, json (every handler builds a
// payload) and Asio's coroutine header.
#pragma once

#include "core/pch.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>
