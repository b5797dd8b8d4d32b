// The command-line periphery, each measured whole process beside its floor in this program, the
// two interleaved and their medians compared:
// - `vellomar acp-server` answering 100,000 piped `tasks/send` requests, beside parsing the same
//   envelopes with the JSON-RPC helpers and writing an answer of the same shape for each;
// - `vellomar rl stats` over 100,000 trajectories, beside reading the file and parsing each line
//   with the JSON library alone.
#include "core/subprocess.hpp"
#include "core/time.hpp"
#include "gateway/skill_lifecycle/rl_types.hpp"
#include "net/jsonrpc.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using namespace vellomar;

constexpr int REQUESTS = 100'000;
constexpr int TRAJECTORIES = 100'000;
constexpr int ROUNDS = 5;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

struct BenchHome {
    fs::path dir;
    BenchHome() {
        char templ[] = "/tmp/vellomar-periphery-bench-XXXXXX";
        dir = ::mkdtemp(templ);
    }
    ~BenchHome() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

core::ProcessOutput run(std::vector<std::string> args, const fs::path& home, std::string input = {}) {
    auto command = core::command_for(VELLOMAR_BIN);
    command.args = std::move(args);
    command.set_env("VELLOMAR_HOME", home.string());
    command.set_env("HOME", home.string());
    command.set_env("VELLOMAR_LOG", "error");
    if (!input.empty()) command.input(std::move(input));
    command.time_limit(std::chrono::minutes(5));
    auto r = core::run_process(command);
    if (!r || !r->status.success()) {
        std::fprintf(stderr, "vellomar %s failed\n", command.args.front().c_str());
        std::exit(1);
    }
    return std::move(*r);
}

std::string requests() {
    std::string text;
    for (int i = 0; i < REQUESTS; ++i)
        text += fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"tasks/send","params":{{"message":"hello {}"}}}})", i, i) +
                "\n";
    return text;
}

// What the server does per line minus its task table: parse, read the envelope, build an answer
// of the same shape and write it.
std::size_t floor_acp(const std::string& text) {
    std::string out;
    std::size_t start = 0, answered = 0;
    while (start < text.size()) {
        const auto nl = text.find('\n', start);
        const std::string_view line(text.data() + start, nl - start);
        start = nl + 1;
        auto request = net::parse(line);
        if (!request) continue;
        auto view = net::view(*request);
        const std::string id = fmt::format("a2a_task_{}", answered);
        const std::string answer = fmt::format("ACP response for session {}. Model: default. Agent runner integration pending.", id);
        json task = {{"id", id}, {"context_id", "default"}, {"state", "completed"},
                     {"description", (*request)["params"]["message"]}, {"result", answer},
                     {"created_at", "2026-12-18T00:00:00.000Z"}};
        json result = {{"task", std::move(task)}, {"artifacts", json::array({json{{"content", answer}, {"type", "text"}}})}};
        out += net::dump(net::response(view.id, std::move(result)));
        out += '\n';
        ++answered;
    }
    std::fwrite(out.data(), 1, 0, stdout);  // keeps the text alive to here
    return answered;
}

std::string trajectory_line(int i) {
    gateway::skill_lifecycle::RLTrajectory t;
    t.trajectory_id = fmt::format("t{}", i);
    t.agent_id = fmt::format("agent-{}", i % 10);
    t.model_id = "claude-sonnet";
    t.turns.push_back({gateway::skill_lifecycle::TurnRole::UserMessage, "How do I restart the service?", std::nullopt, 12, false});
    t.turns.push_back({gateway::skill_lifecycle::TurnRole::AgentAction, "Run the restart command, then check the health page.",
                       std::vector<gateway::skill_lifecycle::ToolCallRecord>{}, 24, true});
    t.total_tokens = 36;
    t.outcome_reward = (i % 1000) / 1000.0;
    t.metadata = {{"channel", "\"telegram\""}};
    t.created_at = *core::parse_rfc3339("2026-12-01T00:00:00Z");
    return gateway::skill_lifecycle::to_json_line(t);
}

void report(const char* what, double measured, double floor_s, const char* aim) {
    std::printf("%-44s %9.3f s  floor %9.3f s  ratio %.2fx  (%s)\n", what, measured, floor_s, measured / floor_s, aim);
}

}  // namespace

int main() {
    BenchHome home;
    const auto input = requests();
    {
        std::vector<double> server, bare;
        for (int r = 0; r < ROUNDS; ++r) {
            auto t0 = Clock::now();
            auto answered = run({"acp-server"}, home.dir, input);
            server.push_back(seconds_since(t0));
            if (std::count(answered.stdout_text.begin(), answered.stdout_text.end(), '\n') != REQUESTS) {
                std::fprintf(stderr, "acp-server answered a different number of lines\n");
                return 1;
            }
            t0 = Clock::now();
            if (floor_acp(input) != REQUESTS) return 1;
            bare.push_back(seconds_since(t0));
        }
        const double s = median(server), b = median(bare);
        report("acp-server, 100,000 tasks/send", s, b, "aim: throughput at least 50% of the floor, ratio <= 2.0");
        std::printf("  throughput %.0f%% of the floor\n", 100.0 * b / s);
    }
    {
        {
            std::ofstream out(home.dir / "rl_trajectories.jsonl", std::ios::binary);
            for (int i = 0; i < TRAJECTORIES; ++i) out << trajectory_line(i) << '\n';
        }
        std::vector<double> stats, bare;
        for (int r = 0; r < ROUNDS; ++r) {
            auto t0 = Clock::now();
            auto printed = run({"rl", "stats", "--agent", "agent-3"}, home.dir);
            stats.push_back(seconds_since(t0));
            if (printed.stdout_text.find("Trajectories:   10000") == std::string::npos) {
                std::fprintf(stderr, "unexpected rl stats output: %s\n", printed.stdout_text.c_str());
                return 1;
            }
            t0 = Clock::now();
            std::ifstream in(home.dir / "rl_trajectories.jsonl", std::ios::binary);
            std::string line;
            std::size_t parsed = 0;
            while (std::getline(in, line)) parsed += json::parse(line).is_object();
            bare.push_back(seconds_since(t0));
            if (parsed != TRAJECTORIES) return 1;
        }
        report("rl stats, 100,000 trajectories", median(stats), median(bare), "aim: ratio <= 1.5");
    }
    return 0;
}
