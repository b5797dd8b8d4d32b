/*
 * Keeps unfinished sign-ins in memory and finished tokens in a JSON file, each guarded by its own
 * mutex. A flow waits under its state value until it is taken once, ages out or is pushed out by
 * newer ones. Each token change reads the whole list, rebuilds it and writes it back under one
 * lock. Loading opens the sealed values, and lookups by provider go through that loaded list.
 */
#include "gateway/server/oauth_tokens.hpp"

#include "core/fs.hpp"
#include "security/config_crypto.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fmt/core.h>

namespace vellomar::gateway::server {

using nlohmann::ordered_json;

void PendingOAuthTable::insert(std::string state, PendingOAuth flow, std::optional<std::chrono::steady_clock::time_point> now) {
    std::lock_guard lock(mu_);
    if (now) cleanup_pending(*now);
    // Replacing a state already present needs no room, so nothing is evicted for it. With 64 flows
    // and a new state, one goes, leaving 63, and the insert below brings the table back to 64.
    while (flows_.size() >= PENDING_OAUTH_MAX && !flows_.contains(state)) {
        auto oldest = std::min_element(flows_.begin(), flows_.end(),
                                       [](const auto& a, const auto& b) { return a.second.created < b.second.created; });
        flows_.erase(oldest);
    }
    flows_.insert_or_assign(std::move(state), std::move(flow));
}

bool PendingOAuthTable::contains(const std::string& state) {
    std::lock_guard lock(mu_);
    return flows_.contains(state);
}

// Takes no lock itself: callers already hold mu_, which is not recursive. The bound is inclusive,
// so a flow aged 599 s stays and one aged exactly 600 s goes.
void PendingOAuthTable::cleanup_pending(std::chrono::steady_clock::time_point now) {
    std::erase_if(flows_, [&](const auto& kv) { return now - kv.second.created >= PENDING_OAUTH_MAX_AGE; });
}

std::optional<PendingOAuth> PendingOAuthTable::take(const std::string& state, std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(mu_);
    // Purging before the lookup means an expired flow is never returned, even when its state
    // matches.
    cleanup_pending(now);
    auto it = flows_.find(state);
    if (it == flows_.end()) return std::nullopt;
    auto flow = std::move(it->second);
    // Erasing the entry makes a state single-use: a second callback with it finds nothing.
    flows_.erase(it);
    return flow;
}

std::expected<ordered_json, std::string> OAuthTokenStore::read_list() {
    auto text = core::read_bytes(path_);
    if (!text) {
        if (text.error().kind == core::ReadError::Kind::System && text.error().code == std::errc::no_such_file_or_directory)
            return ordered_json::array();
        return std::unexpected(fmt::format("Failed to read token file: {}", text.error().message()));
    }
    // The parser's message may quote the file, which holds tokens: only its position is told.
    auto list = ordered_json::parse(*text, nullptr, false);
    if (list.is_discarded()) return std::unexpected(std::string("Failed to read token file: not valid JSON"));
    if (!list.is_array()) return std::unexpected(std::string("Failed to read token file: not a JSON array"));
    return list;
}

std::expected<void, std::string> OAuthTokenStore::write_list(const ordered_json& list) {
    std::string body;
    try {
        // dump throws on text that is not valid UTF-8; catching it here returns an error before
        // the file is touched.
        body = list.dump(2);
    } catch (const std::exception& e) {
        return std::unexpected(fmt::format("Failed to serialize tokens: {}", e.what()));
    }
    auto written = core::atomic_write(path_, body, core::AtomicWriteOptions{0600, true});
    if (!written) return std::unexpected(fmt::format("Failed to write temp token file: {}", written.error().detail()));
    return {};
}

std::expected<void, std::string> OAuthTokenStore::upsert_token(const McpOAuthToken& token) {
    std::lock_guard lock(mu_);
    auto list = read_list();
    if (!list) return std::unexpected(list.error());
    const auto home = path_.parent_path();
    // Both secrets are sealed before the list is rebuilt, so a failed seal leaves the stored file
    // unchanged.
    auto access = security::encrypt_value(token.access_token, home);
    if (!access) return std::unexpected(std::string("Failed to seal token: the key file cannot be read or created"));
    std::optional<std::string> refresh;
    // An empty refresh token counts as absent and is stored as null.
    if (token.refresh_token && !token.refresh_token->empty()) {
        refresh = security::encrypt_value(*token.refresh_token, home);
        if (!refresh) return std::unexpected(std::string("Failed to seal token: the key file cannot be read or created"));
    }
    ordered_json kept = ordered_json::array();
    // Works on the raw records, not on load(), so entries that load() would skip, such as another
    // provider's token that no longer opens, survive the rewrite.
    for (auto& rec : *list)
        if (!(rec.is_object() && rec.value("provider_id", "") == token.provider_id)) kept.push_back(std::move(rec));
    ordered_json rec;
    rec["provider_id"] = token.provider_id;
    rec["access_token_enc"] = *access;
    rec["refresh_token_enc"] = refresh ? ordered_json(*refresh) : ordered_json(nullptr);
    rec["expires_at"] = token.expires_at ? ordered_json(*token.expires_at) : ordered_json(nullptr);
    rec["scopes"] = token.scopes;
    kept.push_back(std::move(rec));
    return write_list(kept);
}

std::expected<std::vector<McpOAuthToken>, std::string> OAuthTokenStore::load() {
    std::lock_guard lock(mu_);
    auto list = read_list();
    if (!list) return std::unexpected(list.error());
    const auto home = path_.parent_path();
    std::vector<McpOAuthToken> out;
    auto text_of = [](const ordered_json& rec, const char* key) -> std::optional<std::string> {
        auto it = rec.find(key);
        if (it == rec.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    for (const auto& rec : *list) {
        if (!rec.is_object()) continue;
        McpOAuthToken t;
        t.provider_id = text_of(rec, "provider_id").value_or("");
        // A sealed text wins over a plain one. If it does not open, the access token becomes empty
        // and the record is skipped below; there is no fallback to the plain field.
        if (auto sealed = text_of(rec, "access_token_enc")) t.access_token = security::decrypt_value_silently(*sealed, home).value_or("");
        else t.access_token = text_of(rec, "access_token").value_or("");
        // A refresh token that does not open is merely left unset, and the record still loads.
        if (auto sealed = text_of(rec, "refresh_token_enc")) t.refresh_token = security::decrypt_value_silently(*sealed, home);
        else t.refresh_token = text_of(rec, "refresh_token");
        t.expires_at = text_of(rec, "expires_at");
        if (auto it = rec.find("scopes"); it != rec.end() && it->is_array())
            for (const auto& s : *it)
                if (s.is_string()) t.scopes.push_back(s.get<std::string>());
        // Skipped only in the result; the file keeps the record.
        if (t.provider_id.empty() || t.access_token.empty()) continue;
        out.push_back(std::move(t));
    }
    return out;
}

std::expected<void, std::string> OAuthTokenStore::remove_token(std::string_view provider_id) {
    std::lock_guard lock(mu_);
    auto list = read_list();
    if (!list) return std::unexpected(list.error());
    ordered_json kept = ordered_json::array();
    for (auto& rec : *list)
        if (!(rec.is_object() && rec.value("provider_id", "") == provider_id)) kept.push_back(std::move(rec));
    return write_list(kept);
}

std::optional<McpOAuthToken> OAuthTokenStore::get_token(std::string_view provider_id, core::Timestamp now) {
    // load() locks mu_ itself, so holding it here would deadlock. A read failure looks the same to
    // the caller as having no token.
    auto all = load();
    if (!all) return std::nullopt;
    for (auto& t : *all) {
        if (t.provider_id != provider_id) continue;
        if (!t.expires_at) return std::move(t);
        auto at = core::parse_rfc3339(*t.expires_at);
        // An expiry that does not parse counts as expired, and the search goes on to later
        // records. At 12:00:00, a token ending at 12:01:00 is passed over and one ending at
        // 12:01:01 is returned.
        if (at && *at > now + std::chrono::seconds(60)) return std::move(t);
    }
    return std::nullopt;
}

}  // namespace vellomar::gateway::server
