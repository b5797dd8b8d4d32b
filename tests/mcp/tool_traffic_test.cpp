// Secrets in tool traffic: API keys masked, tool results redacted, token-carrying arguments
// decided on before the tool runs.
#include "fixture.hpp"

#include "core/config_file.hpp"
#include "mcp/redact.hpp"
#include "mcp/stdio_server.hpp"

#include <gtest/gtest.h>

namespace vellomar::mcp::test {
namespace {

// Exactly 32 digits are masked: of the 34 in the second case, the last two stay behind the mask as
// plain text. A letter directly before "vlm_" does not prevent a match. Refresh tokens and values
// with too few digits pass unchanged, and each key in a text is masked separately.
TEST(KeyMasking, KeepsFirstAndLastFourHexDigits) {
    struct Case { std::string_view in, out; };
    for (auto [in, out] : {Case{"k=vlm_dev_0123456789abcdef0123456789abcdef.", "k=vlm_***_0123...cdef."},
                           {"xvlm_prod_0123456789abcdef0123456789abcdef99", "xvlm_***_0123...cdef99"},
                           {"vlm_refresh_dev_0123456789abcdef0123456789abcdef", "vlm_refresh_dev_0123456789abcdef0123456789abcdef"},
                           {"vlm_dev_0123", "vlm_dev_0123"},
                           {"a vlm_a_00000000000000000000000000000000 b vlm_b_11111111111111111111111111111111",
                            "a vlm_***_0000...0000 b vlm_***_1111...1111"}})
        EXPECT_EQ(mask_api_keys(in), out) << in;
}

TEST(RedactionLayer, EgressRefusalShape) {
    json id = "r1";
    // The tool name and the token count appear twice, in the message for people and in data for
    // programs; the request's id is echoed.
    EXPECT_EQ(egress_deny_response(&id, "t", "r", 2),
              json::parse(R"J({"error":{"code":-32007,"data":{"kind":"redaction_egress_deny","tokens_seen":2,"tool":"t"},
                              "message":"egress denied for 't': r (tokens_seen=2)"},"id":"r1","jsonrpc":"2.0"})J"));
    // Values are searched at depth, here inside an array, while an object key that looks like a
    // token does not count.
    EXPECT_TRUE(args_contain_tokens(json::parse(R"({"a":["x","<REDACT:EMAIL:abc>"]})")));
    EXPECT_FALSE(args_contain_tokens(json::parse(R"({"<REDACT:k>":"plain"})")));
}

// Three states count as off and give a null layer without an error: no config file, a file that is
// not valid TOML, and enabled = false.
TEST(RedactionLayer, OffUnlessEnabled) {
    vellomar::test::TempHome home;
    EXPECT_EQ(McpRedactionLayer::try_init(home.path(), vellomar::core::read_config_file(home.path()), "main").value(), nullptr);
    home.write("config.toml", "[redaction\n");
    EXPECT_EQ(McpRedactionLayer::try_init(home.path(), vellomar::core::read_config_file(home.path()), "main").value(), nullptr);
    home.write("config.toml", "[redaction]\nenabled = false\n");
    EXPECT_EQ(McpRedactionLayer::try_init(home.path(), vellomar::core::read_config_file(home.path()), "main").value(), nullptr);
    // Asked for but unreadable: an error, so the server refuses tool calls rather than run unmasked.
    home.write("config.toml", "[redaction]\nenabled = true\nprofiles = \"general\"\n");
    // Here profiles is a string where a list is expected.
    auto refused = McpRedactionLayer::try_init(home.path(), vellomar::core::read_config_file(home.path()), "main");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("redaction config error: ")) << refused.error();
}

TEST(RedactionLayer, ResultsAreRedactedAndTokenArgumentsDecided) {
    vellomar::test::TempHome home;
    home.write("config.toml", "[redaction]\nenabled = true\nprofiles = [\"general\"]\n");
    auto layer = McpRedactionLayer::try_init(home.path(), vellomar::core::read_config_file(home.path()), "main");
    // Both checks are needed: the call may fail, and it may succeed with a null layer, which means
    // redaction is off.
    ASSERT_TRUE(layer && *layer) << (layer ? "no layer" : layer.error());
    // The layer is moved into the server, so the local variable must not be used after this.
    StdioServer server(std::make_unique<McpDispatcher>(home.path(), "main"), default_principal(),
                       *resolve(default_principal()), std::move(*layer), "1.0");

    // The tool's answer repeats the query, which puts an address into the result for the layer to
    // replace.
    auto answer = json::parse(*server.handle_line(
        R"({"id":1,"method":"tools/call","params":{"name":"session_restore_context","arguments":{"query":"mail bob@example.com"}}})"));
    auto text = answer["result"]["content"][0]["text"].get<std::string>();
    EXPECT_EQ(text.find("bob@example.com"), std::string::npos) << text;
    EXPECT_NE(text.find("<REDACT:"), std::string::npos) << text;

    // The token it issued, sent back in a call's arguments, is decided on before the tool runs.
    auto at = text.find("<REDACT:");
    // The length includes the closing bracket: with the token starting at 5 and its '>' at 20, it
    // is 20 + 1 - 5 = 16 characters.
    auto token = text.substr(at, text.find('>', at) + 1 - at);
    auto call = json::parse(R"({"id":2,"method":"tools/call","params":{"name":"send_message","arguments":{}}})");
    call["params"]["arguments"]["text"] = token;
    auto decided = json::parse(*server.handle_line(call.dump()));
    // The config sets nothing beyond enabled and profiles, and under it the call is denied. The
    // code is the redaction one, not a complaint from send_message about its other arguments.
    EXPECT_EQ(decided["error"]["code"], -32007);
    EXPECT_EQ(decided["error"]["data"]["tokens_seen"], 1);
    EXPECT_EQ(decided["id"], 2);
}

}  // namespace
}  // namespace vellomar::mcp::test
