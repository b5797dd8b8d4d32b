#include "gateway/bots/webchat/webchat.hpp"

#include "agent/agent_registry.hpp"
#include "agent/fixtures.hpp"
#include "auth/db.hpp"
#include "auth/jwt.hpp"
#include "gateway/bots/webchat/chat_message.hpp"
#include "gateway/chat/chat_commands.hpp"
#include "gateway/chat/session.hpp"
#include "stores/cost_telemetry.hpp"
#include "core/toml.hpp"
#include "gateway/channel_reply/reply_turn.hpp"
#include "security/circuit_breaker.hpp"
#include "security/failsafe.hpp"
#include "gateway/runner/running_turns.hpp"
#include "net/test_client.hpp"
#include "net/test_server.hpp"
#include "support/temp_home.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "gateway/channels/webchat_sender.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <thread>

using namespace vellomar;
using namespace vellomar::gateway;
using namespace vellomar::gateway::bots::webchat;
using nlohmann::json;
using testnet::WsClient;
using testnet::WsMessage;

namespace {

struct Turn {
    std::string text, session, user;
    std::optional<std::string> agent;
    std::shared_ptr<const agent::AgentRegistry> agents;  // what the web chat handed the turn
};

// A web chat served on 127.0.0.1 with a pipeline that records each turn and answers
// "echo: <text>" after `delay`.
struct ChatRig {
    // Guards turns: the reply coroutine appends while the server runs, and the test thread reads
    // through seen().
    std::mutex mu;
    std::vector<Turn> turns;
    // Read by each turn after its progress report. It has no lock, so the tests set it only before
    // connecting or after the last expected answer has been read, when no turn is running.
    std::chrono::milliseconds delay{0};
    // The turn asks the breaker as the reply turn does when it takes the message.
    bool gate_at_take = false;
    // The command context built in the constructor holds this same object, so get_level() here
    // shows what a stop or resume word did, and a level forced here is what the chat then meets.
    std::shared_ptr<security::FailsafeManager> failsafe = std::make_shared<security::FailsafeManager>(security::FailsafeConfig{});
    std::shared_ptr<gateway::runner::RunningTurns> running = gateway::runner::RunningTurns::create();
    // Gated turns and direct test calls use this registry. A test whose adjust function puts
    // another registry into the command context separates the two, and this one then no longer
    // shows what the chat counts.
    std::shared_ptr<security::CircuitBreakerRegistry> breakers =
        std::make_shared<security::CircuitBreakerRegistry>(security::CircuitBreakerConfig{});
    std::shared_ptr<WebChatState> state;
    // Declared last so that it is destroyed first: members go in reverse order, and the server has
    // to stop before the state, the turns and the mutex that the reply coroutine reaches through
    // its captured this.
    std::unique_ptr<testnet::ServerHarness> server;

    explicit ChatRig(WebChatLimits limits = {}, std::shared_ptr<const agent::AgentRegistry> registry = nullptr,
                     std::function<void(WebChatDeps&)> adjust = nullptr) {
        WebChatDeps deps;
        deps.registry = std::move(registry);
        // Stands in for the reply pipeline. It captures this, so the rig must stay in place as
        // long as turns can run. The parameters are taken by value, which keeps them in the
        // coroutine's frame across every co_await. The texts "until stopped", "slow to stop",
        // "confirm" and "silence" select special endings; other text is echoed.
        deps.reply = [this](std::string text, std::string session, std::string user, model::ProgressCallback progress,
                            std::optional<std::string> agent,
                            std::shared_ptr<const agent::AgentRegistry> agents) -> boost::asio::awaitable<std::string> {
            {
                // The inner block ends the lock before the coroutine can suspend; holding a mutex
                // across a co_await would block seen() for the whole wait. The turn is recorded
                // before the gate, so one that the breaker then ends is still listed.
                std::lock_guard lock(mu);
                turns.push_back({text, session, user, agent, std::move(agents)});
            }
            if (gate_at_take) {
                // Both refusing kinds end the turn with the breaker's notice as its ordinary
                // answer, before any progress report. Other kinds fall through to the normal path.
                const auto kind = breakers->check_inbound(session, text).kind;
                if (kind == security::BreakerDecision::Kind::Deny || kind == security::BreakerDecision::Kind::Trip)
                    co_return channel_reply::breaker_notice(*breakers, session);
            }
            // Sent once at the start, before any delay. Tests that need a running turn wait for
            // this frame and only then send their next word.
            if (progress) (*progress)(model::ProgressEvent::tool_use("Read", "/tmp/a.txt"));
            if (delay.count() > 0) {
                boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, delay);
                co_await t.async_wait(boost::asio::use_awaitable);
            }
            if (text == "until stopped" || text == "slow to stop") {
                // A long turn that, like the reply pipeline's, ends with nothing once its chat is
                // stopped; the slow one takes a while to end after the stop, as a pooled session's
                // interrupt does under load.
                auto entry = running->hold_chat(session);
                boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
                // 6000 waits of 10 ms bound the turn at about 60 seconds, so one that is never
                // stopped ends with "the late answer" instead of hanging. The bound must stay
                // above the 30 seconds for which APlaceIsTheOpenSocketsNotItsTurns may try to
                // reconnect while it expects such turns to be running.
                for (int i = 0; i < 6000 && !entry->stopped(); ++i) {
                    t.expires_after(std::chrono::milliseconds(10));
                    co_await t.async_wait(boost::asio::use_awaitable);
                }
                if (text == "slow to stop" && entry->stopped()) {
                    // Half a second is the window in which a test can send further messages to a
                    // chat that is already stopped but whose turn has not yet returned.
                    t.expires_after(std::chrono::milliseconds(500));
                    co_await t.async_wait(boost::asio::use_awaitable);
                }
                co_return entry->stopped() ? std::string() : std::string("the late answer");
            }
            if (text == "confirm") {
                // A computer-use question of this session, as the reply turn would ask it.
                channels::WebChatSender sender(session, state->hub()->sink_for(session), state->deps().confirmations);
                auto answer = co_await sender.request_confirmation("go on?", std::nullopt, 60);
                // A missing answer and an explicit no both give "answered no"; only a present,
                // true value gives yes.
                co_return answer && *answer ? std::string("answered yes") : std::string("answered no");
            }
            co_return text == "silence" ? std::string("  \n") : "echo: " + text;
        };
        auto commands = std::make_shared<chat::CommandContext>();
        commands->channel_status = [] { return std::vector<chat::ChannelLink>{}; };
        commands->failsafe = failsafe;
        running->follow(failsafe);
        commands->running_turns = running;
        commands->breakers = breakers;
        deps.commands = commands;
        // Built from the same secret as test_jwt() and the local configurations in later tests.
        // They have to change together, or tokens issued there would no longer verify here.
        deps.jwt = std::make_shared<const auth::JwtConfig>(*auth::JwtConfig::from_secret(std::string(48, 'k')));
        // Runs after every default is in place and before the state takes the dependencies, so a
        // test can replace a single one, or copy the command context and alter the copy.
        if (adjust) adjust(deps);
        // Order matters from here: the router needs the state's handler, and the server accepts
        // sockets as soon as it exists, so it comes last.
        state = WebChatState::create(std::move(deps), limits);
        net::Router router;
        router.websocket(std::string(CHAT_PATH), state->handler());
        server = std::make_unique<testnet::ServerHarness>(std::move(router));
    }
    std::uint16_t port() const { return server->port(); }
    std::vector<Turn> seen() {
        // Returns a copy made under the lock, so the caller can look through it while further
        // turns are being recorded.
        std::lock_guard lock(mu);
        return turns;
    }
    // The texts the agent was asked, in order.
    std::vector<std::string> asked() {
        std::vector<std::string> out;
        for (const auto& t : seen()) out.push_back(t.text);
        return out;
    }
};

json read_json(WsClient& c) {
    auto m = c.read_text();
    // A helper that returns a value cannot use ASSERT, which needs a void function. A wrong kind
    // of message is therefore recorded as a failure and null JSON returned, so the test goes on
    // and its own comparisons fail as well.
    EXPECT_EQ(m.kind, WsMessage::Text) << m.data;
    return m.kind == WsMessage::Text ? json::parse(m.data) : json();
}

std::string user_message(std::string content, std::optional<std::string> session = std::nullopt,
                         std::optional<std::string> agent = std::nullopt) {
    // Uses the real writer, so the tests send exactly the frames it produces. Without a session
    // the frame carries null, and the server then takes the socket's own session.
    return write_chat_message(UserMessage{std::move(content), std::move(session), std::move(agent)});
}

// The next frame that is not a progress report.
json read_answer(WsClient& c) {
    for (;;) {
        auto frame = read_json(c);
        // Error frames count as answers too. Null JSON from a closed socket has no "progress" type
        // either, so the loop ends there instead of spinning.
        if (frame["type"] != "progress") return frame;
    }
}

