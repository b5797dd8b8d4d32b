/*
 * Keeps one bot connected to Discord's gateway until it is stopped or gives up. gateway_loop runs
 * a Session on a strand; its loop connects, serves the connection and then resumes, starts afresh
 * or ends, as the Outcome from serve says. Each connection has a reader, a heartbeat and a stall
 * watchdog as separate tasks, which only queue frames or set flags in the shared Link; the session
 * itself handles them and does the writing. Messages and interactions leave through take_message
 * or the permits. Session id, resume URL and sequence number outlive a connection, while Link and
 * Conn do not.
 */
#include "gateway/bots/discord/session.hpp"

#include "core/async.hpp"
#include "core/log.hpp"
#include "core/record_io.hpp"
#include "core/utf8.hpp"
#include "gateway/bots/discord/rest.hpp"
#include "gateway/bots/discord/wire.hpp"
#include "gateway/bots/warn_limiter.hpp"
#include "security/audit.hpp"

#include <nlohmann/json.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <random>

namespace vellomar::gateway::bots::discord {

namespace {

namespace asio = boost::asio;
using core::tree::Node;
using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view DISCORD_GATEWAY_TARGET = "vellomar_gateway::discord_gateway";
constexpr auto INVALID_SESSION_WINDOW = std::chrono::hours(24);
// When this many entries wait, the reader blocks in its send and stops reading the socket until
// the session has taken one.
constexpr std::size_t EVENT_QUEUE = 256;
constexpr std::size_t TICK_QUEUE = 16;

// A frame from the socket, or none: a wake-up for the session to look at its ticks and its stall
// timer. One queue and one wait, so nothing the reader took from the socket can be lost to a
// race between waits.
using EventChannel = asio::experimental::channel<void(boost::system::error_code, std::optional<net::WsMessage>)>;

// One connection's shared parts; the reader, the heartbeat task and the stall watchdog hold them
// too. Everything here is touched on the session's strand only.
struct Link {
    Link(asio::any_io_executor ex, std::unique_ptr<net::WsClient> client)
        : ws(std::move(client)), events(ex, EVENT_QUEUE), watchdog(ex) {}
    std::unique_ptr<net::WsClient> ws;
    EventChannel events;
    asio::steady_timer watchdog;
    // Only the stall message uses this; the watchdog itself measures from last_pass.
    SteadyClock::time_point last_traffic = SteadyClock::now();
    SteadyClock::time_point last_pass = SteadyClock::now();
    SteadyClock::duration stall_after{};
    std::size_t pending_ticks = 0;  // at most TICK_QUEUE; further ticks are dropped
    bool stalled = false;
    // Set once by end_connection. The helper tasks hold the Link by shared pointer and may outlive
    // the connection, so they look at this after a wait to know that they must end.
    bool closed = false;

