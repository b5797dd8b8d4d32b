// Precompiled for the Telegram bot: the gateway's set plus the HTTP client header every file of
// it reads.
#pragma once

#include "gateway/pch.hpp"

#include "net/http_client.hpp"
