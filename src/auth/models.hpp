// The records of users.db and the three enumerations stored in it as lower-case text. Used by the
// users database, the token codec, the access checks and the gateway's login endpoints.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vellomar::auth {

// The longest an e-mail address can be (a path of 256 octets less its angle brackets): a longer
// text names nobody, and is neither signed in with nor given to an account.
inline constexpr std::size_t MAX_EMAIL_BYTES = 254;

// Operations of this component fail with a plain text that callers show or match as it is.
template <class T>
using AuthResult = std::expected<T, std::string>;

// Declaration order is significant: the first value ranks highest (see acl.hpp).
enum class UserRole { Admin, Manager, Employee };
enum class UserStatus { Active, Suspended, Offboarded };
enum class AccessLevel { Owner, Operator, Viewer };

std::string_view to_string(UserRole role);
std::string_view to_string(UserStatus status);
std::string_view to_string(AccessLevel level);

// Exact and case-sensitive, no trimming: "Admin" and " admin" are refused. The error names the
// text: "unknown role: {}", "unknown status: {}", "unknown access level: {}".
AuthResult<UserRole> parse_user_role(std::string_view text);
AuthResult<UserStatus> parse_user_status(std::string_view text);
AuthResult<AccessLevel> parse_access_level(std::string_view text);

// A user as callers see it; the password hash never leaves the database.
struct User {
    std::string id;
    std::string email;
    std::string display_name;
    UserRole role = UserRole::Employee;
    UserStatus status = UserStatus::Active;
    std::string created_at;
    std::string updated_at;
    std::optional<std::string> last_login;
    // Moves on at every change of role, status or password: an access token names the one it was
    // issued at, and is good only while it is the user's (access.hpp).
    std::uint64_t access_generation = 0;
    // When the password was last changed (RFC 3339); none: never since the account was made.
    // A refresh token issued before it renews no more.
    std::optional<std::string> password_changed_at;

    friend bool operator==(const User&, const User&) = default;
};

struct UserAgentBinding {
    std::string user_id;
    std::string agent_name;
    AccessLevel access_level = AccessLevel::Owner;
    std::string bound_at;

    friend bool operator==(const UserAgentBinding&, const UserAgentBinding&) = default;
};

struct AuditEntry {
    std::int64_t id = 0;
    std::optional<std::string> user_id;
    std::string action;
    std::optional<std::string> target;
    std::optional<std::string> detail;
    std::optional<std::string> ip;
    std::string timestamp;

    friend bool operator==(const AuditEntry&, const AuditEntry&) = default;
};

}  // namespace vellomar::auth
