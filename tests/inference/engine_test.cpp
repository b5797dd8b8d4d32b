// The engine end to end against a scripted OpenAI-compatible server: what init leaves behind in
// each outcome, the manager's server taking over, and generation with and without the router.
#include "inference/engine.hpp"

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "fakes/fake_http_server.hpp"
#include "support/log_level.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace vellomar;
using namespace vellomar::inference;

namespace {

// The reply has no "model" field, so a model name seen on a generated answer comes from the
// engine's side and not from the server.
constexpr std::string_view ENGINE_ANSWER = R"({"choices":[{"message":{"role":"assistant","content":"local words"}}],"usage":{"prompt_tokens":2,"completion_tokens":3}})";

// Stands in for the exo client: health_check() succeeds without any network call and status()
// reports the endpoint given to the constructor, so the endpoint written in the toml is never
// contacted.
struct HealthyExo final : ExoClient {
    HealthyExo(ExoConfig c, std::string endpoint) : config_(std::move(c)), endpoint_(std::move(endpoint)) {}
    const ExoConfig& config() const override { return config_; }
    boost::asio::awaitable<bool> health_check() override { co_return true; }
    ExoHealth status() const override { return {true, endpoint_}; }
    ExoConfig config_;
    std::string endpoint_;
};

// Claims to be healthy and started without launching a process. Its URL points at port 1, where no
// server is set up, so tests may run init() on it but must not generate through it.
struct RunningLlamafile final : LlamafileServer {
    explicit RunningLlamafile(LlamafileConfig c) : config_(std::move(c)) {}
    const LlamafileConfig& config() const override { return config_; }
    boost::asio::awaitable<bool> is_healthy() override { co_return true; }
    boost::asio::awaitable<InferenceResult<void>> start() override { co_return InferenceResult<void>{}; }
    std::string api_base_url() const override { return "http://127.0.0.1:1/v1"; }
    LlamafileConfig config_;
};

// Member order matters here: path is built from home, so home must be declared first, and
// destruction in reverse restores PATH before the directory goes. PATH holds just the empty bin
// directory, which keeps GPU tools installed on the host out of the results.
class Engine : public ::testing::Test {
protected:
    Engine() {
        std::filesystem::create_directories(home / "bin");
        home.write("meminfo", "MemTotal: 2048 kB\nMemAvailable: 1024 kB\n");
        // The chat path alone is scripted. The probe of /v1/models gets the fake's default answer,
        // which the tests that expect a working backend depend on.
        server.on("/v1/chat/completions", test::FakeResponse{200, std::string(ENGINE_ANSWER)});
    }
    // Creates an engine but does not run init(), so a test can look at the state before it. The
    // old inference.toml is removed first, because a test may build several engines over the same
    // home and each must read its own text.
    std::shared_ptr<InferenceEngine> engine(const std::string& toml, ManagerDeps deps = {}) {
        std::filesystem::remove(home / "inference.toml");
        home.write("inference.toml", toml);
        EngineOptions options;
        options.manager = std::move(deps);
        options.hardware.meminfo = home / "meminfo";
        return rt.block_on(InferenceEngine::create(home.path(), std::move(options)));
    }
    // Opens a TOML table, so top-level keys such as enabled must be put in front of it. A plain
    // key in extra lands inside [openai_compat], while an extra text that starts with a header
    // opens the next table.
    std::string openai(const std::string& extra = "") {
        return "[openai_compat]\nbase_url = \"" + server.base_url() + "/v1\"\nmodel = \"configured\"\n" + extra;
    }
    template <class T>
    T run(boost::asio::awaitable<T> a) {
        return rt.block_on(std::move(a));
    }
    // Counts chat requests alone, each comparison adding 0 or 1, so availability probes of
    // /v1/models do not disturb the totals.
    std::size_t chats() {
        std::size_t n = 0;
        for (const auto& r : server.requests()) n += r.path() == "/v1/chat/completions";
        return n;
    }
    test::TempHome home;
    test::ScopedEnv path{"PATH", (home / "bin").string()};
    core::Runtime rt{2};
    test::FakeHttpServer server;
};

// Checks three results of init() separately because they vary independently: a failed init still
// leaves hardware detected, and a successful one may leave no backend.
TEST_F(Engine, InitOutcomes) {
    // An empty error means init() must succeed. That says nothing about the backend: the disabled
    // row and the unreachable row both succeed with backend false.
    struct Case {
        std::string toml;
        std::optional<std::string> error;
        bool backend;
        bool hardware;
    };
    const std::string unreachable = "[openai_compat]\nbase_url = \"http://127.0.0.1:1/v1\"\nmodel = \"m\"\n";
    const Case cases[] = {
        {unreachable, std::nullopt, false, false},
        {"enabled = true\n", "Backend unavailable: llama.cpp \u2014 the program must be built with Metal, CUDA or Vulkan support to enable llama.cpp",
         false, true},
        {"enabled = true\nbackend = \"open_ai_compat\"\n",
         "Configuration error: OpenAI-compatible backend requires [openai_compat] config section", false, true},
        {"enabled = true\nbackend = \"mistral_rs\"\n", "Backend unavailable: mistral.rs \u2014 the mistral.rs engine is not built into this program (its Metal and CUDA build variants include it)",
         false, true},
        {"enabled = true\nbackend = \"llama_cpp\"\n" + openai(), std::nullopt, true, true},
        {"enabled = true\n" + unreachable, std::nullopt, false, true},
        {"enabled = true\n" + openai("api_key = \"sk-never-shown\"\n").replace(openai().find("http://127.0.0.1"), 16, "http://10.0.0.9"),
         "Configuration error: api_key is sent only to an https:// base_url or a loopback host", false, true},
    };
    for (const auto& c : cases) {
        // Opened before the engine is created, so the search for the key below covers creation as
        // well as init().
        log::Capture logs;
        auto e = engine(c.toml);
        const auto result = run(e->init());
        if (c.error) {
            // An ASSERT, since the next line reads error(), which needs a failed result.
            ASSERT_FALSE(result) << c.toml;
            EXPECT_EQ(result.error().to_string(), *c.error);
        } else {
            // The streamed text is evaluated only when the check fails, so error() is not read
            // from a successful result.
            EXPECT_TRUE(result) << c.toml << result.error().to_string();
        }
        EXPECT_EQ(bool(e->get_backend()), c.backend) << c.toml;
        EXPECT_EQ(e->hardware().has_value(), c.hardware) << c.toml;
        for (const auto& line : logs.lines()) EXPECT_EQ(line.find("sk-never-shown"), std::string::npos) << line;
    }
    // Without init() the engine answers with an error that explains the state, not with a null
    // backend.
    const auto none = engine("")->get_backend();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().to_string(), "Backend unavailable: none \u2014 No backend initialized. Is inference enabled in inference.toml?");
}

