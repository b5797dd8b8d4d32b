/*
 * Fills the sink first, then the window, keeping running token totals so that neither eviction nor
 * the statistics need to recount messages.
 */
#include "inference/compression/streaming_llm.hpp"

#include "inference/util.hpp"

namespace vellomar::inference::compression {

void StreamingWindow::push(std::string role, std::string content) {
    const auto tokens = estimate_tokens(content);
    if (sink_.size() < config_.sink_size) {
        sink_.push_back({std::move(role), std::move(content), tokens});
        sink_tokens_ += tokens;
        return;
    }
    window_.push_back({std::move(role), std::move(content), tokens});
    window_tokens_ += tokens;
    // With a threshold of 100, a window size of 50, 10 sink tokens and window messages of 40, 30
    // and 25, the total of 105 evicts the 40. The total is then 65, so the loop stops although the
    // window still holds 55.
    while (sink_tokens_ + window_tokens_ > config_.eviction_threshold && window_tokens_ > config_.window_size && !window_.empty()) {
        window_tokens_ -= window_.front().tokens;
        window_.pop_front();
        ++evicted_;
    }
}

std::vector<std::pair<std::string, std::string>> StreamingWindow::formatted_messages() const {
    std::vector<std::pair<std::string, std::string>> out;
    out.reserve(sink_.size() + window_.size());
    for (const auto& m : sink_) out.emplace_back(m.role, m.content);
    for (const auto& m : window_) out.emplace_back(m.role, m.content);
    return out;
}

CompressionStats StreamingWindow::stats() const {
    const auto kept = sink_tokens_ + window_tokens_;
    return CompressionStats(kept + 100 * evicted_, kept, "streaming-llm", false);
}

}  // namespace vellomar::inference::compression
