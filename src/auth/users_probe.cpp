#include "auth/users_probe.hpp"

#include "auth/db.hpp"
#include "auth/password.hpp"
#include "core/sqlite.hpp"

namespace vellomar::auth {

UsersProbe probe_users(const std::filesystem::path& users_db, bool admin_known_unchanged) {
    std::error_code ec;
    if (!std::filesystem::exists(users_db, ec)) return {};
    auto db = core::Db::open(users_db);
    if (!db) return {};
    (void)db->exec("PRAGMA busy_timeout=1000;");
    auto count_stmt = db->prepare("SELECT COUNT(*) FROM users");
    if (!count_stmt) return {};
    auto row = count_stmt->step();
    if (!row || !*row) return {};
    UsersProbe probe{count_stmt->column_int(0), false};
    if (probe.count <= 0) return {};
    const auto admin = DefaultAdmin::from_env();
    auto hash_stmt = db->prepare("SELECT password_hash FROM users WHERE email = ?1");
    if (!hash_stmt) return probe;
    hash_stmt->bind(1, admin.email);
    auto hash_row = hash_stmt->step();
    if (!hash_row || !*hash_row) return probe;
    if (admin_known_unchanged) {
        probe.default_admin_unchanged = true;
        return probe;
    }
    // The built-in password's one hash string answers without Argon2 work; any other string is
    // checked, since a password set to the initial one again has a salt of its own.
    if (auto hash = hash_stmt->column_opt_text(0))
        probe.default_admin_unchanged = (!admin.needs_hash() && *hash == BUILT_IN_ADMIN_PASSWORD_HASH) ||
                                        verify_password_hash(admin.initial_password, *hash).has_value();
    return probe;
}

}  // namespace vellomar::auth
