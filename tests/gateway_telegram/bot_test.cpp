/*
 * Runs the Telegram bot against a fake Bot API on this machine and judges it by the requests that
 * fake received, the turns its reply function was given and the captured log lines. BotRig feeds
 * one message at a time through read_updates and handle_message, with a reply function, clock and
 * settings the test controls. ChannelRig starts the whole channel, which polls scripted batches of
 * updates. TokenPolls replaces those batches where several tokens are polled, to notice two
 * pollers on one token. Fake answers and environment variables have to be in place before the bot
 * needs them.
 */
#include "gateway/bots/telegram/bot.hpp"
#include "gateway/bots/telegram/commands.hpp"
#include "gateway/bots/telegram/poll.hpp"
#include "gateway/bots/telegram/send.hpp"

#include "agent/agent_registry.hpp"
#include "agent/fixtures.hpp"
#include "core/async.hpp"
#include "core/digest.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/toml.hpp"
#include "gateway/bots/chat_inbox.hpp"
#include "gateway/bots/media.hpp"
#include "fakes/fake_http_server.hpp"
#include "gateway/channel_reply/reply_context.hpp"
#include "stores/channel_settings.hpp"
#include "gateway/chat/chat_commands.hpp"
#include "gateway/chat/session.hpp"
#include "gateway/channels/telegram_markup.hpp"
#include "support/free_port.hpp"
#include "support/log_level.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <set>
#include <thread>

using namespace vellomar;
using namespace vellomar::gateway::channels;
using namespace vellomar::gateway::bots;
using namespace vellomar::gateway::bots::telegram;
using nlohmann::json;
using test::FakeHttpServer;
using test::FakeResponse;
using test::ScopedEnv;

namespace {

constexpr const char* TOKEN = "4242:secret-token";
const std::string WARN_TRANSCRIPTION = "\xE2\x9A\xA0\xEF\xB8\x8F Voice transcription failed \xE2\x80\x94 please try again";

// Gives proxy settings that name no proxy, so that requests go straight to the fake servers on
// this machine.
net::HttpClientOptions direct_options() {
    net::HttpClientOptions options;
    options.proxy = net::HttpProxySettings{};
    return options;
}

// The token is part of each path, so an answer set on such a path serves this token's bot and no
// other.
std::string api_path(std::string_view method) { return fmt::format("/bot{}/{}", TOKEN, method); }

// The arguments of one call of the reply function, kept so that a test can see how a chat message
// became a turn.
struct Turn {
    std::string text, session_id, user_id;
    std::optional<std::string> agent_id;
};

// Looks every 5 milliseconds until the condition holds or the limit is over. The last look after
// the loop counts a condition that came true during the final sleep.
template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

// A bot against the Bot API fake, with a fake reply pipeline that records each turn.
struct BotRig {
    // With an agent such as ada the bot is labelled telegram:ada and its turns carry that agent;
    // without one it is the gateway's own bot, labelled telegram.
    explicit BotRig(std::optional<std::string> agent = std::nullopt) {
        shared = std::make_shared<BotShared>();
        shared->home = home.path();
        shared->settings = *stores::ChannelSettingsManager::open(":memory:");
        shared->sessions = *gateway::chat::SessionManager::open(home / "sessions.db");
        shared->registry = std::make_shared<agent::AgentRegistry>(home / "agents");
        // The reply function holds a pointer to the rig, so turns must be over before the rig
        // goes; message() sees to that by blocking until the message is handled.
        shared->reply = [this](std::string text, std::string session_id, std::string user_id,
                               std::optional<std::string> agent_id,
                               gateway::model::ProgressCallback progress) -> boost::asio::awaitable<std::string> {
            {
                // The lock ends with this block: a coroutine may go on in another thread after
                // co_await, and a std::mutex must be unlocked by the thread that locked it.
                std::lock_guard lock(mu);
                turns.push_back({text, session_id, user_id, agent_id});
            }
            // On the blocking pool: a test's wait here must not hold an io thread the turn's own
            // timers (the typing indicator) need.
            if (during_turn) co_await core::on_blocking_pool([&] { during_turn(progress); });
            co_return answer;
        };
        shared->api_root = api.base_url();
        shared->client_options = direct_options();
        // Time stands still unless a test moves now_ms, which makes the throttling of notices
        // exact.
        shared->clock = [this] { return core::MonoTime(std::chrono::milliseconds(now_ms.load())); };
        bot = BotIdentity{BotApi{api.base_url(), TOKEN}, agent ? "telegram:" + *agent : "telegram", agent};
    }

    // Wraps the message in an answer of getUpdates and reads it with read_updates, so that the bot
    // gets a parsed message and not one built by hand. It returns when the handling is done, after
    // which the replies can be read from the fake; progress notices may come later.
    void message(const json& m) {
        const json body = {{"ok", true}, {"result", json::array({{{"update_id", 1}, {"message", m}}})}};
        auto batch = read_updates(body.dump());
        ASSERT_TRUE(batch && batch->updates.size() == 1) << body.dump();
        rt.block_on(handle_message(client, bot, *shared, "vbot", std::move(*batch->updates[0].update.message)));
    }
    // The scope is a chat id or the word global, as the table of group filters shows.
    void set(std::string scope, std::string key, std::string value) {
        ASSERT_TRUE(rt.block_on(shared->settings->set("telegram", scope, key, value)));
    }
    // Returns the bodies sent to one method, in the order the fake lists them. An empty body gives
    // null and one that is not JSON gives a discarded value, so parsing does not throw here.
    std::vector<json> sent(std::string_view method = "sendMessage") const {
        std::vector<json> out;
        for (const auto& r : api.requests())
            if (r.path() == api_path(method)) out.push_back(r.body.empty() ? json() : json::parse(r.body, nullptr, false));
        return out;
    }
    std::vector<std::string> sent_texts() const {
        std::vector<std::string> out;
        for (const auto& b : sent()) out.push_back(b.value("text", ""));
        return out;
    }
    // Copies under the lock, since the turns are added on the runtime's threads.
    std::vector<Turn> taken() {
        std::lock_guard lock(mu);
        return turns;
    }

    // Members are destroyed from the last to the first, so the runtime outlives the fake server,
    // the shared state and the client used by its coroutines.
    core::Runtime rt{2};
    test::TempHome home;
    FakeHttpServer api;
    std::shared_ptr<BotShared> shared;
    net::HttpClient client{direct_options()};
    BotIdentity bot;
    std::mutex mu;
    std::vector<Turn> turns;
    std::string answer = "the answer";
    std::function<void(const gateway::model::ProgressCallback&)> during_turn;
    // Atomic because the progress test writes it from the blocking pool while the bot's clock
    // reads it.
    std::atomic<std::int64_t> now_ms{1'000'000};
};

// The Bot API takes sends and closes the connection unanswered while `down`, then answers them.
void hang_up_while(BotRig& rig, const std::atomic<bool>& down) {
    // The handler keeps a reference to the flag and reads it on each request, so a test brings the
    // service back by changing the flag alone.
    rig.api.on(api_path("sendMessage"), [&down](const test::SeenRequest&) {
        if (down) return FakeResponse{.hang_up = true};
        return FakeResponse{200, R"({"ok":true,"result":{}})"};
    });
}

// The message id 77 and the sender 555 are fixed; other tests expect them as the reply reference
// and the user id.
json text_message(std::int64_t chat, std::string text, std::string type = "private") {
    return {{"message_id", 77}, {"chat", {{"id", chat}, {"type", type}}}, {"from", {{"id", 555}, {"first_name", "Ann"}}},
            {"text", std::move(text)}};
}

}  // namespace

TEST(TelegramSendReply, PiecesCarryTheReferenceFirstAndTheButtonsLast) {
    BotRig rig;
    rig.api.on(api_path("sendMessage"), FakeResponse{200, R"({"ok":true,"result":{}})"});
    std::string text;
    // Two parts of 4000 characters do not fit into one message of at most 4096, so the text must
    // leave in three pieces.
    for (int i = 0; i < 3; ++i) text += std::string(4000, 'a' + i) + "\n\n";
    rig.rt.block_on(send_reply(rig.client, rig.bot.api, -100, text, 9, 7, std::string(R"({"k":1})")));
    const auto bodies = rig.sent();
    ASSERT_EQ(bodies.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(bodies[i]["chat_id"], -100);
        EXPECT_EQ(bodies[i]["parse_mode"], "HTML");
        EXPECT_EQ(bodies[i]["message_thread_id"], 7);
        // Only the first piece points at the message answered, and only the last carries the
        // buttons, so the chat sees the pieces as one answer.
        EXPECT_EQ(bodies[i].contains("reply_parameters"), i == 0);
        EXPECT_EQ(bodies[i].contains("reply_markup"), i == 2);
    }
    EXPECT_EQ(bodies[0]["reply_parameters"], json({{"message_id", 9}}));
    EXPECT_EQ(bodies[2]["reply_markup"], json({{"k", 1}}));

    // An empty text still makes one request. The comparison is with the whole body, which shows
    // that options not given are left out and not sent as null.
    rig.api.clear();
    rig.rt.block_on(send_reply(rig.client, rig.bot.api, 5, "", std::nullopt, std::nullopt, std::nullopt));
    ASSERT_EQ(rig.sent().size(), 1u);
    EXPECT_EQ(rig.sent()[0], json({{"chat_id", 5}, {"text", ""}, {"parse_mode", "HTML"}}));
}

