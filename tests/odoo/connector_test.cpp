// The Odoo wire and connector against the fake Odoo server: request shape and ids, answer and
// fault readings, sign-in retries, edition detection, the address rule and the time limit.
#include "fakes/odoo_fake.hpp"
#include "odoo/connector.hpp"
#include "odoo/rpc.hpp"

#include "core/runtime.hpp"

#include <gtest/gtest.h>

namespace vellomar::odoo {
namespace {

using nlohmann::json;
using odoo::OdooConnector;
using test::OdooFake;

// GoogleTest builds a new fixture for each test, so the runtime, client and fake start fresh; the
// request counter RPC_ID does not, being shared by the whole process.
class OdooWire : public ::testing::Test {
protected:
    // Declared first and so destroyed last, after the client and the fake.
    core::Runtime rt{1};
    net::HttpClient client;
    OdooFake fake;

    odoo::CallResult call(std::string_view url, std::string_view service, std::string_view method, json args = json::array(),
                         odoo::Timeouts t = {}) {
        return rt.block_on(odoo::jsonrpc_call(client, url, service, method, std::move(args), t));
    }

    // Connects with the sleep between attempts replaced by one that returns at once, so retries
    // cost no real time. The requested waits are appended to `waits` if the caller passes a
    // vector, and dropped otherwise.
    std::expected<OdooConnector::Shared, std::string> connect(odoo::OdooConfig s, std::string secret,
                                                              std::vector<std::chrono::milliseconds>* waits = nullptr) {
        odoo::ConnectOptions options;
        options.sleep = [waits](std::chrono::milliseconds d) -> boost::asio::awaitable<void> {
            if (waits) waits->push_back(d);
            co_return;
        };
        return rt.block_on(OdooConnector::connect(s, std::move(secret), client, options));
    }

    // Settings the fake accepts together with the key "odoo-key-123", answering with uid 7. Tests
    // change single fields from here.
    odoo::OdooConfig settings() {
        odoo::OdooConfig s;
        s.url = fake.url();
        s.db = "odoo";
        s.username = "bot";
        return s;
    }
};

TEST_F(OdooWire, RequestShapeIdsAndUrlAsConfigured) {
    // Fixes the first id at 1, whatever tests ran earlier in this process.
    odoo::RPC_ID.store(1);
    // A second client shows that ids are counted across clients: its request gets id 2, not 1.
    net::HttpClient other;
    ASSERT_TRUE(call(fake.url(), "common", "version"));
    ASSERT_TRUE(rt.block_on(odoo::jsonrpc_call(other, fake.url() + "/", "common", "version", json::array())));
    auto seen = fake.server().requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].target, "/jsonrpc");
    // The address is used as configured: a trailing slash is not trimmed, so "/" and "/jsonrpc"
    // join to a double slash.
    EXPECT_EQ(seen[1].target, "//jsonrpc");
    EXPECT_EQ(seen[0].header("content-type"), "application/json");
    // Compared as parsed JSON, so the order of the keys does not matter.
    EXPECT_EQ(json::parse(seen[0].body),
              json::parse(R"({"jsonrpc":"2.0","method":"call","params":{"service":"common","method":"version","args":[]},"id":1})"));
    EXPECT_EQ(json::parse(seen[1].body)["id"], 2);
}

TEST_F(OdooWire, AnswersAndFaults) {
    // An empty `result` means the call must fail with `error`. A JSON null is a value, not an
    // empty one, so the second row expects success with null.
    struct Case { int status; std::string body; std::optional<json> result; std::string error; };
    // For a fault, the text in data.message wins if it is a string, then the outer message, then a
    // fixed text. The mere presence of an "error" key makes a fault, even if it is null and a
    // result stands beside it. A status of 500 fails although its body holds a good result, and
    // 200 nested arrays exceed the limit of 128 levels.
    const Case cases[] = {
        {200, R"({"result":{"a":1}})", json{{"a", 1}}, ""},
        {200, R"({"jsonrpc":"2.0","id":1})", json(nullptr), ""},
        {200, R"({"error":{"message":"outer","data":{"message":"inner"}}})", {}, "Odoo error: inner"},
        {200, R"({"error":{"message":"outer","data":{"message":5}}})", {}, "Odoo error: outer"},
        {200, R"({"error":{"code":1}})", {}, "Odoo error: Unknown Odoo error"},
        {200, R"({"error":null,"result":1})", {}, "Odoo error: Unknown Odoo error"},
        {500, R"({"result":1})", {}, "Odoo returned HTTP 500 Internal Server Error"},
        {200, "<html>", {}, "JSON parse: the answer is not valid JSON"},
        {200, std::string(200, '[') + std::string(200, ']'), {}, "JSON parse: nesting deeper than 128 levels"},
    };
    for (const auto& c : cases) {
        // The extra path segment leads to this canned answer instead of the fake's normal handling
        // of /jsonrpc. Each round replaces the answer of the one before.
        fake.server().on("/x/jsonrpc", test::FakeResponse{c.status, c.body});
        auto r = call(fake.url() + "/x", "common", "version");
        if (c.result) {
            ASSERT_TRUE(r) << c.body << ": " << r.error();
            EXPECT_EQ(*r, *c.result) << c.body;
        } else {
            ASSERT_FALSE(r) << c.body;
            EXPECT_EQ(r.error(), c.error) << c.body;
        }
    }
}

