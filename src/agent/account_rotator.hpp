// The installation's model accounts (API keys and subscription logins) and the choice of one for
// each `claude` run. Model callers ask `select` for an account, run `claude` with the environment
// it hands back, then report exactly one outcome for that account id; the rotator turns those
// reports into spend, cooldowns and health. Only configuration is persistent: what the rotator
// learns lives in memory, and a reload keeps it for every account id that is still configured.
#pragma once

#include "agent/claude_login.hpp"
#include "core/time.hpp"
#include "core/tree.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellomar::agent {

enum class AuthMethod : std::uint8_t { ApiKey, OAuth };
// "ApiKey", "OAuth".
std::string_view debug_name(AuthMethod method);

enum class RotationStrategy : std::uint8_t { RoundRobin, LeastCost, Failover, Priority };
// "RoundRobin", "LeastCost", "Failover", "Priority".
std::string_view debug_name(RotationStrategy strategy);
// "round_robin", "least_cost" and "failover" exactly; anything else is Priority.
RotationStrategy parse_strategy(std::string_view text);

inline constexpr std::uint64_t DEFAULT_RATE_LIMIT_COOLDOWN_SECONDS = 120;
// A longer rate-limit cooldown is a slip in the configuration, not a wish: it would park an
// account for good and, near the end of the clock's range, not be representable at all.
inline constexpr std::uint64_t MAX_RATE_LIMIT_COOLDOWN_SECONDS = 7 * 86'400;
inline constexpr std::int64_t BILLING_COOLDOWN_SECONDS = 86'400;
inline constexpr std::uint32_t ERRORS_BEFORE_UNHEALTHY = 3;

// Why an account is out of selection, or that it is in.
enum class AccountState : std::uint8_t { Available, RateLimited, OutOfCredit, Unhealthy, BudgetSpent, Expired, NoCredential };
// "available", "rate_limited", "out_of_credit", "unhealthy", "budget_spent", "expired",
// "no_credential": what the Accounts page shows.
std::string_view state_name(AccountState state);

// Where the `claude` program is (none: not installed). Tests point it at the fake.
using ClaudeLocator = std::function<std::optional<std::string>()>;
using WallClock = std::function<core::Timestamp()>;

struct Account {
    std::string id;
    AuthMethod auth_method = AuthMethod::ApiKey;
    std::string label;
    std::string profile;  // OAuth profile name; empty for API keys
    std::string email;
    std::string subscription;
    std::string api_key;                                  // secret
    std::optional<std::string> oauth_token;               // secret
    std::optional<std::filesystem::path> config_dir;      // claude's directory holding this login
    std::optional<std::string> expires_at;                // RFC 3339 with offset, parsed on each use
    std::uint32_t priority = 0;
    std::uint64_t monthly_budget_cents = 0;

    // Run time only.
    std::uint64_t spent_this_month = 0;
    std::uint64_t total_requests = 0;
    std::uint32_t error_count = 0;
    std::optional<core::Timestamp> cooldown_until;
    std::optional<core::Timestamp> last_used;
    bool is_healthy = true;

    Account() = default;
    Account(const Account&) = default;
    Account(Account&&) noexcept = default;
    Account& operator=(const Account&) = default;
    Account& operator=(Account&&) noexcept = default;
    ~Account();  // zeroes the key and the token

    bool is_available(core::Timestamp now) const;
    // Its state now, and when it ends where that is known: a cool-down's end, or for an account
    // unhealthy after failed calls the health probe's next pass (`next_probe`).
    std::pair<AccountState, std::optional<core::Timestamp>> state(core::Timestamp now, std::optional<core::Timestamp> next_probe) const;
    // Whole days from now to the expiry, truncated toward zero; none without a parseable expiry.
    std::optional<std::int64_t> days_until_expiry(core::Timestamp now) const;
};

// One selection: the account and the variables to apply to its `claude` child. An empty value
// means the variable is removed from the child's environment.
struct AccountEnv {
    std::string account_id;
    std::map<std::string, std::string> env;
    AuthMethod auth_method = AuthMethod::ApiKey;

    AccountEnv() = default;
    AccountEnv(const AccountEnv&) = default;
    AccountEnv(AccountEnv&&) noexcept = default;
    AccountEnv& operator=(const AccountEnv&) = default;
    AccountEnv& operator=(AccountEnv&&) noexcept = default;
    ~AccountEnv();  // the values carry keys and tokens: zeroed
};

// A display snapshot of one account: no key, no token, no path, and the e-mail masked.
struct AccountStatus {
    std::string id;
    std::string auth_method;  // "apikey" or "oauth"
    std::uint32_t priority = 0;
    bool is_healthy = true;
    std::uint64_t spent_this_month = 0;
    std::uint64_t monthly_budget_cents = 0;
    std::uint64_t total_requests = 0;
    bool is_available = false;
    std::string label;
    std::string email;
    std::string subscription;
    std::optional<std::string> expires_at;
    std::optional<std::int64_t> days_until_expiry;
    // A turn has used the account (successfully or not) since the rotator was built.
    bool called = false;
    // state_name of its state, and the state's end (RFC 3339) where known.
    std::string state = "available";
    std::optional<std::string> state_until;
};