const auth::JwtConfig& test_jwt() {
    // Created once, on the first call, and kept until the program ends, so the returned reference
    // stays valid for every test.
    static const auto jwt = *auth::JwtConfig::from_secret(std::string(48, 'k'));
    return jwt;
}

std::string access_token(std::string id, auth::UserRole role = auth::UserRole::Employee) {
    // The id also serves as the name and the first part of the address. The binding list is empty,
    // so a user who is not an administrator is given no agent by this token.
    return *test_jwt().issue_access_token(auth::User{id, id + "@x.test", id, role}, {});
}

std::vector<std::pair<std::string, std::string>> bearer(const std::string& token) {
    return {{"Authorization", "Bearer " + token}};
}

// Admitted only to be told why it cannot stay: one error frame naming the limit, then the close.
std::string refusal(std::uint16_t port, std::vector<std::pair<std::string, std::string>> headers = {}) {
    // Even a refused socket must be upgraded first, because the reason travels in a frame. "not
    // upgraded" contains none of the phrases that callers search for, so a failure here also fails
    // their check.
    WsClient c;
    if (c.connect(port, std::string(CHAT_PATH), headers) != 101) return "not upgraded";
    auto frame = read_json(c);
    EXPECT_EQ(frame["type"], "error");
    EXPECT_EQ(frame["code"], "too_many_connections");
    WsMessage m;
    // Skips further text until something else arrives; that must be the close, not a read error.
    do m = c.read();
    while (m.kind == WsMessage::Text);
    EXPECT_EQ(m.kind, WsMessage::Closed);
    return frame.value("message", "");
}

// Connects until accepted: a closed connection's place is given back once its socket has gone.
std::unique_ptr<WsClient> connect_within(std::uint16_t port, std::chrono::milliseconds limit,
                                         std::vector<std::pair<std::string, std::string>> headers = {}) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto c = std::make_unique<WsClient>();
        // Status 101 alone proves nothing, since a socket over the limit is upgraded as well and
        // then gets an error frame. Only a first frame with session_info means that the place was
        // granted.
        if (c->connect(port, std::string(CHAT_PATH), headers) == 101 && c->read_text().data.find("session_info") != std::string::npos)
            return c;
        // Checked after the attempt, so at least one connection is tried however short the limit.
        // A refused client is dropped before the next one is made.
        if (std::chrono::steady_clock::now() > until) return nullptr;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// A connection that only records what the session sends, for admission paths a loopback test
// client cannot take.
struct RecordingConn final : net::WsConnection {
    explicit RecordingConn(net::RequestContext c) : ctx(std::move(c)) {}
    // Takes every frame in the order sent, whatever the overflow choice, and reports success even
    // after close(). The lock ends before the notification, so a woken answer() can take it at
    // once.
    bool send(std::string text, net::WsOverflow) override {
        {
            std::lock_guard lock(mu);
            sent.push_back(std::move(text));
        }
        changed.notify_all();
        return true;
    }
    // The last frame once one that is not a progress report has come: a turn answers beside the
    // socket's reading, after on_message has returned.
    json answer() {
        std::unique_lock lock(mu);
        // Looks only at the newest frame, so earlier progress reports need no removal. The wait
        // gives up the mutex, which lets send() append in the meantime.
        changed.wait(lock, [&] { return !sent.empty() && json::parse(sent.back())["type"] != "progress"; });
        return json::parse(sent.back());
    }
    void close() override { closed = true; }
    bool is_open() const override { return !closed; }
    const net::RequestContext& context() const override { return ctx; }
    // Drops the callback, so nothing scheduled through this connection ever runs; time limits have
    // to be tested with real sockets.
    void after(std::chrono::milliseconds, std::function<void()>) override {}
    net::RequestContext ctx;
    std::mutex mu;
    std::condition_variable changed;
    std::vector<std::string> sent;
    // Tests may set this directly. The connection then reports itself as not open although its
    // session has not been told through on_close().
    bool closed = false;
};

}  // namespace

TEST(WebChat, FirstFramesRepliesAndSessionChoice) {
    ChatRig rig;
    WsClient a;
    ASSERT_EQ(a.connect(rig.port(), std::string(CHAT_PATH)), 101);
    const auto info = read_json(a);
    EXPECT_EQ(info["type"], "session_info");
    EXPECT_EQ(a.pings, 0) << "session_info comes before the first ping";
    const std::string own = info["session_id"];
    const std::string prefix = "webchat:webchat:127.0.0.1:";
    ASSERT_TRUE(own.starts_with(prefix)) << own;
    // What follows the address must be 32 lowercase hex digits, and 32 digits of 4 bits each make
    // the 128 bits named below.
    const auto random_part = own.substr(prefix.size());
    EXPECT_EQ(random_part.size(), 32u) << "128 random bits";
    EXPECT_EQ(random_part.find_first_not_of("0123456789abcdef"), std::string::npos) << own;
    EXPECT_EQ(info["agent_name"], "Vellomar");
    EXPECT_EQ(info["agent_icon"], "🐾");

    a.send(user_message("hello"));
    const auto progress = read_json(a);
    EXPECT_EQ(progress["type"], "progress");
    // Compared with the event's own display text, so a change of its wording does not break this
    // test; only a frame that fails to carry it does.
    EXPECT_EQ(progress["content"], model::ProgressEvent::tool_use("Read", "/tmp/a.txt").to_display());
    const auto done = read_json(a);
    EXPECT_EQ(done["type"], "assistant_done");
    EXPECT_EQ(done["content"], "echo: hello");
    EXPECT_EQ(done["tokens_used"], stores::estimate_tokens("echo: hello"));
    // The first ping goes out at once, or, while the first message is handled, right after its
    // reply: by the second reply it has been read.
    a.send(user_message("again", own));
    EXPECT_EQ(read_answer(a)["content"], "echo: again");
    EXPECT_GE(a.pings, 1);

    // Another socket from the same address names only its own session: a's id, another channel's
    // or a made-up one is refused, never taken and never silently replaced.
    WsClient b;
    ASSERT_EQ(b.connect(rig.port(), std::string(CHAT_PATH)), 101);
    const std::string b_own = read_json(b)["session_id"];
    // prefix has the shape of a real id for this address with the random part cut off, so a check
    // of the beginning alone would let it through. Each refusal is read before the next request,
    // which ties it to the id that caused it.
    for (const auto& requested : {own, std::string("telegram:42"), std::string("webchat:webchat:10.0.0.9:abcdef12"),
                                  prefix, std::string()}) {
        b.send(user_message("x", requested));
        const auto refused = read_json(b);
        EXPECT_EQ(refused["type"], "error") << requested;
        EXPECT_EQ(refused["message"], "unknown session") << requested;
    }
    b.send(user_message("mine", b_own));
    EXPECT_EQ(read_answer(b)["content"], "echo: mine");
    const auto turns = rig.seen();
    // Two turns from a and one from b: none of the refused requests reached the reply function.
    // The first turn named no session and still carries a's own.
    ASSERT_EQ(turns.size(), 3u);
    EXPECT_EQ(turns[0].session, own);
    EXPECT_EQ(turns[1].session, own);
    EXPECT_EQ(turns[2].session, b_own);
    // The sender is the connection id the log lines carry; it holds nothing of the session id.
    EXPECT_TRUE(turns[0].user.starts_with("webchat:127.0.0.1:")) << turns[0].user;
    // The sender id ends in 8 characters after the address. The next check cuts off those 8 and
    // searches for them in the session id, since a sender id that appears in logs must not give
    // away part of it.
    EXPECT_EQ(turns[0].user.size(), std::string("webchat:127.0.0.1:").size() + 8);
    EXPECT_EQ(own.find(turns[0].user.substr(turns[0].user.size() - 8)), std::string::npos);
}

TEST(WebChat, ASignedInUserContinuesOwnSessionsFromAnotherSocketOnly) {
    ChatRig rig;
    const auto ann = access_token("ann"), bob = access_token("bob");
    WsClient first, second, other;
    ASSERT_EQ(first.connect(rig.port(), std::string(CHAT_PATH), bearer(ann)), 101);
    ASSERT_EQ(second.connect(rig.port(), std::string(CHAT_PATH), bearer(ann)), 101);
    ASSERT_EQ(other.connect(rig.port(), std::string(CHAT_PATH), bearer(bob)), 101);
    const std::string anns = read_json(first)["session_id"];
    // The greetings are read off and dropped; left unread, each would be taken for the answer to
    // the first message on its socket.
    read_json(second);
    read_json(other);
    second.send(user_message("same user", anns));
    EXPECT_EQ(read_answer(second)["content"], "echo: same user");
    other.send(user_message("another user", anns));
    EXPECT_EQ(read_json(other)["message"], "unknown session");
    const auto turns = rig.seen();
    // Only the same user's message became a turn, and it ran in the session of the first socket,
    // not in the one that the second socket was given on connecting.
    ASSERT_EQ(turns.size(), 1u);
    EXPECT_EQ(turns[0].session, anns);
}