// A failed probe in a later init() does not clear what an earlier one stored. The engine then
// holds a backend that is not available, so get_backend() and is_available() must be read as two
// different questions.
TEST_F(Engine, ASecondInitWhoseProbeFailsKeepsTheFirstBackend) {
    auto e = engine("enabled = true\n" + openai());
    ASSERT_TRUE(run(e->init()));
    EXPECT_TRUE(run(e->is_available()));
    // From here on the probe gets a 500, while the chat path still answers 200.
    server.on("/v1/models", test::FakeResponse{500, "no"});
    log::Capture logs;
    // init() returns success even though the probe failed; the log line is what tells the two
    // cases apart.
    ASSERT_TRUE(run(e->init()));
    EXPECT_TRUE(logs.contains("Backend not available, inference disabled backend=openai-compat"));
    EXPECT_TRUE(e->get_backend());
    EXPECT_FALSE(run(e->is_available()));
}

// init() does not roll back: an error from the models directory leaves the backend stored by the
// earlier step, so a failed result does not mean an untouched engine.
TEST_F(Engine, AModelsPathThatIsAFileFailsAfterTheBackendIsStored) {
    // A regular file in the directory's place makes the models_dir step fail whatever the user's
    // permissions are.
    home.write("not-a-dir", "x");
    auto e = engine("enabled = true\nmodels_dir = \"" + (home / "not-a-dir").string() + "\"\n" + openai());
    const auto result = run(e->init());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), InferenceError::Kind::Io);
    EXPECT_TRUE(e->get_backend());
    EXPECT_FALSE(e->router());
    EXPECT_FALSE(e->mlx_bridge());
}

