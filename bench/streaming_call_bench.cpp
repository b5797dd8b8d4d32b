// What one streamed `claude` turn costs on our side, measured against the fake `claude` (built
// beside this program) and set beside the fake's own run time: a child spawned directly whose
// output is read and thrown away. Two streams: a short turn (a tool use, a text, a result) and a
// 1 MB stream of assistant text events. Each stream opens with a tool use; first_event_us is the time from the
// call to the first streamed event reaching us (the tool status line). Every call writes a 10 KB
// system prompt to its owner-only temporary file, as a real turn does.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "agent/streaming_call.hpp"
#include "core/runtime.hpp"
#include "core/log.hpp"

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const std::string FAKE = FAKE_CLAUDE_BIN;

struct Streams {
    fs::path dir, small, large;
    Streams() {
        dir = fs::temp_directory_path() / ("vellomar-stream-bench-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        small = dir / "small.jsonl";
        large = dir / "large.jsonl";
        std::ofstream(small)
            << R"({"type":"system","subtype":"init","session_id":"s"})" "\n"
            << R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Read","input":{"file_path":"SOUL.md"}}]}})" "\n"
            << R"({"type":"assistant","message":{"content":[{"type":"text","text":"Here is the answer."}],"usage":{"input_tokens":1200,"output_tokens":80}}})" "\n"
            << R"({"type":"result","is_error":false,"result":"Here is the answer.","usage":{"input_tokens":1200,"output_tokens":80}})" "\n";
        // 5,000 events of about 210 bytes: 1 MB.
        const std::string text(150, 'w');
        std::ofstream(large) << R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Bash","input":{"command":"ls"}}]}})" "\n"
                             << "#repeat 5000\n"
                             << R"({"type":"assistant","message":{"content":[{"type":"text","text":")" << text << R"("}]}})" "\n"
                             << R"({"type":"result","is_error":false,"result":"done","usage":{"input_tokens":1,"output_tokens":1}})" "\n";
    }
    ~Streams() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

const Streams& streams() {
    static Streams s;
    return s;
}

// The fake alone: spawn, read standard output to its end, reap.
void run_fake_directly() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    std::vector<char*> argv = {const_cast<char*>(FAKE.c_str()), const_cast<char*>("-p"), nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, FAKE.c_str(), &actions, nullptr, argv.data(), environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    char buf[65536];
    while (::read(fds[0], buf, sizeof buf) > 0) {
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

void use_stream(const fs::path& p) { ::setenv("FAKE_CLAUDE_STREAM", p.c_str(), 1); }

void BM_FakeAlone(benchmark::State& state, const fs::path& stream) {
    use_stream(stream);
    for (auto _ : state) run_fake_directly();
}

void BM_StreamingCall(benchmark::State& state, const fs::path& stream) {
    using namespace vellomar;
    log::set_filter(log::Filter{.default_level = log::Level::Off});
    use_stream(stream);
    const std::string prompt(10'000, 'p');
    agent::AccountEnv account;
    account.account_id = "bench";
    account.env = {{"ANTHROPIC_API_KEY", "sk-bench"}};
    core::CapabilitiesConfig caps;
    Clock::time_point start, first;
    agent::StreamingOptions options;
    options.locate_claude = [] { return std::optional<std::string>(FAKE); };
    options.status = [&](std::string_view) {
        if (first == Clock::time_point{}) first = Clock::now();
    };
    double first_total_us = 0;
    vellomar::core::Runtime rt(1);
    for (auto _ : state) {
        first = {};
        start = Clock::now();
        auto run = rt.block_on(agent::call_claude_streaming(prompt, "hello", "model", caps, account, options));
        if (!run) state.SkipWithError(run.error().text.c_str());
        first_total_us += std::chrono::duration<double, std::micro>(first - start).count();
    }
    state.counters["first_event_us"] = first_total_us / static_cast<double>(state.iterations());
}

}  // namespace

BENCHMARK_CAPTURE(BM_FakeAlone, short_turn, streams().small)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_StreamingCall, short_turn, streams().small)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_FakeAlone, stream_1mb, streams().large)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_StreamingCall, stream_1mb, streams().large)->Unit(benchmark::kMicrosecond)->UseRealTime();

BENCHMARK_MAIN();