TEST(WebChat, BadFramesAreAnsweredAndTheConnectionStays) {
    ChatRig rig;
    WsClient c;
    ASSERT_EQ(c.connect(rig.port(), std::string(CHAT_PATH)), 101);
    read_json(c);
    for (const char* text : {"not json", R"({"content":"x"})"}) {
        c.send(text);
        const auto e = read_json(c);
        EXPECT_EQ(e["type"], "error");
        EXPECT_TRUE(e["message"].get<std::string>().starts_with("Invalid message format: ")) << e;
    }
    // This frame is well formed but of a kind that only the server sends. It gets its own message,
    // distinct from the format error above.
    c.send(write_chat_message(SessionInfo{"s", "n", "i"}));
    EXPECT_EQ(read_json(c)["message"], "Only user_message is accepted from client");
    // A binary message gets no frame at all: the next answer read below has to be the one for
    // "silence", and an error sent for these bytes would be read in its place.
    c.send_binary("\x01\x02");
    // A blank reply still ends the turn, with a text the user sees.
    c.send(user_message("silence"));
    const auto silent = read_answer(c);
    EXPECT_EQ(silent["type"], "assistant_done");
    EXPECT_NE(silent["content"].get<std::string>().find("no answer"), std::string::npos) << silent;
    c.send(user_message("/help"));
    const auto help = read_answer(c);
    EXPECT_EQ(help["type"], "assistant_done");
    // A command is answered without the agent, so it reports no tokens.
    EXPECT_EQ(help["tokens_used"], 0);
    EXPECT_EQ(help["content"], chat::help_text(chat::ChatKind::WebChat));
    // A slash word that is no known command is passed to the agent as ordinary text instead of
    // being refused.
    c.send(user_message("/nosuchcommand"));
    EXPECT_EQ(read_answer(c)["content"], "echo: /nosuchcommand");
}

// Stop travels on the chat's own socket: it is read while the turn runs, ends it at once, and
// the page learns from the frames (not from their wording) that the chat is halted. The stop's
// answer is the turn's end: the stopped turn sends nothing of its own.
// A new chat on `c` whose turn runs until its chat is stopped, and `word` sent while it runs: the
// session and the frame that answered the word.
std::pair<std::string, json> word_during_a_turn(ChatRig& rig, WsClient& c, const std::string& word) {
    EXPECT_EQ(c.connect(rig.port(), std::string(CHAT_PATH)), 101);
    const std::string session = read_json(c)["session_id"];
    c.send(user_message("until stopped", session));
    // Waiting for the progress frame proves that the turn has begun. A word sent earlier could be
    // handled before there was anything to stop.
    EXPECT_EQ(read_json(c)["type"], "progress");
    c.send(user_message(word, session));
    return {session, read_json(c)};
}

TEST(WebChat, TheStopWordOnTheSameSocketEndsTheRunningTurn) {
    ChatRig rig;
    WsClient c;
    const auto [session, stopped] = word_during_a_turn(rig, c, "!STOP");
    EXPECT_EQ(stopped["type"], "assistant_done") << stopped;
    EXPECT_EQ(stopped["halted"], true) << stopped;
    EXPECT_NE(stopped["content"], "");
    // The halt is stored under the session id as its scope. In these tests L4 is the level of a
    // halted scope and L0 that of one without a halt.
    EXPECT_EQ(rig.failsafe->get_level(session), security::FailsafeLevel::L4);
    // Whatever came next from the stopped turn would come before this answer.
    c.send(json{{"type", "session_open"}, {"session_id", session}}.dump());
    auto state = read_json(c);
    EXPECT_EQ(state["type"], "session_state") << state;
    EXPECT_EQ(state["halted"], true);
    c.send(user_message("!RESUME", session));
    auto resumed = read_json(c);
    EXPECT_EQ(resumed["halted"], false);
    c.send(user_message("hello", session));
    auto after = read_answer(c);
    EXPECT_EQ(after["content"], "echo: hello");
    EXPECT_FALSE(after.contains("halted")) << "an answer of the agent says nothing of the halt";

    // Stopped from another socket of the chat, the turn ends on its own socket with no text.
    const auto ann = access_token("ann");
    WsClient mine, other;
    ASSERT_EQ(mine.connect(rig.port(), std::string(CHAT_PATH), bearer(ann)), 101);
    ASSERT_EQ(other.connect(rig.port(), std::string(CHAT_PATH), bearer(ann)), 101);
    const std::string anns = read_json(mine)["session_id"];
    read_json(other);
    mine.send(user_message("until stopped", anns));
    EXPECT_EQ(read_json(mine)["type"], "progress");
    other.send(user_message("!STOP", anns));
    // The socket that sent the word gets the stop's answer, and the socket whose turn was stopped
    // gets a separate closing frame, so both pages learn of the halt.
    EXPECT_EQ(read_json(other)["halted"], true);
    auto ended = read_answer(mine);
    EXPECT_EQ(ended["type"], "assistant_done") << ended;
    EXPECT_EQ(ended["content"], "") << ended;
    EXPECT_EQ(ended["halted"], true) << ended;
}

// The gateway's own safety words, which need not look like commands, are the chat's: read while
// the turn runs and answered at once, ending it; the agent never hears them.
TEST(WebChat, TheConfiguredSafetyWordsStopTheRunningTurnAtOnce) {
    ChatRig rig({}, nullptr, [](WebChatDeps& deps) {
        // The copy still points to the rig's failsafe, running turns and breakers, so the checks
        // through rig.failsafe see what these words do. Only the word lists differ.
        auto commands = std::make_shared<chat::CommandContext>(*deps.commands);
        commands->safety_words.emplace();
        commands->safety_words->stop = {"halt now"};
        commands->safety_words->resume = {"carry on"};
        deps.commands = std::move(commands);
    });
    WsClient c;
    // The capital H differs from the configured "halt now" on purpose: the match has to ignore
    // case.
    const auto [session, stopped] = word_during_a_turn(rig, c, "Halt now");
    EXPECT_EQ(stopped["content"], "🛑 Agent stopped. Use `!RESUME` to restart.") << stopped;
    EXPECT_EQ(stopped["halted"], true) << stopped;
    EXPECT_EQ(rig.failsafe->get_level(session), security::FailsafeLevel::L4);
    c.send(user_message("carry on", session));
    EXPECT_EQ(read_json(c)["halted"], false);
    c.send(user_message("hello", session));
    EXPECT_EQ(read_answer(c)["content"], "echo: hello");
    // Neither the stop nor the resume word appears among the turns, which shows that both were
    // taken before the agent.
    EXPECT_EQ(rig.asked(), (std::vector<std::string>{"until stopped", "hello"}));
}

// Stop, Resume and a message at once, while the stopped turn is still ending: the message waits
// for it and is answered, and nothing asks the user to send it again.
TEST(WebChat, AMessageRightAfterStopAndResumeIsAnswered) {
    ChatRig rig;
    WsClient c;
    ASSERT_EQ(c.connect(rig.port(), std::string(CHAT_PATH)), 101);
    const std::string session = read_json(c)["session_id"];
    c.send(user_message("slow to stop", session));
    EXPECT_EQ(read_json(c)["type"], "progress");
    // The three messages go out without a read between them, so they can arrive during the half
    // second that the stopped turn still needs. Waiting for each answer first would miss the
    // moment under test.
    c.send(user_message("!STOP", session));
    c.send(user_message("!RESUME", session));
    c.send(user_message("hello", session));
    auto stopped = read_json(c);
    EXPECT_EQ(stopped["halted"], true) << stopped;
    auto resumed = read_json(c);
    EXPECT_EQ(resumed["halted"], false) << resumed;
    // Skips the progress report of the new turn. A frame asking the user to try again would not be
    // skipped and would fail the next checks.
    auto answer = read_answer(c);
    EXPECT_EQ(answer["type"], "assistant_done") << answer;
    EXPECT_EQ(answer["content"], "echo: hello") << answer;
    const auto turns = rig.seen();
    ASSERT_EQ(turns.size(), 2u);
    EXPECT_EQ(turns[1].text, "hello");
}

// What a socket is sent while its turn runs waits and is answered after it, one frame each, in
// the order it came, commands included; a stop ends what waited too, and more than the socket
// keeps waiting is refused rather than held.
// A breaker that lets many messages through: these cases are about the wait line.
void generous_breaker(WebChatDeps& deps) {
    security::CircuitBreakerConfig config;
    config.frequency_max_replies = 1000;
    // Only the command context gets the new registry, and it is the one consulted when messages
    // arrive. rig.breakers keeps its default limits, so a test that uses this helper should leave
    // gate_at_take off.
    auto commands = std::make_shared<chat::CommandContext>(*deps.commands);
    commands->breakers = std::make_shared<security::CircuitBreakerRegistry>(config);
    deps.commands = std::move(commands);
}

