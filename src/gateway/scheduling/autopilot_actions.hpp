// What a fired rule does: send a text to a Telegram, Discord or LINE chat with the installation's
// bot token (`notify`), queue a prompt for an agent (`delegate`), or have an agent run one of its
// skills (`run_skill`).
#pragma once

#include "gateway/scheduling/autopilot_engine.hpp"
#include "net/http_client.hpp"

#include <filesystem>

namespace vellomar::stores {
class MessageQueue;
}

namespace vellomar::gateway::scheduling {

// The executor the engine calls; `queue` may be null, and then nothing can be queued. A notify
// posts through `client` (the gateway's chat client).
ActionExecutor queue_actions(std::filesystem::path home, std::shared_ptr<stores::MessageQueue> queue,
                             net::HttpClient client = net::HttpClient());

// 1-128 bytes of ASCII letters, digits, "-" and "_".
bool is_safe_skill_name(std::string_view name);

}  // namespace vellomar::gateway::scheduling