// A piece Telegram refuses to parse goes once more as the text as written, not as its markup.
TEST(TelegramSendReply, ARefusedFormattedPieceIsResentAsWritten) {
    BotRig rig;
    std::atomic<int> n{0};
    rig.api.on(api_path("sendMessage"), [&](const test::SeenRequest&) {
        return ++n == 1 ? FakeResponse{400, R"({"ok":false,"description":"Bad Request: can't parse entities: unsupported start tag"})"}
                        : FakeResponse{200, R"({"ok":true})"};
    });
    rig.rt.block_on(send_reply(rig.client, rig.bot.api, 1, "**bold** & more", std::nullopt, std::nullopt, std::nullopt));
    const auto bodies = rig.sent();
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(bodies[0]["text"], "<b>bold</b> &amp; more");
    // The second body has the original characters and no parse_mode. Resending the first text
    // without it would show the chat raw tags and an escaped ampersand.
    EXPECT_EQ(bodies[1], json({{"chat_id", 1}, {"text", "**bold** & more"}}));
}

TEST(TelegramSendReply, RefusalsAreResentOnceOnlyWhereAResendCanHelp) {
    struct Case {
        const char* description;
        std::optional<std::int64_t> reply_to;
        std::size_t requests;
        const char* dropped_key;  // left out of the resend
    };
    // A missing reference is worth a resend only when one was sent, so the second row ends after
    // one request. A parse refusal is resent without parse_mode, whether or not there was a
    // reference. A throttled send is left at one request.
    const Case cases[] = {
        {"Bad Request: message to be replied not found", 9, 2, "reply_parameters"},
        {"Bad Request: message to be replied not found", std::nullopt, 1, nullptr},
        {"Bad Request: can't parse entities: Can't find end of the entity", 9, 2, "parse_mode"},
        {"Bad Request: can't parse entities", std::nullopt, 2, "parse_mode"},
        {"Too Many Requests: retry after 5", 9, 1, nullptr},
    };
    for (const auto& c : cases) {
        BotRig rig;
        test::InfoLogs info;
        log::Capture logs;
        // Each request gets the same refusal, so the resend fails too. The status is 429
        // throughout, which leaves the description alone to decide what happens.
        rig.api.on(api_path("sendMessage"), FakeResponse{429, json({{"ok", false}, {"description", c.description}}).dump()});
        rig.rt.block_on(send_reply(rig.client, rig.bot.api, 1, "hello", c.reply_to, std::nullopt, std::nullopt));
        const auto bodies = rig.sent();
        ASSERT_EQ(bodies.size(), c.requests) << c.description;
        EXPECT_TRUE(logs.contains(std::string("Telegram send failed: ") + c.description)) << c.description;
        if (c.dropped_key) {
            EXPECT_FALSE(bodies[1].contains(c.dropped_key)) << c.description;
            EXPECT_TRUE(logs.contains("Telegram retry also failed")) << c.description;
        }
    }
}

TEST(TelegramSendReply, AFailedPieceDoesNotStopTheNext) {
    BotRig rig;
    std::atomic<int> n{0};
    rig.api.on(api_path("sendMessage"), [&](const test::SeenRequest&) {
        // The refusal names neither the reference nor the markup; as the piece had a reference, it
        // is tried once without it.
        return ++n == 1 ? FakeResponse{400, R"({"ok":false,"description":"Bad Request: x"})"} : FakeResponse{200, R"({"ok":true})"};
    });
    const std::string text = std::string(4000, 'a') + "\n\n" + std::string(4000, 'b');
    rig.rt.block_on(send_reply(rig.client, rig.bot.api, 1, text, 3, std::nullopt, std::nullopt));
    const auto bodies = rig.sent();
    // First piece, its resend without the reference, then the second piece.
    ASSERT_EQ(bodies.size(), 3u);
    EXPECT_TRUE(bodies[0].contains("reply_parameters"));
    EXPECT_FALSE(bodies[1].contains("reply_parameters"));
    EXPECT_EQ(bodies[2]["text"].get<std::string>()[0], 'b');
}

// A Bot API that takes the request and closes the connection without answering (a full listen
// backlog, a reset): the send is tried again after a short wait, and the log says the message may
// arrive twice.
TEST(TelegramSendReply, ASendWithoutAnAnswerIsTriedAgainAsAPossibleDuplicate) {
    BotRig rig;
    test::InfoLogs info;
    log::Capture logs;
    std::atomic<int> n{0};
    rig.api.on(api_path("sendMessage"), [&](const test::SeenRequest&) {
        // Two hang-ups and then an answer: the message goes out three times in all, and since one
        // got through nothing is kept.
        if (++n <= 2) return FakeResponse{.hang_up = true};
        return FakeResponse{200, R"({"ok":true,"result":{}})"};
    });
    rig.rt.block_on(send_reply(rig.client, rig.bot.api, 1, "hello", 3, std::nullopt, std::nullopt));
    EXPECT_EQ(rig.sent_texts(), (std::vector<std::string>{"hello", "hello", "hello"}));
    EXPECT_TRUE(logs.contains("Telegram send got no answer; trying again (a possible duplicate)")) << ::testing::PrintToString(logs.lines());
    EXPECT_FALSE(logs.contains("kept for the next attempt"));
}

// One that still gets no answer is not dropped: it is kept, pieces after it included, and goes
// out in order before the chat's next reply, or when the bot next finds the service answering.
TEST(TelegramSendReply, AReplyThatStillGetsNoAnswerIsKeptForTheNextAttempt) {
    BotRig rig;
    test::InfoLogs info;
    log::Capture logs;
    std::atomic<bool> down{true};
    hang_up_while(rig, down);
    // The first piece is 4002 bytes, as the two line breaks stay with it, and the second is 4000.
    const std::string first = std::string(4000, 'a') + "\n\n" + std::string(4000, 'b');
    // Each piece by its first letter and size, so a failure prints a line, not pages.
    auto shapes = [&rig] {
        std::vector<std::string> out;
        for (const auto& t : rig.sent_texts()) out.push_back(t.size() > 100 ? t.substr(0, 1) + std::to_string(t.size()) : t);
        return out;
    };
    // One send and three more tries, and then the reply is put aside with both pieces.
    rig.rt.block_on(send_reply(rig.client, rig.bot.api, 1, first, 3, std::nullopt, std::nullopt));
    // Every try is of the first piece: the second waits behind it.
    EXPECT_EQ(shapes(), (std::vector<std::string>{"a4002", "a4002", "a4002", "a4002"}));
    // The Part's text, with where the reply waits.
    EXPECT_EQ(logs.count("Telegram send error: "), 1u) << ::testing::PrintToString(logs.lines());
    EXPECT_TRUE(logs.contains("chat_id=1 pieces_kept=2")) << ::testing::PrintToString(logs.lines());

    down = false;
    rig.api.clear();
    // The kept pieces go before the new text, and the first still carries its reference to message
    // 3, so the delay changes neither order nor link.
    rig.rt.block_on(send_reply(rig.client, rig.bot.api, 1, "the next reply", std::nullopt, std::nullopt, std::nullopt));
    EXPECT_EQ(shapes(), (std::vector<std::string>{"a4002", "b4000", "the next reply"}));
    EXPECT_EQ(rig.sent()[0]["reply_parameters"], json({{"message_id", 3}}));

    // Kept for another chat and sent once the service answers, with no new reply needed.
    down = true;
    rig.rt.block_on(send_reply(rig.client, rig.bot.api, 2, "for chat two", std::nullopt, std::nullopt, std::nullopt));
    down = false;
    rig.api.clear();
    rig.rt.block_on(send_kept_replies(rig.client, rig.bot.api));
    EXPECT_EQ(rig.sent_texts(), (std::vector<std::string>{"for chat two"}));
    rig.api.clear();
    // A second call sends nothing, as a piece leaves the store once it is delivered.
    rig.rt.block_on(send_kept_replies(rig.client, rig.bot.api));
    EXPECT_TRUE(rig.sent().empty());
}

// Kept replies belong to the channel that kept them: another on the same bot address (a second
// gateway, or the next test, in this process) neither sees nor sends them; the same channel's bot
// started again does.
TEST(TelegramSendReply, KeptRepliesBelongToTheChannelThatKeptThem) {
    BotRig rig;
    std::atomic<bool> down{true};
    hang_up_while(rig, down);
    // A BotApi made from the address and token alone gets a store of its own; the one given
    // mine.kept shares the first one's, as a bot started again on the same channel does.
    const BotApi mine = rig.bot.api;
    rig.rt.block_on(send_reply(rig.client, mine, 1, "kept", std::nullopt, std::nullopt, std::nullopt));
    const BotApi other{mine.root, mine.token};
    const BotApi again{mine.root, mine.token, {}, mine.kept};
    EXPECT_FALSE(has_kept_replies(other));
    EXPECT_TRUE(has_kept_replies(again));

    down = false;
    rig.api.clear();
    // The other bot is asked first, so that its empty result cannot come from a store that was
    // already drained.
    rig.rt.block_on(send_kept_replies(rig.client, other));
    EXPECT_TRUE(rig.sent().empty());
    rig.rt.block_on(send_kept_replies(rig.client, again));
    EXPECT_EQ(rig.sent_texts(), (std::vector<std::string>{"kept"}));
}

// Outbox files are read as what they should be, not as what they say: a planted file of 5,000
// pieces sends the chat its newest 64, and a piece naming another chat is not sent anywhere.
TEST(TelegramOutbox, APlantedFileSendsItsNewestSixtyFourPiecesToItsOwnChatOnly) {
    BotRig rig;
    rig.api.on(api_path("sendMessage"), FakeResponse{200, R"({"ok":true,"result":{}})"});
    BotApi api{rig.api.base_url(), TOKEN, rig.home.path() / "telegram-outbox"};
    std::filesystem::create_directory(api.outbox);
    json list = json::array();
    // The texts p0 to p4999 show by number which pieces survive: the newest 64 begin at 5000 minus
    // 64, which is p4936.
    for (int i = 0; i < 5000; ++i) list.push_back({{"chat_id", 7}, {"text", fmt::format("p{}", i)}});
    // This piece comes last, so it would be among the newest 64. All 64 sent are for chat 7, so it
    // is removed before the newest are picked and takes no place from them.
    list.push_back({{"chat_id", 8}, {"text", "for another chat"}});
    // An outbox file is named by the first 16 hex digits of the SHA-256 of the API base, a dot and
    // the chat id, so files of another bot address are told apart.
    const auto prefix = core::sha256_hex(api.base()).substr(0, 16) + ".";
    std::ofstream(api.outbox / (prefix + "7.json")) << list.dump();
    // A file whose name is no chat is not read at all.
    std::ofstream(api.outbox / (prefix + "x.json")) << json::array({{{"chat_id", 9}, {"text", "nameless"}}}).dump();

    // Loading only fills the store in memory; the pieces leave with the call after it.
    load_kept_replies(api);
    rig.rt.block_on(send_kept_replies(rig.client, api));
    const auto bodies = rig.sent();
    ASSERT_EQ(bodies.size(), 64u);
    EXPECT_EQ(bodies.front()["text"], "p4936");
    EXPECT_EQ(bodies.back()["text"], "p4999");
    for (const auto& b : bodies) EXPECT_EQ(b["chat_id"], 7) << b;
}

// A link put where the outbox goes is refused with a warning: nothing is read through it,
// nothing written into its target, and the target keeps its mode.
TEST(TelegramOutbox, AFolderLinkAtTheOutboxIsRefusedAndItsTargetLeftAlone) {
    BotRig rig;
    test::InfoLogs info;
    log::Capture logs;
    std::atomic<bool> down{true};
    hang_up_while(rig, down);
    const auto target = rig.home.path() / "elsewhere";
    std::filesystem::create_directory(target);
    // Mode 0755 is set explicitly so that a change of the mode through the link would be noticed
    // below.
    std::filesystem::permissions(target, std::filesystem::perms(0755));
    BotApi api{rig.api.base_url(), TOKEN, rig.home.path() / "telegram-outbox"};
    std::filesystem::create_directory_symlink(target, api.outbox);
    const auto prefix = core::sha256_hex(api.base()).substr(0, 16) + ".";
    // The file has a valid name and content, so it is the link alone that keeps it from being
    // read.
    std::ofstream(target / (prefix + "7.json")) << json::array({{{"chat_id", 7}, {"text", "planted"}}}).dump();

    load_kept_replies(api);
    EXPECT_FALSE(has_kept_replies(api));
    rig.rt.block_on(send_reply(rig.client, api, 7, "hello", std::nullopt, std::nullopt, std::nullopt));
    EXPECT_TRUE(logs.contains("is not a folder of its own")) << ::testing::PrintToString(logs.lines());
    EXPECT_EQ(static_cast<unsigned>(std::filesystem::status(target).permissions()) & 0777, 0755u);
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(target)) ++files;
    EXPECT_EQ(files, 1u) << "a reply was written through the link";

    // The reply is still kept in memory and goes out once the service answers.
    down = false;
    rig.api.clear();
    rig.rt.block_on(send_kept_replies(rig.client, api));
    EXPECT_EQ(rig.sent_texts(), (std::vector<std::string>{"hello"}));
}

