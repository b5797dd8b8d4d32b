// The account rotator behind a 300-second cache, the API key of the installation,
// and the background probe that returns failed accounts to service.
#include "gateway/model/accounts.hpp"
#include "core/env.hpp"

#include "agent/account_credentials.hpp"
#include "core/config_file.hpp"
#include "core/digest.hpp"
#include "core/async.hpp"
#include "core/log.hpp"
#include "core/record_io.hpp"
#include "core/subprocess.hpp"
#include "security/config_crypto.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>

namespace vellomar::gateway::model {

namespace {

constexpr std::string_view ACCOUNTS_TARGET = "vellomar_gateway::claude_runner";

}  // namespace

RotatorCache::RotatorCache(agent::RotatorHooks hooks, SteadyClock steady)
    : hooks_(std::move(hooks)), steady_(steady ? std::move(steady) : SteadyClock(std::chrono::steady_clock::now)) {}

std::shared_ptr<agent::AccountRotator> RotatorCache::fresh_hit() {
    std::lock_guard lock(slot_mu_);
    if (rotator_ && steady_() - built_at_ < ROTATOR_TTL) return rotator_;
    return nullptr;
}

std::shared_ptr<agent::AccountRotator> RotatorCache::get_blocking(const std::filesystem::path& home) {
    if (auto hit = fresh_hit()) return hit;
    std::lock_guard init(init_mu_);
    if (auto hit = fresh_hit()) return hit;
    return rebuild(home);
}

std::shared_ptr<agent::AccountRotator> RotatorCache::reload_blocking(const std::filesystem::path& home) {
    std::lock_guard init(init_mu_);
    return rebuild(home);
}

// Called with init_mu_ held.
std::shared_ptr<agent::AccountRotator> RotatorCache::rebuild(const std::filesystem::path& home) {
    auto config = agent::read_config_table(home);
    auto fresh = agent::AccountRotator::create_from_config(config, hooks_);
    std::shared_ptr<agent::AccountRotator> previous;
    {
        std::lock_guard lock(slot_mu_);
        previous = rotator_;
    }
    // The same rotator reloaded keeps what it learnt about every account id that is still
    // configured; only a changed strategy or cooldown needs a new one.
    auto target = previous && previous->strategy() == fresh->strategy() && previous->cooldown_seconds() == fresh->cooldown_seconds()
                      ? previous
                      : fresh;
    if (previous && target != previous)
        log::warn(ACCOUNTS_TARGET, "Rotation settings changed — account state starts afresh");
    std::optional<agent::ClaudeLogin> known;
    {
        std::lock_guard lock(slot_mu_);
        if (kept_login_ && steady_() - kept_login_->second < ROTATOR_TTL) known = std::move(kept_login_->first);
        kept_login_.reset();
    }
    target->load_from_config(home, std::move(known));
    if (month_spend) target->restore_month_spend(month_spend());
    std::lock_guard lock(slot_mu_);
    rotator_ = target;
    built_at_ = steady_();
    return target;
}

void RotatorCache::keep_login(agent::ClaudeLogin login) {
    std::lock_guard lock(slot_mu_);
    kept_login_.emplace(std::move(login), steady_());
}

boost::asio::awaitable<std::expected<std::shared_ptr<agent::AccountRotator>, std::string>> RotatorCache::get(
    std::filesystem::path home) {
    if (auto hit = fresh_hit()) co_return hit;
    try {
        co_return co_await core::on_blocking_pool([&] { return get_blocking(home); });
    } catch (const std::exception& e) {
        co_return std::unexpected(fmt::format("account rotator load failed: {}", e.what()));
    }
}

std::string get_api_key_blocking(const std::filesystem::path& home) {
    if (auto env = core::env::text("ANTHROPIC_API_KEY"); env && !env->empty()) return std::move(*env);
    return security::read_encrypted_config_field(home, "api", "anthropic_api_key").value_or("");
}

boost::asio::awaitable<std::string> get_api_key(std::filesystem::path home) {
    co_return co_await core::on_blocking_pool([&] { return get_api_key_blocking(home); });
}

std::optional<std::string> api_key_if_any_blocking(const std::filesystem::path& home) {
    auto key = get_api_key_blocking(home);
    if (key.empty()) return std::nullopt;
    return key;
}

boost::asio::awaitable<std::optional<std::string>> api_key_if_any(std::filesystem::path home) {
    co_return co_await core::on_blocking_pool([&] { return api_key_if_any_blocking(home); });
}

void apply_account_env(core::Command& command, const std::map<std::string, std::string>& account_env, const std::filesystem::path& home) {
    if (account_env.empty())
        if (auto key = api_key_if_any_blocking(home)) command.set_env("ANTHROPIC_API_KEY", std::move(*key));
    for (const auto& [name, value] : account_env) {
        if (value.empty()) command.remove_env(name);
        else command.set_env(name, value);
    }
}

bool env_vars_indicate_oauth(const std::map<std::string, std::string>& env) {
    if (env.empty()) return false;
    if (env.contains("CLAUDE_CODE_OAUTH_TOKEN")) return true;
    auto key = env.find("ANTHROPIC_API_KEY");
    return key != env.end() && key->second.empty();
}

std::optional<std::string> account_id_from_env_vars(const std::map<std::string, std::string>& env) {
    if (auto token = env.find("CLAUDE_CODE_OAUTH_TOKEN"); token != env.end() && !token->second.empty())
        // Every login token begins "sk-ant-oat01-": its first bytes would give every login one
        // id, and the walk's next login the first one's pooled session and token.
        return "oauth-" + core::sha256_hex(token->second).substr(0, 16);
    if (auto dir = env.find("CLAUDE_CONFIG_DIR"); dir != env.end() && !dir->second.empty()) return "dir-" + dir->second;
    return std::nullopt;
}

std::string account_log_tag(std::string_view account_id) { return core::sha256_hex(account_id).substr(0, 8); }

bool claude_logged_in(const agent::ClaudeLocator& locate) {
    auto out = agent::run_claude_auth_status(locate, {"auth", "status"});
    if (!out) return false;
    auto doc = nlohmann::json::parse(*out, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return false;
    auto it = doc.find("loggedIn");
    return it != doc.end() && it->is_boolean() && it->get<bool>();
}

std::uint64_t health_check_interval_secs(const core::tree::Node& config) {
    const auto value = core::config_integer(config, "rotation", "health_check_interval_seconds");
    if (!value || *value < 0) return HEALTH_PROBE_DEFAULT_INTERVAL_SECS;
    return static_cast<std::uint64_t>(*value);
}

std::uint64_t health_check_interval_secs(const std::filesystem::path& home) {
    return health_check_interval_secs(agent::read_config_table(home));
}

boost::asio::awaitable<std::size_t> health_probe_pass(std::filesystem::path home, RotatorCache& cache) {
    auto rotator = co_await cache.get(home);
    if (!rotator) co_return 0;
    const auto locate = cache.hooks().locate_claude;
    auto pass = [&] {
        // The check does not depend on the account: `claude auth status` answers for the local login.
        return (*rotator)->probe_and_restore([&](const agent::Account&) { return claude_logged_in(locate); });
    };
    std::size_t restored = 0;
    try {
        restored = co_await core::on_blocking_pool(pass);
    } catch (const std::exception&) {
        co_return 0;
    }
    if (restored > 0)
        log::emit(log::Level::Info, ACCOUNTS_TARGET, "Health probe restored accounts", {{"restored", std::to_string(restored)}});
    co_return restored;
}

boost::asio::awaitable<void> run_health_probe(std::filesystem::path home, std::uint64_t interval_secs, std::stop_token stop,
                                              RotatorCache& cache, std::chrono::milliseconds initial_delay) {
    const auto interval = std::chrono::seconds(std::clamp<std::uint64_t>(interval_secs, HEALTH_PROBE_MIN_INTERVAL_SECS, 366 * 86'400));
    co_await core::sleep_for(initial_delay, stop);
    for (;;) {
        // An account unhealthy after failed calls is back at the next pass: the notices say when.
        if (auto rotator = co_await cache.get(home)) (*rotator)->note_next_probe((*rotator)->now() + interval);
        co_await core::sleep_for(interval, stop);
        if (stop.stop_requested()) co_return;
        co_await health_probe_pass(home, cache);
    }
}

}  // namespace vellomar::gateway::model
