// Precompiled for the heartbeat: core's set plus the coroutine header of Asio.
#pragma once

#include "core/pch.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
