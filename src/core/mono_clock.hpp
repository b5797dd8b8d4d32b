// The monotonic clock of timed state (rate limits, breakers, failsafe levels). Injectable so that
// tests move time by hand instead of sleeping.
#pragma once

#include <chrono>
#include <functional>

namespace vellomar::core {

using MonoTime = std::chrono::steady_clock::time_point;
using MonoClock = std::function<MonoTime()>;

inline MonoClock system_mono_clock() {
    return [] { return std::chrono::steady_clock::now(); };
}

}  // namespace vellomar::core
