// Delegated turns between agents feed the same learning as chat turns: the delegating agent is
// the target agent's "user", the request and the answer a two-message conversation, and a large
// enough error may start a soul evolution run for the target agent.
#pragma once

#include "gateway/learning/conversation.hpp"
#include "gateway/gvu/trigger.hpp"
#include "gateway/learning/interfaces.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <vector>

namespace vellomar::gateway::gvu {

// The request as "user" and the answer as "assistant", both stamped with one "now" and a token
// estimate of characters / 1.5, rounded up.
std::vector<learning::ConversationMessage> build_synthetic_messages(std::string_view user_text, std::string_view assistant_text);

// "agent:<sender>", else "agent:<origin>", else "agent:_bus".
std::string subagent_user_id(std::string_view sender, std::string_view origin);

// The payload's first 400 characters under its heading, the trigger's extra text.
std::string subagent_payload_preview(std::string_view payload);

boost::asio::awaitable<void> record_subagent_prediction(std::shared_ptr<learning::PredictionEngine> engine,
                                                        std::shared_ptr<const GvuTriggerCtx> trigger, std::string agent_id,
                                                        std::string sender, std::string origin, std::string payload,
                                                        std::string response);

}  // namespace vellomar::gateway::gvu