TEST(WebChat, MessagesSentDuringATurnAreAnsweredAfterItInOrder) {
    ChatRig rig({}, nullptr, generous_breaker);
    // Long enough for the other messages to arrive while the first turn is still running, so they
    // really wait in line.
    rig.delay = std::chrono::milliseconds(150);
    WsClient c;
    ASSERT_EQ(c.connect(rig.port(), std::string(CHAT_PATH)), 101);
    const std::string session = read_json(c)["session_id"];
    for (const char* text : {"one", "two", "/help", "three"}) c.send(user_message(text, session));
    EXPECT_EQ(read_answer(c)["content"], "echo: one");
    EXPECT_EQ(read_answer(c)["content"], "echo: two");
    // /help needs no agent, yet it keeps its place behind "two" instead of overtaking it.
    EXPECT_EQ(read_answer(c)["content"], chat::help_text(chat::ChatKind::WebChat));
    EXPECT_EQ(read_answer(c)["content"], "echo: three");

    rig.delay = std::chrono::milliseconds(0);
    c.send(user_message("until stopped", session));
    EXPECT_EQ(read_json(c)["type"], "progress");
    // Ten messages fill the wait line behind the running turn, and the eleventh is refused with
    // code "busy". The waiting ones produce no frame of their own, so that refusal is the next one
    // read.
    for (int i = 0; i < 10; ++i) c.send(user_message("waiting " + std::to_string(i), session));
    c.send(user_message("one too many", session));
    auto refused = read_json(c);
    EXPECT_EQ(refused["type"], "error") << refused;
    EXPECT_EQ(refused["code"], "busy") << refused;
    c.send(user_message("!STOP", session));
    // After this answer no frame follows for the ten waiting messages: the next one read must
    // already belong to !RESUME.
    EXPECT_EQ(read_json(c)["halted"], true);
    c.send(user_message("!RESUME", session));
    EXPECT_EQ(read_json(c)["halted"], false);
    c.send(user_message("after the stop", session));
    EXPECT_EQ(read_answer(c)["content"], "echo: after the stop");
    // The ten waiting messages and the refused one are missing from the list: the stop dropped the
    // first, and the last was never queued. /help is absent because commands do not reach the
    // agent.
    EXPECT_EQ(rig.asked(), (std::vector<std::string>{"one", "two", "three", "until stopped", "after the stop"}));
}

// A turn that gives no text still ends with one the user can read, and a breaker's hold names
// its own cause.
TEST(WebChat, ASilentTurnEndsWithItsReason) {
    ChatRig rig;
    WsClient c;
    ASSERT_EQ(c.connect(rig.port(), std::string(CHAT_PATH)), 101);
    const std::string session = read_json(c)["session_id"];
    c.send(user_message("silence", session));
    EXPECT_EQ(read_answer(c)["content"], "The agent gave no answer this time. Send your message again, or put it another way.");
    // Feeds the breaker directly with the same text until it opens, without any turns.
    // gate_at_take is off, so the pause text read below cannot come from the rig's reply and must
    // come from the chat itself.
    for (int i = 0; i < 3; ++i) rig.breakers->check_inbound(session, "silence");
    ASSERT_EQ(rig.breakers->get_state(session), security::BreakerState::Open);
    c.send(user_message("silence", session));
    const auto held = read_answer(c)["content"].get<std::string>();
    EXPECT_TRUE(held.starts_with("⏸ The same message came several times in a row")) << held;
}

// What waits behind a turn is counted by the frequency breaker as it arrives: a message let into
// the wait line is answered when its turn comes, however many came meanwhile; one past the
// breaker's limit is refused at once with the breaker's text. A repeated one likewise, and the
// first different message ends its pause and the escalation it caused.
TEST(WebChat, TheWaitLineIsCountedByTheBreakerAsItArrives) {
    ChatRig rig;
    rig.gate_at_take = true;
    rig.delay = std::chrono::milliseconds(200);
    WsClient c;
    ASSERT_EQ(c.connect(rig.port(), std::string(CHAT_PATH)), 101);
    const std::string session = read_json(c)["session_id"];
    const std::vector<std::string> sent{"apples", "bridges", "cobalt", "dunes", "embers", "fjords", "garnet", "harbours", "islands", "juniper"};
    for (const auto& text : sent) c.send(user_message(text, session));
    std::vector<std::string> answered, refused;
    // Each message gets exactly one closing frame, so ten reads cover ten messages. A refusal is
    // sent at once and may overtake the echo of an earlier message, so the frames are sorted by
    // content and not matched by position.
    for (std::size_t i = 0; i < sent.size(); ++i) {
        const auto content = read_answer(c)["content"].get<std::string>();
        // 6 is the length of "echo: ", so what remains is the original text.
        if (content.starts_with("echo: ")) answered.push_back(content.substr(6));
        else refused.push_back(content);
    }
    // The breaker admits five messages and refuses from the sixth on, so "apples" to "embers" are
    // answered and "fjords" to "juniper" refused. Turns also ask the breaker when they start, and
    // that second question must not reject a message already let into the line.
    EXPECT_EQ(answered, (std::vector<std::string>(sent.begin(), sent.begin() + 5)));
    ASSERT_EQ(refused.size(), 5U);
    for (const auto& text : refused) EXPECT_TRUE(text.starts_with("⏸ Too many messages at once (6 in 10 s)")) << text;
    std::vector<std::string> taken;
    for (const auto& t : rig.seen()) taken.push_back(t.text);
    EXPECT_EQ(taken, answered) << "every message taken from the wait line is answered";

    // Ten of the same question queued at once: one pause, at the third, and no more than that.
    ChatRig again;
    again.gate_at_take = true;
    again.delay = std::chrono::milliseconds(200);
    WsClient d;
    ASSERT_EQ(d.connect(again.port(), std::string(CHAT_PATH)), 101);
    const std::string other = read_json(d)["session_id"];
    // Four equal questions are sent: the first two are echoed, while the third and fourth each
    // come back with the pause text, which gives the two counts below.
    for (int i = 0; i < 4; ++i) d.send(user_message("what time is it?", other));
    std::size_t echoes = 0, paused = 0;
    for (int i = 0; i < 4; ++i) {
        const auto content = read_answer(d)["content"].get<std::string>();
        if (content == "echo: what time is it?") ++echoes;
        else if (content.starts_with("⏸ The same message came several times in a row")) ++paused;
        else ADD_FAILURE() << content;
    }
    EXPECT_EQ(echoes, 2U);
    EXPECT_EQ(paused, 2U);
    EXPECT_LE(again.failsafe->get_level(other), security::FailsafeLevel::L1);
    d.send(user_message("and the weather?", other));
    // No resume word is needed: a different text gets an echo at once, and the escalation level is
    // back at L0 afterwards.
    EXPECT_EQ(read_answer(d)["content"], "echo: and the weather?");
    EXPECT_EQ(again.failsafe->get_level(other), security::FailsafeLevel::L0) << "the different message ended the escalation";
}

// Behind a proxy or a tunnel on the same host every browser is a loopback peer: a socket that
// shows a token gets that token's role, never the address's rights.
TEST(WebChat, OnLoopbackATokensRoleDecides) {
    vellomar::test::TempHome home;
    for (const auto& [name, role] : {std::pair{"main", "main"}, {"ops", "worker"}})
        home.write(std::string("agents/") + name + "/agent.toml", test::agent_toml({.name = name, .role = role}));
    auto registry = std::make_shared<agent::AgentRegistry>(home.path() / "agents");
    ASSERT_TRUE(registry->scan());
    ChatRig rig({}, registry);
    auto& failsafe = *rig.failsafe;
    // Everything is halted before anybody connects, so the test can show that a loopback address
    // does not let a staff token lift the halt.
    failsafe.force_halt(security::GLOBAL_SCOPE, "administrator");

    WsClient staff;
    ASSERT_EQ(staff.connect(rig.port(), std::string(CHAT_PATH), bearer(access_token("staff"))), 101);
    const std::string session = read_json(staff)["session_id"];
    staff.send(user_message("hi", session, "ops"));
    // The access error arrives although the global halt is on, so the right to use an agent is
    // checked before the halt is reported.
    EXPECT_EQ(read_json(staff)["message"], "You have no access to agent ops") << "bound to no agent";
    staff.send(user_message("hi", session));
    EXPECT_EQ(read_json(staff)["message"], "You have no access to agent main") << "nor the one that answers unasked";
    staff.send(user_message("!RESUME", session));
    const auto resume = read_json(staff);
    EXPECT_EQ(resume["content"], "⚠️ Permission denied. Only admins can use safety stop/resume commands.");
    EXPECT_EQ(resume["halted"], true);
    EXPECT_EQ(failsafe.get_level(security::GLOBAL_SCOPE), security::FailsafeLevel::L4) << "the global halt stays";
    // Lifted directly on the failsafe, so that the level read after "!STOP ALL" shows only what
    // that word did.
    failsafe.resume(security::GLOBAL_SCOPE);
    staff.send(user_message("!STOP ALL", session));
    read_json(staff);
    EXPECT_EQ(failsafe.get_level(security::GLOBAL_SCOPE), security::FailsafeLevel::L0) << "a stop-all of this chat only";
    EXPECT_EQ(failsafe.get_level(session), security::FailsafeLevel::L4);

    // An administrator's token, and a loopback socket without any, keep their rights.
    WsClient admin, bare;
    ASSERT_EQ(admin.connect(rig.port(), std::string(CHAT_PATH), bearer(access_token("boss", auth::UserRole::Admin))), 101);
    read_json(admin);
    // This token has no agent bindings either; the administrator role alone opens "ops". Each new
    // socket has its own session, so the halt just set on the staff session does not hold it up.
    admin.send(user_message("hi", std::nullopt, "ops"));
    EXPECT_EQ(read_answer(admin)["content"], "echo: hi");
    ASSERT_EQ(bare.connect(rig.port(), std::string(CHAT_PATH)), 101);
    read_json(bare);
    bare.send(user_message("hi", std::nullopt, "ops"));
    EXPECT_EQ(read_answer(bare)["content"], "echo: hi");
}

