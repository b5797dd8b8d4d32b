// A task spawned for an agent that prefers local models is answered by the OpenAI-compatible
// server that inference.toml names, by the llamafile it starts, or by the first healthy exo
// endpoint; a broken inference.toml leaves offload off after one warning.
#include "agent/fixtures.hpp"
#include "fakes/fake_http_server.hpp"
#include "gateway_assembly/gateway_process.hpp"
#include "support/child_processes.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <thread>

namespace {

using namespace gatest;
using vellomar::test::TempHome;

// The text in this reply is what tells a turn answered by the model server from one answered any
// other way, so the tests compare the agent's answer with it word for word.
constexpr std::string_view LOCAL_ANSWER =
    R"({"choices":[{"message":{"role":"assistant","content":"answered by the local model"}}],"usage":{"prompt_tokens":5,"completion_tokens":6}})";

// Must run before the gateway starts: the task is already waiting in the queue file when the
// process comes up, so no test has to send it. Its message_id "m-1" is the value answer() looks
// for in in_reply_to; change one and the other has to follow.
void local_agent(const TempHome& home) {
    // Three model names are in play: "worker-local" here, the server's own in inference.toml and
    // the router's fast_model. They differ so that the model field of a request shows which
    // setting won.
    home.write("agents/worker/agent.toml",
               vellomar::test::agent_toml({.name = "worker", .extra = "[model.local]\nmodel = \"worker-local\"\nprefer_local = true\n"}));
    home.write("agents/worker/SOUL.md", "I am worker");
    const nlohmann::json line = {{"agent_id", "worker"},      {"delegation_depth", 1}, {"message_id", "m-1"},
                                 {"origin_agent", "nimo"},    {"payload", "hello"},    {"persistent", true},
                                 {"sender_agent", "nimo"},    {"session_key", "s-1"},  {"timestamp", "2026-01-01T00:00:00Z"},
                                 {"type", "agent_message"}};
    home.write("bus_queue.jsonl", line.dump() + "\n");
}

// The agent's answer in bus_queue.jsonl, once the dispatcher has written it.
std::optional<std::string> answer(const TempHome& home, Process& gw) {
    // 1200 rounds with a 50 ms pause give the turn at least 60 seconds. A gateway that has exited
    // ends the wait at once, so a crash shows up as a missing answer instead of a long stall.
    for (int i = 0; i < 1200 && gw.running(); ++i) {
        std::ifstream in(home.path() / "bus_queue.jsonl");
        for (std::string l; std::getline(in, l);) {
            // Parsing without exceptions turns a line caught half written into a value that is no
            // object, which is skipped. Each round reads the file again from the top, so the
            // finished line is found later.
            auto v = nlohmann::json::parse(l, nullptr, false);
            if (v.is_object() && v.value("type", "") == "agent_response" && v.value("in_reply_to", "") == "m-1")
                return v.value("payload", "");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
}

// The fakes directory comes first in PATH, so a program started by name is the fake even where a
// real one is installed. HOME is the temporary home, which keeps the run away from the user's own
// files.
Env gateway_env(const TempHome& home, std::uint16_t port) {
    const std::string path = (vellomar::test::build_dir() / "tests" / "fakes").string() + ":" +
                             (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    return {{"VELLOMAR_PORT", std::to_string(port)}, {"PATH", path}, {"HOME", home.path().string()}};
}

// Counts matches that do not overlap, since the search resumes after the whole needle: "aa" is
// found twice in "aaaa". The needle must not be empty, or the search would never move forward.
std::size_t count(const std::string& text, std::string_view needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

TEST(LocalInferenceProcess, APreferLocalAgentIsAnsweredByTheModelServer) {
    TempHome home;
    vellomar::test::FakeHttpServer server;
    server.on("/v1/chat/completions", vellomar::test::FakeResponse{200, std::string(LOCAL_ANSWER)});
    // The base URL ends in a slash here, unlike in the other tests. The request must still arrive
    // at exactly /v1/chat/completions, because both the canned reply and the filter below go by
    // that path.
    home.write("inference.toml", "enabled = true\n[openai_compat]\nbase_url = \"" + server.base_url() +
                                     "/v1/\"\nmodel = \"server-model\"\napi_key = \"sk-loopback\"\n"
                                     "[router]\nenabled = true\nfast_model = \"router-fast\"\n");
    local_agent(home);
    const auto port = free_port();
    Process gw(home.path(), {"gateway"}, gateway_env(home, port));
    ASSERT_TRUE(healthy(gw, port)) << gw.err();

    EXPECT_EQ(answer(home, gw), "answered by the local model") << gw.err();
    std::vector<vellomar::test::SeenRequest> chats;
    for (auto& r : server.requests())
        if (r.path() == "/v1/chat/completions") chats.push_back(r);
    // Exactly one request: a repeated call would fail here even though the agent's answer looked
    // right.
    ASSERT_EQ(chats.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(chats[0].body)["model"], "router-fast");
    EXPECT_EQ(chats[0].header("authorization"), "Bearer sk-loopback");

    gw.signal(SIGTERM);
    EXPECT_EQ(gw.wait(), 0) << gw.err();
    // Checked after the exit, so what is logged during shutdown is covered too.
    EXPECT_EQ(gw.err().find("sk-loopback"), std::string::npos) << "the key is never logged";
}

TEST(LocalInferenceProcess, ABrokenInferenceFileLeavesOffloadOffAfterOneWarning) {
    TempHome home;
    vellomar::test::FakeHttpServer server;
    // Only the type of "enabled" is wrong, a string where a boolean belongs. The rest names a live
    // server, so the absence of requests at the end shows that no part of the file was used.
    home.write("inference.toml", "enabled = \"yes\"\n[openai_compat]\nbase_url = \"" + server.base_url() + "/v1\"\nmodel = \"m\"\n");
    local_agent(home);
    const auto port = free_port();
    Process gw(home.path(), {"gateway"}, gateway_env(home, port));
    ASSERT_TRUE(healthy(gw, port)) << gw.err();

    // The task must still get an answer, just not from the local server: a bad file turns offload
    // off without losing the turn.
    const auto answered = answer(home, gw);
    ASSERT_TRUE(answered) << gw.err();
    EXPECT_NE(*answered, "answered by the local model");
    gw.signal(SIGTERM);
    EXPECT_EQ(gw.wait(), 0) << gw.err();
    const auto err = gw.err();
    EXPECT_EQ(count(err, "Failed to parse inference.toml"), 1u) << err;
    EXPECT_EQ(count(err, "disabling local offload for this process"), 1u) << err;
    EXPECT_TRUE(server.requests().empty());
}

// A configured server that is there but must not answer the turn: the local server found by the
// inference manager replaces it.
void bystander_server(vellomar::test::FakeHttpServer& server) {
    // Listing models succeeds, so the server looks healthy, while a chat request gets a 500. A
    // turn sent here by mistake therefore cannot produce the expected answer.
    server.on("/v1/models", vellomar::test::FakeResponse{200, R"({"data":[]})"});
    server.on("/v1/chat/completions", vellomar::test::FakeResponse{500, R"({"error":"not me"})"});
}

TEST(LocalInferenceProcess, TheLlamafileOfInferenceTomlAnswersAndEndsWithTheGateway) {
    TempHome home;
    vellomar::test::FakeHttpServer server;
    bystander_server(server);
    const auto llamafile_port = free_port();
    home.write("inference.toml", fmt::format("enabled = true\n[openai_compat]\nbase_url = \"{}/v1\"\nmodel = \"m\"\n"
                                             "[router]\nenabled = true\nfast_model = \"router-fast\"\n"
                                             "[llamafile]\nenabled = true\nport = {}\ndefault_file = \"m.llamafile\"\n"
                                             "extra_args = [\"--host\", \"0.0.0.0\", \"--threads\", \"2\"]\n",
                                             server.base_url(), llamafile_port));
    std::filesystem::create_directories(home.path() / ".vellomar/llamafiles");
    std::filesystem::copy_file(vellomar::test::source_dir() / "tests/fakes/fake_llamafile.py", home.path() / ".vellomar/llamafiles/m.llamafile");
    local_agent(home);
    const auto port = free_port();
    auto env = gateway_env(home, port);
    // The fake appends its arguments and pid here, one JSON line for each start.
    env.emplace_back("FAKE_LLAMAFILE_LOG", (home.path() / "starts.jsonl").string());
    Process gw(home.path(), {"gateway"}, env);
    ASSERT_TRUE(healthy(gw, port)) << gw.err();

    EXPECT_EQ(answer(home, gw), "answered by the llamafile") << gw.err();
    gw.signal(SIGTERM);
    EXPECT_EQ(gw.wait(), 0) << gw.err();
    std::ifstream in(home.path() / "starts.jsonl");
    std::vector<nlohmann::json> starts;
    for (std::string l; std::getline(in, l);) starts.push_back(nlohmann::json::parse(l));
    ASSERT_FALSE(starts.empty()) << gw.err();
    // The -ngl and -c values are not set in the inference.toml above, so this also pins the
    // gateway's defaults.
    EXPECT_EQ(starts[0]["args"], nlohmann::json({"--server", "--host", "127.0.0.1", "--port", std::to_string(llamafile_port), "-ngl", "-1",
                                                 "-c", "4096", "--threads", "2"}));
    // Every recorded start is checked, not just the first, since a restarted llamafile has a pid
    // of its own.
    for (const auto& s : starts) EXPECT_TRUE(vellomar::test::process_gone(s["pid"].get<int>())) << "no llamafile outlives the gateway";
    // Only chat requests are ruled out; a look at the model list is allowed.
    for (const auto& r : server.requests()) EXPECT_NE(r.path(), "/v1/chat/completions");
}

TEST(LocalInferenceProcess, TheFirstHealthyExoEndpointAnswers) {
    TempHome home;
    vellomar::test::FakeHttpServer server, down, node;
    bystander_server(server);
    // Answers 503 on every path, so the first endpoint is reachable but unhealthy.
    down.respond(503, "busy");
    node.on("/v1/models", vellomar::test::FakeResponse{200, R"({"data":[{"id":"qwen3-8b"}]})"});
    node.on("/v1/chat/completions",
            vellomar::test::FakeResponse{200, R"({"choices":[{"message":{"role":"assistant","content":"answered by the exo cluster"}}],"usage":{"prompt_tokens":1,"completion_tokens":2}})"});
    // The fallback is written with a trailing slash, and its requests must still reach /v1/models
    // and /v1/chat/completions on the node.
    home.write("inference.toml", fmt::format("enabled = true\n[openai_compat]\nbase_url = \"{}/v1\"\nmodel = \"m\"\n"
                                             "[router]\nenabled = true\nfast_model = \"router-fast\"\n"
                                             "[exo]\nenabled = true\nendpoint = \"{}\"\nfallback_endpoints = [\"{}/\"]\n",
                                             server.base_url(), down.base_url(), node.base_url()));
    local_agent(home);
    const auto port = free_port();
    Process gw(home.path(), {"gateway"}, gateway_env(home, port));
    ASSERT_TRUE(healthy(gw, port)) << gw.err();

    EXPECT_EQ(answer(home, gw), "answered by the exo cluster") << gw.err();
    gw.signal(SIGTERM);
    EXPECT_EQ(gw.wait(), 0) << gw.err();
    // The probe seen here proves that the main endpoint was tried and passed over, not ignored;
    // the next check proves that the turn itself was never sent to it.
    EXPECT_TRUE(std::ranges::any_of(down.requests(), [](auto& r) { return r.path() == "/v1/models"; }));
    EXPECT_TRUE(std::ranges::none_of(down.requests(), [](auto& r) { return r.path() == "/v1/chat/completions"; }));
    for (const auto& r : server.requests()) EXPECT_NE(r.path(), "/v1/chat/completions");
}

}  // namespace
