/*
 * Drives the channel senders over real HTTP on loopback: a fake server records what a sender
 * posts, and the tests compare paths, headers and bodies with exact expected text. An environment
 * variable per service redirects the sender to the fake, so it has to be set before the send it
 * should affect. Coroutine results are awaited with block_on, which makes a send a plain blocking
 * call, while a question that needs an answer is answered from a second thread through the shared
 * confirmation registry. The remaining tests cover the registry's time-outs and replacement, the
 * factory's choice of sender, the check on base addresses and the multipart writer.
 */
#include "gateway/channels/sender_factory.hpp"
#include "gateway/channels/service_bases.hpp"

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "fakes/fake_http_server.hpp"
#include "support/free_port.hpp"
#include "support/scoped_env.hpp"
#include "support/self_signed.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <future>
#include <thread>

using namespace vellomar;
using namespace vellomar::gateway::channels;
using nlohmann::json;
using test::FakeHttpServer;
using test::FakeResponse;
using test::ScopedEnv;

namespace {

// Builds a client with explicitly assigned, default-constructed proxy settings, since the requests
// have to arrive at a listener on this machine. extra_ca is filled by the TLS test alone, whose
// server certificate no public authority has signed.
net::HttpClient direct_client(std::optional<std::string> extra_ca = std::nullopt) {
    net::HttpClientOptions options;
    options.proxy = net::HttpProxySettings{};
    options.extra_ca_pem = std::move(extra_ca);
    return net::HttpClient(options);
}

// A fake service, the base-address variable pointing at it, and a sender of the channel type
// built by the factory, with a registry whose seconds last 10 ms.
struct SenderRig {
    // Members initialise in declaration order, not in the order written here: runtime and fake
    // first, then the variables that need the fake's address, then the registry and the sender
    // that uses them. Moving a declaration can therefore hand the sender an address that is not
    // set yet. Destruction runs the other way, so the sender goes while its runtime still exists.
    // The default target id "123" is also the confirmation key that several tests answer under.
    SenderRig(std::string type, std::optional<std::string> extra = std::nullopt, std::string target_id = "123")
        : env_api(variable_for(type), fake.base_url()),
          env_data("VELLOMAR_LINE_DATA_BASE", fake.base_url()),
          confirmations(std::make_shared<ConfirmationRegistry>(std::chrono::milliseconds(10))),
          sender(create_sender(ChannelTarget{type, std::move(target_id), TOKEN, std::move(extra)}, direct_client(), confirmations)) {}

    // Falls through to the Graph variable for a type not listed, which is how "whatsapp" gets its
    // address. A new channel type needs its own line here, or its requests will not be redirected
    // to the fake.
    static const char* variable_for(const std::string& type) {
        if (type == "telegram") return "VELLOMAR_TELEGRAM_API_BASE";
        if (type == "discord") return "VELLOMAR_DISCORD_API_BASE";
        if (type == "line") return "VELLOMAR_LINE_API_BASE";
        if (type == "slack") return "VELLOMAR_SLACK_API_BASE";
        if (type == "feishu") return "VELLOMAR_FEISHU_API_BASE";
        return "VELLOMAR_GRAPH_API_BASE";
    }

    SendResult text(std::string t) { return rt.block_on(sender->send_text(std::move(t))); }
    SendResult photo(std::string image, std::string caption) {
        return rt.block_on(sender->send_photo(std::move(image), std::move(caption)));
    }
    // Blocks the calling thread until the question is answered or times out, so a test that wants
    // to answer must start another thread first. secs counts the registry's shortened seconds: 60
    // means 600 ms.
    ConfirmResult confirm(std::string prompt, std::optional<std::string> image, std::uint64_t secs) {
        return rt.block_on(sender->request_confirmation(std::move(prompt), std::move(image), secs));
    }

    // Telegram puts this token in the request path and other services in an authorization header,
    // so the expected values below repeat it literally.
    static constexpr const char* TOKEN = "777:sekret-token";
    core::Runtime rt{2};
    FakeHttpServer fake;
    ScopedEnv env_api, env_data;
    std::shared_ptr<ConfirmationRegistry> confirmations;
    std::unique_ptr<ChannelSender> sender;
};

// Gives "(sent)" for a success, so a test that expects a refusal fails with a readable mismatch
// instead of reading the error of a result that has none.
std::string error_of(const SendResult& r) { return r ? std::string("(sent)") : r.error().message; }

// The explicit length is needed because the data holds a NUL, at which the plain constructor would
// stop after 8 bytes. The literal spells 15 bytes and the 16th is its own terminator, hence the
// "length":16 expected in the Slack upload.
const std::string PNG("\x89PNG\r\n\x1a\n\0binary", 16);

}  // namespace

// The text's Markdown goes as Telegram HTML, which shows it as formatting (legacy Markdown shows
// "**" and "##" as typed), and everything else in it as text.
TEST(TelegramSender, PostsMarkdownAsTelegramHtmlAndAPhotoForm) {
    SenderRig rig("telegram");
    ASSERT_TRUE(rig.text("## Done\n**bold** & `a<b`"));
    ASSERT_TRUE(rig.photo(PNG, "look"));
    const auto seen = rig.fake.requests();
    // Requests are kept in order of arrival, so the index tells which send made which request.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/bot777:sekret-token/sendMessage");
    EXPECT_EQ(seen[0].header("content-type"), "application/json");
    // Bodies are compared as whole strings, so key order counts: the keys stand in alphabetical
    // order. In the text the "##" heading and the "**" span both become <b>, while "&" and the "<"
    // inside the code span are escaped.
    EXPECT_EQ(seen[0].body, R"({"chat_id":"123","parse_mode":"HTML","text":"<b>Done</b>\n<b>bold</b> &amp; <code>a&lt;b</code>"})");

    EXPECT_EQ(seen[1].target, "/bot777:sekret-token/sendPhoto");
    const auto parts = seen[1].parts();
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0].name, "chat_id");
    EXPECT_EQ(parts[0].body, "123");
    // Without a file name the part is an ordinary form field; the photo part below must carry one
    // to count as an upload.
    EXPECT_FALSE(parts[0].filename);
    EXPECT_EQ(parts[1].name, "caption");
    EXPECT_EQ(parts[1].body, "look");
    EXPECT_EQ(parts[2].name, "photo");
    EXPECT_EQ(parts[2].filename, "screenshot.png");
    EXPECT_EQ(parts[2].content_type, "image/png");
    EXPECT_EQ(parts[2].body, PNG);
}

