// One pass over bus_queue.jsonl: agent messages are taken out and checked (agent id, payload
// size, delegation depth), merged per agent, and run at most four at a time; every answer is
// appended back as an agent response and forwarded to the chat the delegation came from. Also
// `dispatch_to_agent`, the one way the dispatcher runs an agent turn.
#pragma once

#include "core/time.hpp"
#include "gateway/dispatch/bus_message.hpp"
#include "gateway/dispatch/dispatch_deps.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::gateway::dispatch {

inline constexpr std::size_t MAX_PAYLOAD_BYTES = 100'000;
inline constexpr std::uint8_t MAX_DELEGATION_DEPTH = 5;
inline constexpr std::size_t MAX_COALESCED = 5;
inline constexpr std::size_t MAX_COALESCED_BYTES = 200'000;
inline constexpr std::size_t MAX_CONCURRENT_TURNS = 4;

// Where the turn's context comes from besides the delegation environment.
struct TurnScope {
    std::optional<std::string> reply_channel, turn_id, session_id;
    // The queued message the turn answers (a sandbox container is labelled with it).
    std::optional<std::string> message_id;
};

boost::asio::awaitable<ModelResult> dispatch_to_agent(std::filesystem::path home, std::string agent_id, std::string prompt,
                                                     DelegationEnv env, TurnScope scope, const DispatchDeps& deps);

// The mode selector: a worktree turn for an agent with worktree_enabled, else the plain turn.
boost::asio::awaitable<ModelResult> select_turn_mode(TurnRequest req, const DispatchDeps& deps);

std::vector<BusMessage> coalesce_messages(std::vector<BusMessage> messages);

// "Error: delegation depth limit (5) exceeded. Chain: ..." for a message of that chain.
std::string depth_limit_text(const std::optional<std::string>& origin, const std::optional<std::string>& sender, unsigned depth);

struct PollOptions {
    // agent_response and task_created lines stamped before this are retired when the file is
    // rewritten; none keeps them all.
    std::optional<core::Timestamp> retire_before;
    // Whether the pass ends only once the lines it took are out of the file. The dispatcher's loop
    // does not wait: a rewrite that takes them out of the middle of the file goes on beside the
    // next pass, which never takes them again.
    bool settle_file = true;
};

// The answer of a delegated message whose turn was running when the gateway died: it is not run
// again, and its sender learns why no other answer comes.
inline constexpr std::string_view INTERRUPTED_TURN_TEXT =
    "Error: this message's turn was cut short: the gateway stopped while it ran, and it was not run again. Send the message again "
    "if it is still needed.";

// Answers, with INTERRUPTED_TURN_TEXT, the messages an earlier gateway took from the bus file
// and never answered (it died during their turns). Run at the dispatcher's start, before its
// first pass.
boost::asio::awaitable<void> answer_interrupted_turns(std::filesystem::path home, const DispatchDeps& deps);

boost::asio::awaitable<std::expected<void, std::string>> poll_and_dispatch(std::filesystem::path home, const DispatchDeps& deps,
                                                                           PollOptions options = {});

}  // namespace vellomar::gateway::dispatch