TEST(TelegramFiles, DownloadsOnlyCheckedPathsFromTheFileHost) {
    struct Case {
        const char* name;
        FakeResponse get_file;
        FakeResponse file;
        std::string expected;  // "=bytes" for success, else the error's beginning
    };
    // A path with two dots, plain or percent-encoded, or with a space is refused as invalid. An
    // answer without a file_path and one that is not JSON fail with different texts.
    const Case cases[] = {
        {"error answer", {400, R"({"ok":false,"description":"Bad Request"})"}, {}, "getFile returned no file_path"},
        {"not JSON", {200, "<html>"}, {}, "getFile parse: "},
        {"dot dot", {200, R"({"ok":true,"result":{"file_path":"a/../b"}})"}, {}, "Invalid file_path from Telegram"},
        {"encoded dots", {200, R"({"ok":true,"result":{"file_path":"a/%2E%2E/b"}})"}, {}, "Invalid file_path from Telegram"},
        {"space", {200, R"({"ok":true,"result":{"file_path":"a b"}})"}, {}, "Invalid file_path from Telegram"},
        {"good", {200, R"({"ok":true,"result":{"file_path":"voice/file_12.oga"}})"}, {200, "OggSbytes", "audio/ogg"}, "=OggSbytes"},
        {"file host error", {200, R"({"ok":true,"result":{"file_path":"voice/file_12.oga"}})"}, {404, "nope", "text/plain"},
         "Download: HTTP 404"},
    };
    for (const auto& c : cases) {
        BotRig rig;
        rig.api.on(api_path("getFile"), c.get_file);
        // This answer is set in each row, also where the path is refused; the error must then come
        // from the check, not from a missing file.
        rig.api.on(fmt::format("/file/bot{}/voice/file_12.oga", TOKEN), c.file);
        auto got = rig.rt.block_on(download_telegram_file(rig.client, rig.bot.api, "FID-1"));
        if (c.expected.starts_with('=')) {
            ASSERT_TRUE(got) << c.name << ": " << got.error();
            EXPECT_EQ(*got, c.expected.substr(1));
            EXPECT_EQ(rig.api.requests()[0].target, api_path("getFile") + "?file_id=FID-1");
        } else {
            ASSERT_FALSE(got) << c.name;
            EXPECT_TRUE(got.error().starts_with(c.expected)) << c.name << ": " << got.error();
            // The token is part of the download address, so an error that quoted the address would
            // carry it along.
            EXPECT_EQ(got.error().find(TOKEN), std::string::npos);
        }
    }
}

TEST(TelegramFiles, AFileAboveTheCapIsRefused) {
    BotRig rig;
    rig.api.on(api_path("getFile"), FakeResponse{200, R"({"ok":true,"result":{"file_path":"documents/big.bin"}})"});
    // One byte over the cap is enough: 20971520 is 20 times 1024 times 1024, and the file has
    // 20971521.
    rig.api.on(fmt::format("/file/bot{}/documents/big.bin", TOKEN),
               FakeResponse{200, std::string(MAX_MEDIA_BYTES + 1, 'x'), "application/octet-stream"});
    auto got = rig.rt.block_on(download_telegram_file(rig.client, rig.bot.api, "F"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "File too large: 20971521 bytes (max 20971520)");
}

TEST(TelegramVoice, TranscriptionThroughTheSpeechService) {
    struct Case {
        const char* name;
        std::optional<std::string> key;
        FakeResponse stt;
        std::string expected;  // "=text" for success
    };
    // A missing key, a throttled service and an answer without a text member give the same general
    // words. Blank text has an error of its own, and a good text keeps its final line break.
    const Case cases[] = {
        {"no key", std::nullopt, {200, R"({"text":"hi"})"}, "Voice transcription failed \xE2\x80\x94 please try again"},
        {"works", "sk-test", {200, R"({"text":"hello there\n"})"}, "=hello there\n"},
        {"blank", "sk-test", {200, R"({"text":" \n\t"})"}, "Transcription returned empty text"},
        {"throttled", "sk-test", {429, R"({"error":"slow down"})"}, "Voice transcription failed \xE2\x80\x94 please try again"},
        {"no text member", "sk-test", {200, R"({"words":[]})"}, "Voice transcription failed \xE2\x80\x94 please try again"},
    };
    for (const auto& c : cases) {
        BotRig rig;
        FakeHttpServer stt;
        // Both variables are put back at the end of each row, so one row's key does not reach the
        // next.
        ScopedEnv base("VELLOMAR_STT_API_BASE", stt.base_url());
        ScopedEnv key("OPENAI_API_KEY", c.key);
        stt.on("/v1/audio/transcriptions", c.stt);
        rig.api.on(api_path("getFile"), FakeResponse{200, R"({"ok":true,"result":{"file_path":"voice/file_12.oga"}})"});
        rig.api.on(fmt::format("/file/bot{}/voice/file_12.oga", TOKEN), FakeResponse{200, "OggS-opus", "audio/ogg"});
        auto got = rig.rt.block_on(transcribe_voice(rig.client, rig.bot.api, "V1"));
        if (c.expected.starts_with('=')) {
            ASSERT_TRUE(got) << c.name << ": " << got.error();
            EXPECT_EQ(*got, c.expected.substr(1));
            const auto seen = stt.requests();
            ASSERT_EQ(seen.size(), 1u);
            EXPECT_EQ(seen[0].header("authorization"), "Bearer sk-test");
            // The parts come in a fixed order: the model, a part holding zh, and the audio. The
            // file is sent as audio.ogg although the downloaded path ends in .oga.
            const auto parts = seen[0].parts();
            ASSERT_EQ(parts.size(), 3u);
            EXPECT_EQ(parts[0].name, "model");
            EXPECT_EQ(parts[0].body, "whisper-1");
            EXPECT_EQ(parts[1].body, "zh");
            EXPECT_EQ(parts[2].filename, "audio.ogg");
            EXPECT_EQ(parts[2].content_type, "audio/ogg");
            EXPECT_EQ(parts[2].body, "OggS-opus");
        } else {
            ASSERT_FALSE(got) << c.name;
            EXPECT_EQ(got.error(), c.expected) << c.name;
        }
    }
}

TEST(TelegramBotMention, EntitiesCountInUtf16UnitsAndStrippingIsExact) {
    // An empty user name matches nothing, even where the text does hold a mention.
    EXPECT_FALSE(is_bot_mentioned("@vbot hi", {}, ""));
    EXPECT_TRUE(is_bot_mentioned("hey @VBOT", {}, "vbot"));
    // "😀 @vbot" is not found by text when the user name differs in the text; the entity names
    // the span after a surrogate pair (2 units) and a space.
    const std::string text = "\xF0\x9F\x98\x80 @VBot";
    // The emoji takes two units and the space one, so offset 3 is the @ and length 5 covers @VBot.
    EXPECT_TRUE(is_bot_mentioned(text, {{"mention", 3, 5}}, "vbot"));
    // A mention entity alone is not enough; the span it covers has to be the bot's name.
    EXPECT_FALSE(is_bot_mentioned("\xF0\x9F\x98\x80 @abcd", {{"mention", 3, 5}}, "vbot"));
    EXPECT_FALSE(is_bot_mentioned("\xF0\x9F\x98\x80 x", {{"mention", 1, 2}}, "vbot"));  // splits the pair
    // Offset plus length would wrap around to 1 here, so a bounds check cannot rely on the plain
    // sum.
    EXPECT_FALSE(is_bot_mentioned("x", {{"mention", UINT64_MAX, 2}}, "vbot"));
    // The covered name is only the beginning of someone2, and the span must match the whole name.
    EXPECT_FALSE(is_bot_mentioned("@someone", {{"text_mention", 0, 8}}, "someone2"));

    EXPECT_EQ(strip_bot_mention("@vbot  what is up ", "vbot"), "what is up");
    // Stripping is exact where detection is not: VBot counts as a mention of vbot but stays in the
    // text.
    EXPECT_EQ(strip_bot_mention("@VBot hi", "vbot"), "@VBot hi");
    // Without a user name the text comes back untouched, outer spaces included.
    EXPECT_EQ(strip_bot_mention(" keep ", ""), " keep ");
}

TEST(TelegramPoll, GroupFiltersAndTheAllowList) {
    struct Case {
        const char* name;
        std::optional<std::string> agent;
        std::vector<std::pair<std::string, std::string>> settings;  // (scope, key=value)
        json message;
        std::size_t turns;
        std::size_t sends;
    };
    // A row with a turn also has one send, the answer. A command gets past the mention rule but
    // not past the allow-list, which holds for private chats and groups alike. An agent's bot
    // wants a mention in groups by default, the gateway's bot does not. An unknown command is told
    // so unless it is addressed to another bot, and none becomes a turn.
    const Case cases[] = {
        {"group, mention only, no mention", std::nullopt, {{"-100", "mention_only=true"}}, text_message(-100, "hi", "group"), 0, 0},
        {"group, mention in other case", std::nullopt, {{"-100", "mention_only=true"}},
         text_message(-100, "hi @VBot", "supergroup"), 1, 1},
        {"group, command without mention", std::nullopt, {{"-100", "mention_only=true"}},
         text_message(-100, "/help", "group"), 0, 1},
        {"private ignores mention only", std::nullopt, {{"5", "mention_only=true"}}, text_message(5, "hi"), 1, 1},
        {"agent bot, default mention only", std::string("ada"), {}, text_message(-100, "hi", "group"), 0, 0},
        {"gateway bot, no setting", std::nullopt, {}, text_message(-100, "hi", "group"), 1, 1},
        {"group outside the allow-list, command", std::nullopt, {{"global", R"(allowed_channels=["-200"])"}},
         text_message(-100, "/help", "group"), 0, 0},
        {"private chat outside the allow-list", std::nullopt, {{"global", R"(allowed_channels=["-200"])"}},
         text_message(5, "hi"), 0, 0},
        {"private chat on the allow-list", std::nullopt, {{"global", R"(allowed_channels=["5"])"}}, text_message(5, "hi"), 1, 1},
        {"unknown command: told so, no turn", std::nullopt, {}, text_message(5, "/weather"), 0, 1},
        {"case differs", std::nullopt, {}, text_message(5, "/ASK question"), 0, 1},
        {"unknown command for this bot", std::nullopt, {}, text_message(5, "/weather@VBOT"), 0, 1},
        {"unknown command for another bot", std::nullopt, {}, text_message(-100, "/weather@otherbot", "group"), 0, 0},
    };
    for (const auto& c : cases) {
        BotRig rig(c.agent);
        for (const auto& [scope, kv] : c.settings) {
            // The setting is split at its first equals sign; the part after it is stored as it
            // stands, JSON lists included.
            const auto eq = kv.find('=');
            rig.set(scope, kv.substr(0, eq), kv.substr(eq + 1));
        }
        rig.message(c.message);
        EXPECT_EQ(rig.taken().size(), c.turns) << c.name;
        EXPECT_EQ(rig.sent().size(), c.sends) << c.name;
    }
}

TEST(TelegramPoll, TurnsCarryTheSessionSenderAndTopic) {
    BotRig rig("ada");
    auto m = text_message(-100, "@vbot  what is up ", "supergroup");
    // The topic id must come back in two places, at the end of the session id and on the reply, or
    // the answer would land outside its topic.
    m["message_thread_id"] = 12;
    rig.message(m);
    ASSERT_EQ(rig.taken().size(), 1u);
    const auto turn = rig.taken()[0];
    EXPECT_EQ(turn.text, "what is up");
    EXPECT_EQ(turn.session_id, "telegram:-100:12");
    EXPECT_EQ(turn.user_id, "555");
    EXPECT_EQ(turn.agent_id, "ada");
    const auto bodies = rig.sent();
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0]["text"], "the answer");
    EXPECT_EQ(bodies[0]["message_thread_id"], 12);
    EXPECT_EQ(bodies[0]["reply_parameters"]["message_id"], 77);
    // A turn's answer carries buttons, while notices and warnings do not, as other tests check.
    EXPECT_TRUE(bodies[0].contains("reply_markup"));

    // A blank answer is not sent.
    rig.api.clear();
    rig.answer = " \n";
    rig.message(text_message(5, "again"));
    EXPECT_TRUE(rig.sent().empty());
}