TEST(TelegramSender, ReportsRefusalsAndResendsUnparsableFormattingAsWritten) {
    SenderRig rig("telegram");
    const std::string send_path = "/bot777:sekret-token/sendMessage";
    // This answer meets the formatted post and the plain resend alike, so the error reaches the
    // caller once the resend has been refused too.
    rig.fake.on(send_path, FakeResponse{400, R"({"ok":false,"error_code":400,"description":"Bad Request: chat not found"})"});
    EXPECT_EQ(error_of(rig.text("hi")), "Telegram sendMessage: status 400: Bad Request: chat not found");
    // A 200 that says ok: false is a refusal too.
    rig.fake.on(send_path, FakeResponse{200, R"({"ok":false,"description":"Forbidden: bot was blocked by the user"})"});
    EXPECT_EQ(error_of(rig.text("hi")), "Telegram sendMessage: status 200: Forbidden: bot was blocked by the user");

    // Forgets the requests of the two refused sends, so that the count of 2 below covers this one
    // send.
    rig.fake.clear();
    // Tells the two attempts apart by their body: the formatted post carries parse_mode and is
    // refused, the resend lacks it and is accepted.
    rig.fake.on(send_path, [](const test::SeenRequest& req) {
        if (req.body.find("parse_mode") != std::string::npos)
            return FakeResponse{400, R"({"ok":false,"description":"Bad Request: can't parse entities: unclosed bold"})"};
        return FakeResponse{200, R"({"ok":true,"result":{}})"};
    });
    // Resent as written, not as its markup.
    EXPECT_TRUE(rig.text("**bold** & more"));
    const auto seen = rig.fake.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].body, R"({"chat_id":"123","parse_mode":"HTML","text":"<b>bold</b> &amp; more"})");
    EXPECT_EQ(seen[1].body, R"({"chat_id":"123","text":"**bold** & more"})");

    // Any other refusal of the Markdown post is resent as plain text at once as well, not left
    // for a later try.
    for (const auto& refusal : {FakeResponse{502, "<html>Bad Gateway</html>"},
                                FakeResponse{500, R"({"ok":false,"description":"Internal Server Error"})"},
                                FakeResponse{200, R"({"ok":false,"description":"Bad Request: odd"})"}}) {
        rig.fake.clear();
        // The refusal is captured by value because the handler stays installed in the fake after
        // the loop, when the list that held the original is gone.
        rig.fake.on(send_path, [refusal](const test::SeenRequest& req) {
            return req.body.find("parse_mode") != std::string::npos ? refusal : FakeResponse{200, R"({"ok":true,"result":{}})"};
        });
        EXPECT_TRUE(rig.text("**bold**")) << refusal.status;
        const auto tries = rig.fake.requests();
        ASSERT_EQ(tries.size(), 2u) << refusal.status;
        EXPECT_EQ(tries[1].body, R"({"chat_id":"123","text":"**bold**"})") << refusal.status;
    }

    // Photos go to a path of their own, so the handler still installed for sendMessage has no part
    // in this answer.
    rig.fake.on("/bot777:sekret-token/sendPhoto", FakeResponse{413, R"({"ok":false,"description":"Request Entity Too Large"})"});
    EXPECT_EQ(error_of(rig.photo(PNG, "")), "Telegram sendPhoto: status 413: Request Entity Too Large");
}

// A picture or sticker by reference goes out as given, in the sender's topic, and a refusal is a
// failed send; Discord shows the reference as its message.
TEST(ChannelSenders, MediaByReferenceGoesOutAsGiven) {
    using enum MediaKind;
    {
        SenderRig rig("telegram");
        // The rig's constructor has no argument for a topic, so the sender is replaced by one
        // whose fifth target field is "7". The variables set by the rig still apply, and the topic
        // string arrives in the body as the number 7.
        rig.sender = create_sender(ChannelTarget{"telegram", "-100", SenderRig::TOKEN, std::nullopt, "7"}, direct_client());
        // A successful send yields the HTTP status as its value, which is why the result is
        // compared with 200 rather than just tested for truth.
        EXPECT_EQ(rig.rt.block_on(rig.sender->send_media_reference(Photo, "https://a/p.png")), 200);
        EXPECT_EQ(rig.rt.block_on(rig.sender->send_media_reference(Sticker, "CAAC")), 200);
        const auto seen = rig.fake.requests();
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[0].target, "/bot777:sekret-token/sendPhoto");
        EXPECT_EQ(seen[0].body, R"({"chat_id":"-100","message_thread_id":7,"photo":"https://a/p.png"})");
        EXPECT_EQ(seen[1].target, "/bot777:sekret-token/sendSticker");
        EXPECT_EQ(seen[1].body, R"({"chat_id":"-100","message_thread_id":7,"sticker":"CAAC"})");
        // The status stays 200, so the refusal can be recognised by "ok":false alone; the error
        // text still quotes the status.
        rig.fake.on("/bot777:sekret-token/sendSticker", FakeResponse{200, R"({"ok":false,"description":"Bad Request: wrong file identifier"})"});
        const auto refused = rig.rt.block_on(rig.sender->send_media_reference(Sticker, "nope"));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, "Telegram sendSticker: status 200: Bad Request: wrong file identifier");
    }
    {
        SenderRig rig("discord", std::nullopt, "12/34");
        EXPECT_EQ(rig.rt.block_on(rig.sender->send_media_reference(Sticker, "https://a/s.webp")), 200);
        const auto seen = rig.fake.requests();
        ASSERT_EQ(seen.size(), 1u);
        // The slash in the id "12/34" is percent-encoded, which keeps the id one path segment.
        EXPECT_EQ(seen[0].target, "/api/v10/channels/12%2F34/messages");
        EXPECT_EQ(seen[0].body, R"({"content":"https://a/s.webp"})");
    }
    {
        SenderRig rig("line");
        // LINE turns the call down before any request is made, as the empty request list shows; a
        // refusal by the service would have left one behind.
        EXPECT_FALSE(rig.rt.block_on(rig.sender->send_media_reference(Photo, "https://a/p.png")));
        EXPECT_TRUE(rig.fake.requests().empty());
    }
}

