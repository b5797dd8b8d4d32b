// What the reply-turn benchmarks' installations share: a circuit breaker that never trips, the
// fake `claude`'s one-answer stream and its environment, and a reply context pointed at the fake.
#pragma once

#include "agent_home.hpp"

#include "gateway/channel_reply/reply_turn.hpp"
#include "gateway/runner/runner_context.hpp"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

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

}  // namespace bench_home