    // A full queue drops the wake-up without harm: the session then has entries to take anyway,
    // and it looks at stalled and pending_ticks at the start of each pass.
    void wake() { events.try_send(boost::system::error_code{}, std::nullopt); }
};

struct Heartbeat {
    explicit Heartbeat(asio::any_io_executor ex) : timer(std::move(ex)) {}
    asio::steady_timer timer;
    // Cancelling the timer cannot recall a wait that has already expired, so beat checks this flag
    // before it offers a tick.
    bool cancelled = false;
};

// Reads for the session so that a tick or the stall timer can wake it while the socket is quiet.
// Ends at the connection's end or when the session closes the queue.
asio::awaitable<void> pump_frames(std::shared_ptr<Link> link) {
    for (;;) {
        auto msg = co_await link->ws->read();
        // The closing frame is still passed on before the reader ends, because the session learns
        // the close code or the error from it.
        const bool last = msg.kind == net::WsMessage::Kind::Closed || msg.kind == net::WsMessage::Kind::Ended ||
                          msg.kind == net::WsMessage::Kind::Error;
        std::optional<net::WsMessage> event(std::move(msg));
        // Without a wait when there is room: most frames arrive while the session is busy.
        if (!link->events.is_open()) co_return;
        if (!link->events.try_send(boost::system::error_code{}, std::move(event))) {
            // Waits while the queue is full; end_connection closes the queue, which ends this wait
            // with an error.
            auto [ec] = co_await link->events.async_send(boost::system::error_code{}, std::move(event), asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
        }
        if (last) co_return;
    }
}

// Offers a tick every interval; never touches the socket. Sixteen unhandled ticks drop the next.
asio::awaitable<void> beat(std::shared_ptr<Heartbeat> hb, std::shared_ptr<Link> link, SteadyClock::duration interval) {
    for (;;) {
        hb->timer.expires_after(interval);
        // The wait's result is ignored: whether it expired or was cancelled, the flags on the next
        // line decide.
        co_await hb->timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (hb->cancelled || link->closed) co_return;
        if (link->pending_ticks >= TICK_QUEUE) continue;
        ++link->pending_ticks;
        link->wake();
    }
}

// Fires when the session has not begun a pass for `stall_after`: every handled item, ticks
// included, begins one.
asio::awaitable<void> watch_for_stall(std::shared_ptr<Link> link) {
    for (;;) {
        // Computed anew each time round, so passes made meanwhile push the deadline on. With a
        // bound of 60 s and a pass at 50 s, the timer wakes at 60 s, finds only 10 s gone and is
        // set for 110 s.
        link->watchdog.expires_at(link->last_pass + link->stall_after);
        auto [ec] = co_await link->watchdog.async_wait(asio::as_tuple(asio::use_awaitable));
        if (link->closed) co_return;
        if (ec) continue;  // re-armed
        if (SteadyClock::now() - link->last_pass >= link->stall_after) {
            link->stalled = true;
            link->wake();
            co_return;
        }
    }
}

// Runs outside the session's strand on copies of its own, so the session can go on or end while
// the audit file is written on the blocking pool. A failure is logged and goes no further.
asio::awaitable<void> write_storm_alert(std::filesystem::path home, std::string label, std::size_t count) {
    auto job = [home = std::move(home), label = std::move(label), count] {
        nlohmann::json details = {
            {"count_24h", count},
            {"threshold", INVALID_SESSION_THRESHOLD},
            {"window_hours", 24},
            {"guidance",
             "Repeated op-9 within 24h usually means a non-transient Discord-side or token-side problem. Check `gh "
             "status discord` and re-validate the bot token in the dashboard."},
        };
        security::append_audit_event(
            home, security::AuditEvent::make("discord_invalid_session_storm", label,
                                                    security::Severity::Warning, details));
    };
    try {
        co_await core::on_blocking_pool(std::move(job));
    } catch (const std::exception& e) {
        log::warn(DISCORD_GATEWAY_TARGET, "Discord storm alert could not be written: {}", e.what());
    }
}

// The bodies of the handler tasks; each runs under a permit (HandlerPermits::submit).
asio::awaitable<void> run_message_task(std::function<asio::awaitable<void>(EventData)> handler, EventData d) {
    // The parameters are held by value in this coroutine's frame, so the handler and the event
    // live until the handler is done, whatever becomes of the closure that started it.
    co_await handler(std::move(d));
}

asio::awaitable<void> run_interaction_task(std::function<asio::awaitable<void>(EventData, std::string, std::string)> handler,
                                           EventData d) {
    // Stays 0 for a missing, negative or non-integer type, which then ends below as unhandled.
    std::uint64_t type = 0;
    if (const Node* t = core::record::find(*d, "type"); t && t->kind == Node::Kind::Integer && t->integer >= 0)
        type = static_cast<std::uint64_t>(t->integer);
    // Slash commands (2) and button presses (3) go to the handler.
    if (type != 2 && type != 3) {
        log::debug(DISCORD_GATEWAY_TARGET, "Discord: unhandled interaction type {}", type);
        co_return;
    }
    auto text_of = [&](std::string_view key) {
        const Node* v = core::record::find(*d, key);
        return v && v->kind == Node::Kind::String ? v->text : std::string();
    };
    // Both texts are copied out before d is moved into the handler, as text_of reads through d. A
    // missing or non-text field gives an empty string.
    std::string id = text_of("id");
    std::string token = text_of("token");
    if (!handler) co_return;
    co_await handler(std::move(d), std::move(id), std::move(token));
}

// Points into the table, so the result is good only while that node lives and is not moved from.
// Where a key occurs twice, the first entry wins.
const Node* member(const Node& table, std::string_view key) {
    if (table.kind != Node::Kind::Table) return nullptr;
    for (const auto& e : table.entries)
        if (e.key == key) return &e.value;
    return nullptr;
}

const std::string* member_text(const Node& table, std::string_view key) {
    const Node* n = member(table, key);
    return n && n->kind == Node::Kind::String ? &n->text : nullptr;
}

// The ids that later go into REST paths must be snowflakes; names the first that is not.
std::optional<std::string_view> malformed_id(const Node& d, std::initializer_list<std::string_view> keys) {
    for (auto key : keys) {
        const Node* n = member(d, key);
        // An absent id passes, since a direct message has no guild_id; an id that is present but
        // not text counts as malformed.
        if (!n) continue;
        if (n->kind != Node::Kind::String || !is_snowflake(n->text)) return key;
    }
    return std::nullopt;
}

// Past what Discord lets a message carry: its content in characters, its attachments in number.
std::optional<std::string> beyond_discord_bounds(const Node& d) {
    if (const auto* content = member_text(d, "content")) {
        // Characters are counted, not bytes: 1000 Chinese characters take 3000 bytes but count as
        // 1000.
        const auto chars = core::utf8::count_chars(*content);
        if (chars > MAX_CONTENT_CHARS) return fmt::format("content of {} characters (limit {})", chars, MAX_CONTENT_CHARS);
    }
    if (const Node* attachments = member(d, "attachments");
        attachments && attachments->kind == Node::Kind::Array && attachments->items.size() > MAX_ATTACHMENTS)
        return fmt::format("{} attachments (limit {})", attachments->items.size(), MAX_ATTACHMENTS);
    return std::nullopt;
}

// Log form of a close code: "Some(4004)", or "None" when the peer gave no code.
std::string optional_form(std::optional<std::uint16_t> code) {
    return code ? fmt::format("Some({})", *code) : std::string("None");
}

// All state here belongs to the strand and has no lock, so code coming from another thread must
// post to the strand first, as the stop callback does.
class Session : public std::enable_shared_from_this<Session> {
public:
    // The warning interval is read from env_, not from the moved-out parameter env. That needs
    // env_ to be declared before warnings_, because members are initialized in declaration order.
    Session(BotSession bot, GatewayEnv env, asio::any_io_executor strand, asio::any_io_executor handlers)
        : bot_(std::move(bot)),
          env_(std::move(env)),
          strand_(strand),
          handlers_(std::move(handlers)),
          sleeper_(strand),
          warnings_(env_.clock.real(std::chrono::minutes(1))) {}

    asio::awaitable<void> run(std::stop_token stop) {
        auto self = shared_from_this();
        // The callback runs on whichever thread requests the stop, or at once when it was
        // requested before; hence the post. On the strand it sets the flag, ends a running sleep
        // and aborts the socket, so that whichever of these the loop is waiting on returns.
        // Holding self keeps the session alive until the posted work has run.
        std::stop_callback on_stop(stop, [self] {
            asio::post(self->strand_, [self] {
                self->stopped_ = true;
                self->sleeper_.cancel();
                if (self->link_) self->link_->ws->abort();
            });
        });
        // Completes before the first connection attempt.
        if (env_.on_start) co_await env_.on_start();
        co_await loop();
    }

private:
    enum class Next { Connect, Stop };

    // What is known of one connection, made anew for each.
    struct Conn {
        std::uint64_t interval_ms = DEFAULT_HEARTBEAT_MS;
        SteadyClock::time_point opened = SteadyClock::now();
        // Starts at the opening so that the missing-ACK message has a time to count from before
        // any ACK has come.
        SteadyClock::time_point last_ack = SteadyClock::now();
        bool awaiting_ack = false;
        // True once READY or RESUMED has arrived. It decides which reconnect delay applies after
        // the connection ends.
        bool accepted = false;
        std::shared_ptr<Heartbeat> heartbeat;
    };

    asio::awaitable<void> loop() {
        for (;;) {
            if (stopped_) co_return;
            // Only connections that failed or ended before being accepted wait here; accepted ones
            // leave failed_ at 0 and wait at the bottom of the loop.
            if (failed_ > 0 && co_await back_off() == Next::Stop) co_return;
            if (stopped_) co_return;

            const bool resuming = session_id_.has_value();
            std::string target = bot_.gateway_url;
            if (session_id_ && resume_url_) {
                // A resume address without a query gets one: straight after a trailing slash, else
                // with a slash put in between. An address that already has a query is used as it
                // is.
                target = *resume_url_;
                // READY names the host only; the version and encoding go with every connection.
                if (target.find('?') == std::string::npos) target += (target.ends_with('/') ? "" : "/") + std::string("?v=10&encoding=json");
            }
            log::info(DISCORD_GATEWAY_TARGET, "Discord [{}] Gateway connecting (mode={})...", bot_.label,
                      resuming ? "RESUME" : "IDENTIFY");
            co_await report(false, "connecting");
            // The opening bound is real time even under a test clock: TLS takes what it takes.
            auto options = env_.ws_options;
            auto connected = co_await net::WsClient::connect(target, std::move(options));
            if (!connected) {
                const std::string why = connected.error().to_string();
                // A timeout is told from other failures only by this wording in the error text, so
                // the two must stay in step.
                if (why.find("timed out") != std::string::npos) {
                    log::warn(DISCORD_GATEWAY_TARGET, "Discord [{}] Gateway connection timeout (15s)", bot_.label);
                    co_await report(false, "Connection timeout");
                } else {
                    log::warn(DISCORD_GATEWAY_TARGET, "Discord [{}] Gateway connection failed: {}", bot_.label, why);
                    co_await report(false, why);
                }
                ++failed_;
                continue;
            }
            log::info(DISCORD_GATEWAY_TARGET, "Discord Gateway WebSocket connected (HTTP {})", (*connected)->upgrade_status());
            link_ = std::make_shared<Link>(strand_, std::move(*connected));
            // A stop that came during the connect found no link to abort, so it is carried out
            // here; serve then sees the connection end.
            if (stopped_) link_->ws->abort();
            Conn conn;
            const Outcome outcome = co_await serve(conn);
            // Must run after every serve, whatever the outcome, because the helper tasks stop only
            // when told to.
            end_connection(conn);
            if (outcome == Outcome::Stop || stopped_) co_return;
            // The three go together: with an id and a number left over, the next HELLO would be
            // answered with RESUME again. After Outcome::Resume they are kept for exactly that
            // purpose.
            if (outcome == Outcome::Fresh) {
                session_id_.reset();
                resume_url_.reset();
                last_seq_.reset();
            }
            failed_ = conn.accepted ? 0 : failed_ + 1;
            co_await report(false, "reconnecting");
            if (conn.accepted) {
                // A peer that keeps ending accepted connections (op 7 on a loop) must not get a
                // reconnect storm: the wait grows with each quick end, and a minute up resets it.
                if (SteadyClock::now() - conn.opened >= env_.clock.real(STABLE_CONNECTION)) quick_ends_ = 0;
                // Takes the count from before this end: the first quick end passes 0, the second
                // 1, and the count stops at 16. A connection that was never accepted does not
                // change it.
                const auto delay = accepted_reconnect_delay(quick_ends_);
                quick_ends_ = std::min<std::uint32_t>(quick_ends_ + 1, 16);
                log::info(DISCORD_GATEWAY_TARGET, "Discord [{}] reconnecting in {}s", bot_.label, delay.count());
                co_await sleep(delay);
            }
        }
    }

    // A warning the peer can repeat at will: held back after the first of its kind for a minute.
    template <class... Args>
    void warn_limited(std::string_view kind, fmt::format_string<Args...> f, Args&&... args) {
        // Checked first, so that with warnings switched off nothing is formatted and the limiter
        // is not asked.
        if (!log::enabled(log::Level::Warn, DISCORD_GATEWAY_TARGET)) return;
        if (auto line = warnings_.pass(kind, fmt::format(f, std::forward<Args>(args)...)))
            log::warn(DISCORD_GATEWAY_TARGET, "{}", *line);
    }

    // Ends the helper tasks of a connection: the flags and cancelled timers stop the heartbeat and
    // the watchdog, the closed queue frees a reader waiting to send, and the abort ends one
    // waiting to read. A connection that ended before HELLO has no heartbeat.
    void end_connection(Conn& conn) {
        if (conn.heartbeat) {
            conn.heartbeat->cancelled = true;
            conn.heartbeat->timer.cancel();
        }
        link_->closed = true;
        link_->events.close();
        link_->watchdog.cancel();
        link_->ws->abort();
        link_.reset();
    }

    // Waits out the delay for failed_ and then, from the second failure in a row, asks the REST
    // API whether the token still works. It returns Connect to try again, or Stop when the token
    // is refused, the check is rate-limited too often, the failures reach their limit or the bot
    // was stopped.
    asio::awaitable<Next> back_off() {
        for (;;) {
            const auto delay = reconnect_delay(failed_);
            log::warn(DISCORD_GATEWAY_TARGET, "Discord [{}] reconnecting in {}s (attempt {}/{})", bot_.label, delay.count(),
                      failed_, MAX_FAILED_ATTEMPTS);
            co_await sleep(delay);
            if (stopped_) co_return Next::Stop;
            // A single failure is taken as a passing one and retried without a token check.
            if (failed_ == 1) co_return Next::Connect;

            auto res = co_await bot_.http->request(bot_request("GET", bot_.api_base + "/users/@me", bot_.token));
            if (res && res->status == 401) {
                log::error(DISCORD_GATEWAY_TARGET, "Discord [{}] token is invalid (401), stopping bot", bot_.label);
                co_await report(false, "token invalid — update via Dashboard");
                co_return Next::Stop;
            }
            if (res && res->status == 429) {
                std::optional<double> retry_after;
                if (auto h = res->header("retry-after")) retry_after = parse_retry_after(*h);
                // Counts 429 answers in a row to the token check. failed_ does not grow meanwhile,
                // so this loop needs a limit of its own.
                ++streak_;
                if (streak_ >= RATE_LIMIT_STREAK_LIMIT) {
                    log::error(DISCORD_GATEWAY_TARGET,
                               "Discord [{}] token-check rate-limited {}x — abandoning bot to avoid hammering Discord",
                               bot_.label, streak_);
                    co_await report(false, "rate-limited; bot stopped — try again later");
                    co_return Next::Stop;
                }
                // The server's own Retry-After goes first; without a readable one the wait follows
                // the streak.
                const std::uint64_t wait = retry_after ? retry_after_wait_secs(*retry_after) : token_check_backoff_secs(streak_);
                log::warn(DISCORD_GATEWAY_TARGET,
                          "Discord [{}] rate limited during token check (streak {}/{}), waiting {}s (retry-after header: {})",
                          bot_.label, streak_, RATE_LIMIT_STREAK_LIMIT, wait,
                          retry_after ? fmt::format("Some({})", *retry_after) : std::string("None"));
                // The cap of one year, 31,536,000 s, keeps the later conversion to nanoseconds
                // within 64 bits, which a huge header value would overflow.
                co_await sleep(std::chrono::seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(wait, 86400 * 365))));
                if (stopped_) co_return Next::Stop;
                continue;
            }
            // Any other result, a request that failed altogether included, ends the streak and
            // leaves the decision to the count of failures.
            streak_ = 0;
            if (failed_ >= MAX_FAILED_ATTEMPTS) {
                log::error(DISCORD_GATEWAY_TARGET, "Discord [{}] {} consecutive failures, stopping bot", bot_.label,
                           MAX_FAILED_ATTEMPTS);
                co_await report(false, fmt::format("stopped after {} failures — check token", MAX_FAILED_ATTEMPTS));
                co_return Next::Stop;
            }
            co_return Next::Connect;
        }
    }