TEST(TelegramCommands, AnswersOfTheBotsOwnCommands) {
    BotRig rig;
    // Sends one command to a group chat and returns the last text the bot sent for it. The
    // requests are cleared first, so an old answer cannot be taken for the new one, and silence
    // shows as (nothing).
    auto say = [&](std::string text, std::optional<std::int64_t> thread = std::nullopt) {
        rig.api.clear();
        auto m = text_message(-100, std::move(text), "group");
        if (thread) m["message_thread_id"] = *thread;
        rig.message(m);
        const auto texts = rig.sent_texts();
        return texts.empty() ? std::string("(nothing)") : texts.back();
    };
    // What the chat is sent: the answer's Markdown as Telegram HTML.
    auto shown = [](std::string_view markdown) { return telegram_html(markdown); };
    // A question of blanks gets the usage text and runs no turn; its pointed brackets arrive
    // escaped because replies are sent as HTML.
    EXPECT_EQ(say("/ask   "), "Usage: /ask &lt;your question&gt;");
    EXPECT_TRUE(rig.taken().empty());
    EXPECT_EQ(say("/ask@vbot what now?"), "the answer");
    ASSERT_EQ(rig.taken().size(), 1u);
    EXPECT_EQ(rig.taken()[0].text, "what now?");
    // The asker's id, not the group's.
    EXPECT_EQ(rig.taken()[0].user_id, "555");
    EXPECT_EQ(rig.taken()[0].session_id, "telegram:-100");
    // The same list as the web chat's, from the one table.
    EXPECT_EQ(say("/help"), shown(gateway::chat::help_text(gateway::chat::ChatKind::WebChat)));
    EXPECT_EQ(say("/start"), shown("👋 Hello! No agent is set up here yet. Send /help for the list of commands."));
    EXPECT_EQ(say("/foo"), shown("Unknown command: /foo. Send /help for the list."));
    EXPECT_EQ(say("/ASK question"), shown("Unknown command: /ASK. Send /help for the list."));
    EXPECT_EQ(say("/pair"), shown("Usage: /pair <code>"));
    EXPECT_EQ(say("/usage"), shown("💰 Usage tracking is available in the Dashboard → Usage page."));
    EXPECT_EQ(rig.taken().size(), 1u) << "no command but /ask runs a turn";
    // Voice mode is kept per chat, not per topic: it is switched on from topic 3 and off from
    // outside any topic. Sessions are per topic, so the reset below names topic 9.
    EXPECT_EQ(say("/voice", 3), shown("\xF0\x9F\x8E\xA4 Voice reply mode enabled"));
    EXPECT_TRUE(rig.shared->voice_chats->contains("telegram:-100"));
    EXPECT_EQ(say("/voice"), shown("\xF0\x9F\x94\x87 Voice reply mode disabled"));
    EXPECT_EQ(say("/reset", 9), shown("\xE2\x9C\x85 Session `telegram:-100:9` cleared."));
    EXPECT_EQ(say("/status"), shown("No agent configured\n\nMention Only: \xE2\x9D\x8C"));
    rig.set("-100", "mention_only", "true");
    EXPECT_EQ(say("/status"), shown("No agent configured\n\nMention Only: \xE2\x9C\x85"));

    rig.home.write("agents/boss/agent.toml", test::agent_toml({.name = "boss", .role = "main"}));
    auto rescanned = std::make_shared<agent::AgentRegistry>(rig.home / "agents");
    ASSERT_TRUE(rescanned->scan());
    // The registry is replaced as a whole and not changed in place; the next command already reads
    // the new one.
    rig.shared->registry = rescanned;
    EXPECT_EQ(say("/status"), shown("*Agent*: boss (boss)\n*Model*: p\n\nMention Only: \xE2\x9C\x85"));
    EXPECT_EQ(say("/start@vbot"), shown("👋 Hello, I'm boss. Send me a message and I'll answer. Send /help for the list of commands."));
    EXPECT_EQ(say("/new", 9), shown("\xE2\x9C\x85 Session `telegram:-100:9` cleared."));
}

// An agent's own bot answers /status with that agent, read as the agents are now: one made
// after the bot started is known, while the start's registry never had it.
TEST(TelegramCommands, StatusOnAnAgentsOwnBotNamesThatAgentAsItIsNow) {
    BotRig rig("scout");
    rig.api.on(api_path("sendMessage"), FakeResponse{200, R"({"ok":true,"result":{}})"});
    rig.home.write("agents/boss/agent.toml", test::agent_toml({.name = "boss", .role = "main"}));
    rig.home.write("agents/scout/agent.toml", test::agent_toml({.name = "scout"}));
    // The rig's own registry is never scanned and stays without agents, so the name scout in the
    // answer can only come from agents_now.
    auto now = std::make_shared<agent::AgentRegistry>(rig.home / "agents");
    ASSERT_TRUE(now->scan());
    // The captured pointer lives in the lambda, not in the coroutine, so the lambda has to outlive
    // the call; the shared state holds it.
    rig.shared->agents_now = [now]() -> boost::asio::awaitable<std::shared_ptr<const agent::AgentRegistry>> { co_return now; };
    rig.message(text_message(5, "/status"));
    ASSERT_EQ(rig.sent_texts().size(), 1u);
    EXPECT_EQ(rig.sent_texts()[0], telegram_html("*Agent*: scout (scout)\n*Model*: p\n\nMention Only: \xE2\x9D\x8C"));
}

