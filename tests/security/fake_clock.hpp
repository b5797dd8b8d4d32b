// A monotonic clock the test moves by hand.
#pragma once

#include "security/mono_clock.hpp"

#include <memory>

namespace vellomar::test {

class FakeClock {
public:
    security::MonoClock fn() const {
        return [now = now_] { return *now; };
    }
    void advance(std::chrono::milliseconds d) { *now_ += d; }
    security::MonoTime now() const { return *now_; }

private:
    // Far from the clock's origin, as a real steady clock is after boot.
    std::shared_ptr<security::MonoTime> now_ = std::make_shared<security::MonoTime>(std::chrono::hours(24));
};

}  // namespace vellomar::test
