#include "auth/login_async.hpp"

#include "core/async.hpp"

namespace vellomar::auth {

boost::asio::awaitable<AuthResult<User>> verify_password_async(std::shared_ptr<UserDb> db, std::string email,
                                                               std::string password, bool peer_is_loopback,
                                                               std::string peer_address) {
    // Named first: a lambda with owning captures made inside the co_await expression is
    // destroyed twice by g++ 12.
    auto check = [db = std::move(db), email = std::move(email), password = std::move(password), peer_is_loopback,
                  address = std::move(peer_address)] {
        return db->verify_password(email, password, LoginPeer{peer_is_loopback, address});
    };
    co_return co_await core::on_blocking_pool(std::move(check));
}

}  // namespace vellomar::auth
