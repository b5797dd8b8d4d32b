// vellomar-cli-worker: hosts the interactive CLI sessions outside the gateway.
//   vellomar-cli-worker --bind <address:port> --home-dir <path> [--boot-timeout-ms <n>]
// The bearer token comes from VELLOMAR_WORKER_TOKEN; SIGTERM ends it.
#include "cli_runtime/worker_protocol.hpp"
#include "cli_worker/worker_service.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/utf8.hpp"
#include "net/server.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <boost/asio/io_context.hpp>

namespace {

constexpr std::string_view WORKER_MAIN_TARGET = "vellomar_cli_worker::main";

int usage(std::string_view why) {
    std::fprintf(stderr, "vellomar-cli-worker: %.*s\nusage: vellomar-cli-worker --bind <address:port> --home-dir <path>\n",
                 static_cast<int>(why.size()), why.data());
    return 2;
}

// The worker answers within its invoke budget, which the client sets, so no request is cut short
// by the server; these limits only bound silent or slow peers.
vellomar::net::ServerOptions server_options() {
    using namespace std::chrono_literals;
    vellomar::net::ServerOptions options;
    options.header_limit = 8 * 1024;
    options.idle_timeout = 120s;
    options.body_timeout = 120s;
    options.write_timeout = 30s;
    // The supervisor waits 3 s after SIGTERM before it kills the worker; the sessions are gone by
    // then, so what is still in flight only has its failure to write.
    options.drain_timeout = 2s;
    return options;
}

// Completes on SIGTERM/SIGINT, after the sessions are shut down: invokes in flight then end with
// their failure instead of holding the server's drain.
boost::asio::awaitable<void> stop_trigger(std::stop_token stop, std::shared_ptr<vellomar::cli_worker::WorkerService> service) {
    co_await vellomar::core::sleep_for(std::chrono::hours(24 * 365 * 100), stop);
    co_await vellomar::core::on_blocking_pool([&] { service->shutdown(); });
}

}  // namespace

int main(int argc, char** argv) {
    using namespace vellomar;
    const char* filter = std::getenv("VELLOMAR_LOG");
    auto parsed_filter = log::Filter::parse(filter && *filter ? filter : "info");
    log::set_filter(parsed_filter ? *parsed_filter : *log::Filter::parse("info"));
    log::set_stderr_colour(false);

    std::optional<cli_runtime::SocketAddress> bind;
    std::optional<std::filesystem::path> home;
    cli_runtime::SpawnerSettings settings;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (i + 1 >= argc) return usage(std::string(arg) + " needs a value");
        const std::string_view value = argv[++i];
        if (arg == "--bind") {
            bind = cli_runtime::SocketAddress::parse(value);
            if (!bind) return usage("--bind needs an IP address and a port");
        } else if (arg == "--home-dir") {
            home = std::filesystem::path(value);
        } else if (arg == "--boot-timeout-ms") {
            unsigned ms = 0;
            if (std::from_chars(value.data(), value.data() + value.size(), ms).ec != std::errc()) return usage("bad --boot-timeout-ms");
            settings.boot_timeout = std::chrono::milliseconds(ms);
        } else {
            return usage("unknown argument " + std::string(arg));
        }
    }
    if (!bind || !home) return usage("--bind and --home-dir are required");
    const char* token = std::getenv("VELLOMAR_WORKER_TOKEN");
    if (!token || core::utf8::trim(token).empty()) return usage("VELLOMAR_WORKER_TOKEN is not set");

    core::Runtime runtime(2);
    runtime.install_signal_handlers();
    auto service = std::make_shared<cli_worker::WorkerService>(*home, std::string(core::utf8::trim(token)), settings);
    net::HttpServer server(runtime.io().get_executor(), cli_worker::WorkerService::router(service), server_options());
    if (auto bound = runtime.block_on(server.bind(bind->text())); !bound) {
        const auto error = core::Error::gateway(fmt::format("cannot listen on {}: {}", bind->text(), bound.error().detail()));
        log::emit(log::Level::Error, WORKER_MAIN_TARGET, "vellomar-cli-worker: cannot listen", {{"error", error.to_string()}});
        return 1;
    }
    log::emit(log::Level::Info, WORKER_MAIN_TARGET, "vellomar-cli-worker listening",
              {{"bind", bind->text()}, {"home", home->string()}});

    runtime.block_on(server.serve(stop_trigger(runtime.shutdown_source().get_token(), service)));
    log::emit(log::Level::Info, WORKER_MAIN_TARGET, "vellomar-cli-worker stopped");
    log::flush_and_stop();
    return 0;
}