TEST(TelegramSender, TransportErrorsNameTheHostButNeverTheToken) {
    // Nothing listens on this port, so the send fails at the connection and no HTTP status ever
    // exists.
    const auto port = test::free_loopback_port();
    ScopedEnv env("VELLOMAR_TELEGRAM_API_BASE", "http://127.0.0.1:" + std::to_string(port));
    core::Runtime rt(2);
    // Has to exist before the send, since it can collect just the lines logged during its
    // lifetime.
    log::Capture logs;
    auto sender = create_sender(ChannelTarget{"telegram", "123", "777:sekret-token", std::nullopt}, direct_client());
    const auto sent = rt.block_on(sender->send_text("hi"));
    ASSERT_FALSE(sent);
    // Telegram's token is part of the URL path, so an error quoting the full URL would print it.
    // The message stops after scheme, host and port, and the checks below search both the long
    // form of the error and the log for a piece of the token.
    EXPECT_TRUE(sent.error().message.starts_with("Telegram sendMessage: HTTP request to http://127.0.0.1:" + std::to_string(port) +
                                                 " failed"))
        << sent.error().message;
    EXPECT_EQ(sent.error().to_string().find("sekret"), std::string::npos) << sent.error().to_string();
    for (const auto& line : logs.lines()) EXPECT_EQ(line.find("sekret"), std::string::npos) << line;
}

TEST(TelegramSender, SpeaksTlsToAServiceItTrusts) {
    // One certificate plays both roles: the fake presents it, and the client is given it as an
    // extra trusted authority. The name "localhost" must be the same in the certificate and in the
    // address the client connects to, or the host name check fails the handshake.
    const auto identity = test::make_self_signed("localhost");
    FakeHttpServer fake(test::FakeTls{identity.cert_pem, identity.key_pem, "localhost"});
    ScopedEnv env("VELLOMAR_TELEGRAM_API_BASE", fake.base_url());
    core::Runtime rt(2);
    auto sender = create_sender(ChannelTarget{"telegram", "123", "t", std::nullopt}, direct_client(identity.cert_pem));
    EXPECT_TRUE(rt.block_on(sender->send_text("over tls")));
    ASSERT_EQ(fake.requests().size(), 1u);
    EXPECT_EQ(fake.requests()[0].body, R"({"chat_id":"123","parse_mode":"HTML","text":"over tls"})");
}

TEST(DiscordSender, PostsWithTheBotHeaderAndAPayloadPartEvenWithoutCaption) {
    SenderRig rig("discord", std::nullopt, "9001");
    ASSERT_TRUE(rig.text("hello"));
    // Empty image and empty caption are the extreme case: the form must still have both parts,
    // with an empty content string and an empty file.
    ASSERT_TRUE(rig.photo("", ""));
    const auto seen = rig.fake.requests();
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& req : seen) {
        EXPECT_EQ(req.target, "/api/v10/channels/9001/messages");
        EXPECT_EQ(req.header("authorization"), "Bot 777:sekret-token");
    }
    EXPECT_EQ(seen[0].body, R"({"content":"hello"})");
    const auto parts = seen[1].parts();
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].name, "payload_json");
    EXPECT_EQ(parts[0].content_type, "application/json");
    EXPECT_EQ(parts[0].body, R"({"content":""})");
    EXPECT_EQ(parts[1].name, "files[0]");
    EXPECT_EQ(parts[1].filename, "screenshot.png");
    EXPECT_EQ(parts[1].body, "");

    // Programs the answer without naming a path, so it serves the text and the photo alike. The
    // two errors then differ in their prefix, which tells the caller which operation was refused.
    rig.fake.respond(403, R"({"message":"Missing Access","code":50001})");
    EXPECT_EQ(error_of(rig.text("x")), "Discord send: status 403: Missing Access");
    EXPECT_EQ(error_of(rig.photo(PNG, "c")), "Discord sendPhoto: status 403: Missing Access");
}

TEST(DiscordSender, IdsFromAConversationStayInTheirPathSegment) {
    SenderRig rig("discord", std::nullopt, "1/../../admin?x=1");
    ASSERT_TRUE(rig.text("hello"));
    // "/" becomes %2F, "?" becomes %3F and "=" becomes %3D, while the dots stay. With no bare
    // slash left, the ".." pieces are ordinary characters of one segment and cannot move the
    // request to another path.
    EXPECT_EQ(rig.fake.requests().at(0).target, "/api/v10/channels/1%2F..%2F..%2Fadmin%3Fx%3D1/messages");
    // A conversation inside a thread ("discord:thread:9001") writes into the thread.
    SenderRig thread("discord", std::nullopt, "thread:9001");
    // The second rig sets the same variable again, so from here on Discord senders are directed to
    // its fake and not to the first one. The "thread:" prefix is dropped from the path, leaving
    // 9001.
    ASSERT_TRUE(thread.text("hello"));
    EXPECT_EQ(thread.fake.requests().at(0).target, "/api/v10/channels/9001/messages");
}

