// users.db: the dashboard's users, their agent bindings and the authentication audit log, with
// the login check and the default administrator. One UserDb per process, shared by the gateway's
// login endpoints and the administration methods.
//
// Every method blocks for its statements (and for Argon2 where it hashes or verifies); a caller
// on an I/O thread goes through the blocking pool (login_async.hpp for the login check). Two
// connections serve the process, so a login holding one through its Argon2 check leaves the other
// free; a third caller waits.
#pragma once

#include "auth/access.hpp"
#include "auth/models.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::auth {

// The account that makes a fresh installation reachable. Its login is fixed; its initial
// password is a setting (ADMIN_PASSWORD_ENV) whose default is the built-in one. The gateway's
// start command and UserDb use the same values.
inline constexpr std::string_view DEFAULT_ADMIN_EMAIL = "admin@vellomar.local";
inline constexpr std::string_view BUILT_IN_ADMIN_PASSWORD = "qorvy";
inline constexpr std::string_view ADMIN_PASSWORD_ENV = "VELLOMAR_ADMIN_INITIAL_PASSWORD";
// The Argon2id PHC string of BUILT_IN_ADMIN_PASSWORD at the parameters of password.hpp. The
// password is public, so its salt protects nothing and one string made once serves every
// installation: a new home's administrator costs an insert, not a hash on the start path. A
// password changed at /settings gets a fresh salt like any other. A test verifies this string
// against BUILT_IN_ADMIN_PASSWORD, so one cannot change without the other.
inline constexpr std::string_view BUILT_IN_ADMIN_PASSWORD_HASH =
    "$argon2id$v=19$m=19456,t=2,p=1$5Sbv7hfnQ7RJ9t1n8ak95g$JzmnRoBAr4/p8VpChhxbJVvPBjUbnNdigz222x++oWw";

struct DefaultAdmin {
    std::string email{DEFAULT_ADMIN_EMAIL};
    std::string initial_password{BUILT_IN_ADMIN_PASSWORD};

    // The initial password from ADMIN_PASSWORD_ENV when it is set and not empty.
    static DefaultAdmin from_env();
    // False for the built-in password, whose hash is BUILT_IN_ADMIN_PASSWORD_HASH: creating the
    // account then costs no Argon2 work.
    bool needs_hash() const { return initial_password != BUILT_IN_ADMIN_PASSWORD; }
};

// Where a login comes from. The built-in administrator password is public knowledge, so while
// the default administrator still has it, it signs in only from the machine itself.
struct LoginPeer {
    bool is_loopback = false;
    std::string address = {};  // for the log line of a refused attempt; may be empty
};

class UserDb {
public:
    // Opens two connections (WAL, busy timeout 5 s, foreign keys on) and creates the tables.
    // Errors: "failed to open user db: {}", "failed to set pragmas: {}",
    // "failed to create auth tables: {}".
    static AuthResult<std::shared_ptr<UserDb>> open(const std::filesystem::path& path,
                                                    DefaultAdmin admin = DefaultAdmin::from_env());
    ~UserDb();
    UserDb(const UserDb&) = delete;
    UserDb& operator=(const UserDb&) = delete;

    const DefaultAdmin& default_admin() const { return admin_; }
    // The sockets open in each user's name and the generations this process has seen.
    AccessRegistry& access() const { return *access_; }

    // Hashes first, then inserts; an email already taken is "failed to create user: {}".
    AuthResult<User> create_user(std::string_view email, std::string_view display_name, std::string_view password,
                                 UserRole role);
    AuthResult<std::optional<User>> get_user(std::string_view id);
    // Oldest first.
    AuthResult<std::vector<User>> list_users();
    // Applies name, role, password in that order, each its own statement; an unknown id changes
    // nothing and is not an error. A role that changes, or a password, moves the user's access
    // generation, and ends every open socket of the user (access()) but the one `spare` names
    // (AccessRegistry::Hold::id, 0: none): the session that changed its own password goes on.
    AuthResult<void> update_user(std::string_view id, std::optional<std::string_view> display_name,
                                 std::optional<UserRole> role, std::optional<std::string_view> password,
                                 std::uint64_t spare = 0);
    // "user not found" for an unknown id. A status that changes moves the access generation and
    // ends the user's sockets, as above.
    AuthResult<void> set_user_status(std::string_view id, UserStatus status);
    AuthResult<void> update_last_login(std::string_view id);

    // Replaces an existing binding of the same user and agent. A binding removed or lowered ends
    // the user's sessions, as a demotion does.
    AuthResult<void> bind_agent(std::string_view user_id, std::string_view agent_name, AccessLevel level);
    AuthResult<void> unbind_agent(std::string_view user_id, std::string_view agent_name);
    AuthResult<std::vector<UserAgentBinding>> get_user_agents(std::string_view user_id);

    AuthResult<void> log_action(std::optional<std::string_view> user_id, std::string_view action,
                                std::optional<std::string_view> target, std::optional<std::string_view> detail,
                                std::optional<std::string_view> ip);
    // A failed sign-in from `ip`: the first of a minute from that address is a "login_failed" row
    // with `target` and detail "failures=1"; the next ones of that minute count into it (detail
    // "failures=N", the latest target and time), so a flood of attempts writes a row a minute,
    // not one each.
    AuthResult<void> log_failed_login(std::string_view target, std::string_view ip);
    // Newest first; both filters are exact.
    AuthResult<std::vector<AuditEntry>> query_audit_log(std::optional<std::string_view> user_id,
                                                        std::optional<std::string_view> action, std::uint32_t limit,
                                                        std::uint32_t offset = 0);

    // The login check. Every failure a caller can cause (unknown or case-changed email, wrong
    // password, blocked account, the built-in administrator password from off the machine) is
    // INVALID_LOGIN and costs one full Argon2 verification. Also "invalid stored hash: {}" and
    // "query error: {}". Blocks for the Argon2 work.
    AuthResult<User> verify_password(std::string_view email, std::string_view password, const LoginPeer& peer);

    // The two halves of verify_password, so the Argon2 work holds no connection: the row read,
    // then the check, which touches no database.
    struct StoredLogin {
        std::optional<std::string> password_hash;  // none for an unknown email
        std::optional<User> user;                  // none when the row does not read
    };
    AuthResult<StoredLogin> find_login(std::string_view email);
    AuthResult<User> check_login(const StoredLogin& stored, std::string_view password, const LoginPeer& peer) const;

    // Creates the default administrator when the users table is empty and logs the banner (never
    // the password). True when it created the account. Blocks for one Argon2 hash only when the
    // initial password is not the built-in one (DefaultAdmin::needs_hash).
    AuthResult<bool> ensure_default_admin();
    // True when the users table is empty, so ensure_default_admin would hash and insert; cheap,
    // so a start can decide before paying for the hash.
    AuthResult<bool> needs_default_admin();

private:
    struct Pool;
    UserDb(std::unique_ptr<Pool> pool, DefaultAdmin admin);
    // Binds at `level`, or unbinds without one.
    AuthResult<void> change_binding(std::string_view user_id, std::string_view agent_name, std::optional<AccessLevel> level);

    std::unique_ptr<Pool> pool_;
    DefaultAdmin admin_;
    std::shared_ptr<AccessRegistry> access_;
};

}  // namespace vellomar::auth
