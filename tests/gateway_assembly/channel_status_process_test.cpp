// The chat bots' connection states as the dashboard sees them in a running gateway: the LINE bot
// marks itself in the one channel-status map, a verified webhook call reaches every dashboard
// socket as "channels.status_changed", and the web chat's /status lists the same map.
#include "core/base64.hpp"
#include "core/digest.hpp"
#include "fakes/fake_http_server.hpp"
#include "gateway_assembly/gateway_process.hpp"

#include <nlohmann/json.hpp>

#include <span>

namespace {

using namespace gatest;
using nlohmann::json;
using vellomar::test::TempHome;

// The header value is the base64 of the raw HMAC-SHA256 bytes, keyed with the channel secret. It
// covers the body byte for byte, so the string signed must be the very one posted.
std::string line_signature(std::string_view secret, std::string_view body) {
    const auto mac = vellomar::core::hmac_sha256(secret, body);
    return vellomar::core::base64_encode(std::span<const std::uint8_t>(mac));
}

// The next frame that is an event of that name; null when none comes.
json next_event(testnet::WsClient& c, std::string_view name) {
    // Frames that don't match are read and dropped, so nothing that came before the match can be
    // looked for later. The bound of 50 keeps a busy socket from holding the test; a frame that
    // isn't text ends the search at once.
    for (int i = 0; i < 50; ++i) {
        auto m = c.read_text();
        if (m.kind != testnet::WsMessage::Text) return nullptr;
        // With exceptions off, text that does not parse gives a discarded value, which is no
        // object and is skipped like any other frame.
        auto frame = json::parse(m.data, nullptr, false);
        if (frame.is_object() && frame.value("type", "") == "event" && frame.value("event", "") == name) return frame;
    }
    return nullptr;
}

TEST(ChannelStatusProcess, TheLineBotShowsConnectedAndAVerifiedCallIsAnnounced) {
    TempHome home;
    // Declared before the gateway and so destroyed after it: the gateway's LINE calls need this
    // server for as long as it runs.
    vellomar::test::FakeHttpServer line;
    line.on("/v2/bot/info", {200, R"({"displayName":"Desk"})"});
    home.write("config.toml", "[channels]\nline_channel_token = \"L1NE-T0K\"\nline_channel_secret = \"line-s3cret\"\n");
    const auto port = free_port();
    Process gw(home.path(), {"gateway"},
               {{"VELLOMAR_PORT", std::to_string(port)},
                {"HOME", home.path().string()},
                {"VELLOMAR_AUTH_TOKEN", "dash-t0ken"},
                {"VELLOMAR_LINE_API_BASE", line.base_url()},
                {"VELLOMAR_LINE_DATA_BASE", line.base_url()}});
    ASSERT_TRUE(healthy(gw, port)) << gw.err();

    testnet::WsClient dash;
    ASSERT_EQ(dash.connect(port, "/ws"), 101);
    dash.send(R"({"type":"req","id":"c1","method":"connect","params":{"token":"dash-t0ken"}})");
    ASSERT_NE(dash.read_text().data.find(R"("ok":true)"), std::string::npos);
    dash.send(R"({"type":"req","id":"s1","method":"channels.status","params":{}})");
    const auto status = json::parse(dash.read_text().data);
    ASSERT_TRUE(status.value("ok", false)) << status;
    // Stays null when no row is named "line". Indexing it then yields null, so the checks on
    // "connected" and "last_connected" fail, while the one on "error" would pass.
    json line_entry;
    for (const auto& c : status["payload"]["channels"])
        if (c["name"] == "line") line_entry = c;
    EXPECT_EQ(line_entry["connected"], true) << status;
    EXPECT_EQ(line_entry["error"], nullptr) << status;
    EXPECT_TRUE(line_entry["last_connected"].is_string()) << status;

    const std::string body = R"({"events":[]})";
    const auto answer = testnet::http_call(port, "POST", "/webhook/line",
                                           {{"content-type", "application/json"},
                                            {"x-line-signature", line_signature("line-s3cret", body)}},
                                           body);
    EXPECT_EQ(answer.status, 200);
    // The row was already connected above, so the call is announced though "connected" keeps its
    // value.
    const auto event = next_event(dash, "channels.status_changed");
    ASSERT_FALSE(event.is_null()) << gw.err();
    EXPECT_EQ(event["payload"]["name"], "line");
    EXPECT_EQ(event["payload"]["connected"], true);
    EXPECT_EQ(event["payload"]["error"], nullptr);

    // The web chat's /status reads the same map.
    testnet::WsClient chat;
    ASSERT_EQ(chat.connect(port, "/ws/chat"), 101);
    // The chat socket opens with a session_info frame, which has to be taken off first, or the
    // next read would return it instead of the answer to /status.
    EXPECT_EQ(json::parse(chat.read_text().data)["type"], "session_info");
    chat.send(R"({"type":"user_message","content":"/status","session_id":null})");
    const auto shown = json::parse(chat.read_text().data);
    EXPECT_NE(shown.value("content", "").find("Channels: 🟢 line"), std::string::npos) << shown;

    gw.signal(SIGTERM);
    EXPECT_EQ(gw.wait(), 0) << gw.err();
}

}  // namespace
