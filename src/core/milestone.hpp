// A moment that comes once and that any number of tasks wait for: a store the gateway opens after
// it is ready, whose readers wait for the opening rather than find the store absent. The wait
// itself is core::wait_for in core/async.hpp; this header stays free of Asio so that state
// structs can hold one.
#pragma once

#include <memory>
#include <stop_token>

namespace vellomar::core {

class Milestone {
public:
    Milestone();
    // Also reached once `stop` is requested, so that nothing waits past the end of what would
    // have reached it; a waiter then finds what it waited for absent.
    explicit Milestone(std::stop_token stop);
    // Reaching it again does nothing. Copies share one milestone.
    void reach() const;
    bool reached() const;

    struct Impl;
    const std::shared_ptr<Impl>& impl() const { return impl_; }

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace vellomar::core
