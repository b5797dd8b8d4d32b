// Precompiled for the memory tests: the test support set plus the Asio coroutine types.
#pragma once

#include "support/pch.hpp"

#include <boost/asio/awaitable.hpp>
