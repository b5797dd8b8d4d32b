#include "gateway/bots/chat_inbox.hpp"

#include "core/async.hpp"
#include "core/sqlite_store.hpp"
#include "gateway/bots/channel.hpp"
#include "stores/channel_settings.hpp"
#include "core/time.hpp"

#include <fmt/core.h>

namespace vellomar::gateway::bots {

namespace {

constexpr std::string_view INBOX_TABLES = R"sql(
CREATE TABLE IF NOT EXISTS chat_inbox (
    seq         INTEGER PRIMARY KEY AUTOINCREMENT,
    channel     TEXT NOT NULL,
    update_key  TEXT NOT NULL,
    chat        TEXT NOT NULL,
    payload     TEXT NOT NULL,
    received_at TEXT NOT NULL,
    attempts    INTEGER NOT NULL DEFAULT 0,
    answered_at TEXT,
    reply_session TEXT NOT NULL DEFAULT '',
    desktop_began INTEGER NOT NULL DEFAULT 0,
    UNIQUE (channel, update_key)
);
CREATE INDEX IF NOT EXISTS idx_chat_inbox_open ON chat_inbox(channel, answered_at);
CREATE INDEX IF NOT EXISTS idx_chat_inbox_received ON chat_inbox(received_at);
)sql";

constexpr core::Migration INBOX_MIGRATIONS[] = {
    {"chat_inbox", "reply_session TEXT NOT NULL DEFAULT ''"},
    {"chat_inbox", "desktop_began INTEGER NOT NULL DEFAULT 0"},
};

constexpr core::Schema INBOX_SCHEMA{INBOX_TABLES, INBOX_MIGRATIONS};

// Fixed width, so texts compare as instants do.
std::string stamp(core::Timestamp t) { return core::to_rfc3339(t, core::SecondsFormat::Millis, true); }

std::string inbox_error(std::string_view doing, const core::SqliteError& e) { return fmt::format("{}: {}", doing, e.message); }

using Conn = core::SqliteStore::Conn;

std::expected<void, std::string> run(Conn& c, std::string_view doing, std::string_view sql, auto&&... args) {
    auto st = c.statement(sql);
    if (!st) return std::unexpected(inbox_error(doing, st.error()));
    (*st)->bind_all(args...);
    if (auto done = (*st)->run(); !done) return std::unexpected(inbox_error(doing, done.error()));
    return {};
}

// Answered entries past their hour, then the oldest answered ones beyond the bound.
std::expected<void, std::string> prune(Conn& c) {
    const auto cutoff = stamp(core::now_utc() - INBOX_KEEP);
    if (auto done = run(c, "prune inbox", "DELETE FROM chat_inbox WHERE answered_at IS NOT NULL AND received_at < ?1", cutoff);
        !done)
        return done;
    return run(c, "bound inbox",
               "DELETE FROM chat_inbox WHERE seq IN (SELECT seq FROM chat_inbox WHERE answered_at IS NOT NULL ORDER BY seq "
               "LIMIT max(0, (SELECT count(*) FROM chat_inbox) - ?1))",
               core::to_sql_count(INBOX_MAX_ENTRIES));
}

}  // namespace

boost::asio::awaitable<std::expected<std::shared_ptr<stores::ChannelSettingsManager>, std::string>> channel_settings_for(
    const ChannelContext& ctx) {
    if (ctx.channel_settings) co_return ctx.channel_settings;
    auto open = [db = ctx.home / "sessions.db"] { return stores::ChannelSettingsManager::for_gateway(db); };
    co_return co_await core::on_blocking_pool(std::move(open));
}

boost::asio::awaitable<std::expected<std::shared_ptr<ChatInbox>, std::string>> chat_inbox_for(const ChannelContext& ctx) {
    if (ctx.inbox) co_return ctx.inbox;
    auto open = [home = ctx.home] { return ChatInbox::open(home); };
    co_return co_await core::on_blocking_pool(std::move(open));
}

ChatInbox::ChatInbox(std::unique_ptr<core::SqliteStore> store) : store_(std::move(store)) {}
ChatInbox::~ChatInbox() = default;

