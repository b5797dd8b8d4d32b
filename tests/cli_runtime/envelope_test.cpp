#include "cli_runtime/envelope.hpp"

#include <gtest/gtest.h>

using namespace vellomar::cli_runtime;

namespace {

const std::string ID = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string M(INTERACTIVE_MARKER);

TEST(Envelope, FrameRequestIsByteExact) {
    const std::string want =
        "=====VELLOMAR.REQ." + ID + ".MARK=====\nhi\n\n[VELLOMAR protocol] Your final response MUST be wrapped exactly like:\n"
        "=====VELLOMAR.RSP." + ID + ".MARK=====\n<your final answer as raw text (markdown allowed)>\n"
        "=====VELLOMAR.RSP." + ID + ".MARK=====\nIf you encountered an unrecoverable error, instead emit:\n"
        "=====VELLOMAR.ERR." + ID + ".MARK=====\n<short error description>\n=====VELLOMAR.ERR." + ID + ".MARK=====\n";
    EXPECT_EQ(frame_request({"hi", ID, ResponseFormat::Text}), want);
}

TEST(Envelope, ParseFrameMatchesPairsAndConsumes) {
    const std::string rsp = "=====VELLOMAR.RSP." + ID + ".MARK=====";
    const std::string other = "=====VELLOMAR.RSP.6ba7b810-9dad-11d1-80b4-00c04fd430c8.MARK=====";
    const std::string err = "=====VELLOMAR.ERR." + ID + ".MARK=====";

    std::string buf = "noise " + rsp + "\r\n  answer\r\nline two \r\n" + rsp + "TAIL";
    auto f = parse_frame(buf);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->kind, FrameKind::Rsp);
    EXPECT_EQ(f->id, ID);
    EXPECT_EQ(f->payload, "answer\nline two");
    EXPECT_EQ(buf, "TAIL");
    EXPECT_FALSE(parse_frame(buf));

    // A closing sentinel with another id is no response; the error pair after it still matches.
    buf = rsp + "x" + other + err + "boom" + err;
    f = parse_frame(buf);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->kind, FrameKind::Err);
    EXPECT_EQ(f->payload, "boom");

    // Other UUID spellings name the same id.
    buf = "=====VELLOMAR.RSP.{0F8FAD5B-D9CB-469F-A165-70867728950E}.MARK=====ok=====VELLOMAR.RSP.urn:uuid:" + ID +
          ".MARK=====";
    f = parse_frame(buf);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->payload, "ok");
}

TEST(Envelope, InteractiveAnswerComesFromTheLastTwoMarkers) {
    struct Case {
        std::string raw;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"just " + M + " one", std::nullopt},
        {M + "\nfirst\n" + M + "\nsecond\n" + M, "second"},
        {"\x1b[1m" + M.substr(0, 10) + "\x1b[0m" + M.substr(10) + "\r\nred\r\n" + M, "red"},
        {M + "\r\nanswer\r\n\x1b[2m  esc\x1b[1Cto\x1b[1Cinterrupt\r\nmore\r\n" + M, "answer"},
        {M + "\nanswer text────────\nnext\n" + M, "answer text\nnext"},
        {M + "\n\nline one\n\nline three\n\n" + M, "line one\n\nline three"},
        {M + "\nkept\n\xE2\x9D\xAF prompt\nlost\n" + M, "kept"},
        {M + "\n\xE2\x9C\xBB \xC2\xB7\nlost\n" + M, ""},
        {M + "\n\n" + M, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(try_extract_interactive_answer(c.raw), c.want) << c.raw;
}

TEST(Envelope, StripAnsi) {
    struct Case {
        std::string in, want;
    };
    const Case cases[] = {
        {"\x1b[31mred\x1b[0m", "red"},
        {"a\x1b]0;title\x07" "b", "ab"},
        {"a\x1b]8;;x\x1b\\b", "ab"},
        {"keep\x1b]0;never ends", "keep"},
        {"x\x1b\xC3\xA9y", "xy"},
        {"end\x1b", "end\x1b"},
    };
    for (const auto& c : cases) EXPECT_EQ(strip_ansi(c.in), c.want);
}

TEST(Envelope, ProtocolArgsOnlyForClaude) {
    std::vector<std::string> args{"--model", "m"};
    inject_protocol_args(args, CliKind::Codex);
    EXPECT_EQ(args.size(), 2u);
    inject_protocol_args(args, CliKind::Claude);
    ASSERT_EQ(args.size(), 4u);
    EXPECT_EQ(args[2], "--append-system-prompt");
    EXPECT_NE(args[3].find(M), std::string::npos);
}

TEST(Envelope, NeutralizedMarkersNeverPair) {
    const std::string prompt = "say " + M + " and " + M;
    EXPECT_FALSE(try_extract_interactive_answer(neutralize_markers(prompt)));
    EXPECT_EQ(neutralize_markers("plain"), "plain");
}

}  // namespace
