/*
 * Turns one turn's composite error into a trust signal and applies it to the wiki pages cited in
 * that conversation. The slot-based adapter looks up the store on each call and hands the turn to
 * a short-lived bus, or just drains the tracker while there is no store. The bus drains the
 * citations once, adjusts the delta for each page, writes it to the store and counts the store's
 * answer in the shared metrics. A failed write is logged and does not stop the remaining pages.
 */
#include "gateway/prediction/feedback_bus.hpp"

#include "core/log.hpp"
#include "core/metrics.hpp"
#include "memory/wiki/feedback.hpp"
#include "memory/wiki/trust_store.hpp"

#include <fmt/core.h>

#include <algorithm>

namespace vellomar::gateway::prediction {

namespace {

constexpr std::string_view BUS_TARGET = "vellomar_gateway::prediction::feedback_bus";

std::string_view signal_name(memory::wiki::TrustSignal::Kind k) {
    using K = memory::wiki::TrustSignal::Kind;
    return k == K::Positive ? "Positive" : k == K::Negative ? "Negative" : "Neutral";
}

// Shares ownership of the registry so that the bus built for one call can borrow it by reference.
// The registry pointer must not be null, since it is dereferenced as soon as a store is found.
class SlotTrustFeedback final : public learning::TrustFeedback {
public:
    SlotTrustFeedback(std::shared_ptr<memory::wiki::CitationTracker> tracker, std::shared_ptr<const memory::wiki::TrustStoreSlot> trust,
                      std::shared_ptr<core::MetricsRegistry> metrics)
        : tracker_(std::move(tracker)), trust_(std::move(trust)), metrics_(std::move(metrics)) {}
    void on_prediction_error(std::string_view conversation_id, std::string_view agent_id, double composite_error) override {
        // The fetched pointer keeps the store alive for the whole dispatch. With no store the
        // citations are still drained, so they are not charged to a later turn of the same
        // conversation.
        if (auto store = trust_->get())
            TrustFeedbackBus(tracker_, std::move(store), *metrics_).on_prediction_error(conversation_id, agent_id, composite_error);
        else (void)tracker_->drain(conversation_id);
    }

private:
    std::shared_ptr<memory::wiki::CitationTracker> tracker_;
    std::shared_ptr<const memory::wiki::TrustStoreSlot> trust_;
    std::shared_ptr<core::MetricsRegistry> metrics_;
};

}  // namespace

TrustFeedbackBus::TrustFeedbackBus(std::shared_ptr<memory::wiki::CitationTracker> tracker,
                                   std::shared_ptr<memory::wiki::WikiTrustStore> store, core::MetricsRegistry& metrics)
    : tracker_(std::move(tracker)), store_(std::move(store)), metrics_(metrics) {}

void TrustFeedbackBus::on_prediction_error(std::string_view conversation_id, std::string_view agent_id,
                                           double composite_error) {
    (void)dispatch(conversation_id, agent_id, composite_error, 1.0F);
}

std::size_t TrustFeedbackBus::dispatch(std::string_view conv, std::string_view agent_id, double e, float weight) {
    using memory::wiki::TrustSignal;
    using memory::wiki::UpsertResult;
    const auto signal = TrustSignal::from_composite_error(e);
    if (signal.kind == TrustSignal::Kind::Neutral) {
        (void)tracker_->drain(conv);
        log::emit(log::Level::Debug, BUS_TARGET, "trust feedback: neutral signal, drained without write",
                  {{"conv", std::string(conv)}, {"composite", fmt::format("{}", e)}});
        return 0;
    }
    // A negative weight counts as 0, so it cannot turn a penalty into a reward: weight -1 with a
    // signal of -0.1 gives a zero delta, not +0.1. The zero delta still goes to the store.
    const float delta = std::max(weight, 0.0F) * signal.delta;
    // Draining comes before the writes, so a page whose write fails below is not retried on a
    // later turn.
    const auto citations = tracker_->drain(conv);
    std::size_t applied = 0;
    for (const auto& c : citations) {
        if (c.agent_id != agent_id) {
            log::emit(log::Level::Debug, BUS_TARGET, "trust feedback: citation agent mismatch, using citation's agent",
                      {{"citation_agent", c.agent_id}, {"pred_agent", std::string(agent_id)}});
        }
        // A copy per citation keeps the halving from carrying over to the next page: -0.1 becomes
        // -0.05 for a verified fact and stays -0.1 for other sources. Raises are not halved.
        float page_delta = delta;
        if (signal.kind == TrustSignal::Kind::Negative && c.source_type == memory::wiki::SourceType::VerifiedFact)
            page_delta /= 2.0F;
        // The citation's own session, when it has one, takes precedence over the conversation as
        // the store's key. It is a named local because the call receives only a view of it.
        const std::string key = c.session_id.value_or(std::string(conv));
        auto result = store_->upsert_signal(c.page_path, c.agent_id, TrustSignal{signal.kind, page_delta},
                                            std::string_view(key), e);
        if (!result) {
            log::emit(log::Level::Warn, BUS_TARGET, "wiki trust upsert failed (non-fatal)",
                      {{"page", c.page_path}, {"agent", c.agent_id}, {"error", result.error().to_string()}});
            continue;
        }
        // Only Applied adds to the returned count; the locked and dropped results go to counters
        // of their own, and a neutral skip is not counted.
        switch (result->kind) {
            case UpsertResult::Kind::Applied: {
                ++applied;
                metrics_.wiki_trust_signals_applied.fetch_add(1, std::memory_order_relaxed);
                if (result->update && result->update->became_archived) {
                    metrics_.wiki_trust_archive.fetch_add(1, std::memory_order_relaxed);
                    log::emit(log::Level::Info, BUS_TARGET, "wiki page auto-archived (do_not_inject) by trust feedback",
                              {{"page", c.page_path}, {"agent", c.agent_id},
                               {"new_trust", fmt::format("{}", result->update->new_trust)}});
                }
                if (result->update && result->update->became_recovered) {
                    metrics_.wiki_trust_recovery.fetch_add(1, std::memory_order_relaxed);
                    log::emit(log::Level::Info, BUS_TARGET, "wiki page recovered from quarantine",
                              {{"page", c.page_path}, {"agent", c.agent_id},
                               {"new_trust", fmt::format("{}", result->update->new_trust)}});
                }
                break;
            }
            case UpsertResult::Kind::SkippedLocked:
                metrics_.wiki_trust_dropped_locked.fetch_add(1, std::memory_order_relaxed);
                break;
            case UpsertResult::Kind::DroppedConvCap:
                metrics_.wiki_trust_dropped_per_conv_cap.fetch_add(1, std::memory_order_relaxed);
                break;
            case UpsertResult::Kind::DroppedDailyLimit:
                metrics_.wiki_trust_dropped_daily_limit.fetch_add(1, std::memory_order_relaxed);
                break;
            case UpsertResult::Kind::SkippedNeutral: break;
        }
    }
    log::emit(log::Level::Debug, BUS_TARGET, "trust feedback bus dispatched",
              {{"conv", std::string(conv)},
               {"citations", std::to_string(citations.size())},
               {"applied", std::to_string(applied)},
               {"composite", fmt::format("{}", e)},
               {"signal", std::string(signal_name(signal.kind))}});
    return applied;
}

std::shared_ptr<learning::TrustFeedback> trust_feedback(std::shared_ptr<memory::wiki::CitationTracker> tracker,
                                                        std::shared_ptr<const memory::wiki::TrustStoreSlot> trust,
                                                        std::shared_ptr<core::MetricsRegistry> metrics) {
    return std::make_shared<SlotTrustFeedback>(std::move(tracker), std::move(trust), std::move(metrics));
}

}  // namespace vellomar::gateway::prediction
