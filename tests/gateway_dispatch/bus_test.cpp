// The bus record, one pass of the bus poller over bus_queue.jsonl, and the file's rewrite under
// appends from other processes.
#include "core/bus_file.hpp"
#include "core/utf8.hpp"
#include "gateway/dispatch/bus_message.hpp"
#include "gateway/dispatch/bus_poll.hpp"
#include "gateway/dispatch/dispatcher.hpp"
#include "agent/claude_fake.hpp"
#include "agent/fixtures.hpp"
#include "cli_runtime/pty_runtime.hpp"
#include "fakes/fake_http_server.hpp"
#include "gateway/model/local_inference.hpp"
#include "gateway/runner/runner_context.hpp"
#include "gateway_dispatch/dispatch_fixture.hpp"
#include "security/config_crypto.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>
#include <thread>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace vellomar;
namespace gd = gateway::dispatch;
using json = nlohmann::json;

namespace {

std::string message_line(const std::string& id, const std::string& agent, const std::string& payload, int depth = 0,
                         const std::string& extra = "") {
    return fmt::format(R"({{"type":"agent_message","message_id":"{}","agent_id":"{}","payload":{},"timestamp":"2026-01-01T00:00:00+00:00","delegation_depth":{}{}}})",
                       id, agent, json(payload).dump(), depth, extra);
}

std::vector<json> lines_of(const std::string& text) {
    std::vector<json> out;
    std::size_t start = 0;
    while (start < text.size()) {
        auto nl = text.find('\n', start);
        out.push_back(json::parse(text.substr(start, nl - start)));
        start = nl + 1;
    }
    return out;
}

struct BusHome {
    test::TempHome home;
    core::Runtime rt{4};
    test::TurnDouble turns;
    gd::DispatchDeps deps;
    BusHome() { deps.select = turns.selector(); }
    std::expected<void, std::string> pass(gd::PollOptions options = {}) {
        return rt.block_on(gd::poll_and_dispatch(home.path(), deps, options));
    }
    std::string bus() const { return home.read("bus_queue.jsonl"); }
};

// The dispatcher over the turn runner's own routes, the print child being the fake `claude`.
gd::DispatchDeps routed_deps(std::shared_ptr<gateway::runner::SharedAgentRegistry> registry, gateway::runner::RunnerContext& runner,
                             gateway::model::CallOptions& options) {
    options.locate_claude = test::fake_claude();
    gd::DispatchDeps deps;
    deps.registry = std::move(registry);
    deps.runner = &runner;
    deps.turn.claude = [&runner, &options](gateway::runner::RotationRequest r, gateway::model::TurnContext c) {
        return gateway::runner::call_with_rotation(std::move(r), std::move(c), runner, options);
    };
    return deps;
}

}  // namespace

