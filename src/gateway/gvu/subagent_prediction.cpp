/*
 * Scores one delegated exchange against what the user model predicted, folds the result into that
 * model and then offers the error to the soul evolution trigger. The small helpers shape the
 * exchange into the ids, messages and preview text that the coroutine passes on. Its steps depend
 * on order: predict, measure, score, update, save when due, and only then trigger.
 */
#include "gateway/gvu/subagent_prediction.hpp"

#include "core/agent_id.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"

#include <fmt/core.h>

#include <cmath>
#include <limits>

namespace vellomar::gateway::gvu {


namespace {

constexpr std::string_view SUBAGENT_TARGET = "vellomar_gateway::gvu::subagent_prediction";

// Counts characters rather than bytes, so four characters give 4 / 1.5 = 2.67 and thus 3, whatever
// their encoded length. The cap comes before the cast because converting a double outside the
// target's range is undefined behaviour.
std::uint32_t token_estimate(std::string_view text) {
    const auto estimate = std::ceil(static_cast<double>(core::utf8::count_chars(text)) / 1.5);
    if (estimate >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(estimate);
}

}  // namespace

std::vector<learning::ConversationMessage> build_synthetic_messages(std::string_view user_text, std::string_view assistant_text) {
    const auto now = core::to_rfc3339(core::now_utc());
    return {{"user", std::string(user_text), token_estimate(user_text), now},
            {"assistant", std::string(assistant_text), token_estimate(assistant_text), now}};
}

// With an empty sender and the origin "planner" the result is "agent:planner"; the origin is
// ignored whenever a sender is given.
std::string subagent_user_id(std::string_view sender, std::string_view origin) {
    if (!sender.empty()) return fmt::format("agent:{}", sender);
    if (!origin.empty()) return fmt::format("agent:{}", origin);
    return "agent:_bus";
}

std::string subagent_payload_preview(std::string_view payload) {
    return fmt::format("Sub-agent dispatch payload preview:\n{}", core::utf8::first_chars(payload, 400));
}

// The arguments are taken by value because the coroutine may be suspended after its caller's
// variables are gone. Its own shared pointers keep the engine and the trigger context alive until
// it ends.
boost::asio::awaitable<void> record_subagent_prediction(std::shared_ptr<learning::PredictionEngine> engine,
                                                        std::shared_ptr<const GvuTriggerCtx> trigger, std::string agent_id,
                                                        std::string sender, std::string origin, std::string payload,
                                                        std::string response) {
    if (!engine) co_return;
    if (payload.empty() || response.empty()) {
        log::emit(log::Level::Debug, SUBAGENT_TARGET, "subagent prediction skipped — empty payload or response", {{"agent", agent_id}});
        co_return;
    }
    const auto user_id = subagent_user_id(sender, origin);
    // The milliseconds give each exchange its own session id, though two for the same agent within
    // one millisecond would share it.
    const auto session_id = fmt::format(
        "subagent:{}:{}", agent_id,
        std::chrono::duration_cast<std::chrono::milliseconds>(core::now_utc().time_since_epoch()).count());
    // The prediction must be made before update_user_model below; otherwise the exchange would be
    // scored against a model that had already learned from it.
    const auto prediction = learning::predict_from(engine->user_model(user_id, agent_id));
    const auto messages = build_synthetic_messages(payload, response);
    const auto metrics = engine->extract_metrics(session_id, agent_id, user_id, messages);
    const auto scored = co_await engine->calculate_error(prediction, metrics, payload);
    const auto& error = scored.error;
    const auto category = std::string(learning::to_string(error.category));
    engine->log_evolution_event("prediction_error", agent_id, error.composite_error, category, std::nullopt);
    engine->update_user_model(user_id, agent_id, metrics, scored.embedding);
    // The model is saved once per USER_MODEL_SAVE_EVERY updates of this user and agent pair. The
    // count is reset before the awaited save, so updates that arrive while it is suspended count
    // towards the next one.
    if (engine->count_update(user_id, agent_id) >= learning::USER_MODEL_SAVE_EVERY) {
        engine->reset_update_count(user_id, agent_id);
        co_await engine->save_model(user_id, agent_id);
    }
    log::emit(log::Level::Debug, SUBAGENT_TARGET, "Sub-agent prediction recorded",
              {{"agent", agent_id},
               {"user", user_id},
               {"composite_error", fmt::format("{:.3f}", error.composite_error)},
               {"category", category}});
    // Without a trigger context the exchange has still been learned from; only the possible
    // evolution run is left out.
    if (!trigger) co_return;
    // The target comes from a bus message: it names a directory only once it is a plain id.
    if (!core::is_valid_agent_id(agent_id)) {
        // The rejected id can hold arbitrary characters, so it is logged in quoted form.
        log::emit(log::Level::Warn, SUBAGENT_TARGET, "Sub-agent GVU skipped — invalid agent id",
                  {{"agent", core::utf8::debug_quoted(agent_id)}});
        co_return;
    }
    // Joining must follow the id check, since an absolute path on the right of the slash operator
    // would replace home_dir and ".." would lead out of the agents directory.
    const auto agent_dir = trigger->home_dir / "agents" / agent_id;
    std::optional<std::string> extra = subagent_payload_preview(payload);
    (void)co_await maybe_run_gvu(*trigger, engine.get(), agent_id, agent_dir, error.category, error.composite_error,
                                 GvuTriggerSource::SubagentDispatch, std::move(extra));
}

}  // namespace vellomar::gateway::gvu
