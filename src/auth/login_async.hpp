// The login check for coroutine callers (the gateway's login endpoint): the Argon2 work runs on
// the blocking pool, never on an I/O thread.
#pragma once

#include "auth/db.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

namespace vellomar::auth {

// UserDb::verify_password on the blocking pool; the caller resumes on its own executor. The peer
// comes as plain values: g++ 12 destroys an aggregate argument made inside a co_await expression
// twice.
boost::asio::awaitable<AuthResult<User>> verify_password_async(std::shared_ptr<UserDb> db, std::string email,
                                                               std::string password, bool peer_is_loopback,
                                                               std::string peer_address = {});

}  // namespace vellomar::auth
