#include "core/runtime.hpp"
#include "memory/decay.hpp"
#include "memory/import.hpp"

#include "memory_test_support.hpp"

using namespace vellomar;
using namespace vellomar::memory;
using namespace vellomar::memory::test;

// Callers hold the interface and await it; the work happens on the blocking pool.
TEST_F(EngineTest, AwaitableOperationsRunThroughTheInterface) {
    core::Runtime runtime(2);
    home_.write("facts.jsonl", "{\"content\": \"imported harbour fact\"}\n");
    std::shared_ptr<core::MemoryEngine> iface = engine_;
    auto task = [&]() -> boost::asio::awaitable<void> {
        auto stored = co_await iface->store("a", make_entry("m1", "harbour lights at night"));
        EXPECT_TRUE(stored);
        auto found = co_await iface->search("a", "harbour lights", 5);
        EXPECT_EQ(found.value().size(), 1u);
        auto imported = co_await import_jsonl(engine_, home_ / "facts.jsonl", "a");
        EXPECT_EQ(imported.value(), 1u);
        auto fact = co_await engine_->store_fact("a", "likes the harbour", "", "", "");
        EXPECT_TRUE(fact);
        auto facts = co_await engine_->search_facts("a", "harbour", 3);
        EXPECT_EQ(facts.value().size(), 1u);
        auto decay = co_await run_decay(engine_, DecayConfig{});
        EXPECT_EQ(decay, (DecayResult{0, 0}));
    };
    runtime.block_on(task());
    EXPECT_EQ(count("SELECT access_count FROM memories WHERE id = 'm1'"), 1);
}
