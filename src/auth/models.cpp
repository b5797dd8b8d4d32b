/*
 * Converts roles, statuses and access levels to and from text through one table per enum, indexed
 * by the enumerator's numeric value in both directions.
 */
#include "auth/models.hpp"

#include <array>
#include <fmt/core.h>

namespace vellomar::auth {

namespace {

// Entries must follow the declaration order of their enum: swapping two would silently turn stored
// admins into managers.
constexpr std::array<std::string_view, 3> ROLE_TEXT = {"admin", "manager", "employee"};
constexpr std::array<std::string_view, 3> STATUS_TEXT = {"active", "suspended", "offboarded"};
constexpr std::array<std::string_view, 3> LEVEL_TEXT = {"owner", "operator", "viewer"};

// The table size is part of the parameter type, so an enum that gains a value needs this signature
// changed too.
template <class E>
AuthResult<E> parse_enum(const std::array<std::string_view, 3>& texts, std::string_view text, std::string_view what) {
    for (std::size_t i = 0; i < texts.size(); ++i) {
        // "manager" matches at index 1, which becomes UserRole::Manager.
        if (texts[i] == text) return static_cast<E>(i);
    }
    return std::unexpected(fmt::format("unknown {}: {}", what, text));
}

}  // namespace

// at() throws std::out_of_range for a value cast from outside the enum.
std::string_view to_string(UserRole role) { return ROLE_TEXT.at(static_cast<std::size_t>(role)); }
std::string_view to_string(UserStatus status) { return STATUS_TEXT.at(static_cast<std::size_t>(status)); }
std::string_view to_string(AccessLevel level) { return LEVEL_TEXT.at(static_cast<std::size_t>(level)); }

AuthResult<UserRole> parse_user_role(std::string_view text) { return parse_enum<UserRole>(ROLE_TEXT, text, "role"); }
AuthResult<UserStatus> parse_user_status(std::string_view text) {
    return parse_enum<UserStatus>(STATUS_TEXT, text, "status");
}
AuthResult<AccessLevel> parse_access_level(std::string_view text) {
    return parse_enum<AccessLevel>(LEVEL_TEXT, text, "access level");
}

}  // namespace vellomar::auth