TEST(TelegramPoll, MediaBecomeAttachmentReferences) {
    BotRig rig;
    rig.api.on(api_path("getFile"), [](const test::SeenRequest& r) {
        // One handler serves all the files and fails just the document's id, so the same route
        // gives good and bad answers.
        const bool broken = r.target.find("file_id=BROKEN") != std::string::npos;
        return FakeResponse{200, broken ? R"({"ok":false})" : R"({"ok":true,"result":{"file_path":"photos/p.jpg"}})"};
    });
    rig.api.on(fmt::format("/file/bot{}/photos/p.jpg", TOKEN), FakeResponse{200, "\xFF\xD8\xFF\xE0jpeg", "image/jpeg"});
    // Two sizes are listed, the larger last; the end of the test checks that this one was fetched.
    json photo = {{"message_id", 1}, {"chat", {{"id", 5}}}, {"from", {{"id", 6}}},
                  {"photo", json::array({{{"file_id", "SMALL"}}, {{"file_id", "BIG"}}})}};
    photo["caption"] = "look";
    rig.message(photo);
    // The same photo without a caption must still be a turn, beginning with the reference itself.
    photo.erase("caption");
    rig.message(photo);
    json sticker = {{"message_id", 2}, {"chat", {{"id", 5}}}, {"sticker", {{"file_id", "S"}}}};
    rig.message(sticker);
    json broken = {{"message_id", 3}, {"chat", {{"id", 5}}}, {"document", {{"file_id", "BROKEN"}, {"file_name", "a.pdf"}}}};
    // A document that cannot be fetched makes no turn: four messages give three turns.
    rig.message(broken);

    const auto turns = rig.taken();
    ASSERT_EQ(turns.size(), 3u);
    const std::string ref_start = "[\xF0\x9F\x96\xBC\xEF\xB8\x8F photo.jpg (image)](" + (rig.home.path() / "attachments").string();
    EXPECT_TRUE(turns[0].text.starts_with("look\n\n" + ref_start)) << turns[0].text;
    EXPECT_TRUE(turns[1].text.starts_with(ref_start)) << turns[1].text;
    // A sticker brings no file name, so both the shown name and the saved file are called after
    // its kind.
    EXPECT_NE(turns[2].text.find("sticker sticker (image)"), std::string::npos) << turns[2].text;
    EXPECT_TRUE(turns[2].text.ends_with("_sticker.jpg)")) << turns[2].text;
    // The largest size was fetched.
    bool big = false;
    for (const auto& r : rig.api.requests()) big = big || r.target.ends_with("file_id=BIG");
    EXPECT_TRUE(big);
}

TEST(TelegramPoll, VoiceMessagesAreTranscribedOrAnsweredWithAWarning) {
    BotRig rig;
    FakeHttpServer stt;
    ScopedEnv base("VELLOMAR_STT_API_BASE", stt.base_url());
    stt.on("/v1/audio/transcriptions", FakeResponse{200, R"({"text":"spoken words"})"});
    rig.api.on(api_path("getFile"), FakeResponse{200, R"({"ok":true,"result":{"file_path":"voice/v.oga"}})"});
    rig.api.on(fmt::format("/file/bot{}/voice/v.oga", TOKEN), FakeResponse{200, "OggS", "audio/ogg"});
    json voice = {{"message_id", 8}, {"message_thread_id", 4}, {"chat", {{"id", 5}}}, {"voice", {{"file_id", "V"}}}};
    {
        // The missing key lasts only for this block, so the first message fails and the second,
        // with a key, is transcribed.
        ScopedEnv key("OPENAI_API_KEY", std::nullopt);
        rig.message(voice);
    }
    EXPECT_TRUE(rig.taken().empty());
    auto bodies = rig.sent();
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0]["text"], WARN_TRANSCRIPTION);
    // The warning goes to the topic the voice message came from, without buttons, and no turn is
    // run.
    EXPECT_EQ(bodies[0]["message_thread_id"], 4);
    EXPECT_FALSE(bodies[0].contains("reply_markup"));

    ScopedEnv key("OPENAI_API_KEY", "sk");
    rig.message(voice);
    ASSERT_EQ(rig.taken().size(), 1u);
    EXPECT_EQ(rig.taken()[0].text, "spoken words");
}

TEST(TelegramPoll, VoiceModeSendsAudioAndAnExcerptOfLongReplies) {
    struct Case {
        std::size_t reply_bytes;
        bool speech_works;
        std::size_t audio_posts;
        std::vector<std::string> texts;
    };
    const std::string long_reply = std::string(199, 'x') + "\xC3\xA9";  // 201 bytes, ends mid-way at 200
    // At 200 bytes the audio goes alone. At 201 an excerpt follows, and since byte 200 falls
    // inside the two-byte letter the cut moves back to 199. When speech fails the whole reply is
    // sent as text.
    const Case cases[] = {
        {200, true, 1, {}},
        {201, true, 1, {"\xF0\x9F\x93\x9D " + std::string(199, 'x')}},
        {5, false, 0, {"xxxxx"}},
    };
    for (const auto& c : cases) {
        BotRig rig;
        rig.answer = c.reply_bytes == 201 ? long_reply : std::string(c.reply_bytes, 'x');
        // The flag is copied into the lambda, which the shared state keeps after this statement.
        rig.shared->speak = [works = c.speech_works](std::string) -> boost::asio::awaitable<std::expected<std::string, std::string>> {
            if (!works) co_return std::unexpected(std::string("no voice"));
            co_return std::string("ID3mp3");
        };
        // Voice mode is set under the chat's key without a topic, and it holds for the message in
        // topic 2.
        rig.shared->voice_chats->toggle("telegram:5");
        auto m = text_message(5, "hi");
        m["message_thread_id"] = 2;
        rig.message(m);
        const auto audio = rig.api.requests();
        std::size_t posts = 0;
        for (const auto& r : audio) {
            if (r.path() != api_path("sendAudio")) continue;
            ++posts;
            const auto parts = r.parts();
            ASSERT_EQ(parts.size(), 2u);
            EXPECT_EQ(parts[0].body, "5");
            EXPECT_EQ(parts[1].filename, "reply.mp3");
            EXPECT_EQ(parts[1].content_type, "audio/mpeg");
        }
        EXPECT_EQ(posts, c.audio_posts) << c.reply_bytes;
        EXPECT_EQ(rig.sent_texts(), c.texts) << c.reply_bytes;
    }
}

TEST(TelegramPoll, TheChatSeesTypingWhileATurnRuns) {
    BotRig rig;
    // A short interval lets the indicator repeat within the test; the turn is held open until two
    // have arrived.
    rig.shared->timing.typing_every = std::chrono::milliseconds(40);
    rig.during_turn = [&](const gateway::model::ProgressCallback&) {
        ASSERT_TRUE(wait_until([&] { return rig.sent("sendChatAction").size() >= 2; }));
    };
    auto m = text_message(5, "think hard");
    m["message_thread_id"] = 8;
    rig.message(m);
    const auto actions = rig.sent("sendChatAction");
    ASSERT_GE(actions.size(), 2u);
    EXPECT_EQ(actions[0], (json{{"action", "typing"}, {"chat_id", 5}, {"message_thread_id", 8}}));
    // It stops with the turn.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The first pause lets a request already on its way arrive. The second is five intervals long,
    // so an indicator still running would raise the count.
    const auto after = rig.sent("sendChatAction").size();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(rig.sent("sendChatAction").size(), after);
}

TEST(TelegramPoll, ProgressNoticesAreThrottled) {
    BotRig rig;
    const std::int64_t start = rig.now_ms.load();
    rig.during_turn = [&](const gateway::model::ProgressCallback& progress) {
        ASSERT_TRUE(progress);
        // The notice at 0 is sent; those at 10 and 29 come too soon after it. 31 is far enough
        // from 0 and 65 from 31, which makes three.
        for (int secs : {0, 10, 29, 31, 65}) {
            rig.now_ms = start + secs * 1000;
            gateway::model::ProgressEvent e;
            e.tool_name = std::to_string(secs);
            (*progress)(e);
        }
    };
    rig.message(text_message(5, "long job"));
    // Four messages are three notices and the answer. The wait is needed because a notice may
    // still be under way when message() returns.
    ASSERT_TRUE(wait_until([&] { return rig.sent().size() == 4; })) << rig.sent().size();
    std::size_t notices = 0;
    for (const auto& b : rig.sent()) {
        if (b["text"] == "the answer") continue;
        ++notices;
        EXPECT_FALSE(b.contains("reply_parameters"));
        EXPECT_FALSE(b.contains("reply_markup"));
    }
    EXPECT_EQ(notices, 3u);
}

namespace {

// The adapter over a fake Bot API whose getUpdates hands out scripted batches, then idles.
struct ChannelRig {
    // The variable is built from the fake server's address, so api has to be declared before env.
    ChannelRig() : env("VELLOMAR_TELEGRAM_API_BASE", api.base_url()) {
        api.on(api_path("getMe"), FakeResponse{200, R"({"ok":true,"result":{"id":1,"username":"vbot"}})"});
        api.on(api_path("setMyCommands"), FakeResponse{200, R"({"ok":true,"result":true})"});
        api.on(api_path("sendMessage"), FakeResponse{200, R"({"ok":true,"result":{}})"});
        api.on(api_path("answerCallbackQuery"), FakeResponse{200, R"({"ok":true,"result":true})"});
        // Gives out one batch per poll in order. With none left it waits 20 milliseconds before an
        // empty answer, so that an idle bot does not poll without pause.
        api.on(api_path("getUpdates"), [this](const test::SeenRequest& r) {
            std::string next;
            {
                std::lock_guard lock(mu);
                if (!batches.empty()) {
                    next = batches.front();
                    batches.erase(batches.begin());
                }
            }
            // By now the lock is released, so a waiting poll does not hold up the reply function,
            // which takes the same mutex.
            if (next.empty()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                next = R"({"ok":true,"result":[]})";
            }
            return FakeResponse{200, as_the_service(next, r.target)};
        });
    }

    // What Telegram hands out for that request: updates of a kind allowed_updates leaves out are
    // never delivered (button presses among them).
    static std::string as_the_service(const std::string& batch, const std::string& target) {
        // A text that is no JSON object with a result list is passed on unchanged, so scripted
        // errors and unreadable batches reach the bot as written.
        auto doc = json::parse(batch, nullptr, false);
        if (!doc.is_object() || !doc.contains("result") || !doc["result"].is_array()) return batch;
        const auto at = target.find("allowed_updates=");
        if (at == std::string::npos) return batch;
        const auto allowed = target.substr(at);
        json kept = json::array();
        for (const auto& u : doc["result"]) {
            const bool press = u.is_object() && u.contains("callback_query");
            // Only button presses are held back; other kinds are handed out whatever the list
            // says.
            if (!press || allowed.find("callback_query") != std::string::npos) kept.push_back(u);
        }
        doc["result"] = kept;
        return doc.dump();
    }

