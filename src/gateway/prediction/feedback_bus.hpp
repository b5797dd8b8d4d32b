// Turns a turn's prediction error into trust for the wiki pages its prompt cited: a good turn
// raises them a little, a bad one lowers them, a middling one changes nothing. The citations are
// consumed whatever the signal.
#pragma once

#include "gateway/learning/interfaces.hpp"

#include <cstddef>
#include <memory>
#include <string_view>

namespace vellomar::core {
struct MetricsRegistry;
}

namespace vellomar::memory::wiki {
class CitationTracker;
class TrustStoreSlot;
class WikiTrustStore;
}  // namespace vellomar::memory::wiki

namespace vellomar::gateway::prediction {

class TrustFeedbackBus final : public learning::TrustFeedback {
public:
    TrustFeedbackBus(std::shared_ptr<memory::wiki::CitationTracker> tracker,
                     std::shared_ptr<memory::wiki::WikiTrustStore> store, core::MetricsRegistry& metrics);

    void on_prediction_error(std::string_view conversation_id, std::string_view agent_id, double composite_error) override;
    // The number of trust updates applied.
    std::size_t dispatch(std::string_view conversation_id, std::string_view agent_id, double composite_error, float weight);

private:
    std::shared_ptr<memory::wiki::CitationTracker> tracker_;
    std::shared_ptr<memory::wiki::WikiTrustStore> store_;
    core::MetricsRegistry& metrics_;
};

// A bus over the gateway's tracker and the store in its slot, looked up at every turn (the store may
// come up after the engine); without a store it only drains the turn's citations.
std::shared_ptr<learning::TrustFeedback> trust_feedback(std::shared_ptr<memory::wiki::CitationTracker> tracker,
                                                        std::shared_ptr<const memory::wiki::TrustStoreSlot> trust,
                                                        std::shared_ptr<core::MetricsRegistry> metrics);

}  // namespace vellomar::gateway::prediction
