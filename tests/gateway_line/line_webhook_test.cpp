/*
 * Drives the LINE webhook and channel from a signed call to the messages sent back, with a local
 * fake HTTP server in place of the LINE hosts. Most webhook tests use a rig that calls the handler
 * directly: the handler answers at once, the events run as spawned work, and the rig records each
 * pipeline turn while the fake records each outgoing request. Because of that split, a test has to
 * wait for the background work before it reads turns or requests. The channel tests at the end go
 * through start and credential changes instead, and look at which route is served.
 */
#include "gateway/bots/line/line_channel.hpp"
#include "gateway/bots/line/line_webhook.hpp"

#include "core/base64.hpp"
#include "core/digest.hpp"
#include "core/runtime.hpp"
#include "core/log.hpp"
#include "core/toml.hpp"
#include "fakes/fake_http_server.hpp"
#include "stores/channel_settings.hpp"
#include "support/scoped_env.hpp"
#include "support/self_signed.hpp"
#include "support/temp_home.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <thread>

using namespace vellomar;
using namespace vellomar::gateway;
using namespace vellomar::gateway::bots::line;
using nlohmann::json;
using test::FakeHttpServer;
using test::FakeResponse;

namespace {

constexpr const char* SECRET = "channel-secret";
constexpr const char* TOKEN = "channel-token";

// The MAC covers exact bytes, so sign the same string that is sent; dumping the JSON a second time
// after a change would not match.
std::string signed_with(std::string_view secret, std::string_view body) {
    const auto mac = core::hmac_sha256(secret, body);
    return core::base64_encode(std::span<const std::uint8_t>(mac));
}

// Passing a PEM certificate lets the client accept a server that presents it, which the HTTPS test
// needs for its self-signed host.
net::HttpClient client_trusting(std::optional<std::string> extra_ca = std::nullopt) {
    net::HttpClientOptions options;
    options.proxy = net::HttpProxySettings{};
    options.extra_ca_pem = std::move(extra_ca);
    return net::HttpClient(options);
}

// What the pipeline received for one event; has_progress tells whether the progress callback was
// non-null.
struct Turn {
    std::string text, session, user;
    bool has_progress = false;
};

// A LINE state over a fake Messaging API (API and content host on one fake), an in-memory
// settings store and a pipeline that records each turn and answers `answer`.
struct LineRig {
    test::TempHome home;
    FakeHttpServer fake;
    core::Runtime rt{2};
    std::shared_ptr<LineState> state = std::make_shared<LineState>();
    // Guards turns, which the pipeline fills on runtime threads while the test thread reads it.
    std::mutex mu;
    std::vector<Turn> turns;
    std::string answer = "hello back";
    // Spawned bodies that have not finished yet; settle() waits for this to reach zero.
    std::atomic<int> busy{0};
    std::atomic<int> status_calls{0};

    LineRig() {
        state->channel_token = TOKEN;
        state->channel_secret = SECRET;
        state->home = home.path();
        // The API base already contains /v2/bot while the content base is the bare host, yet the
        // fake sees both kinds of request under /v2/bot/message/.
        state->api_base = fake.base_url() + "/v2/bot";
        state->data_base = fake.base_url();
        state->client = client_trusting();
        state->settings = *stores::ChannelSettingsManager::open(":memory:");
        state->reply = [this](std::string text, std::string session, std::string user,
                              model::ProgressCallback progress) -> boost::asio::awaitable<LineTurn> {
            // Holding a plain mutex is fine in this coroutine because it has no co_await, so it
            // can't suspend with the lock taken.
            std::lock_guard lock(mu);
            turns.push_back({std::move(text), std::move(session), std::move(user), progress != nullptr});
            co_return LineTurn{answer, "main"};
        };
        state->status = [this](bool connected, std::optional<std::string>) {
            if (connected) ++status_calls;
        };
        state->spawn = [this](std::function<boost::asio::awaitable<void>()> body) {
            // Counted on the caller's thread before the task is queued. Counting inside the task
            // would let settle() see zero while work is still waiting for a thread.
            ++busy;
            auto task = [this, body = std::move(body)]() -> boost::asio::awaitable<void> {
                co_await body();
                // Reached when the body returns normally; after an exception the count stays up
                // and settle() reports the unfinished work.
                --busy;
            };
            boost::asio::co_spawn(rt.io(), std::move(task), boost::asio::detached);
        };
        // Must come after spawn is set, since the intake's queue is built from state->spawn.
        state->intake = intake_over(home.path());
    }

