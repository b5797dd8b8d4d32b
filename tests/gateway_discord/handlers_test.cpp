/*
 * Calls the Discord message and slash-command handlers directly, without a gateway connection, and
 * checks what they send to a REST fake and what they hand to the reply turn. Rig holds one bot
 * with real settings, session and agent stores in a temporary home, a clock moved by hand and a
 * fake turn that records its arguments. A test sets up settings or agents first, then passes in a
 * Discord payload and blocks until the handler returns. Some work, such as deleting a notice, can
 * finish after that and is polled for. State that runtime threads also touch is guarded by the
 * rig's mutex or is atomic.
 */
#include "gateway/bots/discord/handlers.hpp"

#include "agent/agent_registry.hpp"
#include "agent/fixtures.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "gateway/channels/discord_sender.hpp"
#include "gateway/chat/chat_commands.hpp"
#include "gateway/chat/session.hpp"
#include "gateway/server/broadcast.hpp"
#include "gateway_discord/rest_fake.hpp"
#include "stores/channel_settings.hpp"
#include "support/free_port.hpp"
#include "support/log_level.hpp"
#include "support/temp_home.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <future>
#include <thread>

namespace {

namespace asio = boost::asio;
using namespace vellomar;
using namespace vellomar::gateway::bots::discord;
using namespace std::chrono_literals;
using nlohmann::json;
using test::RestCall;
using test::RestFake;
using test::RestReply;

constexpr const char* BOT_ID = "100";

// The arguments of one reply turn. An absent agent_id means that the handler named no particular
// agent.
struct Turn {
    std::string text, session_id, user_id;
    std::optional<std::string> agent_id;
};

// For effects that may come after the handler has returned, such as the deletion of a notice or a
// progress message. The predicate is tried once more after the deadline, so a change during the
// last sleep still counts.
template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return pred();
}

