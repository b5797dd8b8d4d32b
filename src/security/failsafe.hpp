// Degradation levels per conversation scope (or the reserved "__global__" of the stop-all
// command). The reply pipeline reads a scope's level before answering, escalates it when the
// circuit breaker trips and stops or resumes it on a safety word. Levels fall back to L0 by
// themselves, lazily, when read after their recovery time. State lives in memory only.
#pragma once

#include "security/killswitch.hpp"
#include "security/mono_clock.hpp"

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vellomar::security {

enum class FailsafeLevel : std::uint8_t { L0 = 0, L1 = 1, L2 = 2, L3 = 3, L4 = 4 };

// "Normal", "Degraded", "Restricted", "Muted", "Halted".
std::string_view level_name(FailsafeLevel level);
// "L2 (Restricted)".
std::string to_string(FailsafeLevel level);

constexpr std::string_view GLOBAL_SCOPE = "__global__";

struct FailsafeState {
    FailsafeLevel level;  // never L0 in a stored state
    MonoTime since;
    std::string reason;
    std::optional<MonoTime> auto_recover_at;
};

class FailsafeManager {
public:
    explicit FailsafeManager(FailsafeConfig config, MonoClock clock = system_mono_clock())
        : config_(std::move(config)), clock_(std::move(clock)) {}

    // Callers take the L2 and L4 reply texts from it.
    const FailsafeConfig& config() const { return config_; }
    MonoTime now() const { return clock_(); }

    // Both apply automatic recovery first.
    FailsafeLevel get_level(std::string_view scope);
    std::optional<FailsafeState> get_state(std::string_view scope);

    void set_level(std::string_view scope, FailsafeLevel level, std::string_view reason);
    // One step up from the stored level, even a stored level past its recovery time.
    void escalate(std::string_view scope, std::string_view reason);
    void force_halt(std::string_view scope, std::string_view reason);
    void resume(std::string_view scope);
    // Every stored state, in no particular order.
    std::vector<std::pair<std::string, FailsafeState>> all_states() const;

    // Told of each scope set to L4 (a stop word, the stop-all command, an escalation), after the
    // change and on the caller's thread. The level alone reaches only what reads it before it
    // starts: work already running outside the chats ends on this.
    using HaltListener = std::function<void(const std::string& scope)>;
    void on_halt(HaltListener listener);
    // Told after every level set, escalation or resume, on the caller's thread, after the halt
    // listeners.
    using ChangeListener = std::function<void()>;
    void on_change(ChangeListener listener);

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };

    std::optional<MonoTime> recovery_time(FailsafeLevel level, MonoTime now) const;
    // Removes and logs an expired entry; true when the scope has a live state afterwards.
    bool apply_recovery(std::string_view scope, std::string_view message);
    void tell_halted(std::string_view scope) const;
    void tell_changed() const;

    FailsafeConfig config_;
    MonoClock clock_;
    mutable std::shared_mutex mu_;
    std::unordered_map<std::string, FailsafeState, Hash, std::equal_to<>> states_;
    mutable std::mutex listeners_mu_;
    std::vector<HaltListener> listeners_;
    std::vector<ChangeListener> change_listeners_;
};

// The status text of a scope; `now` is the manager's clock.
std::string format_status(std::string_view scope, const std::optional<FailsafeState>& state, MonoTime now);

}  // namespace vellomar::security
