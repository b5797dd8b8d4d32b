/*
 * Starts a coroutine that hands store, search, import and decay one after another to the blocking
 * pool and awaits each result, so a later step sees what the earlier ones wrote. The lambdas
 * borrow the test's locals by reference, which works as long as block_on returns only once the
 * coroutine has ended.
 */
#include "core/runtime.hpp"
#include "memory/decay.hpp"
#include "memory/import.hpp"

#include "memory_test_support.hpp"

using namespace vellomar;
using namespace vellomar::memory;
using namespace vellomar::memory::test;

// Callers on I/O threads hold the interface and run its blocking operations on the blocking pool.
TEST_F(EngineTest, OperationsRunOnTheBlockingPoolThroughTheInterface) {
    core::Runtime runtime(2);
    home_.write("facts.jsonl", "{\"content\": \"imported harbour fact\"}\n");
    std::shared_ptr<core::MemoryEngine> iface = engine_;
    auto task = [&]() -> boost::asio::awaitable<void> {
        const auto io_thread = std::this_thread::get_id();
        auto stored = co_await core::on_blocking_pool([&] {
            EXPECT_NE(std::this_thread::get_id(), io_thread);
            return iface->store("a", make_entry("m1", "harbour lights at night"));
        });
        EXPECT_TRUE(stored);
        auto found = co_await core::on_blocking_pool([&] { return iface->search("a", "harbour lights", 5); });
        EXPECT_EQ(found.value().size(), 1u);
        auto imported = co_await core::on_blocking_pool([&] { return import_jsonl(*engine_, home_ / "facts.jsonl", "a"); });
        EXPECT_EQ(imported.value(), 1u);
        auto decay = co_await core::on_blocking_pool([&] { return run_decay(*engine_, DecayConfig{}); });
        EXPECT_EQ(decay, (DecayResult{0, 0}));
    };
    runtime.block_on(task());
    // One search returned m1, so its count is 1; the import and the decay run add nothing to it.
    EXPECT_EQ(count("SELECT access_count FROM memories WHERE id = 'm1'"), 1);
}