    // Runs one connection until something yields an Outcome. Each pass does one thing: it reports
    // a stall, handles one tick or takes one queue entry. A step that returns no outcome keeps the
    // connection going.
    asio::awaitable<Outcome> serve(Conn& conn) {
        auto link = link_;
        // Weak: the client holds the callback, and the link holds the client.
        link->ws->on_control([weak = std::weak_ptr<Link>(link)](bool, std::string_view) {
            if (auto l = weak.lock()) l->last_traffic = SteadyClock::now();
        });
        asio::co_spawn(strand_, pump_frames(link), asio::detached);
        // Set before the watchdog starts, from the default interval, since HELLO has not come yet.
        // Ticks begin only with HELLO, so until then the watchdog is what ends a silent
        // connection.
        link->stall_after = env_.clock.real(stall_timeout(conn.interval_ms));
        asio::co_spawn(strand_, watch_for_stall(link), asio::detached);
        for (;;) {
            // Must stay at the top of the pass: the watchdog measures from here, and ticks count
            // as passes too.
            link->last_pass = SteadyClock::now();
            std::optional<Outcome> outcome;
            if (link->stalled) {
                warn_limited("stall", "Discord [{}] gateway stall watchdog fired (no traffic for {:.0f}s), reconnecting",
                             bot_.label, env_.clock.nominal_seconds(SteadyClock::now() - link->last_traffic));
                co_return Outcome::Resume;
            }
            // A waiting tick goes before waiting frames, so heartbeats keep their time under a
            // flood of messages.
            if (link->pending_ticks > 0) {
                --link->pending_ticks;
                if ((outcome = co_await on_tick(conn))) co_return *outcome;
                continue;
            }
            std::optional<net::WsMessage> event;
            // Takes a waiting entry without suspending; the coroutine waits only when the queue is
            // empty.
            bool got = link->events.try_receive([&](boost::system::error_code, std::optional<net::WsMessage> e) { event = std::move(e); });
            if (!got) {
                auto [ec, waited] = co_await link->events.async_receive(asio::as_tuple(asio::use_awaitable));
                if (ec) co_return Outcome::Resume;
                event = std::move(waited);
            }
            if (!event) continue;  // a wake-up
            // Reached only for real frames, so wake-ups do not pass for traffic.
            link->last_traffic = SteadyClock::now();
            if ((outcome = co_await on_frame(conn, std::move(*event)))) co_return *outcome;
        }
    }

