// Precompiled for the reply model invocation: core's set plus nlohmann json, which the stream
// reading and the account code share, and the awaitable every call returns.
#pragma once

#include "core/pch.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