    // The intake a gateway over this home would have: a restart is a second one.
    std::shared_ptr<bots::ChatIntake> intake_over(const std::filesystem::path& dir) {
        // A failed open is recorded as a test failure and the intake then gets a null inbox, so
        // the constructor still completes.
        auto inbox = bots::ChatInbox::open(dir);
        EXPECT_TRUE(inbox) << inbox.error();
        return std::make_shared<bots::ChatIntake>("line", inbox ? *inbox : nullptr, bots::ChatQueue::make(state->spawn, 8));
    }

    // Runs the handler without a listening server and returns as soon as it has a response,
    // possibly before the events have been handled. A nullopt signature leaves the header out,
    // while an empty string sends it with an empty value; the two are answered differently.
    net::HttpResponse call(const std::string& body, std::optional<std::string> signature) {
        net::HttpRequest req;
        req.method = "POST";
        req.path = req.target = "/webhook/line";
        req.body = body;
        if (signature) req.headers.emplace_back("X-Line-Signature", *signature);
        return rt.block_on(line_webhook_handler(state, req));
    }
    // A correctly signed call whose background work has finished.
    int deliver(const std::string& body) {
        const auto status = call(body, signed_with(SECRET, body)).status;
        // Without this wait, a test could look at turns or requests that are still being produced.
        settle();
        return status;
    }
    // Polls every 2 ms and gives up after 120 seconds, so stuck work fails the test instead of
    // hanging it. The ASSERT leaves this function alone; the calling test carries on.
    void settle() {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (busy.load() > 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_EQ(busy.load(), 0) << "background work did not finish";
    }
    void set(const std::string& scope, const std::string& key, const std::string& value) {
        ASSERT_TRUE(rt.block_on(state->settings->set("line", scope, key, value)));
    }
    // Returns a copy taken under the lock, so callers can loop over it while further turns arrive.
    std::vector<Turn> seen() {
        std::lock_guard lock(mu);
        return turns;
    }
    // Compares the full path, so a reply, a push and a content download are counted apart.
    std::vector<test::SeenRequest> to(std::string_view path) {
        std::vector<test::SeenRequest> out;
        for (auto& r : fake.requests())
            if (r.path() == path) out.push_back(r);
        return out;
    }
};

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Builds a message event stamped with the current time, so the age check lets it through. A null
// source or a nullopt token leaves the field out entirely, and no webhookEventId is set, which
// matters to tests that send the same event twice.
json event(json source, json message, std::optional<std::string> reply_token = "rt-1") {
    json e{{"type", "message"}, {"message", std::move(message)}, {"timestamp", now_ms()}};
    if (!source.is_null()) e["source"] = std::move(source);
    if (reply_token) e["replyToken"] = *reply_token;
    return e;
}

// The message id is the same for each text; repeats are recognised by the event id, so two such
// messages in one body both run.
json text_message(std::string text) { return {{"type", "text"}, {"id", "m-1"}, {"text", std::move(text)}}; }

std::string body_of(std::vector<json> events) { return json{{"destination", "Ux"}, {"events", std::move(events)}}.dump(); }

const json USER = {{"type", "user"}, {"userId", "U1"}};
// Holds a group id and a user id together, which lets tests show that the group id decides the
// allow list and the push target.
const json GROUP = {{"type", "group"}, {"groupId", "G1"}, {"userId", "U1"}};

}  // namespace

// A missing or unreadable header and a malformed body give 400, a signature that doesn't match
// gives 401. None of them may mark the channel connected, even when the signature itself was right
// and just the body was bad.
TEST(LineWebhook, AnswersBySignatureAndBodyBeforeAnyEventIsHandled) {
    LineRig rig;
    const auto empty = body_of({});
    struct Case {
        const char* what;
        std::optional<std::string> signature;
        std::string body;
        int status;
    } cases[] = {
        {"no header", std::nullopt, empty, 400},
        {"non-ASCII header", std::string("\xC3\xA9") + signed_with(SECRET, empty).substr(2), empty, 400},
        {"wrong signature", signed_with("other", empty), empty, 401},
        {"empty signature", std::string(), empty, 401},
        {"body without events", signed_with(SECRET, "{}"), "{}", 400},
        {"event without type", signed_with(SECRET, R"({"events":[{"replyToken":"r"}]})"), R"({"events":[{"replyToken":"r"}]})", 400},
    };
    for (const auto& c : cases) {
        // In the non-ASCII case, two bytes of one accented letter replace the first two
        // characters, so the header keeps its 44 bytes and is refused for its content, not its
        // length.
        EXPECT_EQ(rig.call(c.body, c.signature).status, c.status) << c.what;
        EXPECT_EQ(rig.status_calls.load(), 0) << c.what;
    }
    // Verified, even with no events: answered 200 and the channel marked connected.
    const auto ok = rig.call(empty, signed_with(SECRET, empty));
    EXPECT_EQ(ok.status, 200);
    EXPECT_TRUE(ok.body.empty());
    EXPECT_EQ(rig.status_calls.load(), 1);
    rig.settle();
    EXPECT_TRUE(rig.fake.requests().empty());

    rig.state->channel_secret.clear();
    // The signature is correct for the empty key, so a channel with no secret has to refuse before
    // comparing.
    EXPECT_EQ(rig.call(empty, signed_with("", empty)).status, 401);
}

TEST(LineWebhook, OneToOneTextIsAnsweredThroughTheReplyToken) {
    LineRig rig;
    ASSERT_EQ(rig.deliver(body_of({event(USER, text_message("hello"))})), 200);
    const auto turns = rig.seen();
    ASSERT_EQ(turns.size(), 1u);
    EXPECT_EQ(turns[0].text, "hello");
    // The session key is the channel name, a colon and the chat id: user U1 gives "line:U1".
    EXPECT_EQ(turns[0].session, "line:U1");
    EXPECT_EQ(turns[0].user, "U1");
    EXPECT_TRUE(turns[0].has_progress);
    const auto replies = rig.to("/v2/bot/message/reply");
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].header("authorization"), std::string("Bearer ") + TOKEN);
    const auto body = json::parse(replies[0].body);
    EXPECT_EQ(body["replyToken"], "rt-1");
    ASSERT_EQ(body["messages"].size(), 1u);
    // An accepted reply must not be followed by a push, or the user would read the answer twice.
    EXPECT_TRUE(rig.to("/v2/bot/message/push").empty());
}