    std::shared_ptr<TelegramChannel> make() {
        TelegramOptions options;
        // With the pauses at 10 milliseconds, a test that scripts a failed poll goes on quickly.
        options.timing.transport_pause = options.timing.api_pause = std::chrono::milliseconds(10);
        options.client_options = direct_options();
        auto reply = [this](std::string text, std::string, std::string, std::optional<std::string>,
                            gateway::model::ProgressCallback) -> boost::asio::awaitable<std::string> {
            {
                std::lock_guard lock(mu);
                turns.push_back(text);
                // Counts the turns running together and keeps the highest number, both under the
                // lock.
                most_at_once = std::max(most_at_once, ++at_once);
            }
            boost::asio::steady_timer wait(co_await boost::asio::this_coro::executor);
            // Holding a turn means waiting on a timer again and again, not blocking the thread:
            // the runtime has two threads, and three blocked turns would stop the polling as well.
            while (hold) {
                wait.expires_after(std::chrono::milliseconds(2));
                co_await wait.async_wait(boost::asio::use_awaitable);
            }
            // Taken after the last co_await, so the lock is not held while the coroutine is
            // suspended.
            std::lock_guard lock(mu);
            --at_once;
            co_return "re: " + text;
        };
        return std::make_shared<TelegramChannel>(reply, options);
    }

    // The text given here is only the configuration passed in the context; the bot tokens stand in
    // the config.toml and agent files that a test writes in the home. Agents are scanned here, so
    // their files must exist before the call.
    gateway::bots::ChannelContext context(std::string_view config = "") {
        gateway::bots::ChannelContext ctx;
        ctx.executor = rt.io().get_executor();
        ctx.home = home.path();
        ctx.config = std::make_shared<const core::tree::Node>(*core::toml::parse(config));
        ctx.stop = stop.get_token();
        ctx.registry = std::make_shared<agent::AgentRegistry>(home / "agents");
        (void)ctx.registry->scan();
        return ctx;
    }

    std::vector<std::string> seen_turns() {
        std::lock_guard lock(mu);
        return turns;
    }
    // The text of every sendMessage, in the order sent.
    std::vector<std::string> replies() const {
        std::vector<std::string> out;
        for (const auto& r : api.requests())
            if (r.path() == api_path("sendMessage")) out.push_back(json::parse(r.body).value("text", ""));
        return out;
    }
    bool polled_with(std::string_view offset) const {
        // The & after the number keeps offset 1 from matching 14. An offset confirms the updates
        // before it, so 22 means that 21 is settled.
        for (const auto& r : api.requests())
            if (r.path() == api_path("getUpdates") && r.target.find(fmt::format("offset={}&", offset)) != std::string::npos)
                return true;
        return false;
    }
    std::size_t count(std::string_view method, std::string_view token = TOKEN) const {
        std::size_t n = 0;
        for (const auto& r : api.requests()) n += r.path() == fmt::format("/bot{}/{}", token, method);
        return n;
    }

    core::Runtime rt{2};
    test::TempHome home;
    FakeHttpServer api;
    ScopedEnv env;
    std::stop_source stop;
    std::mutex mu;
    std::vector<std::string> batches;
    std::vector<std::string> turns;
    std::atomic<bool> hold{false};
    int at_once = 0;
    int most_at_once = 0;
};

// Joins updates as text and not as JSON values, so that a batch can hold updates a JSON library
// would refuse to build or parse.
std::string batch_of(const std::vector<std::string>& updates) {
    std::string out = R"({"ok":true,"result":[)";
    for (std::size_t i = 0; i < updates.size(); ++i) out += (i ? "," : "") + updates[i];
    return out + "]}";
}

std::string update(std::int64_t id, std::int64_t chat, std::string text) {
    return json({{"update_id", id}, {"message", text_message(chat, std::move(text))}}).dump();
}

}  // namespace

TEST(TelegramChannel, AnUnreadableBatchIsConfirmedPastAndTheNextMessageAnswered) {
    ChannelRig rig;
    test::InfoLogs info;
    log::Capture logs;
    rig.home.write("config.toml", fmt::format("[channels]\ntelegram_bot_token = \"{}\"\n", TOKEN));
    // Two kinds of unreadable update share the batch: one nested 200 levels deep, one with half of
    // a surrogate pair. Their ids must still be found, as the bot confirms by id.
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    rig.batches = {
        batch_of({R"({"update_id":20,"message":{"chat":{"id":5},"text":"a","x":)" + deep + "}}",
                  R"({"update_id":21,"message":{"chat":{"id":5},"text":"\ud800"}})"}),
        batch_of({update(22, 5, "good")}),
    };
    auto channel = rig.make();
    auto ctx = rig.context();
    gateway::bots::RouteHandle routes("Telegram channel");
    rig.rt.block_on(channel->start(ctx, routes));
    ASSERT_TRUE(wait_until([&] { return rig.replies().size() == 1; }, std::chrono::seconds(30)));
    EXPECT_EQ(rig.replies(), std::vector<std::string>{"re: good"});
    EXPECT_TRUE(logs.contains("Telegram [telegram] skipped an unreadable update 20: "));
    EXPECT_TRUE(logs.contains("Telegram [telegram] skipped an unreadable update 21: "));
    // The refused batch was asked for once; the next poll confirmed past it.
    std::size_t at_zero = 0;
    for (const auto& r : rig.api.requests()) at_zero += r.target.find("offset=0&") != std::string::npos;
    // Were the batch not confirmed, the bot would ask with offset 0 again and be handed the same
    // updates by the real service. Past update 21 it asks with 22.
    EXPECT_EQ(at_zero, 1u);
    EXPECT_TRUE(rig.polled_with("22"));
    EXPECT_FALSE(logs.contains("parse error"));
    rig.rt.block_on(channel->stop());
}

// Button presses are asked for, so they arrive; every press is answered, one of a button the bot
// does not act on too, and a press is never a turn.
TEST(TelegramChannel, ButtonPressesArriveAndEveryPressIsAnswered) {
    ChannelRig rig;
    test::InfoLogs info;
    log::Capture logs;
    rig.home.write("config.toml", fmt::format("[channels]\ntelegram_bot_token = \"{}\"\n", TOKEN));
    // Builds a button press in a private chat, with an id such as cb30 that the bot's answer has
    // to name.
    const auto press = [](std::int64_t id, std::string data) {
        return json({{"update_id", id},
                     {"callback_query",
                      {{"id", fmt::format("cb{}", id)},
                       {"from", {{"id", 77}}},
                       {"data", std::move(data)},
                       {"message", {{"message_id", 3}, {"chat", {{"id", 5}, {"type", "private"}}}}}}}})
            .dump();
    };
    rig.batches = {batch_of({press(30, "vellomar:confirm:yes"), press(31, "vellomar:new_session"), update(32, 5, "after")})};
    auto channel = rig.make();
    auto ctx = rig.context();
    gateway::bots::RouteHandle routes("Telegram channel");
    rig.rt.block_on(channel->start(ctx, routes));
    // Both conditions are waited for, since the reply and the answers to the presses are separate
    // requests.
    ASSERT_TRUE(wait_until([&] { return rig.replies().size() == 1 && rig.count("answerCallbackQuery") == 2; }, std::chrono::seconds(30)));
    std::vector<std::string> answered;
    for (const auto& r : rig.api.requests())
        if (r.path() == api_path("answerCallbackQuery")) answered.push_back(json::parse(r.body).value("callback_query_id", ""));
    EXPECT_EQ(answered, (std::vector<std::string>{"cb30", "cb31"}));
    EXPECT_TRUE(logs.contains("Telegram confirmation button pressed chat=5 answered=false")) << "nobody was waiting";
    // Of the three updates only the text message reached the reply function.
    EXPECT_EQ(rig.seen_turns(), std::vector<std::string>{"after"});
    rig.rt.block_on(channel->stop());
}

TEST(TelegramChannel, ChatsAreAnsweredSideBySideUpToTheLimitAndEachChatInOrder) {
    ChannelRig rig;
    test::InfoLogs info;
    rig.home.write("config.toml", fmt::format("[channels]\ntelegram_bot_token = \"{}\"\n", TOKEN));
    std::vector<std::string> updates;
    // Ids 101 to 106 open six chats, and 107 and 108 queue behind the first message of chat 1.
    for (int chat = 1; chat <= 6; ++chat) updates.push_back(update(100 + chat, chat, fmt::format("chat {} first", chat)));
    updates.push_back(update(107, 1, "chat 1 second"));
    updates.push_back(update(108, 1, "chat 1 third"));
    rig.batches = {batch_of(updates)};
    // Set before the start, so that no turn can finish before the running ones are counted.
    rig.hold = true;
    auto channel = rig.make();
    auto ctx = rig.context("[telegram]\nmax_concurrent_turns = 3\n");
    gateway::bots::RouteHandle routes("Telegram channel");
    rig.rt.block_on(channel->start(ctx, routes));
    // Three turns run and hold; the bot confirmed the batch and goes on polling meanwhile.
    ASSERT_TRUE(wait_until([&] { return rig.seen_turns().size() == 3; }, std::chrono::seconds(30)));
    // Offset 109 is one past the last update: the batch is confirmed although five of its eight
    // updates have not begun a turn.
    ASSERT_TRUE(wait_until([&] { return rig.polled_with("109") && rig.count("getUpdates") >= 4; }, std::chrono::seconds(30)));
    EXPECT_EQ(rig.seen_turns().size(), 3u);
    rig.hold = false;
    ASSERT_TRUE(wait_until([&] { return rig.replies().size() == 8; }, std::chrono::seconds(30)));
    // Exactly 3 shows both that the limit held and that turns did overlap.
    EXPECT_EQ(rig.most_at_once, 3);
    std::vector<std::string> chat_one;
    for (const auto& r : rig.replies())
        if (r.starts_with("re: chat 1 ")) chat_one.push_back(r);
    EXPECT_EQ(chat_one, (std::vector<std::string>{"re: chat 1 first", "re: chat 1 second", "re: chat 1 third"}));
    rig.rt.block_on(channel->stop());
}

