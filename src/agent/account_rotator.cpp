/*
 * Turns configured credentials into a list of accounts, picks one of them per request and adjusts
 * its standing from the outcome reported back by id. A load builds the new list without holding
 * any lock, then replace_accounts swaps it in and carries over what was learned about ids that
 * stay. select and peek share choose, which filters by is_available and applies the strategy, and
 * env_of turns the winner into environment variables. The on_ methods, reset and probe_and_restore
 * change health, error count, cooldown and spend, which is_available and state then read. The list
 * and the next probe time are guarded by accounts_mu_, which first_with_id and choose expect to be
 * held already; the round-robin index has its own mutex, so selections need only the shared lock.
 */
#include "agent/account_rotator.hpp"
#include "core/env.hpp"

#include "agent/account_credentials.hpp"
#include "core/agent_config/toml_tree.hpp"
#include "core/claude_locate.hpp"
#include "core/config_file.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/platform.hpp"
#include "core/record_io.hpp"
#include "core/utf8.hpp"
#include "security/crypto_engine.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>

namespace vellomar::agent {

namespace {

constexpr std::string_view ACCOUNT_ROTATOR_TARGET = "vellomar_agent::account_rotator";

using Node = core::tree::Node;

// Whole capacity, so that a short key kept in the string's own buffer is cleared too.
void wipe_text(std::string& s) noexcept { security::wipe(s.data(), s.capacity()); }

// Gives a pointer into the table, so it is valid only while that node lives. A key of another kind
// counts as missing.
const std::string* text_of(const Node& table, std::string_view key) {
    const auto* node = core::record::find(table, key);
    return node != nullptr && node->kind == Node::Kind::String ? &node->text : nullptr;
}

// A value of another kind, such as a number written as a quoted string, counts as missing, so
// callers fall back to their defaults.
std::optional<std::int64_t> integer_of(const Node& table, std::string_view key) {
    const auto* node = core::record::find(table, key);
    if (node == nullptr || node->kind != Node::Kind::Integer) return std::nullopt;
    return node->integer;
}

// The fallback stands in only for a missing or non-string key; a string that is present but empty
// is returned as it is.
std::string text_or(const Node& table, std::string_view key, std::string_view fallback) {
    const auto* t = text_of(table, key);
    return t != nullptr ? *t : std::string(fallback);
}

// A smaller number is preferred by choose. The fallback differs by account type: 5 for OAuth
// entries and 10 for API keys, so by default a login goes before a key.
std::uint32_t priority_of(const Node& table, std::uint32_t fallback) {
    auto p = integer_of(table, "priority");
    return p ? static_cast<std::uint32_t>(*p) : fallback;
}

core::Timestamp add_seconds(core::Timestamp t, std::uint64_t seconds) {
    // Callers clamp the seconds; the clock's range ends in 2262, so saturate rather than wrap.
    const auto limit = std::chrono::duration_cast<std::chrono::seconds>(core::Timestamp::max() - t).count();
    // The inner max turns a negative remainder into 0 before the cast to unsigned, where it would
    // otherwise become a huge limit.
    const auto add = std::min<std::uint64_t>(seconds, static_cast<std::uint64_t>(std::max<std::int64_t>(limit, 0)));
    return t + std::chrono::seconds(static_cast<std::int64_t>(add));
}

// Compares only what authenticates the account. A changed label, priority or budget therefore does
// not count as a new credential, and replace_accounts keeps the error record.
bool same_credential(const Account& a, const Account& b) {
    return a.auth_method == b.auth_method && a.api_key == b.api_key && a.oauth_token == b.oauth_token &&
           a.config_dir == b.config_dir;
}

Account api_key_account(std::string id, std::string key, std::uint32_t priority, std::uint64_t budget, std::string label) {
    Account a;
    a.id = std::move(id);
    a.auth_method = AuthMethod::ApiKey;
    a.api_key = std::move(key);
    a.priority = priority;
    a.monthly_budget_cents = budget;
    a.label = std::move(label);
    return a;
}

// Builds an account even when neither a token nor a login directory is found, so that it still
// appears in the status list; an API-key entry without a key is dropped by the loader instead.
Account oauth_account(const std::filesystem::path& home, const Node& entry, std::string id) {
    Account a;
    a.id = std::move(id);
    a.auth_method = AuthMethod::OAuth;
    a.profile = text_or(entry, "profile", "default");
    a.email = text_or(entry, "email", "");
    a.subscription = text_or(entry, "subscription", "");
    a.label = text_or(entry, "label", "");
    if (const auto* e = text_of(entry, "expires_at")) a.expires_at = *e;
    // The directory is looked up even when the entry also holds a token; env_of uses it only when
    // there is no token.
    a.config_dir = resolve_oauth_credentials(a.profile);
    if (const auto* sealed = text_of(entry, "oauth_token_enc"); sealed != nullptr && !sealed->empty())
        a.oauth_token = decrypt_with_keyfile(home, *sealed);
    a.priority = priority_of(entry, 5);
    // The budget check in is_available applies to API keys only, so 0 does not block a login.
    a.monthly_budget_cents = 0;
    // With no credential the account starts unhealthy and without a cooldown, so it does not come
    // back by the passing of time.
    a.is_healthy = a.oauth_token.has_value() || a.config_dir.has_value();
    return a;
}

// Logs by whole days left: 1 to 7 is a warning, 8 to 30 is informational, and 31 or more logs
// nothing. An account with no expiry, or one that does not parse, is passed over silently.
void log_expiry(const Account& a, core::Timestamp now) {
    auto days = a.days_until_expiry(now);
    if (!days) return;
    const auto d = *days;
    if (d <= 0) {
        log::emit(log::Level::Warn, ACCOUNT_ROTATOR_TARGET, "OAuth token EXPIRED — run `claude setup-token` to renew",
                  {{"account", a.id}, {"label", a.label}});
    } else if (d <= 7) {
        log::emit(log::Level::Warn, ACCOUNT_ROTATOR_TARGET, "OAuth token expiring soon — run `claude setup-token` to renew",
                  {{"account", a.id}, {"label", a.label}, {"days_remaining", std::to_string(d)}});
    } else if (d <= 30 && log::enabled(log::Level::Info, ACCOUNT_ROTATOR_TARGET)) {
        log::emit(log::Level::Info, ACCOUNT_ROTATOR_TARGET, fmt::format("OAuth token will expire in {} days", d),
                  {{"account", a.id}, {"label", a.label}, {"days_remaining", std::to_string(d)}});
    }
}

std::string lower_ascii(std::string_view s) { return core::utf8::ascii_lower(s); }

}  // namespace

std::string_view debug_name(AuthMethod method) { return method == AuthMethod::OAuth ? "OAuth" : "ApiKey"; }

std::string_view debug_name(RotationStrategy strategy) {
    switch (strategy) {
        case RotationStrategy::RoundRobin: return "RoundRobin";
        case RotationStrategy::LeastCost: return "LeastCost";
        case RotationStrategy::Failover: return "Failover";
        case RotationStrategy::Priority: return "Priority";
    }
    // Reached only for a value outside the enumerators; it keeps the function from running off its
    // end.
    return "Priority";
}

RotationStrategy parse_strategy(std::string_view text) {
    if (text == "round_robin") return RotationStrategy::RoundRobin;
    if (text == "least_cost") return RotationStrategy::LeastCost;
    if (text == "failover") return RotationStrategy::Failover;
    return RotationStrategy::Priority;
}

// Each copy or moved-from Account runs this too, so temporary copies, such as the one
// probe_and_restore makes, clear their own secrets.
Account::~Account() {
    wipe_text(api_key);
    if (oauth_token) wipe_text(*oauth_token);
}

AccountEnv::~AccountEnv() {
    for (auto& [name, value] : env) wipe_text(value);
}

// Tells whether choose may pick the account at this moment. It changes nothing, so an account
// whose cooldown has run out becomes selectable without any timer or write.
bool Account::is_available(core::Timestamp now) const {
    // An unhealthy account is out for good while it has no cooldown, as after repeated errors, but
    // one with a cooldown gets another try once that ends. After a billing failure at noon it is
    // selectable again at noon the next day, still marked unhealthy until a success is reported.
    if (!is_healthy && (!cooldown_until || now < *cooldown_until)) return false;
    // Reaching the budget is enough: with a budget of 5000 cents, 4999 spent is still in and 5000
    // is out. A budget of 0 keeps an API key out altogether.
    if (auth_method == AuthMethod::ApiKey && spent_this_month >= monthly_budget_cents) return false;
    if (cooldown_until && now < *cooldown_until) return false;
    // An expiry that does not parse is ignored rather than treated as expired.
    if (expires_at)
        if (auto expiry = core::parse_rfc3339(*expires_at); expiry && now > *expiry) return false;
    if (auth_method == AuthMethod::ApiKey) return !api_key.empty();
    return oauth_token.has_value() || config_dir.has_value();
}

// Explains the outcome of is_available as one reason. The order of the checks matters when several
// apply: a cooldown hides a spent budget, and a spent budget hides an expiry.
std::pair<AccountState, std::optional<core::Timestamp>> Account::state(core::Timestamp now,
                                                                       std::optional<core::Timestamp> next_probe) const {
    // Only a billing failure both marks an account unhealthy and cools it down.
    if (cooldown_until && now < *cooldown_until) return {is_healthy ? AccountState::RateLimited : AccountState::OutOfCredit, cooldown_until};
    // A probe time that has already passed is not a useful return time, so it is reported as
    // unknown.
    if (!is_healthy && !cooldown_until) return {AccountState::Unhealthy, next_probe && *next_probe > now ? next_probe : std::nullopt};
    if (is_available(now)) return {AccountState::Available, std::nullopt};
    if (auth_method == AuthMethod::ApiKey && spent_this_month >= monthly_budget_cents) return {AccountState::BudgetSpent, std::nullopt};
    if (expires_at)
        if (auto expiry = core::parse_rfc3339(*expires_at); expiry && now > *expiry) return {AccountState::Expired, std::nullopt};
    // What is left once cooldown, health, budget and expiry are ruled out is an empty key, or a
    // login with neither token nor directory.
    return {AccountState::NoCredential, std::nullopt};
}

std::string_view state_name(AccountState state) {
    switch (state) {
        case AccountState::Available: return "available";
        case AccountState::RateLimited: return "rate_limited";
        case AccountState::OutOfCredit: return "out_of_credit";
        case AccountState::Unhealthy: return "unhealthy";
        case AccountState::BudgetSpent: return "budget_spent";
        case AccountState::Expired: return "expired";
        case AccountState::NoCredential: return "no_credential";
    }
    return "available";
}

// With 36 hours left this gives 1; with 12 hours left, or 12 hours past the expiry, it gives 0.
std::optional<std::int64_t> Account::days_until_expiry(core::Timestamp now) const {
    if (!expires_at) return std::nullopt;
    auto expiry = core::parse_rfc3339(*expires_at);
    if (!expiry) return std::nullopt;
    // duration_cast truncates toward zero, as does the integer division.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*expiry - now).count();
    return seconds / core::SECONDS_PER_DAY;
}

std::string mask_email(std::string_view email) {
    if (email.empty()) return {};
    const auto at = email.find('@');
    if (at == std::string_view::npos) return "***";
    const auto local = email.substr(0, at);
    auto domain = email.substr(at + 1);
    // Splits at the first at sign and drops anything from a second one on, so "ann@host@extra"
    // becomes "an***@host".
    domain = domain.substr(0, domain.find('@'));
    return fmt::format("{}***@{}", core::utf8::first_chars(local, 2), domain);
}

// The hooks are taken by value and moved from; an empty one is replaced here, so clock_ and
// locate_claude_ can be called elsewhere without a check.
AccountRotator::AccountRotator(RotationStrategy strategy, std::uint64_t cooldown_seconds, RotatorHooks hooks)
    : cooldown_seconds_(std::min(cooldown_seconds, MAX_RATE_LIMIT_COOLDOWN_SECONDS)),
      strategy_(strategy),
      clock_(hooks.clock ? std::move(hooks.clock) : WallClock(core::now_utc)),
      locate_claude_(hooks.locate_claude ? std::move(hooks.locate_claude) : ClaudeLocator(core::which_claude)) {
    // Tests the argument, since the member has already been clamped and could never exceed the
    // limit.
    if (cooldown_seconds > MAX_RATE_LIMIT_COOLDOWN_SECONDS)
        log::warn(ACCOUNT_ROTATOR_TARGET, "Rate-limit cooldown of {}s is above the limit — using {}s", cooldown_seconds,
                  MAX_RATE_LIMIT_COOLDOWN_SECONDS);
}

// Without a rotation table the result is the Priority strategy and a 120 second cooldown. A
// missing key inside the table falls back to the same value on its own.
std::shared_ptr<AccountRotator> AccountRotator::create_from_config(const core::tree::Node& config, RotatorHooks hooks) {
    RotationStrategy strategy = RotationStrategy::Priority;
    std::uint64_t cooldown = DEFAULT_RATE_LIMIT_COOLDOWN_SECONDS;
    if (const auto* rotation = core::record::find(config, "rotation"); rotation != nullptr && rotation->kind == Node::Kind::Table) {
        strategy = parse_strategy(text_or(*rotation, "strategy", "priority"));
        if (auto c = integer_of(*rotation, "cooldown_after_rate_limit_seconds"))
            cooldown = static_cast<std::uint64_t>(std::max<std::int64_t>(*c, 0));
    }
    return std::make_shared<AccountRotator>(strategy, cooldown, std::move(hooks));
}

core::tree::Node read_config_table(const std::filesystem::path& home) { return core::read_config_file(home); }

// Works in stages: the configured accounts, then a detected login, then the single key of the api
// table, then the environment variable. The last two are tried only while nothing has been found,
// and all of it happens before the lock is taken, so selections go on against the old list.
std::size_t AccountRotator::load_from_config(const std::filesystem::path& home, std::optional<ClaudeLogin> known_login) {
    const Node config = read_config_table(home);

    std::vector<Account> loaded;
    if (const auto* list = core::record::find(config, "accounts"); list != nullptr && list->kind == Node::Kind::Array) {
        for (const auto& entry : list->items) {
            // Malformed entries are skipped one by one, so a single bad entry does not cost the
            // rest of the list.
            if (entry.kind != Node::Kind::Table) continue;
            // Entries without an id all share "unnamed". Outcomes are reported by id and reach the
            // first match only, so distinct ids are needed for separate spend and health.
            auto id = text_or(entry, "id", "unnamed");
            // An entry without a type is an API key; a type other than the two handled below adds
            // no account.
            const auto type = text_or(entry, "type", "api_key");
            if (type == "api_key") {
                auto key = resolve_api_key(home, entry);
                if (key.empty()) continue;
                // A missing budget means 5000 cents. A negative one is raised to 0 before the
                // unsigned cast, which would otherwise make it practically unlimited.
                auto budget = integer_of(entry, "monthly_budget_cents");
                loaded.push_back(api_key_account(std::move(id), std::move(key), priority_of(entry, 10),
                                                 budget ? static_cast<std::uint64_t>(std::max<std::int64_t>(*budget, 0)) : 5000,
                                                 text_or(entry, "label", "")));
                // Moving a short string can leave its characters behind in the source's own
                // buffer, so the moved-from key is cleared as well.
                wipe_text(key);
            } else if (type == "oauth") {
                loaded.push_back(oauth_account(home, entry, std::move(id)));
            }
        }
    }

    // Only a configured OAuth entry prevents detection. API keys do not, so a detected login can
    // join a list of keys.
    const bool has_oauth = std::any_of(loaded.begin(), loaded.end(), [](const Account& a) { return a.auth_method == AuthMethod::OAuth; });
    if (!has_oauth)
        if (auto detected = detect_default_oauth_session(locate_claude_, std::move(known_login)))
            loaded.push_back(std::move(*detected));

    if (loaded.empty())
        if (const auto* api = core::record::find(config, "api"); api != nullptr && api->kind == Node::Kind::Table)
            if (auto key = resolve_api_key(home, *api); !key.empty()) {
                // Priority 1 and a budget of 10000 cents; as this fallback runs only on an empty
                // list, the account has no rivals.
                loaded.push_back(api_key_account("main", std::move(key), 1, 10000, ""));
                wipe_text(key);
            }

    if (loaded.empty())
        if (auto env_key = core::env::text("ANTHROPIC_API_KEY"); env_key && !env_key->empty())
            loaded.push_back(api_key_account("env", *env_key, 99, 10000, "環境變數"));

    const auto now = clock_();
    std::size_t oauth = 0;
    for (const auto& a : loaded) {
        log_expiry(a, now);
        if (a.auth_method == AuthMethod::OAuth) ++oauth;
    }
    // Counted before the list is moved into replace_accounts, after which its size could not be
    // relied on.
    const auto total = loaded.size();
    log::emit(log::Level::Info, ACCOUNT_ROTATOR_TARGET, "Accounts loaded",
              {{"total", std::to_string(total)},
               {"oauth", std::to_string(oauth)},
               {"api_key", std::to_string(total - oauth)},
               {"strategy", std::string(debug_name(strategy_))}});
    replace_accounts(std::move(loaded));
    return total;
}

// Matches old and new accounts by id under the exclusive lock, so no report can land between the
// copying of the counters and the swap and be lost. An id missing from the new list loses its
// record.
void AccountRotator::replace_accounts(std::vector<Account> accounts) {
    std::unique_lock lock(accounts_mu_);
    for (auto& fresh : accounts) {
        auto old = std::find_if(accounts_.begin(), accounts_.end(), [&](const Account& a) { return a.id == fresh.id; });
        if (old == accounts_.end()) continue;
        // Only the first account of an id ever received reports, so only it hands state over.
        auto first = std::find_if(accounts.begin(), accounts.end(), [&](const Account& a) { return a.id == fresh.id; });
        if (&*first != &fresh) continue;
        // Spend and usage belong to the id, not to the credential: replacing a key does not hand
        // the account a new budget.
        fresh.spent_this_month = old->spent_this_month;
        fresh.total_requests = old->total_requests;
        fresh.last_used = old->last_used;
        // A new key or login deserves a fresh start; the same one keeps its record.
        if (same_credential(fresh, *old)) {
            fresh.error_count = old->error_count;
            fresh.cooldown_until = old->cooldown_until;
            // Both must agree: an old failure stays in force, and an account that was loaded
            // without a credential is not made healthy by its past.
            fresh.is_healthy = fresh.is_healthy && old->is_healthy;
        }
    }
    accounts_.swap(accounts);
    lock.unlock();
    // The old accounts (now in `accounts`) are dropped here, their secrets zeroed.
}

// The caller must hold accounts_mu_ for as long as it uses the pointer, because a reload replaces
// the whole list. With duplicate ids the first one wins, the same rule replace_accounts follows.
Account* AccountRotator::first_with_id(std::string_view id) {
    auto it = std::find_if(accounts_.begin(), accounts_.end(), [&](const Account& a) { return a.id == id; });
    return it == accounts_.end() ? nullptr : &*it;
}

// A shared lock is enough although the round-robin moves, since choose guards that index with its
// own mutex. Spend and health are not touched until the caller reports the outcome.
std::optional<AccountEnv> AccountRotator::select(const std::vector<std::string>& skip) {
    std::shared_lock lock(accounts_mu_);
    const Account* chosen = choose(skip, true);
    if (chosen == nullptr) {
        log::warn(ACCOUNT_ROTATOR_TARGET, "No available accounts for rotation");
        return std::nullopt;
    }
    log::emit(log::Level::Info, ACCOUNT_ROTATOR_TARGET, "Account selected for rotation",
              {{"account", chosen->id}, {"method", std::string(debug_name(chosen->auth_method))}, {"email", mask_email(chosen->email)}});
    // Copies the credential out while the lock is still held; the pointer from choose must not
    // outlive it.
    return env_of(*chosen);
}

std::optional<AccountEnv> AccountRotator::peek(const std::vector<std::string>& skip) const {
    std::shared_lock lock(accounts_mu_);
    const Account* chosen = choose(skip, false);
    if (chosen == nullptr) return std::nullopt;
    return env_of(*chosen);
}

// Collects the usable accounts in list order, then lets the strategy pick. The clock is read once,
// so all accounts are judged at the same instant.
const Account* AccountRotator::choose(const std::vector<std::string>& skip, bool advance) const {
    const auto now = clock_();
    std::vector<const Account*> candidates;
    for (const auto& a : accounts_)
        if (a.is_available(now) && std::find(skip.begin(), skip.end(), a.id) == skip.end()) candidates.push_back(&a);
    // Must come before the strategies: front() and the modulo by the candidate count both need at
    // least one candidate.
    if (candidates.empty()) return nullptr;

    const Account* chosen = candidates.front();
    switch (strategy_) {
        // Both strategies take the smallest priority number. The strict comparison leaves a tie
        // with the account listed first: priorities 5, 1, 1 give the second account.
        case RotationStrategy::Priority:
        case RotationStrategy::Failover:
            for (const auto* a : candidates)
                if (a->priority < chosen->priority) chosen = a;
            break;
        case RotationStrategy::RoundRobin: {
            std::lock_guard index_lock(round_robin_mu_);
            // The index is a position among the current candidates, not a fixed account. If it
            // stands at 2 and only two candidates remain, 2 % 2 picks the first, and the index
            // then moves to 1.
            chosen = candidates[round_robin_index_ % candidates.size()];
            if (advance) round_robin_index_ = (round_robin_index_ + 1) % candidates.size();
            break;
        }
        case RotationStrategy::LeastCost: {
            // A login is preferred whatever its position, and the first one listed wins. Spend is
            // compared only when the candidates are all API keys, with ties going to the earlier
            // one.
            auto oauth = std::find_if(candidates.begin(), candidates.end(), [](const Account* a) { return a->auth_method == AuthMethod::OAuth; });
            if (oauth != candidates.end()) {
                chosen = *oauth;
            } else {
                for (const auto* a : candidates)
                    if (a->spent_this_month < chosen->spent_this_month) chosen = a;
            }
            break;
        }
    }
    return chosen;
}

// Chooses one way to authenticate: a stored token first, else the login directory, else the API
// key.
AccountEnv AccountRotator::env_of(const Account& chosen) {
    AccountEnv out;
    out.account_id = chosen.id;
    out.auth_method = chosen.auth_method;
    if (chosen.auth_method == AuthMethod::OAuth) {
        if (chosen.oauth_token) {
            out.env["CLAUDE_CODE_OAUTH_TOKEN"] = *chosen.oauth_token;
        } else if (chosen.config_dir) {
            const auto user_home = core::platform::home_dir();
            // The default directory is where claude looks anyway; naming it would change nothing.
            if (user_home.empty() || *chosen.config_dir != user_home / ".claude")
                out.env["CLAUDE_CONFIG_DIR"] = core::utf8_lossy(chosen.config_dir->native());
        }
        // Empty: removed, so an inherited key cannot take precedence over the login.
        out.env["ANTHROPIC_API_KEY"] = "";
    } else {
        out.env["ANTHROPIC_API_KEY"] = chosen.api_key;
    }
    return out;
}

// Takes the larger of the two figures, so a ledger that lags behind cannot undo spend counted
// since: 450 in memory and 300 in the ledger stays 450. Unknown ids and OAuth accounts are
// ignored.
void AccountRotator::restore_month_spend(const std::map<std::string, std::uint64_t, std::less<>>& cents) {
    std::unique_lock lock(accounts_mu_);
    for (const auto& [id, spent] : cents) {
        auto* a = first_with_id(id);
        if (a != nullptr && a->auth_method == AuthMethod::ApiKey) a->spent_this_month = std::max(a->spent_this_month, spent);
    }
}

void AccountRotator::on_success(std::string_view id, std::uint64_t cost_cents) {
    std::unique_lock lock(accounts_mu_);
    auto* a = first_with_id(id);
    if (a == nullptr) return;
    const auto now = clock_();
    a->error_count = 0;
    // A success reported late, from a run begun before the cooldown, must not lift the unhealthy
    // mark: state would then show an account out of credit as merely rate-limited.
    if (!a->cooldown_until || now >= *a->cooldown_until) a->is_healthy = true;
    // Saturates at the largest value, because a sum that wrapped to a small number would put the
    // account back under its budget.
    a->spent_this_month = cost_cents > std::numeric_limits<std::uint64_t>::max() - a->spent_this_month
                              ? std::numeric_limits<std::uint64_t>::max()
                              : a->spent_this_month + cost_cents;
    a->total_requests += 1;
    a->last_used = now;
}

// Counts errors since the last success, as on_success sets the count to zero. The first two leave
// the account in use and the third marks it unhealthy; no cooldown is set here.
void AccountRotator::on_error(std::string_view id) {
    std::unique_lock lock(accounts_mu_);
    auto* a = first_with_id(id);
    if (a == nullptr) return;
    a->error_count += 1;
    if (a->error_count >= ERRORS_BEFORE_UNHEALTHY) {
        log::emit(log::Level::Warn, ACCOUNT_ROTATOR_TARGET, "Account marked unhealthy after 3 errors", {{"account", a->id}});
        a->is_healthy = false;
    }
}

// Leaves health and the error count alone, which is how state tells a rate limit from a billing
// failure.
void AccountRotator::on_rate_limited(std::string_view id, std::optional<std::chrono::milliseconds> retry_after) {
    std::unique_lock lock(accounts_mu_);
    auto* a = first_with_id(id);
    if (a == nullptr) return;
    // The service says when it takes the account again: a wait to the fixed cool-down would keep
    // a good account out longer, or send it back too soon.
    std::uint64_t seconds = cooldown_seconds_;
    if (retry_after && retry_after->count() > 0) {
        // Rounds up to whole seconds so the account does not return early: 1500 ms gives (1500 +
        // 999) / 1000 = 2 seconds. A zero or negative wait keeps the configured cooldown.
        const auto whole = (retry_after->count() + 999) / 1000;
        seconds = std::min<std::uint64_t>(static_cast<std::uint64_t>(whole), MAX_RATE_LIMIT_COOLDOWN_SECONDS);
    }
    a->cooldown_until = add_seconds(clock_(), seconds);
    log::emit(log::Level::Warn, ACCOUNT_ROTATOR_TARGET, "Account rate-limited", {{"account", a->id}, {"cooldown", std::to_string(seconds)}});
}

// Clears only the failure record. Spend and expiry stay, so true means the id was found, not that
// the account can be selected again.
bool AccountRotator::reset(std::string_view id) {
    std::unique_lock lock(accounts_mu_);
    auto* a = first_with_id(id);
    if (a == nullptr) return false;
    a->cooldown_until.reset();
    a->error_count = 0;
    a->is_healthy = true;
    log::emit(log::Level::Info, ACCOUNT_ROTATOR_TARGET, "Account reset from the dashboard", {{"account", a->id}});
    return true;
}

// Searches the list itself because first_with_id is not const; the first account of an id is taken
// here too.
std::optional<AccountEnv> AccountRotator::env_for(std::string_view id) const {
    std::shared_lock lock(accounts_mu_);
    auto it = std::find_if(accounts_.begin(), accounts_.end(), [&](const Account& a) { return a.id == id; });
    if (it == accounts_.end()) return std::nullopt;
    return env_of(*it);
}

void AccountRotator::note_next_probe(core::Timestamp at) {
    std::unique_lock lock(accounts_mu_);
    next_probe_ = at;
}

// Goes through the accounts that are not skipped and keeps the best so far, giving up as soon as
// one is available, since then there is nothing to wait for.
std::optional<RestingAccount> AccountRotator::soonest_back(const std::vector<std::string>& skip) const {
    std::shared_lock lock(accounts_mu_);
    const auto now = clock_();
    std::optional<RestingAccount> soonest;
    for (const auto& a : accounts_) {
        if (std::find(skip.begin(), skip.end(), a.id) != skip.end()) continue;
        const auto [state, until] = a.state(now, next_probe_);
        if (state == AccountState::Available) return std::nullopt;
        // The first account seen is kept until a better one turns up. A known end beats an unknown
        // one, and an earlier end beats a later one; equal ends keep the account listed first.
        const bool sooner = !soonest || (until && (!soonest->until || *until < *soonest->until));
        if (sooner) soonest = RestingAccount{a.id, state, until, a.error_count};
    }
    return soonest;
}

// Sets the unhealthy mark and the cooldown together. The cooldown lets is_available offer the
// account again after a day, while the mark makes state report it as out of credit until then.
void AccountRotator::on_billing_exhausted(std::string_view id) {
    std::unique_lock lock(accounts_mu_);
    auto* a = first_with_id(id);
    if (a == nullptr) return;
    a->is_healthy = false;
    a->cooldown_until = add_seconds(clock_(), BILLING_COOLDOWN_SECONDS);
    log::emit(log::Level::Warn, ACCOUNT_ROTATOR_TARGET, "Account billing exhausted — marked unhealthy with 24h cooldown",
              {{"account", a->id}});
}

std::size_t AccountRotator::count() const {
    std::shared_lock lock(accounts_mu_);
    return accounts_.size();
}

// Builds the whole snapshot under one lock and with one clock reading, so the availability, state
// and days left of an account agree with each other.
std::vector<AccountStatus> AccountRotator::status() const {
    std::shared_lock lock(accounts_mu_);
    const auto now = clock_();
    std::vector<AccountStatus> out;
    out.reserve(accounts_.size());
    for (const auto& a : accounts_) {
        AccountStatus s;
        s.id = a.id;
        s.auth_method = lower_ascii(debug_name(a.auth_method));
        s.priority = a.priority;
        s.is_healthy = a.is_healthy;
        s.spent_this_month = a.spent_this_month;
        s.monthly_budget_cents = a.monthly_budget_cents;
        s.total_requests = a.total_requests;
        s.is_available = a.is_available(now);
        s.label = a.label;
        s.email = mask_email(a.email);
        s.subscription = a.subscription;
        s.expires_at = a.expires_at;
        s.days_until_expiry = a.days_until_expiry(now);
        // Each kind of report leaves a different trace: a success sets the last use, an error
        // raises the count, and a rate limit or billing failure sets a cooldown.
        s.called = a.last_used.has_value() || a.error_count > 0 || a.cooldown_until.has_value();
        const auto [state, until] = a.state(now, next_probe_);
        s.state = std::string(state_name(state));
        if (until) s.state_until = core::to_rfc3339(*until, core::SecondsFormat::Secs, true);
        out.push_back(std::move(s));
    }
    return out;
}

// Runs in three steps: collect ids under the shared lock, check each one, then restore under the
// exclusive lock. The list may change between steps, so ids are carried along rather than
// pointers, and each id is looked up again.
std::size_t AccountRotator::probe_and_restore(const LoginCheck& oauth_login_ok) {
    struct Candidate {
        std::string id;
        bool oauth;
    };
    std::vector<Candidate> candidates;
    {
        std::shared_lock lock(accounts_mu_);
        const auto now = clock_();
        for (const auto& a : accounts_) {
            const bool cooldown_passed = a.cooldown_until && now >= *a.cooldown_until;
            // Takes accounts that are out through failures. A healthy one still cooling down is
            // left to wait, and one that is out only for its budget or expiry has nothing to
            // restore.
            if (!a.is_available(now) && (!a.is_healthy || cooldown_passed))
                candidates.push_back({a.id, a.auth_method == AuthMethod::OAuth});
        }
    }
    std::size_t restored = 0;
    for (const auto& c : candidates) {
        bool restore = false;
        if (c.oauth) {
            // The login check may block, so it gets a copy and runs with the lock released;
            // holding it would stall every report and reload meanwhile. Without a check function
            // no login is restored.
            std::optional<Account> copy;
            {
                std::shared_lock lock(accounts_mu_);
                if (auto* a = first_with_id(c.id)) copy = *a;
            }
            restore = copy && oauth_login_ok && oauth_login_ok(*copy);
        } else {
            std::shared_lock lock(accounts_mu_);
            auto* a = first_with_id(c.id);
            // Reads the cooldown and the clock afresh, because a report may have set a new
            // cooldown since the ids were collected. An account still within its billing cooldown
            // is turned away here.
            restore = a != nullptr && (!a->cooldown_until || clock_() >= *a->cooldown_until);
        }
        if (!restore) continue;
        std::unique_lock lock(accounts_mu_);
        auto* a = first_with_id(c.id);
        if (a == nullptr) continue;
        // The three fields are reset together; leaving the error count at 3 would make the next
        // single error mark the account unhealthy again.
        a->is_healthy = true;
        a->error_count = 0;
        a->cooldown_until.reset();
        ++restored;
        log::emit(log::Level::Info, ACCOUNT_ROTATOR_TARGET, "Account restored by health probe",
                  {{"account", a->id}, {"method", std::string(debug_name(a->auth_method))}, {"priority", std::to_string(a->priority)}});
    }
    return restored;
}

}  // namespace vellomar::agent
