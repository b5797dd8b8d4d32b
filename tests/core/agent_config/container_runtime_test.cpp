// The container-runtime interface can be implemented by a fake and driven as the
// program-execution tool drives it: create, start, logs, stop on a time-out, remove.
#include "core/container_runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace vellomar::core;
namespace asio = boost::asio;

// Every override notes its call and arguments in one shared list and answers at once, so the test
// can check both the order and the values.
class FakeRuntime : public ContainerRuntime {
public:
    // An asio awaitable is lazy: an entry appears only when the call is awaited, not when it is
    // made.
    std::vector<std::string> calls;

    asio::awaitable<Result<std::string>> create(ContainerConfig config) override {
        calls.push_back("create " + std::to_string(config.timeout_ms));
        co_return "c1";
    }
    asio::awaitable<Result<void>> start(std::string id) override {
        calls.push_back("start " + id);
        co_return Result<void>{};
    }
    asio::awaitable<Result<void>> stop(std::string id, std::chrono::milliseconds timeout) override {
        calls.push_back("stop " + id + " " + std::to_string(timeout.count()));
        co_return Result<void>{};
    }
    asio::awaitable<Result<void>> remove(std::string id) override {
        calls.push_back("remove " + id);
        // The one call that fails, so the run's final string also shows an error carried through
        // the interface.
        co_return fail(Error::container("no such container: " + id));
    }
    asio::awaitable<Result<std::string>> logs(std::string id) override {
        calls.push_back("logs " + id);
        co_return "output of " + id;
    }
};

// Takes the runtime by reference, so the caller must keep it alive until the coroutine has ended;
// the test does so by running the io_context to its end first.
asio::awaitable<std::string> sandbox_run(ContainerRuntime& runtime) {
    ContainerConfig config{.timeout_ms = 5000, .max_concurrent = 1, .readonly_project = true};
    auto id = co_await runtime.create(std::move(config));
    if (!id) co_return id.error().to_string();
    if (auto started = co_await runtime.start(*id); !started) co_return started.error().to_string();
    auto out = co_await runtime.logs(*id);
    (void)co_await runtime.stop(*id, std::chrono::seconds(5));
    auto removed = co_await runtime.remove(*id);
    co_return *out + " / " + removed.error().to_string();
}

TEST(ContainerRuntime, AFakeRunsThroughTheWholeLifecycle) {
    asio::io_context io;
    FakeRuntime runtime;
    // This only schedules the coroutine. Nothing runs until io.run(), which returns once the work
    // is done; calling get() before it on this single thread would wait forever.
    auto result = asio::co_spawn(io, sandbox_run(runtime), asio::use_future);
    io.run();
    EXPECT_EQ(result.get(), "output of c1 / container error: no such container: c1");
    // The 5000 after "stop c1" is seconds(5) converted to milliseconds, independent of the 5000
    // given to create.
    EXPECT_EQ(runtime.calls, (std::vector<std::string>{"create 5000", "start c1", "logs c1", "stop c1 5000", "remove c1"}));
}

}  // namespace