TEST(BusMessage, ReadsAndWritesTheRecordAsTheFileHoldsIt) {
    struct Case {
        std::string line;
        std::string error;  // empty: reads
    };
    const std::string base = R"("type":"agent_message","message_id":"m","agent_id":"a","payload":"p","timestamp":"t")";
    const std::vector<Case> cases = {
        {"{" + base + "}", ""},
        {"{" + base + R"(,"delegation_depth":300})", "delegation_depth"},
        {"{" + base + R"(,"delegation_depth":-1})", "delegation_depth"},
        {"{" + base + R"(,"delegation_depth":2.5})", "delegation_depth"},
        {R"({"type":"agent_message","message_id":"m","agent_id":"a","timestamp":"t"})", "missing field `payload`"},
        {"{" + base + R"(,"agent_id":"b"})", "duplicate field `agent_id`"},
        {"[1]", "struct BusMessage"},
    };
    for (const auto& c : cases) {
        auto m = gd::parse_bus_message(c.line);
        if (c.error.empty()) {
            ASSERT_TRUE(m) << c.line << ": " << m.error();
            EXPECT_EQ(m->delegation_depth, 0);
        } else {
            ASSERT_FALSE(m) << c.line;
            EXPECT_NE(m.error().find(c.error), std::string::npos) << m.error();
        }
    }

    auto m = gd::parse_bus_message("{" + base + R"(,"response":null,"session_key":"k","persistent":true,"coalesced_ids":[]})");
    ASSERT_TRUE(m);
    EXPECT_FALSE(m->response);
    EXPECT_EQ(gd::serialize(*m), R"({"type":"agent_message","message_id":"m","agent_id":"a","payload":"p","timestamp":"t","delegation_depth":0})");
    m->coalesced_ids = {"x", "y"};
    m->payload = "二\n行";
    m->sender_agent = "s";
    EXPECT_EQ(gd::serialize(*m),
              R"({"type":"agent_message","message_id":"m","agent_id":"a","payload":"二\n行","timestamp":"t","delegation_depth":0,"sender_agent":"s","coalesced_ids":["x","y"]})");

    const auto env = gd::DelegationEnv{}.to_env_map();
    EXPECT_EQ(env, (std::map<std::string, std::string>{
                       {"VELLOMAR_DELEGATION_DEPTH", "0"}, {"VELLOMAR_DELEGATION_ORIGIN", ""}, {"VELLOMAR_DELEGATION_SENDER", ""}}));
}

TEST(BusPass, FilesWithNothingToTakeAreLeftUntouched) {
    BusHome h;
    ASSERT_TRUE(h.pass());  // missing
    EXPECT_FALSE(std::filesystem::exists(h.home / "bus_queue.jsonl"));
    for (const std::string& text : {std::string(""), std::string("\n  \n\t\n"),
                                   std::string(R"({"type":"task_created","task_id":"t","agent_id":"a","timestamp":"2020-01-01T00:00:00+00:00"})"
                                               "\n{\"type\":\"agent_response\"}\nnot json\n")}) {
        h.home.write("bus_queue.jsonl", text);
        ASSERT_TRUE(h.pass());
        EXPECT_EQ(h.bus(), text);
    }
    EXPECT_EQ(h.turns.turns(), 0u);
}

