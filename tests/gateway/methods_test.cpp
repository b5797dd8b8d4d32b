/*
 * Follows a method call through its stages: lookup by exact name, the extension that is asked
 * first, the gate, the handler, and the reading of params into a typed record. Dispatcher's call
 * goes through dispatch by name, while its run takes a row made by the test, so probe handlers
 * need no place in the real table. Gates and params are also tested directly, without a state.
 * Many replies are compared as encoded text, which pins the frame a client receives. Tests that
 * need a state build their own Dispatcher, so an extension set in one does not reach the next.
 */
#include "fixture.hpp"

#include "core/runtime.hpp"
#include "gateway/server/extension.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <stdexcept>

using namespace gwtest;
using nlohmann::json;
namespace gh = vellomar::gateway::handlers;

namespace methods_probe {
// The defaults are part of the test: a key that is absent leaves its member as it stands here, so
// empty params must read as "", "none" and 10.
struct Probe {
    std::string name;
    std::string label = "none";
    std::uint32_t limit = 10;
};
}  // namespace methods_probe

// Tells the record reader which keys fill which members. The specialization has to stand at
// namespace scope before the first read of a Probe, or the general template would be used.
template <>
struct vellomar::core::record::Schema<methods_probe::Probe> {
    using P = methods_probe::Probe;
    static constexpr std::string_view name = "Probe";
    // All three keys may be absent, but they differ on a wrong type: name and limit refuse it,
    // while label, declared as Text, keeps its default. So a label of 5 reads as "none" and a name
    // of 5 is an error.
    static constexpr FieldInfo fields[] = {
        opt<&P::name>("name"),
        opt<gh::param::Text, &P::label>("label"),
        opt<&P::limit>("limit"),
    };
};

namespace {

// The email shows up again in the replies of the echo handlers, so changing it means changing
// those expected texts too.
auth::UserContext caller(auth::UserRole role, std::map<std::string, auth::AccessLevel> access = {}) {
    auth::UserContext u;
    u.user_id = "u1";
    u.email = "u1@x.test";
    u.role = role;
    u.agent_access = std::move(access);
    return u;
}

// Answers logs.subscribe itself and leaves every other name to the table.
struct SubscribeExtension : gs::GatewayExtension {
    // The caller is ignored, so this answers employees as well. Every other name gives an empty
    // optional, which sends dispatch on to the table.
    boost::asio::awaitable<std::optional<gs::WsFrame>> handle_method(std::string method, json, auth::UserContext) override {
        if (method == "logs.subscribe") co_return gs::WsFrame::ok_response("", json{{"by", "extension"}});
        co_return std::nullopt;
    }
};

// What a handler was given, as its payload.
gh::Reply echo(gh::MethodCall& call) {
    return gh::Reply::ok(json{{"method", call.method},
                              {"params", call.params.json()},
                              {"user", call.user ? json(call.user->email) : json(nullptr)}});
}

// Reads the call only after it has been suspended, so whoever starts this coroutine must keep the
// MethodCall alive until it ends. A call dropped too early would show up here.
boost::asio::awaitable<gh::Reply> echo_later(gh::MethodCall& call) {
    // The timer runs on the coroutine's own executor, and its short wait forces a real suspension
    // instead of an answer given at once.
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(5));
    co_await t.async_wait(boost::asio::use_awaitable);
    co_return echo(call);
}

// Stands for a handler that fails by exception; the text "boom" must come back inside the reply.
gh::Reply throws(gh::MethodCall&) { throw std::runtime_error("boom"); }

// home and clock come before state because make_state uses them, and the reverse order of
// destruction keeps them alive until the state is gone.
struct Dispatcher {
    vellomar::test::TempHome home;
    FakeClock clock;
    std::shared_ptr<gs::AppState> state = make_state(home, clock);
    vellomar::core::Runtime rt{1};

    // Returns the whole outcome and not just the reply, since the log stream switch travels beside
    // the reply.
    gs::MethodOutcome call(std::string method, json params, auth::UserContext user) {
        return rt.block_on(gh::dispatch(*state, std::move(method), std::move(params), std::move(user)));
    }
    // Skips the lookup by name but still applies the row's gate. Only the encoded reply is
    // returned.
    std::string run(const gh::MethodDef& row, json params, auth::UserContext user) {
        return rt.block_on(gh::run_method(row, *state, std::move(params), std::move(user))).encode();
    }
};

}  // namespace