    asio::awaitable<std::optional<Outcome>> on_frame(Conn& conn, net::WsMessage msg) {
        using Kind = net::WsMessage::Kind;
        switch (msg.kind) {
        case Kind::Error: warn_limited("error", "Discord Gateway error: {}", msg.data); co_return Outcome::Resume;
        case Kind::Ended: co_return Outcome::Resume;
        case Kind::Closed: co_return co_await on_close(msg.close_code, msg.close_reason);
        case Kind::Binary:
            // A binary frame with valid UTF-8 is handled like a text frame; an invalid one is
            // dropped and the connection stays up.
            if (!core::is_valid_utf8(msg.data)) {
                warn_limited("binary", "Discord Gateway: received non-UTF8 binary frame ({} bytes)", msg.data.size());
                co_return std::nullopt;
            }
            [[fallthrough]];
        // on_text gets a view into msg, which stays alive in this coroutine's frame until the call
        // is done.
        case Kind::Text: co_return co_await on_text(conn, msg.data);
        }
        co_return std::nullopt;
    }

    asio::awaitable<std::optional<Outcome>> on_close(std::optional<std::uint16_t> code, const std::string& reason) {
        warn_limited("closed", "Discord [{}] Gateway closed (code: {}, reason: {})", bot_.label, optional_form(code), reason);
        const auto outcome = close_outcome(code);
        // Reading *code below relies on close_outcome giving Stop only when there is a code. A new
        // stopping code needs a branch of its own here, or it is reported as 4014.
        if (outcome == Outcome::Stop) {
            std::string_view status;
            if (*code == 4004) {
                log::error(DISCORD_GATEWAY_TARGET, "Discord [{}] authentication failed (4004), stopping", bot_.label);
                status = "authentication failed — update token via Dashboard";
            } else if (*code == 4013) {
                log::error(DISCORD_GATEWAY_TARGET, "Discord [{}] invalid intents (4013), stopping", bot_.label);
                status = "invalid intents";
            } else {
                log::error(DISCORD_GATEWAY_TARGET, "Discord [{}] disallowed intents (4014), stopping", bot_.label);
                status = "disallowed intents — enable MESSAGE CONTENT INTENT in Discord Developer Portal";
            }
            co_await report(false, std::string(status));
        }
        co_return outcome;
    }

