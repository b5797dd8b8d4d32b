// The web chat of a running gateway with the real `claude`: a turn stopped while the model is
// still working, then Resume and a message at once, as a user presses them. The message is
// answered (after the stopped turn has ended, however long its end takes), and nothing asks the
// user to send it again: on the print route of one agent and the pooled interactive session of
// another. As root the print route runs with IS_SANDBOX=1 (it skips permissions); the pooled
// session never does.
#include "real_claude/real_claude.hpp"

#include "gateway_assembly/gateway_process.hpp"
#include "security/config_crypto.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <fstream>
#include <mutex>

namespace vellomar::test::real {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testnet::WsClient;
using testnet::WsMessage;

// The model's answer to a request, kept back until the test lets it go: a model still working
// when the user presses Stop.
class HeldAnswer {
public:
    StreamScript around(StreamScript script) {
        script.before_answer = [this](const SeenRequest&) {
            std::unique_lock lock(mu_);
            asked_ = true;
            cv_.notify_all();
            // Bounded only so a failed test cannot keep the fake's connection for ever.
            cv_.wait_for(lock, 300s, [this] { return let_go_; });
        };
        return script;
    }
    bool asked() {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, 300s, [this] { return asked_; });
    }
    void let_go() {
        std::lock_guard lock(mu_);
        let_go_ = true;
        cv_.notify_all();
    }
    ~HeldAnswer() { let_go(); }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool asked_ = false, let_go_ = false;
};

json frame(WsClient& c) {
    auto m = c.read_text();
    EXPECT_EQ(m.kind, WsMessage::Text) << m.data;
    return m.kind == WsMessage::Text ? json::parse(m.data, nullptr, false) : json::object();
}

// The next frame that is not a progress report; one that does not come in the limit is none.
json answer(WsClient& c, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        auto f = frame(c);
        if (f.value("type", "") != "progress") return f;
    }
    return json::object();
}

std::string user_message(const std::string& text, const std::string& session, const std::string& agent) {
    return json{{"type", "user_message"}, {"content", text}, {"session_id", session}, {"agent", agent}}.dump();
}

class RealWebChatResume : public ::testing::Test {
protected:
    void SetUp() override {
        onboard(home_.path());
        // A user who has run `claude` once, for the interactive session.
        home_.write(".claude.json", R"({"hasCompletedOnboarding": true})");
        auto nimo = read_text(home_.path() / "agents/nimo/agent.toml");
        for (auto [from, to] : {std::pair<std::string, std::string>{"\"nimo\"", "\"ada\""}, {"\"Nimo\"", "\"Ada\""},
                                {"\"@Nimo\"", "\"@Ada\""}, {"role = \"main\"", "role = \"worker\""}})
            nimo.replace(nimo.find(from), from.size(), to);
        home_.write("agents/ada/agent.toml", nimo + "\n[runtime]\npty_pool_enabled = true\n");
        // One subscription login: the pooled session of `ada` runs on it, and so does nimo's print run.
        const auto sealed = security::encrypt_value("sk-ant-oat01-webchat-resume", home_.path());
        ASSERT_TRUE(sealed);
        std::ofstream(home_.path() / "config.toml", std::ios::app)
            << fmt::format("\n[[accounts]]\nid = \"main\"\ntype = \"oauth\"\noauth_token_enc = \"{}\"\n", *sealed);
        port_ = gatest::free_port();
        gatest::Env env;
        for (const auto& [k, v] : vellomar_env(home_.path(), "")) env.emplace_back(k, v);
        env.emplace_back("ANTHROPIC_API_KEY", std::nullopt);
        // The route each turn takes is an info line.
        env.emplace_back("VELLOMAR_LOG", "info");
        env.emplace_back("VELLOMAR_PORT", std::to_string(port_));
        gateway_ = std::make_unique<gatest::Process>(home_.path(), std::vector<std::string>{"gateway"}, env);
        ASSERT_TRUE(gatest::healthy(*gateway_, port_)) << gateway_->err();
    }
    void TearDown() override {
        if (!gateway_) return;
        gateway_->signal(SIGTERM);
        EXPECT_EQ(gateway_->wait(), 0) << gateway_->err();
    }

    // Stop while the model works, then Resume and the next message without waiting in between.
    void stop_resume_and_ask(const std::string& agent, const std::string& marker) {
        HeldAnswer held;
        // First: the next message's conversation may hold the stopped one too (earlier rules win).
        model_fake().when("[" + marker + "-next]", StreamScript::say("Answered after the resume."));
        model_fake().when("[" + marker + "-slow]", held.around(StreamScript::say("Too late.")));
        WsClient chat;
        ASSERT_EQ(chat.connect(port_, "/ws/chat"), 101);
        const auto info = frame(chat);
        ASSERT_EQ(info.value("type", ""), "session_info") << info;
        const std::string session = info["session_id"];

        chat.send(user_message("[" + marker + "-slow] take your time", session, agent));
        ASSERT_TRUE(held.asked()) << gateway_->err();
        chat.send(user_message("!STOP", session, agent));
        chat.send(user_message("!RESUME", session, agent));
        chat.send(user_message("[" + marker + "-next] and now?", session, agent));
        held.let_go();

        const auto stopped = answer(chat, 120s);
        EXPECT_EQ(stopped.value("halted", false), true) << stopped;
        const auto resumed = answer(chat, 120s);
        EXPECT_EQ(resumed.value("content", ""), "✅ Agent resumed. Normal operation restored.") << resumed;
        EXPECT_EQ(resumed.value("halted", true), false) << resumed;
        const auto next = answer(chat, 300s);
        EXPECT_EQ(next.value("type", ""), "assistant_done") << next << gateway_->err();
        EXPECT_EQ(next.value("content", ""), "Answered after the resume.") << next << gateway_->err();
    }

    TempHome home_;
    std::uint16_t port_ = 0;
    std::unique_ptr<gatest::Process> gateway_;
};

TEST_F(RealWebChatResume, AMessageRightAfterStopAndResumeIsAnsweredOnBothRoutes) {
    stop_resume_and_ask("nimo", "wc-print");
    stop_resume_and_ask("ada", "wc-pooled");
    EXPECT_NE(gateway_->err().find("routing through PTY pool"), std::string::npos) << "ada answered on the pooled route";
}

}  // namespace
}  // namespace vellomar::test::real
