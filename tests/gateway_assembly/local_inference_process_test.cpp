// A task spawned for an agent that prefers local models is answered by the OpenAI-compatible
// server that inference.toml names; a broken inference.toml leaves offload off after one warning.
#include "agent/fixtures.hpp"
#include "fakes/fake_http_server.hpp"
#include "gateway_assembly/gateway_process.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>

namespace {

using namespace gatest;
using vellomar::test::TempHome;

constexpr std::string_view LOCAL_ANSWER =
    R"({"choices":[{"message":{"role":"assistant","content":"answered by the local model"}}],"usage":{"prompt_tokens":5,"completion_tokens":6}})";

void local_agent(const TempHome& home) {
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
    for (int i = 0; i < 1200 && gw.running(); ++i) {
        std::ifstream in(home.path() / "bus_queue.jsonl");
        for (std::string l; std::getline(in, l);) {
            auto v = nlohmann::json::parse(l, nullptr, false);
            if (v.is_object() && v.value("type", "") == "agent_response" && v.value("in_reply_to", "") == "m-1")
                return v.value("payload", "");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
}

Env gateway_env(const TempHome& home, std::uint16_t port) {
    const std::string path = (vellomar::test::build_dir() / "tests" / "fakes").string() + ":" +
                             (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    return {{"VELLOMAR_PORT", std::to_string(port)}, {"PATH", path}, {"HOME", home.path().string()}};
}

std::size_t count(const std::string& text, std::string_view needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

TEST(LocalInferenceProcess, APreferLocalAgentIsAnsweredByTheModelServer) {
    TempHome home;
    vellomar::test::FakeHttpServer server;
    server.on("/v1/chat/completions", vellomar::test::FakeResponse{200, std::string(LOCAL_ANSWER)});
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
    ASSERT_EQ(chats.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(chats[0].body)["model"], "router-fast");
    EXPECT_EQ(chats[0].header("authorization"), "Bearer sk-loopback");

    gw.signal(SIGTERM);
    EXPECT_EQ(gw.wait(), 0) << gw.err();
    EXPECT_EQ(gw.err().find("sk-loopback"), std::string::npos) << "the key is never logged";
}

TEST(LocalInferenceProcess, ABrokenInferenceFileLeavesOffloadOffAfterOneWarning) {
    TempHome home;
    vellomar::test::FakeHttpServer server;
    home.write("inference.toml", "enabled = \"yes\"\n[openai_compat]\nbase_url = \"" + server.base_url() + "/v1\"\nmodel = \"m\"\n");
    local_agent(home);
    const auto port = free_port();
    Process gw(home.path(), {"gateway"}, gateway_env(home, port));
    ASSERT_TRUE(healthy(gw, port)) << gw.err();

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

}  // namespace
