/*
 * Sends the process a real SIGINT and then a real SIGTERM while a gateway is serving, and checks
 * that state is flushed step by step before the server ends. The parts given to the shutdown
 * sequence write probe lines to the log, so the captured log shows both that they ran and in what
 * order. The first part is held open by a promise, which gives the test a stretch in the middle of
 * the shutdown where it can ask for `/health`. Each signal gets its own state, runtime and server.
 */
#include "fixture.hpp"

#include "core/log.hpp"
#include "gateway/server/shutdown.hpp"
#include "support/log_level.hpp"
#include "support/serve_router.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>

#include <csignal>
#include <future>
#include <thread>

using namespace gwtest;
using namespace std::chrono_literals;

namespace {

// Reduces the captured log to the known phrases, in the order logged, so that unrelated lines and
// the prefixes around the text don't matter.
std::vector<std::string> shutdown_lines(const vellomar::log::Capture& cap) {
    std::vector<std::string> out;
    for (auto& l : cap.lines())
        for (auto want : {"Shutdown signal received, flushing state...", "Flushed all user models to disk",
                          "Prediction engine state flushed", "Shutting down worker supervisor...", "Worker supervisor shut down",
                          "flush:", "persist:", "worker:"})
            if (l.find(want) != std::string::npos) out.push_back(want);
    return out;
}

// With a null new action `sigaction` only reads the current one. An ignored signal counts as
// handled here too, since it wouldn't end the process either.
bool handled(int sig) {
    struct sigaction now{};
    ::sigaction(sig, nullptr, &now);
    return now.sa_handler != SIG_DFL;
}

}  // namespace

TEST(Shutdown, SignalsFlushInOrderWhileRequestsAreStillServed) {
    for (int sig : {SIGINT, SIGTERM}) {
        vellomar::test::InfoLogs info;
        vellomar::log::Capture cap;
        vellomar::test::TempHome home;
        FakeClock clock;
        auto state = make_state(home, clock);
        // The runtime outlives the two promises declared after it only within this pass of the
        // loop; the server must have ended before the pass does, which the wait on `done` sees to.
        vellomar::core::Runtime rt(2);
        std::promise<void> flushing, release;
        auto released = release.get_future().share();

        gs::ShutdownParts parts;
        parts.metacognition_path = home / "metacognition.json";
        // Reports that the flush has begun, then waits until the test lets go. The promise can be
        // set once, so a sequence that flushed twice would throw here.
        parts.flush_user_models = [&]() -> boost::asio::awaitable<void> {
            vellomar::log::info("vellomar_gateway::probe", "flush:");
            flushing.set_value();
            auto wait = [released] { released.wait(); };
            // The wait blocks its thread, so it goes to the blocking pool. On the runtime's own
            // threads it could keep `/health` from being answered and the test would hang.
            co_await vellomar::core::on_blocking_pool(std::move(wait));
        };
        parts.persist_metacognition = [](const std::filesystem::path& p) -> boost::asio::awaitable<void> {
            vellomar::log::info("vellomar_gateway::probe", "persist:{}", p.filename().string());
            co_return;
        };
        // Only the SIGTERM pass has a worker to stop. The SIGINT pass shows that without one the
        // sequence ends after the engine state and logs no worker lines.
        if (sig == SIGTERM)
            parts.worker_shutdown = []() -> boost::asio::awaitable<void> {
                vellomar::log::info("vellomar_gateway::probe", "worker:");
                co_return;
            };

        gs::RouterParts rp;
        // Taken before `rp` is moved into the server; the loop below polls it until the listener
        // has written its port.
        auto port = rp.listening_port;
        std::promise<vellomar::core::Result<void>> served;
        auto done = served.get_future();
        vellomar::net::ServerOptions options;
        options.connection_threads = 2;  // as the gateway serves
        boost::asio::co_spawn(rt.io(),
                              vellomar::test::serve_router(rt.io().get_executor(), state, std::move(rp),
                                                           gs::shutdown_sequence(std::move(parts)), options),
                              [&](std::exception_ptr, vellomar::core::Result<void> r) { served.set_value(std::move(r)); });
        while (port->load() == 0) std::this_thread::sleep_for(1ms);
        // Sent only once the listener's handler is installed: the signal's default action would end
        // the test instead.
        for (auto until = std::chrono::steady_clock::now() + 60s; !handled(sig) && std::chrono::steady_clock::now() < until;)
            std::this_thread::sleep_for(1ms);
        ASSERT_TRUE(handled(sig));
        ::kill(::getpid(), sig);
        // From here the sequence is known to be inside the flush, so the request below is surely
        // served during the shutdown and not before it.
        flushing.get_future().wait();
        EXPECT_EQ(testnet::http_call(port->load(), "GET", "/health").body, "ok");
        // Has to come before the wait on `done`: the sequence can't finish while the flush is
        // held.
        release.set_value();
        ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
        EXPECT_TRUE(done.get());
        std::vector<std::string> want{"Shutdown signal received, flushing state...", "flush:", "Flushed all user models to disk",
                                      "persist:", "Prediction engine state flushed"};
        if (sig == SIGTERM) {
            want.push_back("Shutting down worker supervisor...");
            want.push_back("worker:");
            want.push_back("Worker supervisor shut down");
        }
        // The whole list is compared, so a missing, repeated or misplaced step fails alike.
        EXPECT_EQ(shutdown_lines(cap), want) << sig;
    }
}
