#include "cli/commands/status.hpp"

#include "agent/agent_registry.hpp"
#include "agent/contract.hpp"
#include "cli/commands/agent_dir.hpp"
#include "cli_doctor/config_file.hpp"
#include "core/docker_probe.hpp"
#include "cli/home.hpp"
#include "cli/runtime.hpp"
#include "core/fs.hpp"
#include "core/home_lock.hpp"
#include "core/uuid.hpp"
#include "core/runtime.hpp"
#include "net/http_client.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

namespace vellomar::cli::commands {

namespace {

constexpr const char* GATEWAY_RECORD = "gateway.json";
// A gateway that serves answers its /health at once; one that does not within this is not running.
constexpr std::chrono::milliseconds HEALTH_WAIT{2000};

// A `vellomar` program runs as `pid` (one replaced since it started reads "… (deleted)").
bool runs_vellomar(long pid) {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), ec).filename().string();
    if (ec) return false;
    if (exe.ends_with(" (deleted)")) exe.erase(exe.size() - 10);
    return exe == "vellomar";
}

// A gateway bound to every address is reached on loopback.
std::string reach_host(const std::string& bind) {
    if (bind == "0.0.0.0" || bind.empty()) return "127.0.0.1";
    if (bind == "::") return "[::1]";
    return bind.find(':') != std::string::npos ? "[" + bind + "]" : bind;
}

std::optional<net::ClientResponse> fetch_response(const std::string& url) {
    net::HttpClientOptions options;
    options.proxy = net::HttpProxySettings{};
    net::HttpClient client(options);
    net::ClientRequest request("GET", url);
    request.connect_timeout = HEALTH_WAIT;
    request.timeout = HEALTH_WAIT;
    auto answer = runtime(1).block_on(client.request(std::move(request)));
    if (!answer || !answer->ok()) return std::nullopt;
    return std::move(*answer);
}

std::optional<std::string> fetch(const std::string& url) {
    auto answer = fetch_response(url);
    if (!answer) return std::nullopt;
    return std::move(answer->body);
}

// "telegram: connected" for each channel the gateway's metrics list.
std::string channel_states(const std::string& metrics) {
    std::string out;
    constexpr std::string_view PREFIX = "vellomar_channel_connected{channel=\"";
    for (std::size_t at = metrics.find(PREFIX); at != std::string::npos; at = metrics.find(PREFIX, at + 1)) {
        const auto name_at = at + PREFIX.size();
        const auto name_end = metrics.find('"', name_at);
        const auto line_end = metrics.find('\n', name_at);
        if (name_end == std::string::npos || line_end == std::string::npos || name_end > line_end) continue;
        const bool up = metrics[line_end - 1] == '1';
        out += fmt::format("{}{} {}", out.empty() ? "" : ", ", metrics.substr(name_at, name_end - name_at), up ? "connected" : "not connected");
    }
    return out;
}

