// What the account methods read, and the account look-ups of the delegation and the settings
// edit: the process's account rotator and each API-key account's spend this month.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace vellomar::agent {
class AccountRotator;
}

namespace vellomar::gateway::handlers {

struct AccountsDeps {
    static constexpr std::string_view NAME = "accounts record";
    // The rotator the turns run on (blocking); `reload` reads config.toml again now, keeping each
    // account's spend and health. None: each call builds a private one (rotator_for).
    std::function<std::shared_ptr<agent::AccountRotator>(bool reload)> rotator;
    // Each API-key account's spend in cents this month, by account id, from the ledger (so it
    // survives a restart). None: the rotator's own figure.
    std::function<std::map<std::string, std::uint64_t, std::less<>>()> month_spent_cents;
    // The Accounts page's Test of one account: one small model call under it alone; the answer,
    // or the failure and its outcome's name. None: the test is unavailable.
    struct TestFailure {
        std::string text;
        std::string outcome;
    };
    std::function<boost::asio::awaitable<std::expected<std::string, TestFailure>>(std::filesystem::path home, std::string account_id)> test;

    // The shared rotator when the gateway gave one; otherwise one built for this call alone, from
    // <home>/config.toml as it is now. Blocking.
    std::shared_ptr<agent::AccountRotator> rotator_for(const std::filesystem::path& home, bool reload = false) const;
};

}  // namespace vellomar::gateway::handlers
