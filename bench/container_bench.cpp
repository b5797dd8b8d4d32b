// A sandbox run of an instant command (the engine ping the dispatcher sends first, then the run:
// secret files, create, start, wait, logs; its removal comes after the answer) on a private
// Podman service, beside the same six Engine API requests sent bare on its socket; and
// `podman run --rm` of the same container.
#include "container/model_relay.hpp"
#include "container/one_shot.hpp"
#include "container/sandbox.hpp"
#include "core/docker_probe.hpp"
#include "core/runtime.hpp"
#include "side_by_side.hpp"
#include "support/podman.hpp"

#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <stdexcept>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using vellomar::test::PodmanService;

PodmanService& service() {
    static std::string why;
    static PodmanService* svc = [] {
        auto* s = PodmanService::shared(why);
        if (!s || !s->import_agent_image()) throw std::runtime_error("no Podman service: " + why);
        return s;
    }();
    return *svc;
}

// One request on a new connection, read to the end; the status code and the raw answer.
std::pair<int, std::string> bare(const std::filesystem::path& socket, const std::string& method, const std::string& target,
                                 const std::string& body = {}) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect failed");
    std::string req = method + " /v1.47" + target + " HTTP/1.1\r\nHost: docker\r\nConnection: close\r\n";
    if (!body.empty()) req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    for (std::size_t at = 0; at < req.size();) at += static_cast<std::size_t>(::send(fd, req.data() + at, req.size() - at, MSG_NOSIGNAL));
    std::string answer;
    char buf[16384];
    for (;;) {
        const auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        answer.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return {answer.size() > 12 ? std::stoi(answer.substr(9, 3)) : 0, answer};
}

struct Fixture {
    std::filesystem::path dir = service().dir() / "bench";
    std::filesystem::path agent = dir / "agent", secrets = dir / "secrets";
    Fixture() {
        std::filesystem::create_directories(agent);
        std::filesystem::create_directories(secrets);
        std::ofstream(secrets / "system_prompt") << "# Soul\nbench";
    }
};

void bare_run(const Fixture& f, int round) {
    const auto& sock = service().socket();
    vellomar::container::SandboxSpec spec;
    spec.agent_dir = f.agent;
    spec.system_prompt_file = f.secrets / "system_prompt";
    spec.command = vellomar::container::sandbox_command("m", {});
    if (bare(sock, "GET", "/_ping").first != 200) throw std::runtime_error("ping failed");
    auto [status, answer] = bare(sock, "POST", "/containers/create?name=bare-" + std::to_string(round),
                                 vellomar::container::sandbox_create_body(spec));
    const auto at = answer.find("\"Id\":\"");
    if (status != 201 || at == std::string::npos) throw std::runtime_error("bare create failed: " + answer);
    const auto id = answer.substr(at + 6, 64);
    bare(sock, "POST", "/containers/" + id + "/start");
    bare(sock, "POST", "/containers/" + id + "/wait?condition=not-running");
    bare(sock, "GET", "/containers/" + id + "/logs?follow=false&stdout=true&stderr=true&since=0&until=0&timestamps=false&tail=");
    bare(sock, "DELETE", "/containers/" + id + "?v=false&force=true&link=false");
}

void BM_SandboxRunBesideBareRequests(benchmark::State& state) {
    Fixture f;
    vellomar::core::Runtime rt{2};
    bench_pair::Pairs pairs;
    int round = 0;
    for (auto _ : state) {
        pairs.round(
            [&] {
                // The dispatcher's probe before each sandboxed run.
                auto engine = vellomar::core::docker_connect_with_local_defaults();
                if (!engine || !vellomar::core::docker_ping(*engine, std::chrono::seconds(2))) throw std::runtime_error("no ping");
                auto got = rt.block_on(vellomar::container::run_sandboxed_with_env(f.agent, "run:true", "m", "# Soul\nbench", "sk-bench", {}, {},
                                                                                 false, std::chrono::seconds(60)));
                if (!got || got->exit_code != 0) throw std::runtime_error("sandbox run failed");
            },
            [&] { bare_run(f, ++round); });
        // The run answered before its container went: its removal does not run into the next pair.
        vellomar::container::wait_for_removals();
    }
    pairs.report(state, "sandbox_run", "bare_requests", 1.15);
}
BENCHMARK(BM_SandboxRunBesideBareRequests)->Iterations(31)->Unit(benchmark::kMillisecond)->UseRealTime();

// The command-line way, for scale: the same limits, mounts and command through `podman run --rm`.
void BM_PodmanRunRm(benchmark::State& state) {
    Fixture f;
    std::vector<double> times;
    for (auto _ : state) {
        times.push_back(bench_pair::micros([&] {
            auto ran = service().podman({"run", "--rm", "--network", "none", "--memory", "536870912", "--pids-limit", "256",
                                         "--security-opt", "no-new-privileges", "--read-only", "--tmpfs",
                                         "/workspace:rw,noexec,nosuid,size=256m", "-w", "/workspace", "-v",
                                         f.agent.string() + ":/agent:ro", "-v",
                                         (f.secrets / "system_prompt").string() + ":/run/secrets/system_prompt:ro", "-e",
                                         "ANTHROPIC_API_KEY=" + std::string(vellomar::container::SANDBOX_KEY_STAND_IN), "vellomar-agent:latest",
                                         "claude", "-p", "--model", "m",
                                         "--", "run:true"});
            if (ran.exit_code != 0) throw std::runtime_error("podman run failed: " + ran.output);
        }));
    }
    state.counters["podman_run_rm_us"] = bench_pair::median(times);
}
BENCHMARK(BM_PodmanRunRm)->Iterations(7)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
