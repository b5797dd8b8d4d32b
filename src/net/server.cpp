#include "net/server.hpp"

#include "core/blocking_work.hpp"
#include "core/log.hpp"
#include "net/ws_connection.hpp"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <charconv>

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <iterator>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace vellomar::net {

namespace {

constexpr std::string_view SERVER_TARGET = "vellomar_net::server";

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::asio::as_tuple;
using boost::asio::use_awaitable;

std::string os_error_text(const boost::system::error_code& ec) {
    if (ec.category() == boost::system::system_category())
        return fmt::format("{} (os error {})", ec.message(), ec.value());
    return ec.message();
}

// Threads that each run an event loop of their own (one thread per io_context, so Asio takes
// its single-thread paths: a completion posted from the loop's own thread runs there, and no
// other thread is woken for it). A connection goes to a loop that has none, and a loop's thread
// is started only when every running loop has one: a start polled by one client at a time, or a
// dashboard's few connections, make few threads, and each thread made in a running process costs
// every other one a round of address-space changes.
class ConnectionThreads {
public:
    explicit ConnectionThreads(std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            loops_.push_back(std::make_unique<asio::io_context>(1));
            live_.push_back(std::make_shared<std::atomic<int>>(0));
        }
        // The first loop runs from the start, so there is always one to hand a connection to.
        if (!loops_.empty()) start_next_thread();
    }
    ConnectionThreads(const ConnectionThreads&) = delete;
    ConnectionThreads& operator=(const ConnectionThreads&) = delete;
    ~ConnectionThreads() { shutdown(); }

    // A loop's executor and the lease that counts the connection on it until dropped; none once
    // shut down.
    struct Seat {
        asio::any_io_executor executor;
        std::shared_ptr<void> lease;
    };
    std::optional<Seat> next() {
        std::lock_guard lock(mu_);
        if (loops_.empty()) return std::nullopt;
        std::size_t pick = 0;
        bool found = false;
        for (std::size_t i = 0; i < threads_.size() && !found; ++i)
            if (live_[i]->load() == 0) pick = i, found = true;
        if (!found && threads_.size() < loops_.size()) {
            try {
                start_next_thread();
                pick = threads_.size() - 1;
                found = true;
            } catch (const std::system_error&) {
                // Out of threads: the running loops share the connection.
            }
        }
        if (!found)
            for (std::size_t i = 1; i < threads_.size(); ++i)
                if (live_[i]->load() < live_[pick]->load()) pick = i;
        auto live = live_[pick];
        live->fetch_add(1);
        return Seat{asio::any_io_executor(loops_[pick]->get_executor()),
                    std::shared_ptr<void>(live.get(), [live](void*) { live->fetch_sub(1); })};
    }

    // Stops the loops and joins their threads. Coroutines still suspended on them are destroyed
    // with their loops, unless blocking-pool work may still post a result to one: the loops are
    // then kept (not run) for good, as the runtime keeps its own.
    void shutdown() {
        std::vector<std::unique_ptr<asio::io_context>> loops;
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mu_);
            loops.swap(loops_);
            threads.swap(threads_);
        }
        if (loops.empty()) return;
        bool on_own_thread = false;
        for (auto& loop : loops) {
            on_own_thread = on_own_thread || loop->get_executor().running_in_this_thread();
            loop->stop();
        }
        for (auto& t : threads) {
            if (on_own_thread) t.detach();  // it leaves run() as soon as this handler returns
            else t.join();
        }
        if (on_own_thread || core::blocking_work_in_flight() > 0)
            for (auto& loop : loops) core::abandon_io_context(std::move(loop));
    }

private:
    void start_next_thread() {
        threads_.emplace_back([io = loops_[threads_.size()].get()] {
            ::pthread_setname_np(::pthread_self(), "vellomar-conn");
            auto guard = asio::make_work_guard(*io);
            io->run();
        });
    }

    std::mutex mu_;
    std::vector<std::unique_ptr<asio::io_context>> loops_;
    std::vector<std::shared_ptr<std::atomic<int>>> live_;
    std::vector<std::thread> threads_;  // loop i runs on threads_[i]
};

}  // namespace

