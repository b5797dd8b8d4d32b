/*
 * Admits dashboard WebSockets and runs each one as a DashboardSession. ws_handler refuses by rate
 * and then by origin, and creates the session; on_open either starts it at once or arms the
 * handshake timer, and the first message must then log in. In the Running phase a request is
 * answered in on_message_now when it can be, otherwise in on_message, and both hold pushed events
 * and log lines back until the reply is queued. Publisher threads reach only the push state
 * guarded by out_mu_.
 */
#include "gateway/server/ws_session.hpp"
#include "gateway/server/app_state.hpp"

#include "core/async.hpp"
#include "core/log.hpp"
#include "gateway/server/log_broadcast.hpp"
#include "gateway/server/broadcast.hpp"
#include "gateway/server/protocol.hpp"

#include <deque>
#include <mutex>

namespace vellomar::gateway::server {

namespace {

constexpr std::string_view WS_SESSION_TARGET = "vellomar_gateway::server";

// Empty text passes as well, so an empty Origin header is judged by is_local_origin, which refuses
// it.
bool visible_ascii(std::string_view v) {
    return std::all_of(v.begin(), v.end(), [](unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

// Has to be owned by a shared_ptr before on_open runs, because the timer and the subscriptions
// take weak references through shared_from_this.
class DashboardSession final : public net::WsSession, public std::enable_shared_from_this<DashboardSession> {
public:
    explicit DashboardSession(std::shared_ptr<AppState> state) : state_(std::move(state)) {}

    boost::asio::awaitable<void> on_open(std::shared_ptr<net::WsConnection> conn) override {
        conn_ = conn;
        log::info(WS_SESSION_TARGET, "New WebSocket connection established");
        bool open_gateway = false;
        if (!state_->auth.has_static_token()) {
            auto db = state_->user_db;
            auto probe = [db] { return has_users(*db); };
            // The user lookup runs on the blocking pool with its own copy of the database pointer,
            // so the connection's thread does not wait on it.
            const bool users = co_await core::on_blocking_pool(std::move(probe));
            open_gateway = auth::open_gateway_admin_allowed(
                auth::OpenGatewayCheck{false, false, users, conn->context().loopback});
        }
        // No handshake takes place here: the first message is already a request. access_ stays
        // empty, so revoked_now never ends such a session.
        if (open_gateway) {
            start_running(auth::admin_fallback());
            co_return;
        }
        std::weak_ptr<DashboardSession> weak = shared_from_this();
        conn->after(state_->timing.handshake_timeout, [weak] {
            auto self = weak.lock();
            // Only the first message has to arrive in time; deciding on it may take longer.
            if (!self || self->phase_ != Phase::Handshaking || self->first_message_seen_) return;
            log::warn(WS_SESSION_TARGET, "WebSocket auth timeout — closing connection");
            // Set before the close, so that on_close finds Closed and does not log a second
            // failure.
            self->phase_ = Phase::Closed;
            if (auto c = self->conn_) c->close();
        });
    }

    boost::asio::awaitable<void> on_message(net::WsConnection& conn, std::string data, bool text) override {
        if (phase_ == Phase::Handshaking && !first_message_seen_) {
            // Set before the handshake suspends: the timer then leaves the session alone, and a
            // further message arriving before the handshake ends matches neither branch and is
            // ignored.
            first_message_seen_ = true;
            co_await handshake(conn, std::move(data), text);
        }
        else if (phase_ == Phase::Running && text) {
            if (revoked_now(conn)) co_return;
            co_await request(conn, data);
        }
    }

    // A method that answers at once is answered here, from the frame's texts in the read buffer,
    // on the reading thread; anything else goes on to on_message.
    bool on_message_now(net::WsConnection& conn, std::string_view data, bool text) override {
        if (phase_ != Phase::Running || !text) return false;
        if (revoked_now(conn)) return true;
        if (!state_->dispatch_now) return false;
        auto head = read_request_head(data);
        if (!head) return false;
        // Must precede the dispatch, since an event published while the method runs, even by the
        // method itself, would otherwise go out before the reply.
        hold_pushes();
        if (auto direct = state_->dispatch_now(*state_, *head, user_)) {
            conn.send_reply(std::move(direct->frame));
            release_pushes(direct->log_stream, direct->ok);
            return true;
        }
        // Held for nothing: what came meanwhile goes out ahead of the request.
        release_pushes(LogStream::Unchanged, false);
        return false;
    }

    void on_close(net::WsConnection&, const net::WsEnd& end) override {
        using K = net::WsEnd::Kind;
        if (phase_ == Phase::Running) {
            if (end.kind == K::ClientClose) log::info(WS_SESSION_TARGET, "WebSocket connection closed by client");
            else if (end.kind == K::HeartbeatTimeout) log::warn(WS_SESSION_TARGET, "Dashboard WebSocket heartbeat timeout");
            else if (end.kind == K::ReceiveError) log::warn(WS_SESSION_TARGET, "WebSocket receive error: {}", end.error);
            else if (end.kind == K::EndOfStream) log::debug(WS_SESSION_TARGET, "WebSocket peer went away: {}", end.error.empty() ? "end of stream" : end.error);
            log::info(WS_SESSION_TARGET, "WebSocket connection terminated");
        } else if (phase_ == Phase::Handshaking) {
            log::warn(WS_SESSION_TARGET, "WebSocket auth failed – closing connection");
        }
        // Changed only after the logging above, which picks its line by the phase the session
        // ended in.
        phase_ = Phase::Closed;
        events_.reset();
        logs_.reset();
        access_.reset();
        conn_.reset();
    }

private:
    enum class Phase { Handshaking, Running, Closed };

    // A user whose role, status or password changed since the socket signed in acts no more
    // through it: one atomic load before every request, the direct way and the full one alike.
    bool revoked_now(net::WsConnection& conn) {
        if (!access_ || !access_->revoked()) return false;
        end_revoked(conn);
        return true;
    }

    // The refusal carries an empty id because the request has not been decoded at this point. It
    // is queued before the close, and the Closed phase makes later messages fall through
    // unanswered.
    void end_revoked(net::WsConnection& conn) {
        log::emit(log::Level::Info, WS_SESSION_TARGET, "WebSocket session ended: the user's access changed", {{"user", user_.user_id}});
        phase_ = Phase::Closed;
        conn.send_reply(WsFrame::error_response("", std::string(auth::TOKEN_REVOKED)).encode());
        conn.close();
    }

    // Registers the socket under its user, so that a change of the user ends it; false when a
    // change came between the token's check and now.
    bool hold_access(const auth::UserContext& user) {
        // Held weakly, so the registration does not keep the connection alive.
        std::weak_ptr<net::WsConnection> weak = conn_;
        // Only asks for the close: it runs on the thread that made the change.
        access_ = state_->user_db->access().admit(user.user_id, user.generation, user.generation, [weak] {
            if (auto c = weak.lock()) c->close();
        });
        return access_ != nullptr;
    }

    // Callers that have an error to report send it first, since the close follows at once. The
    // Closed phase keeps on_close from repeating the warning.
    void fail(net::WsConnection& conn) {
        log::warn(WS_SESSION_TARGET, "WebSocket auth failed – closing connection");
        phase_ = Phase::Closed;
        conn.close();
    }

    boost::asio::awaitable<void> handshake(net::WsConnection& conn, std::string data, bool text) {
        if (!text) {
            fail(conn);
            co_return;
        }
        auto frame = WsFrame::decode(data);
        // Points into frame, which has to outlive each use of req and params below.
        const WsRequest* req = frame ? frame->request() : nullptr;
        if (!req || req->method != "connect") {
            conn.send(WsFrame::error_response("", "expected connect message").encode());
            fail(conn);
            co_return;
        }
        const std::string id = req->id;
        const auto& params = req->params;
        // A string jwt decides alone: when it fails, the static token is not tried. A jwt of
        // another type counts as absent and falls through to the token check.
        if (params.is_object() && params.contains("jwt") && params["jwt"].is_string()) {
            auto token = params["jwt"].get<std::string>();
            auto db = state_->user_db;
            auto jwt = state_->jwt_config;
            auto check = [db, jwt, token] { return authenticate_jwt(*db, *jwt, token); };
            auto user = co_await core::on_blocking_pool(std::move(check));
            if (!user) {
                conn.send(WsFrame::error_response(id, "JWT authentication failed: " + user.error()).encode());
                fail(conn);
                co_return;
            }
            // Has to succeed before the success reply and start_running: the token was checked on
            // another thread, and the user may have changed since. It also sets access_, which the
            // session id below is read from.
            if (!hold_access(*user)) {
                conn.send(WsFrame::error_response(id, "JWT authentication failed: " + std::string(auth::TOKEN_REVOKED)).encode());
                fail(conn);
                co_return;
            }
            user->session = access_->id();
            nlohmann::json payload{{"status", "authenticated"},
                                   {"user", {{"email", user->email}, {"id", user->user_id}, {"role", auth::to_string(user->role)}}}};
            // Queued before start_running subscribes to the channels. Nothing holds pushes back
            // during the handshake, so in the other order an event could reach the client ahead of
            // this reply.
            conn.send(WsFrame::ok_response(id, std::move(payload)).encode());
            start_running(std::move(*user));
            co_return;
        }
        if (!state_->auth.has_static_token()) {
            conn.send(WsFrame::error_response(id, "authentication required — provide jwt parameter").encode());
            fail(conn);
            co_return;
        }
        std::string presented;
        if (params.is_object() && params.contains("token") && params["token"].is_string())
            presented = params["token"].get<std::string>();
        if (!state_->auth.validate(presented)) {
            conn.send(WsFrame::error_response(id, "authentication failed").encode());
            fail(conn);
            co_return;
        }
        conn.send(WsFrame::ok_response(id, nlohmann::json{{"status", "authenticated"}}).encode());
        // The gateway token names no user, so the session runs as the fallback admin with no
        // access hold.
        start_running(auth::admin_fallback());
    }

    // Shared end of the three ways in: open gateway, JWT and gateway token. The user, the phase
    // and the push connection are set before subscribing, because a publisher may call back at
    // once from its own thread and a push without a connection is dropped.
    void start_running(auth::UserContext user) {
        user_ = std::move(user);
        phase_ = Phase::Running;
        log::emit(log::Level::Info, WS_SESSION_TARGET, "WebSocket authenticated",
                  {{"user", user_.email}, {"role", std::string(auth::to_string(user_.role))}});
        {
            std::lock_guard lock(out_mu_);
            conn_for_pushes_ = conn_;
        }
        // The session owns its subscriptions, so a strong capture would be a cycle that keeps it
        // alive; once it is gone, a late callback does nothing.
        std::weak_ptr<DashboardSession> weak = shared_from_this();
        if (state_->event_tx)
            events_ = state_->event_tx->subscribe([weak](const std::string& text) {
                if (auto self = weak.lock()) self->on_event(text);
            });
        if (state_->log_tx)
            logs_ = state_->log_tx->subscribe([weak](const std::string& line) {
                if (auto self = weak.lock()) self->log_line(line);
            });
    }

    // A line starting with a brace is spliced in unparsed, which saves a decode and encode per
    // line. Other text becomes a JSON string, so the line started gives the payload "started".
    static std::string log_event(const std::string& line) {
        // Lines on the log channel are JSON objects by construction; anything else goes as text.
        if (!line.empty() && line.front() == '{') return R"({"type":"event","event":"logs.entry","payload":)" + line + "}";
        return WsFrame::event("logs.entry", line).encode();
    }

    // Pushes wait while a request runs, so nothing overtakes its reply; past a channel's capacity
    // the oldest waiting ones are lost, as for a session that falls behind its channel.
    // `text` is an encoded event, or a raw log line.
    void push_locked(std::string text, bool is_log) {
        if (!busy_) {
            if (auto c = conn_for_pushes_.lock())
                c->send(is_log ? log_event(text) : std::move(text), net::WsOverflow::Drop);
            return;
        }
        // Each kind has its own count and limit, so a burst of log lines cannot push out waiting
        // events. With a log capacity of 2 and E1, L1, L2 held, the arrival of L3 leaves E1, L2,
        // L3.
        auto& count = is_log ? held_logs_ : held_events_;
        if (count == (is_log ? LOG_CHANNEL_CAPACITY : EVENT_CHANNEL_CAPACITY)) {
            // Finds an entry as long as the counts match held_, which is why the two change
            // together.
            auto oldest = std::find_if(held_.begin(), held_.end(), [&](const Held& h) { return h.is_log == is_log; });
            held_.erase(oldest);
            --count;
        }
        held_.push_back(Held{std::move(text), is_log});
        ++count;
    }

    // Called on the publisher's thread.
    void on_event(const std::string& text) {
        std::lock_guard lock(out_mu_);
        push_locked(text, false);
    }

    // Called on the publisher's thread.
    void log_line(const std::string& line) {
        std::lock_guard lock(out_mu_);
        // While the stream is off a line goes to pending_logs_ even during a request, so held_
        // receives log lines only while forwarding_ is true.
        if (forwarding_) {
            push_locked(line, true);
            return;
        }
        pending_logs_.push_back(line);
        if (pending_logs_.size() > LOG_CHANNEL_CAPACITY) pending_logs_.pop_front();
    }

    void hold_pushes() {
        std::lock_guard lock(out_mu_);
        busy_ = true;
    }

    // After the reply is queued: the log stream switch, then what waited, in arrival order.
    void release_pushes(LogStream stream, bool reply_ok) {
        std::lock_guard lock(out_mu_);
        busy_ = false;
        // Applied whether or not the reply succeeded, and before the loop, so that held log lines
        // go to pending_logs_ instead of out.
        if (stream == LogStream::Off) forwarding_ = false;
        // Switching on a stream that is already on does not count as a start, so nothing is
        // replayed.
        const bool start_forwarding = stream == LogStream::On && reply_ok && !forwarding_;
        if (held_.empty() && !start_forwarding) return;
        // May be null once the connection is gone: the pushes are then discarded, but the held
        // state is still reset.
        auto c = conn_for_pushes_.lock();
        for (auto& h : held_) {
            if (!h.is_log) {
                if (c) c->send(std::move(h.text), net::WsOverflow::Drop);
            } else if (forwarding_) {
                if (c) c->send(log_event(h.text), net::WsOverflow::Drop);
            } else {
                // Logged while the request that switched the stream off ran: kept for a later
                // subscribe like any line logged while the stream is off.
                pending_logs_.push_back(std::move(h.text));
                if (pending_logs_.size() > LOG_CHANNEL_CAPACITY) pending_logs_.pop_front();
            }
        }
        held_.clear();
        held_events_ = held_logs_ = 0;
        // held_ had no log lines in this case, as forwarding_ was false while the request ran;
        // those lines are in pending_logs_, which therefore goes out in the order logged.
        if (start_forwarding) {
            // Lines logged since the handshake, up to the channel's capacity, come first.
            forwarding_ = true;
            for (auto& line : pending_logs_)
                if (c) c->send(log_event(line), net::WsOverflow::Drop);
            pending_logs_.clear();
        }
    }

    boost::asio::awaitable<void> request(net::WsConnection& conn, const std::string& data) {
        auto frame = WsFrame::decode(data);
        if (!frame) {
            log::error(WS_SESSION_TARGET, "Failed to parse WsFrame: {}", frame.error());
            // A frame that does not decode is answered with an empty id, and the connection stays
            // open.
            conn.send(WsFrame::error_response("", "invalid frame").encode());
            co_return;
        }
        auto* req = std::get_if<WsRequest>(&frame->v);
        if (!req) {
            log::warn(WS_SESSION_TARGET, "Received non-request frame: {}", frame->debug());
            co_return;
        }
        hold_pushes();
        // Only the method and the params are moved out; req->id stays intact for the reply below.
        auto outcome = co_await state_->dispatch(*state_, std::move(req->method), std::move(req->params), user_);
        bool ok = false;
        if (auto* res = outcome.reply.response()) {
            // Methods build their reply with an empty id, so the request's own id is filled in
            // here for the client to match the two.
            res->id = req->id;
            ok = res->ok;
        }
        // The reply is queued before the held pushes are released; swapping the two calls would
        // let them overtake it.
        conn.send_reply(outcome.reply.encode());
        release_pushes(outcome.log_stream, ok);
    }

    std::shared_ptr<AppState> state_;
    // Set in on_open and dropped in on_close, which ends the session's own share in the
    // connection.
    std::shared_ptr<net::WsConnection> conn_;
    Phase phase_ = Phase::Handshaking;
    bool first_message_seen_ = false;
    auth::UserContext user_;
    // A signed-in user's standing; none for the gateway token and an open gateway.
    std::shared_ptr<auth::AccessRegistry::Hold> access_;
    std::unique_ptr<Broadcast::Subscription> events_;
    std::unique_ptr<Broadcast::Subscription> logs_;

    // Shared with the publishers' threads.
    struct Held {
        std::string text;
        bool is_log;
    };
    std::mutex out_mu_;
    // A separate weak copy of conn_, because publisher threads may read it only under out_mu_ and
    // must not touch conn_ itself.
    std::weak_ptr<net::WsConnection> conn_for_pushes_;
    bool busy_ = false;
    bool forwarding_ = false;
    std::deque<Held> held_;
    // The number of events and of log lines in held_, kept so that a push need not count the
    // queue.
    std::size_t held_events_ = 0;
    std::size_t held_logs_ = 0;
    std::deque<std::string> pending_logs_;  // logged while the stream is off
};

}  // namespace

bool is_local_origin(std::string_view origin) {
    std::string_view rest;
    if (origin.starts_with("http://")) rest = origin.substr(7);
    else if (origin.starts_with("https://")) rest = origin.substr(8);
    else return false;
    for (std::string_view host : {"127.0.0.1", "localhost"}) {
        if (!rest.starts_with(host)) continue;
        auto tail = rest.substr(host.size());
        if (tail.empty()) return true;
        if (tail.front() != ':' || tail.size() == 1) return false;
        return std::all_of(tail.begin() + 1, tail.end(), [](char c) { return c >= '0' && c <= '9'; });
    }
    return false;
}

net::WsHandler ws_handler(std::shared_ptr<AppState> state) {
    return [state](const net::HttpRequest& req, net::RequestContext& ctx) -> boost::asio::awaitable<net::WsAdmission> {
        net::WsAdmission a;
        // Checked before the origin, so upgrades refused for their origin use up the address's
        // allowance too.
        if (!state->ws_limiter->check(ctx.peer_ip)) {
            log::emit(log::Level::Warn, WS_SESSION_TARGET, "WebSocket connection rejected: rate limit exceeded",
                      {{"ip", ctx.peer_ip}});
            a.refusal = net::HttpResponse::empty(429);
            co_return a;
        }
        if (auto origin = req.header("origin"); origin && visible_ascii(*origin) && !is_local_origin(*origin)) {
            log::emit(log::Level::Warn, WS_SESSION_TARGET, "WebSocket connection rejected: invalid origin",
                      {{"origin", std::string(*origin)}});
            a.refusal = net::HttpResponse::empty(403);
            co_return a;
        }
        a.session = std::make_shared<DashboardSession>(state);
        a.options.max_message_bytes = 1024 * 1024;
        a.options.ping_interval = state->timing.ping_interval;
        a.options.pong_timeout = state->timing.pong_timeout;
        a.options.hold_pings_while_handling = true;
        co_return a;
    };
}

}  // namespace vellomar::gateway::server
