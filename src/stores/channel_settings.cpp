/*
 * Stores settings as text rows in SQLite and answers single-key reads through an in-memory map. A
 * read first tries the map under a shared lock; on a miss it moves to the blocking pool, takes the
 * store's mutex, compares SQLite's data_version with the last one seen, then reads and caches the
 * row. Writes go to the table first and the map second, both under the store's mutex, so the two
 * agree. The boolean and allow-list readers build on that path, while listing a scope goes
 * straight to the table.
 */
#include "stores/channel_settings.hpp"

#include "core/async.hpp"
#include "core/log.hpp"
#include "core/sqlite_store.hpp"
#include "core/time.hpp"

#include <nlohmann/json.hpp>

namespace vellomar::stores {

namespace {

constexpr std::string_view CHANNEL_SETTINGS_TARGET = "vellomar_gateway::channel_settings";

constexpr std::string_view SETTINGS_TABLES = R"sql(
CREATE TABLE IF NOT EXISTS channel_settings (
    channel_type TEXT NOT NULL,
    scope_id     TEXT NOT NULL,
    key          TEXT NOT NULL,
    value        TEXT NOT NULL,
    updated_at   TEXT NOT NULL,
    PRIMARY KEY (channel_type, scope_id, key)
);
CREATE INDEX IF NOT EXISTS idx_channel_settings_scope ON channel_settings(channel_type, scope_id);
)sql";

constexpr core::Schema SETTINGS_SCHEMA{SETTINGS_TABLES};

constexpr std::string_view SELECT_VALUE =
    "SELECT value FROM channel_settings WHERE channel_type = ?1 AND scope_id = ?2 AND key = ?3";
// The conflict target is the table's primary key, so a second write of the same channel type,
// scope and key replaces the value and time in place instead of failing.
constexpr std::string_view UPSERT_VALUE =
    "INSERT INTO channel_settings (channel_type, scope_id, key, value, updated_at) VALUES (?1, ?2, ?3, ?4, ?5) "
    "ON CONFLICT(channel_type, scope_id, key) DO UPDATE SET value = ?4, updated_at = ?5";
constexpr std::string_view SELECT_SCOPE = "SELECT key, value FROM channel_settings WHERE channel_type = ?1 AND scope_id = ?2";

constexpr std::string_view ALLOWED_CHANNELS_KEY = "allowed_channels";
constexpr std::string_view GLOBAL_SCOPE_ID = "global";

using Conn = core::SqliteStore::Conn;

// One item that is not a string rejects the whole list: ["a", 5] is an error, not a list holding
// "a". An empty array is valid and gives an empty vector.
std::expected<std::vector<std::string>, std::string> parse_allowed_list(std::string_view text) {
    // The false argument turns exceptions off, so malformed text comes back as a discarded value
    // to test for.
    auto doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded()) return std::unexpected("not valid JSON");
    if (!doc.is_array()) return std::unexpected("expected a JSON array of strings");
    std::vector<std::string> out;
    for (const auto& item : doc) {
        if (!item.is_string()) return std::unexpected("expected a JSON array of strings");
        out.push_back(item.get<std::string>());
    }
    return out;
}

// SQLite changes this number when another connection commits, not when this one does, so the
// manager's own writes do not invalidate its cache. It means something only against an earlier
// reading from the same connection, which is why the last one is kept beside the store.
std::expected<std::int64_t, std::string> data_version(Conn& conn) {
    auto st = conn.statement("PRAGMA data_version");
    if (!st) return std::unexpected(st.error().to_string());
    auto row = (*st)->step();
    if (!row) return std::unexpected(row.error().to_string());
    if (!*row) return std::unexpected("PRAGMA data_version returned no row");
    return (*st)->column_int(0);
}

}  // namespace

struct ChannelSettingsManager::Db {
    explicit Db(core::Db db) : store(std::move(db)) {}
    core::SqliteStore store;
    // The data_version seen at the last validation; guarded by the store's mutex.
    std::optional<std::int64_t> version;
};

// Copies the views, so a key can outlive the caller's text. The order of the parts matters:
// lookup_blocking binds them by position.
CacheKey cache_key(std::string_view channel_type, std::string_view scope, std::string_view key) {
    return {std::string(channel_type), std::string(scope), std::string(key)};
}

