/*
 * Exercises the LINE signature check and the JSON readers directly, with no server and no network.
 * The signature tests build a reference MAC with the core digest and Base64 helpers, then alter
 * the secret, the body or the signature and expect a refusal. The record test parses a full
 * webhook body, then runs a table of malformed ones and looks for a telling part of the error
 * text.
 */
#include "gateway/bots/line/line_messages.hpp"

#include "core/base64.hpp"
#include "core/digest.hpp"

#include <gtest/gtest.h>

using namespace vellomar;
using namespace vellomar::gateway::bots::line;

namespace {

std::string sign(std::string_view secret, std::string_view body) {
    const auto mac = core::hmac_sha256(secret, body);
    return core::base64_encode(std::span<const std::uint8_t>(mac));
}

}  // namespace

TEST(LineSignature, AcceptsOnlyTheExactStandardBase64Mac) {
    const std::string body = R"({"events":[]})";
    const std::string good = sign("s3cret", body);
    // A SHA-256 MAC has 32 bytes: ten full groups of three give 40 characters, and the two bytes
    // left over give three more and one "=", so 44.
    ASSERT_EQ(good.size(), 44u);
    ASSERT_EQ(good.back(), '=');
    EXPECT_TRUE(verify_signature("s3cret", body, good));

    std::string other_case = good;
    // Base64 is case-sensitive, so swapping the case of one letter spells different bytes; the
    // loop stops after the first.
    for (auto& c : other_case)
        if (std::isalpha(static_cast<unsigned char>(c))) {
            c = static_cast<char>(std::isupper(static_cast<unsigned char>(c)) ? std::tolower(c) : std::toupper(c));
            break;
        }
    std::string changed_body = body;
    // Index 2 is the "e" of "events", so the length stays the same and just the content differs.
    changed_body[2] = 'E';

    struct Case {
        const char* what;
        std::string secret, body, signature;
    } cases[] = {
        {"one body byte changed", "s3cret", changed_body, good},
        {"another secret", "s3cre7", body, good},
        {"no padding", "s3cret", body, good.substr(0, 43)},
        {"a letter in the other case", "s3cret", body, other_case},
        {"empty signature", "s3cret", body, ""},
        {"no secret configured", "", body, sign("", body)},
    };
    // The last case carries a MAC that is correct for the empty key, so its refusal has to come
    // from the secret being empty.
    for (const auto& c : cases) EXPECT_FALSE(verify_signature(c.secret, c.body, c.signature)) << c.what;
    // A body whose MAC holds "+" or "/": the URL-safe spelling of the same MAC is refused.
    for (int i = 0;; ++i) {
        const auto b = body + std::to_string(i);
        const auto m = core::hmac_sha256("s3cret", b);
        const auto standard = core::base64_encode(std::span<const std::uint8_t>(m));
        // Without "+" or "/" both alphabets spell the MAC alike, and the refusal below would have
        // nothing to detect.
        if (standard.find_first_of("+/") == std::string::npos) continue;
        EXPECT_TRUE(verify_signature("s3cret", b, standard));
        EXPECT_FALSE(verify_signature("s3cret", b, core::base64_encode(std::span<const std::uint8_t>(m), core::Base64Alphabet::UrlSafe)));
        break;
    }
}

TEST(LineSignature, LongSecretIsHashedFirstAsHmacPrescribes) {
    // 100 bytes exceed the 64-byte block of SHA-256, which is what makes HMAC hash the key first.
    const std::string secret(100, 'k');
    const std::string body = "payload";
    // HMAC with a key longer than the block equals HMAC with the key's digest.
    const auto digest = core::sha256(secret);
    // The key is the 32 raw digest bytes, not their hex text.
    const std::string short_key(reinterpret_cast<const char*>(digest.data()), digest.size());
    EXPECT_TRUE(verify_signature(secret, body, sign(short_key, body)));
}

TEST(LineRecords, ReadsByNameAndRefusesWrongShapes) {
    auto body = read_webhook_body(R"({"destination":"x","events":[{"type":"message","replyToken":"r","mode":"active",
        "source":{"type":"group","groupId":"G1","userId":"U1"},
        "message":{"type":"file","id":"m1","fileName":"report.pdf","fileSize":1234,"text":null,
                   "contentProvider":{"type":"line"}}}]})");
    ASSERT_TRUE(body) << body.error();
    ASSERT_EQ(body->events.size(), 1u);
    const auto& e = body->events[0];
    EXPECT_EQ(e.reply_token, "r");
    EXPECT_EQ(e.source->group_id, "G1");
    EXPECT_EQ(e.message->file_name, "report.pdf");
    EXPECT_EQ(e.message->file_size, 1234u);
    // A JSON null reads as an absent optional instead of a type error.
    EXPECT_FALSE(e.message->text.has_value());
    EXPECT_EQ(e.message->content_provider->type, "line");

    EXPECT_TRUE(read_webhook_body(R"({"events":[]})"));
    struct Case {
        const char* body;
        const char* error_part;
    } refused[] = {
        {R"({})", "missing field `events`"},
        {R"({"events":[{"replyToken":"r"}]})", "missing field `type`"},
        {R"({"events":[{"type":"message","message":{"type":"text","id":5}}]})", "invalid type"},
        {R"({"events":[{"type":"message","message":{"type":"file","fileSize":-1}}]})", "invalid"},
        {R"({"events":[{"type":"a","type":"b"}]})", "duplicate"},
        {R"({"events":[1]})", "struct LineEvent"},
        {R"(not json)", ""},
    };
    for (const auto& c : refused) {
        auto r = read_webhook_body(c.body);
        ASSERT_FALSE(r) << c.body;
        // The empty error part of the last case is found in any string, so that case checks the
        // refusal alone.
        EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
    }
    EXPECT_EQ(read_bot_info(R"({"displayName":"Bot","userId":"U"})")->display_name, "Bot");
    EXPECT_FALSE(read_bot_info("<html>"));
}
