// One record of bus_queue.jsonl (an agent message or an agent response) and the delegation
// context a dispatched turn carries into its `claude` child.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::gateway::dispatch {

inline constexpr std::string_view AGENT_MESSAGE = "agent_message";
inline constexpr std::string_view AGENT_RESPONSE = "agent_response";

struct BusMessage {
    std::string type;
    std::string message_id;
    std::string agent_id;
    std::string payload;
    std::string timestamp;
    std::optional<std::string> response;
    std::optional<std::string> in_reply_to;
    std::uint8_t delegation_depth = 0;
    std::optional<std::string> origin_agent;
    std::optional<std::string> sender_agent;
    std::vector<std::string> coalesced_ids;
    std::optional<std::string> turn_id;
    std::optional<std::string> session_id;
    // The bus lines it was taken from, held until it is answered; never written out.
    std::vector<std::string> held_lines;
};

// Compact JSON on one line, keys in declaration order, absent optionals and an empty
// coalesced_ids left out.
std::string serialize(const BusMessage& m);
// The record, or why the line is not one ("missing field `payload`", "duplicate field `agent_id`").
std::expected<BusMessage, std::string> parse_bus_message(std::string_view line);

struct DelegationEnv {
    std::string origin;
    std::string sender;
    std::uint8_t depth = 0;

    // VELLOMAR_DELEGATION_DEPTH, _ORIGIN and _SENDER; empty values included.
    std::map<std::string, std::string> to_env_map() const;
};

}  // namespace vellomar::gateway::dispatch
