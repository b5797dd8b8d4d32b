/*
 * Works out the `claude` login from two sources, taking the first that shows one: the output of
 * the program's status command, then its credentials file. Each source is parsed without
 * exceptions, so malformed text counts as no answer. A login can be reported without a plan, but
 * not a plan without a login.
 */
#include "cli/commands/claude_auth.hpp"

#include "agent/account_credentials.hpp"
#include "core/fs.hpp"
#include "core/platform.hpp"
#include "core/utf8.hpp"
#include "security/crypto_engine.hpp"

#include <nlohmann/json.hpp>

namespace vellomar::cli {

namespace {

std::optional<std::string> string_member(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<ClaudeAuth> from_status_output(const std::string& text) {
    if (auto doc = nlohmann::json::parse(text, nullptr, false); !doc.is_discarded() && doc.is_object()) {
        auto logged_in = doc.find("loggedIn");
        // A JSON answer of {"loggedIn": false} falls through to the text search below. Its key
        // lowercases to "loggedin", without the space, so it does not match by itself and the
        // credentials file is tried next.
        if (logged_in != doc.end() && logged_in->is_boolean() && logged_in->get<bool>())
            return ClaudeAuth{true, string_member(doc, "subscriptionType")};
    }
    // Older versions print prose; any mention of a login counts, and the plan is guessed from it.
    const auto lower = core::utf8::ascii_lower(text);
    if (lower.find("logged in") == std::string::npos && lower.find("authenticated") == std::string::npos) return std::nullopt;
    // The first match in this order wins, so a text naming both max and pro gives "max". A login
    // that names none of the three is reported as "free".
    for (const char* plan : {"max", "pro", "team"})
        if (lower.find(plan) != std::string::npos) return ClaudeAuth{true, plan};
    return ClaudeAuth{true, "free"};
}

bool non_empty_string(const nlohmann::json* v) { return v != nullptr && v->is_string() && !v->get_ref<const std::string&>().empty(); }

// The pointer leads into object and is valid only while the document lives. Null stands for both a
// missing key and a value that is no object, which non_empty_string accepts, so the two can be
// chained.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

ClaudeAuth from_credentials_file(const std::filesystem::path& user_home) {
    auto text = core::read_file(user_home / ".claude" / ".credentials.json");
    if (!text) return {};
    auto doc = nlohmann::json::parse(*text, nullptr, false);
    // The text holds the access token, so it is wiped as soon as it is parsed, before any return.
    // The document has its own copies of the strings and stays usable.
    security::wipe(*text);
    if (doc.is_discarded()) return {};
    if (const auto* oauth = member(doc, "claudeAiOauth"); oauth != nullptr && non_empty_string(member(*oauth, "accessToken")))
        return {true, oauth->is_object() ? string_member(*oauth, "subscriptionType") : std::nullopt};
    if (const auto* account = member(doc, "oauthAccount"); account != nullptr && account->is_object()) {
        const auto* token = account->contains("accessToken") ? member(*account, "accessToken") : member(*account, "token");
        if (non_empty_string(token)) {
            const auto* plan = account->contains("subscriptionType") ? member(*account, "subscriptionType") : member(*account, "planType");
            return {true, plan != nullptr && plan->is_string() ? std::optional(plan->get<std::string>()) : std::nullopt};
        }
    }
    return {};
}

}  // namespace

ClaudeAuth detect_claude_auth(const agent::ClaudeLocator& locate) {
    if (auto text = agent::run_claude_auth_status(locate, {"auth", "status", "--json"}))
        if (auto found = from_status_output(*text)) return *found;
    const auto user_home = core::platform::home_dir();
    // With an empty home the path would become the relative .claude/.credentials.json and be read
    // from the working directory.
    if (user_home.empty()) return {};
    return from_credentials_file(user_home);
}

}  // namespace vellomar::cli
