/*
 * Stores accounts, agent bindings and the audit log in a SQLite file reached through a pool of
 * connections, and checks logins against it. Queries bind their values and turn a SQLite failure
 * into a text that opens with what was being done. A changed role or status, a new password or a
 * weaker binding moves the row's access_generation in SQL; after the write has succeeded, the new
 * number goes to the AccessRegistry, which ends the user's sockets. A login has two halves:
 * find_login reads the row, and check_login does the password work with no connection held.
 */
#include "auth/db.hpp"

#include "auth/acl.hpp"
#include "auth/password.hpp"
#include "auth/users_image.hpp"
#include "auth/users_schema.hpp"
#include "core/digest.hpp"
#include "core/log.hpp"
#include "core/sqlite_store.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"

#include <fmt/core.h>

#include <cstdlib>
#include <mutex>

namespace vellomar::auth {

namespace {

constexpr std::string_view DB_TARGET = "vellomar_auth::db";


// read_user picks columns 0 to 9 by their place in this list. A column added at the end moves
// PASSWORD_HASH_COLUMN on by one; one added elsewhere shifts read_user's numbers too.
constexpr std::string_view USER_COLUMNS =
    "id, email, display_name, role, status, created_at, updated_at, last_login, access_generation, password_changed_at";
constexpr int PASSWORD_HASH_COLUMN = 10;  // after USER_COLUMNS where a query adds it

// A file made before the users row kept its access generation and the time of its password's
// last change: both columns in one step, the change time taken from the audit log, where every
// earlier change left a row.
core::SqliteResult<void> add_access_columns(core::Db& db) {
    // The first column stands for both, since they are added in one transaction; a file that has
    // it is left as it is.
    if (db.has_column("users", "access_generation")) return {};
    // SQLite adds a NOT NULL column to a table only with a default that is not null, here 0. A
    // user without a logged password change gets NULL from MAX, and still_current then has no
    // change time to compare with.
    for (std::string_view sql : {"BEGIN IMMEDIATE",
                                 "ALTER TABLE users ADD COLUMN access_generation INTEGER NOT NULL DEFAULT 0",
                                 "ALTER TABLE users ADD COLUMN password_changed_at TEXT",
                                 "UPDATE users SET password_changed_at = (SELECT MAX(timestamp) FROM auth_audit_log "
                                 "WHERE action = 'user.password_change' AND target = users.id)",
                                 "COMMIT"})
        if (auto ran = db.exec(sql); !ran) {
            (void)db.exec("ROLLBACK");
            // The first failure is what the caller gets. The outcome of the ROLLBACK is dropped,
            // because after a failed BEGIN there is no transaction and it fails as well.
            return ran;
        }
    return {};
}

constexpr core::Migration USERS_MIGRATIONS[] = {{"users", {}, add_access_columns, "add the users' access generation"}};

// Debian's SQLite leaves foreign keys off by default; the bindings rely on them.
constexpr std::string_view CONNECTION_PRAGMAS = "PRAGMA foreign_keys=ON;";

// A login for an unknown email verifies against this so that it costs what a known one costs.
constexpr std::string_view DUMMY_PASSWORD = "vellomar-dummy-password-for-unknown-accounts";

// These texts are compared and sorted as text, in log_failed_login and in the ORDER BY clauses, so
// their form must stay the same from row to row.
std::string now_text() { return core::to_rfc3339(core::now_utc()); }

std::unexpected<std::string> fail_with(std::string_view what, const core::SqliteError& e) {
    return std::unexpected(fmt::format("{}: {}", what, e.message));
}

// Runs a bound statement that ends in `RETURNING access_generation`: the user's generation after
// it, or none where no row changed.
AuthResult<std::optional<std::uint64_t>> generation_after(core::Statement& st, std::string_view what) {
    // One step is enough: SQLite makes all of the statement's changes before it hands out the
    // first RETURNING row.
    auto row = st.step();
    if (!row) return fail_with(what, row.error());
    std::optional<std::uint64_t> generation;
    if (*row) generation = static_cast<std::uint64_t>(st.column_int(0));
    // A write statement that has given a row counts as running until it is reset, and SQLite
    // refuses to commit while one runs. The callers' transactions depend on this.
    st.reset();
    return generation;
}

// An unknown role or status makes the whole row an error; no default takes its place, so a damaged
// row does not become a user with guessed rights.
AuthResult<User> read_user(const core::Statement& st) {
    auto role = parse_user_role(st.column_text(3));
    if (!role) return std::unexpected(fmt::format("corrupt role in DB: {}", role.error()));
    auto status = parse_user_status(st.column_text(4));
    if (!status) return std::unexpected(fmt::format("corrupt status in DB: {}", status.error()));
    return User{st.column_text(0), st.column_text(1),  st.column_text(2),     *role,
                *status,           st.column_text(5), st.column_text(6), st.column_opt_text(7),
                static_cast<std::uint64_t>(st.column_int(8)), st.column_opt_text(9)};
}

// The hash is made at the first call and kept for the life of the process, so the returned pointer
// stays valid. call_once makes callers that arrive together wait for the one result. A failure is
// kept as well: later calls return the same error without another try.
AuthResult<const std::string*> dummy_hash() {
    static std::once_flag once;
    static AuthResult<std::string> hash = std::unexpected(std::string());
    std::call_once(once, [] { hash = hash_password(DUMMY_PASSWORD); });
    if (!hash) {
        return std::unexpected(fmt::format(
            "internal error: the dummy password hash could not be initialised ({}); the operating system's random "
            "source is unavailable and the service cannot start securely",
            hash.error()));
    }
    return &*hash;
}

}  // namespace

DefaultAdmin DefaultAdmin::from_env() {
    DefaultAdmin admin;
    // getenv needs a null-terminated name, which a string_view does not promise, hence the string.
    // A variable that is set but empty counts as unset.
    if (const char* v = std::getenv(std::string(ADMIN_PASSWORD_ENV).c_str()); v && *v) admin.initial_password = v;
    return admin;
}

struct UserDb::Pool : core::SqlitePool<2> {
    using core::SqlitePool<2>::SqlitePool;
};

UserDb::UserDb(std::unique_ptr<Pool> pool, DefaultAdmin admin)
    : pool_(std::move(pool)), admin_(std::move(admin)), access_(AccessRegistry::create()) {}
// Defined after Pool is complete, because unique_ptr needs the whole type to delete it.
UserDb::~UserDb() = default;

AuthResult<std::shared_ptr<UserDb>> UserDb::open(const std::filesystem::path& path, DefaultAdmin admin) {
    // A new home's file comes whole from the image: its tables need not be made (nor, being
    // whole, looked for).
    const bool from_image = place_users_image(path) == ImagePlacing::Placed;
    const core::Schema schema = from_image ? core::Schema{} : core::Schema{USERS_SCHEMA, USERS_MIGRATIONS};
    auto dbs = Pool::open_connections(path, schema, CONNECTION_PRAGMAS);
    if (!dbs) {
        const auto& e = dbs.error();
        const std::string_view what = e.op == core::SqliteOp::Open   ? "failed to open user db"
                                      : e.op == core::SqliteOp::Exec ? "failed to set pragmas"
                                                                     : "failed to create auth tables";
        return fail_with(what, e);
    }
    return std::shared_ptr<UserDb>(new UserDb(std::make_unique<Pool>(std::move(*dbs)), std::move(admin)));
}

AuthResult<User> UserDb::create_user(std::string_view email, std::string_view display_name, std::string_view password,
                                     UserRole role) {
    // Hashed before a connection is taken from the pool, so the time it costs keeps no query
    // waiting; update_user does the same.
    auto hash = hash_password(password);
    if (!hash) return std::unexpected(std::move(hash.error()));
    User user{core::uuid_v4(), std::string(email), std::string(display_name), role, UserStatus::Active, now_text(), {},
              std::nullopt};
    // The insert writes ?6 into both time columns, and the returned user has to match the row.
    user.updated_at = user.created_at;
    return pool_->with([&](core::SqliteStore::Conn& c) -> AuthResult<User> {
        auto st = c.statement(
            "INSERT INTO users (id, email, display_name, password_hash, role, status, created_at, updated_at) "
            "VALUES (?1, ?2, ?3, ?4, ?5, 'active', ?6, ?6)");
        if (!st) return fail_with("failed to create user", st.error());
        (*st)->bind_all(user.id, user.email, user.display_name, *hash, to_string(role), user.created_at);
        if (auto r = (*st)->run(); !r) return fail_with("failed to create user", r.error());
        return user;
    });
}

// An unknown id is a success without a user; an error means that the query failed or the row could
// not be read.
AuthResult<std::optional<User>> UserDb::get_user(std::string_view id) {
    return pool_->with([&](core::SqliteStore::Conn& c) -> AuthResult<std::optional<User>> {
        auto st = c.statement(fmt::format("SELECT {} FROM users WHERE id = ?1", USER_COLUMNS));
        if (!st) return fail_with("query error", st.error());
        (*st)->bind(1, id);
        auto row = (*st)->step();
        if (!row) return fail_with("query error", row.error());
        if (!*row) return std::nullopt;
        auto user = read_user(**st);
        if (!user) return std::unexpected(std::move(user.error()));
        return std::move(*user);
    });
}

AuthResult<std::vector<User>> UserDb::list_users() {
    return pool_->with([&](core::SqliteStore::Conn& c) -> AuthResult<std::vector<User>> {
        auto st = c.statement(fmt::format("SELECT {} FROM users ORDER BY created_at", USER_COLUMNS));
        if (!st) return fail_with("query error", st.error());
        return core::collect(**st, read_user, [](const core::SqliteError& e) { return fmt::format("row error: {}", e.message); });
    });
}

// An absent argument leaves its column alone. An id that matches no row is not an error here,
// unlike in set_user_status: the updates change nothing and no socket ends.
AuthResult<void> UserDb::update_user(std::string_view id, std::optional<std::string_view> display_name,
                                     std::optional<UserRole> role, std::optional<std::string_view> password,
                                     std::uint64_t spare) {
    std::optional<std::string> hash;
    if (password) {
        auto made = hash_password(*password);
        if (!made) return std::unexpected(std::move(made.error()));
        hash = std::move(*made);
    }
    std::optional<std::uint64_t> moved;  // the generation a role or password change moved to
    auto written = pool_->with([&](core::SqliteStore::Conn& c) -> AuthResult<void> {
        auto now = now_text();
        // The statements below share one numbering: ?1 the new value, ?2 the time, ?3 the user's
        // id. A new one has to keep to it, as the values are bound here.
        auto set = [&](std::string_view sql, std::string_view value) -> AuthResult<void> {
            auto st = c.statement(sql);
            if (!st) return fail_with("update error", st.error());
            (*st)->bind_all(value, now, id);
            auto row = (*st)->step();
            if (!row) return fail_with("update error", row.error());
            // Stays false for a role update whose WHERE clause matched nothing, so moved keeps
            // what it had. A later statement overwrites an earlier one's number.
            if (*row && sql.find("RETURNING") != std::string_view::npos)
                moved = static_cast<std::uint64_t>((*st)->column_int(0));
            (*st)->reset();
            return {};
        };
        if (display_name) {
            if (auto r = set("UPDATE users SET display_name = ?1, updated_at = ?2 WHERE id = ?3", *display_name); !r) return r;
        }
        // Only a role that changes moves the generation: the same role again ends no session.
        if (role) {
            // With a role and a password changed in one call, a user at generation 4 goes to 5
            // here and to 6 below, and the registry is told 6. Giving the same role again matches
            // no row and leaves updated_at alone too.
            if (auto r = set("UPDATE users SET role = ?1, updated_at = ?2, access_generation = access_generation + 1 "
                             "WHERE id = ?3 AND role != ?1 RETURNING access_generation",
                             to_string(*role));
                !r)
                return r;
        }
        if (hash) {
            // A new password moves the generation even if it equals the old one, since the texts
            // are not compared. The change time is what still_current holds against tokens that
            // are not access tokens.
            if (auto r = set("UPDATE users SET password_hash = ?1, updated_at = ?2, password_changed_at = ?2, "
                             "access_generation = access_generation + 1 WHERE id = ?3 RETURNING access_generation",
                             *hash);
                !r)
                return r;
        }
        return {};
    });
    if (!written) return written;
    // Comes after the pool call has returned, because changed() runs the sockets' close functions
    // and those should not hold up a connection. The socket named by spare goes on.
    if (moved) access_->changed(id, *moved, spare);
    return {};
}

// Reads the generation first and updates in the same transaction, so the comparison below is
// between two states of one row with no other writer in between.
AuthResult<void> UserDb::set_user_status(std::string_view id, UserStatus status) {
    std::optional<std::uint64_t> moved;
    auto written = pool_->with([&](core::SqliteStore::Conn& c) -> AuthResult<void> {
        return c.transaction(
            [&]() -> AuthResult<void> {
                auto before = c.statement("SELECT access_generation FROM users WHERE id = ?1");
                if (!before) return fail_with("update error", before.error());
                (*before)->bind(1, id);
                auto found = (*before)->step();
                if (!found) return fail_with("update error", found.error());
                if (!*found) return std::unexpected("user not found");
                // SQLite works out the right-hand sides of SET from the old row, so status != ?1
                // below compares the old status and adds 1 or 0. An active user at 7 who is
                // suspended comes back as 8 and moved is set; one who is made active again while
                // active comes back as 7 and moved stays empty.
                const auto was = (*before)->column_int(0);
                (*before)->reset();
                // Only a status that changes moves the generation: the same status again ends no
                // session.
                auto st = c.statement(
                    "UPDATE users SET access_generation = access_generation + (status != ?1), status = ?1, updated_at = ?2 "
                    "WHERE id = ?3 RETURNING access_generation");
                if (!st) return fail_with("update error", st.error());
                (*st)->bind_all(to_string(status), now_text(), id);
                auto after = generation_after(**st, "update error");
                if (!after) return std::unexpected(std::move(after.error()));
                if (*after && static_cast<std::int64_t>(**after) != was) moved = *after;
                return {};
            },
            [](const core::SqliteError& e) { return fmt::format("update error: {}", e.message); });
    });
    if (!written) return written;
    // No socket is spared: even the one the change was made from ends if it belongs to this user.
    if (moved) access_->changed(id, *moved);
    return {};
}

// Leaves updated_at and the generation alone, so signing in does not count as a change to the
// account.
AuthResult<void> UserDb::update_last_login(std::string_view id) {
    return pool_->with([&](core::SqliteStore::Conn& c) -> AuthResult<void> {
        auto st = c.statement("UPDATE users SET last_login = ?1 WHERE id = ?2");
        if (!st) return fail_with("update error", st.error());
        (*st)->bind_all(now_text(), id);
        if (auto r = (*st)->run(); !r) return fail_with("update error", r.error());
        return {};
    });
}

// A binding that goes or falls to a lower level takes from the user what their tokens still say
// they may do, so it moves the user's access generation like a demotion: their sockets end at
// once and their tokens open nothing. A new or higher binding leaves them be.
AuthResult<void> UserDb::change_binding(std::string_view user_id, std::string_view agent_name, std::optional<AccessLevel> level) {
    std::optional<std::uint64_t> moved;
    auto written = pool_->with([&](core::SqliteStore::Conn& c) -> AuthResult<void> {
        // The old level is read, the new one written and the generation moved in one transaction,
        // so a lower level is not stored without the move that ends its sessions.
        return c.transaction(
            [&]() -> AuthResult<void> {
                auto before = c.statement("SELECT access_level FROM user_agent_bindings WHERE user_id = ?1 AND agent_name = ?2");
                if (!before) return fail_with("query error", before.error());
                (*before)->bind_all(user_id, agent_name);
                auto found = (*before)->step();
                if (!found) return fail_with("query error", found.error());
                // An unreadable level counts as the highest: whatever replaces it may be lower.
                std::optional<AccessLevel> was;
                // No row leaves was empty, which below means that there was nothing to lose.
                if (*found) was = parse_access_level((*before)->column_text(0)).value_or(AccessLevel::Owner);
                (*before)->reset();
                // Binding again replaces the row, so bound_at becomes the time of the latest
                // binding and not of the first.
                auto st = level ? c.statement("INSERT OR REPLACE INTO user_agent_bindings (user_id, agent_name, access_level, bound_at) "
                                              "VALUES (?1, ?2, ?3, ?4)")
                                : c.statement("DELETE FROM user_agent_bindings WHERE user_id = ?1 AND agent_name = ?2");
                const auto area = level ? "bind error" : "unbind error";
                if (!st) return fail_with(area, st.error());
                if (level) (*st)->bind_all(user_id, agent_name, to_string(*level), now_text());
                else (*st)->bind_all(user_id, agent_name);
                if (auto r = (*st)->run(); !r) return fail_with(area, r.error());
                (*st)->reset();
                // Going from Viewer (1) to Operator (2) returns here, as does the same level again
                // or the removal of a binding that did not exist. Going from Owner (3) to Viewer
                // (1), or losing an existing binding, goes on to move the generation.
                if (!was || (level && rank(*level) >= rank(*was))) return {};
                auto bump = c.statement("UPDATE users SET access_generation = access_generation + 1, updated_at = ?1 WHERE id = ?2 "
                                        "RETURNING access_generation");
                if (!bump) return fail_with(area, bump.error());
                (*bump)->bind_all(now_text(), user_id);
                auto after = generation_after(**bump, area);
                if (!after) return std::unexpected(std::move(after.error()));
                // Empty if no users row has this id; the registry is then not told anything.
                moved = *after;
                return {};
            },
            [](const core::SqliteError& e) { return fmt::format("bind error: {}", e.message); });
    });
    if (!written) return written;
    if (moved) access_->changed(user_id, *moved);
    return {};
}

AuthResult<void> UserDb::bind_agent(std::string_view user_id, std::string_view agent_name, AccessLevel level) {
    return change_binding(user_id, agent_name, level);
}

// Removing a binding that is not there succeeds and ends no session.
AuthResult<void> UserDb::unbind_agent(std::string_view user_id, std::string_view agent_name) {
    return change_binding(user_id, agent_name, std::nullopt);
}

AuthResult<std::vector<UserAgentBinding>> UserDb::get_user_agents(std::string_view user_id) {
    return pool_->with([&](core::SqliteStore::Conn& c) -> AuthResult<std::vector<UserAgentBinding>> {
        auto st = c.statement("SELECT user_id, agent_name, access_level, bound_at FROM user_agent_bindings WHERE user_id = ?1");
        if (!st) return fail_with("query error", st.error());
        (*st)->bind(1, user_id);
        auto read = [](const core::Statement& row) -> AuthResult<UserAgentBinding> {
            // An unreadable level is an error here, where change_binding takes it as Owner: a list
            // must not show a level that the row does not hold.
            auto level = parse_access_level(row.column_text(2));
            if (!level) return std::unexpected(fmt::format("corrupt access_level in DB: {}", level.error()));
            return UserAgentBinding{row.column_text(0), row.column_text(1), *level, row.column_text(3)};
        };
        return core::collect(**st, read, [](const core::SqliteError& e) { return fmt::format("row error: {}", e.message); });
    });
}

// For files from before the access columns, add_access_columns reads this table: rows with the
// action 'user.password_change' and a user's id as target give the time of the last change.
// Renaming that action would cut the link.
AuthResult<void> UserDb::log_action(std::optional<std::string_view> user_id, std::string_view action,
                                    std::optional<std::string_view> target, std::optional<std::string_view> detail,
                                    std::optional<std::string_view> ip) {
    return pool_->with([&](core::SqliteStore::Conn& c) -> AuthResult<void> {
        auto st = c.statement(
            "INSERT INTO auth_audit_log (user_id, action, target, detail, ip, timestamp) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
        if (!st) return fail_with("audit log error", st.error());
        (*st)->bind_all(user_id, action, target, detail, ip, now_text());
        if (auto r = (*st)->run(); !r) return fail_with("audit log error", r.error());
        return {};
    });
}

// Keeps one row for each address and minute instead of one for each failure, so a burst of wrong
// passwords does not flood the log. The row's target and time are those of the latest failure:
// three tries on three accounts from one address within a minute leave 'failures=3' and the third
// target.
AuthResult<void> UserDb::log_failed_login(std::string_view target, std::string_view ip) {
    const auto now = now_text();
    // "YYYY-MM-DDTHH:MM": every time stamp is UTC in one form, so the minute's rows sort at or
    // after it, and the time stamp index finds them without a scan.
    const auto minute = std::string_view(now).substr(0, 16);
    return pool_->with([&](core::SqliteStore::Conn& c) -> AuthResult<void> {
        // One transaction: two failures at once must neither both insert nor lose a count.
        return c.transaction(
            [&]() -> AuthResult<void> {
                // 'failures=' is nine characters long and SQL's substr counts from 1, so position
                // 10 is the first digit: 'failures=3' gives 3 and is written back as 'failures=4'.
                // A change to the prefix has to change the 10, the LIKE pattern and the insert
                // below.
                auto counted = c.statement(
                    "UPDATE auth_audit_log SET target = ?1, timestamp = ?2, "
                    "detail = 'failures=' || (CAST(substr(detail, 10) AS INTEGER) + 1) "
                    "WHERE id = (SELECT id FROM auth_audit_log WHERE timestamp >= ?3 AND action = 'login_failed' "
                    "AND ip = ?4 AND detail LIKE 'failures=%' ORDER BY id DESC LIMIT 1)");
                if (!counted) return fail_with("audit log error", counted.error());
                (*counted)->bind_all(target, now, minute, ip);
                if (auto r = (*counted)->run(); !r) return fail_with("audit log error", r.error());
                // No row changed means that this address has no counted failure in this minute
                // yet, so a first row is inserted.
                if (c.db().changes() > 0) return {};
                auto first = c.statement(
                    "INSERT INTO auth_audit_log (user_id, action, target, detail, ip, timestamp) "
                    "VALUES (NULL, 'login_failed', ?1, 'failures=1', ?2, ?3)");
                if (!first) return fail_with("audit log error", first.error());
                (*first)->bind_all(target, ip, now);
                if (auto r = (*first)->run(); !r) return fail_with("audit log error", r.error());
                return {};
            },
            [](const core::SqliteError& e) { return fmt::format("audit log error: {}", e.message); });
    });
}

// The filters combine with AND, and an absent one is left out of the SQL.
AuthResult<std::vector<AuditEntry>> UserDb::query_audit_log(std::optional<std::string_view> user_id,
                                                            std::optional<std::string_view> action,
                                                            std::uint32_t limit, std::uint32_t offset) {
    // Only the parameter numbers vary with the filters; every value is bound.
    std::string sql = "SELECT id, user_id, action, target, detail, ip, timestamp FROM auth_audit_log WHERE 1=1";
    // Numbers are handed out in the order in which the values are bound further down. With an
    // action and no user, the action is ?1, the limit ?2 and the offset ?3; adding a filter means
    // adding it in both places, in the same order.
    int n = 0;
    if (user_id) sql += fmt::format(" AND user_id = ?{}", ++n);
    if (action) sql += fmt::format(" AND action = ?{}", ++n);
    // Rows of one time stamp come newest first, so pages neither repeat nor skip them.
    sql += fmt::format(" ORDER BY timestamp DESC, id DESC LIMIT ?{} OFFSET ?{}", n + 1, n + 2);
    n += 2;
    return pool_->with([&](core::SqliteStore::Conn& c) -> AuthResult<std::vector<AuditEntry>> {
        auto st = c.statement(sql);
        if (!st) return fail_with("query error", st.error());
        int i = 0;
        if (user_id) (*st)->bind(++i, *user_id);
        if (action) (*st)->bind(++i, *action);
        (*st)->bind(++i, static_cast<std::int64_t>(limit));
        (*st)->bind(++i, static_cast<std::int64_t>(offset));
        auto read = [](const core::Statement& row) {
            return AuditEntry{row.column_int(0),      row.column_opt_text(1), row.column_text(2),
                              row.column_opt_text(3), row.column_opt_text(4), row.column_opt_text(5),
                              row.column_text(6)};
        };
        return core::collect(**st, read, [](const core::SqliteError& e) { return fmt::format("row error: {}", e.message); });
    });
}

AuthResult<User> UserDb::verify_password(std::string_view email, std::string_view password, const LoginPeer& peer) {
    // An overlong password is turned away before the database is asked or a hash is computed, with
    // the answer a failed login gets.
    if (password.size() > MAX_PASSWORD_BYTES) return std::unexpected(std::string(INVALID_LOGIN));
    auto stored = find_login(email);
    if (!stored) return std::unexpected(std::move(stored.error()));
    return check_login(*stored, password, peer);
}

// Reports what it found and leaves the verdict to check_login. A failed step and an unknown email
// both give an empty StoredLogin, which check_login refuses. A row that read_user cannot read
// keeps its hash but has no user, so the password is still verified before the login is refused.
AuthResult<UserDb::StoredLogin> UserDb::find_login(std::string_view email) {
    return pool_->with([&](core::SqliteStore::Conn& c) -> AuthResult<StoredLogin> {
        auto st = c.statement(fmt::format("SELECT {}, password_hash FROM users WHERE email = ?1", USER_COLUMNS));
        if (!st) return fail_with("query error", st.error());
        (*st)->bind(1, email);
        auto row = (*st)->step();
        if (!row || !*row) return StoredLogin{};
        StoredLogin out;
        out.password_hash = (*st)->column_text(PASSWORD_HASH_COLUMN);
        if (auto user = read_user(**st)) out.user = std::move(*user);
        return out;
    });
}

AuthResult<User> UserDb::check_login(const StoredLogin& stored, std::string_view password, const LoginPeer& peer) const {
    if (password.size() > MAX_PASSWORD_BYTES) return std::unexpected(std::string(INVALID_LOGIN));
    // No hash means that find_login had no row to give. The outcome of this verification is thrown
    // away: the login is refused even if the password happens to match the dummy one.
    if (!stored.password_hash) {
        auto dummy = dummy_hash();
        if (!dummy) return std::unexpected(std::move(dummy.error()));
        (void)verify_password_hash(password, **dummy);
        return std::unexpected(std::string(INVALID_LOGIN));
    }
    if (auto ok = verify_password_hash(password, *stored.password_hash); !ok) return std::unexpected(std::move(ok.error()));
    const auto& user = stored.user;
    // Tested after the password, so a suspended account costs the same hashing as an active one
    // and gets the refusal of an unknown one.
    if (!user || user->status != UserStatus::Active) return std::unexpected(std::string(INVALID_LOGIN));
    // Reached only with a password that matched the stored hash, so the warning below speaks of a
    // sign-in that would have worked. It ends by itself once the administrator has another
    // password, because the built-in one then fails at the hash.
    if (!peer.is_loopback && user->email == admin_.email && core::constant_time_equal(password, BUILT_IN_ADMIN_PASSWORD)) {
        log::warn(DB_TARGET,
                  "Sign-in to the default administrator with its built-in password refused from {}: it is "
                  "accepted only from this machine until the password is changed",
                  peer.address.empty() ? std::string_view("a non-loopback peer") : std::string_view(peer.address));
        return std::unexpected(std::string(INVALID_LOGIN));
    }
    return *user;
}

// True while the users table is empty, whatever accounts it held before.
AuthResult<bool> UserDb::needs_default_admin() {
    return pool_->with([&](core::SqliteStore::Conn& c) -> AuthResult<bool> {
        auto count = c.statement("SELECT COUNT(*) FROM users");
        if (!count) return fail_with("count error", count.error());
        auto row = (*count)->step();
        if (!row) return fail_with("count error", row.error());
        return !(*row && (*count)->column_int(0) > 0);
    });
}

// Does nothing and returns false as soon as one user exists, even if none is an administrator.
// Otherwise it inserts the account, checks that the row is there and logs a notice; true means
// that the check found it.
AuthResult<bool> UserDb::ensure_default_admin() {
    return pool_->with([&](core::SqliteStore::Conn& c) -> AuthResult<bool> {
        auto count = c.statement("SELECT COUNT(*) FROM users");
        if (!count) return fail_with("count error", count.error());
        auto row = (*count)->step();
        if (!row) return fail_with("count error", row.error());
        if (*row && (*count)->column_int(0) > 0) return false;
        // Synced with the next commit; lost to a power loss before that, it is made again at the
        // next start, which finds no users.
        const core::Db::UnsyncedWrites unsynced(c.db());

        auto id = core::uuid_v4();
        auto now = now_text();
        // A ready-made hash goes in where none has to be computed, which spares the first start a
        // run of hash_password.
        auto hash = admin_.needs_hash() ? hash_password(admin_.initial_password)
                                        : AuthResult<std::string>(std::string(BUILT_IN_ADMIN_PASSWORD_HASH));
        if (!hash) return std::unexpected(std::move(hash.error()));
        auto insert = c.statement(
            "INSERT OR IGNORE INTO users (id, email, display_name, password_hash, role, status, created_at, updated_at) "
            "VALUES (?1, ?2, ?3, ?4, ?5, 'active', ?6, ?6)");
        if (!insert) return fail_with("failed to create default admin", insert.error());
        (*insert)->bind_all(id, admin_.email, "Administrator", *hash, to_string(UserRole::Admin), now);
        if (auto r = (*insert)->run(); !r) return fail_with("failed to create default admin", r.error());

        // INSERT OR IGNORE reports success even when it skipped the row because of a conflict, so
        // the row is looked up before the notice claims that it exists.
        auto check = c.statement("SELECT COUNT(*) FROM users WHERE email = ?1");
        if (!check) return fail_with("failed to verify admin creation", check.error());
        (*check)->bind(1, admin_.email);
        auto found = (*check)->step();
        if (!found) return fail_with("failed to verify admin creation", found.error());
        if (!*found || (*check)->column_int(0) == 0) return false;

        // The line character takes several bytes in UTF-8, so the string constructor that repeats
        // a single char cannot build the border.
        std::string border;
        for (int i = 0; i < 56; ++i) border += "═";
        log::warn(DB_TARGET, "╔{}╗", border);
        log::warn(DB_TARGET, "║  DEFAULT ADMIN CREATED — CHANGE PASSWORD IMMEDIATELY  ║");
        log::warn(DB_TARGET, "║{:<55}║", fmt::format("  Email:    {}", admin_.email));
        log::warn(DB_TARGET, "╚{}╝", border);
        return true;
    });
}

}  // namespace vellomar::auth
