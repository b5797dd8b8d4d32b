// One step of a computer-use session against the Anthropic Messages API: the request (system
// text, the computer tool, the current screenshot), the answer read into actions, text and token
// counts, and the action budget. Requests go to ANTHROPIC_BASE_URL when set (a fake on 127.0.0.1
// in tests), through the direct-API endpoint's client.
#pragma once

#include "gateway/computer_use/actions.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vellomar::gateway::model {
class Endpoint;
struct ModelContext;
}

namespace vellomar::gateway::computer_use {

// The page regions blacked out in a container's pictures: the selectors of the settings
// (`[capabilities.computer_use_config] masking_selectors`), none by default; with any, a picture
// whose regions cannot be found is withheld.
struct MaskingConfig {
    std::vector<std::string> selectors;
    std::array<std::uint8_t, 3> fill_color{0, 0, 0};
};

// A message of the conversation handed to a step: its role and its text blocks. The loop's
// history stays empty, so every request carries only the current screenshot.
struct Message {
    std::string role;
    std::vector<std::string> texts;
};

struct ComputerUseResult {
    std::vector<ComputerAction> actions;
    std::optional<std::string> text;
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
};

// A session's steps: with the gateway's model context, each goes through the account walk of the
// routes that sign with a key (the agent's API-key accounts, then the installation's key) on the
// context's Messages API endpoint, and its usage is booked once in the ledger under the agent;
// without one (a test of the step alone), each is signed with `api_key`.
struct ComputerUseSession {
    std::string api_key;
    std::string model;
    model::ModelContext* models = nullptr;
    std::filesystem::path home;
    std::string agent_id;
    std::optional<MaskingConfig> masking;
    std::uint32_t display_width = 1280;
    std::uint32_t display_height = 800;
    std::uint32_t max_actions = 50;
    std::uint32_t action_count = 0;
    // None: the context's, else one of the session's own: ANTHROPIC_BASE_URL (https://, or
    // http:// on a loopback host) or the real address; a refused value is kept as the error, so
    // no request leaves for the real service by mistake.
    const model::Endpoint* endpoint = nullptr;
    std::shared_ptr<model::Endpoint> own_endpoint;

    // `note`: a text the model gets beside the picture (why it is black).
    boost::asio::awaitable<std::expected<ComputerUseResult, ComputerUseError>> execute_step(std::string screenshot, std::string task,
                                                                                             std::vector<Message> history,
                                                                                             std::optional<std::string> note = {});
    std::string build_request_body(const std::string& screenshot, const std::string& task, const std::vector<Message>& history,
                                   const std::optional<std::string>& note = {}) const;
    nlohmann::json build_tool_definition() const;
    std::expected<ComputerUseResult, ComputerUseError> parse_response(const nlohmann::json& response);
};

}  // namespace vellomar::gateway::computer_use
