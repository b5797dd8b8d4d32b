/*
 * Checks the receiving side of trust federation, from the JSON text of one update up to a live
 * HTTP route. The record tests call the serialiser, the parser and the secret comparison directly,
 * with no server or store. The route tests talk to a server on a loopback port, whose handler gets
 * its store through a callback that reads a fixture member, so a test decides when the store
 * becomes visible. Requests go out through one helper, and another counts the table's rows behind
 * the route's back, which shows what was written apart from what the answer says.
 */
#include "gateway/federation/federation.hpp"

#include "net/test_client.hpp"
#include "net/test_server.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

namespace vellomar::gateway::federation {
namespace {

// The parse result is unwrapped without a check, so pass well-formed RFC 3339 literals.
core::Timestamp fed_time(std::string_view text) { return core::parse_rfc3339(text).value(); }

TEST(FederationRecords, WireFormOfAnUpdate) {
    // The quotes in the path force escaping. The second time has an offset and a fraction:
    // midnight on the 4th at +02:00 must come out as 22:00 UTC on the 3rd with .250 kept. The
    // float 0.1F must print as 0.1, not as the longer digits it gets when widened to double.
    FederatedTrustUpdate u{"entities/\"q\".md", "alpha", 0.1F, true, fed_time("2026-02-05T01:02:03Z"), fed_time("2026-02-04T00:00:00.250+02:00")};
    EXPECT_EQ(update_json(u),
              R"({"page_path":"entities/\"q\".md","agent_id":"alpha","trust":0.1,"do_not_inject":true,)"
              R"("updated_at":"2026-02-05T01:02:03Z","last_signal_at":"2026-02-03T22:00:00.250Z"})");
    // JSON has no NaN, so the trust is written as null. A cleared last signal is also written as
    // null and its key stays in the object.
    u.trust = std::nanf("");
    u.last_signal_at.reset();
    EXPECT_NE(update_json(u).find(R"("trust":null,"do_not_inject":true,"updated_at":"2026-02-05T01:02:03Z","last_signal_at":null})"),
              std::string::npos);

    // A fresh update is built for the round trip because u now holds NaN; just its updated_at is
    // reused.
    auto back = parse_push_body(push_body_json(FederationPushBody{1, "host-a", {FederatedTrustUpdate{"a.md", "alpha", 0.3F, false, u.updated_at, {}}}}));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(back->from, "host-a");
    ASSERT_EQ(back->updates.size(), 1U);
    EXPECT_FLOAT_EQ(back->updates[0].trust, 0.3F);
    EXPECT_EQ(back->updates[0].updated_at, u.updated_at);
}

// Text that is not JSON gives 400, while valid JSON of the wrong shape gives 422. The messages are
// matched by substring, so each row pins the telling part and not the whole wording.
TEST(FederationRecords, BodyShapes) {
    // The offset matters further down: midnight on the 5th at +01:00 must parse to 23:00 UTC on
    // the 4th.
    const std::string update = R"({"page_path":"a.md","agent_id":"alpha","trust":0.5,"do_not_inject":false,"updated_at":"2026-02-05T00:00:00+01:00"})";
    struct Case {
        std::string body;
        int status;  // 0: accepted
        std::string says;
    };
    const Case cases[] = {
        {R"({"updates":[]})", 0, ""},
        {R"({"updates":[)" + update + R"(],"extra":1,"from":null,"schema_version":0})", 0, ""},
        {"{not json", 400, "Failed to parse the request body as JSON"},
        {"[]", 422, "Failed to deserialize the JSON body into the target type"},
        {R"({"from":"x"})", 422, "missing field `updates`"},
        {R"({"updates":{}})", 422, "updates: invalid type"},
        {R"({"updates":[],"updates":[]})", 422, "duplicate field `updates`"},
        {R"({"updates":[{"page_path":"a.md","page_path":"b.md","agent_id":"a","trust":1,"do_not_inject":false,"updated_at":"2026-02-05T00:00:00Z"}]})",
         422, "duplicate field `page_path`"},
        {R"({"updates":[{"page_path":"a.md","agent_id":"a","trust":1,"do_not_inject":false}]})", 422, "missing field `updated_at`"},
        {R"({"updates":[{"page_path":"a.md","agent_id":"a","trust":"high","do_not_inject":false,"updated_at":"2026-02-05T00:00:00Z"}]})", 422,
         "trust: invalid type"},
        {R"({"updates":[{"page_path":"a.md","agent_id":"a","trust":1,"do_not_inject":false,"updated_at":"yesterday"}]})", 422, "RFC 3339"},
        {R"({"schema_version":-1,"updates":[]})", 422, "schema_version"},
    };
    for (const auto& c : cases) {
        auto got = parse_push_body(c.body);
        if (c.status == 0) {
            // The streamed error is evaluated when the expectation fails and not otherwise, so
            // error() is not called on a successful result.
            EXPECT_TRUE(got) << c.body << " " << got.error().message;
            continue;
        }
        // Has to be an ASSERT, since the next lines read error(), which exists when parsing
        // failed.
        ASSERT_FALSE(got) << c.body;
        EXPECT_EQ(got.error().status, c.status) << c.body;
        EXPECT_NE(got.error().message.find(c.says), std::string::npos) << c.body << " -> " << got.error().message;
    }
    EXPECT_EQ(parse_push_body(R"({"updates":[)" + update + "]}")->updates[0].updated_at, fed_time("2026-02-04T23:00:00Z"));
    // A body without schema_version counts as version 1, so a sender that leaves it out is not
    // taken for version 0.
    EXPECT_EQ(parse_push_body(R"({"updates":[]})")->schema_version, 1U);
}

TEST(FederationRecords, ConstantTimeEquality) {
    // Only the results are checked here, not the timing. The views with an embedded null carry
    // explicit lengths, because a view made from a plain literal would stop at the null and make
    // the first such pair equal. The last pair differs by a trailing null alone, so length has to
    // count.
    const std::tuple<std::string_view, std::string_view, bool> cases[] = {
        {"", "", true}, {"secret", "secret", true}, {"secret", "secreT", false}, {"secret", "secret2", false},
        {"secret", "", false}, {std::string_view("a\0b", 3), std::string_view("a\0c", 3), false}, {"xsecret", "secret", false},
        {std::string_view("a\0", 2), "a", false},
    };
    for (const auto& [a, b, want] : cases) EXPECT_EQ(constant_time_eq(a, b), want) << a << "|" << b;
}

// The route on a loopback port over a store the test swaps in and out.
class FederationRouteTest : public ::testing::Test {
protected:
    test::TempHome home;
    core::Timestamp now = fed_time("2026-03-01T12:00:00Z");
    // Members initialise in declaration order, so home and now must stay above this one. The clock
    // lambda reads now through the fixture at each call.
    std::shared_ptr<WikiTrustStore> store =
        *WikiTrustStore::open_with_config(home / "wiki_trust.db", {}, [this] { return now; });
    std::shared_ptr<WikiTrustStore> served;  // what the route sees; none until set
    // Declared after served because the route's callback reads that member; destruction runs in
    // reverse, so the server goes first.
    std::unique_ptr<testnet::ServerHarness> server = serve(std::string("s3cret-fed"));

