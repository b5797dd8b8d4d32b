// Serves the gateway's router on 127.0.0.1 and a free port for the browser test: one user
// (argv: home directory, e-mail, password), the port printed on the first line of standard
// output, a log line every 200 ms for the live view (none with a fourth argument "quiet", which
// also sets the log level to warn), and a stop when standard input closes.
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "gateway/handlers/state.hpp"
#include "gateway/server/app_state.hpp"
#include "gateway/server/gateway_router.hpp"
#include "support/serve_router.hpp"
#include "gateway/server/log_broadcast.hpp"
#include "gateway/server/broadcast.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdio>
#include <future>
#include <iostream>
#include <thread>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/io_context.hpp>

namespace gs = vellomar::gateway::server;

int main(int argc, char** argv) {
    const bool quiet = argc == 5 && std::string_view(argv[4]) == "quiet";
    if (argc != 4 && !quiet) {
        std::cerr << "usage: dashboard_server <home> <email> <password> [quiet]\n";
        return 2;
    }
    vellomar::log::set_filter(*vellomar::log::Filter::parse(quiet ? "warn" : "info"));
    const gs::LogFeed log_feed;
    auto state = std::make_shared<gs::AppState>();
    state->log_tx = log_feed.channel();
    state->event_tx = gs::Broadcast::create();
    auto db = vellomar::auth::UserDb::open(std::filesystem::path(argv[1]) / "users.db");
    if (!db) return 1;
    state->user_db = *db;
    if (!state->user_db->create_user(argv[2], "Browser", argv[3], vellomar::auth::UserRole::Admin)) return 1;
    auto jwt = vellomar::auth::JwtConfig::load_or_generate(argv[1]);
    if (!jwt) return 1;
    state->jwt_config = std::make_shared<vellomar::auth::JwtConfig>(*jwt);
    state->home = argv[1];
    vellomar::gateway::handlers::fill_state(*state);

    vellomar::core::Runtime rt(2);
    auto stop = std::make_shared<boost::asio::steady_timer>(rt.io(), std::chrono::steady_clock::time_point::max());
    gs::RouterParts parts;
    parts.version = "test";
    auto port = parts.listening_port;
    auto trigger = [](std::shared_ptr<boost::asio::steady_timer> t) -> boost::asio::awaitable<void> {
        co_await t->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    };
    std::promise<void> done;
    boost::asio::co_spawn(rt.io(), vellomar::test::serve_router(rt.io().get_executor(), state, std::move(parts), trigger(stop)),
                          [&](std::exception_ptr, vellomar::core::Result<void>) { done.set_value(); });
    while (port->load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::cout << port->load() << std::endl;

    std::atomic<bool> running{true};
    std::thread ticker([&] {
        for (int i = 0; running && !quiet; ++i) {
            vellomar::log::info("vellomar_gateway::probe", "browser-probe {} password=hunter{}", i, i);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });
    std::string line;
    while (std::getline(std::cin, line)) {}
    running = false;
    ticker.join();
    boost::asio::post(rt.io(), [stop] { stop->cancel(); });
    done.get_future().wait();
    return 0;
}
