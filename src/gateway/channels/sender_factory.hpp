// Hands out the sender for one destination: create_sender chooses by the target's channel type,
// create_webchat_sender delivers into one web chat session's frame channel.
#pragma once

#include "gateway/channels/channel_sender.hpp"
#include "gateway/channels/webchat_sender.hpp"
#include "net/http_client.hpp"

#include <memory>

namespace vellomar::gateway::channels {

// Never fails: an unknown channel type gives a NullSender (with a warning), and a service whose
// base-address variable was refused gives a sender whose every operation fails saying why.
// `confirmations` is where the sender's questions wait for the chat's answer (the gateway's
// registry, which its channels answer); a sender given none has one of its own that nothing
// answers, so a question it asks ends no at its time-out.
std::unique_ptr<ChannelSender> create_sender(const ChannelTarget& target, net::HttpClient client,
                                             std::shared_ptr<ConfirmationRegistry> confirmations = nullptr);

std::unique_ptr<ChannelSender> create_webchat_sender(std::string session_id, std::shared_ptr<WebChatFrameSink> sink,
                                                     std::shared_ptr<ConfirmationRegistry> confirmations = nullptr);

}  // namespace vellomar::gateway::channels