// The allow list is matched against the group id in groups and the user id in one-to-one chats. An
// empty list restricts nothing, just like an unset one. Mention-only holds back group messages,
// and the text sent here mentions nobody, but it doesn't touch one-to-one chats.
TEST(LineWebhook, AllowListAndMentionOnly) {
    struct Case {
        const char* what;
        std::optional<std::string> allowed;  // the global allowed_channels value
        bool mention_only;
        json source;
        bool answered;
    } cases[] = {
        {"group, list of others", R"(["G2"])", false, GROUP, false},
        {"group, empty list", "[]", false, GROUP, true},
        {"group, no list", std::nullopt, false, GROUP, true},
        {"group, listed", R"(["G1"])", false, GROUP, true},
        {"one-to-one, list of others", R"(["G2"])", false, USER, false},
        {"one-to-one, listed", R"(["U1"])", false, USER, true},
        {"group, mention only", std::nullopt, true, GROUP, false},
        {"one-to-one, mention only", std::nullopt, true, USER, true},
    };
    for (const auto& c : cases) {
        // A fresh rig for each case keeps the settings and turns of one row out of the next.
        LineRig rig;
        if (c.allowed) rig.set("global", "allowed_channels", *c.allowed);
        if (c.mention_only) rig.set("global", "mention_only", "true");
        rig.deliver(body_of({event(c.source, text_message("hi"))}));
        EXPECT_EQ(rig.seen().size(), c.answered ? 1u : 0u) << c.what;
    }
}

