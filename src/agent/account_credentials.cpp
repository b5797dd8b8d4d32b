#include "agent/account_credentials.hpp"

#include "core/claude_locate.hpp"
#include "core/log.hpp"
#include "core/platform.hpp"
#include "core/record_io.hpp"
#include "core/subprocess.hpp"
#include "core/utf8.hpp"
#include "security/config_crypto.hpp"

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

std::optional<Account> detect_default_oauth_session(const ClaudeLocator& locate) {
    const auto user_home = core::platform::home_dir();
    if (user_home.empty()) return std::nullopt;
    auto text = run_claude_auth_status(locate, {"auth", "status"});
    if (!text) return std::nullopt;
    auto doc = nlohmann::json::parse(*text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    auto logged_in = doc.find("loggedIn");
    if (logged_in == doc.end() || !logged_in->is_boolean() || !logged_in->get<bool>()) return std::nullopt;

    Account account;
    auto text_member = [&](const char* key, std::string fallback) {
        auto it = doc.find(key);
        return it != doc.end() && it->is_string() ? it->get<std::string>() : std::move(fallback);
    };
    account.subscription = text_member("subscriptionType", "unknown");
    account.email = text_member("email", "");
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

}  // namespace vellomar::agent
