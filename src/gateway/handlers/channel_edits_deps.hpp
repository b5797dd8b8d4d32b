// What the channel and agent edits read beyond the files they change: the running bots, set by
// the assembly at its channel steps. None: the files change and no bot moves.
#pragma once

#include <atomic>
#include <memory>
#include <string_view>

namespace vellomar::gateway::server {
class ChannelControl;
}

namespace vellomar::gateway::handlers {

struct ChannelEditsDeps {
    static constexpr std::string_view NAME = "channel edits record";
    std::atomic<std::shared_ptr<server::ChannelControl>> control;
};

}  // namespace vellomar::gateway::handlers