std::expected<std::shared_ptr<ChannelSettingsManager>, std::string> ChannelSettingsManager::open(
    const std::string& db_path, SettingsOptions options) {
    // The in-memory open takes no schema, so that branch applies it separately below.
    auto db = db_path == ":memory:" ? core::Db::open_in_memory() : core::SqliteStore::open_db(db_path, SETTINGS_SCHEMA);
    if (!db) return std::unexpected(db.error().to_string());
    if (db_path == ":memory:")
        if (auto schema = core::apply_schema(*db, SETTINGS_SCHEMA); !schema) return std::unexpected(schema.error().to_string());
    log::emit(log::Level::Info, CHANNEL_SETTINGS_TARGET, "Channel settings manager initialized", {{"db_path", db_path}});
    return std::make_shared<ChannelSettingsManager>(std::make_unique<Db>(std::move(*db)), std::move(options));
}

std::expected<std::shared_ptr<ChannelSettingsManager>, std::string> ChannelSettingsManager::from_session_db(
    const std::filesystem::path& path, SettingsOptions options) {
    auto db = core::SqliteStore::open_db(path, SETTINGS_SCHEMA);
    if (!db) return std::unexpected(db.error().to_string());
    log::emit(log::Level::Info, CHANNEL_SETTINGS_TARGET, "Channel settings (co-located with session DB)",
              {{"db_path", path.string()}});
    return std::make_shared<ChannelSettingsManager>(std::make_unique<Db>(std::move(*db)), std::move(options));
}

std::expected<std::shared_ptr<ChannelSettingsManager>, std::string> ChannelSettingsManager::for_gateway(
    const std::filesystem::path& sessions_db, SettingsOptions options) {
    // `options` is copied here rather than moved, because the fallback below needs it again.
    auto shared = from_session_db(sessions_db, options);
    if (shared) return shared;
    log::warn(CHANNEL_SETTINGS_TARGET, "Channel settings init failed ({}), using in-memory fallback", shared.error());
    return open(":memory:", std::move(options));
}

ChannelSettingsManager::ChannelSettingsManager(std::unique_ptr<Db> db, SettingsOptions options)
    : db_(std::move(db)), options_(std::move(options)) {}

// Defaulted in this file because the unique_ptr needs the complete Db type to delete it; the
// header only declares it.
ChannelSettingsManager::~ChannelSettingsManager() = default;

// The outer optional says whether the cache can answer, the inner one whether the row exists. A
// cached absence is therefore a hit, and repeated reads of an unset key stay off the database.
std::optional<std::optional<std::string>> ChannelSettingsManager::cached(const CacheKey& key) const {
    std::shared_lock lock(cache_mu_);
    // With a ttl of 2000 ms the cache still answers at 1999 ms and no longer at 2000. The age is
    // that of the last check of the whole cache, not of the single entry.
    if (!validated_ || options_.clock() - validated_at_ >= options_.ttl) return std::nullopt;
    auto it = cache_.find(key);
    if (it == cache_.end()) return std::nullopt;
    return it->second;
}

// Every miss comes through here, even while the cache is fresh, so reading a key for the first
// time also renews the validation time for all the others. Errors are returned but not cached.
ChannelSettingsManager::Lookup ChannelSettingsManager::lookup_blocking(const CacheKey& key) {
    return db_->store.with([&](Conn& conn) -> Lookup {
        // The version must be read before the row. If another connection commits in between, the
        // new value sits under the old version and the next check merely drops it; in the reverse
        // order an old value could be kept under the new version.
        auto version = data_version(conn);
        if (!version) return std::unexpected(std::move(version.error()));
        {
            // This lock ends with its block, so readers served from the cache do not wait for the
            // query below.
            std::unique_lock lock(cache_mu_);
            // On the first call the stored version is empty and differs from any number, so
            // entries that an earlier `set` cached are dropped as well.
            if (db_->version != *version) cache_.clear();
            db_->version = *version;
            validated_at_ = options_.clock();
            validated_ = true;
        }
        auto st = conn.statement(SELECT_VALUE);
        if (!st) return std::unexpected(st.error().to_string());
        (*st)->bind_all(std::get<0>(key), std::get<1>(key), std::get<2>(key));
        auto row = (*st)->step();
        if (!row) return std::unexpected(row.error().to_string());
        std::optional<std::string> value;
        if (*row) value = (*st)->column_text(0);
        std::unique_lock lock(cache_mu_);
        cache_.insert_or_assign(key, value);
        return value;
    });
}

boost::asio::awaitable<ChannelSettingsManager::Lookup> ChannelSettingsManager::lookup(std::string_view channel_type,
                                                                                      std::string_view scope,
                                                                                      std::string_view key) {
    auto k = cache_key(channel_type, scope, key);
    if (auto hit = cached(k)) co_return std::move(*hit);
    // The lambda refers to `k` in this coroutine's frame, which stays alive because the call is
    // awaited here.
    co_return co_await core::on_blocking_pool([&] { return lookup_blocking(k); });
}

