/*
 * Brings a loaded record into range by editing it in place, one field after another. The checks do
 * not depend on each other, and a second call changes and logs nothing.
 */
#include "core/agent_config/proactive_config.hpp"

#include "core/log.hpp"

namespace vellomar::core {
namespace {
constexpr std::string_view PROACTIVE_CONFIG_TARGET = "vellomar_core::types";
}

void ProactiveConfig::sanitize() {
    // The hours are unsigned, so only the upper bound needs a test. The warning precedes the
    // assignment so that it shows the rejected value.
    if (quiet_hours_start > 23) {
        log::emit(log::Level::Warn, PROACTIVE_CONFIG_TARGET, "quiet_hours_start out of range (0-23), clamping to 23",
                  {{"value", std::to_string(quiet_hours_start)}});
        quiet_hours_start = 23;
    }
    if (quiet_hours_end > 23) {
        log::emit(log::Level::Warn, PROACTIVE_CONFIG_TARGET, "quiet_hours_end out of range (0-23), clamping to 23",
                  {{"value", std::to_string(quiet_hours_end)}});
        quiet_hours_end = 23;
    }
    // Zero goes to the default rather than the nearest bound: 0 becomes 8, 1 stays 1 and 100
    // becomes 64.
    if (max_turns == 0) {
        log::emit(log::Level::Warn, PROACTIVE_CONFIG_TARGET, "proactive.max_turns is 0, bumping to default (8)");
        max_turns = 8;
    } else if (max_turns > 64) {
        log::emit(log::Level::Warn, PROACTIVE_CONFIG_TARGET, "proactive.max_turns unusually high, clamping to 64",
                  {{"value", std::to_string(max_turns)}});
        max_turns = 64;
    }
}

}  // namespace vellomar::core
