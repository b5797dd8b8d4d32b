// What the model-account and streaming tests need around the fake `claude`: its path, a locator
// that finds it (or nothing), variables set for one test and restored after, and a wall clock the
// test moves by hand.
#pragma once

#include "agent/account_rotator.hpp"
#include "core/time.hpp"
#include "support/temp_home.hpp"

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vellomar::test {

inline std::string fake_claude_path() { return (build_dir() / "tests" / "fakes" / "claude").string(); }

inline agent::ClaudeLocator fake_claude() {
    return [] { return std::optional<std::string>(fake_claude_path()); };
}
inline agent::ClaudeLocator no_claude() {
    return [] { return std::optional<std::string>(); };
}

// Sets and removes variables of this process for one test; the old values come back after.
class ScopedEnv {
public:
    ScopedEnv() {
        // The fake's controls never leak in from the environment the tests were started in.
        for (auto name : {"FAKE_CLAUDE_LOG", "FAKE_CLAUDE_STREAM", "FAKE_CLAUDE_AUTH", "FAKE_CLAUDE_EXIT",
                          "FAKE_CLAUDE_SLEEP", "FAKE_CLAUDE_ACCOUNTS", "ANTHROPIC_API_KEY", "CLAUDECODE"})
            unset(name);
    }
    ~ScopedEnv() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else ::unsetenv(it->first.c_str());
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    void set(const std::string& name, const std::string& value) {
        save(name);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    void unset(const std::string& name) {
        save(name);
        ::unsetenv(name.c_str());
    }

private:
    void save(const std::string& name) {
        const char* old = std::getenv(name.c_str());
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// An API-key account "sk-<id>" with the given priority and budget.
inline agent::Account key_account(std::string id, std::uint32_t priority, std::uint64_t budget = 5000) {
    agent::Account a;
    a.id = std::move(id);
    a.auth_method = agent::AuthMethod::ApiKey;
    a.api_key = "sk-" + a.id;
    a.priority = priority;
    a.monthly_budget_cents = budget;
    return a;
}

// A wall clock standing still until the test moves it.
class ManualClock {
public:
    ManualClock() : now_(std::make_shared<core::Timestamp>(*core::parse_rfc3339("2026-03-01T12:00:00Z"))) {}
    agent::WallClock fn() const {
        return [now = now_] { return *now; };
    }
    void advance(std::chrono::seconds d) { *now_ += d; }
    core::Timestamp now() const { return *now_; }
    // RFC 3339 text `d` away from now.
    std::string at(std::chrono::seconds d) const { return core::to_rfc3339(*now_ + d, core::SecondsFormat::Secs, true); }

private:
    std::shared_ptr<core::Timestamp> now_;
};

}  // namespace vellomar::test