boost::asio::awaitable<std::optional<std::string>> ChannelSettingsManager::get(std::string_view channel_type,
                                                                               std::string_view scope, std::string_view key) {
    auto found = co_await lookup(channel_type, scope, key);
    // A database error and a missing row look the same to callers of `get`; get_allowed_channels
    // uses `lookup` directly to tell them apart.
    if (!found) co_return std::nullopt;
    co_return std::move(*found);
}

boost::asio::awaitable<std::expected<void, std::string>> ChannelSettingsManager::set(std::string_view channel_type,
                                                                                     std::string_view scope,
                                                                                     std::string_view key,
                                                                                     std::string_view value) {
    auto k = cache_key(channel_type, scope, key);
    // Runs on a pool thread with the caller's views, so their text must stay alive until the
    // awaited `set` finishes.
    auto write = [&]() -> std::expected<void, std::string> {
        return db_->store.with([&](Conn& conn) -> std::expected<void, std::string> {
            auto st = conn.statement(UPSERT_VALUE);
            if (!st) return std::unexpected(st.error().to_string());
            (*st)->bind_all(channel_type, scope, key, value, core::to_rfc3339(core::now_utc()));
            if (auto done = (*st)->run(); !done) return std::unexpected(done.error().to_string());
            // The map changes only after the row is written and while the store's mutex is still
            // held. Two concurrent writes of one key thus reach table and map in the same order,
            // and a failed write leaves the map as it was.
            std::unique_lock lock(cache_mu_);
            cache_.insert_or_assign(k, std::string(value));
            return {};
        });
    };
    co_return co_await core::on_blocking_pool(write);
}

boost::asio::awaitable<bool> ChannelSettingsManager::get_bool(std::string_view channel_type, std::string_view scope,
                                                              std::string_view key, bool def) {
    auto value = co_await get(channel_type, scope, key);
    if (!value && scope != GLOBAL_SCOPE_ID) value = co_await get(channel_type, GLOBAL_SCOPE_ID, key);
    if (!value) co_return def;
    // Once a row is found `def` plays no part: stored text such as "1" or "True" gives false.
    co_return *value == "true";
}

boost::asio::awaitable<std::expected<std::vector<std::string>, std::string>> ChannelSettingsManager::get_allowed_channels(
    std::string_view channel_type, std::string_view scope) {
    using Out = std::expected<std::vector<std::string>, std::string>;
    auto found = co_await lookup(channel_type, scope, ALLOWED_CHANNELS_KEY);
    if (!found) co_return Out(std::unexpect, std::move(found.error()));
    // Empty text counts as no list and has to be caught before the parser, which would reject it
    // as invalid JSON.
    if (!*found || (*found)->empty()) co_return Out(std::in_place);
    co_return parse_allowed_list(**found);
}

boost::asio::awaitable<bool> ChannelSettingsManager::is_channel_allowed(std::string_view channel_type,
                                                                        std::string_view scope,
                                                                        std::string_view channel_id) {
    // Asks for the given scope alone; unlike get_bool there is no second look at "global".
    auto list = co_await get_allowed_channels(channel_type, scope);
    if (!list) {
        // A list someone set and we cannot read must not open every chat.
        log::emit(log::Level::Warn, CHANNEL_SETTINGS_TARGET, "Unreadable allowed_channels in channel settings — refusing every chat",
                  {{"key", std::string(ALLOWED_CHANNELS_KEY)}, {"error", list.error()}});
        co_return false;
    }
    if (list->empty()) co_return true;
    co_return std::find(list->begin(), list->end(), channel_id) != list->end();
}

boost::asio::awaitable<std::vector<std::pair<std::string, std::string>>> ChannelSettingsManager::get_all(
    std::string_view channel_type, std::string_view scope) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    auto read = [&]() -> Pairs {
        return db_->store.with([&](Conn& conn) -> Pairs {
            Pairs out;
            auto st = conn.statement(SELECT_SCOPE);
            if (!st) return out;
            (*st)->bind_all(channel_type, scope);
            for (;;) {
                auto row = (*st)->step();
                if (!row || !*row) break;
                // A TEXT column in SQLite can still hold a blob; such a row is skipped and the
                // listing goes on.
                if ((*st)->column_type(0) != core::Statement::ColumnType::Text ||
                    (*st)->column_type(1) != core::Statement::ColumnType::Text)
                    continue;
                out.emplace_back((*st)->column_text(0), (*st)->column_text(1));
            }
            return out;
        });
    };
    co_return co_await core::on_blocking_pool(read);
}

}  // namespace vellomar::stores
