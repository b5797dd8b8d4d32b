/*
 * Fits a conversation into a token budget by converting its turns to the prompt library's message
 * form, running the standard compression stages over them and converting the result back. The
 * system prompt and the new message are handed over too, so the budget is weighed against the
 * whole request and not the history alone.
 */
#include "gateway/channel_reply/history_compression.hpp"

#include "core/log.hpp"
#include "gateway/prompt/prompt_audit.hpp"
#include "gateway/prompt/prompt_compression.hpp"
#include "stores/cost_telemetry.hpp"

namespace vellomar::gateway::channel_reply {

namespace {

constexpr std::string_view HISTORY_COMPRESSION_TARGET = "vellomar_gateway::channel_reply";

}  // namespace

std::vector<model::ConversationTurn> maybe_compress_history(std::string_view system_prompt, std::vector<model::ConversationTurn> history,
                                                     std::string_view message, std::string_view agent_id,
                                                     const std::filesystem::path& agent_dir,
                                                     stores::CostTelemetry* telemetry) {
    const auto budget = prompt::read_max_input_tokens(agent_dir);
    // A missing budget and a zero one both end here, before the telemetry is asked or anything is
    // copied.
    if (!budget || *budget == 0) return history;
    bool cost_pressure = false;
    // Without telemetry the stages run as if there were no cost pressure.
    if (telemetry) cost_pressure = telemetry->is_under_cost_pressure(agent_id);

    prompt::ChatMessages messages;
    messages.reserve(history.size());
    // Role and content are copied, not moved, because the untouched history is what the failure
    // path below returns.
    for (const auto& turn : history) messages.push_back({turn.role, turn.content});
    auto fitted = prompt::enforce_budget(system_prompt, std::move(messages), message, *budget,
                                                     prompt::standard_stages(), cost_pressure);
    if (!fitted) {
        log::emit(log::Level::Warn, HISTORY_COMPRESSION_TARGET,
                  "budget enforcement: compression pipeline insufficient; proceeding with full history (request will be "
                  "expensive)",
                  {{"agent_id", std::string(agent_id)},
                   {"estimated", std::to_string(fitted.error().final_tokens)},
                   {"budget", std::to_string(fitted.error().budget)},
                   {"stages", prompt::stage_names_field(fitted.error().stages)}});
        // Too large a request is preferred to no reply, so the failure is only logged.
        return history;
    }
    std::vector<model::ConversationTurn> out;
    out.reserve(fitted->size());
    // The fitted messages are not needed again, so their strings are moved out.
    for (auto& m : *fitted) out.push_back({std::move(m.role), std::move(m.content)});
    return out;
}

}  // namespace vellomar::gateway::channel_reply
