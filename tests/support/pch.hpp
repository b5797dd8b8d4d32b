#pragma once
#include "core/pch.hpp"
#include <gtest/gtest.h>
#include <gmock/gmock.h>

// Most test files also use json, the coroutine runtime's Asio pieces and the standard streams and
// threads; parsed here once per precompiled header instead of once per batch.
#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>
