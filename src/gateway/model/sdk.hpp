// The Python SDK fallback: `python3 -m vellomar.sdk.chat` with the system prompt in a private
// temporary file, the prompt on standard input and the answer on standard output. The module
// ships inside this binary and is written under the home before the first call needs it.
#pragma once

#include "stores/cost_telemetry.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vellomar::gateway::model {

inline constexpr std::chrono::seconds SDK_TIME_LIMIT{1800};
inline constexpr std::size_t SDK_STDERR_CHARS = 200;

// The shipped module's text (python/vellomar/sdk/chat.py).
std::string_view sdk_chat_module();

// Writes <home>/python/vellomar/sdk/chat.py (and the package markers) when missing or
// different, each file atomically; the error names the file.
std::expected<void, std::string> ensure_sdk_module(const std::filesystem::path& home);

// The first of <parent of home>/python, /opt/vellomar, the two Homebrew places,
// <home>/.vellomar/python and <home>/python that holds `vellomar`; else PYTHONPATH; else "".
std::string find_python_path_static(const std::filesystem::path& home);
std::string find_python_path(const std::filesystem::path& home);

struct ModelContext;

struct SdkOptions {
    std::string python = "python3";
    std::chrono::milliseconds time_limit = SDK_TIME_LIMIT;
    // The Messages API address the module talks to (the runner's direct_api endpoint); empty: the
    // real one.
    std::string api_base;
    // Where an answer is booked, the usage the Messages API returned priced by the ledger: this
    // context's ledger (none: not booked) under the agent (empty: not booked) and the kind of
    // request, and the account whose key it ran on (none: the account of the rotator holding the
    // key, else no account).
    ModelContext* ledger = nullptr;
    std::string agent_id;
    stores::RequestType request_type = stores::RequestType::Chat;
    std::optional<std::string> account_id;
};

// The line of the module's standard error that carries an answer's usage.
inline constexpr std::string_view SDK_USAGE_PREFIX = "vellomar.sdk.chat usage: ";

boost::asio::awaitable<std::expected<std::string, std::string>> call_python_sdk_v2(std::string prompt, std::string model,
                                                                                   std::string system_prompt, std::filesystem::path home,
                                                                                   std::optional<std::string> api_key,
                                                                                   SdkOptions options = {});

}  // namespace vellomar::gateway::model
