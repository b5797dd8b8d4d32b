/*
 * Runs the gateway session loop against a scripted WebSocket server and a REST fake, and judges it
 * from outside by its frames, log lines, reported statuses and audit file. Bot assembles the
 * session and spawns the loop on the runtime; each new connection plays the next script, with the
 * last one repeating. Scripts and callbacks run on runtime threads, so what they record is kept
 * behind a mutex or in atomics. Most tests wait for the loop to end, usually through a closing
 * code that stops the bot, before they check. Servers are declared before Bot, whose destructor
 * stops the loop while they still exist.
 */
#include "gateway/bots/discord/session.hpp"

#include "core/log.hpp"
#include "core/record_io.hpp"
#include "gateway/bots/warn_limiter.hpp"
#include "core/runtime.hpp"
#include "core/utf8.hpp"
#include "fakes/discord_gateway_fake.hpp"
#include "gateway_discord/rest_fake.hpp"
#include "support/temp_home.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

namespace {

namespace asio = boost::asio;
namespace fake = vellomar::test::discord_fake;
using namespace vellomar::gateway::bots::discord;
using namespace std::chrono_literals;
using vellomar::core::Runtime;
using vellomar::test::RestCall;
using vellomar::test::RestFake;
using vellomar::test::RestReply;
using vellomar::test::WsFakeServer;
using vellomar::test::WsPeer;
using vellomar::test::WsScript;
using nlohmann::json;

// A thousand nominal seconds pass in one real second: a 41.25 s heartbeat comes after 41 ms.
constexpr double SPEED = 1000.0;
// The word in the middle is what the first test searches the log for, to show that the token does
// not leak into it.
const std::string TOKEN = "tok-SECRET-123";
// A heartbeat interval that no scripted connection lives to see (an hour and a half of real time),
// for the cases about something else.
constexpr std::uint64_t QUIET = 5'000'000'000;

// One call of report_status. A report without an error is stored with an empty string.
struct Status {
    bool connected;
    std::string error;
};

// Runs one session and collects what it reports. An instance is good for a single start(): once
// stop() has been called the stop source stays triggered, and a later session would be told to end
// at once.
class Bot {
public:
    explicit Bot(Runtime& rt) : rt_(rt) {
        // The debug filter stands for as long as this object lives. The destructor puts back a
        // default-built filter, not whichever one was set before.
        vellomar::log::set_filter(*vellomar::log::Filter::parse("debug"));
        // The permits are made here rather than in env(), so that a test can read in_use() and
        // waiting() on the same object the loop works with.
        permits = HandlerPermits::make(rt.io().get_executor());
    }
    // The loop has to end before the members go, because the callbacks made in env() hold this
    // object's address.
    ~Bot() {
        stop();
        vellomar::log::set_filter(vellomar::log::Filter{});
    }

    // The speed and on_message are copied here, so a test has to set them before start(). The
    // clock callback goes through the member at each call instead, from a runtime thread, so it
    // too should be in place before the loop runs.
    GatewayEnv env(const WsFakeServer& gw) {
        GatewayEnv e;
        e.report_status = [this](const std::string& label, bool connected, std::optional<std::string> error) -> asio::awaitable<void> {
            EXPECT_EQ(label, "discord:ada");
            // Reports arrive on runtime threads while the test thread may be reading the list.
            std::lock_guard lock(mu_);
            statuses_.push_back({connected, error.value_or("")});
            co_return;
        };
        e.permits = permits;
        e.home = home.path();
        e.ws_options.extra_ca_pem = gw.ca_pem();
        e.clock.speed = speed;
        e.clock.invalid_session_wait = [] { return 1000ms; };
        e.clock.utc_now = [this] { return utc_now(); };
        e.on_message = on_message;
        return e;
    }

    // An empty gateway_url means the fake's own address with the version and encoding query. The
    // failed-connect tests pass an address where nothing listens; the server is still needed then,
    // as env() takes the CA certificate from it.
    void start(const WsFakeServer& gw, const RestFake& rest, std::string gateway_url = {}) {
        BotSession b;
        b.token = TOKEN;
        b.bot_user_id = "1";
        b.application_id = "2";
        b.gateway_url = gateway_url.empty() ? gw.url() + "/?v=10&encoding=json" : gateway_url;
        b.label = "discord:ada";
        b.agent_name = "ada";
        vellomar::net::HttpClientOptions o;
        o.proxy = vellomar::net::HttpProxySettings{};
        b.http = std::make_shared<vellomar::net::HttpClient>(o);
        b.api_base = rest.api_base();
        // The completion handler shares the promise and fulfils it whether the loop returned or
        // threw. An exception therefore shows up as a test failure and not as a wait that runs
        // out.
        auto done = std::make_shared<std::promise<void>>();
        finished_ = done->get_future();
        asio::co_spawn(rt_.io(), gateway_loop(std::move(b), env(gw), stop_.get_token()), [done](std::exception_ptr e) {
            if (e) ADD_FAILURE() << "gateway_loop threw";
            done->set_value();
        });
    }

    // True when the session ended by itself within the time.
    bool ends_within(std::chrono::milliseconds t) { return finished_.wait_for(t) == std::future_status::ready; }
    // Does nothing when no session was started or an earlier stop has cleared the future, so the
    // destructor can call it after a test has. A session that ended by itself passes the wait
    // immediately.
    void stop() {
        if (!finished_.valid()) return;
        stop_.request_stop();
        EXPECT_TRUE(ends_within(30s)) << "the session did not end after the stop";
        finished_ = {};
    }