    asio::awaitable<std::optional<Outcome>> on_text(Conn& conn, std::string_view text) {
        // Parsing is what costs: a frame no message of Discord's could fill is refused unread.
        if (text.size() > MAX_FRAME_BYTES) {
            warn_limited("oversize", "Discord [{}] refused a {} byte frame (limit {})", bot_.label, text.size(), MAX_FRAME_BYTES);
            co_return std::nullopt;
        }
        auto payload = parse_payload(text);
        if (!payload) {
            warn_limited("parse", "Discord Gateway: failed to parse payload: {} (first 200 chars: {})", payload.error(),
                         core::truncate_bytes(text, 200));
            // An unreadable frame costs only itself; the connection and the sequence number stay
            // as they were.
            co_return std::nullopt;
        }
        // A replayed frame carries an older number: the session's place never moves back.
        if (payload->s && (!last_seq_ || *payload->s > *last_seq_)) last_seq_ = payload->s;
        // The sequence number has been taken by now, so an event dropped further on still counts
        // as received and a later RESUME does not ask for it.
        switch (payload->op) {
        case op::DISPATCH: co_await on_dispatch(conn, *payload); co_return std::nullopt;
        case op::RECONNECT:
            log::info(DISCORD_GATEWAY_TARGET, "Discord [{}] Gateway requested reconnect (op 7)", bot_.label);
            co_return Outcome::Resume;
        case op::INVALID_SESSION: co_return co_await on_invalid_session(*payload);
        case op::HELLO: co_return co_await on_hello(conn, *payload);
        case op::HEARTBEAT_ACK:
            conn.last_ack = SteadyClock::now();
            conn.awaiting_ack = false;
            co_return std::nullopt;
        default: co_return std::nullopt;
        }
    }

