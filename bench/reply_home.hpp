// What the reply-turn benchmarks' installations share: a circuit breaker that never trips, the
// fake `claude`'s one-answer stream and its environment, and a reply context pointed at the fake.
#pragma once

#include "agent_home.hpp"

#include "gateway/channel_reply/reply_turn.hpp"
#include "gateway/chat/session.hpp"
#include "gateway/runner/runner_context.hpp"

#include <fmt/core.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <unistd.h>

namespace bench_home {

// The answer every turn gets from the fake.
inline const std::string REPLY_ANSWER = "Here is the answer.";

inline void write_fake_answer(const fs::path& home) {
    // Generous breaker limits: many turns a second in one chat is the point here.
    write(home / "KILLSWITCH.toml", "[circuit_breaker]\nfrequency_max_replies = 100000000\nsimilarity_threshold = 1.0\n");
    write(home / "stream.jsonl",
          R"({"type":"system","subtype":"init","session_id":"s"})" "\n"
          R"({"type":"result","subtype":"success","is_error":false,"result":"Here is the answer.","usage":{"input_tokens":1200,"output_tokens":80}})" "\n");
    ::setenv("FAKE_CLAUDE_STREAM", (home / "stream.jsonl").c_str(), 1);
    ::unsetenv("FAKE_CLAUDE_ACCOUNTS");
    ::unsetenv("FAKE_CLAUDE_LOG");
    ::unsetenv("ANTHROPIC_API_KEY");
}

inline void run_with_fake(vellomar::gateway::channel_reply::ReplyContext& ctx, const std::string& fake, const fs::path& home,
                          vellomar::gateway::runner::RunnerContext& runner) {
    ctx.run_options.locate_claude = [fake] { return std::optional<std::string>(fake); };
    ctx.run_options.temp_dir = home / "tmp";
    ctx.run_options.runner = &runner;
    fs::create_directories(home / "tmp");
}

// A benchmark's installation: a home of its own under VELLOMAR_BENCH_DIR (else the temporary
// folder), removed with it, and the reply context, sessions and runner that its turns go through.
struct ReplyInstallation {
    fs::path home;
    std::shared_ptr<vellomar::gateway::channel_reply::ReplyContext> ctx;
    std::shared_ptr<vellomar::gateway::chat::SessionManager> sessions;
    vellomar::gateway::runner::RunnerContext runner{
        vellomar::gateway::runner::RunnerOptions{.rotator_hooks = {{}, [] { return std::optional<std::string>(); }}}};

    explicit ReplyInstallation(std::string_view name) {
        const char* parent = std::getenv("VELLOMAR_BENCH_DIR");
        home = fs::path(parent ? parent : fs::temp_directory_path().c_str()) / fmt::format("{}-{}", name, ::getpid());
    }
    ~ReplyInstallation() {
        std::error_code ec;
        fs::remove_all(home, ec);
    }
    ReplyInstallation(const ReplyInstallation&) = delete;
    ReplyInstallation& operator=(const ReplyInstallation&) = delete;
};

}  // namespace bench_home