TEST(TelegramChannel, UpdatesTakenInBeforeAStopAreAnsweredOnceAtTheNextStart) {
    ChannelRig rig;
    test::InfoLogs info;
    log::Capture logs;
    rig.home.write("config.toml", fmt::format("[channels]\ntelegram_bot_token = \"{}\"\n", TOKEN));
    {
        // The inbox is filled and closed in this block before the channel opens it, as a stopped
        // process would leave it.
        auto inbox = ChatInbox::open(rig.home.path());
        ASSERT_TRUE(inbox) << inbox.error();
        // Only the first entry is still to be answered by this bot. The second is done, the third
        // was begun three times, the fourth belongs to another bot's label and the fifth cannot be
        // read.
        std::vector<InboxEntry> entries = {
            {"telegram", "1", "5", update(1, 5, "left over")},
            {"telegram", "2", "5", update(2, 5, "answered already")},
            {"telegram", "3", "6", update(3, 6, "ends the process")},
            {"telegram:ann", "4", "7", update(4, 7, "another bot's")},
            {"telegram", "5", "5", "{not json"},
        };
        ASSERT_TRUE((*inbox)->accept(entries));
        ASSERT_TRUE((*inbox)->answered("telegram", "2"));
        for (int i = 0; i < 3; ++i) ASSERT_TRUE((*inbox)->begin("telegram", "3"));
    }
    // The service hands the first update out again (its offset was never confirmed).
    rig.batches = {batch_of({update(1, 5, "left over"), update(9, 5, "new")})};
    auto channel = rig.make();
    auto ctx = rig.context();
    gateway::bots::RouteHandle routes("Telegram channel");
    rig.rt.block_on(channel->start(ctx, routes));
    ASSERT_TRUE(wait_until([&] { return rig.replies().size() == 2 && rig.polled_with("10"); }, std::chrono::seconds(30)));
    // Gives a second answer to update 1 time to show up before the exact comparison.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(rig.replies(), (std::vector<std::string>{"re: left over", "re: new"}));
    EXPECT_TRUE(logs.contains("telegram: update 3 was begun 3 times without an answer; it is not tried again"));
    EXPECT_TRUE(logs.contains("telegram: unanswered update 5 no longer reads; dropped"));
    rig.rt.block_on(channel->stop());
    // Opened again after the stop to see what was left behind: this bot's entries are all settled,
    // the other label's is untouched.
    auto inbox = ChatInbox::open(rig.home.path());
    ASSERT_TRUE(inbox);
    auto left = (*inbox)->unanswered("telegram");
    ASSERT_TRUE(left);
    EXPECT_TRUE(left->empty());
    EXPECT_EQ((*inbox)->unanswered("telegram:ann")->size(), 1u);
}

TEST(TelegramChannel, PollsInOrderAndSkipsAnUnreadableUpdate) {
    ChannelRig rig;
    test::InfoLogs info;
    log::Capture logs;
    rig.home.write("config.toml", fmt::format("[channels]\ntelegram_bot_token = \"{}\"\n", TOKEN));
    // An API error comes first. In the batch after it, 11 has a message without a chat and 12 has
    // no message at all; the first of these is logged as skipped, and neither stops 13.
    rig.batches = {
        R"({"ok":false,"description":"Conflict: terminated by other getUpdates request"})",
        "[" + update(10, 5, "first") + R"(,{"update_id":11,"message":{"text":"no chat"}},{"update_id":12},)" +
            update(13, 6, "second") + "]",
    };
    // Adds the wrapper that the second batch was written without.
    rig.batches[1] = R"({"ok":true,"result":)" + rig.batches[1] + "}";
    auto channel = rig.make();
    auto ctx = rig.context();
    gateway::bots::RouteHandle routes("Telegram channel");
    rig.rt.block_on(channel->start(ctx, routes));
    EXPECT_EQ(channel->running_labels(), std::vector<std::string>{"telegram"});
    EXPECT_EQ(channel->status().state, gateway::bots::ChannelState::Running);
    // Offset 14 confirms past 13, the last update in the batch.
    ASSERT_TRUE(wait_until([&] { return rig.polled_with("14") && rig.replies().size() == 2; }));
    auto turns = rig.seen_turns();
    // Chats 5 and 6 are answered side by side.
    std::sort(turns.begin(), turns.end());
    EXPECT_EQ(turns, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(rig.count("setMyCommands"), 1u);
    EXPECT_TRUE(logs.contains("Telegram [telegram] API error: Conflict: terminated by other getUpdates request"));
    EXPECT_TRUE(logs.contains("Telegram [telegram] polling recovered after 1 errors"));
    EXPECT_TRUE(logs.contains("skipped an unreadable update 11"));
    // The token is in each request path, so a logged address would show it.
    for (const auto& line : logs.lines()) EXPECT_EQ(line.find(TOKEN), std::string::npos) << line;
    for (const auto& r : rig.api.requests()) {
        if (r.path().ends_with("getUpdates")) {
            // Decoded, the list holds message and callback_query; without the second no button
            // press would be delivered.
            EXPECT_NE(r.target.find("allowed_updates=%5B%22message%22%2C%22callback_query%22%5D"), std::string::npos);
        }
    }

    rig.rt.block_on(channel->stop());
    EXPECT_TRUE(channel->running_labels().empty());
}

TEST(TelegramChannel, StartsOneBotPerTokenAndReplacesItOnAHotStart) {
    ChannelRig rig;
    test::InfoLogs info;
    log::Capture logs;
    rig.home.write("config.toml", "[channels]\ntelegram_bot_token = \"999:refused\"\n");
    rig.api.on("/bot999:refused/getMe", FakeResponse{401, R"({"ok":false,"description":"Unauthorized"})"});
    {
        auto refused = rig.make();
        auto ctx = rig.context();
        // The dashboard's channel-status map learns it too.
        auto status_map = std::make_shared<gateway::server::ChannelStatusMap>();
        ctx.reply = std::make_shared<const gateway::channel_reply::ReplyContext>(
            gateway::channel_reply::ReplyContext::create(ctx.registry, rig.home.path(), nullptr, status_map, nullptr));
        gateway::bots::RouteHandle routes("Telegram channel");
        rig.rt.block_on(refused->start(ctx, routes));
        EXPECT_EQ(refused->status().state, gateway::bots::ChannelState::Failed);
        EXPECT_EQ(refused->status().detail, "telegram: Unauthorized");
        // The entry is read under a shared lock, and its error lacks the label that the channel's
        // own status puts in front.
        std::shared_lock lock(status_map->mu);
        ASSERT_TRUE(status_map->entries.contains("telegram"));
        EXPECT_FALSE(status_map->entries.at("telegram").connected);
        EXPECT_EQ(status_map->entries.at("telegram").error, "Unauthorized");
    }
    rig.home.write("config.toml", fmt::format("[channels]\ntelegram_bot_token = \"{}\"\n", TOKEN));
    // Writes the section that gives an agent a bot token of its own.
    const auto with_token = [](std::string token) { return fmt::format("[channels.telegram]\nbot_token = \"{}\"\n", token); };
    rig.home.write("agents/ann/agent.toml", test::agent_toml({.name = "ann", .extra = with_token(TOKEN)}));
    // A paused agent with the global token is reported as a duplicate just like an active one.
    rig.home.write("agents/bob/agent.toml", test::agent_toml({.name = "bob", .status = "paused", .extra = with_token(TOKEN)}));
    rig.home.write("agents/cy/agent.toml", test::agent_toml({.name = "cy", .extra = with_token("999:refused")}));
    rig.api.on("/bot999:refused/getMe", FakeResponse{401, R"({"ok":false,"description":"Unauthorized"})"});

    auto channel = rig.make();
    auto ctx = rig.context();
    gateway::bots::RouteHandle routes("Telegram channel");
    rig.rt.block_on(channel->start(ctx, routes));
    EXPECT_EQ(channel->running_labels(), std::vector<std::string>{"telegram"});
    EXPECT_TRUE(logs.contains("Telegram bot for agent 'ann' shares global token \xE2\x80\x94 skipping duplicate"));
    EXPECT_TRUE(logs.contains("Telegram bot for agent 'bob' shares global token \xE2\x80\x94 skipping duplicate"));
    EXPECT_TRUE(logs.contains("Telegram getMe failed for telegram:cy: Unauthorized"));
    // A token refused by getMe is not polled.
    EXPECT_EQ(rig.count("getUpdates", "999:refused"), 0u);

    // The restarted bot keeps its label, so there is still one in the list. The handle returned
    // belongs to the running bot, and stopping the channel ends it.
    auto first = rig.rt.block_on(channel->hot_start());
    ASSERT_TRUE(first);
    EXPECT_EQ(channel->running_labels(), std::vector<std::string>{"telegram"});
    EXPECT_TRUE(first->running());
    rig.rt.block_on(channel->stop());
    EXPECT_TRUE(wait_until([&] { return !first->running(); }));
}

TEST(TelegramChannel, AnUnreachableApiIsReportedWithoutTheToken) {
    core::Runtime rt{2};
    test::InfoLogs info;
    log::Capture logs;
    auto shared = std::make_shared<BotShared>();
    // Nothing is meant to listen on this port, so the connection itself fails and there is no
    // answer of the API to report.
    shared->api_root = fmt::format("http://127.0.0.1:{}", test::free_loopback_port());
    shared->client_options = direct_options();
    auto handle = rt.block_on(spawn_telegram_bot(rt.io().get_executor(), TOKEN, "telegram:ann", "ann", shared));
    EXPECT_FALSE(handle);
    EXPECT_TRUE(logs.contains("Telegram connection failed for telegram:ann: "));
    for (const auto& line : logs.lines()) EXPECT_EQ(line.find(TOKEN), std::string::npos) << line;
    const auto states = shared->status->snapshot();
    ASSERT_TRUE(states.contains("telegram:ann"));
    EXPECT_FALSE(states.at("telegram:ann").connected);
    // The error is present and yet free of the token, though the address that failed contains it.
    ASSERT_TRUE(states.at("telegram:ann").error);
    EXPECT_EQ(states.at("telegram:ann").error->find(TOKEN), std::string::npos);
}

TEST(TelegramMedia, DownloadUrlRefusesErrorPagesAndOversizedBodies) {
    core::Runtime rt{1};
    FakeHttpServer host;
    host.on("/missing", FakeResponse{404, "not here", "text/html"});
    // The limit passed below is 100, so 101 bytes are one too many and the 100 of the next answer
    // just fit.
    host.on("/big", FakeResponse{200, std::string(101, 'x'), "image/png"});
    host.on("/ok", FakeResponse{200, std::string(100, 'y'), "image/png"});
    const net::HttpClient client(direct_options());
    auto get = [&](std::string path) {
        // The header pair goes with the request; the last check finds it on the server's side.
        return rt.block_on(download_url(client, host.base_url() + path, std::pair<std::string, std::string>{"Authorization", "Bearer t"}, 100));
    };
    auto missing = get("/missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Download failed: HTTP 404");
    auto big = get("/big");
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error(), "File too large: 101 bytes (max 100)");
    auto ok = get("/ok");
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->size(), 100u);
    EXPECT_EQ(host.requests().back().header("authorization"), "Bearer t");
}