    // Events without a name are ignored. READY and RESUMED mark the connection as accepted, while
    // message and interaction events are checked before their data is moved out of the payload.
    asio::awaitable<void> on_dispatch(Conn& conn, GatewayPayload& p) {
        if (!p.t) co_return;
        const std::string& name = *p.t;
        if (name == "READY") {
            if (p.d) {
                auto sid = member_text(*p.d, "session_id");
                // Without an id in READY any earlier one is forgotten too, so the next connection
                // identifies instead of resuming.
                session_id_ = sid ? std::optional<std::string>(*sid) : std::nullopt;
                auto url = member_text(*p.d, "resume_gateway_url");
                // Cleared first, so that an address from an earlier session cannot stay beside the
                // new id; without one the loop goes back to bot_.gateway_url.
                resume_url_.reset();
                if (url && acceptable_gateway_url(*url)) resume_url_ = *url;
                else if (url && !url->empty()) log::warn(DISCORD_GATEWAY_TARGET, "Discord [{}] ignoring a resume URL that is not wss://", bot_.label);
            }
            log::info(DISCORD_GATEWAY_TARGET, "Discord [{}] Gateway READY (session_id={}, resume_url={})", bot_.label,
                      session_id_.value_or("?"), resume_url_.has_value());
            accept(conn);
            co_await report(true, std::nullopt);
        } else if (name == "RESUMED") {
            log::info(DISCORD_GATEWAY_TARGET, "Discord [{}] Gateway RESUMED", bot_.label);
            accept(conn);
            co_await report(true, std::nullopt);
        } else if (name == "GUILD_CREATE") {
            if (!p.d) co_return;
            auto gname = member_text(*p.d, "name");
            auto gid = member_text(*p.d, "id");
            log::info(DISCORD_GATEWAY_TARGET, "Discord: joined guild '{}' ({})", gname ? *gname : "unknown", gid ? *gid : "");
        } else if (name == "MESSAGE_CREATE") {
            if (!p.d) co_return;
            // The returned name views one of the literals listed here, so it remains valid for the
            // log line.
            if (auto bad = malformed_id(*p.d, {"id", "channel_id", "guild_id"})) {
                warn_limited("snowflake", "Discord [{}] dropped MESSAGE_CREATE: `{}` is not a snowflake", bot_.label, *bad);
                co_return;
            }
            if (auto why = beyond_discord_bounds(*p.d)) {
                warn_limited("bounds", "Discord [{}] dropped MESSAGE_CREATE: {}", bot_.label, *why);
                co_return;
            }
            auto d = std::make_shared<const Node>(std::move(*p.d));
            if (env_.take_message) {
                // Awaited on the session's strand, so no further frame or tick is handled until it
                // returns. When it is set, on_message and the permits are not used for messages.
                co_await env_.take_message(std::move(d));
                co_return;
            }
            if (!env_.on_message || !env_.permits) co_return;
            // Returns at once and the handler runs later under a permit, so a slow handler does
            // not hold up heartbeats or reading.
            env_.permits->submit([handler = env_.on_message, d = std::move(d)] { return run_message_task(handler, d); });
        } else if (name == "INTERACTION_CREATE") {
            if (!p.d) co_return;
            if (auto bad = malformed_id(*p.d, {"id", "application_id", "channel_id", "guild_id"})) {
                warn_limited("snowflake", "Discord [{}] dropped INTERACTION_CREATE: `{}` is not a snowflake", bot_.label, *bad);
                co_return;
            }
            if (!env_.permits) co_return;
            auto d = std::make_shared<const Node>(std::move(*p.d));
            // An empty on_slash_command is passed along as well; run_interaction_task checks it
            // before the call.
            env_.permits->submit([handler = env_.on_slash_command, d = std::move(d)] { return run_interaction_task(handler, d); });
        } else {
            log::debug(DISCORD_GATEWAY_TARGET, "Discord event: {}", name);
        }
    }