// Waits in real time, apart from the rig's own clock, to let tasks running beside the turn get on.
// With as_tuple a cancelled timer gives back an error code instead of throwing, so the turn simply
// carries on.
asio::awaitable<void> pause(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Thread creation answers with thread 777, message posts with message 888.
RestReply default_api(const RestCall& c) {
    // The thread target, such as /channels/300/messages/500/threads, also contains "/messages", so
    // the match is on the end of the target. What matches neither case, such as typing, edits,
    // deletions and interaction callbacks, gets an empty 204.
    if (c.target.ends_with("/threads")) return {200, R"({"id":"777"})"};
    if (c.method == "POST" && c.target.ends_with("/messages")) return {200, R"({"id":"888"})"};
    return {204, ""};
}

// One bot against the REST fake with a fake reply turn that records each turn.
struct Rig {
    // With an agent name the rig is that agent's own bot, labelled for example "discord:ada";
    // without one it is the global bot, "discord". The script decides how the REST fake answers.
    explicit Rig(std::optional<std::string> agent = std::nullopt, RestFake::Script script = default_api)
        : rest(std::move(script)) {
        shared = std::make_shared<HandlerShared>();
        settings = *stores::ChannelSettingsManager::open((home.path() / "settings.db").string());
        // The handlers get the same settings object that the test writes through, so a value set
        // by a test holds for the next message.
        shared->settings = settings;
        shared->sessions = *gateway::chat::SessionManager::open(home.path() / "sessions.db");
        registry = std::make_shared<agent::AgentRegistry>(home.path() / "agents");
        shared->registry = registry;
        shared->events = events;
        // The 30000 ms is the progress window that the throttling test steps through. The rig's
        // clock stands still unless a test moves it, so that window passes without a real wait of
        // 30 s.
        shared->timing = {20ms, 30000ms, 50ms};
        // Time here is only what now_ms says: it starts at 1,000,000 ms and advances when a test
        // adds to it.
        shared->clock = [this] { return core::MonoTime(std::chrono::milliseconds(now_ms.load())); };
        shared->reply = [this](std::string text, std::string session_id, std::string user_id, std::optional<std::string> agent_id,
                               gateway::model::ProgressCallback progress) -> asio::awaitable<std::string> {
            {
                // The lock ends with this block, before the turn can suspend. A test's during_turn
                // may therefore look at the rig, and the mutex is not held across a co_await.
                std::lock_guard lock(mu);
                turns.push_back({text, session_id, user_id, agent_id});
            }
            if (during_turn) co_await during_turn(progress);
            co_return answer;
        };
        net::HttpClientOptions options;
        options.proxy = net::HttpProxySettings{};
        bot.token = "tok";
        bot.bot_user_id = BOT_ID;
        bot.application_id = "555";
        bot.label = agent ? "discord:" + *agent : "discord";
        bot.agent_name = agent;
        bot.http = std::make_shared<const net::HttpClient>(options);
        bot.api_base = rest.api_base();
        // Keeps every broadcast frame for the test to read. The callback captures this rig, which
        // is sound because the mutex member keeps a Rig from being copied or moved.
        subscription = events->subscribe([this](const std::string& text) {
            std::lock_guard lock(mu);
            published.push_back(json::parse(text));
        });
    }

    // Returns once the handler has finished, so the turns and the posted reply can be checked
    // directly. Deletions may still be under way.
    void message(const json& m) { rt.block_on(handle_message_create(bot, shared, m)); }
    // The default token contains a slash, so a test sees at once whether it was escaped in the
    // request path. The interaction id is 900 throughout.
    void slash(const json& i, std::string token = "tok/en") { rt.block_on(handle_slash_command(bot, shared, i, "900", token)); }
    // The scope is a guild id, "dm" or "global". A failed ASSERT in a helper returns from the
    // helper alone, so the test would go on, marked as failed.
    void set(const std::string& scope, const std::string& key, const std::string& value) {
        ASSERT_TRUE(rt.block_on(settings->set("discord", scope, key, value)));
    }
    // Writing the file is not enough: the registry knows the agent only after the scan.
    void add_agent(const std::string& name, const std::string& role = "specialist") {
        home.write("agents/" + name + "/agent.toml", test::agent_toml({.name = name, .role = role}));
        ASSERT_TRUE(registry->scan());
    }
    // Matches the end of the target, so "/channels/300/messages" finds posts to that channel but
    // not the thread request below one of its messages. An empty ending matches each call with the
    // given method.
    std::vector<RestCall> calls(const std::string& method, const std::string& target_end = "") const {
        std::vector<RestCall> out;
        for (const auto& c : rest.calls())
            if (c.method == method && c.target.ends_with(target_end)) out.push_back(c);
        return out;
    }
    std::vector<Turn> taken() {
        std::lock_guard lock(mu);
        return turns;
    }
    // The one interaction response's reply object.
    json interaction_reply() const {
        // Expects exactly one callback on this rig, which is why tests that run several commands
        // take a new Rig for each. EXPECT is used because ASSERT cannot stand in a function that
        // returns a value; with no callback the result is a null json.
        auto posted = calls("POST", "/callback");
        EXPECT_EQ(posted.size(), 1u);
        return posted.empty() ? json() : json::parse(posted.back().body);
    }

    test::InfoLogs info;
    test::TempHome home;
    RestFake rest;
    std::shared_ptr<stores::ChannelSettingsManager> settings;
    std::shared_ptr<agent::AgentRegistry> registry;
    std::shared_ptr<gateway::server::Broadcast> events = gateway::server::Broadcast::create();
    std::unique_ptr<gateway::server::Broadcast::Subscription> subscription;
    std::shared_ptr<HandlerShared> shared;
    BotSession bot;
    std::atomic<std::int64_t> now_ms{1'000'000};
    std::string answer = "hello there";
    std::function<asio::awaitable<void>(gateway::model::ProgressCallback)> during_turn;
    // Guards turns and published, which runtime threads fill while the test thread reads them.
    std::mutex mu;
    std::vector<Turn> turns;
    std::vector<json> published;
    // Last: its threads stop before the state the handlers' tasks touch goes away.
    core::Runtime rt{2};
};

// A message from user 42 in channel 300 of guild 200 that mentions the bot. Entries in extra
// replace or add top-level fields; {"position", 0}, for example, makes it a message inside a
// thread.
json guild_message(std::string content, json extra = json::object()) {
    json m = {{"id", "500"},         {"channel_id", "300"},
              {"guild_id", "200"},   {"content", std::move(content)},
              {"author", {{"id", "42"}, {"username", "ann"}}},
              {"mentions", json::array({{{"id", BOT_ID}}})}};
    for (auto& [k, v] : extra.items()) m[k] = v;
    return m;
}

json dm_message(std::string content) {
    return {{"id", "501"}, {"channel_id", "301"}, {"content", std::move(content)}, {"author", {{"id", "42"}, {"username", "ann"}}}};
}

TEST(DiscordMessage, PureHelpers) {
    // Both mention forms, <@100> and <@!100>, go, and the outer blanks are trimmed. The blanks
    // around the second mention stay, hence the double space, and the mention of another user is
    // kept.
    EXPECT_EQ(strip_bot_mention(" <@100> hi <@!100> there <@101> ", "100"), "hi  there <@101>");
    // A long name is cut to 100 characters in all: 97 of the text and three dots.
    EXPECT_EQ(thread_name(std::string(150, 'a')), std::string(97, 'a') + "...");
    EXPECT_EQ(thread_name("line one\nline\ttwo\x7f"), "line onelinetwo");
    EXPECT_EQ(thread_name("é\xC2\x85" + std::string(96, 'b')), "é" + std::string(96, 'b'));  // U+0085 is a control
    const json attachments = json::array({
        {{"url", "u1"}, {"filename", "cat.png"}, {"content_type", "image/png"}},
        {{"url", "u2"}, {"filename", "doc.pdf"}, {"content_type", "application/pdf"}},
        {{"url", "u3"}},
        {{"filename", "no-url.txt"}},
    });
    // An attachment without a URL gives no line. One without a file name is called "file", and
    // only a content type of the image kind makes it an image.
    EXPECT_EQ(attachment_lines(attachments), (std::vector<std::string>{"[Attached image: cat.png](u1)",
                                                                      "[Attached file: doc.pdf](u2)", "[Attached file: file](u3)"}));
    // Letters, digits and - . _ ~ stay as they are; the rest is escaped byte by byte, so é with
    // its two UTF-8 bytes becomes %C3%A9.
    EXPECT_EQ(encode_path_segment("aA0-._~/?#%é"), "aA0-._~%2F%3F%23%25%C3%A9");
}

// For each case there must be neither a turn nor any REST call, so a dropped message causes no
// typing indicator, thread or notice either.
TEST(DiscordMessage, MessagesThatAreNotAnswered) {
    struct Case {
        const char* why;
        std::optional<std::string> agent;
        json message;
    };
    json from_bot = guild_message("hi");
    from_bot["author"]["bot"] = true;
    json from_self = guild_message("hi");
    from_self["author"]["id"] = BOT_ID;
    json unmentioned = guild_message("hi");
    unmentioned.erase("mentions");
    json bad_channel = dm_message("hi");
    // Channel ids become part of REST paths. A value with "../" would change which address is
    // called, so it has to be turned away before any request is made.
    bad_channel["channel_id"] = "../../users/@me";
    for (const auto& c : {Case{"a bot", std::nullopt, from_bot}, Case{"itself", std::nullopt, from_self},
                          Case{"empty", std::nullopt, guild_message("")},
                          Case{"only the mention", std::nullopt, guild_message("<@100>")},
                          Case{"agent bot not mentioned", "ada", unmentioned},
                          Case{"id not a snowflake", std::nullopt, bad_channel}}) {
        Rig rig(c.agent);
        rig.message(c.message);
        EXPECT_TRUE(rig.taken().empty()) << c.why;
        EXPECT_TRUE(rig.rest.calls().empty()) << c.why;
    }
}

TEST(DiscordMessage, GuildMessageGetsAThreadAndANoticeThatIsDeleted) {
    Rig rig;
    json m = guild_message("<@100>  what is up?\nsecond line");
    m.erase("mentions");  // the global bot answers without a mention
    m["attachments"] = json::array({{{"url", "https://cdn/x.png"}, {"filename", "x.png"}, {"content_type", "image/png"}}});
    // The indicator runs beside the turn, so a turn that answers at once can end before it has
    // started: this one answers once the indicator was seen (or after 2 s).
    rig.during_turn = [&rig](gateway::model::ProgressCallback) -> asio::awaitable<void> {
        // At most 200 waits of 10 ms each, which is the 2 s named above; a missing indicator then
        // shows up as a failed check instead of a hang.
        for (int i = 0; i < 200 && rig.calls("POST", "/channels/777/typing").empty(); ++i) {
            asio::steady_timer pause(co_await asio::this_coro::executor, 10ms);
            co_await pause.async_wait(asio::use_awaitable);
        }
    };
    rig.message(m);

    auto turns = rig.taken();
    ASSERT_EQ(turns.size(), 1u);
    // The mention and the blanks after it are gone, the user's own line break stays, and the
    // attachment line follows after an empty line.
    EXPECT_EQ(turns[0].text, "what is up?\nsecond line\n\n[Attached image: x.png](https://cdn/x.png)");
    // The session takes the id of the thread the fake has just created, 777, and not that of
    // channel 300 where the message was written.
    EXPECT_EQ(turns[0].session_id, "discord:thread:777");
    EXPECT_EQ(turns[0].user_id, "42");
    EXPECT_FALSE(turns[0].agent_id);

    auto threads = rig.calls("POST", "/channels/300/messages/500/threads");
    ASSERT_EQ(threads.size(), 1u);
    // The name comes from the full turn text, attachment line included, with the line breaks
    // dropped and not replaced by blanks. The archive time is in minutes, so 1440 is one day.
    EXPECT_EQ(json::parse(threads[0].body), (json{{"name", "what is up?second line[Attached image: x.png](https://cdn/x.png)"},
                                                  {"auto_archive_duration", 1440}}));
    EXPECT_EQ(threads[0].header("authorization"), "Bot tok");
    EXPECT_FALSE(rig.calls("POST", "/channels/777/typing").empty());
    auto replies = rig.calls("POST", "/channels/777/messages");
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(json::parse(replies[0].body).value("content", ""), "hello there");
    // The reply goes into the new thread while the user's message is in channel 300, so it is
    // posted without a reference to that message.
    EXPECT_FALSE(json::parse(replies[0].body).contains("message_reference"));

    // The fake gives the notice and the reply the same id, 888, so the channel in the path shows
    // that it is the notice in 300 that gets deleted.
    ASSERT_TRUE(wait_until([&] { return !rig.calls("DELETE", "/channels/300/messages/888").empty(); }));
    auto notices = rig.calls("POST", "/channels/300/messages");
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(json::parse(notices[0].body),
              (json{{"content", THREAD_NOTICE},
                    {"message_reference", {{"message_id", "500"}, {"channel_id", "300"}, {"fail_if_not_exists", false}}}}));
}

TEST(DiscordMessage, NoNewThreadInDirectMessagesExistingThreadsOrWhenRefused) {
    struct Case {
        const char* why;
        json message;
        std::string session, reply_channel;
        RestReply thread_answer;
    };
    const RestReply ok{200, R"({"id":"777"})"};
    // The first two cases must not ask for a thread at all. In the third the request is refused,
    // and the message is still answered, in channel 300 under the plain channel session.
    for (const auto& c : {Case{"direct message", dm_message("hi"), "discord:301", "301", ok},
                          Case{"inside a thread", guild_message("hi", {{"position", 0}}), "discord:thread:300", "300", ok},
                          Case{"thread refused", guild_message("hi"), "discord:300", "300", {403, R"({"message":"Missing Access"})"}}}) {
        Rig rig(std::nullopt, [&](const RestCall& call) {
            return call.target.ends_with("/threads") ? c.thread_answer : default_api(call);
        });
        log::Capture logs;
        rig.message(c.message);
        auto turns = rig.taken();
        ASSERT_EQ(turns.size(), 1u) << c.why;
        EXPECT_EQ(turns[0].session_id, c.session) << c.why;
        auto replies = rig.calls("POST", "/channels/" + c.reply_channel + "/messages");
        ASSERT_EQ(replies.size(), 1u) << c.why;
        const json body = json::parse(replies[0].body);
        // Without a new thread the answer lands beside the question, so here it does refer to the
        // user's message.
        EXPECT_EQ(body["message_reference"]["message_id"], c.message["id"]) << c.why;
        if (c.thread_answer.status == 403) {
            EXPECT_TRUE(logs.contains("Discord: failed to create thread (403 Forbidden): {\"message\":\"Missing Access\"}"));
        } else {
            EXPECT_TRUE(rig.calls("POST", "/threads").empty()) << c.why;
        }
    }
}

TEST(DiscordMessage, SettingsDecideWhoIsAnswered) {
    Rig rig;
    // Mention-only and the allow-list apply to guilds; the "dm" allow-list restricts DMs.
    rig.set("200", "mention_only", "true");
    json unmentioned = guild_message("hi");
    unmentioned.erase("mentions");
    rig.message(unmentioned);
    rig.set("200", "allowed_channels", R"(["999"])");
    rig.message(guild_message("hi"));
    EXPECT_TRUE(rig.taken().empty());

    // The setting is stored for direct messages but does not apply there, so "first" is answered
    // without a mention.
    rig.set("dm", "mention_only", "true");
    rig.message(dm_message("first"));
    EXPECT_EQ(rig.taken().size(), 1u);
    rig.set("dm", "allowed_channels", R"(["999"])");
    rig.message(dm_message("second"));
    // The rig keeps adding up its turns, so a count that is still one means "second", from channel
    // 301, was dropped.
    EXPECT_EQ(rig.taken().size(), 1u);
}

TEST(DiscordMessage, AgentOverrideAnswersForTheGlobalBotOnlyWhileLoaded) {
    struct Case {
        std::optional<std::string> bot_agent;
        std::string override_id;
        std::optional<std::string> answering;
    };
    // The global bot takes the override "ada", since she is loaded, and falls back to no named
    // agent for "ghost", who is not. A bot that belongs to "bo" ignores the override and answers
    // as bo.
    for (const auto& c : {Case{std::nullopt, "ada", "ada"}, Case{std::nullopt, "ghost", std::nullopt},
                          Case{"bo", "ada", "bo"}}) {
        Rig rig(c.bot_agent);
        rig.add_agent("ada");
        rig.set("200", "agent_override", c.override_id);
        // Set in the global scope, and it holds for guild 200, which has no value of its own.
        // Without a thread the session is that of the channel, discord:300.
        rig.set("global", "auto_thread", "false");
        rig.message(guild_message("<@100> hi"));
        auto turns = rig.taken();
        ASSERT_EQ(turns.size(), 1u) << c.override_id;
        EXPECT_EQ(turns[0].agent_id, c.answering) << c.override_id;
        EXPECT_EQ(turns[0].session_id, "discord:300");
    }
}

TEST(DiscordMessage, ProgressIsThrottledEditedAndDeletedBeforeTheReply) {
    Rig rig;
    using gateway::model::ProgressEvent;
    // On the rig's clock the first event comes at 0 s and is posted, the second at 10 s and is
    // dropped, the third at 30 s, where the window has just run out, and is sent as an edit of the
    // first.
    rig.during_turn = [&](gateway::model::ProgressCallback progress) -> asio::awaitable<void> {
        (*progress)(ProgressEvent::tool_use("Read", "/a"));
        rig.now_ms += 10'000;
        (*progress)(ProgressEvent::tool_use("Read", "/b"));  // within 30 s: dropped
        // A real wait, so that the task sending progress can post the first event before the clock
        // moves on and the next event arrives.
        co_await pause(300ms);
        rig.now_ms += 20'000;
        (*progress)(ProgressEvent::still_working());
        co_await pause(300ms);
    };
    rig.message(dm_message("hi"));
    auto posts = rig.calls("POST", "/channels/301/messages");
    // Were the third event sent as a message of its own, there would be three posts here.
    ASSERT_EQ(posts.size(), 2u);  // the progress message, then the reply
    EXPECT_EQ(json::parse(posts[0].body)["content"], ProgressEvent::tool_use("Read", "/a").to_display());
    auto edits = rig.calls("PATCH", "/channels/301/messages/888");
    ASSERT_EQ(edits.size(), 1u);
    EXPECT_EQ(json::parse(edits[0].body)["content"], ProgressEvent::still_working().to_display());
    ASSERT_TRUE(wait_until([&] { return !rig.calls("DELETE", "/channels/301/messages/888").empty(); }));
}

TEST(DiscordMessage, EmptyReplyPostsNothing) {
    Rig rig;
    // Blanks and a line break alone count as an empty reply.
    rig.answer = "  \n ";
    log::Capture logs;
    rig.message(dm_message("hi"));
    EXPECT_TRUE(rig.calls("POST", "/messages").empty());
    // A stopped turn answers nothing too: nothing for the user to act on, so no warning.
    EXPECT_FALSE(logs.contains("Discord: reply is empty — skipping send"));
}

TEST(DiscordMessage, TypingStopsOnRateLimit) {
    Rig rig(std::nullopt, [](const RestCall& c) { return c.target.ends_with("/typing") ? RestReply{429, "{}"} : default_api(c); });
    // The turn lasts 200 ms so that the indicator has time to run; after the 429 it must not ask
    // again, which the count of one typing call checks.
    rig.during_turn = [](gateway::model::ProgressCallback) -> asio::awaitable<void> { co_await pause(200ms); };
    log::Capture logs;
    rig.message(dm_message("hi"));
    EXPECT_EQ(rig.calls("POST", "/typing").size(), 1u);
    EXPECT_TRUE(logs.contains("Discord typing rate limited, stopping indicator"));
}

TEST(DiscordMessage, FailedDeliveryIsPublished) {
    {
        Rig rig(std::nullopt, [](const RestCall& c) {
            // Each message post is refused with 403, so the reply cannot be delivered and the
            // failure goes out as a broadcast frame with the channel and the HTTP status.
            return c.target.ends_with("/messages") ? RestReply{403, R"({"message":"Missing Permissions"})"} : default_api(c);
        });
        rig.message(dm_message("hi"));
        std::lock_guard lock(rig.mu);
        ASSERT_EQ(rig.published.size(), 1u);
        const auto& frame = rig.published[0];
        EXPECT_EQ(frame["event"], "channels.send_failed");
        EXPECT_EQ(frame["payload"]["channel"], "discord");
        EXPECT_EQ(frame["payload"]["target_channel_id"], "301");
        EXPECT_EQ(frame["payload"]["http_status"], 403);
        EXPECT_TRUE(frame["payload"]["timestamp"].is_string());
    }
    {
        // Nothing listens on the REST address: a transport failure has no status.
        Rig rig;
        // The base address is replaced after the rig is built, so the requests go to a local port
        // where no server answers. The frame is still published, with null for the status.
        rig.bot.api_base = "http://127.0.0.1:" + std::to_string(test::free_loopback_port()) + "/api/v10";
        rig.message(dm_message("hi"));
        std::lock_guard lock(rig.mu);
        ASSERT_EQ(rig.published.size(), 1u);
        EXPECT_TRUE(rig.published[0]["payload"]["http_status"].is_null());
    }
}

// Builds a slash command in channel 300. An empty guild makes it a direct message: the user then
// stands at the top level instead of under member, and permissions is not used. The default "32"
// grants the Manage Server right.
json interaction(std::string name, json options = nullptr, std::string guild = "200", std::string permissions = "32") {
    json data = {{"name", std::move(name)}};
    if (!options.is_null()) data["options"] = std::move(options);
    json i = {{"id", "900"}, {"channel_id", "300"}, {"data", std::move(data)}};
    if (guild.empty()) {
        i["user"] = {{"id", "42"}, {"username", "ann"}};
    } else {
        i["guild_id"] = guild;
        i["member"] = {{"user", {{"id", "42"}, {"username", "ann"}}}, {"permissions", std::move(permissions)}};
    }
    return i;
}

TEST(DiscordSlash, ManageGuildPermission) {
    struct Case {
        json permissions;
        bool allowed;
    };
    // The right is bit 32 of a decimal string. "+40" is 32 + 8 and passes, while "8" lacks the
    // bit. 18446744073709551648 is 2^64 + 32 and must be refused, not wrapped round to 32. A JSON
    // number is refused as well, even with the right value.
    for (const auto& c : {Case{"32", true}, Case{"+40", true}, Case{"18446744073709551615", true}, Case{"8", false},
                          Case{"-32", false}, Case{"", false}, Case{"+", false}, Case{"3a2", false},
                          Case{"18446744073709551648", false}, Case{32, false}}) {
        const json i = {{"member", {{"permissions", c.permissions}}}};
        EXPECT_EQ(has_manage_guild_permission(i), c.allowed) << c.permissions.dump();
    }
    // An interaction without a member, as in a direct message, carries no permissions and so
    // grants nothing.
    EXPECT_FALSE(has_manage_guild_permission(json::object()));
}

TEST(DiscordSlash, UnknownAndMissingDataAndRefusals) {
    struct Case {
        json interaction;
        std::string content;  // empty: no answer at all
    };
    json no_data = interaction("status");
    no_data.erase("data");
    // Even "config show", which only reads, is refused outside a guild and to a member whose
    // permissions are "8". The unknown subcommands use the default "32", so they get past that
    // check.
    for (const auto& c : {Case{no_data, ""}, Case{interaction("dance"), "Unknown command"},
                          Case{interaction("config", json::array({{{"name", "show"}}}), ""), "❌ /config 只能在伺服器中使用"},
                          Case{interaction("agent", json::array({{{"value", "ada"}}}), ""), "❌ /agent 只能在伺服器中使用"},
                          Case{interaction("config", json::array({{{"name", "show"}}}), "200", "8"),
                               "❌ 需要「管理伺服器」權限才能修改設定"},
                          Case{interaction("agent", json::array({{{"value", "ada"}}}), "200", "8"),
                               "❌ 需要「管理伺服器」權限才能切換 Agent"},
                          Case{interaction("config", json::array({{{"name", "dance"}}})), "Unknown subcommand"},
                          Case{interaction("session", json::array({{{"name", "dance"}}})), "Unknown subcommand"}}) {
        Rig rig;
        rig.slash(c.interaction);
        if (c.content.empty()) {
            EXPECT_TRUE(rig.rest.calls().empty());
            continue;
        }
        auto posted = rig.calls("POST", "/callback");
        ASSERT_EQ(posted.size(), 1u) << c.content;
        // The token is one path segment, and the interaction endpoints carry no bot token.
        EXPECT_EQ(posted[0].target, "/api/v10/interactions/900/tok%2Fen/callback");
        EXPECT_EQ(posted[0].header("authorization"), "");
        // Type 4 answers the interaction with a message, and flag 64 makes that message visible
        // only to the user who gave the command.
        EXPECT_EQ(json::parse(posted[0].body), (json{{"type", 4}, {"data", {{"content", c.content}, {"flags", 64}}}}));
    }
}

TEST(DiscordSlash, TheSharedCommandsAnswerFromTheOneTable) {
    Rig help;
    help.slash(interaction("help"));
    const std::string listed = help.interaction_reply()["data"]["content"];
    EXPECT_EQ(listed, gateway::chat::help_text(gateway::chat::ChatKind::Discord));
    EXPECT_NE(listed.find("`/new` — Clear session, start fresh"), std::string::npos) << listed;
    EXPECT_EQ(listed.find("/voice"), std::string::npos) << "Discord has no voice replies";
    Rig fresh;
    fresh.slash(interaction("new"));
    EXPECT_EQ(fresh.interaction_reply()["data"], (json{{"content", "✅ Session `discord:300` cleared."}, {"flags", 64}}));
    Rig pair;
    pair.slash(interaction("pair", json::array({{{"name", "code"}, {"value", "1234"}}})));
    EXPECT_EQ(pair.interaction_reply()["data"]["content"], "ℹ️ Pairing verification is managed via the Dashboard → Security page.");
}

TEST(DiscordSlash, ConfigWritesShowsAndReportsAFailedWrite) {
    Rig rig;
    // The value is the text "yes" and not a boolean true, so it counts as false. Both the answer
    // and the stored value have to show that.
    rig.slash(interaction("config", json::array({{{"name", "mention_only"}, {"options", json::array({{{"value", "yes"}}})}}})));
    EXPECT_EQ(rig.interaction_reply()["data"]["content"], "Mention-only mode: **Disabled ❌**");
    EXPECT_EQ(rig.rt.block_on(rig.settings->get("discord", "200", "mention_only")), "false");

    Rig shown;
    shown.set("200", "auto_thread", "true");
    shown.slash(interaction("config", json::array({{{"name", "show"}}})));
    // The list holds the one setting that was written for this guild; a setting without a value
    // gets no line.
    EXPECT_EQ(shown.interaction_reply()["data"]["content"], "`auto_thread`: true");

    // The store refuses the write: the user is told, not shown the value asked for.
    Rig broken;
    // A second connection drops the table while the rig's settings manager still has the database
    // open, so the handler's next write fails inside the store.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((broken.home.path() / "settings.db").string().c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "DROP TABLE channel_settings", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    broken.slash(interaction("config", json::array({{{"name", "auto_thread"}, {"options", json::array({{{"value", true}}})}}})));
    const std::string said = broken.interaction_reply()["data"]["content"];
    EXPECT_TRUE(said.starts_with("⚠️ Failed to save setting: ")) << said;
    EXPECT_EQ(broken.interaction_reply()["data"]["flags"], 64);
}

TEST(DiscordSlash, AgentSwitchesOnlyToALoadedAgent) {
    Rig rig;
    rig.add_agent("ada");
    rig.add_agent("bo");
    rig.slash(interaction("agent", json::array({{{"value", "ghost"}}})));
    EXPECT_EQ(rig.interaction_reply()["data"],
              (json{{"content", "Agent `ghost` not found.\nAvailable: ada, bo"}, {"flags", 64}}));
    // The refused switch must leave no trace: the override has no value at all.
    EXPECT_FALSE(rig.rt.block_on(rig.settings->get("discord", "200", "agent_override")));

    Rig ok;
    ok.add_agent("ada");
    ok.slash(interaction("agent", json::array({{{"value", "ada"}}})));
    // No flags here, unlike the refusal above: a switch concerns the whole guild's channel, and
    // the answer is visible to others in it.
    EXPECT_EQ(ok.interaction_reply()["data"], (json{{"content", "Switched to agent: **ada**"}}));
    EXPECT_EQ(ok.rt.block_on(ok.settings->get("discord", "200", "agent_override")), "ada");
}

TEST(DiscordSlash, SessionInfoCreatesAMainSessionAndResetClearsIt) {
    Rig rig;
    rig.slash(interaction("session", json::array({{{"name", "info"}}})));
    const std::string info = rig.interaction_reply()["data"]["content"];
    EXPECT_TRUE(info.starts_with("**Session**: `discord:300`\n**Tokens**: 0\n**Last Active**: ")) << info;
    auto stored = rig.shared->sessions->get_or_create("discord:300", "main");
    ASSERT_TRUE(stored);

    Rig reset;
    // The session is created first, so that the reset has something to clear.
    ASSERT_TRUE(reset.shared->sessions->get_or_create("discord:300", "main"));
    reset.slash(interaction("session", json::array({{{"name", "reset"}}})));
    EXPECT_EQ(reset.interaction_reply()["data"]["content"], "✅ Session `discord:300` cleared.");
    // Owned by another agent now: info reports no session.
    ASSERT_TRUE(reset.shared->sessions->get_or_create("discord:300", "ada"));
    Rig other;
    // The second rig takes over the first one's session store but has its own REST fake, so
    // interaction_reply again finds a single callback.
    other.shared->sessions = reset.shared->sessions;
    other.slash(interaction("session", json::array({{{"name", "info"}}})));
    EXPECT_EQ(other.interaction_reply()["data"]["content"], "No active session.");
}

// A command given in a thread (Discord names the channel's type in the interaction) works on the
// session the thread's messages are answered in, not on a channel session of the same id.
TEST(DiscordSlash, InAThreadTheCommandsUseTheThreadsOwnSession) {
    auto in_thread = [](json i) {
        // Channel type 11 is a public thread. The channel_id alone, 300, does not tell a thread
        // from an ordinary channel.
        i["channel"] = {{"id", "300"}, {"type", 11}};
        return i;
    };
    Rig rig;
    rig.message(guild_message("hi", {{"position", 0}}));
    ASSERT_EQ(rig.taken().size(), 1u);
    ASSERT_EQ(rig.taken()[0].session_id, "discord:thread:300");
    // The fake turn stores no session, so the one to be reset is created by hand, under the id
    // that the thread's message was answered with.
    ASSERT_TRUE(rig.shared->sessions->get_or_create("discord:thread:300", "main"));
    rig.slash(in_thread(interaction("session", json::array({{{"name", "reset"}}}))));
    EXPECT_EQ(rig.interaction_reply()["data"]["content"], "✅ Session `discord:thread:300` cleared.");

    Rig ask;
    ask.answer = "the answer";
    ask.slash(in_thread(interaction("ask", json::array({{{"name", "question"}, {"value", "why?"}}}))), "a b");
    ASSERT_EQ(ask.taken().size(), 1u);
    EXPECT_EQ(ask.taken()[0].session_id, "discord:thread:300");
}

TEST(DiscordSlash, StatusInADirectMessageReadsTheDmScope) {
    Rig rig;
    rig.add_agent("boss", "main");
    // Stored under "dm", and the command below carries no guild. The ✅ for Auto Thread shows that
    // the dm scope was read; Mention Only was not set and shows ❌.
    rig.set("dm", "auto_thread", "true");
    rig.slash(interaction("status", nullptr, ""));
    const json reply = rig.interaction_reply();
    EXPECT_EQ(reply["type"], 4);
    const json embed = reply["data"]["embeds"][0];
    EXPECT_EQ(embed["title"], "Vellomar Status");
    EXPECT_EQ(embed["color"], 16096779);
    EXPECT_EQ(embed["footer"]["text"], "Vellomar");
    const std::string description = embed["description"];
    EXPECT_TRUE(description.ends_with("\n\n**Guild Settings**:\nMention Only: ❌\nAuto Thread: ✅")) << description;
    EXPECT_TRUE(description.starts_with("**Agent**: ")) << description;
}

TEST(DiscordSlash, AskIsDeferredThenEditedWithoutComponents) {
    Rig rig;
    rig.answer = "the answer";
    rig.slash(interaction("ask", json::array({{{"name", "question"}, {"value", "why?"}}})), "a b");
    auto turns = rig.taken();
    ASSERT_EQ(turns.size(), 1u);
    EXPECT_EQ(turns[0].text, "why?");
    EXPECT_EQ(turns[0].session_id, "discord:300");
    EXPECT_EQ(turns[0].user_id, "42");
    auto deferred = rig.calls("POST", "/callback");
    ASSERT_EQ(deferred.size(), 1u);
    // Type 5 only tells Discord that an answer will follow, since a turn can take longer than an
    // interaction may stay unanswered. The text then arrives as an edit of the original response.
    EXPECT_EQ(json::parse(deferred[0].body), (json{{"type", 5}, {"data", json::object()}}));
    auto edits = rig.calls("PATCH", "/messages/@original");
    ASSERT_EQ(edits.size(), 1u);
    // The address is made of the application id 555 and the token as one escaped path segment, so
    // "a b" becomes a%20b. The token in the path identifies the interaction, and no bot token is
    // sent.
    EXPECT_EQ(edits[0].target, "/api/v10/webhooks/555/a%20b/messages/@original");
    EXPECT_EQ(edits[0].header("authorization"), "");
    const json body = json::parse(edits[0].body);
    EXPECT_FALSE(body.contains("components"));
    EXPECT_EQ(body.value("content", ""), "the answer");

    const json with_buttons = {{"content", "x"}, {"components", json::array({{{"type", 1}}})}};
    // Called directly with a body that does contain components, to show that the edit function
    // itself removes them and leaves the content as it is.
    rig.rt.block_on(edit_interaction_response(*rig.bot.http, rig.bot.api_base, "555", "t", with_buttons));
    edits = rig.calls("PATCH", "/messages/@original");
    ASSERT_EQ(edits.size(), 2u);
    EXPECT_EQ(json::parse(edits[1].body), (json{{"content", "x"}}));
}

}  // namespace

