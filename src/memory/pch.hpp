// Precompiled for the memory library: core's set plus the Asio coroutine types that the engine
// and router interfaces return.
#pragma once

#include "core/pch.hpp"

#include <boost/asio/awaitable.hpp>
