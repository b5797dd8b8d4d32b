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
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace vellomar::auth {

namespace {

namespace asio = boost::asio;

asio::thread_pool& argon2_lane() {
    static asio::thread_pool lane(ARGON2_CONCURRENCY);
    return lane;
}

// A bounded set of addresses, the latest added last; past KNOWN_ADDRESSES the oldest goes.
class AddressSet {
public:
    bool has(const std::string& key) const {
        std::lock_guard lock(mu_);
        return !key.empty() && set_.contains(key);
    }
    void add(const std::string& key) {
        if (key.empty()) return;
        std::lock_guard lock(mu_);
        if (!set_.insert(key).second) return;
        order_.push_back(key);
        if (order_.size() <= KNOWN_ADDRESSES) return;
        set_.erase(order_.front());
        order_.pop_front();
    }
    void remove(const std::string& key) {
        std::lock_guard lock(mu_);
        if (set_.erase(key) != 0) std::erase(order_, key);
    }

private:
    mutable std::mutex mu_;
    std::unordered_set<std::string> set_;
    std::deque<std::string> order_;
};

// The addresses that signed in here, and those whose latest sign-in failed.
AddressSet& known_addresses() {
    static AddressSet known;
    return known;
}
AddressSet& failing_addresses() {
    static AddressSet failing;
    return failing;
}

// Which queue an address waits in: one that signed in here before, then one that has not failed
// lately (a person signing in for the first time), then one whose latest sign-in failed.
enum class Standing { Known = 0, Clean = 1, Failing = 2 };

Standing standing_of(const std::string& key) {
    if (known_addresses().has(key)) return Standing::Known;
    return failing_addresses().has(key) ? Standing::Failing : Standing::Clean;
}

// The work waiting for the lane, a queue per address in three classes (by Standing, the first
// first), the addresses of a class taken in turn. A job runs on a lane thread, which then takes
// the next.
class FairLane {
public:
    using Job = std::move_only_function<void()>;

    void submit(const std::string& key, Standing standing, Job job) {
        {
            std::lock_guard lock(mu_);
            if (running_ >= ARGON2_CONCURRENCY) {
                auto& c = classes_[static_cast<int>(standing)];
                auto& queue = c.queues[key];
                if (queue.empty()) c.turn.push_back(key);
                queue.push_back(std::move(job));
                return;
            }
            ++running_;
        }
        asio::post(argon2_lane(), [this, job = std::move(job)]() mutable { work(std::move(job)); });
    }

private:
    void work(Job job) {
        while (job) {
            job();
            job = next();
        }
    }

    // The next job in turn, none (and one lane thread fewer at work) when nothing waits.
    Job next() {
        std::lock_guard lock(mu_);
        for (auto& c : classes_) {
            if (c.turn.empty()) continue;
            auto key = std::move(c.turn.front());
            c.turn.pop_front();
            auto it = c.queues.find(key);
            Job job = std::move(it->second.front());
            it->second.pop_front();
            if (it->second.empty()) c.queues.erase(it);
            else c.turn.push_back(std::move(key));
            return job;
        }
        --running_;
        return {};
    }

    struct Class {
        std::unordered_map<std::string, std::deque<Job>> queues;
        std::deque<std::string> turn;  // the addresses with work waiting, the next first
    };
    std::mutex mu_;
    std::size_t running_ = 0;
    Class classes_[3];
};

FairLane& fair_lane() {
    static FairLane lane;
    return lane;
}

std::atomic<std::size_t> g_waiting{0};
std::atomic<std::size_t> g_known_waiting{0};

// A request's place in one of the two queues, released however the coroutine ends; none when
// both are full for it.
class QueuePlace {
public:
    static std::optional<QueuePlace> take(bool known) {
        if (known && g_known_waiting.fetch_add(1) < ARGON2_CONCURRENCY + ARGON2_KNOWN_QUEUE) return QueuePlace(&g_known_waiting);
        if (known) --g_known_waiting;
        if (g_waiting.fetch_add(1) < ARGON2_CONCURRENCY + ARGON2_QUEUE) return QueuePlace(&g_waiting);
        --g_waiting;
        return std::nullopt;
    }
    QueuePlace(QueuePlace&& other) noexcept : count_(std::exchange(other.count_, nullptr)) {}
    QueuePlace(const QueuePlace&) = delete;
    QueuePlace& operator=(const QueuePlace&) = delete;
    QueuePlace& operator=(QueuePlace&&) = delete;
    ~QueuePlace() {
        if (count_) --*count_;
    }

private:
    explicit QueuePlace(std::atomic<std::size_t>* count) : count_(count) {}
    std::atomic<std::size_t>* count_;
};

std::mutex g_address_mu;
std::unordered_map<std::string, std::size_t> g_address_places;  // only addresses with a place

// One address's place in the lane, held until the coroutine ends; none when the address already
// holds its share (`share` places).
class AddressPlace {
public:
    static std::optional<AddressPlace> take(std::string key, std::size_t share) {
        if (key.empty()) return AddressPlace({});
        std::lock_guard lock(g_address_mu);
        auto& held = g_address_places[key];
        if (held >= share) return std::nullopt;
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
                                                 const LoginPeer& peer, const std::string& key, Standing standing) {
    std::optional<AuthResult<User>> out;
    auto start = [&](auto handler) {
        auto home = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        // Counted as blocking work, so a runtime that ends meanwhile leaves its io_context to us
        // rather than freeing it under the executor this thread still holds.
        core::detail::blocking_started();
        fair_lane().submit(key, standing, [&, handler = std::move(handler), home = std::move(home)]() mutable {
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
    const auto standing = standing_of(address_key);
    const bool known = standing == Standing::Known;
    // While the queue is half full, an address waits with one sign-in at a time, so that many
    // addresses sending two at once leave places for those that come later.
    const bool crowded = g_waiting.load() >= (ARGON2_CONCURRENCY + ARGON2_QUEUE) / 2;
    const auto address_place = AddressPlace::take(address_key, crowded && !known ? 1 : ARGON2_PER_ADDRESS);
    if (!address_place) co_return std::unexpected(std::string(LOGIN_BUSY));
    const auto place = QueuePlace::take(known);
    if (!place) co_return std::unexpected(std::string(LOGIN_BUSY));
    if (password.size() > MAX_PASSWORD_BYTES) co_return std::unexpected(std::string(INVALID_LOGIN));
    // Named first: a lambda with owning captures made inside the co_await expression is
    // destroyed twice by g++ 12.
    auto lookup = [db, email = std::move(email)] { return db->find_login(email); };
    auto stored = co_await core::on_blocking_pool(std::move(lookup));
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    const LoginPeer peer{peer_is_loopback, std::move(peer_address)};
    auto checked = co_await on_argon2_lane(*db, *stored, password, peer, address_key, standing);
    if (checked) {
        known_addresses().add(address_key);
        failing_addresses().remove(address_key);
    } else if (checked.error() == INVALID_LOGIN) {
        failing_addresses().add(address_key);
    }
    co_return checked;
}

}  // namespace vellomar::auth
