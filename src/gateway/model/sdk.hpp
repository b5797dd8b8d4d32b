// The Python SDK fallback: `python3 -m vellomar.sdk.chat` with the system prompt in a private
// temporary file, the prompt on standard input and the answer on standard output. The module
// ships inside this binary and is written under the home before the first call needs it.
#pragma once

#include "gateway/model/rotation.hpp"
#include "gateway/model/turn_context.hpp"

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
};

// The line of the module's standard error that carries what the Messages API answered it used.
inline constexpr std::string_view SDK_USAGE_PREFIX = "vellomar.sdk.chat usage: ";
// The route the module's runs are booked under in the ledger.
inline constexpr std::string_view SDK_ROUTE = "sdk";

// One run of the module with this key (none: the environment's, or config.toml's [api]): the
// answer with the usage the Messages API returned (an empty answer's goes with its error), or the
// failure with its outcome (the Messages API's status read from the module's words). Nothing is
// booked here: the caller books what it ran under.
boost::asio::awaitable<ModelResult> call_python_sdk_v2(std::string prompt, std::string model, std::string system_prompt,
                                                      std::filesystem::path home, std::optional<std::string> api_key,
                                                      SdkOptions options = {});

// No API-key account and no key of the installation: the module has nothing to sign with.
inline constexpr std::string_view SDK_NO_KEY = "no API key";

// The module over the accounts as every route goes: each API-key account in turn, or without
// accounts the installation's key (none: SDK_NO_KEY, NoAccounts); the answer with its usage and
// cost, and an empty one's usage, booked once under its account as `booking` says (as SDK_ROUTE
// unless it names another), and the answer charged to its account.
boost::asio::awaitable<ModelResult> call_sdk_over_accounts(ModelContext* models, std::string prompt, std::string model, std::string system_prompt,
                                                          std::filesystem::path home, Booking booking, SdkOptions options = {});

}  // namespace vellomar::gateway::model
