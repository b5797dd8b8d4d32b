// Getting a sub-agent's answer back to the chat a delegation came from: the delegation callback
// is taken (so only one caller delivers it), the answer is sent through the dispatcher's own
// chat sender, a failed send puts the callback back for a later attempt (five in all), and a
// delivered answer is appended to the delegating agent's conversation in sessions.db.
#pragma once

#include "gateway/dispatch/channel_forward.hpp"
#include "stores/message_queue.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::gateway::dispatch {

inline constexpr std::int64_t MAX_FORWARD_ATTEMPTS = 5;

// Never fails: every outcome is logged, and a failed send leaves the callback re-inserted. The
// gateway passes its open queue, whose connection then takes the callback, and its chat client.
boost::asio::awaitable<void> forward_delegation_response(std::filesystem::path home, std::string message_id,
                                                         std::string answer, std::string responder,
                                                         stores::MessageQueue* queue = nullptr, net::HttpClient client = net::HttpClient());

// The sessions that may hold the delegating conversation, in the order they are tried.
std::vector<std::string> candidate_session_ids(std::string_view channel_type, std::string_view channel_id,
                                               const std::optional<std::string>& thread);
// ASCII letters, digits, "-" and "_" of the id; "sub-agent" when none is left.
std::string safe_agent_tag(std::string_view agent_id);
std::uint32_t subagent_reply_token_estimate(std::string_view text);
// The wrapper the parent's session receives; a closing tag inside the answer is neutralised so
// the answer stays data.
std::string subagent_reply_text(std::string_view responder, std::string_view answer,
                                 std::optional<std::string_view> via_parent);

// Appends the wrapped answer to the parent's (or the chain root's) session; logged, never fails.
boost::asio::awaitable<void> append_subagent_reply_to_parent_session(std::filesystem::path home, ChatTarget target,
                                                                     std::string parent,
                                                                     std::optional<std::string> chain_root,
                                                                     std::string responder, std::string answer);

struct ReforwardOutcome {
    enum class Kind : std::uint8_t { DryRun, Forwarded, Failed, Error };
    Kind kind = Kind::Error;
    ChatTarget target;
    bool callback_exists = false;  // dry run: a callback row is there to be consumed
    std::string error;
};

// Re-sends a done message's stored answer: checks the row, takes its callback or synthesises one
// from the stored reply channel in one immediate transaction, then forwards as the dispatcher does.
boost::asio::awaitable<ReforwardOutcome> reforward_message(std::filesystem::path home, std::string message_id, bool dry_run,
                                                          net::HttpClient client = net::HttpClient());

}  // namespace vellomar::gateway::dispatch