// The account of a walk that found none to try: the one back soonest (one with a known return
// before one without).
struct RestingAccount {
    std::string id;
    AccountState state = AccountState::Available;
    std::optional<core::Timestamp> until;
    std::uint32_t errors = 0;
};

// "ja***@example.com" for "jane.doe@example.com"; "***" without an at sign; "" for "".
std::string mask_email(std::string_view email);

// <home>/config.toml as a table; an empty table when it is missing, unreadable or not TOML.
core::tree::Node read_config_table(const std::filesystem::path& home);

// What the rotator reads from outside itself; tests replace each.
struct RotatorHooks {
    WallClock clock;               // empty: core::now_utc
    ClaudeLocator locate_claude;   // empty: core::which_claude
};

class AccountRotator {
public:
    // The cooldown is clamped to MAX_RATE_LIMIT_COOLDOWN_SECONDS.
    AccountRotator(RotationStrategy strategy, std::uint64_t cooldown_seconds, RotatorHooks hooks = {});
    AccountRotator(const AccountRotator&) = delete;
    AccountRotator& operator=(const AccountRotator&) = delete;

    // Reads `[rotation]` of the parsed config.toml (strategy, cooldown_after_rate_limit_seconds;
    // a negative cooldown counts as 0). The rotator starts with no accounts.
    static std::shared_ptr<AccountRotator> create_from_config(const core::tree::Node& config, RotatorHooks hooks = {});

    // Loads the accounts of <home>/config.toml, then the fallbacks (the `claude` login, `[api]`,
    // ANTHROPIC_API_KEY), and swaps them in; gives the number held. Blocking (file reads, a
    // bounded `claude auth status` run): async callers use the blocking pool. Never fails. A
    // `known` login is the program's answer already, read instead of running it again.
    std::size_t load_from_config(const std::filesystem::path& home, std::optional<ClaudeLogin> known_login = {});
    // The swap step of the load: replaces the list, keeping spend, requests, errors, cooldown,
    // health and last use of every id that was already held (the first account of an id).
    // Health, errors and cooldown start afresh when the account's credential changed.
    void replace_accounts(std::vector<Account> accounts);

    // `skip`: ids already tried (and failed) by the caller's current call; a retry must move on
    // to another account even when the failed one is still available.
    std::optional<AccountEnv> select(const std::vector<std::string>& skip = {});
    // The account select would hand out now, for a caller that only reads a credential: the
    // round-robin stays where it is, so the next turn's account is the one it would have been.
    std::optional<AccountEnv> peek(const std::vector<std::string>& skip = {}) const;
    void on_success(std::string_view id, std::uint64_t cost_cents);
    // This month's spend of each API-key account as the ledger of model runs has it (US cents),
    // so spend survives a restart; an account's figure only ever grows here.
    void restore_month_spend(const std::map<std::string, std::uint64_t, std::less<>>& cents);
    void on_error(std::string_view id);
    // For the service's own `retry-after` when it gave one (clamped to the rotator's bound),
    // else for the configured cool-down.
    void on_rate_limited(std::string_view id, std::optional<std::chrono::milliseconds> retry_after = std::nullopt);
    void on_billing_exhausted(std::string_view id);
    // Ends a cool-down and an unhealthy mark (the Accounts page's Reset); false for an unknown id.
    bool reset(std::string_view id);
    // The variables of this account, whatever its state (the Accounts page's Test); none for an
    // unknown id.
    std::optional<AccountEnv> env_for(std::string_view id) const;
    // When the health probe runs next: an unhealthy account is tried again then.
    void note_next_probe(core::Timestamp at);
    // None while an account outside `skip` is available, or without accounts.
    std::optional<RestingAccount> soonest_back(const std::vector<std::string>& skip = {}) const;

    std::size_t count() const;
    std::vector<AccountStatus> status() const;

    // Blocking check of an OAuth login, run outside every lock.
    using LoginCheck = std::function<bool(const Account&)>;
    // Restores failed accounts: an API-key account whose cooldown (if any) has passed, an OAuth
    // account when the check passes. Gives the number restored.
    std::size_t probe_and_restore(const LoginCheck& oauth_login_ok);

    RotationStrategy strategy() const { return strategy_; }
    std::uint64_t cooldown_seconds() const { return cooldown_seconds_; }
    core::Timestamp now() const { return clock_(); }

private:
    Account* first_with_id(std::string_view id);
    // Under accounts_mu_ (shared is enough): the strategy's choice among the available accounts
    // not in `skip`; `advance` moves the round-robin past it.
    const Account* choose(const std::vector<std::string>& skip, bool advance) const;
    static AccountEnv env_of(const Account& chosen);

    mutable std::shared_mutex accounts_mu_;
    std::vector<Account> accounts_;
    // Taken after accounts_mu_, never before.
    mutable std::mutex round_robin_mu_;
    mutable std::size_t round_robin_index_ = 0;
    const std::uint64_t cooldown_seconds_;
    const RotationStrategy strategy_;
    WallClock clock_;
    ClaudeLocator locate_claude_;
    // Under accounts_mu_.
    std::optional<core::Timestamp> next_probe_;
};

}  // namespace vellomar::agent