    // Clearing failed_ here means that a later loss of this connection starts the failure count
    // from zero.
    void accept(Conn& conn) {
        failed_ = 0;
        conn.accepted = true;
    }

    // Starts the heartbeat at the interval the server asks for, then answers with RESUME or
    // IDENTIFY. A missing, negative or non-integer interval falls back to the default.
    asio::awaitable<std::optional<Outcome>> on_hello(Conn& conn, const GatewayPayload& p) {
        if (p.d) {
            const Node* hb = member(*p.d, "heartbeat_interval");
            conn.interval_ms = hb && hb->kind == Node::Kind::Integer && hb->integer >= 0 ? static_cast<std::uint64_t>(hb->integer)
                                                                                          : DEFAULT_HEARTBEAT_MS;
        }
        // A second HELLO on the same connection replaces the heartbeat; without this, two tasks
        // would offer ticks.
        if (conn.heartbeat) {
            conn.heartbeat->cancelled = true;
            conn.heartbeat->timer.cancel();
        }
        // Set before the cancel below, because the watchdog reads the new bound when it arms
        // itself again.
        link_->stall_after = env_.clock.real(stall_timeout(conn.interval_ms));
        link_->watchdog.cancel();  // re-armed with the new bound
        conn.heartbeat = std::make_shared<Heartbeat>(strand_);
        asio::co_spawn(strand_, beat(conn.heartbeat, link_, env_.clock.real(std::chrono::milliseconds(conn.interval_ms))),
                       asio::detached);
        std::string frame;
        // RESUME needs both the id and the last number. With either missing the bot identifies,
        // and READY then brings a new id.
        if (session_id_ && last_seq_) {
            log::info(DISCORD_GATEWAY_TARGET, "Discord [{}] sending RESUME (seq={})", bot_.label, *last_seq_);
            frame = resume_frame(bot_.token, *session_id_, *last_seq_);
        } else {
            // A new session numbers its events from the start.
            last_seq_.reset();
            frame = identify_frame(bot_.token);
        }
        auto link = link_;
        // A failed write leaves the session's place untouched, so the next connection can still
        // try to resume.
        if (!co_await link->ws->write_text(std::move(frame))) co_return Outcome::Resume;
        log::info(DISCORD_GATEWAY_TARGET, "Discord Gateway handshake sent (heartbeat: {}ms)", conn.interval_ms);
        co_return std::nullopt;
    }

    // Sends one heartbeat per tick and expects its ACK before the next. With a 40 s interval, a
    // beat sent at 40 s and still unanswered at the tick of 80 s ends the connection, which is
    // then resumed.
    asio::awaitable<std::optional<Outcome>> on_tick(Conn& conn) {
        if (conn.awaiting_ack) {
            warn_limited("zombie", "Discord [{}] no heartbeat ACK received in {:.1f}s — zombied connection, reconnecting",
                         bot_.label, env_.clock.nominal_seconds(SteadyClock::now() - conn.last_ack));
            co_return Outcome::Resume;
        }
        auto link = link_;
        // Carries the last sequence number, or none before the first numbered event.
        if (!co_await link->ws->write_text(heartbeat_frame(last_seq_))) co_return Outcome::Resume;
        conn.awaiting_ack = true;
        co_return std::nullopt;
    }

