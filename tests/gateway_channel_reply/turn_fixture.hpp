// A reply turn on a temp installation: agents written as agent.toml files, sessions.db, the
// fake `claude` and the shared reply context the channels would hold.
#pragma once

#include "agent/agent_registry.hpp"
#include "core/async.hpp"
#include "agent/fixtures.hpp"
#include "gateway_model/fixture.hpp"
#include "gateway/channel_reply/reply_turn.hpp"
#include "gateway/chat/session.hpp"
#include "gateway/runner/claude_runner.hpp"

namespace vellomar::test {

class TurnFixture : public ReplyFixture {
protected:
    TurnFixture() {
        std::filesystem::create_directories(inst);
    }

    void agent(const AgentSpec& spec) { home.write("inst/agents/" + spec.name + "/agent.toml", agent_toml(spec)); }

    // Built on first use, after the test has written its agents.
    gateway::channel_reply::ReplyContext& context() {
        if (!ctx) {
            auto registry = std::make_shared<agent::AgentRegistry>(inst / "agents");
            EXPECT_TRUE(registry->scan());
            auto opened = gateway::chat::SessionManager::open(inst / "sessions.db");
            EXPECT_TRUE(opened);
            sessions = *opened;
            ctx = std::make_shared<gateway::channel_reply::ReplyContext>(
                gateway::channel_reply::ReplyContext::create(registry, inst, sessions, nullptr, nullptr));
            ctx->run_options = options;
            // Their model calls would mix with the turn's own; the tests of the tasks switch them on.
            if (!after_reply_tasks) ctx->after_reply.reset();
        }
        return *ctx;
    }

    // Waits until the after-reply work queued so far has finished.
    void drain_after_reply() {
        auto tasks = ctx ? ctx->after_reply : nullptr;
        if (!tasks) return;
        auto idle = [tasks]() -> boost::asio::awaitable<void> {
            while (tasks->pending() > 0) co_await core::sleep_for(std::chrono::milliseconds(5), std::stop_token{});
        };
        rt.block_on(idle());
    }

    std::string reply(const std::string& text, const std::string& session = "telegram:123", const std::string& user = "42") {
        context();
        return rt.block_on(gateway::channel_reply::build_reply_with_session(text, session, user, nullptr, ctx));
    }

    std::vector<std::pair<std::string, std::string>> messages(const std::string& session = "telegram:123") {
        context();
        std::vector<std::pair<std::string, std::string>> out;
        for (auto& m : sessions->get_messages(session).value_or(std::vector<gateway::chat::SessionMessage>{}))
            out.emplace_back(m.role, m.content);
        return out;
    }

    std::filesystem::path inst = home / "inst";
    std::shared_ptr<gateway::chat::SessionManager> sessions;
    std::shared_ptr<gateway::channel_reply::ReplyContext> ctx;
    bool after_reply_tasks = false;
};

}  // namespace vellomar::test
