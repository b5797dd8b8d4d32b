/*
 * Keeps a failsafe level from L0 to L4 for each scope and tells listeners when a level is set. L0
 * is stored as no entry at all, so the map holds just the scopes under some restriction. No timer
 * runs: an expired level is dropped when get_level or get_state next looks at the scope. The map
 * is guarded by mu_ and the listener lists by listeners_mu_; the two are never held together, and
 * listeners run after both are released.
 */
#include "security/failsafe.hpp"

#include "core/log.hpp"
#include "security/safety_word.hpp"

#include <mutex>

namespace vellomar::security {

namespace {

constexpr std::string_view FAILSAFE_TARGET = "vellomar_security::failsafe";

std::uint64_t whole_seconds(MonoTime from, MonoTime to) {
    // A negative difference would turn into a huge number when cast to unsigned. Fractions are cut
    // off below: 2.9 seconds gives 2.
    if (to <= from) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(to - from).count());
}

}  // namespace

std::string_view level_name(FailsafeLevel level) {
    switch (level) {
        case FailsafeLevel::L0: return "Normal";
        case FailsafeLevel::L1: return "Degraded";
        case FailsafeLevel::L2: return "Restricted";
        case FailsafeLevel::L3: return "Muted";
        case FailsafeLevel::L4: return "Halted";
    }
    return "";
}

std::string to_string(FailsafeLevel level) {
    return fmt::format("L{} ({})", static_cast<unsigned>(level), level_name(level));
}

// L4 gets no recovery time, so a halt lasts until the level is set again. A setting of 0 likewise
// turns recovery off for its level.
std::optional<MonoTime> FailsafeManager::recovery_time(FailsafeLevel level, MonoTime now) const {
    std::uint64_t secs = 0;
    switch (level) {
        case FailsafeLevel::L1: secs = config_.l1_auto_recover_secs; break;
        case FailsafeLevel::L2: secs = config_.l2_auto_recover_secs; break;
        case FailsafeLevel::L3: secs = config_.l3_auto_recover_secs; break;
        case FailsafeLevel::L0:
        case FailsafeLevel::L4: return std::nullopt;
    }
    if (secs == 0) return std::nullopt;
    // A recovery time too far away to represent is no recovery at all.
    constexpr auto max_secs = std::chrono::duration_cast<std::chrono::seconds>(MonoTime::duration::max()).count() / 2;
    // The limit is half the clock's range, which leaves the other half for now in the sum below.
    // With 64-bit nanosecond ticks that is 4,611,686,018 seconds, about 146 years.
    if (secs > static_cast<std::uint64_t>(max_secs)) return std::nullopt;
    return now + std::chrono::seconds(static_cast<std::int64_t>(secs));
}

// Needs mu_ held exclusively, because it may erase the entry. True means the entry is still there,
// which is why the callers use a second find without checking it. The recovery moment itself
// already counts as expired.
bool FailsafeManager::apply_recovery(std::string_view scope, std::string_view message) {
    auto it = states_.find(scope);
    if (it == states_.end()) return false;
    if (it->second.auto_recover_at && clock_() >= *it->second.auto_recover_at) {
        log::emit(log::Level::Info, FAILSAFE_TARGET, message, {{"scope", std::string(scope)}, {"from", to_string(it->second.level)}});
        states_.erase(it);
        return false;
    }
    return true;
}

FailsafeLevel FailsafeManager::get_level(std::string_view scope) {
    std::unique_lock lock(mu_);
    if (!apply_recovery(scope, "Failsafe auto-recovering to L0")) return FailsafeLevel::L0;
    return states_.find(scope)->second.level;
}

std::optional<FailsafeState> FailsafeManager::get_state(std::string_view scope) {
    std::unique_lock lock(mu_);
    if (!apply_recovery(scope, "Failsafe auto-recovering to L0 (via get_state)")) return std::nullopt;
    return states_.find(scope)->second;
}

