// What a failed command-line reply means to the user: the kind of failure by its outcome, a
// short zh-TW hint, and the notice sent instead of an answer. Also the small readers of
// an attempt's account environment: the installation's API key, OAuth or API key, a stable
// account id and the tag that names an account in logs.
#pragma once

#include "gateway/model/accounts.hpp"
#include "gateway/model/turn_context.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vellomar::gateway::channel_reply {

enum class FailureReason {
    BinaryMissing, RateLimited, Billing, AuthFailed, Timeout, SpawnError, EmptyResponse, NoAccounts, Unknown, RefusedAsRoot, MaxTurns,
    PermissionDialog, SetupNeeded,
    // The service is overloaded (529 or another 5xx): nothing the user's account did.
    Overloaded,
    // An API key (an account's, the installation's) was refused: it is mended on the Accounts
    // page, not with `claude /login`.
    KeyRefused,
    // The model service could not be reached (the connection refused or dropped): no account and
    // no set-up of ours to mend.
    Unreachable,
    // Every account is out for a while (unhealthy after failed calls, its budget spent, its login
    // expired): there are accounts, the user is not sent to add one.
    AccountsResting
};

// The variant's name ("Timeout"), as failure records carry it.
std::string_view debug_name(FailureReason reason);

// By the error's outcome, read where the call failed; its text is never read again.
FailureReason classify_cli_failure(const model::ModelError& error);
std::string_view failure_hint(FailureReason reason);
std::string_view classify_cli_error_hint(const model::ModelError& error);

// True the first time this process meets a turn refused for running as root: the refusal is
// logged at warning level once, not once per message.
bool first_root_refusal();
std::string format_fallback_message(std::string_view display_name, FailureReason reason);
// The notice of this failure: its reason's, and when the model is tried again where the error
// knows it (a rate limit's `retry-after`, the first account back), on this machine's clock.
std::string format_fallback_message(std::string_view display_name, const model::ModelError& error);

using EnvMap = std::map<std::string, std::string>;

// ANTHROPIC_API_KEY when set and not empty, else the key of config.toml's [api]; never fails.
boost::asio::awaitable<std::optional<std::string>> get_api_key(std::filesystem::path home);
std::optional<std::string> get_api_key_blocking(const std::filesystem::path& home);

// What an account's environment says about it (gateway/model/accounts.hpp).
using model::account_id_from_env_vars;
using model::account_log_tag;
using model::env_vars_indicate_oauth;

}  // namespace vellomar::gateway::channel_reply