namespace {

// A press of a computer-use question's button answers the question the asking user waits on in
// the asking channel; a press by someone else, or of a button from another channel, does not.
TEST(DiscordConfirmations, OnlyTheAskingUsersPressInTheAskingChannelAnswers) {
    Rig rig;
    auto registry = rig.shared->confirmations;
    // The waiting side gets a runtime and a thread of its own, because block_on holds its thread
    // until the question is answered, while the presses run on the rig's runtime.
    core::Runtime waiting_rt(1);
    std::promise<bool> answered;
    auto done = answered.get_future();
    std::thread waiter([&] { answered.set_value(waiting_rt.block_on(registry->wait("u1", 60))); });
    while (registry->pending() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    // Type 3 is the press of a component and component_type 2 a button. The channel of the press
    // and the channel written into custom_id are given separately, so that a test can make them
    // differ.
    const auto press = [&](std::string user, std::string channel, std::string custom_id) {
        rig.slash(json{{"type", 3},
                       {"channel_id", channel},
                       {"member", {{"user", {{"id", user}, {"username", user}}}}},
                       {"data", {{"custom_id", custom_id}, {"component_type", 2}}}});
    };
    // The first press has the right channel but the wrong user, the second the right user but
    // channel 456 with a button made for 123. Neither may end the wait, which the 50 ms timeout
    // below checks.
    press("u2", "123", gateway::channels::discord_confirm_custom_id(true, "123"));
    press("u1", "456", gateway::channels::discord_confirm_custom_id(true, "123"));
    EXPECT_EQ(done.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    press("u1", "123", gateway::channels::discord_confirm_custom_id(true, "123"));
    EXPECT_TRUE(done.get());
    waiter.join();
    const auto acks = rig.calls("POST", "/callback");
    ASSERT_EQ(acks.size(), 3u) << "every press is acknowledged";
    // Type 6 acknowledges a press without posting a new message. The two presses that answered
    // nothing get an acknowledgement too, as the count of three shows.
    EXPECT_EQ(json::parse(acks[0].body)["type"], 6);
    // The custom id carries the answer and the channel, so the press can be read from the id
    // alone. The new_session id has another form and gives no result.
    EXPECT_EQ(gateway::channels::read_discord_confirm_press("vellomar:confirm:no:9")->channel_id, "9");
    EXPECT_FALSE(gateway::channels::read_discord_confirm_press("vellomar:new_session:9"));
}

}  // namespace