TEST(WebChat, ConnectionLimits) {
    {
        // The limit per client is set to 100, far above the ten sockets opened, so the total of 10
        // is what refuses the eleventh although all come from one address.
        ChatRig rig(WebChatLimits{10, 100});
        std::vector<std::unique_ptr<WsClient>> open;
        for (int i = 0; i < 10; ++i) {
            open.push_back(std::make_unique<WsClient>());
            ASSERT_EQ(open.back()->connect(rig.port(), std::string(CHAT_PATH)), 101) << i;
        }
        EXPECT_NE(refusal(rig.port()).find("the gateway already serves as many chats as it is set to"), std::string::npos);
        open.front()->close();
        open.erase(open.begin());
        // Retries for up to five seconds, because the server notices a closed socket only some
        // time after the client has let go.
        EXPECT_TRUE(connect_within(rig.port(), std::chrono::seconds(5)));
    }
    ChatRig rig;
    EXPECT_EQ(rig.state->limits().max_connections, 1000u);
    std::vector<std::unique_ptr<WsClient>> open;
    for (int i = 0; i < 3; ++i) {
        open.push_back(std::make_unique<WsClient>());
        ASSERT_EQ(open.back()->connect(rig.port(), std::string(CHAT_PATH)), 101) << i;
    }
    EXPECT_NE(refusal(rig.port()).find("3 chat tabs are already open from this address"), std::string::npos);
    EXPECT_NE(rig.state->take_slot("webchat:127.0.0.2"), nullptr);  // another address still gets in
    // Signed-in users count on their own, whatever address they share.
    const auto ann = access_token("ann");
    std::vector<std::unique_ptr<WsClient>> anns;
    for (int i = 0; i < 3; ++i) {
        anns.push_back(std::make_unique<WsClient>());
        ASSERT_EQ(anns.back()->connect(rig.port(), std::string(CHAT_PATH), bearer(ann)), 101) << i;
    }
    EXPECT_NE(refusal(rig.port(), bearer(ann)).find("for your account"), std::string::npos);
    WsClient bobs;
    EXPECT_EQ(bobs.connect(rig.port(), std::string(CHAT_PATH), bearer(access_token("bob"))), 101);
    // Frees one of the places counted by address. Ann's three sockets stay open and must not stand
    // in the way of the new one, which has no token.
    open.back()->close();
    open.pop_back();
    EXPECT_TRUE(connect_within(rig.port(), std::chrono::seconds(5)));
}