    std::vector<Status> statuses() const {
        std::lock_guard lock(mu_);
        return statuses_;
    }
    // With no report yet this gives a disconnected status with an empty error, so a comparison
    // with an expected text fails cleanly instead of reading an empty vector.
    Status last_status() const {
        std::lock_guard lock(mu_);
        return statuses_.empty() ? Status{} : statuses_.back();
    }
    bool logged(std::string_view text) const { return logs.contains(text); }
    std::size_t count_logged(std::string_view text) const {
        std::size_t n = 0;
        for (const auto& l : logs.lines()) n += l.find(text) != std::string::npos;
        return n;
    }
    template <class Pred>
    bool eventually(Pred pred, std::chrono::milliseconds t = 30s) {
        const auto until = std::chrono::steady_clock::now() + t;
        while (std::chrono::steady_clock::now() < until) {
            if (pred()) return true;
            std::this_thread::sleep_for(2ms);
        }
        return pred();
    }

    std::function<std::chrono::system_clock::time_point()> utc_now = [] { return std::chrono::system_clock::now(); };
    std::function<asio::awaitable<void>(EventData)> on_message;
    std::shared_ptr<HandlerPermits> permits;
    double speed = SPEED;
    vellomar::test::TempHome home;
    vellomar::log::Capture logs;

private:
    Runtime& rt_;
    std::stop_source stop_;
    std::future<void> finished_;
    // Guards statuses_ alone; the other members are set up before the loop starts or used from the
    // test thread.
    mutable std::mutex mu_;
    std::vector<Status> statuses_;
};

// The answer to a RESUME, without a sequence number of its own.
const std::string RESUMED = R"({"op":0,"t":"RESUMED","d":{}})";

// What each connection's script saw, for the test thread to check afterwards.
struct Seen {
    // Scripts add from runtime threads, so the lock is needed. Entry i of targets and entry i of
    // frames belong to the same moment.
    std::mutex mu;
    std::vector<std::string> targets;
    std::vector<json> frames;

