// The autopilot rules engine: for each event it reads the rules afresh, matches kind and
// conditions, lets a per-rule circuit breaker stop rules that fire in a loop, performs the
// action and records every firing and breaker change in the rule history and the activity feed.
#pragma once

#include "gateway/scheduling/autopilot_event.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace vellomar::stores {
class AutopilotStore;
class TaskStore;
}  // namespace vellomar::stores

namespace vellomar::gateway::scheduling {

using MonoClock = std::function<std::chrono::steady_clock::time_point()>;

enum class BreakerChange : std::uint8_t { Open, HalfOpen, Closed };

// At most 10 firings of a rule in any 60 s; the 11th opens the breaker for 60 s, after which one
// match probes. A match within 30 s of the probe re-trips it, a later one closes it.
class CircuitBreakers {
public:
    static constexpr auto WINDOW = std::chrono::seconds(60);
    static constexpr std::size_t MAX_FIRINGS = 10;
    static constexpr auto OPEN_FOR = std::chrono::seconds(60);
    static constexpr auto HALF_OPEN_WINDOW = std::chrono::seconds(30);

    struct Step {
        bool allowed = false;
        std::optional<BreakerChange> change;
    };
    Step step(const std::string& rule_id, std::chrono::steady_clock::time_point now);

private:
    struct Closed {
        std::deque<std::chrono::steady_clock::time_point> firings;
    };
    struct Open {
        std::chrono::steady_clock::time_point since;
    };
    struct HalfOpen {
        std::chrono::steady_clock::time_point since;
    };
    std::mutex mu_;
    std::map<std::string, std::variant<Closed, Open, HalfOpen>> states_;
};

// Performs one rule's action; the error text goes into the history and the feed.
using ActionExecutor = std::function<std::expected<void, std::string>(
    const std::string& rule_id, const std::string& rule_name, const nlohmann::json& action, const nlohmann::json& fields)>;

class AutopilotEngine {
public:
    AutopilotEngine(std::shared_ptr<stores::AutopilotStore> rules, std::shared_ptr<stores::TaskStore> tasks,
                    ActionExecutor execute, MonoClock clock = &std::chrono::steady_clock::now);

    // Every enabled rule of the event's kind, in creation order, one after the other. Fails only
    // when the rules cannot be listed.
    std::expected<void, std::string> process_event(const AutopilotEvent& event);
    // The events a lagging reader lost: one error line and one feed entry.
    void report_lag(std::uint64_t dropped);

private:
    void record_change(const std::string& rule_id, const std::string& rule_name, BreakerChange change);
    void record_firing(const std::string& rule_id, const std::string& rule_name, std::string_view kind,
                       const std::expected<void, std::string>& outcome);

    std::shared_ptr<stores::AutopilotStore> rules_;
    std::shared_ptr<stores::TaskStore> tasks_;
    ActionExecutor execute_;
    MonoClock clock_;
    CircuitBreakers breakers_;
};

// The bounded channel between the event sources and the engine. A full channel drops its oldest
// event and the reader is told how many it lost before its next event.
class AutopilotChannel {
public:
    static constexpr std::size_t CAPACITY = 8192;
    explicit AutopilotChannel(std::size_t capacity = CAPACITY) : capacity_(capacity) {}

    void send(AutopilotEvent event);
    struct Lagged {
        std::uint64_t dropped;
    };
    // None when nothing is waiting.
    std::optional<std::variant<AutopilotEvent, Lagged>> try_receive();
    // True when try_receive would find nothing.
    bool empty();

private:
    std::mutex mu_;
    std::size_t capacity_;
    std::deque<AutopilotEvent> queue_;
    std::uint64_t dropped_ = 0;
};

}  // namespace vellomar::gateway::scheduling
