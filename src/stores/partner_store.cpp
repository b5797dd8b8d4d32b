/*
 * Keeps a single profile row and a table of customers in a SQLite file, and turns a SQLite failure
 * into a text that begins with the name of the step that failed. The store comes from open; its
 * methods then borrow the connection through store_->with, prepare a statement, bind by position
 * and step it. Customer rows share one column list and one reader, so listing, adding and updating
 * yield the same shape. Adding and updating read the row back, so the caller gets what the
 * database holds rather than an echo of its input.
 */
#include "stores/partner_store.hpp"

#include "core/sqlite_store.hpp"
#include "core/time.hpp"

#include <fmt/core.h>

#include <algorithm>

namespace vellomar::stores {

namespace {

// CHECK (id = 1) on the primary key limits the profile table to one row, and the defaults on its
// other columns let that row be inserted with nothing but its id. AUTOINCREMENT keeps SQLite from
// giving a deleted customer's id to a later one, so an old id cannot come to name somebody else.
constexpr std::string_view TABLES = R"sql(
CREATE TABLE IF NOT EXISTS partner_profile (
    id           INTEGER PRIMARY KEY CHECK (id = 1),
    partner_id   TEXT NOT NULL DEFAULT '',
    company      TEXT NOT NULL DEFAULT '',
    tier         TEXT NOT NULL DEFAULT '',
    certified_at TEXT NOT NULL DEFAULT '',
    updated_at   TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS partner_customers (
    id         INTEGER PRIMARY KEY AUTOINCREMENT,
    name       TEXT NOT NULL,
    email      TEXT NOT NULL DEFAULT '',
    company    TEXT NOT NULL DEFAULT '',
    status     TEXT NOT NULL DEFAULT 'active',
    plan       TEXT NOT NULL DEFAULT '',
    notes      TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
)sql";
constexpr std::string_view INDEXES = "CREATE INDEX IF NOT EXISTS idx_partner_customers_status ON partner_customers(status);";
constexpr core::Schema SCHEMA{TABLES, {}, INDEXES};

// The order is a contract with read_customer, which picks columns by position: a column added or
// moved here must change there and in the member order of Customer too.
constexpr std::string_view CUSTOMER_COLUMNS = "id, name, email, company, status, plan, notes, created_at, updated_at";

std::string now_text() { return core::to_rfc3339(core::now_utc()); }

// The returned function keeps only a view of `what`, so the text must outlive it; the callers here
// pass string literals. With "read customer" an error reads "read customer: " followed by SQLite's
// own text.
auto prefixed(std::string_view what) {
    return [what](const core::SqliteError& e) { return fmt::format("{}: {}", what, e.to_string()); };
}

Customer read_customer(const core::Statement& r) {
    return Customer{r.column_int(0), r.column_text(1), r.column_text(2), r.column_text(3), r.column_text(4),
                    r.column_text(5), r.column_text(6), r.column_text(7), r.column_text(8)};
}

// Three outcomes: an error text, an empty optional when no row has the id, or the customer. It
// works on the caller's connection, so a write can read its row back inside the same with call.
std::expected<std::optional<Customer>, std::string> customer_by_id(core::SqliteStore::Conn& conn, std::int64_t id) {
    auto st = conn.statement(fmt::format("SELECT {} FROM partner_customers WHERE id = ?1", CUSTOMER_COLUMNS));
    if (!st) return std::unexpected(prefixed("read customer")(st.error()));
    (*st)->bind_all(id);
    auto rows = core::collect(**st, read_customer, prefixed("read customer"));
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return std::nullopt;
    return std::move(rows->front());
}

}  // namespace

bool is_customer_status(std::string_view status) {
    return std::find(std::begin(CUSTOMER_STATUSES), std::end(CUSTOMER_STATUSES), status) != std::end(CUSTOMER_STATUSES);
}

std::expected<std::shared_ptr<PartnerStore>, std::string> PartnerStore::open(const std::filesystem::path& path) {
    auto db = core::SqliteStore::open_db(path, SCHEMA);
    if (!db) return std::unexpected(fmt::format("open partner.db: {}", db.error().to_string()));
    // The constructor is private, which std::make_shared cannot reach, hence the plain new.
    return std::shared_ptr<PartnerStore>(new PartnerStore(std::make_unique<core::SqliteStore>(std::move(*db))));
}

PartnerStore::PartnerStore(std::unique_ptr<core::SqliteStore> store) : store_(std::move(store)) {}
// Defaulted here and not in the header, where SqliteStore is only declared: unique_ptr needs the
// complete type to delete it.
PartnerStore::~PartnerStore() = default;

std::expected<PartnerProfile, std::string> PartnerStore::profile() {
    return store_->with([&](core::SqliteStore::Conn& conn) -> std::expected<PartnerProfile, std::string> {
        auto st = conn.statement("SELECT partner_id, company, tier, certified_at, updated_at FROM partner_profile WHERE id = 1");
        if (!st) return std::unexpected(prefixed("read profile")(st.error()));
        auto rows = core::collect(
            **st,
            [](const core::Statement& r) {
                return PartnerProfile{r.column_text(0), r.column_text(1), r.column_text(2), r.column_text(3), r.column_text(4)};
            },
            prefixed("read profile"));
        if (!rows) return std::unexpected(rows.error());
        // Before the first update the table has no row; that reads as a profile of empty strings,
        // not as an error.
        return rows->empty() ? PartnerProfile{} : std::move(rows->front());
    });
}

// Seeding and updating share one transaction, so a failed update leaves no blank row behind. The
// profile is read back in a separate with call afterwards, so a change made in between shows in
// the result.
std::expected<PartnerProfile, std::string> PartnerStore::update_profile(const ProfilePatch& patch) {
    auto done = store_->with([&](core::SqliteStore::Conn& conn) -> std::expected<void, std::string> {
        return conn.transaction(
            [&]() -> std::expected<void, std::string> {
                // On a new file the UPDATE below would match nothing, so row 1 is made first; once
                // it exists, the id conflict is ignored and its values stay.
                auto seed = conn.statement("INSERT OR IGNORE INTO partner_profile (id) VALUES (1)");
                if (!seed) return std::unexpected(prefixed("update profile")(seed.error()));
                if (auto r = (*seed)->step(); !r) return std::unexpected(prefixed("update profile")(r.error()));
                // COALESCE keeps what the patch leaves unset; the column names are fixed text.
                auto st = conn.statement(
                    "UPDATE partner_profile SET partner_id = COALESCE(?1, partner_id), company = COALESCE(?2, company), "
                    "tier = COALESCE(?3, tier), certified_at = COALESCE(?4, certified_at), updated_at = ?5 WHERE id = 1");
                if (!st) return std::unexpected(prefixed("update profile")(st.error()));
                (*st)->bind_all(patch.partner_id, patch.company, patch.tier, patch.certified_at, now_text());
                if (auto r = (*st)->step(); !r) return std::unexpected(prefixed("update profile")(r.error()));
                return {};
            },
            prefixed("update profile"));
    });
    if (!done) return std::unexpected(done.error());
    return profile();
}

std::expected<std::vector<Customer>, std::string> PartnerStore::customers(const std::optional<std::string>& status,
                                                                          std::uint64_t limit) {
    return store_->with([&](core::SqliteStore::Conn& conn) -> std::expected<std::vector<Customer>, std::string> {
        // A null ?1 makes the condition true for every row, so one statement serves both the
        // filtered and the full list. Ids only grow, so descending id is newest first.
        auto st = conn.statement(fmt::format(
            "SELECT {} FROM partner_customers WHERE (?1 IS NULL OR status = ?1) ORDER BY id DESC LIMIT ?2", CUSTOMER_COLUMNS));
        if (!st) return std::unexpected(prefixed("list customers")(st.error()));
        (*st)->bind_all(status, core::to_sql_count(limit));
        return core::collect(**st, read_customer, prefixed("list customers"));
    });
}

std::expected<Customer, std::string> PartnerStore::add_customer(const CustomerPatch& f) {
    return store_->with([&](core::SqliteStore::Conn& conn) -> std::expected<Customer, std::string> {
        // ?7 is bound once and used twice, so a new customer has identical created_at and
        // updated_at.
        auto st = conn.statement(
            "INSERT INTO partner_customers (name, email, company, status, plan, notes, created_at, updated_at) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7)");
        if (!st) return std::unexpected(prefixed("add customer")(st.error()));
        (*st)->bind_all(f.name.value_or(""), f.email.value_or(""), f.company.value_or(""), f.status.value_or("active"),
                        f.plan.value_or(""), f.notes.value_or(""), now_text());
        if (auto r = (*st)->step(); !r) return std::unexpected(prefixed("add customer")(r.error()));
        // SQLite reports the latest insert of this connection, so the id must be taken before
        // anything else is inserted on it.
        const auto id = conn.db().last_insert_rowid();
        auto found = customer_by_id(conn, id);
        if (!found) return std::unexpected(found.error());
        if (!*found) return std::unexpected(std::string("add customer: the new row is gone"));
        return std::move(**found);
    });
}

std::expected<std::optional<Customer>, std::string> PartnerStore::update_customer(std::int64_t id, const CustomerPatch& p) {
    return store_->with([&](core::SqliteStore::Conn& conn) -> std::expected<std::optional<Customer>, std::string> {
        // An unset field binds as NULL and COALESCE keeps the stored value; an empty string is not
        // NULL and clears the column. updated_at moves even when the patch sets nothing.
        auto st = conn.statement(
            "UPDATE partner_customers SET name = COALESCE(?2, name), email = COALESCE(?3, email), "
            "company = COALESCE(?4, company), status = COALESCE(?5, status), plan = COALESCE(?6, plan), "
            "notes = COALESCE(?7, notes), updated_at = ?8 WHERE id = ?1");
        if (!st) return std::unexpected(prefixed("update customer")(st.error()));
        (*st)->bind_all(id, p.name, p.email, p.company, p.status, p.plan, p.notes, now_text());
        if (auto r = (*st)->step(); !r) return std::unexpected(prefixed("update customer")(r.error()));
        // SQLite counts matched rows even if their values stay the same, so zero means that the id
        // does not exist.
        if (conn.db().changes() == 0) return std::nullopt;
        return customer_by_id(conn, id);
    });
}

std::expected<bool, std::string> PartnerStore::delete_customer(std::int64_t id) {
    return store_->with([&](core::SqliteStore::Conn& conn) -> std::expected<bool, std::string> {
        auto st = conn.statement("DELETE FROM partner_customers WHERE id = ?1");
        if (!st) return std::unexpected(prefixed("delete customer")(st.error()));
        (*st)->bind_all(id);
        if (auto r = (*st)->step(); !r) return std::unexpected(prefixed("delete customer")(r.error()));
        return conn.db().changes() > 0;
    });
}

std::expected<PartnerStats, std::string> PartnerStore::stats() {
    return store_->with([&](core::SqliteStore::Conn& conn) -> std::expected<PartnerStats, std::string> {
        PartnerStats out;
        // GROUP BY gives no row for a status without customers, so the known ones start at zero.
        // Three active and one paused customer give active 3, trial 0, paused 1, churned 0 and a
        // total of 4.
        for (auto s : CUSTOMER_STATUSES) out.by_status[std::string(s)] = 0;
        auto st = conn.statement("SELECT status, COUNT(*), MAX(created_at) FROM partner_customers GROUP BY status");
        if (!st) return std::unexpected(prefixed("partner stats")(st.error()));
        while (true) {
            auto more = (*st)->step();
            if (!more) return std::unexpected(prefixed("partner stats")(more.error()));
            if (!*more) break;
            const auto n = (*st)->column_int(1);
            out.by_status[(*st)->column_text(0)] = n;
            out.customers += n;
            // Timestamps are compared as text, as MAX does in the query; the empty starting value
            // sorts before any other text.
            out.newest_customer_at = std::max(out.newest_customer_at, (*st)->column_text(2));
        }
        return out;
    });
}

}  // namespace vellomar::stores