std::expected<std::shared_ptr<ChatInbox>, std::string> ChatInbox::open(const std::filesystem::path& home) {
    auto db = core::SqliteStore::open_db(home, "chat_inbox.db", INBOX_SCHEMA);
    if (!db) return std::unexpected(inbox_error("open chat_inbox.db", db.error()));
    // A claim is written just before its reply is sent; the shorter that write, the smaller the
    // window in which a crash loses an answer. In WAL mode a commit without its own fsync still
    // survives the process dying; only a crash of the machine may take the last ones.
    if (auto normal = db->exec("PRAGMA synchronous=NORMAL"); !normal)
        return std::unexpected(inbox_error("open chat_inbox.db", normal.error()));
    return std::shared_ptr<ChatInbox>(new ChatInbox(std::make_unique<core::SqliteStore>(std::move(*db))));
}

std::expected<std::vector<bool>, std::string> ChatInbox::accept(std::span<const InboxEntry> entries) {
    const auto now = stamp(core::now_utc());
    const auto steady = std::chrono::steady_clock::now();
    return store_->with([&](Conn& c) {
        return c.transaction([&]() -> std::expected<std::vector<bool>, std::string> {
            if (steady >= next_prune_) {
                if (auto pruned = prune(c); !pruned) return std::unexpected(pruned.error());
                next_prune_ = steady + std::chrono::minutes(1);
            }
            std::vector<bool> fresh;
            fresh.reserve(entries.size());
            for (const auto& e : entries) {
                auto done = run(c, "record update",
                                "INSERT OR IGNORE INTO chat_inbox (channel, update_key, chat, payload, received_at, reply_session) "
                                "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                                e.channel, e.key, e.chat, e.payload, now, e.session);
                if (!done) return std::unexpected(done.error());
                fresh.push_back(c.db().changes() > 0);
            }
            return fresh;
        }, [](const core::SqliteError& e) { return inbox_error("record updates", e); });
    });
}

std::expected<void, std::string> ChatInbox::begin(const std::string& channel, const std::string& key) {
    return store_->with([&](Conn& c) {
        return run(c, "count attempt", "UPDATE chat_inbox SET attempts = attempts + 1 WHERE channel = ?1 AND update_key = ?2",
                   channel, key);
    });
}

std::expected<void, std::string> ChatInbox::desktop_began(const std::string& channel, const std::string& key) {
    return store_->with([&](Conn& c) {
        return run(c, "mark desktop session", "UPDATE chat_inbox SET desktop_began = 1 WHERE channel = ?1 AND update_key = ?2", channel,
                   key);
    });
}

std::expected<void, std::string> ChatInbox::answered(const std::string& channel, const std::string& key) {
    const auto now = stamp(core::now_utc());
    return store_->with([&](Conn& c) {
        return run(c, "mark answered",
                   "UPDATE chat_inbox SET answered_at = ?3, payload = '' "
                   "WHERE channel = ?1 AND update_key = ?2 AND answered_at IS NULL",
                   channel, key, now);
    });
}

std::expected<std::vector<InboxEntry>, std::string> ChatInbox::unanswered(const std::string& channel) {
    return store_->with([&](Conn& c) -> std::expected<std::vector<InboxEntry>, std::string> {
        auto st = c.statement(
            "SELECT channel, update_key, chat, payload, attempts, reply_session, desktop_began FROM chat_inbox "
            "WHERE channel = ?1 AND answered_at IS NULL ORDER BY seq");
        if (!st) return std::unexpected(inbox_error("read inbox", st.error()));
        (*st)->bind(1, channel);
        return core::collect(
            **st,
            [](const core::Statement& r) {
                return InboxEntry{r.column_text(0), r.column_text(1), r.column_text(2), r.column_text(3), r.column_int(4),
                                  r.column_text(5), r.column_int(6) != 0};
            },
            [](const core::SqliteError& e) { return inbox_error("read inbox", e); });
    });
}

}  // namespace vellomar::gateway::bots
