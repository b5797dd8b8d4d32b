// The fake `claude` around the reply runs: its log of runs, stream files, a runtime and the
// runner state the runs are handed (no `claude` to ask about a login).
#pragma once

#include "agent/claude_fake.hpp"
#include "core/runtime.hpp"
#include "gateway/model/cli_call.hpp"
#include "gateway/runner/runner_context.hpp"
#include "support/runs_at_once.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/co_spawn.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>
#include <sstream>
#include <stop_token>
#include <thread>
#include <vector>

namespace vellomar::test {

// One account as the rotator shows it; a test failure when the rotator holds no such id.
inline agent::AccountStatus account_status(agent::AccountRotator& rotator, const std::string& id) {
    for (auto& s : rotator.status())
        if (s.id == id) return s;
    ADD_FAILURE() << id;
    return {};
}

// What run_all_then_stop gave back: every call ended by the stop, as stopped.
template <class Result>
void expect_all_stopped(const std::vector<Result>& ended) {
    for (const auto& r : ended) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, "claude CLI run stopped");
        EXPECT_EQ(r.error().outcome, agent::CallOutcome::Stopped);
    }
}

class ReplyFixture : public ::testing::Test {
protected:
    ReplyFixture() {
        env.set("FAKE_CLAUDE_LOG", (home / "claude.log").string());
        env.unset("VELLOMAR_STREAM_DEBUG");
        for (auto name : {"VELLOMAR_SESSION_ID", "VELLOMAR_TURN_ID", "VELLOMAR_REPLY_CHANNEL"}) env.unset(name);
        options.locate_claude = fake_claude();
        options.temp_dir = home / "tmp";
        options.vellomar_bin = [] { return std::filesystem::path("/usr/bin/vellomar"); };
        options.runner = &runner;
        std::filesystem::create_directories(home / "tmp");
    }

    void stream(const std::string& content, int exit_code = 0) {
        home.write("stream.jsonl", content);
        env.set("FAKE_CLAUDE_STREAM", (home / "stream.jsonl").string());
        env.set("FAKE_CLAUDE_EXIT", std::to_string(exit_code));
    }
    std::vector<nlohmann::json> runs() const {
        std::vector<nlohmann::json> out;
        if (!std::filesystem::exists(home / "claude.log")) return out;
        std::istringstream in(home.read("claude.log"));
        for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
        return out;
    }
    nlohmann::json last_run() const {
        auto all = runs();
        EXPECT_FALSE(all.empty());
        return all.empty() ? nlohmann::json::object() : all.back();
    }
    std::vector<std::string> argv() const { return last_run()["argv"].get<std::vector<std::string>>(); }
    bool temp_dir_empty() const { return std::filesystem::is_empty(home / "tmp"); }

    gateway::model::TextResult fresh(std::string prompt, std::string system_prompt = "", gateway::model::EnvMap extra = {},
                                             gateway::model::TurnContext ctx = {},
                                             std::optional<std::filesystem::path> agent_dir = std::nullopt,
                                             gateway::model::ProgressCallback progress = nullptr) {
        auto reply = rt.block_on(gateway::model::spawn_claude_cli_with_env(gateway::model::ModelRequest{.agent_dir = agent_dir,
                                                                                     .prompt = std::move(prompt),
                                                                                     .model = "m",
                                                                                     .system_prompt = std::move(system_prompt),
                                                                                     .home = home.path(),
                                                                                     .account_env = std::move(extra),
                                                                                     .ctx = std::move(ctx),
                                                                                     .options = options,
                                                                                     .progress = progress}));
        if (!reply) return std::unexpected(std::move(reply.error()));
        return std::move(reply->text);
    }

    gateway::model::TextResult lightweight(std::string prompt) {
        return rt.block_on(gateway::model::call_claude_cli_lightweight(
            gateway::model::ModelRequest{.prompt = std::move(prompt), .model = "claude-haiku-4-5", .home = home.path(), .options = options}));
    }

    static std::string line(const nlohmann::json& j) { return j.dump() + "\n"; }
    static std::string result(const std::string& text, std::optional<nlohmann::json> usage = std::nullopt) {
        nlohmann::json j = {{"type", "result"}, {"subtype", "success"}, {"result", text}};
        if (usage) j["usage"] = *usage;
        return line(j);
    }
    static std::string error_result(const std::string& text) {
        return line({{"type", "result"}, {"is_error", true}, {"result", text}});
    }

    ScopedEnv env;
    TempHome home;
    gateway::runner::RunnerContext runner{gateway::runner::RunnerOptions{.rotator_hooks = {{}, no_claude()}}};
    gateway::model::CallOptions options;
    core::Runtime rt{2};
};

}  // namespace vellomar::test