namespace {

// Stands in for a live browser session by keeping the frames it is given. publish takes the lock,
// so appends from different threads cannot collide; the test reads frames without it, after the
// sends have returned.
struct RecordingSink : WebChatFrameSink {
    void publish(std::string frame) override {
        std::lock_guard lock(mu);
        frames.push_back(std::move(frame));
    }
    std::mutex mu;
    std::vector<std::string> frames;
};

}  // namespace

TEST(WebChatSender, PublishesFramesToItsSessionSinkOnly) {
    core::Runtime rt(2);
    auto sink = std::make_shared<RecordingSink>();
    auto sender = create_webchat_sender("webchat:127.0.0.1:1:abcd1234", sink);
    ASSERT_TRUE(rt.block_on(sender->send_text("step 1")));
    // The three bytes 01 02 03 encode to "AQID" in base64, four characters without padding. The
    // length is passed explicitly, as is usual for binary data in a string.
    ASSERT_TRUE(rt.block_on(sender->send_photo(std::string("\x01\x02\x03", 3), "shot")));
    ASSERT_TRUE(rt.block_on(sender->send_photo("", "")));
    EXPECT_EQ(sink->frames, (std::vector<std::string>{
                                R"({"session_id":"webchat:127.0.0.1:1:abcd1234","text":"step 1","type":"computer_use_text"})",
                                R"({"caption":"shot","image_base64":"AQID","session_id":"webchat:127.0.0.1:1:abcd1234","type":"computer_use_photo"})",
                                R"({"caption":"","image_base64":"","session_id":"webchat:127.0.0.1:1:abcd1234","type":"computer_use_photo"})"}));
    EXPECT_EQ(sender->channel_type(), "webchat");
}