TEST(MethodTable, NamesAreUniqueAndLookupIsExact) {
    auto table = gh::method_table();
    // An empty table would let both loops below pass without checking anything.
    ASSERT_FALSE(table.empty());
    // A strict less-than between neighbours proves two things in one pass: the table is sorted by
    // name, and no name occurs twice, since equal names would fail.
    for (std::size_t i = 1; i < table.size(); ++i) EXPECT_LT(table[i - 1]->name, table[i]->name);
    // Compares pointers, so lookup must give the table's own row and not an equal one.
    for (const auto* row : table) EXPECT_EQ(gh::find_method(row->name), row) << row->name;

    // Near misses of a real name: other case, a space at either end, nothing, a bare prefix, a
    // prefix with its dot, and one segment too many. None may match.
    for (std::string_view name : {"Logs.subscribe", "logs.subscribe ", " logs.subscribe", "", "logs", "logs.",
                                  "logs.subscribe.x"})
        EXPECT_EQ(gh::find_method(name), nullptr) << "'" << name << "'";
}

TEST(MethodDispatch, AnswersUnknownNamesGatesAndHandlers) {
    Dispatcher d;
    using R = auth::UserRole;
    using S = gs::LogStream;
    struct Case {
        R role;
        std::string method;
        json params;
        std::string reply;
        S stream;
    };
    // The expected filter is "*" for each accepted subscription, because a filter of 5 and params
    // that are an array both count as no filter given. The level is missing here since the loop
    // removes it.
    const std::string subscribed =
        R"({"type":"res","id":"","ok":true,"payload":{"filter":"*","message":"Log push active — events will stream on this WebSocket connection","subscribed":true,"success":true}})";
    for (const auto& c : std::vector<Case>{
             {R::Admin, "agents.lists", json::object(), R"({"type":"res","id":"","ok":false,"error":"Unknown method: agents.lists"})", S::Unchanged},
             {R::Admin, "", json::object(), R"({"type":"res","id":"","ok":false,"error":"Unknown method: "})", S::Unchanged},
             {R::Admin, "Logs.subscribe", json::object(), R"({"type":"res","id":"","ok":false,"error":"Unknown method: Logs.subscribe"})", S::Unchanged},
             // The row's switch stands; the session takes it only with a successful reply.
             {R::Employee, "logs.subscribe", json::object(), R"({"type":"res","id":"","ok":false,"error":"permission denied"})", S::On},
             {R::Manager, "logs.subscribe", json::object(), subscribed, S::On},
             {R::Admin, "logs.subscribe", json{{"filter", 5}}, subscribed, S::On},
             {R::Admin, "logs.subscribe", json::array({1, 2}), subscribed, S::On},
             {R::Employee, "logs.unsubscribe", json{{"filter", "agent"}},
              R"({"type":"res","id":"","ok":true,"payload":{"filter":"agent","subscribed":false,"success":true}})", S::Off},
             {R::Employee, "logs.unsubscribe", json(nullptr),
              R"({"type":"res","id":"","ok":true,"payload":{"filter":"*","subscribed":false,"success":true}})", S::Off},
         }) {
        auto out = d.call(c.method, c.params, caller(c.role));
        // The level a subscription reports follows the process's log settings; it is checked
        // for its kind here and left out of the comparison.
        auto answer = json::parse(out.reply.encode());
        // Refused replies have no payload, so that is tested before looking inside.
        if (answer.contains("payload") && answer["payload"].is_object() && c.method == "logs.subscribe") {
            EXPECT_TRUE(answer["payload"]["level"].is_string()) << c.params.dump();
            answer["payload"].erase("level");
        }
        // Both sides are parsed, so the order of keys in the text does not matter in this
        // comparison.
        EXPECT_EQ(answer, json::parse(c.reply)) << c.method << " " << c.params.dump();
        // The switch follows the row that was found and not the result: a refused employee still
        // gets On, while an unknown name has no row and leaves Unchanged.
        EXPECT_EQ(out.log_stream, c.stream) << c.method << " " << c.params.dump();
    }
}

