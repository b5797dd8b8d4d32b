// Precompiled for every library: the standard headers and fmt/core.h that nearly all files use.
// Heavy libraries (Asio/Beast, json) stay out: only the files that need them pay.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/core.h>
