// The guards' state (breakers, failsafe levels) runs on core's monotonic clock.
#pragma once

#include "core/mono_clock.hpp"

namespace vellomar::security {

using core::MonoClock;
using core::MonoTime;
using core::system_mono_clock;

}  // namespace vellomar::security
