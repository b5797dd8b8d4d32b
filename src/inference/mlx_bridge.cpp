#include "inference/mlx_bridge.hpp"

namespace vellomar::inference {

boost::asio::awaitable<bool> MlxBridge::is_available() {
    // The once-flag admits one caller; the others wait and read its answer. Nothing here
    // suspends, so no caller can be abandoned halfway.
    std::call_once(once_, [this] {
        ++computations_;
        available_ = false;
    });
    co_return available_;
}

}  // namespace vellomar::inference
