// Shared pieces of the heartbeat tests: captured log lines, instants from text, and an agent
// directory with the [proactive] table the test wants.
#pragma once

#include "agent/fixtures.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
#include "gateway_dispatch/dispatch_fixture.hpp"
#include "support/temp_home.hpp"

#include <string>

namespace hbtest {

using namespace vellomar;

// Every line emitted while it lives, debug included.
class Logs : public test::LogLines {
public:
    Logs() { log::set_filter(*log::Filter::parse("debug")); }
    ~Logs() { log::set_filter(log::Filter{}); }
};

inline core::Timestamp at(std::string_view rfc3339) { return *core::parse_rfc3339(rfc3339); }

// agents/<name>/agent.toml with `tables` appended (a [proactive] table, say).
inline void write_agent(const test::TempHome& home, const std::string& name, const std::string& tables = "") {
    home.write("agents/" + name + "/agent.toml", test::agent_toml({.name = name, .extra = tables}));
}

}  // namespace hbtest