TEST(LineWebhook, OneChatsEventsRunInOrderAndOtherKindsAreSkipped) {
    LineRig rig;
    // Three of these seven events become turns. The follow, the sticker, the text without a reply
    // token and the blank text are skipped, and none of them stops the events behind it.
    const auto body = body_of({
        json{{"type", "follow"}, {"replyToken", "r"}, {"source", USER}},
        event(USER, json{{"type", "sticker"}, {"id", "s"}}),
        event(USER, text_message("no token"), std::nullopt),
        event(USER, text_message("one")),
        event(USER, text_message("   ")),
        event(USER, text_message("one again")),
        event(json(nullptr), text_message("two")),
    });
    ASSERT_EQ(rig.deliver(body), 200);
    auto turns = rig.seen();
    ASSERT_EQ(turns.size(), 3u);
    // Another chat's event may run beside these; within one chat the order holds.
    auto two = std::find_if(turns.begin(), turns.end(), [](const Turn& t) { return t.text == "two"; });
    ASSERT_NE(two, turns.end());
    // Copied before the erase, which invalidates the iterator and shifts the later turns.
    const Turn other = *two;
    turns.erase(two);
    EXPECT_EQ(turns[0].text, "one");
    EXPECT_EQ(turns[1].text, "one again");
    // Without a source: sender "unknown", and no user to push progress to.
    EXPECT_EQ(other.session, "line:unknown");
    EXPECT_EQ(other.user, "unknown");
    EXPECT_FALSE(other.has_progress);
}

// A stop word is taken beside the chat's queue: it is acted on once, as the word the intake
// recognised and never as a turn of the pipeline, while the chat's long turn runs; its answer is
// the chat's reply, the event waiting behind that turn never runs, and the chat is told so once.
TEST(LineWebhook, AStopWordRunsBesideTheRunningTurnAndDropsWhatWaits) {
    LineRig rig;
    std::atomic<bool> stopped{false};
    std::vector<std::pair<security::SafetyAction, std::string>> words;  // (action, session)
    // Stands in for the real word list: exact "!STOP" is a stop, and other texts are ordinary
    // messages.
    rig.state->word_of = [](std::string_view text) {
        return text == "!STOP" ? std::optional(security::SafetyAction::Stop) : std::nullopt;
    };
    rig.state->word_answer = [&](security::SafetyAction action, std::string, std::string session, std::string,
                                 std::optional<std::string>) -> boost::asio::awaitable<std::string> {
        {
            std::lock_guard lock(rig.mu);
            words.emplace_back(action, session);
        }
        // Ends the wait loop of the long turn below, which shows that the stop got through while
        // that turn was still running.
        stopped = true;
        co_return "stopped";
    };
    // Replaces the rig's pipeline with one that can be held open. The inner block releases the
    // lock before the first co_await; kept across the wait, it would block seen() and might be
    // unlocked on another thread.
    rig.state->reply = [&](std::string text, std::string, std::string, model::ProgressCallback) -> boost::asio::awaitable<LineTurn> {
        {
            std::lock_guard lock(rig.mu);
            rig.turns.push_back({text, "", "", false});
        }
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
        // Just the first text waits here. If the queued message were run by mistake, it would be
        // recorded above and show up in the list of texts.
        while (text == "think it over" && !stopped) {
            timer.expires_after(std::chrono::milliseconds(5));
            co_await timer.async_wait(boost::asio::use_awaitable);
        }
        co_return LineTurn{"answer", "main"};
    };
    const auto first = body_of({event(USER, text_message("think it over"))});
    // Uses call() and not deliver(), because the turn can't end before the stop arrives and
    // settle() would wait until its time limit.
    ASSERT_EQ(rig.call(first, signed_with(SECRET, first)).status, 200);
    // The webhook answers before the turn begins: the stop comes once it runs.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (rig.seen().empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(rig.seen().size(), 1u);
    // The ordinary message stands before the stop word, so it is already queued behind the long
    // turn when the stop is handled.
    const auto second = body_of({event(USER, text_message("waiting its turn")), event(USER, text_message("!STOP"))});
    ASSERT_EQ(rig.deliver(second), 200);
    std::vector<std::string> texts;
    for (const auto& t : rig.seen()) texts.push_back(t.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"think it over"}));
    {
        std::lock_guard lock(rig.mu);
        EXPECT_EQ(words, (std::vector<std::pair<security::SafetyAction, std::string>>{{security::SafetyAction::Stop, "line:U1"}}));
    }
    const auto replies = rig.to("/v2/bot/message/reply");
    std::vector<std::string> replied;
    for (const auto& r : replies) replied.push_back(json::parse(r.body)["messages"][0]["text"]);
    // Looks for the stop answer among the replies without fixing their number or order, since the
    // interrupted turn runs beside it.
    EXPECT_NE(std::find(replied.begin(), replied.end(), "stopped"), replied.end()) << ::testing::PrintToString(replied);
    const auto pushes = rig.to("/v2/bot/message/push");
    // One message was waiting, so there is one notice and its count is 1; the notice goes out as a
    // push, separate from the reply to the stop word.
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_EQ(json::parse(pushes[0].body)["messages"][0]["text"], "🛑 1 waiting message was dropped; it will not be answered.");
}