TEST(MethodDispatch, TheExtensionIsAskedBeforeTheTableAndItsGates) {
    Dispatcher d;
    d.state->extension = std::make_shared<SubscribeExtension>();
    // An employee would be refused by the row's gate; the extension's answer still switches the
    // connection's log stream, since the row says what the method does to its connection.
    auto out = d.call("logs.subscribe", json::object(), caller(auth::UserRole::Employee));
    EXPECT_EQ(out.reply.encode(), R"({"type":"res","id":"","ok":true,"payload":{"by":"extension"}})");
    EXPECT_EQ(out.log_stream, gs::LogStream::On);
    // The extension passes on this name and the table has no such row, so the usual unknown-method
    // answer comes back.
    auto other = d.call("nothing.here", json::object(), caller(auth::UserRole::Admin));
    EXPECT_EQ(other.reply.encode(), R"({"type":"res","id":"","ok":false,"error":"Unknown method: nothing.here"})");
}

TEST(MethodDispatch, RowsGiveTheirHandlerWhatTheyReceiveWhereverItRuns) {
    Dispatcher d;
    using L = auth::AccessLevel;
    const json params{{"agent_id", "support"}, {"q", 1}};
    // Viewer of "support" is enough for the row t.both, but not for t.owner, whose handler must
    // not run: its reply holds the refusal and no echo.
    const auto viewer = caller(auth::UserRole::Employee, {{"support", L::Viewer}});
    struct Case {
        gh::MethodDef row;
        std::string reply;
    };
    // The same echo is run through the direct, blocking and async wrappers, and the frame must
    // have the same shape each time. The rows also go through all four Receives values, and the
    // last one turns an exception into "Internal error: boom".
    for (const auto& c : std::vector<Case>{
             {{"t.both", gh::Gate::agent(L::Viewer), gh::Receives::Both, gh::blocking(echo)},
              R"({"type":"res","id":"","ok":true,"payload":{"method":"t.both","params":{"agent_id":"support","q":1},"user":"u1@x.test"}})"},
             {{"t.params", gh::Gate::none(), gh::Receives::Params, gh::direct(echo)},
              R"({"type":"res","id":"","ok":true,"payload":{"method":"t.params","params":{"agent_id":"support","q":1},"user":null}})"},
             {{"t.user", gh::Gate::none(), gh::Receives::User, gh::async(echo_later)},
              R"({"type":"res","id":"","ok":true,"payload":{"method":"t.user","params":null,"user":"u1@x.test"}})"},
             {{"t.nothing", gh::Gate::none(), gh::Receives::Nothing, gh::direct(echo)},
              R"({"type":"res","id":"","ok":true,"payload":{"method":"t.nothing","params":null,"user":null}})"},
             {{"t.owner", gh::Gate::agent(L::Owner), gh::Receives::Both, gh::direct(echo)},
              R"({"type":"res","id":"","ok":false,"error":"permission denied"})"},
             {{"t.throws", gh::Gate::none(), gh::Receives::Nothing, gh::blocking(throws)},
              R"({"type":"res","id":"","ok":false,"error":"Internal error: boom"})"},
         }) {
        // params and viewer are const and copied into each run, so a handler that consumes its
        // input cannot change the next case.
        EXPECT_EQ(d.run(c.row, params, viewer), c.reply) << c.row.name;
    }
}