TEST_F(OdooWire, ATransportFailureOrAnOverlongAnswerIsAnHttpError) {
    // The fake holds its answer for 3000 ms while the call below allows 1000 ms, so the time limit
    // ends it.
    fake.configure([](auto& s) { s.model_delay["slow.model"] = std::chrono::milliseconds(3000); });
    auto slow = call(fake.url(), "object", "execute_kw", json::array({"odoo", 7, "odoo-key-123", "slow.model", "read", json::array(), json::object()}),
                     {std::chrono::milliseconds(1000), std::chrono::milliseconds(1000)});
    ASSERT_FALSE(slow);
    EXPECT_TRUE(slow.error().starts_with("HTTP error: ")) << slow.error();
    // The key is the third argument of the request and must not turn up in the error text.
    EXPECT_EQ(slow.error().find("odoo-key-123"), std::string::npos);
}

TEST_F(OdooWire, ConnectSignsInAndDetectsTheEdition) {
    // Having "documents" installed is what makes the edition read as Enterprise below.
    fake.configure([](auto& s) { s.installed_modules = {"documents"}; });
    auto c = connect(settings(), "odoo-key-123");
    ASSERT_TRUE(c) << c.error();
    auto st = (*c)->status();
    EXPECT_TRUE(st.connected);
    EXPECT_EQ(st.uid, 7);
    EXPECT_EQ(st.edition, "Enterprise");
    EXPECT_EQ(st.server_version, "17.0");
    EXPECT_EQ(st.installed_modules, std::vector<std::string>{"documents"});
    // Sign-in has to be the first call recorded.
    auto auth = fake.calls()[0];
    EXPECT_EQ(auth.method, "authenticate");
    EXPECT_EQ(auth.args, json::parse(R"(["odoo","bot","odoo-key-123",{}])"));
    auto modules = fake.calls_on("ir.module.module");
    ASSERT_EQ(modules.size(), 1u);
    // Follows the request inward: argument 5 holds the positional arguments, then come the search
    // domain, its first condition and that condition's value, a list of eight module names.
    // Argument 6 holds the keyword arguments.
    EXPECT_EQ(modules[0].args[5][0][0][2].size(), 8u);
    EXPECT_EQ(modules[0].args[6]["limit"], 20);
    EXPECT_EQ(modules[0].args[6]["context"], json::parse(R"({"lang":"zh_TW"})"));

    // A separate fake without the "documents" setting, so that the same sign-in leads to
    // Community.
    OdooFake community;
    odoo::OdooConfig s = settings();
    s.url = community.url();
    auto ce = connect(s, "odoo-key-123");
    ASSERT_TRUE(ce);
    EXPECT_EQ((*ce)->status().edition, "Community");

    OdooFake refusing;
    // Only the module query is refused. Sign-in still works, so the connection must stand with its
    // edition left open.
    refusing.configure([](auto& st) { st.refuse_modules = true; });
    s.url = refusing.url();
    auto unknown = connect(s, "odoo-key-123");
    ASSERT_TRUE(unknown) << "an edition that cannot be told does not fail the connection";
    EXPECT_EQ((*unknown)->status().edition, "Unknown");
    EXPECT_EQ((*unknown)->status().server_version, "");
}

