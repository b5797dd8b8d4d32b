#include "net/ws_connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>
#include <deque>
#include <mutex>
#include <utility>

namespace vellomar::net::detail {

namespace {

// A write that finds the peer gone (a tab closed or reloaded) ends the connection as the read
// side does: the peer went away, nothing failed on this side.
WsEnd send_failure(const boost::system::error_code& ec) {
    if (ec == boost::asio::error::connection_reset || ec == boost::asio::error::broken_pipe)
        return WsEnd{WsEnd::Kind::EndOfStream, ec.message()};
    return WsEnd{WsEnd::Kind::SendFailed, ec.message()};
}

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::asio::as_tuple;
using boost::asio::use_awaitable;
using Clock = std::chrono::steady_clock;

class WsConnImpl final : public WsConnection, public std::enable_shared_from_this<WsConnImpl> {
public:
    WsConnImpl(asio::ip::tcp::socket socket, WsOptions options, RequestContext ctx)
        : ws_(std::move(socket)),
          ex_(ws_.get_executor()),
          wake_(ex_),
          ticker_(ex_),
          done_(ex_),
          options_(options),
          ctx_(std::move(ctx)) {}

    bool send(std::string text, WsOverflow overflow) override { return enqueue(std::move(text), overflow, false); }

    bool send_reply(std::string text) override {
        return enqueue(std::move(text), WsOverflow::Close, in_handler_.load(std::memory_order_relaxed));
    }

    // `deferred`: the reader writes it once on_message returns, so the writer is not woken.
    bool enqueue(std::string text, WsOverflow overflow, bool deferred) {
        std::lock_guard lock(mu_);
        if (!open_ || close_requested_ || overflowed_) return false;
        if (queue_.size() >= options_.max_queued_messages) {
            if (overflow == WsOverflow::Close) {
                overflowed_ = true;
                asio::post(ex_, [self = shared_from_this()] { self->abort(WsEnd{WsEnd::Kind::SendFailed, "send queue full"}); });
                return false;
            }
            // A reader that has fallen behind loses the oldest broadcast it has not read, so it
            // stays current; replies queued among them are never the ones dropped.
            auto oldest = std::find_if(queue_.begin(), queue_.end(),
                                       [](const Queued& q) { return q.overflow == WsOverflow::Drop; });
            if (oldest == queue_.end()) return false;
            queue_.erase(oldest);
        }
        queue_.push_back(Queued{std::move(text), overflow});
        if (!deferred) notify_locked();
        return true;
    }

    void close() override {
        std::lock_guard lock(mu_);
        if (!open_ || close_requested_) return;
        close_requested_ = true;
        notify_locked();
    }

    bool is_open() const override {
        std::lock_guard lock(mu_);
        return open_ && !close_requested_;
    }

    const RequestContext& context() const override { return ctx_; }

    void after(std::chrono::milliseconds delay, std::function<void()> fn) override {
        asio::post(ex_, [self = shared_from_this(), delay, fn = std::move(fn)]() mutable {
            if (self->ended_) return;
            auto timer = std::make_shared<asio::steady_timer>(self->ex_, delay);
            self->timers_.push_back(timer);
            timer->async_wait([self, timer, fn = std::move(fn)](boost::system::error_code ec) {
                if (!ec && !self->ended_) fn();
            });
        });
    }

    // Everything below runs on the connection's executor, one piece at a time.
    asio::awaitable<void> run(beast::http::request<beast::http::string_body> upgrade, std::shared_ptr<WsSession> session,
                              ConnHandle& handle, const std::atomic<bool>& stopping) {
        auto self = shared_from_this();
        websocket::stream_base::timeout t{};
        t.handshake_timeout = std::chrono::seconds(10);
        t.idle_timeout = websocket::stream_base::none();
        t.keep_alive_pings = false;
        ws_.set_option(t);
        ws_.read_message_max(options_.max_message_bytes);
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::pong) peer_seen_ = Clock::now();
            else if (kind == websocket::frame_type::close) on_close_frame();
        });
        if (options_.subprotocol)
            ws_.set_option(websocket::stream_base::decorator([protocol = *options_.subprotocol](websocket::response_type& res) {
                res.set(beast::http::field::sec_websocket_protocol, protocol);
            }));
        auto [aec] = co_await ws_.async_accept(upgrade, as_tuple(use_awaitable));
        if (aec) co_return;

