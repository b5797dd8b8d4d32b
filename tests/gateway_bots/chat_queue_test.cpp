#include "gateway/bots/chat_queue.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

namespace ch = vellomar::gateway::bots;

// A closed queue keeps no job, even for a chat whose run was started but never began (a runtime
// that went away first): a job holds what its channel holds, the queue among it, and one kept
// would keep all of that alive.
TEST(ChatQueue, AClosedQueueKeepsNoJobAlive) {
    std::vector<std::function<boost::asio::awaitable<void>()>> spawned;
    auto queue = ch::ChatQueue::make([&](std::function<boost::asio::awaitable<void>()> body) { spawned.push_back(std::move(body)); }, 4);
    auto held = std::make_shared<int>(1);
    const std::weak_ptr<int> watch = held;
    ch::ChatQueue::Job job = [held]() -> boost::asio::awaitable<void> { co_return; };
    ASSERT_TRUE(queue->push("chat", "first", job));
    ASSERT_TRUE(queue->push("chat", "second", job));
    ASSERT_TRUE(queue->push("other", "third", job));
    held.reset();
    job = {};
    queue->close();
    EXPECT_FALSE(queue->push("chat", "late", [] () -> boost::asio::awaitable<void> { co_return; }));
    spawned.clear();  // the runs that never began go, as a stopped runtime's handlers would
    EXPECT_TRUE(watch.expired());
}