namespace {

// A Bot API fake for several tokens. Every poll gets one update of the next id, so one poller
// asks next for the id after the last one handed out; a poll that asks for any other (but 0,
// where a poller begins) comes from a second poller of the same token. The counts outlive this
// object: the fake may still answer a poll after the test body ends.
struct TokenPolls {
    struct Counts {
        std::mutex mu;
        std::map<std::string, std::int64_t> last;
        int crossed = 0;
    };
    explicit TokenPolls(FakeHttpServer& api) : api(api) {}
    void serve(const std::string& token) {
        api.on(fmt::format("/bot{}/getMe", token), FakeResponse{200, R"({"ok":true,"result":{"id":1,"username":"vbot"}})"});
        api.on(fmt::format("/bot{}/setMyCommands", token), FakeResponse{200, R"({"ok":true,"result":true})"});
        api.on(fmt::format("/bot{}/getUpdates", token), [c = counts, token](const test::SeenRequest& r) {
            const auto at = r.target.find("offset=");
            // Skips the 7 characters of offset= and reads digits up to the next other character. A
            // poll without an offset counts as 0, a beginning.
            const auto offset = at == std::string::npos ? 0 : std::stoll(r.target.substr(at + 7));
            std::int64_t id = 0;
            {
                std::lock_guard lock(c->mu);
                auto& last = c->last[token];
                // Two pollers betray themselves like this: the first gets id 1, the second begins
                // with 0 and gets 2, then the first asks for 2 while 3 is due, and the poll counts
                // as crossed.
                if (offset != 0 && offset != last + 1) ++c->crossed;
                id = ++last;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            // The update holds nothing but its id, so it brings no message to answer and only
            // moves the offset on.
            return FakeResponse{200, fmt::format(R"({{"ok":true,"result":[{{"update_id":{}}}]}})", id)};
        });
    }
    // The tokens polled since the last look, each seen at least three times, and how many of
    // those polls came from a second poller of a token.
    std::pair<std::set<std::string>, int> settle(const std::set<std::string>& expected) {
        {
            // Only the count is reset. The last ids stay, because the running pollers go on from
            // them.
            std::lock_guard lock(counts->mu);
            counts->crossed = 0;
        }
        api.clear();
        auto polled = [&] {
            std::map<std::string, int> n;
            for (const auto& r : api.requests()) {
                const auto p = r.path();
                // Cuts the token out of the path: 4 characters of /bot in front and /getUpdates
                // behind.
                if (p.ends_with("/getUpdates")) ++n[p.substr(4, p.size() - 4 - std::string("/getUpdates").size())];
            }
            return n;
        };
        (void)wait_until([&] {
            auto n = polled();
            return std::all_of(expected.begin(), expected.end(), [&](const std::string& t) { return n[t] >= 3; });
        }, std::chrono::seconds(20));
        // A bot stopped just before the window may leave one request the fake server reads late;
        // a bot that still polls comes back again and again.
        std::set<std::string> seen;
        for (const auto& [t, count] : polled())
            if (count >= 2) seen.insert(t);
        std::lock_guard lock(counts->mu);
        return {seen, counts->crossed};
    }
    FakeHttpServer& api;
    std::shared_ptr<Counts> counts = std::make_shared<Counts>();
};

}  // namespace

TEST(TelegramChannel, DashboardRestartsPollExactlyTheConfiguredTokensOnceEach) {
    ChannelRig rig;
    TokenPolls polls(rig.api);
    for (const auto* t : {"1:global", "2:global", "3:ann", "4:ann", "5:shared"}) polls.serve(t);
    const auto own = [](std::string token) { return fmt::format("[channels.telegram]\nbot_token = \"{}\"\n", token); };
    const auto write_agent = [&](const std::string& name, const std::string& token) {
        rig.home.write("agents/" + name + "/agent.toml", test::agent_toml({.name = name, .extra = token.empty() ? "" : own(token)}));
    };
    // restart_all is given a registry, so each restart gets one freshly scanned from the agent
    // files just written.
    const auto agents = [&] {
        auto r = std::make_shared<agent::AgentRegistry>(rig.home / "agents");
        (void)r->scan();
        return std::shared_ptr<const agent::AgentRegistry>(r);
    };
    rig.home.write("config.toml", "[channels]\ntelegram_bot_token = \"1:global\"\n");
    write_agent("ann", "3:ann");
    write_agent("bob", "1:global");  // shares the global token: skipped while the global polls it

    auto channel = rig.make();
    auto ctx = rig.context();
    auto status_map = std::make_shared<gateway::server::ChannelStatusMap>();
    ctx.reply = std::make_shared<const gateway::channel_reply::ReplyContext>(
        gateway::channel_reply::ReplyContext::create(ctx.registry, rig.home.path(), nullptr, status_map, nullptr));
    gateway::bots::RouteHandle routes("Telegram channel");
    rig.rt.block_on(channel->start(ctx, routes));
    using Tokens = std::set<std::string>;
    EXPECT_EQ(polls.settle({"1:global", "3:ann"}), std::make_pair(Tokens{"1:global", "3:ann"}, 0));

    // The global token changes: its bot stops before the new one starts; bob's turn comes with
    // the next restart of every bot.
    test::InfoLogs info;
    std::optional<log::Capture> logs(std::in_place);
    rig.home.write("config.toml", "[channels]\ntelegram_bot_token = \"2:global\"\n");
    EXPECT_TRUE(rig.rt.block_on(channel->hot_start_global()));
    EXPECT_EQ(polls.settle({"2:global", "3:ann"}), std::make_pair(Tokens{"2:global", "3:ann"}, 0));
    // Each bot a restart ends is logged as stopped.
    EXPECT_EQ(logs->count("Channel bot stopped"), 1u) << testing::PrintToString(logs->lines());
    EXPECT_TRUE(logs->contains("Channel bot stopped channel_type=telegram")) << testing::PrintToString(logs->lines());

    // An agent's token changes, then is removed; one token given to two agents polls once.
    write_agent("ann", "4:ann");
    // emplace ends the old capture and begins a new one, so the count below covers this restart
    // only.
    logs.emplace();
    auto started = rig.rt.block_on(channel->restart_all(agents()));
    EXPECT_EQ(started, (std::vector<std::string>{"telegram", "telegram:ann", "telegram:bob"}));
    // Two bots were running, the global one and ann's; bob's had not been started and so adds no
    // line.
    EXPECT_EQ(logs->count("Channel bot stopped"), 2u) << testing::PrintToString(logs->lines());
    EXPECT_TRUE(logs->contains("Channel bot stopped channel_type=telegram:ann")) << testing::PrintToString(logs->lines());
    EXPECT_EQ(polls.settle({"2:global", "4:ann", "1:global"}), std::make_pair(Tokens{"1:global", "2:global", "4:ann"}, 0));
    write_agent("ann", "");
    write_agent("cy", "5:shared");
    write_agent("dee", "5:shared");
    started = rig.rt.block_on(channel->restart_all(agents()));
    // Ann has no token any more. Cy and dee share one, and it goes to cy, so dee's label is
    // missing.
    EXPECT_EQ(started, (std::vector<std::string>{"telegram", "telegram:bob", "telegram:cy"}));
    EXPECT_EQ(polls.settle({"2:global", "1:global", "5:shared"}), std::make_pair(Tokens{"1:global", "2:global", "5:shared"}, 0));
    {
        // A stopped bot's entry goes when its poll has wound down, just after it stops polling.
        const auto has = [&](const char* label) {
            std::shared_lock lock(status_map->mu);
            return status_map->entries.contains(label);
        };
        EXPECT_TRUE(wait_until([&] { return !has("telegram:ann") && has("telegram:cy"); }, std::chrono::seconds(60)));
    }

    // The global removed while an agent shares it: the agent's own bot takes the token.
    rig.home.write("config.toml", "[channels]\ntelegram_bot_token = \"5:shared\"\n");
    // The new global token is the one cy's bot polls. A crossed count of 0 shows that cy's bot
    // gave way and the two did not run together.
    EXPECT_TRUE(rig.rt.block_on(channel->hot_start_global()));
    EXPECT_EQ(polls.settle({"5:shared", "1:global"}), std::make_pair(Tokens{"1:global", "5:shared"}, 0));
    rig.home.write("config.toml", "[channels]\ntelegram_bot_token = \"\"\n");
    // Without a global token the shared one is free again, and cy's bot takes it back.
    started = rig.rt.block_on(channel->restart_all(agents()));
    EXPECT_EQ(started, (std::vector<std::string>{"telegram:bob", "telegram:cy"}));
    EXPECT_EQ(polls.settle({"1:global", "5:shared"}), std::make_pair(Tokens{"1:global", "5:shared"}, 0));
    // Stopping one label leaves bob's bot polling.
    rig.rt.block_on(channel->stop_bot("telegram:cy"));
    EXPECT_EQ(polls.settle({"1:global"}), std::make_pair(Tokens{"1:global"}, 0));
    rig.rt.block_on(channel->stop());
}