TEST_F(Engine, TheManagersServerTakesOver) {
    test::FakeHttpServer cluster;
    cluster.on("/v1/chat/completions", test::FakeResponse{200, std::string(ENGINE_ANSWER)});
    ManagerDeps deps;
    // Captures cluster by reference, which holds because cluster is declared before the engine and
    // so outlives it. The added "/" checks the joining: the URL logged below is base_url() +
    // "/v1", with a single slash.
    deps.make_exo = [&](const ExoConfig& c) { return std::make_shared<HealthyExo>(c, cluster.base_url() + "/"); };
    // Both an [openai_compat] server and the exo cluster are configured, so the test shows which
    // one wins. default_model lets generate() run without a separate load.
    auto e = engine("enabled = true\ndefault_model = \"cluster-model\"\n" + openai() + "[exo]\nenabled = true\nendpoint = \"x\"\nmodel = \"cluster-model\"\n", deps);
    test::InfoLogs info;
    log::Capture logs;
    ASSERT_TRUE(run(e->init()));
    EXPECT_TRUE(logs.contains("InferenceManager active mode=exo-cluster"));
    EXPECT_TRUE(logs.contains("Using manager-provided backend url=" + cluster.base_url() + "/v1 model=cluster-model"));
    InferenceRequest r;
    r.prompt = "hi";
    ASSERT_TRUE(run(e->generate(r)));
    // The single request is the chat itself; a probe during init() would have made it two.
    ASSERT_EQ(cluster.requests().size(), 1u) << "the manager's backend is not probed";
    EXPECT_EQ(nlohmann::json::parse(cluster.requests()[0].body)["model"], "cluster-model");

    ManagerDeps llamafile;
    llamafile.make_llamafile = [](const LlamafileConfig& c) { return std::make_shared<RunningLlamafile>(c); };
    // The [llamafile] table names no model, which is why the line expected below says
    // model=default and not "configured".
    auto l = engine("enabled = true\n" + openai() + "[llamafile]\nenabled = true\n", llamafile);
    log::Capture more;
    ASSERT_TRUE(run(l->init()));
    EXPECT_TRUE(more.contains("Using manager-provided backend url=http://127.0.0.1:1/v1 model=default"));
}

TEST_F(Engine, GenerationAndRouting) {
    auto e = engine("enabled = true\n" + openai());
    ASSERT_TRUE(run(e->init()));
    // With no router, route() gives a fixed decision with no model name instead of failing.
    EXPECT_EQ(e->route("", "hello"), (RoutingDecision{RoutingTier::LocalStrong, 0.5f, std::nullopt, "No router configured"}));
    InferenceRequest r;
    r.prompt = "hello";
    // A model in [openai_compat] does not count as loaded. Without default_model, generate() fails
    // before it contacts the server, hence zero chats.
    const auto none = run(e->generate(r));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().to_string(), "No model loaded");
    EXPECT_EQ(chats(), 0u);

    // The same server, now with default_model set, so the same request succeeds. This one chat is
    // the count that the escalation check below starts from.
    auto d = engine("enabled = true\ndefault_model = \"configured\"\n" + openai() + "[router]\nenabled = true\nstrong_model = \"strong\"\n");
    ASSERT_TRUE(run(d->init()));
    auto answer = run(d->generate(r));
    ASSERT_TRUE(answer) << answer.error().to_string();
    EXPECT_EQ(answer->text, "local words");
    EXPECT_EQ(d->model_manager().loaded_name(), "configured");

    test::InfoLogs info;
    log::Capture logs;
    r.prompt = "refactor this multi-step plan: first do A, then B";
    // The result has two layers: an outer error means failure, an outer success with an empty
    // inside means the request belongs in the cloud, and a filled inside is a local answer.
    // Callers must test both layers before using the answer.
    auto escalated = run(d->route_and_generate(r));
    ASSERT_TRUE(escalated);
    EXPECT_FALSE(*escalated);
    EXPECT_TRUE(logs.contains("Escalating to Cloud API reason=cloud keyword: 'refactor'"));
    EXPECT_EQ(chats(), 1u) << "an escalation reaches no server";

    // A prompt without any escalation keyword stays local. The router's strong_model then replaces
    // the model the request asked for: "asked-for" goes in and "strong" comes out.
    r.prompt = std::string(400, 'z');
    r.model = "asked-for";
    auto routed = run(d->route_and_generate(r));
    ASSERT_TRUE(routed && *routed);
    EXPECT_EQ((*routed)->model, "strong");
}

TEST_F(Engine, AutoLoadAndTheDisabledEngine) {
    test::InfoLogs info;
    log::Capture logs;
    // default_model and the backend's model differ on purpose. The log names "configured", so for
    // this backend its own model is the one reported as loaded.
    auto e = engine("enabled = true\nauto_load = true\ndefault_model = \"wanted\"\n" + openai());
    ASSERT_TRUE(run(e->init()));
    EXPECT_TRUE(logs.contains("Auto-loaded default model model=configured"));
    EXPECT_TRUE(logs.contains("Models available count=0"));

    // A second capture, so the count of one line covers the disabled engine alone. The server is
    // up and configured, yet is_available() is false because enabled is absent.
    log::Capture disabled;
    auto d = engine(openai());
    ASSERT_TRUE(run(d->init()));
    ASSERT_EQ(disabled.lines().size(), 1u);
    EXPECT_TRUE(disabled.contains("Local inference is disabled"));
    EXPECT_FALSE(run(d->is_available()));
}

}  // namespace
