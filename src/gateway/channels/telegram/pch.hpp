// Precompiled for the Telegram bot: the channels' set plus the JSON and HTTP client headers every
// file of it reads.
#pragma once

#include "gateway/channels/pch.hpp"

#include <nlohmann/json.hpp>

#include "net/http_client.hpp"