TEST(BusPass, TakesOutWhatItRunsOrDropsAndKeepsEveryOtherLineByteForByte) {
    BusHome h;
    const std::string kept1 = R"({"type":"task_created", "task_id":"t1","agent_id":"a","timestamp":"x"})";
    const std::string kept2 = R"({"type":"agent_message","agent_id":"a"})";  // not a record: stays
    h.home.write("bus_queue.jsonl",
                 kept1 + "\r\n" + message_line("limit", "ops", std::string(100'000, 'x')) + "\n\n" +
                     message_line("over", "ops", std::string(100'001, 'x')) + "\n" + message_line("d4", "deep", "p", 4) + "\n" +
                     message_line("d5", "deep", "p", 5, R"(,"origin_agent":"root","sender_agent":"mid")") + "\n" +
                     message_line("space", "has space", "p") + "\n" + message_line("long", std::string(65, 'a'), "p") + "\n" + kept2 +
                     "\n");
    test::LogLines logs;
    ASSERT_TRUE(h.pass());
    EXPECT_EQ(logs.count("Dropping oversized message (removed from queue)"), 1u);
    EXPECT_EQ(logs.count("Invalid agent_id in bus queue, skipping"), 2u);
    EXPECT_EQ(logs.count("Dropping message: delegation depth 5/5 exceeded"), 1u);

    std::set<std::string> ran;
    for (const auto& r : h.turns.seen) ran.insert(r.agent_id + ":" + std::to_string(r.prompt.size()));
    EXPECT_EQ(ran, (std::set<std::string>{"ops:100000", "deep:1"}));

    const auto text = h.bus();
    ASSERT_TRUE(text.starts_with(kept1 + "\n" + kept2 + "\n")) << text.substr(0, 300);
    auto lines = lines_of(text.substr(kept1.size() + kept2.size() + 2));
    std::map<std::string, json> answers;
    for (auto& l : lines) answers[l["in_reply_to"].get<std::string>()] = l;
    ASSERT_EQ(answers.size(), 3u);  // one depth error and two answers
    EXPECT_EQ(answers["d5"]["payload"],
              "Error: delegation depth limit (5) exceeded. Chain: origin=root, sender=mid, depth=5. Message dropped to prevent "
              "infinite loop.");
    EXPECT_EQ(answers["d5"]["sender_agent"], "deep");
    EXPECT_EQ(answers["d4"]["payload"], "answer from deep");
    EXPECT_EQ(answers["d4"]["delegation_depth"], 4);

    struct stat st {};
    ASSERT_EQ(::stat((h.home / "bus_queue.jsonl").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(BusPass, MergesUpToFiveMessagesPerAgentAndCutsTheMergeOnACharacter) {
    std::vector<gd::BusMessage> in;
    auto msg = [](std::string id, std::string agent, std::string payload, std::uint8_t depth = 0) {
        gd::BusMessage m;
        m.type = "agent_message";
        m.message_id = std::move(id);
        m.agent_id = std::move(agent);
        m.payload = std::move(payload);
        m.delegation_depth = depth;
        return m;
    };
    in = {msg("a1", "A", "one", 1), msg("a2", "A", "two", 3), msg("a3", "A", "three", 2), msg("b1", "B", "bee"),
          msg("a4", "A", "four"), msg("a5", "A", "five")};
    auto out = gd::coalesce_messages(in);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].message_id, "a1");
    EXPECT_EQ(out[0].coalesced_ids, (std::vector<std::string>{"a2", "a3", "a4", "a5"}));
    EXPECT_EQ(out[0].delegation_depth, 3);
    EXPECT_EQ(out[0].payload,
              "[Message 1] one\n\n---\n\n[Message 2] two\n\n---\n\n[Message 3] three\n\n---\n\n[Message 4] four\n\n---\n\n[Message 5] five");
    EXPECT_EQ(out[1].message_id, "b1");
    EXPECT_EQ(out[1].payload, "bee");

    std::string wide;
    for (int i = 0; i < 33'334; ++i) wide += "語";  // 100,002 bytes of three-byte characters
    in.clear();
    for (int i = 0; i < 7; ++i) in.push_back(msg("w" + std::to_string(i), "W", wide));
    out = gd::coalesce_messages(in);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_LE(out[0].payload.size(), 200'000u);
    EXPECT_GT(out[0].payload.size(), 199'990u);
    EXPECT_TRUE(core::is_valid_utf8(out[0].payload));
    EXPECT_EQ(out[1].coalesced_ids, std::vector<std::string>{"w6"});
}

TEST(BusPass, SixAgentsNeverRunMoreThanFourTurnsAndThePassWaitsForAll) {
    BusHome h;
    h.turns.hold = std::chrono::milliseconds(60);
    std::string text;
    for (int i = 0; i < 6; ++i) text += message_line("m" + std::to_string(i), "agent-" + std::to_string(i), "p") + "\n";
    h.home.write("bus_queue.jsonl", text);
    ASSERT_TRUE(h.pass());
    EXPECT_EQ(h.turns.turns(), 6u);
    EXPECT_EQ(h.turns.peak.load(), 4);
    EXPECT_EQ(lines_of(h.bus()).size(), 6u);
}

TEST(BusPass, FailedTurnsAnswerWithTheErrorAndAnswersCarryTheirMarkers) {
    BusHome h;
    h.turns.answer = [](const gd::TurnRequest& r) -> gd::TextResult {
        if (r.agent_id == "broken") return std::unexpected(gateway::model::ModelError{"Agent 'broken' not found in registry", gateway::model::CallOutcome::Unknown});
        if (r.agent_id == "blocked") return std::string("我無法存取 send_to_agent");
        return std::string("我無法存取 this");
    };
    h.home.write("bus_queue.jsonl", message_line("1", "broken", "p") + "\n" + message_line("2", "blocked", "p") + "\n" +
                                        message_line("3", "plain", "p") + "\n");
    ASSERT_TRUE(h.pass());
    std::map<std::string, std::string> payloads;
    for (auto& l : lines_of(h.bus())) payloads[l["agent_id"].get<std::string>()] = l["payload"].get<std::string>();
    EXPECT_EQ(payloads["broken"], "Error: Agent 'broken' not found in registry");
    EXPECT_NE(payloads["blocked"].find("[VELLOMAR_SYSTEM:MCP_PERMISSION_BLOCKED]"), std::string::npos);
    EXPECT_EQ(payloads["plain"], "我無法存取 this");
}

TEST(BusPass, OldAnswersAreRetiredPastTheCutoffAndNotificationsAreTakenOut) {
    BusHome h;
    const std::string old_answer = R"({"type":"agent_response","message_id":"r1","agent_id":"a","payload":"p","timestamp":"2026-01-01T00:00:00+00:00","delegation_depth":0})";
    const std::string old_task = R"({"type":"task_created","task_id":"t","agent_id":"a","timestamp":"2026-01-01T00:00:00+00:00"})";
    const std::string new_answer = R"({"type":"agent_response","message_id":"r2","agent_id":"a","payload":"p","timestamp":"2026-01-03T00:00:00+00:00","delegation_depth":0})";
    const std::string notice = R"({"type":"proactive_notification","agent_id":"a","channel":"whatsapp","chat_id":"1","message":"hi","timestamp":"2026-01-01T00:00:00+00:00"})";
    gd::PollOptions options;
    options.retire_before = *core::parse_rfc3339("2026-01-02T00:00:00+00:00");
    h.home.write("bus_queue.jsonl", old_answer + "\n" + old_task + "\n" + new_answer + "\n");
    ASSERT_TRUE(h.pass());  // no cutoff: every line stays
    EXPECT_EQ(h.bus(), old_answer + "\n" + old_task + "\n" + new_answer + "\n");

    // A notification is taken out and sent (WhatsApp refuses, logged); the rewrite retires the old lines.
    test::LogLines logs;
    h.home.write("bus_queue.jsonl", old_answer + "\n" + notice + "\n" + old_task + "\n" + new_answer + "\n");
    ASSERT_TRUE(h.pass(options));
    EXPECT_EQ(h.bus(), new_answer + "\n");
    EXPECT_EQ(logs.count("Failed to deliver proactive notification"), 1u);
}

// Writers append messages and answers between the poller's sweeps, so lines are taken both from
// the file's end (a cut) and from between kept answers (a rewrite, left to the background in the
// dispatcher's way, with sweeps going on beside it).
TEST(BusFile, ProcessesAppendingWhileThePollerRewritesLoseNoLineAndDuplicateNone) {
    for (const bool behind : {false, true}) {
        test::TempHome home;
        const auto bus = core::bus_file::path_under(home.path());
        constexpr int WRITERS = 4, EACH = 150;
        std::vector<pid_t> children;
        for (int w = 0; w < WRITERS; ++w) {
            pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                for (int i = 0; i < EACH; ++i) {
                    const auto kind = i % 3 == 1 ? "agent_response" : "agent_message";
                    if (!core::bus_file::append(bus, fmt::format("{{\"type\":\"{}\",\"n\":\"{}-{}\"}}", kind, w, i))) ::_exit(1);
                }
                ::_exit(0);
            }
            children.push_back(pid);
        }
        std::multiset<std::string> taken;
        std::vector<core::Milestone> rewrites;
        auto take_some = [&] {
            auto swept = core::bus_file::sweep(
                bus,
                [](std::string_view line) {
                    return line.find("agent_message") != std::string_view::npos ? core::bus_file::LineFate::Take
                                                                                  : core::bus_file::LineFate::Keep;
                },
                {}, {.rewrite_behind = behind});
            ASSERT_TRUE(swept);
            for (auto& l : swept->taken) taken.insert(l);
            if (swept->settled) rewrites.push_back(*swept->settled);
        };
        int alive = WRITERS;
        while (alive > 0) {
            take_some();
            alive = 0;
            for (auto pid : children) {
                int status = 0;
                if (::waitpid(pid, &status, WNOHANG) == 0) ++alive;
            }
        }
        take_some();
        for (const auto& r : rewrites)
            for (int i = 0; i < 30'000 && !r.reached(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        take_some();
        const int messages = WRITERS * (EACH - EACH / 3);
        ASSERT_EQ(taken.size(), static_cast<std::size_t>(messages)) << "behind=" << behind;
        EXPECT_EQ(std::set<std::string>(taken.begin(), taken.end()).size(), taken.size()) << "behind=" << behind;
        std::multiset<std::string> answers;
        for (const auto& l : lines_of(home.read("bus_queue.jsonl"))) answers.insert(l["n"].get<std::string>());
        EXPECT_EQ(answers.size(), static_cast<std::size_t>(WRITERS * (EACH / 3))) << "behind=" << behind;
        EXPECT_EQ(std::set<std::string>(answers.begin(), answers.end()).size(), answers.size()) << "behind=" << behind;
        for (const auto& entry : std::filesystem::directory_iterator(home.path()))
            EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos);
    }
}

TEST(BusPass, TheDefaultAgentIsTheMainOneAndThePlainTurnGetsTheMessagesContext) {
    BusHome h;
    h.home.write("agents/lead/agent.toml", test::agent_toml({.name = "lead", .role = "main"}));
    h.home.write("agents/ops/agent.toml", test::agent_toml({.name = "ops"}));
    h.home.write("config.toml", "[general]\ninference_mode = \"claude\"\n");
    auto registry = std::make_shared<gateway::runner::SharedAgentRegistry>(agent::AgentRegistry(h.home / "agents"));
    ASSERT_TRUE(registry->registry.scan());
    gateway::runner::RunnerContext runner;
    std::vector<std::pair<gateway::runner::RotationRequest, gateway::model::TurnContext>> turns;
    std::mutex mu;
    gd::DispatchDeps deps;
    deps.registry = registry;
    deps.runner = &runner;
    deps.turn.claude = [&](gateway::runner::RotationRequest r,
                           gateway::model::TurnContext c) -> boost::asio::awaitable<gateway::model::ModelResult> {
        std::lock_guard lock(mu);
        turns.emplace_back(std::move(r), std::move(c));
        co_return gateway::model::ClaudeReply{.text = "done"};
    };
    h.deps = std::move(deps);
    h.home.write("bus_queue.jsonl",
                 message_line("m1", "default", "p", 2, R"(,"origin_agent":"root","sender_agent":"mid","turn_id":"t1")") + "\n" +
                     message_line("m2", "ghost", "p") + "\n");
    ASSERT_TRUE(h.pass());
    ASSERT_EQ(turns.size(), 1u);
    EXPECT_EQ(turns[0].first.agent_id, "lead");
    const auto& ctx = turns[0].second;
    EXPECT_EQ(*ctx.delegation_env, (std::map<std::string, std::string>{{"VELLOMAR_DELEGATION_DEPTH", "2"},
                                                                         {"VELLOMAR_DELEGATION_ORIGIN", "root"},
                                                                         {"VELLOMAR_DELEGATION_SENDER", "mid"}}));
    EXPECT_EQ(ctx.turn_id, "t1");
    EXPECT_FALSE(ctx.session_id);
    std::map<std::string, std::string> answers;
    for (auto& l : lines_of(h.bus())) answers[l["in_reply_to"].get<std::string>()] = l["payload"].get<std::string>();
    EXPECT_EQ(answers["m1"], "done");
    EXPECT_EQ(answers["m2"], "Error: Agent 'ghost' not found in registry");
}

// A dispatched turn ends with what its run used and cost, as the program reported them. The bus
// line has no place for them and carries the answer alone.
TEST(BusPass, ADispatchedTurnEndsWithWhatItsRunCost) {
    BusHome h;
    test::ScopedEnv env;
    h.home.write("agents/ops/agent.toml", test::agent_toml({.name = "ops"}));
    h.home.write("config.toml", "[general]\ninference_mode = \"claude\"\n");
    const json result = {{"type", "result"}, {"subtype", "success"}, {"is_error", false}, {"result", "done"},
                         {"total_cost_usd", 0.0421}, {"usage", {{"input_tokens", 1200}, {"output_tokens", 30}}}};
    h.home.write("stream.jsonl", result.dump() + "\n");
    env.set("FAKE_CLAUDE_STREAM", (h.home / "stream.jsonl").string());
    auto registry = std::make_shared<gateway::runner::SharedAgentRegistry>(agent::AgentRegistry(h.home / "agents"));
    ASSERT_TRUE(registry->registry.scan());
    gateway::runner::RunnerContext runner;
    gateway::model::CallOptions options;
    auto answer = h.rt.block_on(gd::dispatch_to_agent(h.home.path(), "ops", "do it", {}, {}, routed_deps(registry, runner, options)));
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(answer->text, "done");
    EXPECT_EQ(answer->cost_usd, 0.0421);
    ASSERT_TRUE(answer->usage);
    EXPECT_EQ(answer->usage->input_tokens, 1200u);
    EXPECT_EQ(answer->usage->output_tokens, 30u);
}

namespace {

// A local model that answers every question.
class AnsweringEngine final : public gateway::model::LocalInferenceEngine {
public:
    boost::asio::awaitable<bool> has_available_backend() override { co_return true; }
    bool router_enabled() const override { return false; }
    boost::asio::awaitable<std::expected<std::optional<gateway::model::InferenceResponse>, std::string>> route_and_generate(
        gateway::model::InferenceRequest r) override {
        co_return *co_await generate(std::move(r));
    }
    boost::asio::awaitable<std::expected<gateway::model::InferenceResponse, std::string>> generate(gateway::model::InferenceRequest) override {
        co_return gateway::model::InferenceResponse{"local answer", "tiny", 2, 1.0, 1};
    }
};

}  // namespace

// Whichever route answers a dispatched turn, the dispatcher's answer carries what the reply cost,
// and the ledger holds that same figure in one row: the print child's and the pooled session's as
// the program reported them or their usage priced, the Messages API's usage at the ledger's list
// price, and a local model at a known nothing, with no row.
TEST(BusPass, EveryRoutesReplyReachesTheDispatchersAnswerWithItsCost) {
    const json result = {{"type", "result"}, {"subtype", "success"}, {"is_error", false}, {"result", "printed"},
                         {"total_cost_usd", 0.0421}, {"usage", {{"input_tokens", 1200}, {"output_tokens", 30}}}};
    const core::TokenUsage api_used{.input_tokens = 1200, .output_tokens = 24};
    struct Case {
        std::string route;
        std::string mode;         // [general] inference_mode
        std::string model_keys;   // in place of fallback = "f"
        std::string agent_extra;  // tables appended to agent.toml
        bool pooled = false;
        std::string want_text;
        std::optional<double> want_cost;  // none: the list price of the reply's own usage
        std::size_t want_rows = 1;
    };
    const Case cases[] = {
        {"print", "claude", "", "", false, "printed", 0.0421},
        {"pooled", "claude", "", "[runtime]\npty_pool_enabled = true\n", true, "turn 1: do it", std::nullopt},
        {"direct", "hybrid", "fallback = \"f\"\napi_mode = \"direct\"\n", "", false, "from the Messages API",
         stores::list_price_usd(api_used)},
        {"local", "local", "", "", false, "local answer", 0.0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.route);
        BusHome h;
        test::ScopedEnv env;
        test::FakeHttpServer api;
        api.respond(200, R"({"content":[{"type":"text","text":"from the Messages API"}],"usage":{"input_tokens":1200,"output_tokens":24}})");
        // Only the Messages API route has a key: with one, every route would walk it as an account.
        if (c.route == "direct") {
            env.set("ANTHROPIC_BASE_URL", api.base_url());
            env.set("ANTHROPIC_API_KEY", "sk-test");
        }
        auto toml = test::agent_toml({.name = "ops", .extra = c.agent_extra});
        if (!c.model_keys.empty()) toml.replace(toml.find("fallback = \"f\"\n"), 15, c.model_keys);
        h.home.write("agents/ops/agent.toml", toml);
        std::string config = "[general]\ninference_mode = \"" + c.mode + "\"\n";
        if (c.pooled) {
            // A pooled session is an OAuth account's.
            const auto sealed = security::encrypt_value("sk-ant-oat01-pooled", h.home.path());
            ASSERT_TRUE(sealed);
            config += fmt::format("[[accounts]]\nid = \"team\"\ntype = \"oauth\"\noauth_token_enc = \"{}\"\n", *sealed);
        }
        h.home.write("config.toml", config);
        h.home.write("stream.jsonl", result.dump() + "\n");
        env.set("FAKE_CLAUDE_STREAM", (h.home / "stream.jsonl").string());

        auto registry = std::make_shared<gateway::runner::SharedAgentRegistry>(agent::AgentRegistry(h.home / "agents"));
        ASSERT_TRUE(registry->registry.scan());
        gateway::runner::RunnerContext runner;
        ASSERT_TRUE(runner.telemetry.init(h.home.path()));
        runner.local.set_engine_factory([](std::filesystem::path) -> boost::asio::awaitable<gateway::model::EngineBuild> {
            co_return std::make_shared<AnsweringEngine>();
        });
        std::shared_ptr<cli_runtime::PtyRuntime> pty;
        if (c.pooled) {
            pty = std::make_shared<cli_runtime::PtyRuntime>();
            pty->init_with_spawner(h.home.path(), [&](const cli_runtime::AgentKey& key) {
                cli_runtime::SpawnOpts o;
                o.agent_id = key.agent_id;
                o.program = (test::build_dir() / "tests/fakes/claude-tui").string();
                o.env = {{"CLAUDE_CONFIG_DIR", (h.home / "claude-config").string()}};
                return cli_runtime::PtySession::spawn(o);
            });
            runner.pty = pty;
        }
        gateway::model::CallOptions options;
        auto answer = h.rt.block_on(gd::dispatch_to_agent(h.home.path(), "ops", "do it", {}, {}, routed_deps(registry, runner, options)));
        if (pty) pty->pool()->shutdown_all();
        ASSERT_TRUE(answer) << answer.error().text;
        EXPECT_EQ(answer->text, c.want_text);
        ASSERT_TRUE(answer->cost_usd) << "a cost the route knows is never left unknown";
        if (c.want_cost) {
            EXPECT_DOUBLE_EQ(*answer->cost_usd, *c.want_cost);
        } else {
            ASSERT_TRUE(answer->usage);
            EXPECT_DOUBLE_EQ(*answer->cost_usd, stores::list_price_usd(*answer->usage));
        }
        auto rows = runner.telemetry.get()->recent_records(10);
        ASSERT_TRUE(rows);
        ASSERT_EQ(rows->size(), c.want_rows) << "a paid reply is booked once, a free one not at all";
        if (c.want_rows == 1) EXPECT_EQ((*rows)[0].cost_millicents, stores::millicents_from_usd(*answer->cost_usd));
    }
}
