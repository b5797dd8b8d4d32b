#include "auth/login_async.hpp"

#include "core/async.hpp"
#include "auth/password.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace vellomar::auth {

namespace {

namespace asio = boost::asio;

std::atomic<std::size_t> g_logins_in_flight{0};

asio::thread_pool& argon2_lane() {
    static asio::thread_pool lane(ARGON2_CONCURRENCY);
    return lane;
}

// Releases the request's place in the queue however the coroutine ends.
struct QueuePlace {
    QueuePlace() = default;
    QueuePlace(const QueuePlace&) = delete;
    QueuePlace& operator=(const QueuePlace&) = delete;
    ~QueuePlace() { --g_logins_in_flight; }
};

std::mutex g_address_mu;
std::unordered_map<std::string, std::size_t> g_address_places;  // only addresses with a place

// One address's place in the lane, held until the coroutine ends; none when the address already
// holds its share.
class AddressPlace {
public:
    static std::optional<AddressPlace> take(std::string key) {
        if (key.empty()) return AddressPlace({});
        std::lock_guard lock(g_address_mu);
        auto& held = g_address_places[key];
        if (held >= ARGON2_PER_ADDRESS) return std::nullopt;
        ++held;
        return AddressPlace(std::move(key));
    }
    AddressPlace(AddressPlace&& other) noexcept : key_(std::exchange(other.key_, {})) {}
    AddressPlace(const AddressPlace&) = delete;
    AddressPlace& operator=(const AddressPlace&) = delete;
    AddressPlace& operator=(AddressPlace&&) = delete;
    ~AddressPlace() {
        if (key_.empty()) return;
        std::lock_guard lock(g_address_mu);
        auto it = g_address_places.find(key_);
        if (it != g_address_places.end() && --it->second == 0) g_address_places.erase(it);
    }

private:
    explicit AddressPlace(std::string key) : key_(std::move(key)) {}
    std::string key_;
};

// Runs the check on the Argon2 lane and resumes the caller on its own executor.
asio::awaitable<AuthResult<User>> on_argon2_lane(const UserDb& db, const UserDb::StoredLogin& stored, const std::string& password,
                                                 const LoginPeer& peer) {
    std::optional<AuthResult<User>> out;
    auto start = [&](auto handler) {
        auto home = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        // Counted as blocking work, so a runtime that ends meanwhile leaves its io_context to us
        // rather than freeing it under the executor this thread still holds.
        core::detail::blocking_started();
        asio::post(argon2_lane(), [&, handler = std::move(handler), home = std::move(home)]() mutable {
            try {
                out.emplace(db.check_login(stored, password, peer));
            } catch (const std::exception& e) {
                out.emplace(std::unexpected(std::string(e.what())));
            }
            {
                auto back = std::move(home);  // released before the count drops
                asio::post(back, [handler = std::move(handler)]() mutable { std::move(handler)(); });
            }
            core::detail::blocking_finished();
        });
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(start), asio::use_awaitable);
    co_return std::move(*out);
}

}  // namespace

boost::asio::awaitable<AuthResult<User>> verify_password_async(std::shared_ptr<UserDb> db, std::string email,
                                                               std::string password, bool peer_is_loopback,
                                                               std::string peer_address, std::string address_key) {
    const auto address_place = AddressPlace::take(std::move(address_key));
    if (!address_place) co_return std::unexpected(std::string(LOGIN_BUSY));
    if (g_logins_in_flight.fetch_add(1) >= ARGON2_CONCURRENCY + ARGON2_QUEUE) {
        --g_logins_in_flight;
        co_return std::unexpected(std::string(LOGIN_BUSY));
    }
    const QueuePlace place;
    if (password.size() > MAX_PASSWORD_BYTES) co_return std::unexpected(std::string(INVALID_LOGIN));
    // Named first: a lambda with owning captures made inside the co_await expression is
    // destroyed twice by g++ 12.
    auto lookup = [db, email = std::move(email)] { return db->find_login(email); };
    auto stored = co_await core::on_blocking_pool(std::move(lookup));
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    const LoginPeer peer{peer_is_loopback, std::move(peer_address)};
    co_return co_await on_argon2_lane(*db, *stored, password, peer);
}

}  // namespace vellomar::auth