    // A frame that did not come is stored as json null. The indexes stay aligned, and the later
    // comparison fails on that entry instead of on a neighbour.
    void add(const std::string& target, std::optional<json> frame) {
        std::lock_guard lock(mu);
        targets.push_back(target);
        frames.push_back(frame.value_or(json()));
    }
};

TEST(DiscordGateway, IdentifiesHeartbeatsDetectsZombiesResumesAndStartsAfreshAfter4009) {
    Runtime rt(2);
    Seen seen;
    // The address is known only once the server exists, so the scripts capture this string by
    // reference and it is filled in before the bot starts. Nothing reads it earlier.
    std::string resume_base;
    // Identify; the first heartbeat carries null, READY gives a session; the next heartbeat goes
    // unanswered.
    const std::string ack_with_seq = json{{"op", 11}, {"s", 42}}.dump();
    WsScript identify_then_zombie = [&](WsPeer& peer) -> asio::awaitable<void> {
        co_await peer.send(fake::hello(1000000));  // one real second: slack for a loaded machine
        auto identify = co_await fake::expect_op(peer, 2, 15s);
        seen.add(peer.target(), identify);
        // No numbered frame has been sent yet, so this beat must carry null. The frames after it
        // raise the number to 42 and then 43, and the second beat has to carry 43.
        auto first_beat = co_await fake::expect_op(peer, 1, 15s);
        seen.add(peer.target(), first_beat);
        co_await peer.send(fake::ack());
        co_await peer.send(ack_with_seq);  // `s` counts whatever the opcode
        co_await peer.send(fake::ready("sess-1", resume_base, 43));
        auto second_beat = co_await fake::expect_op(peer, 1, 15s);
        seen.add(peer.target(), second_beat);
        co_await peer.recv(5s);  // the bot gives up on this connection
    };
    // Resumed at the resume URL; then Discord closes with 4009.
    WsScript resume_then_4009 = [&](WsPeer& peer) -> asio::awaitable<void> {
        co_await peer.send(fake::hello(QUIET));
        auto resume = co_await fake::expect_op(peer, 6, 15s);
        seen.add(peer.target(), resume);
        co_await peer.send(fake::dispatch("RESUMED", json::object(), 44));
        co_await peer.close(4009, "Session timed out");
    };
    // A fresh identify; then 4014 stops the bot.
    WsScript fresh_then_4014 = [&](WsPeer& peer) -> asio::awaitable<void> {
        co_await peer.send(fake::hello(QUIET));
        auto identify = co_await fake::expect_op(peer, 2, 15s);
        seen.add(peer.target(), identify);
        co_await peer.close(4014, "Disallowed intent(s).");
    };
    // One script per connection, in order. The bot has to come back twice by itself for the third
    // script to run and end the test.
    WsFakeServer gw(rt.io(), {identify_then_zombie, resume_then_4009, fresh_then_4014});
    resume_base = gw.url() + "/resume";
    RestFake rest;
    Bot bot(rt);
    bot.start(gw, rest);
    ASSERT_TRUE(bot.ends_within(30s));

    std::lock_guard lock(seen.mu);
    // The first connection gives an identify and two heartbeats (0 to 2), the second a resume (3),
    // and the third an identify (4).
    ASSERT_EQ(seen.frames.size(), 5u);
    // Compared as text, so a field too many or too few in the identify body fails the test as
    // surely as a wrong value.
    EXPECT_EQ(seen.frames[0].dump(),
              R"({"d":{"intents":39425,"properties":{"browser":"vellomar","device":"vellomar","os":"linux"},"token":"tok-SECRET-123"},"op":2})");
    EXPECT_EQ(seen.frames[1], (json{{"op", 1}, {"d", nullptr}}));
    EXPECT_EQ(seen.frames[2], (json{{"op", 1}, {"d", 43}}));
    EXPECT_EQ(seen.targets[0], "/?v=10&encoding=json");
    // The resume address from READY had no query of its own; the session must add the version and
    // encoding before it connects there.
    EXPECT_EQ(seen.targets[3], "/resume/?v=10&encoding=json");
    EXPECT_EQ(seen.frames[3], (json{{"op", 6}, {"d", {{"token", TOKEN}, {"session_id", "sess-1"}, {"seq", 43}}}}));
    // The 4009 close ends the old session, so the fresh identify goes to the plain gateway address
    // and no longer to the resume one.
    EXPECT_EQ(seen.targets[4], "/?v=10&encoding=json");
    EXPECT_EQ(seen.frames[4]["op"], 2);

    EXPECT_TRUE(bot.logged("Discord [discord:ada] Gateway READY (session_id=sess-1, resume_url=true)"));
    EXPECT_TRUE(bot.logged("— zombied connection, reconnecting"));
    EXPECT_TRUE(bot.logged("Discord [discord:ada] sending RESUME (seq=43)"));
    EXPECT_TRUE(bot.logged("Discord [discord:ada] Gateway closed (code: Some(4009), reason: Session timed out)"));
    EXPECT_TRUE(bot.logged("Discord [discord:ada] disallowed intents (4014), stopping"));
    EXPECT_TRUE(bot.logged("Discord Gateway WebSocket connected (HTTP 101 Switching Protocols)"));
    // Accepted connections are replaced after a short wait, without the failure back-off or a
    // token check.
    EXPECT_FALSE(bot.logged("(attempt "));
    EXPECT_TRUE(rest.calls().empty());
    auto statuses = bot.statuses();
    // Connected is reported once for READY and once for RESUMED. The third connection is closed
    // before either, so it adds none.
    EXPECT_EQ(std::count_if(statuses.begin(), statuses.end(), [](const Status& s) { return s.connected; }), 2);
    EXPECT_EQ(bot.last_status().error, "disallowed intents — enable MESSAGE CONTENT INTENT in Discord Developer Portal");
    // Identify and resume frames both carry the token, and debug logging is on, so every captured
    // line is checked.
    for (const auto& line : bot.logs.lines()) EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
}

TEST(DiscordGateway, CloseCodesThatStopTheBot) {
    struct Case {
        std::uint16_t code;
        std::string line, status;
    };
    // Each of these codes is final: the loop ends by itself with a status text that tells the user
    // the cause, and the connection count of 1 shows that no reconnect was tried.
    for (const auto& c : {Case{4004, "authentication failed (4004), stopping", "authentication failed — update token via Dashboard"},
                          Case{4013, "invalid intents (4013), stopping", "invalid intents"},
                          Case{4014, "disallowed intents (4014), stopping",
                               "disallowed intents — enable MESSAGE CONTENT INTENT in Discord Developer Portal"}}) {
        // The runtime, server and bot are new for every code, so a log line from one case cannot
        // satisfy the next.
        Runtime rt(2);
        WsFakeServer gw(rt.io(), {[&](WsPeer& peer) -> asio::awaitable<void> {
            co_await peer.send(fake::hello(QUIET));
            co_await fake::expect_op(peer, 2, 15s);
            co_await peer.close(c.code, "bye");
        }});
        RestFake rest;
        Bot bot(rt);
        bot.start(gw, rest);
        ASSERT_TRUE(bot.ends_within(30s)) << c.code;
        EXPECT_TRUE(bot.logged(c.line)) << c.code;
        EXPECT_EQ(bot.last_status().error, c.status);
        EXPECT_EQ(gw.connections(), 1);
    }
}

TEST(DiscordGateway, InvalidSessionResumesOnlyWhenResumableAndStormAlertCountsTheWindow) {
    Runtime rt(2);
    Seen seen;
    std::string resume_base;
    // Builds a script that waits for the given opcode, grants a session and then invalidates it.
    // Both arguments are copied into the script because they are gone once this call returns; the
    // captured locals live until the test ends.
    auto invalid = [&](bool resumable, int expect_op) -> WsScript {
        return [&, resumable, expect_op](WsPeer& peer) -> asio::awaitable<void> {
            co_await peer.send(fake::hello(QUIET));
            seen.add(peer.target(), co_await fake::expect_op(peer, expect_op, 5s));
            co_await peer.send(fake::ready("sess-9", resume_base, 7));
            co_await peer.send(fake::invalid_session(resumable));
            co_await peer.recv(5s);
        };
    };
    // The opcode each script expects follows from the flag before it: after true comes a resume
    // (6), after false an identify (2). Five invalid sessions in all reach the alert threshold of
    // 5, and the sixth connection only serves to end the run.
    WsFakeServer gw(rt.io(), {invalid(true, 2), invalid(false, 6), invalid(false, 2), invalid(false, 2), invalid(false, 2),
                              [&](WsPeer& peer) -> asio::awaitable<void> {
                                  co_await peer.send(fake::hello(QUIET));
                                  seen.add(peer.target(), co_await fake::expect_op(peer, 2, 15s));
                                  co_await peer.close(4004);
                              }});
    resume_base = gw.url();
    RestFake rest;
    Bot bot(rt);
    bot.start(gw, rest);
    ASSERT_TRUE(bot.ends_within(30s));
    {
        std::lock_guard lock(seen.mu);
        ASSERT_EQ(seen.frames.size(), 6u);
        // After a resumable op 9 the session resumes; after a non-resumable one it identifies.
        EXPECT_EQ(seen.frames[1]["op"], 6);
        // READY was numbered 7 and no numbered frame is expected after it, so the resume must name
        // 7.
        EXPECT_EQ(seen.frames[1]["d"]["seq"], 7);
        EXPECT_EQ(seen.frames[2]["op"], 2);
    }
    EXPECT_TRUE(bot.logged("Discord [discord:ada] Gateway invalid session (resumable=true)"));
    EXPECT_TRUE(bot.logged("count_24h=5"));
    const auto audit = bot.home.path() / "security_audit.jsonl";
    // The audit file may appear after the loop has ended, so its existence is waited for rather
    // than checked once.
    ASSERT_TRUE(bot.eventually([&] { return std::filesystem::exists(audit); }));
    std::ifstream in(audit);
    std::vector<json> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(json::parse(l));
    // Exactly one entry: the first four invalid sessions stayed under the threshold and wrote
    // nothing.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["event_type"], "discord_invalid_session_storm");
    EXPECT_EQ(lines[0]["agent_id"], "discord:ada");
    EXPECT_EQ(lines[0]["severity"], "warning");
    EXPECT_EQ(lines[0]["details"]["count_24h"], 5);
    EXPECT_EQ(lines[0]["details"]["threshold"], 5);
    EXPECT_EQ(lines[0]["details"]["window_hours"], 24);
}

TEST(DiscordGateway, NoStormAlertWhenTheFirstInvalidSessionIsOlderThanADay) {
    Runtime rt(2);
    auto invalid = [](WsPeer& peer) -> asio::awaitable<void> {
        co_await peer.send(fake::hello(QUIET));
        co_await fake::expect_op(peer, 2, 15s);
        // This READY carries no session data. Each invalid session here is non-resumable in any
        // case, so all the connections are expected to identify.
        co_await peer.send(fake::dispatch("READY", json::object(), 1));
        co_await peer.send(fake::invalid_session(false));
        co_await peer.recv(5s);
    };
    WsFakeServer gw(rt.io(), {invalid, invalid, invalid, invalid, invalid, [](WsPeer& peer) -> asio::awaitable<void> {
                                  co_await peer.send(fake::hello(QUIET));
                                  co_await fake::expect_op(peer, 2, 15s);
                                  co_await peer.close(4004);
                              }});
    RestFake rest;
    Bot bot(rt);
    auto calls = std::make_shared<std::atomic<int>>(0);
    const auto base = std::chrono::system_clock::now();
    // The first reading of the clock gives base and the later ones lie 25 hours ahead. The first
    // invalid session thus falls out of the 24-hour window and the fifth counts only 4. The
    // counter is shared so that copies of this function keep one tally.
    bot.utc_now = [calls, base] { return (*calls)++ == 0 ? base : base + 25h; };
    bot.start(gw, rest);
    ASSERT_TRUE(bot.ends_within(30s));
    EXPECT_TRUE(bot.logged("count_24h=4"));
    EXPECT_FALSE(bot.logged("count_24h=5"));
    // A short grace period, so that an entry written late would still be there to fail the check
    // below.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(std::filesystem::exists(bot.home.path() / "security_audit.jsonl"));
}

TEST(DiscordGateway, FailedConnectsBackOffCheckTheTokenAndStopAfterTen) {
    Runtime rt(2);
    std::string dead_url;
    {
        // Destroying this server at the end of the scope frees its port, and the saved address
        // then refuses every connection.
        WsFakeServer gone(rt.io(), {[](WsPeer&) -> asio::awaitable<void> { co_return; }});
        dead_url = gone.url() + "/?v=10&encoding=json";
    }
    // The bot does not connect to this one, as dead_url takes its place; start() takes a server
    // argument for the certificate.
    WsFakeServer gw(rt.io(), {[](WsPeer&) -> asio::awaitable<void> { co_return; }});
    RestFake rest([](const RestCall&) { return RestReply{200, R"({"id":"1"})"}; });
    Bot bot(rt);
    bot.start(gw, rest, dead_url);
    ASSERT_TRUE(bot.ends_within(30s));
    // The wait doubles from 10 s and is capped at 60: 10, 20, 40, then 60 where doubling would
    // give 80. The log shows nominal seconds, which pass a thousand times faster here.
    for (auto [delay, attempt] : std::vector<std::pair<int, int>>{{10, 1}, {20, 2}, {40, 3}, {60, 4}, {60, 9}, {60, 10}})
        EXPECT_TRUE(bot.logged(fmt::format("Discord [discord:ada] reconnecting in {}s (attempt {}/10)", delay, attempt)))
            << attempt;
    EXPECT_TRUE(bot.logged("Discord [discord:ada] 10 consecutive failures, stopping bot"));
    EXPECT_EQ(bot.last_status().error, "stopped after 10 failures — check token");
    // The token is checked before every reconnect from the second on, ten failures in all.
    auto calls = rest.calls();
    EXPECT_EQ(calls.size(), 9u);
    for (const auto& c : calls) {
        EXPECT_EQ(c.target, "/api/v10/users/@me");
        EXPECT_EQ(c.header("authorization"), "Bot " + TOKEN);
    }
}

TEST(DiscordGateway, TokenCheckOutcomes) {
    // One outcome of the token check made between failed connects. All the listed lines must be
    // logged, and the status is the last one reported.
    struct Case {
        std::string name;
        std::vector<RestReply> replies;  // the last one repeats
        std::vector<std::string> lines;
        std::string status;
    };
    // A Retry-After of 1.2 is rounded up to 2 s. One that is not a number is ignored, and the wait
    // starts at 60 s and doubles: 120, 240, 480. The fifth 429 in a row stops the bot instead of
    // waiting again, so no wait is listed for it.
    const std::vector<Case> cases = {
        {"401 stops", {{401, "{}"}}, {"Discord [discord:ada] token is invalid (401), stopping bot"}, "token invalid — update via Dashboard"},
        {"429 with retry-after",
         {{429, "{}", {{"Retry-After", "1.2"}}}},
         {"rate limited during token check (streak 1/5), waiting 2s (retry-after header: Some(1.2))",
          "rate limited during token check (streak 4/5), waiting 2s",
          "Discord [discord:ada] token-check rate-limited 5x — abandoning bot to avoid hammering Discord"},
         "rate-limited; bot stopped — try again later"},
        {"429 without a usable retry-after",
         {{429, "{}", {{"Retry-After", "soon"}}}},
         {"(streak 1/5), waiting 60s (retry-after header: None)", "(streak 2/5), waiting 120s", "(streak 3/5), waiting 240s",
          "(streak 4/5), waiting 480s"},
         "rate-limited; bot stopped — try again later"},
        // A 500 in between resets the streak, so five 429s in all do not stop the bot; the attempt
        // limit does.
        {"5xx resets the streak",
         {{429, "{}"}, {429, "{}"}, {429, "{}"}, {429, "{}"}, {500, "{}"}, {429, "{}"}, {200, "{}"}},
         {"(streak 4/5)", "10 consecutive failures, stopping bot"},
         "stopped after 10 failures — check token"},
    };
    for (const auto& c : cases) {
        Runtime rt(2);
        std::string dead_url;
        {
            WsFakeServer gone(rt.io(), {[](WsPeer&) -> asio::awaitable<void> { co_return; }});
            dead_url = gone.url() + "/?v=10&encoding=json";
        }
        WsFakeServer gw(rt.io(), {[](WsPeer&) -> asio::awaitable<void> { co_return; }});
        std::size_t n = 0;
        // One reply per token check. As the last one repeats, a row with a single reply describes
        // a server that keeps giving the same answer.
        RestFake rest([&](const RestCall&) { return c.replies[std::min(n++, c.replies.size() - 1)]; });
        Bot bot(rt);
        bot.start(gw, rest, dead_url);
        // The longest row waits 60 + 120 + 240 + 480 = 900 nominal seconds on rate limits, which
        // is under a second of real time.
        ASSERT_TRUE(bot.ends_within(15s)) << c.name;
        for (const auto& line : c.lines) EXPECT_TRUE(bot.logged(line)) << c.name << ": " << line;
        EXPECT_EQ(bot.last_status().error, c.status) << c.name;
    }
}

// Three connections share one session: the first is asked to reconnect, the second stays silent,
// and the third must still resume what the first was given.
TEST(DiscordGateway, StallWatchdogAndUnsafeResumeUrl) {
    Runtime rt(2);
    Seen seen;
    // READY names a resume URL that is not wss://, then Discord asks for a reconnect.
    WsScript ready_then_op7 = [&](WsPeer& peer) -> asio::awaitable<void> {
        co_await peer.send(fake::hello(QUIET));
        co_await fake::expect_op(peer, 2, 15s);
        co_await peer.send(fake::ready("sess-2", "ws://gateway.example.com", 3));
        co_await peer.send(fake::reconnect());
        co_await peer.recv(5s);
    };
    // No HELLO, no traffic at all: only the stall timer (82 s at the default interval) notices.
    WsScript silent = [&](WsPeer& peer) -> asio::awaitable<void> { co_await peer.recv(5s); };
    // Only this script records a frame, so the single entry checked below is the resume sent after
    // the silent connection.
    WsScript resume_then_4004 = [&](WsPeer& peer) -> asio::awaitable<void> {
        co_await peer.send(fake::hello(QUIET));
        auto resume = co_await fake::expect_op(peer, 6, 15s);
        seen.add(peer.target(), resume);
        co_await peer.close(4004);
    };
    WsFakeServer gw(rt.io(), {ready_then_op7, silent, resume_then_4004});
    RestFake rest;
    Bot bot(rt);
    bot.start(gw, rest);
    ASSERT_TRUE(bot.ends_within(30s));
    EXPECT_TRUE(bot.logged("Discord [discord:ada] Gateway requested reconnect (op 7)"));
    // 82 s nominal; a millisecond of scheduling is a nominal second here, so the figure varies.
    EXPECT_TRUE(bot.logged("Discord [discord:ada] gateway stall watchdog fired (no traffic for "));
    EXPECT_TRUE(bot.logged("(session_id=sess-2, resume_url=false)"));
    std::lock_guard lock(seen.mu);
    ASSERT_EQ(seen.frames.size(), 1u);
    // The resume URL was not wss://, so the session resumes at the gateway URL.
    EXPECT_EQ(seen.targets[0], "/?v=10&encoding=json");
    // The session outlives both the requested reconnect and a connection that did not even say
    // HELLO.
    EXPECT_EQ(seen.frames[0]["d"]["session_id"], "sess-2");
}

TEST(DiscordGateway, HandlersRunApartFromTheReadLoopUnderTenPermits) {
    // Declared before the runtime, so handlers still waiting when an assertion ends the test early
    // never outlive them.
    std::atomic<int> started{0};
    std::atomic<bool> release{false};
    std::atomic<int> beats{0};
    Runtime rt(4);
    // Frames are built here: g++ 12 cannot build initializer lists inside a coroutine body.
    std::vector<std::string> burst = {R"({"op":0,"t":"MESSAGE_CREATE","s":2})",  // no `d`: nothing happens
                                      fake::dispatch("MESSAGE_CREATE", {{"id", "9"}, {"channel_id", "../x"}}, 3)};
    // Twelve messages that pass the checks, two more than there are permits. The two frames before
    // them must not reach the handler: one has no data and the other a channel id that is not a
    // number.
    for (int i = 0; i < 12; ++i)
        burst.push_back(fake::dispatch("MESSAGE_CREATE", {{"id", std::to_string(100 + i)}, {"channel_id", "5"}}, 10 + i));
    burst.push_back(fake::dispatch("INTERACTION_CREATE", {{"id", "7"}, {"type", 5}, {"token", "t"}}, 30));
    burst.push_back(fake::dispatch("MESSAGE_UPDATE", json::object(), 31));
    std::string garbage;
    // 5000 bytes that are not JSON, to make the session log an excerpt. All the characters are two
    // bytes wide, so a careless cut could leave half of one.
    for (int i = 0; i < 2500; ++i) garbage += "é";
    burst.push_back(garbage);
    const std::string guild = fake::dispatch("GUILD_CREATE", {{"id", "77"}, {"name", "Den"}}, 32);
    // A capture of its own for the script to poll; bot.logs is created further down, after the
    // scripts.
    vellomar::log::Capture seen;
    // The burst goes on a connection without heartbeats, which a loaded machine could not answer
    // while it reads the burst; once every permit is taken Discord asks for a reconnect.
    WsScript burst_then_reconnect = [&](WsPeer& peer) -> asio::awaitable<void> {
        co_await peer.send(fake::hello(QUIET));
        co_await fake::expect_op(peer, 2, 60s);
        co_await peer.send(fake::ready("s", "", 1));
        for (const auto& frame : burst) co_await peer.send(frame);
        // Two bytes that are not UTF-8 must be logged and skipped without ending the connection.
        // The binary frame after them holds valid JSON and has to be handled just like a text
        // frame.
        co_await peer.send_binary("\xff\xfe");
        co_await peer.send_binary(guild);
        asio::steady_timer pause(co_await asio::this_coro::executor);
        // The guild frame was sent last, so its log line shows that the whole burst has been read.
        // The deadline lets a broken session fail the assertions instead of hanging here.
        for (const auto until = std::chrono::steady_clock::now() + 120s;
             !(started == 10 && seen.contains("Discord: joined guild")) && std::chrono::steady_clock::now() < until;) {
            pause.expires_after(5ms);
            co_await pause.async_wait(asio::use_awaitable);
        }
        co_await peer.send(fake::reconnect());
        co_await peer.recv(15s);
    };
    // Heartbeats go on while every permit is held, on the resumed connection. A loaded machine
    // can keep a beat's ACK back past the next beat (a third of a second here): the session then
    // resumes once more, and the beats go on there.
    WsScript beats_while_held = [&](WsPeer& peer) -> asio::awaitable<void> {
        co_await peer.send(fake::hello(300000));
        if (!co_await fake::expect_op(peer, 6, 60s)) co_return;
        co_await peer.send(RESUMED);
        // Each answered beat is counted while the handlers are still held. Once they are released,
        // 4004 ends the bot.
        while (!release) {
            auto beat = co_await fake::expect_op(peer, 1, 60s);
            if (!beat) co_return;
            ++beats;
            co_await peer.send(fake::ack());
        }
        co_await peer.close(4004);
    };
    // Connections after the second play the last script again, which is what lets a further resume
    // carry on with the beats.
    WsFakeServer gw(rt.io(), {burst_then_reconnect, beats_while_held});
    RestFake rest;
    Bot bot(rt);
    // Every handler keeps its permit until release is set, so started stops at the number of
    // permits.
    bot.on_message = [&](EventData) -> asio::awaitable<void> {
        ++started;
        asio::steady_timer t(co_await asio::this_coro::executor);
        while (!release) {
            t.expires_after(1ms);
            co_await t.async_wait(asio::use_awaitable);
        }
    };
    bot.start(gw, rest);
    ASSERT_TRUE(bot.eventually([&] { return started == 10 && beats >= 2; }, 120s));
    // Gives an eleventh handler time to start if the limit did not hold; the counts are read only
    // afterwards.
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(started, 10);
    EXPECT_EQ(bot.permits->in_use(), 10u);
    EXPECT_EQ(bot.permits->waiting(), 3u);  // two messages and the interaction
    release = true;
    // Twelve and not thirteen: the waiting interaction gets its permit too, but it is logged as
    // unhandled and does not come through on_message.
    ASSERT_TRUE(bot.eventually([&] { return started == 12; }, 120s));
    ASSERT_TRUE(bot.ends_within(120s));

    EXPECT_TRUE(bot.logged("Discord [discord:ada] dropped MESSAGE_CREATE: `channel_id` is not a snowflake"));
    EXPECT_TRUE(bot.logged("Discord: unhandled interaction type 5"));
    EXPECT_TRUE(bot.logged("Discord event: MESSAGE_UPDATE"));
    EXPECT_TRUE(bot.logged("Discord Gateway: received non-UTF8 binary frame (2 bytes)"));
    EXPECT_TRUE(bot.logged("Discord: joined guild 'Den' (77)"));
    bool excerpt_ok = false;
    // The excerpt begins 18 characters after the match, the length of the marker, and ends at the
    // last bracket. It must fill 200 bytes, here 100 two-byte characters, and still be valid
    // UTF-8.
    for (const auto& l : bot.logs.lines()) {
        auto at = l.find("(first 200 chars: ");
        if (at == std::string::npos) continue;
        auto excerpt = l.substr(at + 18);
        excerpt = excerpt.substr(0, excerpt.rfind(')'));
        excerpt_ok = excerpt.size() == 200 && vellomar::core::is_valid_utf8(excerpt);
    }
    EXPECT_TRUE(excerpt_ok);
}

// Once `handed_on` says the messages sent so far are through, Discord asks for a reconnect: the
// RESUME that follows names the session's place, read off the frames before them.
asio::awaitable<void> reconnect_once(WsPeer& peer, std::function<bool()> handed_on) {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    // After two minutes the reconnect is sent anyway, so a message that is not handed on leads to
    // failed checks and not to a stuck script.
    for (const auto until = std::chrono::steady_clock::now() + 120s; !handed_on() && std::chrono::steady_clock::now() < until;) {
        pause.expires_after(5ms);
        co_await pause.async_wait(asio::use_awaitable);
    }
    co_await peer.send(fake::reconnect());
    co_await peer.recv(15s);
}

TEST(DiscordGateway, TheSequenceNeverMovesBackAndFramesPastDiscordsBoundsAreRefused) {
    Runtime rt(2);
    std::mutex mu;
    std::vector<std::string> handed;
    std::vector<json> resumed_at;
    // The content alone is 1,100,000 bytes, which makes the frame too large whatever the length of
    // its other fields. The numbers 7, 8 and 9 on the three refused frames rise, while the
    // acceptable one after them steps back to 4.
    const std::string oversize = fake::dispatch("MESSAGE_CREATE", {{"id", "102"}, {"channel_id", "5"}, {"content", std::string(1100000, 'x')}}, 7);
    const std::string long_content =
        fake::dispatch("MESSAGE_CREATE", {{"id", "103"}, {"channel_id", "5"}, {"content", std::string(4001, 'y')}}, 8);
    // Eleven attachments are enough to have the message dropped.
    json many = json::array();
    for (int i = 0; i < 11; ++i) many.push_back({{"id", std::to_string(i)}, {"url", "https://cdn.example/x"}});
    const std::string many_attachments = fake::dispatch("MESSAGE_CREATE", {{"id", "104"}, {"channel_id", "5"}, {"attachments", many}}, 9);
    // Exactly 4000 characters must pass, where 4001 in the message above must not.
    const std::string at_bounds = fake::dispatch("MESSAGE_CREATE", {{"id", "105"}, {"channel_id", "5"}, {"content", std::string(4000, 'z')}}, 4);
    // The same message twice, the second with an older number, as a replay would send it.
    const std::string first = fake::dispatch("MESSAGE_CREATE", {{"id", "100"}, {"channel_id", "5"}, {"content", "a"}}, 6);
    const std::string replayed = fake::dispatch("MESSAGE_CREATE", {{"id", "100"}, {"channel_id", "5"}, {"content", "a"}}, 3);
    // Makes a condition for reconnect_once. The count is copied into it, and the lock is needed
    // because the handler fills the list on a runtime thread.
    auto handed_at_least = [&](std::size_t n) {
        return [&, n] {
            std::lock_guard lock(mu);
            return handed.size() >= n;
        };
    };
    // A missing resume is recorded as null, so it shows up in the comparison below instead of
    // shortening the list.
    auto record_resume = [&](const std::optional<json>& resume) {
        std::lock_guard lock(mu);
        resumed_at.push_back(resume ? (*resume)["d"]["seq"] : json());
    };
    // No heartbeats: the session's place is read off its RESUMEs, which the order of the frames
    // alone decides, whatever the machine's load.
    WsScript replay = [&](WsPeer& peer) -> asio::awaitable<void> {
        co_await peer.send(fake::hello(QUIET));
        co_await fake::expect_op(peer, 2, 60s);
        co_await peer.send(fake::ready("s", "", 1));
        co_await peer.send(first);
        co_await peer.send(replayed);
        co_await reconnect_once(peer, handed_at_least(2));
    };
    WsScript past_bounds = [&](WsPeer& peer) -> asio::awaitable<void> {
        co_await peer.send(fake::hello(QUIET));
        record_resume(co_await fake::expect_op(peer, 6, 60s));
        co_await peer.send(RESUMED);
        co_await peer.send(oversize);
        co_await peer.send(long_content);
        co_await peer.send(many_attachments);
        co_await peer.send(at_bounds);
        // Two messages came through on the first connection, so the third can only be the one at
        // the bounds. It was sent last, which means the refused frames before it have been read as
        // well.
        co_await reconnect_once(peer, handed_at_least(3));
    };
    WsScript last = [&](WsPeer& peer) -> asio::awaitable<void> {
        co_await peer.send(fake::hello(QUIET));
        record_resume(co_await fake::expect_op(peer, 6, 60s));
        co_await peer.close(4004);
    };
    WsFakeServer gw(rt.io(), {replay, past_bounds, last});
    RestFake rest;
    Bot bot(rt);
    // Real time: the minute in which a second drop of a kind is held back holds, however slowly
    // the frames are read.
    bot.speed = 1.0;
    // The lock is released before the coroutine could suspend, since nothing is awaited while it
    // is held. The id is read without a check because every message sent in this test has one.
    bot.on_message = [&](EventData d) -> asio::awaitable<void> {
        std::lock_guard lock(mu);
        handed.push_back(vellomar::core::record::find(*d, "id")->text);
        co_return;
    };
    bot.start(gw, rest);
    ASSERT_TRUE(bot.ends_within(180s));
    std::lock_guard lock(mu);
    // The older numbers that came last (3, then 4) did not move the place back.
    EXPECT_EQ(resumed_at, (std::vector<json>{6, 9}));
    // The session hands on both copies (telling them apart is the intake's); what is past
    // Discord's bounds goes no further.
    std::sort(handed.begin(), handed.end());
    EXPECT_EQ(handed, (std::vector<std::string>{"100", "100", "105"}));
    // Only the leading digits are matched: the content is 1,100,000 bytes and the fields around it
    // add less than a thousand.
    EXPECT_TRUE(bot.logged("Discord [discord:ada] refused a 1100"));
    EXPECT_TRUE(bot.logged("Discord [discord:ada] dropped MESSAGE_CREATE: content of 4001 characters (limit 4000)"));
    // The next drop of the same kind within the minute is held back, not logged.
    EXPECT_FALSE(bot.logged("11 attachments"));
}

TEST(DiscordGateway, QuickReconnectsBackOffAndAMinuteUpStartsTheWaitAgain) {
    Runtime rt(2);
    std::atomic<int> served{0};
    const std::string ready = fake::ready("s", "", 1);
    const std::string resumed = fake::dispatch("RESUMED", json::object(), 2);
    // Each connection is accepted and at once asked to reconnect; the fifth stays up past a
    // (nominal) minute first.
    WsScript quick = [&](WsPeer& peer) -> asio::awaitable<void> {
        // One script serves every connection, and the running number tells it which part to play:
        // identify on the first, resume on the later ones.
        const int n = ++served;
        co_await peer.send(fake::hello(QUIET));
        co_await fake::expect_op(peer, n == 1 ? 2 : 6, 15s);
        co_await peer.send(n == 1 ? ready : resumed);
        // The bot has nothing to send, so this holds the connection for 4 real seconds. At a speed
        // of 20 that is 80 nominal seconds, past the minute that resets the wait.
        if (n == 5) co_await peer.recv(4s);
        // The sixth connection gets a dispatch without a type, which the session has to survive,
        // and then the close that ends the run.
        co_await peer.send(n == 6 ? R"({"op":0})" : fake::reconnect());
        if (n == 6) co_await peer.close(4004);
        else co_await peer.recv(5s);
    };
    WsFakeServer gw(rt.io(), {quick});
    RestFake rest;
    Bot bot(rt);
    // A nominal minute is three real seconds here; the quick connections end well within it.
    bot.speed = 20.0;
    bot.start(gw, rest);
    ASSERT_TRUE(bot.ends_within(60s));
    std::vector<std::string> waits;
    // Keeps what follows the 38 characters of the marker, so a wait with an attempt count behind
    // it would not match the plain values below.
    for (const auto& line : bot.logs.lines())
        if (auto at = line.find("Discord [discord:ada] reconnecting in "); at != std::string::npos) waits.push_back(line.substr(at + 38));
    // The first four connections are short, so the wait doubles from 1 to 8 s. The fifth stayed up
    // long enough to bring it back to 1, and the sixth stops the bot without another wait.
    EXPECT_EQ(waits, (std::vector<std::string>{"1s", "2s", "4s", "8s", "1s"}));
    EXPECT_FALSE(bot.logged("(attempt "));
}

TEST(DiscordWarnings, RepeatsOfAKindAreHeldBackAndCounted) {
    // Within the hour only the first warning of a kind gets through, so four of the five parse
    // lines are held. The other kind is tracked apart and passes at once.
    vellomar::gateway::bots::WarnLimiter held(std::chrono::hours(1));
    std::vector<std::string> out;
    for (int i = 0; i < 5; ++i)
        if (auto line = held.pass("parse", fmt::format("bad frame {}", i))) out.push_back(*line);
    if (auto line = held.pass("closed", "closed")) out.push_back(*line);
    EXPECT_EQ(out, (std::vector<std::string>{"bad frame 0", "closed"}));

    // A window of zero holds nothing back, even for two warnings of one kind in immediate
    // succession.
    vellomar::gateway::bots::WarnLimiter open(std::chrono::nanoseconds(0));
    EXPECT_EQ(open.pass("parse", "a"), "a");
    EXPECT_EQ(open.pass("parse", "b"), "b");
}

}  // namespace
