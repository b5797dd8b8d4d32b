// Precompiled once for the gateway's libraries: core's set plus Asio's coroutine pieces and
// nlohmann json, which most of their files use. One header for all of them is compiled once
// instead of once per library, and a library that needs less loads only what it reads of it.
#pragma once

#include "core/pch.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>