struct ServerConn;

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
    Impl(asio::any_io_executor ex, Router r, ServerOptions o)
        : executor(std::move(ex)), router(std::move(r)), options(o), acceptor(executor) {}

    asio::any_io_executor executor;
    Router router;
    ServerOptions options;
    tcp::acceptor acceptor;
    // Made when accepting starts (or, held back, by the accept loop once they are wanted), shut
    // down by ~HttpServer. Only the accept loop sets it; threads_mu orders that with the shutdown.
    std::unique_ptr<ConnectionThreads> threads;
    std::atomic<bool> threads_wanted{false};
    std::mutex threads_mu;
    bool threads_closed = false;
    std::atomic<bool> stopping{false};
    std::atomic<bool> accepting{false};
    std::atomic<bool> drained{false};

    mutable std::mutex mu;
    std::unordered_map<std::uint64_t, std::shared_ptr<detail::ConnHandle>> conns;
    std::unordered_map<std::string, std::size_t> per_address;
    std::uint64_t next_id = 0;

    // Counts the connection in, or answers 0 when its address has its limit already or the
    // server is full with no connection waiting that could make room.
    std::uint64_t admit(std::shared_ptr<detail::ConnHandle> h) {
        std::lock_guard lock(mu);
        auto at = per_address.find(h->address);
        if (at != per_address.end() && at->second >= options.max_connections_per_address) return 0;
        if (conns.size() >= options.max_connections && !evict_idle_locked()) return 0;
        ++per_address[h->address];
        conns.emplace(++next_id, std::move(h));
        return next_id;
    }
    void untrack(std::uint64_t id) {
        std::lock_guard lock(mu);
        auto it = conns.find(id);
        if (it == conns.end()) return;
        if (auto at = per_address.find(it->second->address); at != per_address.end() && --at->second == 0)
            per_address.erase(at);
        conns.erase(it);
    }
    // Asks the connection that has waited longest for its next request to close. The count
    // drops once it has gone, so the server briefly holds one more than its cap.
    bool evict_idle_locked() {
        std::shared_ptr<detail::ConnHandle> oldest;
        std::int64_t since = 0;
        for (auto& [id, h] : conns) {
            const auto t = h->idle_since.load(std::memory_order_relaxed);
            if (t == 0 || h->evicting.load(std::memory_order_relaxed)) continue;
            if (!oldest || t < since) {
                oldest = h;
                since = t;
            }
        }
        if (!oldest) return false;
        oldest->evicting = true;
        asio::post(oldest->executor, [h = oldest] {
            // It may have received a request meanwhile: that one is answered, then it closes.
            if (h->stop) h->stop(false);
        });
        return true;
    }
    std::size_t count() const {
        std::lock_guard lock(mu);
        return conns.size();
    }
    void stop_all(bool force) {
        std::vector<std::shared_ptr<detail::ConnHandle>> all;
        {
            std::lock_guard lock(mu);
            for (auto& [id, h] : conns) all.push_back(h);
        }
        for (auto& h : all)
            asio::post(h->executor, [h, force] {
                if (h->stop) h->stop(force);
            });
    }

    asio::awaitable<void> accept_loop();
    asio::awaitable<void> run_connection(tcp::socket socket, RequestContext ctx, std::shared_ptr<detail::ConnHandle> handle,
                                         std::uint64_t id);
    using Parser = http::request_parser<http::string_body>;
    asio::awaitable<boost::system::error_code> read_header(ServerConn& c, Parser& parser, bool first);
    asio::awaitable<HttpResponse> serve_plain(ServerConn& c, Parser& parser, Router::Match& match);
    asio::awaitable<std::optional<HttpResponse>> serve_upgrade(ServerConn& c, Parser& parser, Router::Match& match);
    asio::awaitable<void> linger(ServerConn& c);
    asio::awaitable<void> serve_events(ServerConn& c, Parser& parser, Router::Match& match);
};