// A tab always connects: a place goes with its socket, a turn still running or not, and one whose
// socket is gone (its close still to come) counts no more; open sockets alone fill the limit.
TEST(WebChat, APlaceIsTheOpenSocketsNotItsTurns) {
    ChatRig rig;
    const auto ann = access_token("ann");
    std::vector<std::string> running;
    for (int reload = 0; reload < 3; ++reload) {
        WsClient tab;
        ASSERT_EQ(tab.connect(rig.port(), std::string(CHAT_PATH), bearer(ann)), 101);
        const std::string session = read_json(tab)["session_id"];
        tab.send(user_message("until stopped", session));
        EXPECT_EQ(read_json(tab)["type"], "progress");
        running.push_back(session);
        // Closes only the socket. The turn started on it goes on, so after three rounds there are
        // three running turns and no open tab.
        tab.close();
    }
    // Three is the default limit for one user, so this succeeds only if the three running turns
    // hold no place. The waiting time covers the server's handling of the closes.
    EXPECT_TRUE(connect_within(rig.port(), std::chrono::seconds(30), bearer(ann))) << "refused while the turns run";
    // Without this check the connection above might have succeeded simply because the turns had
    // ended.
    for (const auto& session : running) EXPECT_GT(rig.running->running(session), 0u) << "the turns go on";
    // Ends the turns explicitly, then waits until each session reports none running, so that they
    // do not carry over into the second half.
    rig.running->stop_chats();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto ended = [&] { return std::ranges::all_of(running, [&](const auto& s) { return rig.running->running(s) == 0; }); };
    while (!ended() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(ended());

    core::Runtime rt(1);
    auto handler = rig.state->handler();
    // Not a loopback peer, so each request needs a token; open_one() sends one for the same user
    // every time and fills that user's limit.
    net::RequestContext ctx{"10.0.0.5", 4000, false};
    auto open_one = [&] {
        net::HttpRequest req;
        req.method = "GET";
        req.path = req.target = "/ws/chat";
        req.headers.emplace_back("Authorization", "Bearer " + access_token("bob"));
        auto admission = rt.block_on(handler(req, ctx));
        auto conn = std::make_shared<RecordingConn>(ctx);
        rt.block_on(admission.session->on_open(conn));
        return std::pair{admission.session, conn};
    };
    // The first frame is sent by on_open(), which has returned by the time this is called, so sent
    // is not empty.
    auto first_frame = [](const RecordingConn& conn) { return json::parse(conn.sent.front()).value("type", ""); };
    std::vector<std::pair<std::shared_ptr<net::WsSession>, std::shared_ptr<RecordingConn>>> bobs;
    for (int i = 0; i < 3; ++i) {
        bobs.push_back(open_one());
        EXPECT_EQ(first_frame(*bobs.back().second), "session_info") << i;
    }
    EXPECT_EQ(first_frame(*open_one().second), "error") << "three open sockets fill the limit";
    // Only the connections' flags change; on_close() has not been called yet. The next socket is
    // admitted only if the count asks whether each connection is open instead of waiting for its
    // close event.
    for (auto& [session, conn] : bobs) conn->closed = true;  // gone, their close not yet handled
    auto fourth = open_one();
    EXPECT_EQ(first_frame(*fourth.second), "session_info");
    bobs.push_back(std::move(fourth));
    // Gives every admitted session its close at the end, late for the first three, so that late
    // closes after their places were passed on are exercised too.
    for (auto& [session, conn] : bobs) session->on_close(*conn, net::WsEnd{net::WsEnd::Kind::EndOfStream, {}});
}

TEST(WebChat, ASocketThatNeverSpeaksIsClosedAndOneThatSpokeStays) {
    WebChatLimits limits;
    // Short enough for a test, and still above the time that the talker needs to send its first
    // message.
    limits.idle_timeout = std::chrono::milliseconds(300);
    ChatRig rig(limits);
    WsClient talker, silent;
    ASSERT_EQ(talker.connect(rig.port(), std::string(CHAT_PATH)), 101);
    ASSERT_EQ(silent.connect(rig.port(), std::string(CHAT_PATH)), 101);
    read_json(talker);
    read_json(silent);
    talker.send(user_message("hi"));
    EXPECT_EQ(read_answer(talker)["content"], "echo: hi");
    // The silent one answers pings (the client does) but never sends a message.
    WsMessage m;
    do m = silent.read();
    while (m.kind == WsMessage::Text);
    EXPECT_EQ(m.kind, WsMessage::Closed) << m.data;
    // 400 ms of silence is longer than the 300 ms limit. The talker must survive it, because a
    // single message is enough to free a socket from this limit for good.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    talker.send(user_message("still here"));
    EXPECT_EQ(read_answer(talker)["content"], "echo: still here");
}

TEST(WebChat, LimitsComeFromConfigTomlWithinRange) {
    // Dereferences the parse result, so the texts passed in must be valid TOML; only their values
    // may be wrong.
    auto limits_of = [](std::string_view text) { return read_webchat_limits(*core::toml::parse(text)); };
    const auto set = limits_of("[webchat]\nmax_connections = 50\nmax_per_client = 5\nidle_timeout_secs = 2\n");
    EXPECT_EQ(set.max_connections, 50u);
    EXPECT_EQ(set.max_per_client, 5u);
    EXPECT_EQ(set.idle_timeout, std::chrono::seconds(2));
    // Zero, a negative number and a number written as a string each fall back to the default of
    // their own key: 1000, 3 and 60 seconds. None of them makes the reading fail.
    const auto bad = limits_of("[webchat]\nmax_connections = 0\nmax_per_client = -3\nidle_timeout_secs = \"1\"\n");
    EXPECT_EQ(bad.max_connections, 1000u);
    EXPECT_EQ(bad.max_per_client, 3u);
    EXPECT_EQ(bad.idle_timeout, std::chrono::seconds(60));
}

TEST(WebChat, SilentPeerIsClosedButALongTurnIsNot) {
    ChatRig rig(WebChatLimits{10, 3, std::chrono::milliseconds(50), std::chrono::milliseconds(300)});
    // The turn of 900 ms outlasts both short time limits given above, 50 ms and 300 ms. A
    // connection judged only by the client's silence would be closed before the answer came.
    rig.delay = std::chrono::milliseconds(900);
    WsClient busy;
    ASSERT_EQ(busy.connect(rig.port(), std::string(CHAT_PATH)), 101);
    read_json(busy);
    busy.send(user_message("slow"));
    EXPECT_EQ(read_answer(busy)["content"], "echo: slow");
    rig.delay = std::chrono::milliseconds(0);
    busy.send(user_message("again"));
    EXPECT_EQ(read_answer(busy)["content"], "echo: again");

    WsClient silent;
    ASSERT_EQ(silent.connect(rig.port(), std::string(CHAT_PATH)), 101);
    // Nothing is read for 800 ms, well past the 300 ms limit, so the server should have ended the
    // connection by the time reading starts. Frames it sent earlier are still delivered first,
    // which is why the loop below skips text.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));  // reads nothing, so answers no ping
    const auto t0 = std::chrono::steady_clock::now();
    WsMessage m;
    do m = silent.read();
    while (m.kind == WsMessage::Text);
    // Ended by the server, not by the client's own 5-second receive time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    // Either ending is accepted: the client may still find a proper close or just a broken
    // connection.
    EXPECT_TRUE(m.kind == WsMessage::Closed || m.kind == WsMessage::Error) << m.data;
}

TEST(WebChat, AdmissionByOriginTokenAndPeer) {
    ChatRig rig;
    auto jwt = *auth::JwtConfig::from_secret(std::string(48, 'k'));
    auth::User staff{"u-1", "staff@x.test", "Staff", auth::UserRole::Employee};
    auth::User admin{"u-2", "admin@x.test", "Admin", auth::UserRole::Admin};
    const auto staff_token = *jwt.issue_access_token(staff, {});
    const auto admin_token = *jwt.issue_access_token(admin, {});
    const auto refresh = *jwt.issue_refresh_token("u-1");
    auto handler = rig.state->handler();
    core::Runtime rt(1);

    // Each row changes one condition. A foreign origin is refused even on loopback, where no token
    // is needed. From elsewhere an access token is required, and only the Authorization header or
    // the offered subprotocol may carry it: the same token in the URL gives 401, as do a refresh
    // token and an altered one.
    struct Case {
        const char* what;
        bool loopback;
        net::Headers headers;
        std::string target;
        int refusal;  // 0: admitted
    } cases[] = {
        {"foreign origin", true, {{"Origin", "http://evil.example"}}, "/ws/chat", 403},
        {"local origin", true, {{"Origin", "http://localhost:18789"}}, "/ws/chat", 0},
        {"off loopback, no token", false, {}, "/ws/chat", 401},
        {"off loopback, token in the URL only", false, {}, "/ws/chat?token=" + staff_token, 401},
        {"off loopback, bearer header", false, {{"Authorization", "Bearer " + staff_token}}, "/ws/chat", 0},
        {"off loopback, subprotocol", false, {{"Sec-WebSocket-Protocol", "vellomar-chat, bearer." + staff_token}}, "/ws/chat", 0},
        {"off loopback, refresh token", false, {{"Authorization", "Bearer " + refresh}}, "/ws/chat", 401},
        {"off loopback, forged token", false, {{"Authorization", "Bearer " + staff_token + "x"}}, "/ws/chat", 401},
    };
    for (auto& c : cases) {
        net::HttpRequest req;
        req.method = "GET";
        // target keeps the query string while path does not, as in the row with the token in the
        // URL.
        req.target = c.target;
        req.path = "/ws/chat";
        req.headers = c.headers;
        net::RequestContext ctx{c.loopback ? "127.0.0.1" : "10.0.0.5", 4000, c.loopback};
        auto admission = rt.block_on(handler(req, ctx));
        if (c.refusal == 0) {
            EXPECT_FALSE(admission.refusal) << c.what;
            EXPECT_TRUE(admission.session) << c.what;
            EXPECT_TRUE(admission.options.hold_pings_while_handling);
        } else {
            ASSERT_TRUE(admission.refusal) << c.what;
            EXPECT_EQ(admission.refusal->status, c.refusal) << c.what;
        }
        if (c.headers.size() == 1 && c.headers[0].first == "Sec-WebSocket-Protocol") {
            // The client offered two entries, and only the chat's own name comes back; the entry
            // that carries the token must not be repeated in the response.
            EXPECT_EQ(admission.options.subprotocol, "vellomar-chat");
        }
    }

    // Everyone who may speak may stop the chat; halting every agent, or lifting a halt the chat
    // did not make, needs a loopback peer or an administrator.
    auto say = [&](bool loopback, std::optional<std::string> token, std::string word) {
        // Each call plays a whole connection: admission, opening, a single word, close. The caller
        // varies only the peer address and the token, so a difference in the answers comes from
        // the speaker's rights.
        net::HttpRequest req;
        req.method = "GET";
        req.path = req.target = "/ws/chat";
        if (token) req.headers.emplace_back("Authorization", "Bearer " + *token);
        net::RequestContext ctx{loopback ? "127.0.0.1" : "10.0.0.5", 4000, loopback};
        auto admission = rt.block_on(handler(req, ctx));
        auto conn = std::make_shared<RecordingConn>(ctx);
        rt.block_on(admission.session->on_open(conn));
        rt.block_on(admission.session->on_message(*conn, user_message(word), true));
        admission.session->on_close(*conn, net::WsEnd{net::WsEnd::Kind::ClientClose, {}});
        // The answer can still be read after on_close(), because the recording connection is held
        // here and keeps its frames.
        return conn->answer()["content"].get<std::string>();
    };
    auto& failsafe = *rig.failsafe;
    const std::string denied = "⚠️ Permission denied. Only admins can use safety stop/resume commands.";
    // The order of these calls matters, as each builds on the global level left by the one before.
    // The staff user's stop-all leaves it at L0, the administrator's raises it to L4, the staff
    // user's resume is denied and changes nothing, and a loopback peer without a token brings it
    // back to L0.
    EXPECT_EQ(say(false, staff_token, "!STOP"), "🛑 Agent stopped. Use `!RESUME` to restart.");
    EXPECT_EQ(say(false, staff_token, "!STOP ALL"), "🛑 Agent stopped (scope). Global stop requires admin — use chat command.");
    EXPECT_EQ(failsafe.get_level(security::GLOBAL_SCOPE), security::FailsafeLevel::L0);
    EXPECT_EQ(say(false, admin_token, "!STOP ALL"), "🛑 EMERGENCY STOP — all agents halted. Use `!RESUME` to restart.");
    EXPECT_EQ(failsafe.get_level(security::GLOBAL_SCOPE), security::FailsafeLevel::L4);
    EXPECT_EQ(say(false, staff_token, "!RESUME"), denied);
    EXPECT_EQ(failsafe.get_level(security::GLOBAL_SCOPE), security::FailsafeLevel::L4);
    EXPECT_EQ(say(true, std::nullopt, "!RESUME"), "✅ Agent resumed. Global halt also cleared.");
    EXPECT_EQ(failsafe.get_level(security::GLOBAL_SCOPE), security::FailsafeLevel::L0);
}

TEST(WebChat, ThePagePicksAnAgentItMayTalkTo) {
    vellomar::test::TempHome home;
    for (const auto& [name, role] : {std::pair{"main", "main"}, {"ops", "worker"}, {"support", "specialist"}})
        home.write(std::string("agents/") + name + "/agent.toml", test::agent_toml({.name = name, .role = role}));
    auto registry = std::make_shared<agent::AgentRegistry>(home.path() / "agents");
    ASSERT_TRUE(registry->scan());
    ChatRig rig({}, registry);

    WsClient c;
    ASSERT_EQ(c.connect(rig.port(), std::string(CHAT_PATH)), 101);
    read_json(c);
    c.send(user_message("hi", std::nullopt, "ops"));
    EXPECT_EQ(read_answer(c)["content"], "echo: hi");
    c.send(user_message("hi", std::nullopt, "ghost"));
    EXPECT_EQ(read_json(c)["message"], "Unknown agent: ghost");
    c.send(user_message("plain"));
    EXPECT_EQ(read_answer(c)["content"], "echo: plain");
    const auto turns = rig.seen();
    // The message to "ghost" is answered with an error and never becomes a turn.
    ASSERT_EQ(turns.size(), 2u);
    EXPECT_EQ(turns[0].agent, "ops");
    // When the page picks no agent, the reply function is told so and not handed a default name;
    // the choice is left to it.
    EXPECT_EQ(turns[1].agent, std::nullopt);

    // Off loopback, a user who is not an administrator talks only to agents they were given.
    auto jwt = *auth::JwtConfig::from_secret(std::string(48, 'k'));
    auth::User staff{"u-1", "staff@x.test", "Staff", auth::UserRole::Employee};
    // A single binding, to "support" and at the Viewer level, which is enough to talk to that
    // agent. "ops" exists in the registry but is not bound, so it gives an access error, not the
    // one for an unknown agent.
    const std::vector<auth::UserAgentBinding> bindings{{"u-1", "support", auth::AccessLevel::Viewer, ""}};
    const auto token = *jwt.issue_access_token(staff, bindings);
    core::Runtime rt(1);
    auto answer_for = [&](const std::string& agent) {
        net::HttpRequest req;
        req.method = "GET";
        req.path = req.target = "/ws/chat";
        req.headers.emplace_back("Authorization", "Bearer " + token);
        net::RequestContext ctx{"10.0.0.5", 4000, false};
        auto admission = rt.block_on(rig.state->handler()(req, ctx));
        auto conn = std::make_shared<RecordingConn>(ctx);
        rt.block_on(admission.session->on_open(conn));
        rt.block_on(admission.session->on_message(*conn, user_message("hi", std::nullopt, agent), true));
        // Waits for the answer before closing, since the turn goes on after on_message() has
        // returned.
        auto answer = conn->answer();
        admission.session->on_close(*conn, net::WsEnd{net::WsEnd::Kind::ClientClose, {}});
        return answer;
    };
    EXPECT_EQ(answer_for("support")["content"], "echo: hi");
    EXPECT_EQ(answer_for("ops")["message"], "You have no access to agent ops");
}

// The agents are read once at each message: one written after the chat started is known at
// once, one removed since is refused, and the turn is handed the reading the check made.
TEST(WebChat, AgentsAreResolvedAtEachMessage) {
    vellomar::test::TempHome home;
    home.write("agents/main/agent.toml", test::agent_toml({.name = "main", .role = "main"}));
    // This first reading knows only "main". If the chat kept using it, "scout" would stay unknown
    // for the whole test.
    auto at_start = std::make_shared<agent::AgentRegistry>(home.path() / "agents");
    ASSERT_TRUE(at_start->scan());
    const auto agents_dir = home.path() / "agents";
    // Shared and atomic: the chat keeps its own copy of the function below and raises the counter
    // while serving, and the test reads it from its own thread.
    auto readings = std::make_shared<std::atomic<int>>(0);
    ChatRig rig({}, at_start, [&](WebChatDeps& deps) {
        // Captures the path and the counter by value, so the function that the chat keeps does not
        // depend on the adjusting callback, which has returned by then. Each call scans the
        // directory into a new registry and never alters one already handed out.
        deps.agents_now = [agents_dir, readings]() -> boost::asio::awaitable<std::shared_ptr<const agent::AgentRegistry>> {
            ++*readings;
            auto now = std::make_shared<agent::AgentRegistry>(agents_dir);
            (void)now->scan();
            co_return now;
        };
    });
    WsClient c;
    ASSERT_EQ(c.connect(rig.port(), std::string(CHAT_PATH)), 101);
    read_json(c);
    // Connecting may cause readings of its own, so the count at the end is taken relative to this
    // point.
    const int readings_at_connect = readings->load();
    c.send(user_message("hi", std::nullopt, "scout"));
    EXPECT_EQ(read_json(c)["message"], "Unknown agent: scout");
    home.write("agents/scout/agent.toml", test::agent_toml({.name = "scout", .role = "worker"}));
    c.send(user_message("hi", std::nullopt, "scout"));
    EXPECT_EQ(read_answer(c)["content"], "echo: hi");
    std::filesystem::remove_all(home.path() / "agents" / "scout");
    c.send(user_message("again", std::nullopt, "scout"));
    auto removed = read_json(c);
    EXPECT_EQ(removed["message"], "Unknown agent: scout");
    EXPECT_EQ(removed["code"], "unknown_agent") << "the page tells the agent was removed";
    const auto turns = rig.seen();
    // Three messages were sent, but "scout" existed only for the second, so that one alone became
    // a turn.
    ASSERT_EQ(turns.size(), 1u);
    EXPECT_EQ(turns[0].agent, "scout");
    ASSERT_TRUE(turns[0].agents);
    // The folder is already deleted here, yet the turn's registry still lists "scout", because it
    // is the reading made when that message arrived. A turn therefore works with the same list
    // that admitted it.
    EXPECT_NE(turns[0].agents->get("scout"), nullptr);
    // Both refused messages and the admitted one cost one reading each; the admitted turn did not
    // read the folder a second time.
    EXPECT_EQ(readings->load() - readings_at_connect, 3) << "one reading per message";
}

// A signed-in user's conversation goes on after a restart (a new chat state over the same
// sessions.db) while the session is stored; the page asks first, and one that is gone, or
// another user's, is not offered.
TEST(WebChat, ASessionGoesOnAfterARestartWhileItIsStored) {
    vellomar::test::TempHome home;
    auto sessions = *chat::SessionManager::open(home.path() / "sessions.db");
    // All three rigs share this one session store. It is all that passes from one to the next, as
    // the database would after a restart.
    auto with_sessions = [&](WebChatDeps& deps) { deps.sessions = sessions; };
    const auto ann = access_token("ann"), bob = access_token("bob");
    std::string before;
    {
        // The braces end this rig, with its server and everything it held in memory, before the
        // second one starts.
        ChatRig first({}, nullptr, with_sessions);
        WsClient c;
        ASSERT_EQ(c.connect(first.port(), std::string(CHAT_PATH), bearer(ann)), 101);
        before = read_json(c)["session_id"];
        c.send(user_message("remember me", before));
        EXPECT_EQ(read_answer(c)["content"], "echo: remember me");
    }
    // The reply pipeline stores the conversation; here that is its row.
    ASSERT_TRUE(sessions->get_or_create(before, "main"));
    ChatRig second({}, nullptr, with_sessions);
    auto open_frame = [](const std::string& id) { return json{{"type", "session_open"}, {"session_id", id}}.dump(); };
    WsClient c, other;
    ASSERT_EQ(c.connect(second.port(), std::string(CHAT_PATH), bearer(ann)), 101);
    read_json(c);
    c.send(open_frame(before));
    auto state = read_json(c);
    EXPECT_EQ(state["type"], "session_state");
    EXPECT_EQ(state["available"], true);
    c.send(user_message("still there?", before));
    EXPECT_EQ(read_answer(c)["content"], "echo: still there?");
    // Counts only the second rig's turns, since each rig keeps its own list. The old session id
    // must arrive unchanged, so the conversation is not moved to a new one.
    ASSERT_EQ(second.seen().size(), 1u);
    EXPECT_EQ(second.seen()[0].session, before);

    ASSERT_EQ(other.connect(second.port(), std::string(CHAT_PATH), bearer(bob)), 101);
    read_json(other);
    // The page learns only that the session is not available, and sending to it anyway gives the
    // same "unknown session" as a made-up id. Neither answer tells another user that the
    // conversation exists.
    other.send(open_frame(before));
    EXPECT_EQ(read_json(other)["available"], false) << "another user's";
    other.send(user_message("mine now", before));
    EXPECT_EQ(read_json(other)["message"], "unknown session");

    ASSERT_TRUE(sessions->delete_session(before));
    // A fresh state is needed: the second one has already served this session and might still know
    // it, while this one can only ask the store.
    ChatRig third({}, nullptr, with_sessions);
    WsClient late;
    ASSERT_EQ(late.connect(third.port(), std::string(CHAT_PATH), bearer(ann)), 101);
    read_json(late);
    late.send(open_frame(before));
    EXPECT_EQ(read_json(late)["available"], false) << "a conversation no longer stored";
}

TEST(WebChat, ComputerUseFramesReachTheSocketsOfTheirSession) {
    ChatRig rig;
    WsClient a, b;
    ASSERT_EQ(a.connect(rig.port(), std::string(CHAT_PATH)), 101);
    ASSERT_EQ(b.connect(rig.port(), std::string(CHAT_PATH)), 101);
    const std::string a_session = read_json(a)["session_id"];
    read_json(b);
    // The session id given to the hub decides which sockets get the frame, and the text is passed
    // on as ready JSON.
    rig.state->hub()->sink_for(a_session)->publish(R"({"type":"computer_use_text","text":"t"})");
    EXPECT_EQ(read_json(a)["type"], "computer_use_text");
    // b hears nothing of it: its next frame is the answer to its own message.
    b.send(user_message("mine"));
    EXPECT_EQ(read_answer(b)["content"], "echo: mine");
}

TEST(WebChat, AComputerUseQuestionIsAnsweredFromAnotherSocketOfItsOwnSessionOnly) {
    ChatRig rig;
    const auto ann = access_token("ann"), bob = access_token("bob");
    WsClient asking, beside, other;
    ASSERT_EQ(asking.connect(rig.port(), std::string(CHAT_PATH), bearer(ann)), 101);
    ASSERT_EQ(beside.connect(rig.port(), std::string(CHAT_PATH), bearer(ann)), 101);
    ASSERT_EQ(other.connect(rig.port(), std::string(CHAT_PATH), bearer(bob)), 101);
    const std::string anns = read_json(asking)["session_id"];
    read_json(beside);
    read_json(other);
    // The turn now waits inside request_confirmation() until an answer comes, so the question
    // stays open while the other sockets speak.
    asking.send(user_message("confirm"));
    auto question = read_answer(asking);
    // Compares the whole object, so an additional field would fail as well. The order of the keys
    // plays no part in this comparison.
    EXPECT_EQ(question, json({{"prompt", "go on?"}, {"session_id", anns}, {"type", "computer_use_confirm"}}));

    const auto answer = [&](bool yes) { return json({{"answer", yes}, {"session_id", anns}, {"type", "computer_use_confirm"}}).dump(); };
    other.send(answer(true));
    // The refused answer must also leave the question open, or the yes sent next from the user's
    // second socket would find nothing to confirm.
    EXPECT_EQ(read_json(other)["message"], "unknown session") << "another user cannot answer";
    beside.send(answer(true));
    EXPECT_EQ(read_answer(beside)["content"], "✅ 已確認");
    // One yes gives two results: the socket that answered gets an acknowledgement, and the turn
    // that asked goes on and ends on its own socket.
    EXPECT_EQ(read_answer(asking)["content"], "answered yes");
    beside.send(answer(false));
    // The first answer used up the question, so a later one changes nothing and is told that no
    // confirmation is waiting.
    EXPECT_EQ(read_answer(beside)["content"], "ℹ️ 沒有等待中的確認");
}

TEST(WebChat, UpgradeAnswerNamesTheChatSubprotocolWhenOffered) {
    ChatRig rig;
    auto upgrade = [&](std::optional<std::string> protocols) {
        // A plain HTTP connection is used because the test needs to see the headers of the upgrade
        // response.
        testnet::HttpConn conn(rig.port());
        std::vector<std::pair<std::string, std::string>> headers{{"Upgrade", "websocket"},
                                                                 {"Connection", "Upgrade"},
                                                                 {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                                                                 {"Sec-WebSocket-Version", "13"}};
        if (protocols) headers.emplace_back("Sec-WebSocket-Protocol", *protocols);
        return conn.request("GET", std::string(CHAT_PATH), headers);
    };
    const auto offered = upgrade("vellomar-chat");
    EXPECT_EQ(offered.status, 101);
    EXPECT_EQ(offered.header("sec-websocket-protocol"), "vellomar-chat");
    const auto plain = upgrade(std::nullopt);
    EXPECT_EQ(plain.status, 101);
    // The header must be absent when nothing was offered: a WebSocket client has to fail the
    // connection if the server names a subprotocol that it did not ask for.
    EXPECT_FALSE(plain.header("sec-websocket-protocol").has_value());
}

TEST(WebChatChannel, ServesOnlyWithAPipelineAndKeepsServingAfterStart) {
    vellomar::test::TempHome home;
    core::Runtime rt(1);
    auto start = [&](WebChatReplyFn reply) {
        WebChatChannelOptions options;
        options.reply = std::move(reply);
        auto channel = std::make_shared<WebChatChannel>(std::move(options));
        bots::ChannelContext ctx;
        ctx.executor = rt.io().get_executor();
        ctx.home = home.path();
        ctx.version = "9.9.9";
        auto handle = std::make_shared<bots::RouteHandle>(std::string(WEB_CHAT));
        rt.block_on(channel->start(ctx, *handle));
        // The channel, its context and the handle are local to this function and are released on
        // return. What served() gave back has to keep the chat working without them, and the
        // server further down relies on that.
        return std::make_pair(channel->status().state, handle->served());
    };
    // Without a reply function the start itself returns normally; the failure shows in the
    // channel's state and in the missing routes.
    auto [without, nothing] = start(nullptr);
    EXPECT_EQ(without, bots::ChannelState::Failed);
    EXPECT_EQ(nothing, nullptr);

    auto [state, served] = start([](std::string text, std::string, std::string, model::ProgressCallback,
                                    std::optional<std::string>,
                                    std::shared_ptr<const agent::AgentRegistry>) -> boost::asio::awaitable<std::string> {
        co_return "re: " + text;
    });
    EXPECT_EQ(state, bots::ChannelState::Running);
    ASSERT_NE(served, nullptr);
    testnet::ServerHarness server(*served);
    WsClient c;
    ASSERT_EQ(c.connect(server.port(), std::string(CHAT_PATH)), 101);
    EXPECT_EQ(read_json(c)["type"], "session_info");
    c.send(user_message("hi"));
    // read_json() is enough here, since this reply function reports no progress and the first
    // frame is already the answer.
    EXPECT_EQ(read_json(c)["content"], "re: hi");
    // The chat commands name the running version.
    c.send(user_message("/status"));
    const std::string status = read_json(c)["content"];
    EXPECT_NE(status.find("Version: v9.9.9"), std::string::npos) << status;
}

// A signed-in user suspended or demoted while their chat is open: the socket closes at the change,
// what they send gets no turn, and the token they signed in with opens no other socket. The chat
// of another user goes on.
TEST(WebChat, AUserWhoseAccessChangedLosesTheirOpenChatAndGetsNoTurn) {
    test::TempHome home;
    auto users = *auth::UserDb::open(home / "users.db");
    ChatRig rig({}, nullptr, [&](WebChatDeps& deps) { deps.users = users; });
    struct Case {
        const char* what;
        std::function<auth::AuthResult<void>(const std::string&)> change;
    };
    // Each entry changes the account in the database and not through the chat, so the open socket
    // has to be reached from there. The last one leaves role and status alone and sets only a new
    // password, which must end the chat just the same.
    const std::vector<Case> cases{
        {"a suspension", [&](const std::string& id) { return users->set_user_status(id, auth::UserStatus::Suspended); }},
        {"a demotion", [&](const std::string& id) { return users->update_user(id, std::nullopt, auth::UserRole::Employee, std::nullopt); }},
        {"a password reset", [&](const std::string& id) { return users->update_user(id, std::nullopt, std::nullopt, "reset password"); }},
    };
    const auto bystander = *users->create_user("by@x.test", "B", "by password", auth::UserRole::Manager);
    WsClient other;
    ASSERT_EQ(other.connect(rig.port(), std::string(CHAT_PATH), bearer(*test_jwt().issue_access_token(bystander, {}))), 101);
    read_json(other);
    int n = 0;
    for (const auto& c : cases) {
        // Every case gets a new user with its own address, so the effects of one change cannot
        // carry over into the next.
        const auto user = *users->create_user(fmt::format("u{}@x.test", ++n), "U", "old password", auth::UserRole::Manager);
        // Issued before the change, so it still names the old role and its signature stays valid.
        // The 401 at the end must therefore come from a look at the user's present state.
        const auto token = *test_jwt().issue_access_token(user, {});
        WsClient chat;
        ASSERT_EQ(chat.connect(rig.port(), std::string(CHAT_PATH), bearer(token)), 101) << c.what;
        read_json(chat);
        chat.send(user_message("before"));
        ASSERT_EQ(read_answer(chat)["content"], "echo: before") << c.what;
        // The number of turns so far, with which the count after the change is compared.
        const auto turns = rig.seen().size();

        ASSERT_TRUE(c.change(user.id)) << c.what;
        // The server may close the socket before this message is written. Both outcomes are
        // allowed, so an exception from the send is not a failure.
        try {
            chat.send(user_message("after"));
        } catch (const std::exception&) {  // already closed
        }
        WsMessage m;
        bool answered = false;
        // Reads on until the connection ends. Other text, such as an error that explains the
        // close, may come first; only a finished answer breaks the rule, and it ends the loop
        // early.
        do {
            m = chat.read();
            answered = m.kind == WsMessage::Text && json::parse(m.data)["type"] == "assistant_done";
        } while (m.kind == WsMessage::Text && !answered);
        EXPECT_FALSE(answered) << c.what << ": " << m.data;
        EXPECT_EQ(m.kind, WsMessage::Closed) << c.what;
        EXPECT_EQ(rig.seen().size(), turns) << c.what << ": no turn after the change";
        WsClient again;
        // Refused at the upgrade itself with 401, unlike a socket over the connection limit, which
        // is let in and told the reason in a frame.
        EXPECT_EQ(again.connect(rig.port(), std::string(CHAT_PATH), bearer(token)), 401) << c.what;
    }
    // This socket has been open through all three changes, so the answer shows that they closed
    // only the chats of the users concerned.
    other.send(user_message("still here"));
    EXPECT_EQ(read_answer(other)["content"], "echo: still here");
}
