// ChannelSettingsManager: per-channel, per-scope settings (mention-only, allowed chats, threads,
// agent overrides) in the `channel_settings` table of sessions.db. The gateway's bots share one
// instance; the MCP settings tool opens its own on the same file for each call, so reads go
// through a cache that checks, at most every `ttl`, whether another connection has written.
#pragma once

#include "core/mono_clock.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace vellomar::stores {

using CacheKey = std::tuple<std::string, std::string, std::string>;

CacheKey cache_key(std::string_view channel_type, std::string_view scope, std::string_view key);

struct SettingsOptions {
    // How long cached values are served before the next read asks SQLite whether another
    // connection committed since (PRAGMA data_version); a change drops the whole cache.
    std::chrono::milliseconds ttl{2000};
    core::MonoClock clock = core::system_mono_clock();
};

class ChannelSettingsManager {
public:
    // Opens (creating when missing) the database; ":memory:" is a private in-memory database
    // and skips the WAL and busy-timeout pragmas. Blocking: callers on I/O threads use the
    // blocking pool. The error is the database's text.
    static std::expected<std::shared_ptr<ChannelSettingsManager>, std::string> open(const std::string& db_path,
                                                                                   SettingsOptions options = {});
    // The same on the gateway's sessions.db, always with the pragmas.
    static std::expected<std::shared_ptr<ChannelSettingsManager>, std::string> from_session_db(
        const std::filesystem::path& path, SettingsOptions options = {});

    // The gateway's one instance: from_session_db, else (with a warning) a private in-memory
    // database whose settings last until the process ends. Fails only when neither opens.
    static std::expected<std::shared_ptr<ChannelSettingsManager>, std::string> for_gateway(
        const std::filesystem::path& sessions_db, SettingsOptions options = {});

    ~ChannelSettingsManager();
    ChannelSettingsManager(const ChannelSettingsManager&) = delete;
    ChannelSettingsManager& operator=(const ChannelSettingsManager&) = delete;

    // Absent when no row exists or the database cannot be read.
    boost::asio::awaitable<std::optional<std::string>> get(std::string_view channel_type, std::string_view scope,
                                                           std::string_view key);
    boost::asio::awaitable<std::expected<void, std::string>> set(std::string_view channel_type, std::string_view scope,
                                                                 std::string_view key, std::string_view value);
    // True exactly for the text "true"; an absent key falls back to scope "global", then to `def`.
    boost::asio::awaitable<bool> get_bool(std::string_view channel_type, std::string_view scope, std::string_view key,
                                          bool def);
    // The `allowed_channels` list of exactly this scope; empty when absent or empty. A value that
    // is not a JSON array of strings, or a database error, is an error: the list fails closed.
    boost::asio::awaitable<std::expected<std::vector<std::string>, std::string>> get_allowed_channels(
        std::string_view channel_type, std::string_view scope);
    // An empty list allows every id; an unreadable one refuses every id, with a warning.
    boost::asio::awaitable<bool> is_channel_allowed(std::string_view channel_type, std::string_view scope,
                                                    std::string_view channel_id);
    // Every (key, value) of exactly this channel type and scope, read fresh; empty on error.
    boost::asio::awaitable<std::vector<std::pair<std::string, std::string>>> get_all(std::string_view channel_type,
                                                                                     std::string_view scope);

    struct Db;
    ChannelSettingsManager(std::unique_ptr<Db> db, SettingsOptions options);

private:
    using Lookup = std::expected<std::optional<std::string>, std::string>;
    // The cached value when the cache is fresh and holds the key.
    std::optional<std::optional<std::string>> cached(const CacheKey& key) const;
    // Blocking: revalidates the cache when it is stale, then reads the row and caches it.
    Lookup lookup_blocking(const CacheKey& key);
    boost::asio::awaitable<Lookup> lookup(std::string_view channel_type, std::string_view scope, std::string_view key);

    // Lock order: the database's mutex, then the cache's; a cached read takes only the cache's,
    // so a value read from the database is cached before a concurrent `set` can overwrite it.
    std::unique_ptr<Db> db_;
    SettingsOptions options_;
    mutable std::shared_mutex cache_mu_;
    std::map<CacheKey, std::optional<std::string>, std::less<>> cache_;
    core::MonoTime validated_at_{};
    bool validated_ = false;
};

}  // namespace vellomar::stores
