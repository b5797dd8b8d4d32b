// Runs an HttpServer on 127.0.0.1 and an ephemeral port for the length of a test.
#pragma once

#include "core/runtime.hpp"
#include "net/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <future>
#include <memory>
#include <stdexcept>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/io_context.hpp>

namespace testnet {

class ServerHarness {
public:
    explicit ServerHarness(vellomar::net::Router router, vellomar::net::ServerOptions options = {}, unsigned threads = 2)
        : rt_(threads) {
        server_ = std::make_unique<vellomar::net::HttpServer>(rt_.io().get_executor(), std::move(router), options);
        auto bound = rt_.block_on(server_->bind("127.0.0.1:0"));
        if (!bound) throw std::runtime_error(bound.error().to_string());
        // serve() and the trigger share a strand, so the trigger cannot run while serve() is still
        // on its way to the wait: an io thread descheduled there would otherwise miss the stop.
        stop_ = std::make_shared<boost::asio::steady_timer>(strand_, std::chrono::steady_clock::time_point::max());
        auto done = std::make_shared<std::promise<void>>();
        finished_ = done->get_future();
        boost::asio::co_spawn(strand_, server_->serve(wait_for(stop_)), [done](std::exception_ptr) { done->set_value(); });
    }
    ~ServerHarness() { stop(); }

    std::uint16_t port() const { return server_->port(); }
    vellomar::core::Runtime& runtime() { return rt_; }
    vellomar::net::HttpServer& server() { return *server_; }

    // Pulls the stop trigger and waits for serve() to return.
    void stop() {
        if (stopped_) return;
        stopped_ = true;
        fire();
        finished_.wait();
    }
    bool finished_within(std::chrono::milliseconds t) {
        return finished_.wait_for(t) == std::future_status::ready;
    }
    void trigger() {
        stopped_ = true;
        fire();
    }

private:
    // An expiry in the past also ends a wait that has not begun yet.
    void fire() {
        boost::asio::post(strand_, [t = stop_] { t->expires_at(std::chrono::steady_clock::time_point::min()); });
    }
    static boost::asio::awaitable<void> wait_for(std::shared_ptr<boost::asio::steady_timer> t) {
        co_await t->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }

    vellomar::core::Runtime rt_;
    boost::asio::strand<boost::asio::io_context::executor_type> strand_{rt_.io().get_executor()};
    std::unique_ptr<vellomar::net::HttpServer> server_;
    std::shared_ptr<boost::asio::steady_timer> stop_;
    std::future<void> finished_;
    bool stopped_ = false;
};

}  // namespace testnet