    // Handles op 9. Its data is a boolean saying whether the session can be resumed; anything else
    // counts as no, and the loop then drops the id, address and number.
    asio::awaitable<std::optional<Outcome>> on_invalid_session(const GatewayPayload& p) {
        const bool resumable = p.d && p.d->kind == Node::Kind::Boolean && p.d->boolean;
        const auto now = env_.clock.utc_now();
        // Added before the old entries are dropped, so the count includes this event and is at
        // least 1.
        invalid_times_.push_back(now);
        while (!invalid_times_.empty() && invalid_times_.front() < now - INVALID_SESSION_WINDOW) invalid_times_.pop_front();
        const std::size_t count = invalid_times_.size();
        if (log::enabled(log::Level::Warn, DISCORD_GATEWAY_TARGET))
            log::emit(log::Level::Warn, DISCORD_GATEWAY_TARGET,
                      fmt::format("Discord [{}] Gateway invalid session (resumable={})", bot_.label, resumable),
                      {{"count_24h", std::to_string(count)}});
        co_await report(false, "invalid session");
        if (count >= INVALID_SESSION_THRESHOLD) {
            // Spawned on the handlers' executor and not awaited, so the reconnect does not wait
            // for the file.
            asio::co_spawn(handlers_, write_storm_alert(env_.home, bot_.label, count), asio::detached);
            // Starting over means one alert per full threshold of events, not one for each event
            // after it.
            invalid_times_.clear();
        }
        // Heartbeats and frames wait during this sleep, which does not matter because the
        // connection is given up right after it.
        co_await sleep(invalid_session_wait());
        co_return resumable ? Outcome::Resume : Outcome::Fresh;
    }

    std::chrono::milliseconds invalid_session_wait() {
        if (env_.clock.invalid_session_wait) return env_.clock.invalid_session_wait();
        std::uniform_int_distribution<int> extra(0, 3999);
        // Gives 1000 to 4999 ms, both ends included, so bots that lost their sessions together do
        // not all come back at the same moment.
        return std::chrono::milliseconds(1000 + extra(rng_));
    }

    asio::awaitable<void> sleep(SteadyClock::duration nominal) {
        // Cancelling the timer ends only a wait already begun. Without this check, a sleep started
        // after the stop would run its full length.
        if (stopped_) co_return;
        sleeper_.expires_after(env_.clock.real(nominal));
        // A cancelled wait returns like an expired one, so callers look at stopped_ afterwards.
        co_await sleeper_.async_wait(asio::as_tuple(asio::use_awaitable));
    }

    asio::awaitable<void> report(bool connected, std::optional<std::string> error) {
        if (env_.report_status) co_await env_.report_status(bot_.label, connected, std::move(error));
    }

    BotSession bot_;
    GatewayEnv env_;
    asio::any_io_executor strand_;
    asio::any_io_executor handlers_;
    asio::steady_timer sleeper_;
    std::shared_ptr<Link> link_;
    bool stopped_ = false;
    std::mt19937 rng_{std::random_device{}()};

    // The id and last_seq_ are the session's place at Discord. They survive reconnects and are
    // dropped when the session cannot be resumed.
    std::optional<std::string> session_id_;
    std::optional<std::string> resume_url_;
    std::optional<std::uint64_t> last_seq_;
    bots::WarnLimiter warnings_;
    // Failures since the last accepted connection. It sets the delay in back_off and, at
    // MAX_FAILED_ATTEMPTS, stops the bot.
    std::uint32_t failed_ = 0;
    std::uint32_t quick_ends_ = 0;
    std::uint32_t streak_ = 0;
    // Times of recent op 9 events, oldest first, so expired ones are removed from the front.
    std::deque<std::chrono::system_clock::time_point> invalid_times_;
};

}  // namespace

// Turns a nominal duration into the time really waited: at speed 60, a nominal minute takes one
// second. Durations of this session go through here before they reach a timer.
SteadyClock::duration GatewayClock::real(SteadyClock::duration nominal) const {
    // At normal speed the value is returned exactly, without the detour through floating point.
    if (speed == 1.0) return nominal;
    return std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double, std::nano>(
        static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(nominal).count()) / speed));
}

// The reverse of real, used for log texts: one real second at speed 60 is shown as 60.
double GatewayClock::nominal_seconds(SteadyClock::duration real) const {
    return std::chrono::duration<double>(real).count() * speed;
}

// Returns when the session has ended, by a stop or by giving up. The session gets a strand of its
// own, while the plain executor is passed on for work that must not hold up the strand.
asio::awaitable<void> gateway_loop(BotSession bot, GatewayEnv env, std::stop_token stop) {
    auto handlers = co_await asio::this_coro::executor;
    auto strand = asio::make_strand(handlers);
    auto session = std::make_shared<Session>(std::move(bot), std::move(env), strand, handlers);
    co_await asio::co_spawn(strand, session->run(std::move(stop)), asio::use_awaitable);
}

}  // namespace vellomar::gateway::bots::discord
