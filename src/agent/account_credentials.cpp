#include "agent/account_credentials.hpp"

#include "core/claude_locate.hpp"
#include "core/env.hpp"
#include "core/log.hpp"
#include "core/platform.hpp"
#include "core/record_io.hpp"
#include "core/subprocess.hpp"
#include "core/utf8.hpp"
#include "security/config_crypto.hpp"
#include "security/crypto_engine.hpp"

#include <fmt/core.h>

#include <nlohmann/json.hpp>

namespace vellomar::agent {

namespace {

constexpr std::string_view ACCOUNT_CREDENTIALS_TARGET = "vellomar_agent::account_credentials";

// A key counts only as a non-empty string.
const std::string* usable_text(const core::tree::Node& table, std::string_view key) {
    const auto* node = core::record::find(table, key);
    if (node == nullptr || node->kind != core::tree::Node::Kind::String || node->text.empty()) return nullptr;
    return &node->text;
}

bool is_profile_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

}  // namespace

std::string resolve_api_key(const std::filesystem::path& home, const core::tree::Node& table) {
    for (auto key : {"anthropic_api_key_enc", "api_key_enc"})
        if (const auto* sealed = usable_text(table, key))
            if (auto opened = decrypt_with_keyfile(home, *sealed)) return std::move(*opened);
    for (auto key : {"anthropic_api_key", "api_key"}) {
        if (const auto* plain = usable_text(table, key)) {
            log::warn(ACCOUNT_CREDENTIALS_TARGET, "Using plaintext API key — run `vellomar onboard` to encrypt");
            return *plain;
        }
    }
    return {};
}

std::optional<std::string> decrypt_with_keyfile(const std::filesystem::path& home, std::string_view sealed) {
    return security::decrypt_value_silently(sealed, home);
}

bool is_valid_profile_name(std::string_view profile) {
    if (profile.empty() || profile == "." || profile == "..") return false;
    return std::all_of(profile.begin(), profile.end(), is_profile_char);
}

std::optional<std::filesystem::path> resolve_oauth_credentials(std::string_view profile) {
    const auto user_home = core::platform::home_dir();
    if (user_home.empty()) return std::nullopt;
    auto candidate = user_home / ".claude";
    if (!profile.empty() && profile != "default") {
        if (!is_valid_profile_name(profile)) {
            log::emit(log::Level::Warn, ACCOUNT_CREDENTIALS_TARGET,
                      "OAuth profile name is not a single name of letters, digits, '.', '_' or '-' — ignored",
                      {{"profile", core::utf8_lossy(profile)}});
            return std::nullopt;
        }
        candidate = candidate / "profiles" / std::string(profile);
    }
    std::error_code ec;
    const auto st = std::filesystem::status(candidate, ec);
    if (ec || !std::filesystem::exists(st)) return std::nullopt;
    return candidate;
}

std::optional<std::string> run_claude_auth_status(const ClaudeLocator& locate, const std::vector<std::string>& args,
                                                  std::chrono::milliseconds time_limit) {
    auto program = locate ? locate() : core::which_claude();
    if (!program) return std::nullopt;
    auto command = core::command_for(std::move(*program));
    command.args = args;
    command.remove_env("CLAUDECODE").time_limit(time_limit);
    auto out = core::run_process(command);
    if (!out || !out->status.success()) return std::nullopt;
    return core::utf8_lossy(out->stdout_text);
}

ClaudeLogin parse_claude_login(std::string_view stdout_text) {
    ClaudeLogin login;
    auto doc = nlohmann::json::parse(core::utf8_lossy(stdout_text), nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return login;
    auto logged_in = doc.find("loggedIn");
    if (logged_in == doc.end() || !logged_in->is_boolean()) return login;
    auto text_member = [&](const char* key, std::string fallback) {
        auto it = doc.find(key);
        return it != doc.end() && it->is_string() ? it->get<std::string>() : std::move(fallback);
    };
    login.auth_method = text_member("authMethod", "");
    if (!logged_in->get<bool>()) {
        login.kind = ClaudeLogin::Kind::NotLoggedIn;
        return login;
    }
    login.kind = login.auth_method == "api_key" ? ClaudeLogin::Kind::ApiKey : ClaudeLogin::Kind::OAuth;
    if (login.kind == ClaudeLogin::Kind::ApiKey) login.api_key_source = text_member("apiKeySource", "");
    login.subscription = text_member("subscriptionType", "unknown");
    login.email = text_member("email", "");
    return login;
}

ClaudeLogin read_claude_login(const ClaudeLocator& locate, std::chrono::milliseconds time_limit) {
    auto program = locate ? locate() : core::which_claude();
    if (!program) return {};
    auto command = core::command_for(std::move(*program));
    command.args = {"auth", "status", "--json"};
    command.remove_env("CLAUDECODE").time_limit(time_limit);
    auto out = core::run_process(command);
    if (!out || out->status.timed_out) return {};
    auto login = parse_claude_login(out->stdout_text);
    // Only "not logged in" may come with a failing exit; a logged-in answer must exit 0.
    if (!out->status.success() && login.kind != ClaudeLogin::Kind::NotLoggedIn) return {};
    return login;
}

std::optional<Account> detect_default_oauth_session(const ClaudeLocator& locate, std::optional<ClaudeLogin> known) {
    const auto user_home = core::platform::home_dir();
    if (user_home.empty()) return std::nullopt;
    const auto login = known ? std::move(*known) : read_claude_login(locate);
    // An exported key is the account "env" (or config.toml's); a key the program keeps itself (a
    // console login, a key helper) needs nothing from the environment, like a subscription login.
    const bool own_key = login.kind == ClaudeLogin::Kind::ApiKey && login.api_key_source != "ANTHROPIC_API_KEY";
    if (login.kind != ClaudeLogin::Kind::OAuth && !own_key) return std::nullopt;

    Account account;
    account.subscription = login.subscription;
    account.email = login.email;
    log::emit(log::Level::Info, ACCOUNT_CREDENTIALS_TARGET, "OAuth session detected via `claude auth status`",
              {{"subscription", account.subscription}, {"email", mask_email(account.email)}});
    account.id = "oauth-default";
    account.auth_method = AuthMethod::OAuth;
    account.profile = "default";
    account.label = "本機登入";
    account.config_dir = user_home / ".claude";
    account.priority = 1;
    account.is_healthy = true;
    return account;
}

bool config_has_api_key(const std::filesystem::path& home) {
    const auto config = read_config_table(home);
    const auto* api = core::record::find(config, "api");
    if (api == nullptr || api->kind != core::tree::Node::Kind::Table) return false;
    auto key = resolve_api_key(home, *api);
    const bool found = !key.empty();
    security::wipe(key);
    return found;
}

bool config_has_account(const std::filesystem::path& home) {
    if (config_has_api_key(home)) return true;
    const auto config = read_config_table(home);
    const auto* list = core::record::find(config, "accounts");
    if (list == nullptr || list->kind != core::tree::Node::Kind::Array) return false;
    for (const auto& entry : list->items) {
        if (entry.kind != core::tree::Node::Kind::Table) continue;
        const auto* type = usable_text(entry, "type");
        std::string secret;
        // The account loader's own reading of each kind, so the two never disagree.
        if (type == nullptr || *type == "api_key") secret = resolve_api_key(home, entry);
        else if (*type == "oauth")
            if (const auto* sealed = usable_text(entry, "oauth_token_enc"))
                if (auto opened = decrypt_with_keyfile(home, *sealed)) secret = std::move(*opened);
        const bool found = !secret.empty();
        security::wipe(secret);
        if (found) return true;
    }
    return false;
}

std::string not_logged_in_fix(const std::optional<std::string>& claude) {
    const auto typed = claude ? core::typed_command("claude", *claude) : std::string("claude");
    if (typed == "claude") return std::string(NOT_LOGGED_IN_FIX);
    return fmt::format("Run `{} auth login`, or export ANTHROPIC_API_KEY (or set [api] anthropic_api_key in config.toml).", typed);
}

std::optional<std::string> not_logged_in_warning(const std::filesystem::path& home, const ClaudeLocator& locate) {
    const auto claude = locate ? locate() : core::which_claude();
    return not_logged_in_warning_reading(home, [&claude] { return read_claude_login([&claude] { return claude; }); }, claude);
}

std::optional<std::string> not_logged_in_warning_reading(const std::filesystem::path& home,
                                                         const std::function<ClaudeLogin()>& read_login,
                                                         const std::optional<std::string>& claude) {
    // A key at hand is an account whatever the program's own login: no need to ask it.
    if (auto exported = core::env::text("ANTHROPIC_API_KEY"); (exported && !exported->empty()) || config_has_account(home))
        return std::nullopt;
    if (read_login().kind != ClaudeLogin::Kind::NotLoggedIn) return std::nullopt;
    return fmt::format("claude is not logged in, so agent turns have no model account. {}", not_logged_in_fix(claude));
}

}  // namespace vellomar::agent
