// Small builders for agent-library tests: a complete agent.toml with the few fields the tests
// vary, and a switch that lets information lines through the log filter.
#pragma once

#include "support/log_level.hpp"
#include "core/log.hpp"

#include <fmt/core.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace vellomar::test {

struct AgentSpec {
    std::string name;
    std::string role = "specialist";
    std::string trigger;
    std::vector<std::string> allowed_channels;
    std::string status = "active";
    std::string extra;  // appended tables
};

inline std::string agent_toml(const AgentSpec& s) {
    std::string channels;
    for (const auto& c : s.allowed_channels) channels += fmt::format("{}\"{}\"", channels.empty() ? "" : ", ", c);
    return fmt::format(R"([agent]
name = "{}"
display_name = "{}"
role = "{}"
status = "{}"
trigger = "{}"
reports_to = ""
icon = ""
[model]
preferred = "p"
fallback = "f"
account_pool = []
[container]
timeout_ms = 1000
max_concurrent = 1
readonly_project = false
additional_mounts = []
[heartbeat]
enabled = false
interval_seconds = 60
max_concurrent_runs = 1
cron = ""
[budget]
monthly_limit_cents = 100
warn_threshold_percent = 80
hard_stop = false
[permissions]
can_create_agents = false
can_send_cross_agent = false
can_modify_own_skills = false
can_modify_own_soul = false
can_schedule_tasks = false
allowed_channels = [{}]
[evolution]
skill_auto_activate = false
skill_security_scan = true
{})",
                       s.name, s.name, s.role, s.status, s.trigger, channels, s.extra);
}

// One bad entry "b" set between two good ones, "a" and "c", for the scans that must name it in a
// warning and go on with the rest.
struct BadEntry {
    std::string what;
    std::function<void(const std::filesystem::path& dir)> make;  // builds "b" below dir
    std::string warning;  // "{}" stands for dir
    bool loads = false;   // "b" itself still loads, without its bad file

    std::string warning_in(const std::filesystem::path& dir) const {
        std::string out = warning;
        if (auto at = out.find("{}"); at != std::string::npos) out.replace(at, 2, dir.string());
        return out;
    }
};

// Permission bits do not bind root, so cases built on them only run for other users.
inline bool permissions_bind() { return ::geteuid() != 0; }

inline void write_file(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
}
inline void make_fifo(const std::filesystem::path& p) {
    std::filesystem::create_directories(p.parent_path());
    ::mkfifo(p.c_str(), 0600);
}
inline void make_link(const std::filesystem::path& target, const std::filesystem::path& p) {
    std::filesystem::create_directories(p.parent_path());
    std::filesystem::create_symlink(target, p);
}
// Gives a locked directory its permissions back, so the temp home can be removed.
inline void unlock(const std::filesystem::path& p) {
    std::error_code ignored;
    std::filesystem::permissions(p, std::filesystem::perms::owner_all, ignored);
}

}  // namespace vellomar::test