void FailsafeManager::set_level(std::string_view scope, FailsafeLevel level, std::string_view reason) {
    std::unique_lock lock(mu_);
    // Logs and notifies even when the scope had no entry, so resume on a normal scope still
    // reaches the change listeners.
    if (level == FailsafeLevel::L0) {
        if (auto it = states_.find(scope); it != states_.end()) states_.erase(it);
        log::emit(log::Level::Info, FAILSAFE_TARGET, "Failsafe reset to L0 Normal", {{"scope", std::string(scope)}});
        lock.unlock();
        tell_changed();
        return;
    }
    const auto now = clock_();
    // Replaces the whole entry, so setting the same level again restarts both since and the
    // recovery countdown.
    states_.insert_or_assign(std::string(scope), FailsafeState{level, now, std::string(reason), recovery_time(level, now)});
    log::emit(stopped_from_chat(reason) ? log::Level::Info : log::Level::Warn, FAILSAFE_TARGET, "Failsafe level set",
              {{"scope", std::string(scope)}, {"level", to_string(level)}, {"reason", std::string(reason)}});
    lock.unlock();
    // Halt listeners run before change listeners, and run again whenever L4 is set on a scope
    // already halted.
    if (level == FailsafeLevel::L4) tell_halted(scope);
    tell_changed();
}

void FailsafeManager::escalate(std::string_view scope, std::string_view reason) {
    std::unique_lock lock(mu_);
    auto it = states_.find(scope);
    const FailsafeLevel from = it == states_.end() ? FailsafeLevel::L0 : it->second.level;
    // One step up, capped at L4: L2 gives 2 + 1 = 3, and L4 gives min(5, 4) = 4. This relies on
    // the enumerators being numbered 0 to 4 in order of severity.
    const auto to = static_cast<FailsafeLevel>(std::min<unsigned>(static_cast<unsigned>(from) + 1, 4));
    const auto now = clock_();
    log::emit(log::Level::Warn, FAILSAFE_TARGET, "Failsafe escalated",
              {{"scope", std::string(scope)}, {"from", to_string(from)}, {"to", to_string(to)}, {"reason", std::string(reason)}});
    states_.insert_or_assign(std::string(scope), FailsafeState{to, now, std::string(reason), recovery_time(to, now)});
    lock.unlock();
    if (to == FailsafeLevel::L4) tell_halted(scope);
    tell_changed();
}

void FailsafeManager::force_halt(std::string_view scope, std::string_view reason) {
    set_level(scope, FailsafeLevel::L4, reason);
}

void FailsafeManager::resume(std::string_view scope) { set_level(scope, FailsafeLevel::L0, "manual resume"); }

// Copies the map as stored, without applying recovery; since nothing is erased, a shared lock is
// enough.
std::vector<std::pair<std::string, FailsafeState>> FailsafeManager::all_states() const {
    std::shared_lock lock(mu_);
    return {states_.begin(), states_.end()};
}

void FailsafeManager::on_halt(HaltListener listener) {
    std::lock_guard lock(listeners_mu_);
    listeners_.push_back(std::move(listener));
}

void FailsafeManager::on_change(ChangeListener listener) {
    std::lock_guard lock(listeners_mu_);
    change_listeners_.push_back(std::move(listener));
}

void FailsafeManager::tell_changed() const {
    std::vector<ChangeListener> listeners;
    {
        std::lock_guard lock(listeners_mu_);
        // Working on a copy lets a listener register another without deadlocking on listeners_mu_;
        // the new one is first called at the next change.
        listeners = change_listeners_;
    }
    for (const auto& listener : listeners) listener();
}

// Called with no lock held, so a listener may read the levels it was told about.
void FailsafeManager::tell_halted(std::string_view scope) const {
    std::vector<HaltListener> listeners;
    {
        std::lock_guard lock(listeners_mu_);
        listeners = listeners_;
    }
    const std::string name(scope);
    for (const auto& listener : listeners) listener(name);
}

// The caller's now must come from the same clock as the stored times. A recovery 90.5 seconds
// ahead is shown as 90s, one already past as 0s.
std::string format_status(std::string_view scope, const std::optional<FailsafeState>& state, MonoTime now) {
    if (!state) return fmt::format("Scope: {}\nLevel: L0 (Normal)\nAll systems operational.", scope);
    std::string recover;
    if (state->auto_recover_at) recover = fmt::format(", auto-recover in {}s", whole_seconds(now, *state->auto_recover_at));
    return fmt::format("Scope: {}\nLevel: {}\nSince: {}s ago\nReason: {}{}", scope, to_string(state->level),
                       whole_seconds(state->since, now), state->reason, recover);
}

}  // namespace vellomar::security
