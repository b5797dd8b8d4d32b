// The background executor's task for each after-reply row this library builds, made from what
// the finished turn hands over; the row table takes them as its `make` entries.
#pragma once

#include "gateway/channel_reply/after_reply.hpp"

#include <memory>

namespace vellomar::gateway::channel_reply {

AfterReplyTasks::Task make_trajectory_task(std::shared_ptr<const AfterReplyInput> input);
AfterReplyTasks::Task make_pinned_task(std::shared_ptr<const AfterReplyInput> input);
AfterReplyTasks::Task make_key_fact_task(std::shared_ptr<const AfterReplyInput> input);
AfterReplyTasks::Task make_compression_task(std::shared_ptr<const AfterReplyInput> input);

}  // namespace vellomar::gateway::channel_reply