TEST(LineSender, PushesTextAndUploadsImagesBeforePushingThem) {
    SenderRig rig("line", std::nullopt, "U42");
    // LINE shows pictures by address, so the sender first uploads the bytes and then pushes a
    // message with the contentUrl it got back. That one address serves as original and as preview.
    rig.fake.on("/v2/bot/message/content/upload", FakeResponse{200, R"({"contentUrl":"https://cdn.example/img.png"})"});
    ASSERT_TRUE(rig.text("hello"));
    ASSERT_TRUE(rig.photo(PNG, "caption"));
    const auto seen = rig.fake.requests();
    // One request for the text and three for the photo: the upload, the image push and the caption
    // push, in that order.
    ASSERT_EQ(seen.size(), 4u);
    for (const auto& req : seen) EXPECT_EQ(req.header("authorization"), "Bearer 777:sekret-token");
    EXPECT_EQ(seen[0].target, "/v2/bot/message/push");
    EXPECT_EQ(seen[0].body, R"({"messages":[{"text":"hello","type":"text"}],"to":"U42"})");
    EXPECT_EQ(seen[1].target, "/v2/bot/message/content/upload");
    EXPECT_EQ(seen[1].header("content-type"), "image/png");
    EXPECT_EQ(seen[1].body, PNG);
    EXPECT_EQ(seen[2].body,
              R"({"messages":[{"originalContentUrl":"https://cdn.example/img.png","previewImageUrl":"https://cdn.example/img.png","type":"image"}],"to":"U42"})");
    EXPECT_EQ(seen[3].body, R"({"messages":[{"text":"caption","type":"text"}],"to":"U42"})");

    // An empty caption sends the image push alone.
    rig.fake.clear();
    // Two requests, the upload and the image push; the caption push drops out.
    ASSERT_TRUE(rig.photo(PNG, ""));
    EXPECT_EQ(rig.fake.requests().size(), 2u);
}

TEST(LineSender, SaysInWordsWhenAnImageCannotBeStored) {
    // The size is in units of 1024 rounded down: the 3000 bytes sent below give 2.93, shown as 2
    // KB.
    const std::string fallback_tail = "\n(📸 截圖已擷取，共 2 KB — 需設定 LINE Blob Upload API 才能顯示圖片)";
    // Five ways an upload can yield no usable address: an error status, an empty address, a
    // missing one, one that is not a string, and an answer that is not JSON. Each must lead to the
    // same fallback text.
    const FakeResponse refusals[] = {
        {403, R"({"message":"forbidden"})"}, {200, R"({"contentUrl":""})"}, {200, R"({})"},
        {200, R"({"contentUrl":7})"},        {200, "not json", "text/plain"},
    };
    for (const auto& refusal : refusals) {
        SenderRig rig("line", std::nullopt, "U42");
        rig.fake.on("/v2/bot/message/content/upload", refusal);
        // The photo still counts as sent, because the caption plus the explanation went out as a
        // text push. The two requests are the upload and that push.
        ASSERT_TRUE(rig.photo(std::string(3000, 'p'), "done")) << refusal.body;
        const auto seen = rig.fake.requests();
        ASSERT_EQ(seen.size(), 2u) << refusal.body;
        EXPECT_EQ(json::parse(seen[1].body)["messages"][0]["text"], "done" + fallback_tail) << refusal.body;
    }
}

TEST(LineSender, ReportsARefusedPushAndAsksWithAConfirmTemplateBeforeTheImage) {
    SenderRig rig("line", std::nullopt, "U42");
    rig.fake.on("/v2/bot/message/content/upload", FakeResponse{200, R"({"contentUrl":"https://cdn.example/i.png"})"});
    // With 0 seconds the question ends at once as "no". That is the value false and not an error,
    // which is kept for a question that could not be put.
    EXPECT_EQ(rig.confirm("Delete it?", PNG, 0), ConfirmResult(false));
    auto seen = rig.fake.requests();
    ASSERT_EQ(seen.size(), 3u);
    // The question comes first, so the buttons are already on their way before the slower upload
    // and image push.
    EXPECT_EQ(seen[0].body,
              R"({"messages":[{"altText":"Delete it?","template":{"actions":[{"label":"確認","text":"確認","type":"message"},)"
              R"({"label":"取消","text":"取消","type":"message"}],"text":"Delete it?","type":"confirm"},"type":"template"}],"to":"U42"})");
    EXPECT_EQ(seen[1].target, "/v2/bot/message/content/upload");
    EXPECT_EQ(json::parse(seen[2].body)["messages"][0]["type"], "image");

    // Clearing drops the recorded requests but keeps the programmed answers. The photo below
    // relies on that: its upload still succeeds, so the failure comes from the image push and
    // reads "LINE sendImage".
    rig.fake.clear();
    // The delimiter j is required here: the text contains a closing parenthesis followed by a
    // quote, which would end a plain raw string early.
    rig.fake.on("/v2/bot/message/push", FakeResponse{400, R"j({"message":"The request body has 1 error(s)"})j"});
    EXPECT_EQ(error_of(rig.text("x")), "LINE push: status 400: The request body has 1 error(s)");
    EXPECT_EQ(error_of(rig.photo(PNG, "c")), "LINE sendImage: status 400: The request body has 1 error(s)");
    const auto asked = rig.confirm("?", std::nullopt, 60);
    ASSERT_FALSE(asked);
    EXPECT_EQ(asked.error().message, "LINE confirm: status 400: The request body has 1 error(s)");
    // A refused question must leave nothing waiting, or a later answer under the same key would go
    // to a question nobody saw.
    EXPECT_EQ(rig.confirmations->pending(), 0u);
}

TEST(SlackSender, PostsMessagesAndUploadsThroughTheExternalUploadSteps) {
    SenderRig rig("slack", std::nullopt, "C1");
    // The upload address lies on the fake's own host, because the sender turns down addresses on a
    // foreign one, as the next test shows.
    const std::string upload_url = rig.fake.base_url() + "/upload/F1";
    rig.fake.on("/api/chat.postMessage", FakeResponse{200, R"({"ok":true})"});
    rig.fake.on("/api/files.getUploadURLExternal", FakeResponse{200, R"({"ok":true,"upload_url":")" + upload_url + R"(","file_id":"F1"})"});
    rig.fake.on("/api/files.completeUploadExternal", FakeResponse{200, R"({"ok":true})"});
    ASSERT_TRUE(rig.text("hi"));
    ASSERT_TRUE(rig.photo(PNG, "the shot"));
    const auto seen = rig.fake.requests();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].body, R"({"channel":"C1","text":"hi"})");
    EXPECT_EQ(seen[0].header("authorization"), "Bearer 777:sekret-token");
    // The upload takes three steps: announce name and size, PUT the bytes to the returned address,
    // then complete with the file id. The size announced here must match the bytes that follow.
    EXPECT_EQ(seen[1].body, R"({"filename":"screenshot.png","length":16})");
    EXPECT_EQ(seen[2].method, "PUT");
    EXPECT_EQ(seen[2].target, "/upload/F1");
    EXPECT_EQ(seen[2].body, PNG);
    // The address handed out for the upload gets neither the bot token nor a content type, unlike
    // the API calls around it.
    EXPECT_FALSE(seen[2].header("authorization"));
    EXPECT_FALSE(seen[2].header("content-type"));
    EXPECT_EQ(seen[3].target, "/api/files.completeUploadExternal");
    EXPECT_EQ(seen[3].body, R"({"channel_id":"C1","files":[{"id":"F1","title":"the shot"}],"initial_comment":"the shot"})");
}

TEST(SlackSender, RefusesUploadAddressesOffTheFileHostAndReportsRefusals) {
    SenderRig rig("slack", std::nullopt, "C1");
    struct Case {
        std::string answer;
        std::string error;
    };
    // While the base variable points at the fake, files.slack.com is a foreign host as well and is
    // refused. The fourth case has an acceptable address, so it gets as far as the missing
    // file_id.
    const Case cases[] = {
        {R"({"ok":true,"upload_url":"http://evil","file_id":"F1"})", "Slack upload URL domain mismatch (possible SSRF): http://evil"},
        {R"({"ok":true,"upload_url":"https://files.slack.com/x","file_id":"F1"})",
         "Slack upload URL domain mismatch (possible SSRF): https://files.slack.com/x"},
        {R"({"ok":true})", "Slack: no upload_url in response"},
        {R"({"ok":true,"upload_url":")" + rig.fake.base_url() + R"(/u"})", "Slack: no file_id in response"},
        {R"({"ok":false,"error":"invalid_auth"})", "Slack getUploadURL: status 200: invalid_auth"},
        {"<html>", "Slack getUploadURL parse: the answer is not JSON"},
    };
    for (const auto& c : cases) {
        rig.fake.clear();
        rig.fake.on("/api/files.getUploadURLExternal", FakeResponse{200, c.answer});
        EXPECT_EQ(error_of(rig.photo(PNG, "x")), c.error) << c.answer;
        // A single request means the sender stopped after the first answer and sent no image bytes
        // anywhere.
        EXPECT_EQ(rig.fake.requests().size(), 1u) << "no upload after: " << c.answer;
    }
    rig.fake.on("/api/chat.postMessage", FakeResponse{200, R"({"ok":false,"error":"channel_not_found"})"});
    EXPECT_EQ(error_of(rig.text("hi")), "Slack postMessage: status 200: channel_not_found");
}

TEST(FeishuSender, SendsJsonContentInsideJsonAndTheCaptionAfterTheImage) {
    SenderRig rig("feishu", std::nullopt, "oc_1");
    rig.fake.on("/open-apis/im/v1/images", FakeResponse{200, R"({"code":0,"data":{"image_key":"img_k"}})"});
    ASSERT_TRUE(rig.text("hi \"you\""));
    ASSERT_TRUE(rig.photo(PNG, "cap"));
    auto seen = rig.fake.requests();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].target, "/open-apis/im/v1/messages?receive_id_type=chat_id");
    EXPECT_EQ(seen[0].header("authorization"), "Bearer 777:sekret-token");
    // The content field is a JSON document stored as a string, so quotes are escaped twice: "you"
    // is written \"you\" in the inner document, and the outer one escapes both backslash and quote
    // again.
    EXPECT_EQ(seen[0].body, R"({"content":"{\"text\":\"hi \\\"you\\\"\"}","msg_type":"text","receive_id":"oc_1"})");
    const auto parts = seen[1].parts();
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].name, "image_type");
    EXPECT_EQ(parts[0].body, "message");
    EXPECT_EQ(parts[1].name, "image");
    EXPECT_EQ(parts[1].body, PNG);
    EXPECT_EQ(seen[2].body, R"({"content":"{\"image_key\":\"img_k\"}","msg_type":"image","receive_id":"oc_1"})");
    EXPECT_EQ(seen[3].body, R"({"content":"{\"text\":\"cap\"}","msg_type":"text","receive_id":"oc_1"})");

    // The programmed image answer survives the clear, so the upload still yields img_k; two
    // requests remain, the upload and the image message.
    rig.fake.clear();
    ASSERT_TRUE(rig.photo(PNG, ""));
    EXPECT_EQ(rig.fake.requests().size(), 2u);

    // The status is 200 and the refusal sits in the body. The sender notices it by the absent
    // image_key, so its error says that and does not quote the service's msg.
    rig.fake.on("/open-apis/im/v1/images", FakeResponse{200, R"({"code":99991663,"msg":"token invalid"})"});
    EXPECT_EQ(error_of(rig.photo(PNG, "")), "Feishu: no image_key");
}

