// The installation's model accounts: the account rotator behind a 300-second cache, the API key,
// whether `claude` is logged in, and the background probe that returns failed accounts to service.
#pragma once

#include "agent/account_rotator.hpp"
#include "agent/claude_login.hpp"
#include "core/tree.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

namespace vellomar::core {
struct Command;
}

namespace vellomar::gateway::model {

inline constexpr std::chrono::seconds ROTATOR_TTL{300};

// One process's account rotator, rebuilt from config.toml at most every 300 s. A rebuild reloads
// the same rotator, so cooldowns, error counts, spend and health stay with each account id (a
// 24-hour billing cooldown must not end with the cache).
class RotatorCache {
public:
    using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;
    explicit RotatorCache(agent::RotatorHooks hooks = {}, SteadyClock steady = {});

    // Blocking on a miss (file reads, a bounded `claude auth status`).
    std::shared_ptr<agent::AccountRotator> get_blocking(const std::filesystem::path& home);
    boost::asio::awaitable<std::expected<std::shared_ptr<agent::AccountRotator>, std::string>> get(std::filesystem::path home);
    // Reloads now, however fresh the rotator is: after config.toml's accounts changed. Blocking.
    std::shared_ptr<agent::AccountRotator> reload_blocking(const std::filesystem::path& home);

    const agent::RotatorHooks& hooks() const { return hooks_; }
    // What `claude auth status` answered a moment ago (the start's banner asked): the next load
    // within ROTATOR_TTL reads it instead of running the program again.
    void keep_login(agent::ClaudeLogin login);
    // Where a load reads each account's spend this month (cents by account id); none: memory only.
    // Set once, before the first load.
    std::function<std::map<std::string, std::uint64_t, std::less<>>()> month_spend;

private:
    std::shared_ptr<agent::AccountRotator> fresh_hit();
    std::shared_ptr<agent::AccountRotator> rebuild(const std::filesystem::path& home);

    agent::RotatorHooks hooks_;
    SteadyClock steady_;
    std::mutex slot_mu_;
    std::shared_ptr<agent::AccountRotator> rotator_;
    std::chrono::steady_clock::time_point built_at_{};
    std::optional<std::pair<agent::ClaudeLogin, std::chrono::steady_clock::time_point>> kept_login_;
    std::mutex init_mu_;
};

// ANTHROPIC_API_KEY when set and not empty, else `[api] anthropic_api_key_enc` opened with the
// key file, else `[api] anthropic_api_key`; empty when none. Never logged.
std::string get_api_key_blocking(const std::filesystem::path& home);
boost::asio::awaitable<std::string> get_api_key(std::filesystem::path home);

// The same key, none when there is none.
std::optional<std::string> api_key_if_any_blocking(const std::filesystem::path& home);
boost::asio::awaitable<std::optional<std::string>> api_key_if_any(std::filesystem::path home);

// A child's account: the variables of the account the walk chose (an empty value removes the
// variable), or with none (no rotator, no account) the installation's key when there is one.
// Blocking.
void apply_account_env(core::Command& command, const std::map<std::string, std::string>& account_env, const std::filesystem::path& home);

// An account's environment selects an OAuth login (a token, or an emptied API key).
bool env_vars_indicate_oauth(const std::map<std::string, std::string>& env);
// "oauth-" and the first 16 hex digits of the token's SHA-256 (one id per login, none of the
// token in it), or "dir-" and the config directory; none for neither.
std::optional<std::string> account_id_from_env_vars(const std::map<std::string, std::string>& env);
// First 4 bytes of the id's SHA-256 in hex: what logs show instead of the id, which may hold
// token bytes.
std::string account_log_tag(std::string_view account_id);

// `claude auth status` (bounded) reports a logged-in session.
bool claude_logged_in(const agent::ClaudeLocator& locate);

inline constexpr std::chrono::seconds HEALTH_PROBE_INITIAL_DELAY{15};
inline constexpr std::uint64_t HEALTH_PROBE_MIN_INTERVAL_SECS = 10;
inline constexpr std::uint64_t HEALTH_PROBE_DEFAULT_INTERVAL_SECS = 60;

// `[rotation] health_check_interval_seconds` of config.toml; 60 when missing, not a
// non-negative integer, or the file cannot be read.
std::uint64_t health_check_interval_secs(const std::filesystem::path& home);
std::uint64_t health_check_interval_secs(const core::tree::Node& config);

// One probe pass over the cached rotator; gives the number of restored accounts.
boost::asio::awaitable<std::size_t> health_probe_pass(std::filesystem::path home, RotatorCache& cache);
// The background probe: 15 s, then every max(interval, 10) s until `stop`.
boost::asio::awaitable<void> run_health_probe(std::filesystem::path home, std::uint64_t interval_secs, std::stop_token stop,
                                              RotatorCache& cache, std::chrono::milliseconds initial_delay = HEALTH_PROBE_INITIAL_DELAY);

}  // namespace vellomar::gateway::model
