#include "gateway/server/oauth_tokens.hpp"

#include "core/fs.hpp"

namespace vellomar::gateway::server {

using nlohmann::ordered_json;

void PendingOAuthTable::insert(std::string state, PendingOAuth flow) {
    std::lock_guard lock(mu_);
    flows_.insert_or_assign(std::move(state), std::move(flow));
}

void PendingOAuthTable::cleanup_pending(std::chrono::steady_clock::time_point now) {
    std::erase_if(flows_, [&](const auto& kv) { return now - kv.second.created >= PENDING_OAUTH_MAX_AGE; });
}

std::optional<PendingOAuth> PendingOAuthTable::take(const std::string& state, std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(mu_);
    cleanup_pending(now);
    auto it = flows_.find(state);
    if (it == flows_.end()) return std::nullopt;
    auto flow = std::move(it->second);
    flows_.erase(it);
    return flow;
}

std::expected<void, std::string> OAuthTokenStore::upsert_token(const McpOAuthToken& token) {
    std::lock_guard lock(mu_);
    ordered_json list = ordered_json::array();
    auto text = core::read_bytes(path_);
    if (text) {
        try {
            list = ordered_json::parse(*text);
        } catch (const std::exception& e) {
            return std::unexpected(fmt::format("Failed to read token file: {}", e.what()));
        }
        if (!list.is_array()) return std::unexpected(std::string("Failed to read token file: not a JSON array"));
    } else if (!(text.error().kind == core::ReadError::Kind::System &&
                 text.error().code == std::errc::no_such_file_or_directory)) {
        return std::unexpected(fmt::format("Failed to read token file: {}", text.error().message()));
    }
    ordered_json kept = ordered_json::array();
    for (auto& rec : list)
        if (!(rec.is_object() && rec.value("provider_id", "") == token.provider_id)) kept.push_back(std::move(rec));
    ordered_json rec;
    rec["provider_id"] = token.provider_id;
    rec["access_token"] = token.access_token;
    rec["refresh_token"] = token.refresh_token ? ordered_json(*token.refresh_token) : ordered_json(nullptr);
    rec["expires_at"] = token.expires_at ? ordered_json(*token.expires_at) : ordered_json(nullptr);
    rec["scopes"] = token.scopes;
    kept.push_back(std::move(rec));
    std::string body;
    try {
        body = kept.dump(2);
    } catch (const std::exception& e) {
        return std::unexpected(fmt::format("Failed to serialize tokens: {}", e.what()));
    }
    auto written = core::atomic_write(path_, body, core::AtomicWriteOptions{0600, true});
    if (!written) return std::unexpected(fmt::format("Failed to write temp token file: {}", written.error().detail()));
    return {};
}

}  // namespace vellomar::gateway::server
