// The handle on the MLX runtime of Apple Silicon machines. This program carries no MLX support:
// the answer, worked out once per bridge without starting a process or reading a file, is false.
#pragma once

#include "inference/config.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <mutex>

namespace vellomar::inference {

class MlxBridge {
public:
    explicit MlxBridge(MlxConfig config) : config_(std::move(config)) {}
    boost::asio::awaitable<bool> is_available();
    const MlxConfig& config() const { return config_; }
    // How often the answer was worked out (once at most).
    int computations() const { return computations_.load(); }

private:
    MlxConfig config_;
    std::once_flag once_;
    bool available_ = false;
    std::atomic<int> computations_{0};
};

}  // namespace vellomar::inference