TEST(MethodGates, RolesAndAgentAccess) {
    using R = auth::UserRole;
    using L = auth::AccessLevel;
    // These two callers differ only in their level on "support", so a different result for them
    // under the owner gate comes from the level alone.
    const auto viewer_of_support = caller(R::Employee, {{"support", L::Viewer}});
    const auto owner_of_support = caller(R::Employee, {{"support", L::Owner}});
    struct Case {
        gh::Gate gate;
        auth::UserContext user;
        json params;
        // Empty when the gate lets the caller through, otherwise the exact error text.
        std::optional<std::string> refusal;
    };
    const std::string denied = "permission denied", missing = "missing agent_id parameter";
    // Gives failures a case number counting from 0, since several cases have the same params and
    // would look alike in the message.
    int line = 0;
    // Only the administrator passes an agent gate without an entry for the agent; a manager
    // without one is denied. The gate does not ask whether the agent exists, so "nobody" passes
    // for an administrator, and ids are compared with their case, so "Support" is not "support".
    for (const auto& c : std::vector<Case>{
             {gh::Gate::none(), caller(R::Employee), json(nullptr), std::nullopt},
             {gh::Gate::admin(), caller(R::Admin), json::object(), std::nullopt},
             {gh::Gate::admin(), caller(R::Manager), json::object(), denied},
             {gh::Gate::manager(), caller(R::Manager), json::object(), std::nullopt},
             {gh::Gate::manager(), caller(R::Employee), json::object(), denied},
             // The agent_id check comes first, for administrators too.
             {gh::Gate::agent(L::Viewer), caller(R::Admin), json::object(), missing},
             {gh::Gate::agent(L::Viewer), caller(R::Admin), json{{"agent_id", 5}}, missing},
             {gh::Gate::agent(L::Viewer), caller(R::Admin), json("support"), missing},
             {gh::Gate::agent(L::Owner), caller(R::Admin), json{{"agent_id", "nobody"}}, std::nullopt},
             {gh::Gate::agent(L::Viewer), viewer_of_support, json{{"agent_id", "support"}}, std::nullopt},
             {gh::Gate::agent(L::Owner), viewer_of_support, json{{"agent_id", "support"}}, denied},
             {gh::Gate::agent(L::Owner), owner_of_support, json{{"agent_id", "support"}}, std::nullopt},
             {gh::Gate::agent(L::Viewer), viewer_of_support, json{{"agent_id", "Support"}}, denied},
             {gh::Gate::agent(L::Viewer), caller(R::Manager), json{{"agent_id", "support"}}, denied},
         }) {
        EXPECT_EQ(gh::gate_refusal(c.gate, c.user, c.params), c.refusal) << "case " << line << " " << c.params.dump();
        ++line;
    }
}

TEST(MethodParams, ReadAsDeclaredRecords) {
    using P = methods_probe::Probe;
    // In a case with an error text the name, label and limit are only placeholders, because a
    // failed read gives no record to compare.
    struct Case {
        json params;
        std::string name, label;
        std::uint32_t limit;
        std::string error;
    };
    // An undeclared key such as "other" is ignored, yet a null inside an array is refused even
    // under the undeclared key "tags". The path counts from 0, so tags[1] is the second element. A
    // null name counts as absent, while a limit of -1 or 1.5 is refused and not rounded or
    // wrapped.
    for (const auto& c : std::vector<Case>{
             {json(nullptr), "", "none", 10, ""},
             {json::array({"x", "y", 3}), "", "none", 10, ""},  // not an object: no keys, never positions
             {json{{"label", 5}, {"name", "n"}, {"limit", 3}, {"other", true}}, "n", "none", 3, ""},
             {json{{"label", "l"}, {"name", nullptr}}, "", "l", 10, ""},
             {json{{"name", 5}}, "", "", 0, "invalid type: integer `5`, expected a string for key `name`"},
             {json{{"limit", -1}}, "", "", 0, "invalid value: integer `-1`, expected u32 for key `limit`"},
             {json{{"limit", 1.5}}, "", "", 0, "invalid type: floating point `1.5`, expected u32 for key `limit`"},
             {json{{"tags", {"a", nullptr}}}, "", "", 0, "invalid type: null, expected a value for key `tags[1]`"},
         }) {
        gh::Params params(c.params);
        auto read = params.read<P>();
        if (c.error.empty()) {
            // Has to stop the test on failure, as the record is read through the result in the
            // next lines.
            ASSERT_TRUE(read.has_value()) << c.params.dump() << ": " << read.error().error_text();
            EXPECT_EQ(read->name, c.name) << c.params.dump();
            EXPECT_EQ(read->label, c.label) << c.params.dump();
            EXPECT_EQ(read->limit, c.limit) << c.params.dump();
        } else {
            ASSERT_FALSE(read.has_value()) << c.params.dump();
            EXPECT_FALSE(read.error().is_ok());
            EXPECT_EQ(read.error().error_text(), c.error) << c.params.dump();
        }
    }
    gh::Params present(json{{"a", nullptr}, {"b", 0}});
    // A key holding null counts as not there, but 0 is a value: has asks whether something was
    // given, not whether it is true.
    EXPECT_FALSE(present.has("a"));
    EXPECT_TRUE(present.has("b"));
    // Params that are a plain string have no keys, even when the text equals the key asked for.
    EXPECT_FALSE(gh::Params(json("b")).has("b"));
}