TEST(LineWebhook, AReplayedOrStaleEventIsDroppedEvenAfterARestart) {
    LineRig rig;
    log::Capture logs;
    // Makes an event with a chosen id and age; the redelivery flag tells a late first arrival that
    // LINE sends again from one that is simply old.
    auto with_id = [](std::string id, std::string text, std::int64_t age_ms = 0, bool redelivery = false) {
        auto e = event(USER, text_message(std::move(text)));
        e["webhookEventId"] = std::move(id);
        e["timestamp"] = now_ms() - age_ms;
        e["deliveryContext"] = {{"isRedelivery", redelivery}};
        return e;
    };
    const auto first = body_of({with_id("E1", "once")});
    ASSERT_EQ(rig.deliver(first), 200);
    // Byte for byte the same call: it is still answered 200, and just its event is dropped.
    ASSERT_EQ(rig.deliver(first), 200);
    constexpr std::int64_t ten_minutes = 10 * 60 * 1000;
    // All three are 600 seconds old. E2 is dropped for its age, E3 passes because it is marked as
    // a redelivery, and E1 is dropped although it has the same mark, because its id was taken
    // before.
    rig.deliver(body_of({with_id("E2", "stale", ten_minutes), with_id("E3", "redelivered late", ten_minutes, true),
                         with_id("E1", "redelivered twice", ten_minutes, true)}));
    std::vector<std::string> texts;
    for (const auto& t : rig.seen()) texts.push_back(t.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"once", "redelivered late"}));
    EXPECT_TRUE(logs.contains("LINE webhook: event E1 was received before — dropped"));
    EXPECT_TRUE(logs.contains("LINE webhook: event E2 is 600s old and not a redelivery — dropped"));

    // The ids outlive the process: a gateway started again over the same home still knows E1.
    rig.state->intake = rig.intake_over(rig.home.path());
    // The new intake shares no memory with the old one, so the id has to be read from the home
    // directory. The event is still recent, so its age can't be the reason for the drop.
    rig.deliver(first);
    EXPECT_EQ(rig.seen().size(), 2u);
    EXPECT_EQ(rig.to("/v2/bot/message/reply").size(), 2u);
}

TEST(LineWebhook, RefusedReplyFallsBackToAPushIntoTheSameChat) {
    LineRig rig;
    // A 400 stands for a reply token that LINE no longer accepts; the body is long text and not
    // JSON, and the fallback has to work all the same.
    rig.fake.on("/v2/bot/message/reply", FakeResponse{400, std::string(500, 'e'), "application/json"});
    rig.deliver(body_of({event(GROUP, text_message("hi"))}));
    const auto replies = rig.to("/v2/bot/message/reply");
    const auto pushes = rig.to("/v2/bot/message/push");
    ASSERT_EQ(replies.size(), 1u);
    ASSERT_EQ(pushes.size(), 1u);
    const auto push = json::parse(pushes[0].body);
    // The push goes to the group, not to U1 who wrote the message, so the answer stays in the chat
    // where it was asked.
    EXPECT_EQ(push["to"], "G1");
    EXPECT_EQ(push["messages"], json::parse(replies[0].body)["messages"]);

    // A blank answer sends nothing at all.
    LineRig quiet;
    quiet.answer = " \n ";
    quiet.deliver(body_of({event(USER, text_message("hi"))}));
    // The turn did run; it is the blank answer that leads to neither a reply nor a push.
    EXPECT_EQ(quiet.seen().size(), 1u);
    EXPECT_TRUE(quiet.fake.requests().empty());
}