namespace {

using Clock = std::chrono::steady_clock;

// One timer per connection ends a read or write that stalls past its deadline. Moving the
// deadline later is a plain store: the timer wakes at the old deadline and sleeps on to the new
// one, so a keep-alive request costs no timer operation. On expiry the socket's pending
// operations are cancelled; when nothing is pending (a handler is running) that does nothing.
class Watchdog {
public:
    explicit Watchdog(tcp::socket& socket) : st_(std::make_shared<State>(socket)) { wait(st_); }
    ~Watchdog() {
        st_->done = true;
        st_->timer.cancel();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    void arm(std::chrono::milliseconds within) {
        st_->deadline = Clock::now() + within;
        if (st_->deadline < st_->waiting_until) st_->timer.cancel();  // re-arms at the earlier time
    }
    // Brings the deadline forward to `within` from now, never later than it already is.
    void tighten(std::chrono::milliseconds within) {
        const auto at = Clock::now() + within;
        if (at < st_->deadline) arm(within);
    }
    void disarm() { st_->deadline = Clock::time_point::max(); }

private:
    struct State {
        explicit State(tcp::socket& s) : socket(s), timer(s.get_executor()) {}
        tcp::socket& socket;  // touched only while !done
        asio::steady_timer timer;
        Clock::time_point deadline = Clock::time_point::max();
        Clock::time_point waiting_until = Clock::time_point::max();
        bool done = false;
    };

    static void wait(std::shared_ptr<State> st) {
        st->waiting_until = st->deadline;
        st->timer.expires_at(st->deadline);
        auto& timer = st->timer;
        timer.async_wait([st = std::move(st)](boost::system::error_code) mutable {
            if (st->done) return;
            if (Clock::now() >= st->deadline) {
                st->deadline = Clock::time_point::max();
                boost::system::error_code ignored;
                st->socket.cancel(ignored);
            }
            wait(std::move(st));
        });
    }

    std::shared_ptr<State> st_;
};

// Fills the connection's request in place, so its strings and header list keep their storage
// from one keep-alive request to the next.
void fill_request(HttpRequest& req, http::request<http::string_body>& msg) {
    req.method.assign(msg.method_string());
    const auto target = msg.target();
    req.target.assign(target);
    const auto q = target.find('?');
    req.path.assign(target.substr(0, q));
    if (q != std::string_view::npos) req.query.assign(target.substr(q + 1));
    else req.query.clear();
    std::size_t n = 0;
    for (const auto& f : msg) {
        if (n == req.headers.size()) req.headers.emplace_back();
        req.headers[n].first.assign(f.name_string());
        req.headers[n].second.assign(f.value());
        ++n;
    }
    req.headers.resize(n);
    req.body = std::move(msg.body());
    req.params.clear();
}

bool is_token_char(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// A header a handler set goes out only if it cannot end its line early or start another
// (a value taken from a request must not smuggle a header or a second response in).
bool header_is_safe(std::string_view name, std::string_view value) {
    if (name.empty() || !std::ranges::all_of(name, [](char c) { return is_token_char(static_cast<unsigned char>(c)); }))
        return false;
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Framing is the server's alone: a handler's own value for these would contradict the body.
bool is_framing_header(std::string_view name) {
    return beast::iequals(name, "content-length") || beast::iequals(name, "transfer-encoding") ||
           beast::iequals(name, "connection");
}

void append_headers(std::string& out, const Headers& headers) {
    for (const auto& [k, v] : headers) {
        if (!header_is_safe(k, v)) {
            log::warn(SERVER_TARGET, "dropped a response header with a line break or an invalid name");
            continue;
        }
        if (is_framing_header(k)) continue;
        out.append(k).append(": ").append(v).append("\r\n");
    }
}

// A response that never carries a body, whatever the handler put in it.
bool is_bodiless_status(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

// The head of a response: the status line, the handler's headers in order, then Connection
// (only where it differs from the version's default) and Content-Length, the way Beast lays them out.
void write_head(std::string& out, int status, unsigned version, const Headers& headers, bool keep_alive, std::size_t length) {
    if (status < 100 || status > 999) status = 500;
    out.clear();
    fmt::format_to(std::back_inserter(out), "HTTP/1.{} {} {}\r\n", version == 10 ? 0 : 1, status,
                   std::string_view(http::obsolete_reason(static_cast<http::status>(status))));
    append_headers(out, headers);
    if (version >= 11 && !keep_alive) out.append("Connection: close\r\n");
    if (version < 11 && keep_alive) out.append("Connection: keep-alive\r\n");
    fmt::format_to(std::back_inserter(out), "Content-Length: {}\r\n\r\n", length);
}

// Writes a whole response; for HEAD the head keeps the length of the GET answer.
asio::awaitable<bool> write_response(tcp::socket& socket, Watchdog& watchdog, std::string& head, const HttpResponse& res,
                                     unsigned version, bool keep_alive, bool head_only, std::chrono::milliseconds timeout) {
    const bool bodiless = is_bodiless_status(res.status);
    std::string_view body = bodiless ? std::string_view{} : std::string_view(res.body);
    write_head(head, res.status, version, res.headers, keep_alive, body.size());
    if (head_only) body = {};
    const std::array<asio::const_buffer, 2> parts{asio::buffer(head), asio::buffer(body)};
    watchdog.arm(timeout);
    auto [ec, n] = co_await asio::async_write(socket, parts, as_tuple(use_awaitable));
    co_return !ec;
}

class SseWriterImpl final : public SseWriter {
public:
    SseWriterImpl(tcp::socket& socket, Watchdog& watchdog, unsigned version, const ServerOptions& options,
                  const std::atomic<bool>& stopping)
        : socket_(socket),
          watchdog_(watchdog),
          version_(version),
          options_(options),
          stopping_(stopping),
          wake_(std::make_shared<WakeState>(socket.get_executor())) {}

    ~SseWriterImpl() override {
        wake_->ended = true;
        wake_->timer.cancel();
    }

    asio::awaitable<bool> respond(HttpResponse response) override {
        if (started_) co_return false;
        started_ = true;
        std::string head;
        ok_ = co_await write_response(socket_, watchdog_, head, response, version_, false, false, options_.write_timeout);
        watchdog_.disarm();
        co_return ok_;
    }

    asio::awaitable<bool> send(std::string_view event, std::string_view data, std::string_view id) override {
        std::string text;
        if (!id.empty()) text += fmt::format("id: {}\n", id);
        if (!event.empty()) text += fmt::format("event: {}\n", event);
        // Each line of the data becomes its own data field; the client joins them with '\n'.
        std::size_t start = 0;
        for (;;) {
            auto nl = data.find('\n', start);
            text += "data: ";
            text += data.substr(start, nl == std::string_view::npos ? nl : nl - start);
            text += '\n';
            if (nl == std::string_view::npos) break;
            start = nl + 1;
        }
        text += '\n';
        co_return co_await write(std::move(text));
    }

    asio::awaitable<bool> comment(std::string_view text) override {
        co_return co_await write(fmt::format(": {}\n\n", text));
    }

    void add_header(std::string name, std::string value) override { extra_.emplace_back(std::move(name), std::move(value)); }

    asio::awaitable<bool> wait(std::chrono::milliseconds timeout) override {
        if (!open()) co_return false;
        watch_client();
        if (!wake_->woken) {
            wake_->timer.expires_after(timeout);
            co_await wake_->timer.async_wait(as_tuple(use_awaitable));
        }
        wake_->woken = false;
        co_return open();
    }

    std::function<void()> waker() override {
        return [weak = std::weak_ptr<WakeState>(wake_)] {
            auto st = weak.lock();
            if (!st) return;
            asio::post(st->timer.get_executor(), [weak] {
                if (auto st = weak.lock()) st->wake();
            });
        };
    }

    // On the connection's executor: the server is stopping.
    void wake() { wake_->wake(); }

    bool started() const { return started_; }

private:
    // Lives as long as a read or a waker still refers to it; everything but the waker's post
    // runs on the connection's executor.
    struct WakeState {
        explicit WakeState(asio::any_io_executor ex) : timer(std::move(ex)) {}
        void wake() {
            woken = true;
            timer.cancel();
        }
        asio::steady_timer timer;
        bool woken = false;
        bool gone = false;     // the client closed or reset the connection
        bool reading = false;  // a read is watching for that
        bool ended = false;    // the writer is gone: its socket must not be touched
        std::array<char, 256> scratch{};
    };

    bool open() const { return ok_ && !wake_->gone && !stopping_; }

    // A stream's client sends nothing after its request, so a read that completes with an
    // error or end of file is the client leaving; it is noticed while the stream is idle.
    void watch_client() {
        if (wake_->reading) return;
        wake_->reading = true;
        read_from_client(wake_, socket_);
    }
    static void read_from_client(std::shared_ptr<WakeState> st, tcp::socket& socket) {
        auto buffer = asio::buffer(st->scratch);
        socket.async_read_some(buffer, [st = std::move(st), &socket](boost::system::error_code ec, std::size_t) mutable {
            if (st->ended) return;
            if (ec) {
                st->gone = true;
                st->timer.cancel();
                return;
            }
            read_from_client(std::move(st), socket);
        });
    }

    asio::awaitable<bool> write(std::string text) {
        if (!open()) co_return false;
        if (!started_) {
            started_ = true;
            std::string head = fmt::format(
                "HTTP/1.{} 200 OK\r\ncontent-type: text/event-stream\r\ncache-control: no-cache\r\nconnection: close\r\n",
                version_ == 10 ? 0 : 1);
            append_headers(head, extra_);
            head += "\r\n";
            text = head + text;
        }
        watchdog_.arm(options_.write_timeout);
        auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(text), as_tuple(use_awaitable));
        watchdog_.disarm();
        ok_ = !ec;
        co_return ok_;
    }

    tcp::socket& socket_;
    Watchdog& watchdog_;
    unsigned version_;
    const ServerOptions& options_;
    const std::atomic<bool>& stopping_;
    std::shared_ptr<WakeState> wake_;
    Headers extra_;
    bool started_ = false;
    bool ok_ = true;
};

}  // namespace

// What one connection keeps from one request to the next.
struct ServerConn {
    ServerConn(tcp::socket s, RequestContext c, detail::ConnHandle& h)
        : socket(std::move(s)), watchdog(socket), ctx(std::move(c)), handle(h) {}
    tcp::socket socket;
    Watchdog watchdog;
    RequestContext ctx;
    detail::ConnHandle& handle;
    beast::flat_buffer buffer;
    HttpRequest req;
    std::string head_text;  // the response head, its storage kept across requests
    bool close_after = false;
    bool in_header = false;  // between requests: a stop need not wait for anything
    bool body_unread = false;  // closing now would reset the connection under the answer

    void set_idle(bool on) {
        handle.idle_since.store(on ? std::max<std::int64_t>(1, Clock::now().time_since_epoch().count()) : 0,
                                std::memory_order_relaxed);
    }
};

asio::awaitable<void> HttpServer::Impl::accept_loop() {
    auto self = shared_from_this();
    while (!stopping) {
        // Without threads of its own, a connection's work runs one piece at a time on a strand.
        // With them, the socket is accepted here and handed to its thread afterwards: a pending
        // accept must not hold a socket of a loop that may be destroyed before this one.
        const asio::any_io_executor accept_on = threads ? executor : asio::any_io_executor(asio::make_strand(executor));
        auto [ec, accepted] = co_await acceptor.async_accept(accept_on, as_tuple(use_awaitable));
        if (ec) {
            if (stopping || ec == asio::error::operation_aborted || !acceptor.is_open()) break;
            // Out of descriptors and the like: wait a moment instead of spinning.
            log::warn(SERVER_TARGET, "accept failed: {}", ec.message());
            asio::steady_timer pause(executor, std::chrono::milliseconds(50));
            co_await pause.async_wait(as_tuple(use_awaitable));
            continue;
        }
        ::fcntl(accepted.native_handle(), F_SETFD, FD_CLOEXEC);
        boost::system::error_code pec;
        const auto peer = accepted.remote_endpoint(pec);
        if (pec) continue;  // already gone
        if (!threads && threads_wanted.load(std::memory_order_acquire)) {
            std::lock_guard lock(threads_mu);
            if (!threads_closed) threads = std::make_unique<ConnectionThreads>(options.connection_threads);
        }
        std::optional<tcp::socket> moved;
        std::shared_ptr<void> seat_lease;
        if (threads) {
            auto own = threads->next();
            if (!own) break;  // the server is going away
            seat_lease = std::move(own->lease);
            boost::system::error_code mec;
            const auto fd = accepted.release(mec);
            if (!mec) moved.emplace(own->executor).assign(peer.protocol(), fd, mec);
            if (mec) {
                if (fd >= 0 && (!moved || !moved->is_open())) ::close(fd);
                continue;
            }
        }
        tcp::socket& socket = moved ? *moved : accepted;
        auto handle = std::make_shared<detail::ConnHandle>();
        handle->executor = socket.get_executor();
        handle->address = peer.address().to_string();
        const auto id = admit(handle);
        if (id == 0) {
            boost::system::error_code ignored;
            socket.close(ignored);
            continue;
        }
        RequestContext ctx;
        ctx.peer_ip = handle->address;
        ctx.peer_port = peer.port();
        ctx.loopback = is_loopback_address(ctx.peer_ip);
        auto ex = socket.get_executor();
        // The lease is held until the connection's coroutine has ended.
        asio::co_spawn(ex, run_connection(std::move(socket), std::move(ctx), std::move(handle), id),
                       [seat_lease = std::move(seat_lease)](const std::exception_ptr&) {});
    }
}

// Reads up to the end of a request header. Until its first byte the connection is idle (the
// idle deadline runs, and it may be chosen to make room); from then on the header deadline does.
asio::awaitable<boost::system::error_code> HttpServer::Impl::read_header(ServerConn& c, Parser& parser, bool first) {
    boost::system::error_code ec;
    bool started = c.buffer.size() > 0;
    if (started) c.watchdog.tighten(options.header_timeout);
    else c.watchdog.arm(first ? std::min(options.idle_timeout, options.header_timeout) : options.idle_timeout);
    for (;;) {
        if (c.buffer.size() > 0) {
            const auto used = parser.put(c.buffer.data(), ec);
            c.buffer.consume(used);
            if (ec == http::error::need_more) ec = {};
            if (ec || parser.is_header_done()) co_return ec;
        }
        if (!started) c.set_idle(true);
        auto [rec, n] = co_await c.socket.async_read_some(c.buffer.prepare(beast::read_size(c.buffer, 65536)),
                                                          as_tuple(use_awaitable));
        c.set_idle(false);
        if (rec) co_return rec;
        c.buffer.commit(n);
        if (!started) {
            started = true;
            c.watchdog.tighten(options.header_timeout);
        }
    }
}

asio::awaitable<void> HttpServer::Impl::run_connection(tcp::socket socket, RequestContext ctx,
                                                       std::shared_ptr<detail::ConnHandle> handle, std::uint64_t id) {
    auto self = shared_from_this();
    struct Untrack {
        Impl* impl;
        std::uint64_t id;
        std::shared_ptr<detail::ConnHandle> h;
        ~Untrack() {
            h->stop = nullptr;
            h->idle_since = 0;
            impl->untrack(id);
        }
    } untrack{this, id, handle};

    boost::system::error_code opt_ec;
    socket.set_option(tcp::no_delay(true), opt_ec);
    ServerConn c(std::move(socket), std::move(ctx), *handle);
    handle->stop = [&c](bool force) {
        c.close_after = true;
        boost::system::error_code ignored;
        if (force || c.in_header) c.socket.cancel(ignored);
    };
    if (stopping) co_return;

    auto refuse = [&](int status, std::string_view text, unsigned version) -> asio::awaitable<void> {
        c.body_unread = true;
        const auto answer = HttpResponse::text(status, std::string(text));
        co_await write_response(c.socket, c.watchdog, c.head_text, answer, version, false, false, options.write_timeout);
    };

    for (bool first = true;; first = false) {
        Parser parser;
        parser.header_limit(static_cast<std::uint32_t>(options.header_limit));
        // The route's limit applies once the header is read; Beast's own default (1 MiB) would
        // otherwise refuse a larger declared length as a malformed header.
        parser.body_limit(boost::none);
        if (c.close_after || stopping) break;
        c.in_header = true;
        const auto ec = co_await read_header(c, parser, first);
        c.in_header = false;
        if (ec) {
            if (ec == http::error::header_limit) {
                co_await refuse(431, "request header too large", 11);
            } else if (ec.category() == http::make_error_code(http::error::bad_method).category()) {
                co_await refuse(400, "bad request", 11);
            }
            break;
        }
        auto& head = parser.get();
        const unsigned version = head.version();
        const auto target = head.target();
        auto match = router.match(head.method_string(), target.substr(0, target.find('?')));

        std::size_t limit = match.route ? match.route->options.body_limit : 0;
        // The header is already parsed, so the parser checks a declared length no more.
        if (match.route && parser.content_length() && *parser.content_length() > limit) {
            co_await refuse(413, "length limit exceeded", version);
            break;
        }
        parser.body_limit(limit);
        if (!parser.is_done()) {
            if (!match.route) {
                // Nothing will read this body: answer and drop the connection instead.
                c.close_after = true;
                c.body_unread = true;
            } else {
                if (auto expect = head[http::field::expect]; beast::iequals(expect, "100-continue")) {
                    static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
                    c.watchdog.arm(options.write_timeout);
                    co_await asio::async_write(c.socket, asio::buffer(cont), as_tuple(use_awaitable));
                }
                c.watchdog.arm(options.body_timeout);
                auto [bec, bn] = co_await http::async_read(c.socket, c.buffer, parser, as_tuple(use_awaitable));
                if (bec) {
                    if (bec == http::error::body_limit) co_await refuse(413, "length limit exceeded", version);
                    break;
                }
            }
        }
        const bool keep_alive = parser.get().keep_alive();
        const bool is_head = head.method() == http::verb::head;

        HttpResponse response;
        if (!match.route) {
            response = HttpResponse::text(match.status, match.status == 405   ? "method not allowed"
                                                        : match.status == 400 ? "invalid path parameter"
                                                                              : "not found");
            if (!match.allow.empty()) response.headers.emplace_back("allow", match.allow);
        } else if (std::holds_alternative<WsHandler>(match.route->target)) {
            auto refusal = co_await serve_upgrade(c, parser, match);
            if (!refusal) co_return;  // the connection was a WebSocket session and has ended
            response = std::move(*refusal);
        } else if (std::holds_alternative<SseHandler>(match.route->target)) {
            co_await serve_events(c, parser, match);
            break;
        } else {
            response = co_await serve_plain(c, parser, match);
        }

        const bool again = keep_alive && !c.close_after && !stopping;
        bool written = co_await write_response(c.socket, c.watchdog, c.head_text, response, version, again, is_head,
                                               options.write_timeout);
        if (!written || !again) break;
    }
    boost::system::error_code ignored;
    c.socket.shutdown(tcp::socket::shutdown_send, ignored);
    if (c.body_unread && !stopping) co_await linger(c);
    c.socket.close(ignored);
}

// A socket closed with unread bytes sends a reset, which can destroy the answer before the
// client has read it: a client still sending a refused body would see "connection reset"
// instead of the 413. So what is left of the body is read and dropped for a short while.
asio::awaitable<void> HttpServer::Impl::linger(ServerConn& c) {
    constexpr auto LINGER = std::chrono::seconds(2);
    c.in_header = true;  // a stop cancels the wait
    c.watchdog.arm(LINGER);
    std::array<char, 16384> sink;
    for (;;) {
        auto [ec, n] = co_await c.socket.async_read_some(asio::buffer(sink), as_tuple(use_awaitable));
        if (ec) break;
    }
}

asio::awaitable<HttpResponse> HttpServer::Impl::serve_plain(ServerConn& c, Parser& parser, Router::Match& match) {
    fill_request(c.req, parser.get());
    c.req.params = std::move(match.params);
    const auto& handler = std::get<Handler>(match.route->target);
    try {
        co_return co_await handler(c.req, c.ctx);
    } catch (const std::exception& e) {
        log::error(SERVER_TARGET, "handler of {} {} failed: {}", c.req.method, c.req.path, e.what());
    }
    co_return HttpResponse::text(500, "internal error");
}

// Runs the WebSocket session when the upgrade is admitted (and answers nothing: the session owns
// the connection until it ends); otherwise returns the response that refuses it.
asio::awaitable<std::optional<HttpResponse>> HttpServer::Impl::serve_upgrade(ServerConn& c, Parser& parser,
                                                                             Router::Match& match) {
    const auto& ws = std::get<WsHandler>(match.route->target);
    auto msg = parser.release();
    if (!beast::websocket::is_upgrade(msg)) co_return HttpResponse::text(400, "WebSocket upgrade expected");
    fill_request(c.req, msg);
    c.req.params = std::move(match.params);
    WsAdmission admission;
    try {
        admission = co_await ws(c.req, c.ctx);
    } catch (const std::exception& e) {
        log::error(SERVER_TARGET, "WebSocket admission failed: {}", e.what());
        admission.refusal = HttpResponse::text(500, "internal error");
    }
    if (admission.refusal || !admission.session)
        co_return admission.refusal ? std::move(*admission.refusal) : HttpResponse::empty(500);
    c.handle.stop = nullptr;
    c.watchdog.disarm();
    co_await detail::run_websocket(std::move(c.socket), std::move(msg), std::move(admission), c.ctx, c.handle, stopping);
    co_return std::nullopt;
}

asio::awaitable<void> HttpServer::Impl::serve_events(ServerConn& c, Parser& parser, Router::Match& match) {
    const auto& sse = std::get<SseHandler>(match.route->target);
    fill_request(c.req, parser.get());
    c.req.params = std::move(match.params);
    c.watchdog.disarm();
    SseWriterImpl writer(c.socket, c.watchdog, parser.get().version(), options, stopping);
    c.handle.stop = [&](bool force) {
        writer.wake();
        boost::system::error_code ignored;
        if (force) c.socket.cancel(ignored);
    };
    try {
        co_await sse(c.req, c.ctx, writer);
    } catch (const std::exception& e) {
        log::error(SERVER_TARGET, "event stream handler failed: {}", e.what());
    }
    if (!writer.started()) co_await writer.respond(HttpResponse::empty(204));
    c.handle.stop = nullptr;
}

HttpServer::HttpServer(asio::any_io_executor executor, Router router, ServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(router), options)) {}

HttpServer::~HttpServer() {
    std::lock_guard lock(impl_->threads_mu);
    impl_->threads_closed = true;
    if (impl_->threads) impl_->threads->shutdown();
}

namespace {

// A socket listening on the endpoint, with address reuse and the system's backlog; the error is
// the operating system's.
core::Result<ListeningSocket> listen_at(const tcp::endpoint& endpoint) {
    auto os_error = [] {
        return core::fail(core::Error::io(os_error_text(boost::system::error_code(errno, boost::system::system_category()))));
    };
    ListeningSocket out;
    out.v6 = endpoint.protocol() == tcp::v6();
    // Close-on-exec from the start: a child started while the server runs must not hold its port
    // after this process ends.
    out.fd = core::UniqueFd(::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!out.fd) return os_error();
    const int on = 1;
    if (::setsockopt(out.fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return os_error();
    if (::bind(out.fd.get(), endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0) return os_error();
    if (::listen(out.fd.get(), SOMAXCONN) != 0) return os_error();
    return out;
}

}  // namespace

asio::awaitable<core::Result<void>> HttpServer::bind(std::string address) {
    auto colon = address.rfind(':');
    if (colon == std::string::npos) co_return core::fail(core::Error::io("invalid socket address"));
    std::string host = address.substr(0, colon);
    std::string port = address.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    std::vector<tcp::endpoint> endpoints;
    // An address literal needs no resolver: Asio's runs on a thread of its own, which cost a
    // first start several milliseconds before it could listen.
    boost::system::error_code literal_ec;
    const auto literal = asio::ip::make_address(host, literal_ec);
    std::uint16_t literal_port = 0;
    const auto [port_end, port_ec] = std::from_chars(port.data(), port.data() + port.size(), literal_port);
    if (!literal_ec && port_ec == std::errc{} && port_end == port.data() + port.size() && !port.empty()) {
        endpoints.emplace_back(literal, literal_port);
    } else {
        tcp::resolver resolver(impl_->executor);
        auto [rec, results] = co_await resolver.async_resolve(host, port, tcp::resolver::numeric_service,
                                                             as_tuple(use_awaitable));
        if (rec || results.empty()) co_return core::fail(core::Error::io("could not resolve to any address"));
        for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    }
    core::Result<ListeningSocket> last = core::fail(core::Error::io("could not resolve to any address"));
    for (const auto& endpoint : endpoints)
        if ((last = listen_at(endpoint))) co_return adopt(std::move(*last));
    co_return core::fail(std::move(last.error()));
}

core::Result<ListeningSocket> listen_on(const std::string& host, std::uint16_t port) {
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(host, ec);
    if (ec) return core::fail(core::Error::io(fmt::format("{} is not an address", host)));
    return listen_at(tcp::endpoint(address, port));
}

core::Result<void> HttpServer::adopt(ListeningSocket socket) {
    boost::system::error_code ec;
    auto& acc = impl_->acceptor;
    if (acc.is_open()) acc.close(ec);
    acc.assign(socket.v6 ? tcp::v6() : tcp::v4(), socket.fd.get(), ec);
    if (ec) return core::fail(core::Error::io(os_error_text(ec)));
    (void)socket.fd.release();
    return {};
}

std::uint16_t HttpServer::port() const {
    boost::system::error_code ec;
    auto ep = impl_->acceptor.local_endpoint(ec);
    return ec ? 0 : ep.port();
}

std::size_t HttpServer::open_connections() const { return impl_->count(); }

void HttpServer::start_accepting() {
    if (impl_->accepting.exchange(true)) return;
    if (impl_->options.connection_threads > 0 && !impl_->options.connection_threads_later)
        impl_->threads = std::make_unique<ConnectionThreads>(impl_->options.connection_threads);
    asio::co_spawn(impl_->executor, impl_->accept_loop(), asio::detached);
}

void HttpServer::start_connection_threads() {
    if (impl_->options.connection_threads > 0) impl_->threads_wanted.store(true, std::memory_order_release);
}

asio::awaitable<void> HttpServer::serve(asio::awaitable<void> stop_trigger) {
    start_accepting();
    co_await std::move(stop_trigger);
    co_await stop();
}

asio::awaitable<void> HttpServer::stop() {
    auto impl = impl_;
    if (impl->drained.load()) co_return;
    impl->stopping = true;
    asio::post(impl->executor, [impl] {
        boost::system::error_code ec;
        impl->acceptor.close(ec);
    });
    impl->stop_all(false);
    asio::steady_timer tick(impl->executor);
    const auto deadline = std::chrono::steady_clock::now() + impl->options.drain_timeout;
    bool forced = false;
    while (impl->count() > 0) {
        if (!forced && std::chrono::steady_clock::now() >= deadline) {
            log::warn(SERVER_TARGET, "{} connection(s) still open after the drain time; closing them", impl->count());
            impl->stop_all(true);
            forced = true;
        }
        tick.expires_after(std::chrono::milliseconds(5));
        co_await tick.async_wait(as_tuple(use_awaitable));
    }
    impl->drained = true;
}

}  // namespace vellomar::net
