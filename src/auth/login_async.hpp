// The login check for coroutine callers (the gateway's login endpoint). The row is read on the
// blocking pool; the Argon2 work runs on a lane of its own, at most ARGON2_CONCURRENCY at once,
// so a flood of sign-ins can neither fill the blocking pool that every other endpoint's database
// work uses nor map 19 MiB per waiting request. Behind the lane each client address has a queue of
// its own, and the lane takes the addresses in turn: a flood from many addresses makes a sign-in
// wait a round of them, not lose its place. Addresses that signed in here before are served ahead
// of the others, so a known address waits at most for the work already running, and an address
// whose latest sign-in failed waits behind those that have not failed. Beyond the
// queues the answer is LOGIN_BUSY at once, which the endpoint turns into 429 with
// LOGIN_RETRY_AFTER.
#pragma once

#include "auth/db.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace vellomar::auth {

inline constexpr std::size_t ARGON2_CONCURRENCY = 2;
// Sign-ins that may wait for the lane, from addresses never signed in from, and from the known
// ones (which also take the others' places while theirs are full).
inline constexpr std::size_t ARGON2_QUEUE = 64;
inline constexpr std::size_t ARGON2_KNOWN_QUEUE = 32;
// Addresses remembered as having signed in, and as having failed last, each the latest first;
// the oldest is forgotten.
inline constexpr std::size_t KNOWN_ADDRESSES = 4096;
// Places of the lane and its queue one client address may hold at once (one while the queue is
// half full): one address sending many sign-ins at a time waits its turn as busy and leaves the
// rest of the queue to everyone else.
inline constexpr std::size_t ARGON2_PER_ADDRESS = ARGON2_CONCURRENCY;
inline constexpr std::chrono::seconds LOGIN_RETRY_AFTER{1};
inline constexpr std::string_view LOGIN_BUSY = "too many sign-ins at once, try again shortly";

// UserDb::verify_password as described above; the caller resumes on its own executor. The peer
// comes as plain values: g++ 12 destroys an aggregate argument made inside a co_await expression
// twice. `address_key` (none: not shared out) is what ARGON2_PER_ADDRESS counts under, what the
// lane takes turns by, and what a success is remembered by.
boost::asio::awaitable<AuthResult<User>> verify_password_async(std::shared_ptr<UserDb> db, std::string email,
                                                               std::string password, bool peer_is_loopback,
                                                               std::string peer_address = {}, std::string address_key = {});

}  // namespace vellomar::auth