TEST(LineWebhook, MediaBecomesAnAttachmentReference) {
    LineRig rig;
    // The explicit length takes exactly four raw bytes before the text is appended.
    const std::string jpeg = std::string("\xFF\xD8\xFF\xE0", 4) + "jpegdata";
    rig.fake.on("/v2/bot/message/m-img/content", FakeResponse{200, jpeg, "image/jpeg"});
    rig.fake.on("/v2/bot/message/m-pdf/content", FakeResponse{200, "%PDF-1.7", "application/pdf"});
    rig.fake.on("/v2/bot/message/m-gone/content", FakeResponse{404, "gone", "text/plain"});
    rig.deliver(body_of({
        event(USER, json{{"type", "image"}, {"id", "m-img"}}),
        event(USER, json{{"type", "file"}, {"id", "m-pdf"}, {"fileName", "report.pdf"}, {"text", "see this"}}),
        event(USER, json{{"type", "image"}, {"id", "m-gone"}}),
    }));
    const auto turns = rig.seen();
    ASSERT_EQ(turns.size(), 2u);  // the failed download leaves nothing to read
    // The image event has no file name, so "image.jpg" has to be made from what was downloaded.
    EXPECT_TRUE(turns[0].text.starts_with("[🖼️ image.jpg (image)](")) << turns[0].text;
    EXPECT_TRUE(turns[0].text.ends_with("_image.jpg)")) << turns[0].text;
    // A text sent along with the file comes first, then a blank line, then the reference.
    EXPECT_TRUE(turns[1].text.starts_with("see this\n\n[📎 report.pdf (file)](")) << turns[1].text;
    // Cuts the path out of the reference: for "[x](/a/b.jpg)" the find plus 2 leaves "/a/b.jpg)",
    // and the next line drops the closing bracket.
    const auto stored = turns[0].text.substr(turns[0].text.find("](") + 2);
    EXPECT_TRUE(std::filesystem::exists(stored.substr(0, stored.size() - 1)));
    for (const auto& r : rig.to("/v2/bot/message/m-img/content"))
        EXPECT_EQ(r.header("authorization"), std::string("Bearer ") + TOKEN);
}

TEST(LineWebhook, ExternalContentOnlyOverHttpsToAllowedAddressesAndWithoutTheToken) {
    const auto identity = test::make_self_signed("localhost");
    FakeHttpServer host(test::FakeTls{identity.cert_pem, identity.key_pem, "localhost"});
    host.on("/pic", FakeResponse{200, "GIF89a-picture", "image/gif"});
    // Serves the same picture without TLS, so the scheme is what separates the two hosts.
    FakeHttpServer plain;
    plain.on("/pic", FakeResponse{200, "GIF89a-picture", "image/gif"});
    auto external = [](const std::string& url) {
        return json{{"type", "image"}, {"id", "m-ext"}, {"contentProvider", {{"type", "external"}, {"originalContentUrl", url}}}};
    };

    LineRig rig;
    // With the certificate trusted, a refusal can't be blamed on a failed TLS handshake.
    rig.state->client = client_trusting(identity.cert_pem);
    // The default check: a loopback host is refused before any connection.
    rig.deliver(body_of({event(USER, external(host.base_url() + "/pic")), event(USER, external(plain.base_url() + "/pic"))}));
    EXPECT_TRUE(rig.seen().empty());
    EXPECT_TRUE(host.requests().empty());
    EXPECT_TRUE(plain.requests().empty());
    // External content isn't looked up on the LINE content host either.
    EXPECT_TRUE(rig.to("/v2/bot/message/m-ext/content").empty());

    // Lifts the address check so that the loopback hosts pass; the https rule has to hold without
    // it.
    rig.state->content_address_allowed = [](std::string_view) { return true; };
    rig.deliver(body_of({event(USER, external(host.base_url() + "/pic")), event(USER, external(plain.base_url() + "/pic"))}));
    const auto turns = rig.seen();
    ASSERT_EQ(turns.size(), 1u);  // https only
    EXPECT_TRUE(turns[0].text.starts_with("[🖼️ image.gif (image)](")) << turns[0].text;
    ASSERT_EQ(host.requests().size(), 1u);
    // The channel token belongs to LINE, so a request to a host named in a message must not carry
    // it.
    EXPECT_FALSE(host.requests()[0].header("authorization").has_value());
    EXPECT_TRUE(plain.requests().empty());
}

