// A conversation kept within a token budget: the first `sink_size` messages stay for good, later
// ones form a window whose oldest messages are evicted while the whole is above the threshold and
// the window above its size. Lossy; token counts are the shared estimate.
#pragma once

#include "inference/compression/stats.hpp"
#include "inference/config.hpp"

#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

namespace vellomar::inference::compression {

struct WindowMessage {
    std::string role;
    std::string content;
    std::uint64_t tokens = 0;
};

class StreamingWindow {
public:
    explicit StreamingWindow(StreamingLlmConfig config = {}) : config_(config) {}

    void push(std::string role, std::string content);
    std::vector<std::pair<std::string, std::string>> formatted_messages() const;
    // Every evicted message counts as 100 tokens of the uncompressed size.
    CompressionStats stats() const;

    std::size_t sink_count() const { return sink_.size(); }
    std::size_t window_count() const { return window_.size(); }
    std::uint64_t evicted_count() const { return evicted_; }
    std::uint64_t sink_tokens() const { return sink_tokens_; }
    std::uint64_t window_tokens() const { return window_tokens_; }

private:
    StreamingLlmConfig config_;
    std::vector<WindowMessage> sink_;
    std::deque<WindowMessage> window_;
    std::uint64_t sink_tokens_ = 0;
    std::uint64_t window_tokens_ = 0;
    std::uint64_t evicted_ = 0;
};

}  // namespace vellomar::inference::compression