// Whether a process holds the home's lock, as the kernel answers it: a holder in another pid
// namespace, whose id means nothing here, holds it as well as one in this.
bool home_lock_held(const std::filesystem::path& home) {
    core::UniqueFd fd(::open((home / std::string(core::HOME_LOCK_FILE)).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return false;
    if (::flock(fd.get(), LOCK_SH | LOCK_NB) == 0) {
        ::flock(fd.get(), LOCK_UN);
        return false;
    }
    return errno == EWOULDBLOCK;
}

// A record that no longer names the gateway of this home goes, unless another was written since.
void remove_stale_record(const std::filesystem::path& home, const std::string& text) {
    auto now = core::read_bytes(home / GATEWAY_RECORD, 64 * 1024, core::LastLink::Refuse);
    if (!now || *now != text) return;
    std::error_code ec;
    std::filesystem::remove(home / GATEWAY_RECORD, ec);
}

std::string gateway_lines(const std::filesystem::path& home) {
    const std::string none = "Gateway: not running (start it with `vellomar gateway`)\n";
    auto text = core::read_bytes(home / GATEWAY_RECORD, 64 * 1024, core::LastLink::Refuse);
    if (!text) return none;
    const auto record = nlohmann::json::parse(*text, nullptr, false);
    const long pid = record.is_object() ? record.value("pid", 0L) : 0L;
    const auto bind = record.is_object() ? record.value("bind", std::string()) : std::string();
    const int port = record.is_object() ? record.value("port", 0) : 0;
    const auto instance = record.is_object() ? record.value("instance", std::string()) : std::string();
    // The record is believed only of the gateway that serves this home: the holder of its lock,
    // a `vellomar` program, answering /health as the process the record names.
    const auto holder = core::home_lock_holder(home);
    const auto base = fmt::format("http://{}:{}", reach_host(bind), port);
    const bool serving = [&] {
        if (!holder || holder->pid != pid || !runs_vellomar(pid) || port <= 0 || port > 65535 || instance.empty()) return false;
        const auto health = fetch_response(base + "/health");
        return health && health->header(core::HEALTH_INSTANCE_HEADER) == std::optional<std::string_view>(instance);
    }();
    if (!serving) {
        // The lock's holder is the home's gateway, though it cannot be told apart from here (its
        // process is in another pid namespace, say): its record stays.
        if (home_lock_held(home)) return "Gateway: running, but cannot be reached from here\n";
        remove_stale_record(home, *text);
        return none;
    }
    std::string out = fmt::format("Gateway: running at http://{}:{} (pid {})\n", bind.find(':') != std::string::npos ? "[" + bind + "]" : bind,
                                  port, pid);
    std::string bots;
    if (record.contains("bots") && record["bots"].is_array())
        for (const auto& b : record["bots"])
            if (b.is_string()) bots += fmt::format("{}{}", bots.empty() ? "" : "; ", b.get<std::string>());
    out += fmt::format("Bots:    {}\n", bots.empty() ? "none started" : bots);
    if (auto metrics = fetch(base + "/metrics"))
        if (auto states = channel_states(*metrics); !states.empty()) out += fmt::format("Channels: {}\n", states);
    return out;
}

}  // namespace

void record_running_gateway(const std::filesystem::path& home, const std::string& bind, std::uint16_t port,
                            const std::vector<std::string>& bots) {
    nlohmann::json record = {{"pid", static_cast<long>(::getpid())},
                             {"bind", bind},
                             {"port", port},
                             {"bots", bots},
                             {"instance", core::process_instance_id()}};
    (void)core::atomic_write(home / GATEWAY_RECORD, record.dump());
}

void forget_running_gateway(const std::filesystem::path& home) {
    // Only this process's own record: another gateway of the same home may have written since.
    auto text = core::read_bytes(home / GATEWAY_RECORD, 64 * 1024, core::LastLink::Refuse);
    if (!text) return;
    const auto record = nlohmann::json::parse(*text, nullptr, false);
    if (!record.is_object() || record.value("pid", 0L) != static_cast<long>(::getpid())) return;
    std::error_code ec;
    std::filesystem::remove(home / GATEWAY_RECORD, ec);
}

CommandResult status(const Cli&) {
    const auto home = vellomar_home();
    std::string out = "Vellomar Status\n" + std::string(40, '=') + "\n";
    out += fmt::format("Home:    {}\n", home.string());
    const auto config = cli_doctor::inspect_config_file(home);
    switch (config.kind) {
        case cli_doctor::ConfigFileState::Kind::Missing: out += "Config:  not found\n"; break;
        case cli_doctor::ConfigFileState::Kind::Unreadable: out += fmt::format("Config:  unreadable ({})\n", config.detail); break;
        case cli_doctor::ConfigFileState::Kind::Invalid: out += fmt::format("Config:  does not parse ({})\n", config.detail); break;
        case cli_doctor::ConfigFileState::Kind::Valid: out += "Config:  found\n"; break;
    }

    agent::AgentRegistry registry(home / "agents");
    if (registry.scan()) {
        const auto survey = survey_agents(registry);
        std::string broken;
        for (const auto& b : survey.broken) broken += (broken.empty() ? " (broken: " : ", ") + b.dir.filename().string();
        out += fmt::format("Agents:  {}{}\n", survey.agents.size(), broken.empty() ? "" : broken + ")");
        std::string unbound;
        for (const auto* a : survey.agents)
            if (auto problem = agent::contract_problem(a->dir)) unbound += fmt::format("{}{} ({})", unbound.empty() ? "" : ", ", a->dir_name(), *problem);
        if (!unbound.empty()) out += fmt::format("Contracts: not in force for {}\n", unbound);
    } else {
        out += "Agents:  0\n";
    }

    if (auto docker = core::docker_connect_with_local_defaults(); !docker) {
        out += fmt::format("Docker:  not available ({})\n", docker.error());
    } else if (auto ping = core::docker_ping(*docker); !ping) {
        out += fmt::format("Docker:  not reachable ({})\n", ping.error());
    } else {
        out += "Docker:  connected\n";
    }
    out += gateway_lines(home);
    std::fputs(out.c_str(), stdout);
    return {};
}

}  // namespace vellomar::cli::commands