        handle.stop = [this](bool force) {
            if (force) abort(WsEnd{WsEnd::Kind::Shutdown, {}});
            else {
                if (!initiated_) initiated_ = WsEnd{WsEnd::Kind::Shutdown, {}};
                close();
                cut_when_idle();
            }
        };
        if (stopping) {
            initiated_ = WsEnd{WsEnd::Kind::Shutdown, {}};
            close();
            cut_when_idle();
        }

        peer_seen_ = Clock::now();
        asio::co_spawn(ex_, writer(self), asio::detached);

        try {
            co_await session->on_open(self);
        } catch (const std::exception&) {
            abort(WsEnd{WsEnd::Kind::ServerClose, {}});
        }
        // What the session says on opening (the web chat's session_info) is the first frame the
        // peer sees: it is written here, before the ticker starts, since a ping that fell due
        // would go out ahead of anything queued. The first ping, due at once, follows it.
        co_await write_replies();
        if (options_.ping_interval.count() > 0) asio::co_spawn(ex_, ticker(self), asio::detached);

        WsEnd end{WsEnd::Kind::EndOfStream, {}};
        beast::flat_buffer buffer;
        for (;;) {
            if (ended_) break;
            buffer.clear();
            auto [ec, n] = co_await ws_.async_read(buffer, as_tuple(use_awaitable));
            if (ec) {
                if (initiated_) end = *initiated_;
                else if (ec == websocket::error::closed) end = WsEnd{WsEnd::Kind::ClientClose, {}};
                else if (ec == asio::error::eof || ec == beast::http::error::end_of_stream)
                    end = WsEnd{WsEnd::Kind::EndOfStream, {}};
                // A tab closed or reloaded mid-read resets the connection (or leaves it no longer
                // connected): the peer went away, nothing failed on this side.
                else if (ec == asio::error::connection_reset || ec == asio::error::not_connected)
                    end = WsEnd{WsEnd::Kind::EndOfStream, ec.message()};
                else end = WsEnd{WsEnd::Kind::ReceiveError, ec.message()};
                break;
            }
            handling_ = true;
            in_handler_.store(true, std::memory_order_relaxed);
            const auto received = buffer.cdata();
            try {
                if (!session->on_message_now(
                        *this, std::string_view(static_cast<const char*>(received.data()), received.size()), ws_.got_text()))
                    co_await session->on_message(*this, beast::buffers_to_string(buffer.data()), ws_.got_text());
            } catch (const std::exception&) {
                abort(WsEnd{WsEnd::Kind::ServerClose, {}});
            }
            in_handler_.store(false, std::memory_order_relaxed);
            handling_ = false;
            // The turn's silence was not the peer's: its heartbeat counts from the end of the turn,
            // before the replies are written, as the ticker may run while they are.
            const bool held = std::exchange(tick_held_, false);
            if (held) peer_seen_ = Clock::now();
            co_await write_replies();
            if (held) {
                ping_due_ = true;
                wake_.cancel();
            }
        }
        if (initiated_) end = *initiated_;

        {
            std::lock_guard lock(mu_);
            open_ = false;
        }
        ended_ = true;
        handle.stop = nullptr;
        ticker_.cancel();
        for (auto& t : timers_) t->cancel();
        timers_.clear();
        wake_.cancel();
        if (!writer_done_) {
            // A close handshake the writer started may still be finishing; give it the same
            // bound Beast gives handshakes, then cut the connection.
            done_.expires_after(std::chrono::seconds(10));
            co_await done_.async_wait(as_tuple(use_awaitable));
        }
        boost::system::error_code ignored;
        ws_.next_layer().close(ignored);
        session->on_close(*this, end);
    }

