// Precompiled for wiki ingest: core's set plus the awaitable its run returns and the json reader
// of the model's answer.
#pragma once

#include "core/pch.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