TEST(WhatsAppSender, PostsFromThePhoneNumberIdAndUploadsMediaFirst) {
    // For WhatsApp the extra value is the sending number's id and forms part of the path; the
    // target id is the recipient and goes into the body.
    SenderRig rig("whatsapp", "PN1", "+15550001");
    rig.fake.on("/v20.0/PN1/media", FakeResponse{200, R"({"id":"M9"})"});
    ASSERT_TRUE(rig.text("hi"));
    ASSERT_TRUE(rig.photo(PNG, ""));
    const auto seen = rig.fake.requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].target, "/v20.0/PN1/messages");
    EXPECT_EQ(seen[0].body, R"({"messaging_product":"whatsapp","text":{"body":"hi"},"to":"+15550001","type":"text"})");
    const auto parts = seen[1].parts();
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0].name, "messaging_product");
    EXPECT_EQ(parts[1].name, "type");
    EXPECT_EQ(parts[1].body, "image/png");
    EXPECT_EQ(parts[2].name, "file");
    EXPECT_EQ(parts[2].filename, "screenshot.png");
    // Unlike the LINE and Feishu senders, this one puts the caption inside the image message, so
    // an empty caption does not change the number of requests.
    EXPECT_EQ(seen[2].body, R"({"image":{"caption":"","id":"M9"},"messaging_product":"whatsapp","to":"+15550001","type":"image"})");

    // The service nests its text under error.message, one level deeper than the others, and the
    // sender has to unpack it from there.
    rig.fake.on("/v20.0/PN1/media", FakeResponse{400, R"({"error":{"message":"(#100) Invalid parameter","code":100}})"});
    EXPECT_EQ(error_of(rig.photo(PNG, "")), "WhatsApp media upload: status 400: (#100) Invalid parameter");
}

TEST(WhatsAppSender, WithoutAPhoneNumberIdTheSegmentIsEmpty) {
    SenderRig rig("whatsapp", std::nullopt, "+1");
    ASSERT_TRUE(rig.text("hi"));
    EXPECT_EQ(rig.fake.requests().at(0).target, "/v20.0//messages");
}

TEST(Confirmations, TimeOutReplacementAnswerAndFailedPrompt) {
    core::Runtime rt(2);
    auto registry = std::make_shared<ConfirmationRegistry>(std::chrono::milliseconds(10));

    // A zero time-out gives "no" straight away and takes the entry out again, which the count of
    // pending questions confirms.
    EXPECT_FALSE(rt.block_on(registry->wait("k", 0)));
    EXPECT_EQ(registry->pending(), 0u);

    // The first question is answered no as soon as a second one under its key registers; the
    // second runs on and takes the answer.
    std::promise<bool> first;
    auto first_done = first.get_future();
    // 100'000 shortened seconds of 10 ms are 1000 s, so a time-out plays no part in these steps.
    // The loop after this line waits until the first question is registered; without it the second
    // could register first and the roles would be swapped.
    std::thread asker([&] { first.set_value(rt.block_on(registry->wait("k", 100'000))); });
    while (registry->pending() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::promise<bool> second;
    auto second_done = second.get_future();
    std::thread replacer([&] { second.set_value(rt.block_on(registry->wait("k", 100'000))); });
    // Returns once the second question has pushed the first out. The answer given afterwards can
    // therefore reach the second one alone.
    EXPECT_FALSE(first_done.get());
    asker.join();
    while (!registry->answer("k", true)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(second_done.get());
    replacer.join();
    EXPECT_EQ(registry->pending(), 0u);

    // A time-out too large for the clock waits without limit rather than ending at once.
    std::promise<bool> forever;
    auto forever_done = forever.get_future();
    std::thread patient([&] { forever.set_value(rt.block_on(registry->wait("far", UINT64_MAX))); });
    // UINT64_MAX units overflow any clock deadline, and a wrapped deadline would lie in the past
    // and end the wait at once. Still waiting after 50 ms rules that out, and the answer below
    // then ends it.
    EXPECT_EQ(forever_done.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    while (!registry->answer("far", true)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(forever_done.get());
    patient.join();

    // A prompt that cannot be sent ends the question with that error and registers nothing.
    ScopedEnv env("VELLOMAR_DISCORD_API_BASE", "http://127.0.0.1:" + std::to_string(test::free_loopback_port()));
    // The fourth field is the conversation key for Discord, but no entry may appear under it,
    // since the prompt fails at the connection.
    auto sender = create_sender(ChannelTarget{"discord", "9", "t", "conv-key"}, direct_client(), registry);
    const auto asked = rt.block_on(sender->request_confirmation("ok?", std::nullopt, 60));
    ASSERT_FALSE(asked);
    EXPECT_TRUE(asked.error().message.starts_with("Discord send: HTTP request to")) << asked.error().message;
    EXPECT_EQ(registry->pending(), 0u);
}

TEST(Confirmations, EachSenderWaitsUnderItsConversationKey) {
    struct Case {
        std::string type;
        std::optional<std::string> extra;
        std::string key;
    };
    // What the extra value means depends on the type. For Discord and Slack it replaces the target
    // id as the key unless it is empty; for WhatsApp it is the phone number id and leaves the key
    // at "123".
    const Case cases[] = {{"telegram", std::nullopt, "123"}, {"discord", "", "123"},     {"discord", "thread-7", "thread-7"},
                          {"slack", "", "123"},              {"slack", "ts-1", "ts-1"}, {"feishu", std::nullopt, "123"},
                          {"whatsapp", "PN", "123"},         {"line", std::nullopt, "123"}};
    for (const auto& c : cases) {
        SenderRig rig(c.type, c.extra);
        rig.fake.on("/api/chat.postMessage", FakeResponse{200, R"({"ok":true})"});
        // Has to run beside the blocked confirm call and retries, because answer returns false
        // until a question waits under that key. A wrong expected key therefore shows up as a test
        // that hangs rather than as a quick failure.
        std::thread answerer([&] {
            while (!rig.confirmations->answer(c.key, true)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        EXPECT_EQ(rig.confirm("proceed?", std::nullopt, 100'000), ConfirmResult(true)) << c.type;
        answerer.join();
        EXPECT_FALSE(rig.fake.requests().empty()) << c.type << " sent no question";
    }
}

TEST(Confirmations, DiscordAndTelegramQuestionsCarryButtons) {
    for (std::string type : {"discord", "telegram"}) {
        SenderRig rig(type, std::string("u1"));
        std::thread answerer([&] {
            // Telegram joins target id and extra value into "123:u1", where Discord uses the extra
            // value alone.
            const auto key = type == "discord" ? std::string("u1") : std::string("123:u1");
            while (!rig.confirmations->answer(key, false)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        // The value false could also come from a time-out, but that lies 1000 s away, so here it
        // is the answer just given.
        EXPECT_EQ(rig.confirm("proceed?", std::nullopt, 100'000), ConfirmResult(false)) << type;
        answerer.join();
        ASSERT_FALSE(rig.fake.requests().empty());
        const auto body = nlohmann::json::parse(rig.fake.requests().back().body);
        const auto text = body.dump();
        // Searches the serialised body instead of walking to the button, so the check does not
        // depend on how the services nest their button rows. Discord's button data includes the
        // target id, Telegram's is checked without it.
        EXPECT_NE(text.find(type == "discord" ? "vellomar:confirm:yes:123" : "vellomar:confirm:yes"), std::string::npos) << text;
        EXPECT_NE(text.find("proceed?"), std::string::npos);
    }
}

TEST(SenderFactory, ChoosesByExactTypeAndWarnsForTheRest) {
    core::Runtime rt(2);
    for (std::string type : {"telegram", "discord", "line", "slack", "feishu", "whatsapp"}) {
        auto sender = create_sender(ChannelTarget{type, "1", "t", std::nullopt}, direct_client());
        EXPECT_EQ(sender->channel_type(), type);
    }
    // Types are matched exactly, so a capital letter is enough to miss, and the empty type misses
    // too.
    for (std::string type : {"Telegram", ""}) {
        // The warning is logged while the sender is created, so the capture has to start before
        // that.
        log::Capture logs;
        auto sender = create_sender(ChannelTarget{type, "1", "t", std::nullopt}, direct_client());
        EXPECT_EQ(sender->channel_type(), "null");
        EXPECT_TRUE(logs.contains("Unknown channel type, using NullSender channel=" + type)) << testing::PrintToString(logs.lines());
        const auto start = std::chrono::steady_clock::now();
        // The null sender says no at once instead of waiting out the 3600 s; the five-second limit
        // below leaves room for a slow machine.
        EXPECT_EQ(rt.block_on(sender->request_confirmation("?", std::nullopt, 3600)), ConfirmResult(false));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        EXPECT_TRUE(rt.block_on(sender->send_text("dropped")));
    }

    log::Capture logs;
    auto registry = std::make_shared<ConfirmationRegistry>(std::chrono::milliseconds(10));
    // This route passes no sink, so text is accepted and goes nowhere, yet questions still use the
    // registry: 2 units of 10 ms end in "no" after about 20 ms.
    auto webchat = create_sender(ChannelTarget{"webchat", "webchat:s", "", std::nullopt}, direct_client(), registry);
    EXPECT_TRUE(logs.contains("WebChat sender created via generic factory — use create_webchat_sender() with event_tx for full functionality"));
    EXPECT_EQ(webchat->channel_type(), "webchat");
    EXPECT_TRUE(rt.block_on(webchat->send_text("nobody hears this")));
    EXPECT_EQ(rt.block_on(webchat->request_confirmation("?", std::nullopt, 2)), ConfirmResult(false));
}

TEST(SenderFactory, RefusesAPlainHttpBaseOffLoopback) {
    core::Runtime rt(2);
    ScopedEnv env("VELLOMAR_SLACK_API_BASE", "http://slack.example");
    // A rejected base address does not stop creation, and the sender even has its proper type. The
    // problem surfaces at the first send, as an error that names the variable.
    auto sender = create_sender(ChannelTarget{"slack", "C1", "t", std::nullopt}, direct_client());
    EXPECT_EQ(sender->channel_type(), "slack");
    EXPECT_EQ(error_of(rt.block_on(sender->send_text("hi"))),
              "VELLOMAR_SLACK_API_BASE: an http:// address is accepted only for a loopback host");

    struct Case {
        std::string value;
        bool accepted;
    };
    for (const auto& c : {Case{"https://api.example/", true}, {"http://127.0.0.1:9/", true}, {"http://localhost:9", true},
                          {"http://[::1]:9", true}, {"http://10.0.0.1", false}, {"http://127.0.0.1.evil.example", false},
                          {"ftp://x", false}, {"https://", false}}) {
        EXPECT_EQ(check_base("V", c.value).has_value(), c.accepted) << c.value;
    }
    // The trailing slash is removed, so appending a path that begins with "/" gives one slash and
    // not two.
    EXPECT_EQ(check_base("V", "https://api.example/").value(), "https://api.example");
}

// What the dispatcher, reminders and the autopilot ask of a sender besides the text: the topic or
// thread, plain text, and a refusal's status kept apart from a transport failure.
TEST(SenderFactory, ThreadsPlainTextAndTheRefusalsStatusReachTheCaller) {
    core::Runtime rt(2);
    FakeHttpServer fake;
    ScopedEnv tg("VELLOMAR_TELEGRAM_API_BASE", fake.base_url()), dc("VELLOMAR_DISCORD_API_BASE", fake.base_url()),
        sl("VELLOMAR_SLACK_API_BASE", fake.base_url());
    struct Case {
        std::string type, thread;
        bool markdown;
        std::string path, body;
    };
    // Telegram sends a numeric topic as a number and drops "x7", which is not one. Discord has no
    // separate field, so thread 77 takes the place of channel 42 in the path. Slack keeps the
    // thread as a string in thread_ts. The path "/bott/" is "/bot" followed by the token "t".
    const Case cases[] = {
        {"telegram", "7", false, "/bott/sendMessage", R"({"chat_id":"42","message_thread_id":7,"text":"hi"})"},
        {"telegram", "x7", true, "/bott/sendMessage", R"({"chat_id":"42","parse_mode":"HTML","text":"hi"})"},
        {"discord", "77", true, "/api/v10/channels/77/messages", R"({"content":"hi"})"},
        {"slack", "1712.5", true, "/api/chat.postMessage", R"({"channel":"42","text":"hi","thread_ts":"1712.5"})"},
    };
    for (const auto& c : cases) {
        fake.clear();
        ChannelTarget target{c.type, "42", "t", std::nullopt, c.thread};
        target.markdown = c.markdown;
        // The sender is a temporary that lives to the end of this statement, so the send has to
        // complete within it, which block_on ensures.
        ASSERT_TRUE(rt.block_on(create_sender(target, direct_client())->send_text("hi"))) << c.type;
        const auto seen = fake.requests();
        ASSERT_EQ(seen.size(), 1u) << c.type;
        EXPECT_EQ(seen[0].path(), c.path) << c.type;
        EXPECT_EQ(seen[0].body, c.body) << c.type;
    }

    fake.on("/api/v10/channels/42/messages", FakeResponse{403, R"({"message":"Missing Access"})"});
    const auto refused = rt.block_on(create_sender(ChannelTarget{"discord", "42", "t", std::nullopt}, direct_client())->send_text("x"));
    ASSERT_FALSE(refused);
    // A caller can tell the two failures apart by these fields: an answer from the service has a
    // status and no transport text, a failed connection has status 0 and a transport text.
    EXPECT_EQ(refused.error().status, 403);
    EXPECT_TRUE(refused.error().transport.empty());

    // Overrides the earlier Discord variable while that one is still in scope, turning the same
    // target from refused to unreachable.
    ScopedEnv gone("VELLOMAR_DISCORD_API_BASE", "http://127.0.0.1:" + std::to_string(test::free_loopback_port()));
    const auto lost = rt.block_on(create_sender(ChannelTarget{"discord", "42", "t", std::nullopt}, direct_client())->send_text("x"));
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().status, 0);
    EXPECT_FALSE(lost.error().transport.empty());
    EXPECT_EQ(lost.error().message, "Discord send: " + lost.error().transport);
}

TEST(Multipart, NamesCannotAddHeadersOrParts) {
    // The first name carries a quote and a line break, the characters that could close the quoted
    // name and start a header line of their own.
    const auto form = net::write_multipart({{"a\"\r\nX-Injected: 1", "v"}, {"f", "bytes", "x\".png", "image/png"}});
    EXPECT_EQ(form.body.find("\r\nX-Injected"), std::string::npos);
    // The quote, carriage return and line feed come out as %22, %0D and %0A. The rest of the name
    // stays readable, since without the line break it is just part of the quoted value.
    EXPECT_NE(form.body.find(R"(name="a%22%0D%0AX-Injected: 1")"), std::string::npos);
    EXPECT_NE(form.body.find(R"(filename="x%22.png")"), std::string::npos);
    // Takes what follows the first "=" in the content type as the boundary. The body has to end
    // with that boundary between double hyphens, which is how a reader of the form knows that no
    // further part follows.
    const auto boundary = form.content_type.substr(form.content_type.find('=') + 1);
    EXPECT_TRUE(form.body.ends_with("--" + boundary + "--\r\n"));
}
