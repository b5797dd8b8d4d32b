/*
 * Runs the user database against real SQLite files in temporary homes: schema, users, bindings,
 * audit log, sign-in and the first administrator. Tests go through UserDb and open a second raw
 * connection to inspect the file, or to plant rows that its methods would not write. Sign-in is
 * tested both directly and through the awaitable entry, which puts the Argon2 work on a bounded
 * lane. The Argon2 counters belong to the process and not to a database, so tests reset the peak
 * just before the work they measure.
 */
#include "auth/db.hpp"
#include "auth/login_async.hpp"
#include "auth/password.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/sqlite.hpp"
#include "support/temp_home.hpp"
#include "support/regex_match.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <set>
#include <thread>

namespace vellomar::auth {
namespace {

// The one text for a sign-in refused because of what the caller sent. A damaged stored hash and a
// full lane have their own errors.
constexpr std::string_view INVALID = "invalid email or password";

// Uses EXPECT because ASSERT returns without a value and cannot be used in a function that returns
// one. A failed open is therefore reported here and comes back as a null pointer. Opening does not
// create the administrator; tests call ensure_default_admin for that.
std::shared_ptr<UserDb> open_db(const test::TempHome& home, DefaultAdmin admin = {}) {
    auto db = UserDb::open(home / "users.db", std::move(admin));
    EXPECT_TRUE(db) << (db ? "" : db.error());
    return db ? *db : nullptr;
}

// Rows of a PRAGMA, each column as text joined by '|'.
std::vector<std::string> pragma_rows(const test::TempHome& home, const std::string& sql) {
    // A connection of its own reads what is really in the file, apart from any state UserDb keeps.
    auto db = core::Db::open(home / "users.db");
    EXPECT_TRUE(db);
    auto st = db->prepare(sql);
    EXPECT_TRUE(st) << sql;
    std::vector<std::string> rows;
    // The outer dereference unwraps the result of the step, and the bool inside tells whether
    // there is a row. A SQL NULL becomes the text NULL, so it stays distinct from an empty string.
    while (*st->step()) {
        std::string row;
        for (int i = 0; i < st->column_count(); ++i) row += (i ? "|" : "") + st->column_opt_text(i).value_or("NULL");
        rows.push_back(row);
    }
    return rows;
}

// Compares the whole layout literally. A column added, renamed, reordered or given another default
// fails here, as does a missing index.
TEST(UserDbSchema, TablesColumnsKeysAndIndexesAreExact) {
    test::TempHome home;
    // The returned handle is a temporary and is released at the end of this statement, so the
    // checks below read what was left on disk.
    ASSERT_TRUE(open_db(home));
    using Rows = std::vector<std::string>;
    // cid|name|type|notnull|dflt_value|pk
    EXPECT_EQ(pragma_rows(home, "PRAGMA table_info(users)"),
              (Rows{"0|id|TEXT|0|NULL|1", "1|email|TEXT|1|NULL|0", "2|display_name|TEXT|1|NULL|0",
                    "3|password_hash|TEXT|1|NULL|0", "4|role|TEXT|1|'employee'|0", "5|status|TEXT|1|'active'|0",
                    "6|created_at|TEXT|1|NULL|0", "7|updated_at|TEXT|1|NULL|0", "8|last_login|TEXT|0|NULL|0",
                    "9|access_generation|INTEGER|1|0|0", "10|password_changed_at|TEXT|0|NULL|0"}));
    // The last column is the place within the primary key. The values 1 and 2 make it the pair of
    // user and agent, which is what lets a second binding of the same pair replace the first.
    EXPECT_EQ(pragma_rows(home, "PRAGMA table_info(user_agent_bindings)"),
              (Rows{"0|user_id|TEXT|1|NULL|1", "1|agent_name|TEXT|1|NULL|2", "2|access_level|TEXT|1|'owner'|0",
                    "3|bound_at|TEXT|1|NULL|0"}));
    EXPECT_EQ(pragma_rows(home, "PRAGMA table_info(auth_audit_log)"),
              (Rows{"0|id|INTEGER|0|NULL|1", "1|user_id|TEXT|0|NULL|0", "2|action|TEXT|1|NULL|0",
                    "3|target|TEXT|0|NULL|0", "4|detail|TEXT|0|NULL|0", "5|ip|TEXT|0|NULL|0",
                    "6|timestamp|TEXT|1|NULL|0"}));
    // id|seq|table|from|to|on_update|on_delete|match
    EXPECT_EQ(pragma_rows(home, "PRAGMA foreign_key_list(user_agent_bindings)"),
              (Rows{"0|0|users|user_id|id|NO ACTION|CASCADE|NONE"}));
    EXPECT_EQ(pragma_rows(home, "SELECT name FROM sqlite_master WHERE name = 'sqlite_sequence'"), (Rows{"sqlite_sequence"}))
        << "the audit id is AUTOINCREMENT";
    // SQLite stores no SQL text for the indexes it makes itself, so this condition leaves just the
    // declared ones. The automatic ones are checked further down.
    EXPECT_EQ(pragma_rows(home, "SELECT name, tbl_name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL "
                                "ORDER BY rowid"),
              (Rows{"idx_audit_timestamp|auth_audit_log", "idx_audit_user|auth_audit_log",
                    "idx_bindings_agent|user_agent_bindings"}));
    EXPECT_EQ(pragma_rows(home, "PRAGMA index_info(idx_audit_timestamp)"), (Rows{"0|6|timestamp"}));
    EXPECT_EQ(pragma_rows(home, "PRAGMA index_info(idx_audit_user)"), (Rows{"0|1|user_id"}));
    EXPECT_EQ(pragma_rows(home, "PRAGMA index_info(idx_bindings_agent)"), (Rows{"0|1|agent_name"}));
    // One automatic index serves the pair key of the bindings; the two on users come from the text
    // primary key and the unique email.
    EXPECT_EQ(pragma_rows(home, "SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'sqlite_autoindex%' "
                                "ORDER BY name"),
              (Rows{"sqlite_autoindex_user_agent_bindings_1", "sqlite_autoindex_users_1", "sqlite_autoindex_users_2"}));
    // WAL mode is recorded in the database file, so a separate connection sees the mode that
    // UserDb chose.
    EXPECT_EQ(pragma_rows(home, "PRAGMA journal_mode"), (Rows{"wal"}));
    // Opening again keeps the file as it is.
    EXPECT_TRUE(UserDb::open(home / "users.db"));
}

TEST(UserDb, OpenFailureNamesTheStep) {
    test::TempHome home;
    // SQLite creates a missing file but not a missing directory, which makes this open fail
    // reliably.
    auto r = UserDb::open(home / "missing-dir" / "users.db");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("failed to open user db: ")) << r.error();
}

TEST(UserDb, UsersAreCreatedListedOldestFirstAndNeverCaseFolded) {
    test::TempHome home;
    auto db = open_db(home);
    EXPECT_TRUE(db->list_users()->empty());

    auto a = db->create_user("Ann@Example.com", "Ann", "pw-a", UserRole::Manager);
    ASSERT_TRUE(a) << a.error();
    // 36 characters is the length of a UUID in text form: 32 hex digits and 4 hyphens.
    EXPECT_EQ(a->id.size(), 36u);
    // The fraction may be absent or have 3, 6 or 9 digits, and the offset is written as +00:00,
    // not as Z.
    EXPECT_TRUE(vellomar::test::full_match(a->created_at, R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)"))
        << a->created_at;
    EXPECT_EQ(a->updated_at, a->created_at);
    EXPECT_EQ(a->status, UserStatus::Active);
    EXPECT_FALSE(a->last_login);
    auto b = db->create_user("ann@example.com", "Ann again", "pw-b", UserRole::Employee);
    ASSERT_TRUE(b) << "emails differing only in case are distinct users";

    auto dup = db->create_user("ann@example.com", "Dup", "pw", UserRole::Employee);
    ASSERT_FALSE(dup);
    EXPECT_TRUE(dup.error().starts_with("failed to create user: ")) << dup.error();
    // SQLite's own reason has to survive behind the prefix, so that a taken email can be told from
    // other failures.
    EXPECT_NE(dup.error().find("UNIQUE"), std::string::npos) << dup.error();

    auto all = db->list_users();
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 2u);
    EXPECT_EQ((*all)[0], *a);
    EXPECT_EQ((*all)[1], *b);
    EXPECT_EQ(db->get_user(a->id)->value(), *a);
    // An unknown id is a successful read that found nothing; the error side is kept for reads that
    // fail.
    EXPECT_EQ(db->get_user("no-such-id").value(), std::nullopt);
}

TEST(UserDb, UpdatesStatusAndLastLogin) {
    test::TempHome home;
    auto db = open_db(home);
    auto u = *db->create_user("u@x", "U", "old-pw", UserRole::Employee);

    ASSERT_TRUE(db->update_user(u.id, "New Name", UserRole::Manager, "new-pw"));
    auto got = db->get_user(u.id)->value();
    EXPECT_EQ(got.display_name, "New Name");
    EXPECT_EQ(got.role, UserRole::Manager);
    // Not strictly greater, since both writes may fall on the same clock reading.
    EXPECT_GE(got.updated_at, u.updated_at);
    EXPECT_TRUE(db->verify_password("u@x", "new-pw", {.is_loopback = true}));
    EXPECT_EQ(db->verify_password("u@x", "old-pw", {.is_loopback = true}).error(), INVALID);

    EXPECT_TRUE(db->update_user("no-such-id", "X", std::nullopt, std::nullopt)) << "an unknown id changes nothing";
    // 1025 characters is one more than 1024. Here the caller is told the reason, whereas the same
    // length at sign-in gets the common refusal.
    EXPECT_EQ(db->update_user(u.id, std::nullopt, std::nullopt, std::string(1025, 'p')).error(), "password too long");

    // Unlike update_user, which accepts an unknown id silently, a status change reports it.
    EXPECT_EQ(db->set_user_status("no-such-id", UserStatus::Suspended).error(), "user not found");
    ASSERT_TRUE(db->set_user_status(u.id, UserStatus::Offboarded));
    EXPECT_EQ(db->get_user(u.id)->value().status, UserStatus::Offboarded);

    ASSERT_TRUE(db->update_last_login(u.id));
    EXPECT_TRUE(db->get_user(u.id)->value().last_login);
}

// What moves a user's access generation, and what it ends: a change of role, status or password
// ends every socket held in the user's name (the password changer's own excepted), the same
// value again ends nothing, and a socket whose token is of an earlier generation is not admitted.
TEST(UserDb, AChangeOfRoleStatusOrPasswordEndsTheUsersSockets) {
    test::TempHome home;
    auto db = open_db(home);
    const auto u = *db->create_user("u@x", "U", "old-pw", UserRole::Manager);
    EXPECT_EQ(u.access_generation, 0u);
    // Reads the generation from the database on every call, so the value is current after each
    // change.
    auto generation = [&] { return db->get_user(u.id)->value().access_generation; };
    int ended = 0;
    // Admits a socket as if its token had been issued at the given generation, and compares that
    // with the stored one. The result is null when it is refused; otherwise the callback counts
    // how often the socket is ended.
    auto hold = [&](std::uint64_t token_generation) {
        return db->access().admit(u.id, token_generation, generation(), [&ended] { ++ended; });
    };
    struct Case {
        const char* what;
        std::function<AuthResult<void>()> change;
        bool moves;
    };
    // The order matters, because each change starts from what the previous one left. The role goes
    // from Manager to Employee, and the status from Active to Suspended and back, so "a return"
    // would move nothing without the suspension before it.
    const std::vector<Case> cases{
        {"the same role", [&] { return db->update_user(u.id, "Renamed", UserRole::Manager, std::nullopt); }, false},
        {"a new role", [&] { return db->update_user(u.id, std::nullopt, UserRole::Employee, std::nullopt); }, true},
        {"the same status", [&] { return db->set_user_status(u.id, UserStatus::Active); }, false},
        {"a suspension", [&] { return db->set_user_status(u.id, UserStatus::Suspended); }, true},
        {"a return", [&] { return db->set_user_status(u.id, UserStatus::Active); }, true},
        {"a password", [&] { return db->update_user(u.id, std::nullopt, std::nullopt, "new-pw"); }, true},
    };
    for (const auto& c : cases) {
        ended = 0;
        const auto before = generation();
        // Held across the change and released at the end of the round, so each round ends at most
        // the one socket it opened.
        auto socket = hold(before);
        ASSERT_TRUE(socket) << c.what;
        ASSERT_TRUE(c.change()) << c.what;
        // Only a difference is asked for, not a step of a certain size.
        EXPECT_EQ(generation() != before, c.moves) << c.what;
        EXPECT_EQ(socket->revoked(), c.moves) << c.what;
        EXPECT_EQ(ended, c.moves ? 1 : 0) << c.what;
        // Tries to open a new socket with the old token after the change. If the generation moved
        // it must be refused; otherwise it is admitted and released again within this statement.
        EXPECT_EQ(hold(before) != nullptr, !c.moves) << c.what << ": a token of the generation before";
    }
    EXPECT_TRUE(db->get_user(u.id)->value().password_changed_at);

    // The session that changed its own password goes on; the user's other ones end.
    auto mine = hold(generation()), other = hold(generation());
    ASSERT_TRUE(db->update_user(u.id, std::nullopt, std::nullopt, "newer-pw", mine->id()));
    EXPECT_FALSE(mine->revoked());
    EXPECT_TRUE(other->revoked());
    // A socket is counted until its handle is gone. The spared one is still open here, so both
    // handles are dropped before the count is taken.
    other.reset();
    mine.reset();
    EXPECT_EQ(db->access().open_sockets(u.id), 0u);
}

// A file made before the users row kept its access: the columns are added, and each user's last
// password change is read from the audit log, where every change left a row, whatever other
// users' changes came after it.
TEST(UserDb, AnOlderFileLearnsEachUsersLastPasswordChangeFromTheAudit) {
    test::TempHome home;
    {
        // The block closes this raw connection before UserDb opens the file and alters its tables.
        auto old = core::Db::open(home / "users.db");
        ASSERT_TRUE(old);
        // The old layout has neither access_generation nor password_changed_at. User v has
        // password changes in February and March and another kind of update in April, so the
        // expected time is March: the newest row of the right action, not the newest row.
        ASSERT_TRUE(old->exec(
            "CREATE TABLE users (id TEXT PRIMARY KEY, email TEXT UNIQUE NOT NULL, display_name TEXT NOT NULL, "
            "password_hash TEXT NOT NULL, role TEXT NOT NULL DEFAULT 'employee', status TEXT NOT NULL DEFAULT 'active', "
            "created_at TEXT NOT NULL, updated_at TEXT NOT NULL, last_login TEXT);"
            "CREATE TABLE auth_audit_log (id INTEGER PRIMARY KEY AUTOINCREMENT, user_id TEXT, action TEXT NOT NULL, "
            "target TEXT, detail TEXT, ip TEXT, timestamp TEXT NOT NULL);"
            "INSERT INTO users VALUES ('v', 'v@x', 'V', 'h', 'employee', 'active', '2026-01-01T00:00:00Z', "
            "'2026-01-01T00:00:00Z', NULL);"
            "INSERT INTO users VALUES ('w', 'w@x', 'W', 'h', 'employee', 'active', '2026-01-01T00:00:00Z', "
            "'2026-01-01T00:00:00Z', NULL);"
            "INSERT INTO auth_audit_log (user_id, action, target, timestamp) VALUES "
            "('v', 'user.password_change', 'v', '2026-02-01T10:00:00Z'), ('v', 'user.password_change', 'v', '2026-03-01T10:00:00Z'),"
            "('v', 'user.update', 'v', '2026-04-01T10:00:00Z');"));
        // One transaction for the 1200 inserts, as each would otherwise be committed by itself.
        ASSERT_TRUE(old->exec("BEGIN"));
        // The times run from 10:00:00 to 10:19:59 in May, for i = 1199 gives minute 19 and second
        // 59. They are all later than the rows of v, so a lookup that reads just a limited number
        // of recent rows would miss v.
        for (int i = 0; i < 1200; ++i)
            ASSERT_TRUE(old->exec(fmt::format("INSERT INTO auth_audit_log (user_id, action, target, timestamp) VALUES "
                                              "('w', 'user.password_change', 'w', '2026-05-01T10:{:02}:{:02}Z')",
                                              i / 60 % 60, i % 60)));
        ASSERT_TRUE(old->exec("COMMIT"));
    }
    auto db = open_db(home);
    ASSERT_TRUE(db);
    const auto v = db->get_user("v")->value();
    // The stamp is copied as the audit row has it, with its Z, and not rewritten in the form used
    // for new users.
    EXPECT_EQ(v.password_changed_at, "2026-03-01T10:00:00Z");
    EXPECT_EQ(v.access_generation, 0u);
    EXPECT_TRUE(db->get_user("w")->value().password_changed_at);
    // Opened again, the file is as it was.
    db.reset();
    EXPECT_EQ(open_db(home)->get_user("v")->value().password_changed_at, "2026-03-01T10:00:00Z");
}

TEST(UserDb, BindingsReplaceAndNeedAnExistingUser) {
    test::TempHome home;
    auto db = open_db(home);
    auto u = *db->create_user("u@x", "U", "pw", UserRole::Employee);
    ASSERT_TRUE(db->bind_agent(u.id, "nova", AccessLevel::Owner));
    // Binding the same pair again overwrites the level even when the new one is lower, so two
    // agents remain after three calls.
    ASSERT_TRUE(db->bind_agent(u.id, "nova", AccessLevel::Viewer));
    ASSERT_TRUE(db->bind_agent(u.id, "orion", AccessLevel::Operator));
    auto bindings = db->get_user_agents(u.id);
    ASSERT_TRUE(bindings);
    ASSERT_EQ(bindings->size(), 2u);
    // Searched by name because the order of the bindings is not fixed by this test.
    auto nova = std::find_if(bindings->begin(), bindings->end(), [](auto& b) { return b.agent_name == "nova"; });
    ASSERT_NE(nova, bindings->end());
    EXPECT_EQ(nova->access_level, AccessLevel::Viewer);
    EXPECT_EQ(nova->user_id, u.id);

    // The refusal comes from SQLite, which by default ignores foreign keys unless the connection
    // switches them on. The text searched for below therefore also shows that UserDb's connection
    // enforces them.
    auto orphan = db->bind_agent("no-such-user", "nova", AccessLevel::Owner);
    ASSERT_FALSE(orphan);
    EXPECT_TRUE(orphan.error().starts_with("bind error: ")) << orphan.error();
    EXPECT_NE(orphan.error().find("FOREIGN KEY"), std::string::npos) << orphan.error();

    ASSERT_TRUE(db->unbind_agent(u.id, "nova"));
    ASSERT_TRUE(db->unbind_agent(u.id, "nova")) << "unbinding what is not bound succeeds";
    EXPECT_EQ(db->get_user_agents(u.id)->size(), 1u);
}

TEST(UserDb, AuditLogFiltersNewestFirstAndLimits) {
    test::TempHome home;
    auto db = open_db(home);
    // The arguments are the acting user, the action, the target, the detail and the peer address.
    // Everything but the action may be absent.
    ASSERT_TRUE(db->log_action("u1", "login", std::nullopt, std::nullopt, std::nullopt));
    ASSERT_TRUE(db->log_action("u1", "user.create", "u2", "email=b@x", std::nullopt));
    ASSERT_TRUE(db->log_action("u2", "login", std::nullopt, std::nullopt, "10.0.0.1"));
    ASSERT_TRUE(db->log_action(std::nullopt, "user.suspend", "u2", std::nullopt, std::nullopt));

    // Turns each row into "user:action", with a dash where no user acted, so that the order and
    // the choice of rows can be compared at once.
    auto actions = [](const std::vector<AuditEntry>& rows) {
        std::vector<std::string> out;
        for (const auto& r : rows) out.push_back(r.user_id.value_or("-") + ":" + r.action);
        return out;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(actions(*db->query_audit_log(std::nullopt, std::nullopt, 10)),
              (V{"-:user.suspend", "u2:login", "u1:user.create", "u1:login"}));
    EXPECT_EQ(actions(*db->query_audit_log("u1", std::nullopt, 10)), (V{"u1:user.create", "u1:login"}));
    EXPECT_EQ(actions(*db->query_audit_log(std::nullopt, "login", 10)), (V{"u2:login", "u1:login"}));
    EXPECT_EQ(actions(*db->query_audit_log("u1", "login", 10)), (V{"u1:login"}));
    EXPECT_EQ(actions(*db->query_audit_log(std::nullopt, std::nullopt, 2)), (V{"-:user.suspend", "u2:login"}));
    // A limit of 0 means no rows, not no limit.
    EXPECT_TRUE(db->query_audit_log(std::nullopt, std::nullopt, 0)->empty());

    auto full = db->query_audit_log("u1", "user.create", 1)->at(0);
    EXPECT_EQ(full.target, "u2");
    EXPECT_EQ(full.detail, "email=b@x");
    EXPECT_EQ(full.ip, std::nullopt);
    EXPECT_GT(full.id, 0);
}

// Rows of one time stamp: newest first whatever the filter, and pages that follow one another
// hold every row once.
TEST(UserDb, AuditPagesOfOneTimeStampNeitherRepeatNorSkipRows) {
    test::TempHome home;
    auto db = open_db(home);
    {
        // log_action takes no time, so rows that share one stamp have to be planted by a raw
        // connection.
        auto raw = core::Db::open(home / "users.db");
        ASSERT_TRUE(raw);
        for (int i = 0; i < 7; ++i)
            ASSERT_TRUE(raw->exec("INSERT INTO auth_audit_log (user_id, action, timestamp) "
                                  "VALUES ('u1', 'login', '2026-01-01T00:00:00+00:00')"));
    }
    // Runs without a filter and by user, because the two queries may walk different indexes.
    // Sorting by the time alone would leave the order of equal rows to whichever index is used.
    for (const std::optional<std::string_view> user : {std::optional<std::string_view>{}, std::optional<std::string_view>{"u1"}}) {
        std::vector<std::int64_t> ids;
        // Offsets 0, 3 and 6 give the pages 7 6 5, 4 3 2 and 1. Joined they must hold each id
        // once, in falling order.
        for (std::uint32_t offset = 0; offset < 7; offset += 3)
            for (const auto& row : *db->query_audit_log(user, std::nullopt, 3, offset)) ids.push_back(row.id);
        EXPECT_EQ(ids, (std::vector<std::int64_t>{7, 6, 5, 4, 3, 2, 1})) << (user ? "by user" : "all");
    }
}

// A role or level that does not parse is an error and not a default, in contrast to the levels in
// token claims, which fall back to Viewer.
TEST(UserDb, CorruptStoredEnumsFailTheWholeRead) {
    test::TempHome home;
    auto db = open_db(home);
    auto u = *db->create_user("u@x", "U", "pw", UserRole::Employee);
    ASSERT_TRUE(db->create_user("v@x", "V", "pw", UserRole::Employee));
    ASSERT_TRUE(db->bind_agent(u.id, "nova", AccessLevel::Owner));
    {
        auto raw = core::Db::open(home / "users.db");
        // Just one of the two users is damaged, yet list_users must fail as a whole instead of
        // leaving that user out.
        ASSERT_TRUE(raw->exec("UPDATE users SET role = 'Boss' WHERE email = 'u@x'; "
                              "UPDATE user_agent_bindings SET access_level = 'god'"));
    }
    EXPECT_EQ(db->list_users().error(), "corrupt role in DB: unknown role: Boss");
    EXPECT_EQ(db->get_user(u.id).error(), "corrupt role in DB: unknown role: Boss");
    EXPECT_EQ(db->get_user_agents(u.id).error(), "corrupt access_level in DB: unknown access level: god");
    // At sign-in the damaged role is hidden behind the common refusal, so the caller learns
    // nothing about the stored row.
    EXPECT_EQ(db->verify_password("u@x", "pw", {.is_loopback = true}).error(), INVALID);
}

TEST(UserDbLogin, EveryCallerCausedFailureReadsTheSame) {
    test::TempHome home;
    auto db = open_db(home);
    auto u = *db->create_user("user@example.com", "U", "right", UserRole::Employee);
    auto s = *db->create_user("suspended@example.com", "S", "right", UserRole::Employee);
    auto o = *db->create_user("gone@example.com", "O", "right", UserRole::Employee);
    ASSERT_TRUE(db->set_user_status(s.id, UserStatus::Suspended));
    ASSERT_TRUE(db->set_user_status(o.id, UserStatus::Offboarded));

    // Shows first that the account and password are good, so that the refusals below come from
    // what each case changes.
    auto ok = db->verify_password("user@example.com", "right", {});
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(*ok, u);

    struct Case { std::string email, password; };
    // Covers an unknown email, a wrong password, another letter case, a leading space, two
    // inactive accounts with the right password, a password over the length limit, and empty
    // input. None may be recognisable by its error text.
    for (const auto& c : {Case{"nobody@example.com", "right"}, Case{"user@example.com", "wrong"},
                          Case{"User@example.com", "right"}, Case{" user@example.com", "right"},
                          Case{"suspended@example.com", "right"}, Case{"gone@example.com", "right"},
                          Case{"user@example.com", std::string(1025, 'r')}, Case{"", ""}}) {
        auto r = db->verify_password(c.email, c.password, {.is_loopback = true});
        ASSERT_FALSE(r) << c.email;
        EXPECT_EQ(r.error(), INVALID) << c.email;
    }
}

TEST(UserDbLogin, DamagedStoredHashIsNotAMismatch) {
    test::TempHome home;
    auto db = open_db(home);
    ASSERT_TRUE(db->create_user("u@x", "U", "pw", UserRole::Employee));
    // The statement has no WHERE, which is enough here because the table holds one user.
    ASSERT_TRUE(core::Db::open(home / "users.db")->exec("UPDATE users SET password_hash = 'garbage'"));
    auto r = db->verify_password("u@x", "pw", {});
    ASSERT_FALSE(r);
    // The fault lies in the stored data and not in what the caller typed, so it has its own text
    // and can be noticed.
    EXPECT_TRUE(r.error().starts_with("invalid stored hash: ")) << r.error();
}

TEST(UserDbLogin, AwaitableEntryRunsOnTheBlockingPool) {
    test::TempHome home;
    auto db = open_db(home);
    auto u = *db->create_user("u@x", "U", "pw", UserRole::Employee);
    core::Runtime rt(1);
    // The captures live in the lambda object and not in the coroutine, so the lambda has to
    // outlive the run. Naming it keeps it alive until block_on returns.
    auto check = [&]() -> boost::asio::awaitable<std::pair<AuthResult<User>, bool>> {
        // Taken before the await and compared after it: the hash may run elsewhere, but the
        // coroutine has to continue on the thread it started on.
        auto io_thread = std::this_thread::get_id();
        auto r = co_await verify_password_async(db, "u@x", "pw", false);
        co_return std::pair{std::move(r), std::this_thread::get_id() == io_thread};
    };
    auto [result, resumed_on_io] = rt.block_on(check());
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, u);
    EXPECT_TRUE(resumed_on_io);
    auto bad = rt.block_on(verify_password_async(db, "u@x", "nope", true, "127.0.0.1"));
    EXPECT_EQ(bad.error(), INVALID);
}

TEST(UserDbLogin, Argon2RunsOnItsOwnLaneAndABurstBeyondTheQueueIsTurnedAway) {
    test::TempHome home;
    auto db = open_db(home);
    ASSERT_TRUE(db->create_user("u@x", "U", "pw", UserRole::Employee));
    // Creating the user above hashed a password as well, so the peak is cleared to count just the
    // burst.
    reset_argon2_peak();
    // Every start runs before the first result comes back, so the queue is full at once.
    constexpr std::size_t n = ARGON2_CONCURRENCY + ARGON2_QUEUE + 6;
    boost::asio::io_context io;
    // An empty optional means that the sign-in has not ended, which differs from one that ended
    // with an error.
    std::vector<std::optional<AuthResult<User>>> results(n);
    // Known and unknown emails alternate, so that the served ones are half and half.
    for (std::size_t i = 0; i < n; ++i)
        boost::asio::co_spawn(io, verify_password_async(db, i % 2 ? "u@x" : "nobody@x", "pw", true),
                              [&results, i](std::exception_ptr, AuthResult<User> r) { results[i] = std::move(r); });
    io.run();
    std::size_t busy = 0, signed_in = 0;
    for (const auto& r : results) {
        ASSERT_TRUE(r.has_value());
        if (!*r && r->error() == LOGIN_BUSY) ++busy;
        else if (*r) ++signed_in;
        else EXPECT_EQ(r->error(), INVALID);
    }
    // This leaves exactly the 6 calls added above the running and waiting places. Unknown emails
    // take up places like known ones, or fewer calls would be turned away.
    EXPECT_EQ(busy, n - ARGON2_CONCURRENCY - ARGON2_QUEUE);
    // Places go to the first calls to arrive, and the odd ones carry the good email. If there were
    // 10 places, calls 0 to 9 would hold them and 5 would sign in.
    EXPECT_EQ(signed_in, (ARGON2_CONCURRENCY + ARGON2_QUEUE) / 2);
    const auto stats = argon2_stats();
    EXPECT_LE(stats.peak_running, ARGON2_CONCURRENCY);
    // Once the burst is over, none of the memory counted here is still held.
    EXPECT_EQ(stats.mapped_bytes, 0u);
    // The places are given back: the next sign-in is served.
    core::Runtime rt(1);
    EXPECT_TRUE(rt.block_on(verify_password_async(db, "u@x", "pw", true)));
}

// 48 addresses with two failing sign-ins each at once, then one from an address that signed in
// here before: it waits for the work already running, not for the round of the others, and is
// never told the lane is busy; the others are served in turns, by address.
// 48 addresses with two failing sign-ins each at once, then one from an address that signed in
// here before: it waits for the work already running, not for the round of the others, and is
// never told the lane is busy; the others are served in turns, by address. Once they have
// failed, the same flood leaves a person signing in from a new address ahead of them too.
TEST(UserDbLogin, TheLaneServesAKnownAddressAheadAndTheOthersInTurn) {
    test::TempHome home;
    auto db = open_db(home);
    ASSERT_TRUE(db->create_user("admin@x", "A", "pw", UserRole::Admin));
    core::Runtime rt(1);
    // This success is what makes the address a known one for the first flood.
    ASSERT_TRUE(rt.block_on(verify_password_async(db, "admin@x", "pw", false, "203.0.113.1", "203.0.113.1")));

    // The addresses in the order their sign-ins ended, the one of `address` named "them".
    auto flood = [&](const std::string& address, std::optional<AuthResult<User>>& theirs) {
        boost::asio::io_context io;
        std::vector<std::string> finished;
        for (int a = 0; a < 48; ++a)
            for (int k = 0; k < 2; ++k) {
                const auto attacker = fmt::format("198.51.100.{}", a + 1);
                boost::asio::co_spawn(io, verify_password_async(db, "admin@x", "guess", false, attacker, attacker),
                                      [&finished, attacker](std::exception_ptr, AuthResult<User> r) {
                                          // Calls turned away get no turn on the lane. Counting
                                          // them would push the watched sign-in back in the list
                                          // without its having waited.
                                          if (!r && r.error() == LOGIN_BUSY) return;
                                          finished.push_back(attacker);
                                      });
            }
        // Started after the other 96, so serving strictly by arrival could not bring it near the
        // front.
        boost::asio::co_spawn(io, verify_password_async(db, "admin@x", "pw", false, address, address),
                              [&](std::exception_ptr, AuthResult<User> r) {
                                  theirs = std::move(r);
                                  finished.push_back("them");
                              });
        io.run();
        return finished;
    };
    std::optional<AuthResult<User>> admins;
    const auto finished = flood("203.0.113.1", admins);
    ASSERT_TRUE(admins.has_value());
    ASSERT_TRUE(*admins) << admins->error();
    // The index equals the number of counted sign-ins that ended before it.
    const auto place = std::find(finished.begin(), finished.end(), "them") - finished.begin();
    EXPECT_LE(place, 16) << "the known address waited behind " << place << " others";
    // The addresses take turns: the first 40 served are nearly all different ones (in the order
    // they came, two of each address would be 20).
    std::set<std::string> first;
    std::size_t taken = 0;
    // Looks at the first 40 served, leaving out the watched address. At least 36 must be
    // different, which allows a few repeats where turns and finishing times overlap.
    for (const auto& address : finished) {
        if (address == "them") continue;
        if (++taken > 40) break;
        first.insert(address);
    }
    EXPECT_GE(first.size(), 36u);

    std::optional<AuthResult<User>> newcomers;
    // This address has not signed in before, so it cannot gain from being known. What puts it
    // ahead is that the 48 others now have failures behind them.
    const auto again = flood("203.0.113.2", newcomers);
    ASSERT_TRUE(newcomers.has_value());
    ASSERT_TRUE(*newcomers) << newcomers->error();
    const auto new_place = std::find(again.begin(), again.end(), "them") - again.begin();
    EXPECT_LE(new_place, 16) << "a new address waited behind " << new_place << " failing ones";
}

// Mixes sign-ins, which read and hash, with audit writes on one shared UserDb, to show that
// neither kind fails while the other is running.
TEST(UserDbLogin, TwoConnectionsServeConcurrentCallers) {
    test::TempHome home;
    auto db = open_db(home);
    ASSERT_TRUE(db->create_user("u@x", "U", "pw", UserRole::Employee));
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int i = 0; i < 4; ++i) {
        // i is captured by value because the loop changes it while the threads run.
        threads.emplace_back([&, i] {
            if (i % 2 == 0 && !db->verify_password("u@x", "pw", {})) ++failures;
            if (i % 2 == 1 && !db->log_action(std::nullopt, "login", std::nullopt, std::nullopt, std::nullopt)) ++failures;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    // The two rows come from threads 1 and 3. The sign-ins add none, since verify_password leaves
    // auditing to its caller.
    EXPECT_EQ(db->query_audit_log(std::nullopt, std::nullopt, 10)->size(), 2u);
}

TEST(DefaultAdmin, CreatedOnceOnAnEmptyTableWithTheBanner) {
    test::TempHome home;
    auto db = open_db(home);
    // Starts after the database is open, so the four lines counted below come from creating the
    // administrator alone.
    log::Capture logs;
    auto created = db->ensure_default_admin();
    ASSERT_TRUE(created) << created.error();
    EXPECT_TRUE(*created);
    auto users = *db->list_users();
    ASSERT_EQ(users.size(), 1u);
    EXPECT_EQ(users[0].email, DEFAULT_ADMIN_EMAIL);
    EXPECT_EQ(users[0].display_name, "Administrator");
    EXPECT_EQ(users[0].role, UserRole::Admin);
    EXPECT_EQ(users[0].status, UserStatus::Active);

    std::string border;
    // The character takes several bytes in UTF-8, so a string cannot be filled with it by count
    // and is built by appending.
    for (int i = 0; i < 56; ++i) border += "═";
    auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 4u);
    // Compared from the end because the logger may put its own prefix before the message.
    EXPECT_TRUE(lines[0].ends_with("╔" + border + "╗")) << lines[0];
    EXPECT_TRUE(lines[1].ends_with("║  DEFAULT ADMIN CREATED — CHANGE PASSWORD IMMEDIATELY  ║")) << lines[1];
    std::string email_line = "  Email:    " + std::string(DEFAULT_ADMIN_EMAIL);
    email_line.resize(55, ' ');
    EXPECT_TRUE(lines[2].ends_with("║" + email_line + "║")) << lines[2];
    EXPECT_TRUE(lines[3].ends_with("╚" + border + "╝")) << lines[3];
    // The banner asks for a change of password but must not print the password itself.
    EXPECT_FALSE(logs.contains(BUILT_IN_ADMIN_PASSWORD));

    // Later starts only look: no Argon2 hash (19 MiB, tens of milliseconds) for an account that is there.
    reset_argon2_peak();
    log::Capture second;
    // False means that nothing was created, which is not an error; the dereference would fail on
    // one.
    EXPECT_FALSE(*db->ensure_default_admin());
    EXPECT_TRUE(second.lines().empty());
    EXPECT_EQ(argon2_stats().peak_running, 0u);
    EXPECT_EQ(db->list_users()->size(), 1u);
}

// The built-in password's hash is a constant, so a new home's administrator costs no Argon2 work;
// it must be a hash of that password at today's parameters, checked by the normal verifier.
TEST(DefaultAdmin, TheBuiltInPasswordsHashIsAConstantOfItAndCostsNoHash) {
    EXPECT_TRUE(verify_password_hash(BUILT_IN_ADMIN_PASSWORD, BUILT_IN_ADMIN_PASSWORD_HASH));
    EXPECT_TRUE(BUILT_IN_ADMIN_PASSWORD_HASH.starts_with(
        "$argon2id$v=19$m=" + std::to_string(ARGON2_MEMORY_KIB) + ",t=" + std::to_string(ARGON2_PASSES) +
        ",p=" + std::to_string(ARGON2_LANES) + "$"))
        << "made at other parameters than password.hpp's: make it again";

    struct Case {
        std::string password;
        bool constant;
    };
    // The same steps run with the built-in password and with a chosen one, each in a new home,
    // since an administrator is created only while the table is empty.
    for (const auto& c : {Case{std::string(BUILT_IN_ADMIN_PASSWORD), true}, Case{"deployment-chosen", false}}) {
        SCOPED_TRACE(c.password);
        test::TempHome home;
        auto db = open_db(home, DefaultAdmin{std::string(DEFAULT_ADMIN_EMAIL), c.password});
        EXPECT_EQ(db->default_admin().needs_hash(), !c.constant);
        reset_argon2_peak();
        ASSERT_TRUE(*db->ensure_default_admin());
        // The peak tells whether a hash was computed: 0 when the constant is stored, 1 when the
        // chosen password has to be hashed.
        EXPECT_EQ(argon2_stats().peak_running, c.constant ? 0u : 1u);
        auto stored = db->find_login(DEFAULT_ADMIN_EMAIL);
        ASSERT_TRUE(stored && stored->password_hash);
        EXPECT_EQ(*stored->password_hash == BUILT_IN_ADMIN_PASSWORD_HASH, c.constant);
        // Loopback is given because the built-in password is refused from elsewhere; the chosen
        // one would pass either way.
        EXPECT_TRUE(db->verify_password(DEFAULT_ADMIN_EMAIL, c.password, {.is_loopback = true}));
    }
}

TEST(DefaultAdmin, NotCreatedWhileAnyUserExists) {
    test::TempHome home;
    auto db = open_db(home);
    auto e = *db->create_user("e@x", "E", "pw", UserRole::Employee);
    // A suspended user still counts. Otherwise suspending the last account would bring back an
    // administrator with the initial password at the next start.
    ASSERT_TRUE(db->set_user_status(e.id, UserStatus::Suspended));
    EXPECT_FALSE(*db->ensure_default_admin());
    EXPECT_EQ(db->list_users()->size(), 1u);
}

TEST(DefaultAdmin, BuiltInPasswordSignsInOnlyFromLoopback) {
    test::TempHome home;
    auto db = open_db(home);
    ASSERT_TRUE(*db->ensure_default_admin());
    auto email = std::string(DEFAULT_ADMIN_EMAIL);
    auto pw = std::string(BUILT_IN_ADMIN_PASSWORD);

    EXPECT_TRUE(db->verify_password(email, pw, {.is_loopback = true}));
    log::Capture logs;
    // The same email and password as just accepted; what differs is the peer. The caller gets the
    // common refusal, and the real reason goes to the log.
    auto remote = db->verify_password(email, pw, {.is_loopback = false, .address = "203.0.113.7"});
    ASSERT_FALSE(remote);
    EXPECT_EQ(remote.error(), INVALID);
    EXPECT_TRUE(logs.contains("203.0.113.7")) << "the refusal is logged with the peer";
    // The address may be logged, but the password must not appear in any line.
    for (const auto& line : logs.lines()) EXPECT_EQ(line.find(pw), std::string::npos) << line;

    // Once changed, the administrator signs in from anywhere.
    auto admin = db->verify_password(email, pw, {.is_loopback = true});
    ASSERT_TRUE(db->update_user(admin->id, std::nullopt, std::nullopt, "a-better-secret"));
    EXPECT_TRUE(db->verify_password(email, "a-better-secret", {.address = "203.0.113.7"}));
    EXPECT_EQ(db->verify_password(email, pw, {.is_loopback = true}).error(), INVALID);
}

TEST(DefaultAdmin, AConfiguredInitialPasswordIsNotTheBuiltInOne) {
    test::TempHome home;
    auto db = open_db(home, DefaultAdmin{std::string(DEFAULT_ADMIN_EMAIL), "deployment-chosen"});
    ASSERT_TRUE(*db->ensure_default_admin());
    // The loopback rule hangs on the built-in password and not on the administrator's account, so
    // a chosen initial password works from a remote address at once.
    EXPECT_TRUE(db->verify_password(DEFAULT_ADMIN_EMAIL, "deployment-chosen", {.address = "203.0.113.7"}));
    // With a chosen password in place the built-in one is no second way in, not even from
    // loopback.
    EXPECT_EQ(db->verify_password(DEFAULT_ADMIN_EMAIL, BUILT_IN_ADMIN_PASSWORD, {.is_loopback = true}).error(), INVALID);
}

TEST(DefaultAdmin, InitialPasswordComesFromTheEnvironment) {
    ::unsetenv(std::string(ADMIN_PASSWORD_ENV).c_str());
    // The variable is read on each call and not cached, as the next call must already see the new
    // value. It is removed again at the end because the environment is shared by every test in
    // this process.
    EXPECT_EQ(DefaultAdmin::from_env().initial_password, BUILT_IN_ADMIN_PASSWORD);
    ::setenv(std::string(ADMIN_PASSWORD_ENV).c_str(), "from-env", 1);
    EXPECT_EQ(DefaultAdmin::from_env().initial_password, "from-env");
    // The variable sets the password alone; the email stays the default.
    EXPECT_EQ(DefaultAdmin::from_env().email, DEFAULT_ADMIN_EMAIL);
    ::unsetenv(std::string(ADMIN_PASSWORD_ENV).c_str());
}

}  // namespace
}  // namespace vellomar::auth