TEST(LineWebhook, ProgressIsPushedAtOnceThenAtMostOncePerMinute) {
    LineRig rig;
    auto now = std::make_shared<std::atomic<std::int64_t>>(0);
    const auto base = std::chrono::steady_clock::now();
    // Time moves when the test stores a new second. The lambda shares ownership of the counter, so
    // it stays valid for as long as the state keeps the clock.
    rig.state->clock = [now, base] { return base + std::chrono::seconds(now->load()); };
    auto progress = progress_pusher(rig.state, "U1");
    // Traced: 0 pushes, 10 and 59 fall within the minute after it, 60 is exactly a minute later
    // and pushes, 70 is just ten seconds after that one.
    for (int at : {0, 10, 59, 60, 70}) {
        now->store(at);
        (*progress)(model::ProgressEvent::still_working());
    }
    // The callback is a plain call that doesn't wait for the network, so the pushes have to finish
    // before they are counted.
    rig.settle();
    const auto pushes = rig.to("/v2/bot/message/push");
    ASSERT_EQ(pushes.size(), 2u);  // at 0 and at 60
    const auto body = json::parse(pushes[0].body);
    EXPECT_EQ(body["to"], "U1");
    EXPECT_EQ(body["messages"][0]["type"], "text");
    EXPECT_EQ(body["messages"][0]["text"], model::ProgressEvent::still_working().to_display());
}

TEST(LineChannelStart, TokenCheckDecidesWhetherTheWebhookIsServed) {
    test::TempHome home;
    FakeHttpServer fake;
    // Both overrides have to be in place before start(), or the token check would not go to the
    // fake.
    test::ScopedEnv api("VELLOMAR_LINE_API_BASE", fake.base_url());
    test::ScopedEnv data("VELLOMAR_LINE_DATA_BASE", fake.base_url());
    core::Runtime rt(2);
    // Starts a new channel from the given config and waits for it, so the status and the served
    // route are settled when they are read. Each call uses its own handle, so no route carries
    // over from an earlier start.
    auto start = [&](const std::string& toml) {
        LineChannelOptions options;
        options.reply = [](std::string, std::string, std::string, model::ProgressCallback) -> boost::asio::awaitable<LineTurn> {
            co_return LineTurn{};
        };
        options.http.proxy = net::HttpProxySettings{};
        auto channel = std::make_shared<LineChannel>(std::move(options));
        bots::ChannelContext ctx;
        ctx.executor = rt.io().get_executor();
        ctx.home = home.path();
        ctx.config = std::make_shared<const core::tree::Node>(*core::toml::parse(toml));
        auto handle = std::make_shared<bots::RouteHandle>("LINE channel");
        rt.block_on(channel->start(ctx, *handle));
        return std::make_pair(channel->status(), handle->served());
    };
    const std::string configured = "[channels]\nline_channel_token = \"tok\"\nline_channel_secret = \"sec\"\n";

    auto [off, off_served] = start("[channels]\nline_channel_token = \"\"\n");
    EXPECT_EQ(off.state, bots::ChannelState::Off);
    EXPECT_EQ(off_served, nullptr);
    // With an empty token there is nothing to check, so the channel is off without a single
    // request.
    EXPECT_TRUE(fake.requests().empty());

    fake.on("/v2/bot/info", FakeResponse{401, R"({"message":"invalid token"})", "application/json"});
    auto [refused, refused_served] = start(configured);
    EXPECT_EQ(refused.state, bots::ChannelState::Failed);
    EXPECT_EQ(refused.detail, "token invalid (HTTP 401 Unauthorized)");
    // A refused token leaves the handle empty, so webhook calls don't reach a channel that could
    // not answer them.
    EXPECT_EQ(refused_served, nullptr);
    // One request in total: the check isn't repeated after a 401.
    ASSERT_EQ(fake.requests().size(), 1u);
    EXPECT_EQ(fake.requests()[0].header("authorization"), "Bearer tok");

    fake.on("/v2/bot/info", FakeResponse{200, R"({"displayName":"Nova"})", "application/json"});
    auto [running, served] = start(configured);
    EXPECT_EQ(running.state, bots::ChannelState::Running);
    ASSERT_NE(served, nullptr);
    // The served route checks calls with the configured secret.
    const auto match = served->match("POST", "/webhook/line");
    ASSERT_NE(match.route, nullptr);
    for (auto [secret, status] : {std::pair<const char*, int>{"sec", 200}, {"wrong", 401}}) {
        net::HttpRequest req;
        req.method = "POST";
        req.path = req.target = "/webhook/line";
        req.body = R"({"events":[]})";
        // Lower case here and mixed case in the rig: the header is found either way.
        req.headers.emplace_back("x-line-signature", signed_with(secret, req.body));
        net::RequestContext rc;
        EXPECT_EQ(rt.block_on(std::get<net::Handler>(match.route->target)(req, rc)).status, status) << secret;
    }
}