private:
    // The codes a peer may send: none at all, the protocol's own (Beast refuses the reserved ones
    // before this runs) and the registered and private ranges up to 4999. Beast would echo any
    // other code; such a Close is a protocol error and is answered as one.
    void on_close_frame() {
        const auto code = ws_.reason().code;
        if (code == websocket::close_code::none || code <= 4999 || close_started_) return;
        close_started_ = true;
        if (!initiated_) initiated_ = WsEnd{WsEnd::Kind::ReceiveError, "invalid close code"};
        ws_.async_close(websocket::close_code::protocol_error, [self = shared_from_this()](boost::system::error_code) {});
    }

    void notify_locked() {
        if (wake_posted_) return;
        wake_posted_ = true;
        asio::post(ex_, [self = shared_from_this()] {
            {
                std::lock_guard lock(self->mu_);
                self->wake_posted_ = false;
            }
            self->wake_.cancel();
        });
    }

    // After the shutdown grace, a connection that handles nothing ends whether or not its peer
    // answered the Close; one in the middle of a message is looked at again a grace later, and
    // the server's drain time bounds it.
    void cut_when_idle() {
        after(options_.shutdown_grace, [self = shared_from_this()] {
            if (self->handling_) self->cut_when_idle();
            else self->abort(WsEnd{WsEnd::Kind::Shutdown, {}});
        });
    }

    // Ends the connection at once, without a close handshake.
    void abort(WsEnd why) {
        if (ended_) return;
        if (!initiated_) initiated_ = std::move(why);
        ended_ = true;
        boost::system::error_code ignored;
        ws_.next_layer().close(ignored);
    }

    // The reader's side of writing: what on_message queued goes out from here, in order, unless
    // the writer is in the middle of a write (it then takes the queue itself). A request and its
    // reply then cost one read and one write on this coroutine, with no hand-over to the writer.
    asio::awaitable<void> write_replies() {
        // A ping that fell due goes first: the writer sends it, then the queue.
        while (!ended_ && !close_started_ && !writer_busy_ && !ping_due_) {
            std::string msg;
            {
                std::unique_lock lock(mu_);
                if (overflowed_ || queue_.empty()) {
                    hand_back_locked();
                    co_return;
                }
                msg = std::move(queue_.front().text);
                queue_.pop_front();
            }
            reader_writing_ = true;
            // A reply of one frame is written here, without a coroutine of its own.
            boost::system::error_code ec;
            if (msg.size() <= PART) {
                ws_.text(true);
                ec = std::get<0>(co_await ws_.async_write(asio::buffer(msg), as_tuple(use_awaitable)));
            } else {
                ec = co_await write_message(msg);
            }
            reader_writing_ = false;
            if (ec) {
                abort(send_failure(ec));
                co_return;
            }
        }
        std::lock_guard lock(mu_);
        hand_back_locked();
    }

    // What the writer was woken for while the reader wrote (a ping, an overflow, a close, a
    // message it left to the reader) is its again.
    void hand_back_locked() {
        if (ping_due_ || overflowed_ || close_requested_ || !queue_.empty()) notify_locked();
    }

    // No ping can pass a message being written, so a long one goes out in parts, and each part
    // the peer takes counts as its sign of life: a slow reader of a large reply is not cut off.
    static constexpr std::size_t PART = 64 * 1024;
    asio::awaitable<boost::system::error_code> write_message(std::string_view msg) {
        ws_.text(true);
        if (msg.size() <= PART) {
            auto [ec, n] = co_await ws_.async_write(asio::buffer(msg), as_tuple(use_awaitable));
            co_return ec;
        }
        for (std::size_t at = 0; at < msg.size(); at += PART) {
            const auto part = std::min(PART, msg.size() - at);
            auto [ec, n] = co_await ws_.async_write_some(at + part == msg.size(), asio::buffer(msg.data() + at, part),
                                                         as_tuple(use_awaitable));
            if (ec) co_return ec;
            peer_seen_ = Clock::now();
        }
        co_return boost::system::error_code{};
    }

    asio::awaitable<void> writer([[maybe_unused]] std::shared_ptr<WsConnImpl> keep) {
        for (;;) {
            if (ended_ || close_started_) break;  // nothing may follow a Close
            if (reader_writing_) {
                wake_.expires_at(Clock::time_point::max());
                co_await wake_.async_wait(as_tuple(use_awaitable));
                continue;
            }
            std::string msg;
            bool have = false, do_close = false, overflow = false;
            {
                std::lock_guard lock(mu_);
                if (overflowed_) overflow = true;
                else if (ping_due_) {
                    // A ping that fell due goes before the queue, as it does from the reader's side.
                } else if (!queue_.empty()) {
                    msg = std::move(queue_.front().text);
                    queue_.pop_front();
                    have = true;
                } else if (close_requested_) do_close = true;
            }
            if (overflow) {
                abort(WsEnd{WsEnd::Kind::SendFailed, "send queue full"});
                break;
            }
            if (have) {
                writer_busy_ = true;
                const auto ec = co_await write_message(msg);
                writer_busy_ = false;
                if (ec) {
                    abort(send_failure(ec));
                    break;
                }
                continue;
            }
            if (ping_due_) {
                ping_due_ = false;
                writer_busy_ = true;
                auto [ec] = co_await ws_.async_ping({}, as_tuple(use_awaitable));
                writer_busy_ = false;
                if (ec) {
                    abort(send_failure(ec));
                    break;
                }
                continue;
            }
            if (do_close) {
                if (!initiated_) initiated_ = WsEnd{WsEnd::Kind::ServerClose, {}};
                close_started_ = true;
                writer_busy_ = true;
                auto [ec] = co_await ws_.async_close(websocket::close_reason{}, as_tuple(use_awaitable));
                writer_busy_ = false;
                if (ec) abort(*initiated_);
                break;
            }
            wake_.expires_at(Clock::time_point::max());
            co_await wake_.async_wait(as_tuple(use_awaitable));
        }
        writer_done_ = true;
        done_.cancel();
    }

    bool heartbeat_expired() const {
        auto elapsed = Clock::now() - peer_seen_;
        if (options_.pong_timeout >= std::chrono::seconds(1))
            return std::chrono::duration_cast<std::chrono::seconds>(elapsed) >
                   std::chrono::duration_cast<std::chrono::seconds>(options_.pong_timeout);
        return elapsed > options_.pong_timeout;
    }

    asio::awaitable<void> ticker([[maybe_unused]] std::shared_ptr<WsConnImpl> keep) {
        for (;;) {
            if (ended_) co_return;
            if (handling_ && options_.hold_pings_while_handling) {
                tick_held_ = true;
            } else {
                if (heartbeat_expired()) {
                    abort(WsEnd{WsEnd::Kind::HeartbeatTimeout, {}});
                    co_return;
                }
                ping_due_ = true;
                wake_.cancel();
            }
            ticker_.expires_after(options_.ping_interval);
            auto [ec] = co_await ticker_.async_wait(as_tuple(use_awaitable));
            if (ec) co_return;
        }
    }

    // On the bare socket: the heartbeat below keeps the connection's only deadline, and the
    // stream's timer wrapper around every read and write cost a fifth of a round trip.
    websocket::stream<asio::ip::tcp::socket> ws_;
    asio::any_io_executor ex_;
    asio::steady_timer wake_;
    asio::steady_timer ticker_;
    asio::steady_timer done_;
    WsOptions options_;
    RequestContext ctx_;

    mutable std::mutex mu_;
    struct Queued {
        std::string text;
        WsOverflow overflow;
    };
    std::deque<Queued> queue_;
    bool open_ = true;
    bool close_requested_ = false;
    bool overflowed_ = false;
    bool wake_posted_ = false;
    // on_message is running: send_reply leaves its message to the reader.
    std::atomic<bool> in_handler_{false};

    // On the connection's executor only.
    std::optional<WsEnd> initiated_;
    bool ended_ = false;
    bool ping_due_ = false;
    bool handling_ = false;
    bool tick_held_ = false;
    bool writer_done_ = false;
    bool close_started_ = false;  // a Close has gone or is going out
    bool writer_busy_ = false;     // the writer has a write, ping or close in flight
    bool reader_writing_ = false;  // the reader is writing what on_message queued
    Clock::time_point peer_seen_ = Clock::now();  // its last pong, or a part of a message it took
    std::vector<std::shared_ptr<asio::steady_timer>> timers_;
};

}  // namespace

asio::awaitable<void> run_websocket(asio::ip::tcp::socket socket, beast::http::request<beast::http::string_body> upgrade,
                                    WsAdmission admission, RequestContext ctx, ConnHandle& handle,
                                    const std::atomic<bool>& stopping) {
    auto conn = std::make_shared<WsConnImpl>(std::move(socket), admission.options, std::move(ctx));
    co_await conn->run(std::move(upgrade), std::move(admission.session), handle, stopping);
}

}  // namespace vellomar::net::detail
