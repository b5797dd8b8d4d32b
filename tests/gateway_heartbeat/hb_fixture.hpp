// Shared pieces of the heartbeat tests: captured log lines, instants from text, and an agent
// directory with the [proactive] table the test wants.
#pragma once

#include "agent/fixtures.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
#include "support/temp_home.hpp"

#include <mutex>
#include <string>
#include <vector>

namespace hbtest {

using namespace vellomar;

// Every line emitted while it lives, debug included.
class Logs {
public:
    Logs() {
        log::set_filter(*log::Filter::parse("debug"));
        id_ = log::add_tap([this](log::Level, std::string_view, std::string_view line) {
            std::lock_guard lock(mu_);
            lines_.emplace_back(line);
        });
    }
    ~Logs() {
        log::remove_tap(id_);
        log::set_filter(log::Filter{});
    }
    std::size_t count(std::string_view needle) const {
        std::lock_guard lock(mu_);
        std::size_t n = 0;
        for (const auto& l : lines_)
            if (l.find(needle) != std::string::npos) ++n;
        return n;
    }
    std::vector<std::string> matching(std::string_view needle) const {
        std::lock_guard lock(mu_);
        std::vector<std::string> out;
        for (const auto& l : lines_)
            if (l.find(needle) != std::string::npos) out.push_back(l);
        return out;
    }

private:
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
    int id_ = 0;
};

inline core::Timestamp at(std::string_view rfc3339) { return *core::parse_rfc3339(rfc3339); }

// agents/<name>/agent.toml with `tables` appended (a [proactive] table, say).
inline void write_agent(const test::TempHome& home, const std::string& name, const std::string& tables = "") {
    home.write("agents/" + name + "/agent.toml", test::agent_toml({.name = name, .extra = tables}));
}

}  // namespace hbtest