// New credentials from the dashboard: a running webhook checks the new secret from the next call
// on; a channel that was off starts with them; no token stops serving.
TEST(LineChannel, NewCredentialsTakeOverTheWebhook) {
    test::TempHome home;
    test::FakeHttpServer fake;
    fake.on("/v2/bot/info", FakeResponse{200, R"({"displayName":"Nova"})", "application/json"});
    test::ScopedEnv api("VELLOMAR_LINE_API_BASE", fake.base_url());
    test::ScopedEnv data("VELLOMAR_LINE_DATA_BASE", fake.base_url());
    core::Runtime rt(2);
    LineChannelOptions options;
    options.reply = [](std::string, std::string, std::string, model::ProgressCallback) -> boost::asio::awaitable<LineTurn> {
        co_return LineTurn{};
    };
    options.http.proxy = net::HttpProxySettings{};
    auto channel = std::make_shared<LineChannel>(std::move(options));
    bots::ChannelContext ctx;
    ctx.executor = rt.io().get_executor();
    ctx.home = home.path();
    // The empty token leaves the channel off, so the first credentials below have to start it from
    // nothing.
    ctx.config = std::make_shared<const core::tree::Node>(*core::toml::parse("[channels]\nline_channel_token = \"\"\n"));
    auto handle = std::make_shared<bots::RouteHandle>("LINE channel");
    rt.block_on(channel->start(ctx, *handle));
    EXPECT_EQ(handle->served(), nullptr);
    // Asks the handle for its route on every call, so a change of credentials shows at once. The
    // 503 is this helper's own mark for "nothing served", not an answer of the handler.
    auto status_of = [&](const char* secret) {
        auto served = handle->served();
        if (!served) return 503;
        const auto match = served->match("POST", "/webhook/line");
        net::HttpRequest req;
        req.method = "POST";
        req.path = req.target = "/webhook/line";
        req.body = R"({"events":[]})";
        req.headers.emplace_back("x-line-signature", signed_with(secret, req.body));
        net::RequestContext rc;
        return rt.block_on(std::get<net::Handler>(match.route->target)(req, rc)).status;
    };
    // True means the webhook is served with these credentials; the channel had been off until now.
    EXPECT_TRUE(rt.block_on(channel->use_credentials(LineConfig{"tok1", "old-secret"})));
    EXPECT_EQ(status_of("old-secret"), 200);
    EXPECT_TRUE(rt.block_on(channel->use_credentials(LineConfig{"tok2", "new-secret"})));
    EXPECT_EQ(status_of("new-secret"), 200);
    // The old secret must stop working with the change, not just be joined by the new one.
    EXPECT_EQ(status_of("old-secret"), 401);
    // Empty credentials give false and withdraw the route, so even the secret that worked a moment
    // ago now finds nothing served.
    EXPECT_FALSE(rt.block_on(channel->use_credentials(LineConfig{})));
    EXPECT_EQ(status_of("new-secret"), 503);
    // Stops the channel while the runtime is still alive to run the coroutine, and after its route
    // has already been withdrawn.
    rt.block_on(channel->stop());
}
