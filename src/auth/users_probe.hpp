// What the gateway's start command says about sign-in before the gateway opens users.db: how many
// users there are and whether the default administrator still has its initial password. Read
// without creating the file or its tables.
#pragma once

#include <cstdint>
#include <filesystem>

namespace vellomar::auth {

struct UsersProbe {
    std::int64_t count = 0;
    bool default_admin_unchanged = false;
};

// Every failure (no file, no table, a locked database) reads as no users. With
// `admin_known_unchanged` the default administrator's password is taken as the initial one
// without the Argon2 verification (the caller has just created the account).
UsersProbe probe_users(const std::filesystem::path& users_db, bool admin_known_unchanged = false);

}  // namespace vellomar::auth
