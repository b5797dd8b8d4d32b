// A prediction engine that answers every question with nothing and only records the outcomes the
// metacognition is told; tests override what their run reaches.
#pragma once

#include "gateway/channel_reply/task_learning.hpp"

#include <utility>
#include <vector>

namespace vellomar::gateway::gvu::test_doubles {

namespace ln = channel_reply::learning_task;

// Implements the whole PredictionEngine interface with neutral answers, so that a test derives
// from it and overrides just the calls its run depends on. Empty optionals, zero counts and
// default values stand for an engine that knows nothing, and the logging and update calls drop
// their arguments. The one piece of state is the list of outcomes, which a test can read after the
// run.
struct QuietEngine : ln::PredictionEngine {
    // Filled in call order, so a test can check the sequence of outcomes as well as their number.
    std::vector<std::pair<ln::ErrorCategory, bool>> recorded;

    std::optional<ln::UserModelView> user_model(std::string_view, std::string_view) override { return {}; }
    ln::ConversationMetrics extract_metrics(std::string_view, std::string_view, std::string_view,
                                            const std::vector<learning::ConversationMessage>&) override {
        return {};
    }
    boost::asio::awaitable<ln::ScoredTurn> calculate_error(const ln::Prediction&, const ln::ConversationMetrics&,
                                                           const std::string&) override {
        // The co_return makes this a coroutine that finishes without waiting on anything;
        // overrides must keep the awaitable return type.
        co_return ln::ScoredTurn{};
    }
    void log_evolution_event(std::string_view, std::string_view, std::optional<double>, std::optional<std::string_view>,
                             std::optional<std::string>) override {}
    void update_user_model(std::string_view, std::string_view, const ln::ConversationMetrics&,
                           const std::optional<std::vector<float>>&) override {}
    std::uint32_t count_update(std::string_view, std::string_view) override { return 0; }
    void reset_update_count(std::string_view, std::string_view) override {}
    boost::asio::awaitable<void> save_model(const std::string&, const std::string&) override { co_return; }
    std::optional<ln::ConversationOutcome> extract_outcome(std::string_view, std::string_view,
                                                           const std::vector<learning::ConversationMessage>&) override {
        return {};
    }
    void apply_outcome(ln::PredictionError&, const ln::ConversationOutcome&) override {}
    std::uint64_t total_predictions() override { return 0; }
    ln::MetaCognitionSnapshot metacognition() override { return {0, 1}; }
    void record_outcome(ln::ErrorCategory c, bool effective) override { recorded.emplace_back(c, effective); }
    std::vector<ln::ErrorCategory> category_window(std::string_view) override { return {}; }
    // A caller that follows this route has nothing to carry out, so a test that wants an action
    // from it must override this method.
    ln::EvolutionAction route(const ln::PredictionError&, std::uint32_t) override { return ln::NoAction{}; }
};

}  // namespace vellomar::gateway::gvu::test_doubles
