#include "net/test_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <future>
#include <stdexcept>

namespace testnet {

namespace {

boost::asio::awaitable<void> wait_for_stop(std::shared_ptr<boost::asio::steady_timer> t) {
    co_await t->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

}  // namespace

struct ServerHarness::Impl {
    explicit Impl(unsigned threads) : rt(threads) {}

    // An expiry in the past also ends a wait that has not begun yet.
    void fire() {
        boost::asio::post(strand, [t = stop] { t->expires_at(std::chrono::steady_clock::time_point::min()); });
    }

    vellomar::core::Runtime rt;
    boost::asio::strand<boost::asio::io_context::executor_type> strand{rt.io().get_executor()};
    std::unique_ptr<vellomar::net::HttpServer> server;
    std::shared_ptr<boost::asio::steady_timer> stop;
    std::future<void> finished;
    bool stopped = false;
};

ServerHarness::ServerHarness(vellomar::net::Router router, vellomar::net::ServerOptions options, unsigned threads)
    : impl_(std::make_unique<Impl>(threads)) {
    auto& m = *impl_;
    m.server = std::make_unique<vellomar::net::HttpServer>(m.rt.io().get_executor(), std::move(router), options);
    auto bound = m.rt.block_on(m.server->bind("127.0.0.1:0"));
    if (!bound) throw std::runtime_error(bound.error().to_string());
    // serve() and the trigger share a strand, so the trigger cannot run while serve() is still
    // on its way to the wait: an io thread descheduled there would otherwise miss the stop.
    m.stop = std::make_shared<boost::asio::steady_timer>(m.strand, std::chrono::steady_clock::time_point::max());
    auto done = std::make_shared<std::promise<void>>();
    m.finished = done->get_future();
    boost::asio::co_spawn(m.strand, m.server->serve(wait_for_stop(m.stop)), [done](std::exception_ptr) { done->set_value(); });
}

ServerHarness::~ServerHarness() { stop(); }

std::uint16_t ServerHarness::port() const { return impl_->server->port(); }
vellomar::core::Runtime& ServerHarness::runtime() { return impl_->rt; }
vellomar::net::HttpServer& ServerHarness::server() { return *impl_->server; }

void ServerHarness::stop() {
    if (impl_->stopped) return;
    impl_->stopped = true;
    impl_->fire();
    impl_->finished.wait();
}

bool ServerHarness::finished_within(std::chrono::milliseconds t) {
    return impl_->finished.wait_for(t) == std::future_status::ready;
}

void ServerHarness::trigger() {
    impl_->stopped = true;
    impl_->fire();
}

}  // namespace testnet