    std::unique_ptr<testnet::ServerHarness> serve(std::optional<std::string> secret) {
        return std::make_unique<testnet::ServerHarness>(federation_routes([this] { return served; }, std::move(secret)));
    }
    // With auth empty no authorization header is sent at all, which differs from sending a blank
    // one. A null on means the fixture's own server.
    testnet::Reply push(const std::string& body, std::optional<std::string> auth = "Bearer s3cret-fed",
                        std::string content_type = "application/json", testnet::ServerHarness* on = nullptr) {
        std::vector<std::pair<std::string, std::string>> headers{{"content-type", content_type}};
        if (auth) headers.emplace_back("authorization", *auth);
        return testnet::http_call((on ? on : server.get())->port(), "POST", std::string(FEDERATION_PATH), headers, body);
    }
    std::int64_t rows() {
        return store->with([](core::SqliteStore::Conn& c) {
            // A COUNT query yields one row even on an empty table, so the result of step is
            // dropped.
            auto st = c.db().prepare("SELECT COUNT(*) FROM wiki_trust_state");
            (void)st->step();
            return st->column_int(0);
        });
    }
    static std::string updates(std::size_t n) {
        std::vector<std::string> items;
        // Distinct page paths keep the updates from landing on the same row, so n updates can be
        // checked against n rows.
        for (std::size_t i = 0; i < n; ++i)
            items.push_back(update_json({fmt::format("p{}.md", i), "alpha", 0.5F, false, fed_time("2026-02-01T00:00:00Z"), {}}));
        return push_body_json(1, "peer", items);
    }
};

TEST_F(FederationRouteTest, AnswersOfTheRoute) {
    EXPECT_EQ(push(updates(1)).status, 503);  // the store has not opened yet
    served = store;
    struct Case {
        std::string body;
        std::optional<std::string> auth;
        std::string content_type;
        int status;
        std::string answer;  // a part of the body
    };
    // Rows with two faults pin the order of the checks: text/plain without a bearer gives 401, not
    // 415, so the secret is checked before the content type. The scheme is case-sensitive and
    // takes exactly one space before the token. The batch of 5001 is one past the limit.
    const Case cases[] = {
        {updates(1), "Bearer s3cret-fed", "text/plain", 415, "Expected request with `Content-Type: application/json`"},
        {"{", "Bearer s3cret-fed", "application/json", 400, "Failed to parse the request body as JSON"},
        {R"({"from":"x"})", "Bearer s3cret-fed", "application/json", 422, "Failed to deserialize the JSON body into the target type"},
        {updates(1), std::nullopt, "application/json", 401, R"({"error":"invalid or missing bearer token"})"},
        {updates(1), "bearer s3cret-fed", "application/json", 401, "invalid or missing bearer token"},
        {updates(1), "Bearer  s3cret-fed", "application/json", 401, "invalid or missing bearer token"},
        {updates(1), "Bearer s3cret-feD", "application/json", 401, "invalid or missing bearer token"},
        // Without the secret the body is never read: no syntax or schema text comes back.
        {R"({"updates":[{"x":1}]})", std::nullopt, "application/json", 401, "invalid or missing bearer token"},
        {"{", "Bearer wrong", "application/json", 401, "invalid or missing bearer token"},
        {updates(1), std::nullopt, "text/plain", 401, "invalid or missing bearer token"},
        {R"({"schema_version":2,"updates":[]})", "Bearer s3cret-fed", "application/json", 426,
         R"({"error":"Upgrade Required: payload schema_version exceeds receiver capability","max_supported_version":1})"},
        {updates(5001), "Bearer s3cret-fed", "application/json", 413, R"({"error":"batch too large: max 5000 updates"})"},
        {R"({"updates":[]})", "Bearer s3cret-fed", "application/json", 200, R"({"applied":0,"received":0})"},
    };
    for (const auto& c : cases) {
        auto r = push(c.body, c.auth, c.content_type);
        EXPECT_EQ(r.status, c.status) << c.body.substr(0, 60) << " " << r.body;
        EXPECT_NE(r.body.find(c.answer), std::string::npos) << r.body;
    }
    EXPECT_EQ(rows(), 0);  // nothing of the refused batches was written
    // One byte over the limit. Blanks alone would be a syntax error and give 400, so a 413 shows
    // that the size is checked before the text is parsed.
    auto big = push(std::string(MAX_FEDERATION_BODY + 1, ' '));
    EXPECT_EQ(big.status, 413) << big.body;
    EXPECT_EQ(testnet::http_call(server->port(), "GET", std::string(FEDERATION_PATH)).status, 405);

    // The limit is inclusive: 5000 updates pass where 5001 were refused above.
    auto full = push(updates(5000));
    EXPECT_EQ(full.status, 200);
    EXPECT_EQ(full.body, R"({"applied":5000,"received":5000})");
    EXPECT_EQ(rows(), 5000);
}

// What HTTP parsers trim from a header value never reaches the route; the check itself takes
// the value exactly as given.
TEST_F(FederationRouteTest, TheBearerIsComparedWhole) {
    served = store;
    // Calling the handler with a hand-built state skips the HTTP parser, so trailing blanks and
    // control characters arrive untouched. The server lends just its runtime to run the coroutine.
    const FederationServerState state{"s3cret-fed", store};
    const std::pair<std::string, int> cases[] = {
        {"Bearer s3cret-fed", 200}, {"Bearer s3cret-fed ", 401}, {"Bearer \ts3cret-fed", 401}, {"Bearer s3cret-fed\x7f", 401},
        {" Bearer s3cret-fed", 401}, {"Bearer", 401},
    };
    for (const auto& [value, status] : cases) {
        auto r = server->runtime().block_on(handle_federation_push(state, {{"Authorization", value}}, FederationPushBody{}));
        EXPECT_EQ(r.status, status) << value;
    }
}

TEST_F(FederationRouteTest, WithoutASecretEveryPushIsRefused) {
    served = store;
    auto open = serve(std::nullopt);
    // The second value carries an empty token. It would match if a missing secret were treated as
    // an empty string, since constant_time_eq holds two empty strings equal.
    for (std::optional<std::string> auth : {std::optional<std::string>(), std::optional<std::string>("Bearer "),
                                            std::optional<std::string>("Bearer anything")})
        EXPECT_EQ(push(R"({"updates":[]})", auth, "application/json", open.get()).status, 401);
}

TEST_F(FederationRouteTest, PartialBatchesReportWhatWasApplied) {
    served = store;
    // The second path climbs out of its root and is turned down on its own. The batch still
    // answers 200, with received counting both updates and applied just the first.
    std::vector<std::string> items{update_json({"ok.md", "alpha", 0.8F, false, fed_time("2026-02-01T00:00:00Z"), {}}),
                                   update_json({"../x.md", "alpha", 0.8F, false, fed_time("2026-02-01T00:00:00Z"), {}})};
    auto r = push(push_body_json(1, std::nullopt, items));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"applied":1,"received":2})");
}

}  // namespace
}  // namespace vellomar::gateway::federation