TEST_F(OdooWire, SignInIsTriedThreeTimesWithWaitsBetween) {
    // Only a positive integer counts as a uid, so the string "7" is refused although 7 itself is
    // the valid uid.
    for (const json& refusal : {json(false), json(0), json(-1), json("7")}) {
        // The count checked below must cover this round alone.
        fake.clear_calls();
        // The one entry in the list answers all three attempts.
        fake.configure([&](auto& s) { s.authenticate_answers = {refusal}; });
        std::vector<std::chrono::milliseconds> waits;
        auto c = connect(settings(), "odoo-key-123", &waits);
        ASSERT_FALSE(c) << refusal;
        EXPECT_EQ(c.error(), "Odoo authentication failed after 3 attempts: Authentication failed: invalid credentials or database");
        EXPECT_EQ(fake.count("common", "authenticate"), 3u);
        // Three attempts have two gaps, of 100 and 500 ms; nothing is waited after the last
        // failure.
        EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(100), std::chrono::milliseconds(500)}));
    }
    fake.clear_calls();
    // The first attempt is refused and the second accepted, so a retry can rescue the sign-in.
    fake.configure([](auto& s) { s.authenticate_answers = {false, 7}; });
    auto second = connect(settings(), "odoo-key-123");
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ((*second)->uid(), 7);
}

TEST_F(OdooWire, SettingsAndAddressAreCheckedBeforeAnythingIsSent) {
    struct Case { std::string url, db, error; };
    // The second row uses the fake's own reachable address, so a request sent before the check
    // would be recorded. The last two differ in their error: plain http is known but limited to
    // loopback hosts, while ftp is refused as a scheme.
    const Case cases[] = {
        {"", "odoo", "Odoo not configured: url and db are required"},
        {fake.url(), "", "Odoo not configured: url and db are required"},
        {"http://odoo.example.com", "odoo", "[odoo] url: an http:// address is accepted only for a loopback host"},
        {"ftp://odoo.example.com", "odoo", "[odoo] url: the address must begin with https://"},
    };
    for (const auto& c : cases) {
        auto s = settings();
        s.url = c.url;
        s.db = c.db;
        auto r = connect(s, "odoo-key-123");
        ASSERT_FALSE(r) << c.url;
        EXPECT_EQ(r.error(), c.error);
    }
    // Covers all four rows, since the fake's record is not cleared between them.
    EXPECT_TRUE(fake.calls().empty());
}

TEST_F(OdooWire, CreateReadsAnIdOrRefusesTheAnswer) {
    auto c = connect(settings(), "odoo-key-123");
    ASSERT_TRUE(c);
    // An empty `id` means that the answer must be refused.
    struct Case { json answer; std::optional<std::int64_t> id; };
    // A bare 42 and a list holding 42 both give 42. A boolean, a number in quotes and an empty
    // list are errors, not ids.
    for (const auto& [answer, id] : {Case{42, 42}, {json::array({42}), 42}, {true, {}}, {"42", {}}, {json::array(), {}}}) {
        fake.configure([&](auto& s) { s.create_answer = answer; });
        auto r = rt.block_on((*c)->create("crm.lead", {{"name", "x"}}));
        if (id) {
            ASSERT_TRUE(r) << answer;
            EXPECT_EQ(*r, *id);
        } else {
            ASSERT_FALSE(r) << answer;
            // The error quotes the answer as JSON, so the string case keeps its quotation marks.
            EXPECT_EQ(r.error(), "Unexpected create response: " + answer.dump());
        }
    }
    auto creates = fake.calls_on("crm.lead");
    // The values travel inside a list as the positional arguments, followed by empty keyword
    // arguments. Every round sends the same request, so checking the last one is enough.
    EXPECT_EQ(creates.back().args, json::parse(R"(["odoo",7,"odoo-key-123","crm.lead","create",[{"name":"x"}],{}])"));
}

TEST(OdooBlockedModels, ExactNamesOnly) {
    EXPECT_TRUE(OdooConnector::is_model_blocked("res.partner"));
    EXPECT_TRUE(OdooConnector::is_model_blocked("mail.channel"));
    // Matching neither folds case nor trims: "Res.users" and "res.partner " with its trailing
    // space count as other names.
    for (auto name : {"crm.lead", "Res.users", "ir.model.data", "ir.ui.view", "res.partner "})
        EXPECT_FALSE(OdooConnector::is_model_blocked(name)) << name;
}

}  // namespace
}  // namespace vellomar::odoo
