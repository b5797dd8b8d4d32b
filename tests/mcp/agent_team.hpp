// A home with a small team for the agent-tool tests: main (the main agent), lead and ops
// reporting to main, dev and qa reporting to lead. Calls run in process as any of them.
#pragma once

#include "fixture.hpp"

#include <map>
#include <string>

namespace vellomar::mcp::test {

struct AgentSpec {
    std::string role = "specialist";
    std::string reports_to;
    // [permissions] values that differ from the created-agent defaults.
    std::map<std::string, bool> permissions;
    std::string status = "active";
};

// A whole agent.toml as create_agent writes it.
std::string agent_toml(const std::string& name, const AgentSpec& spec = {});

class AgentTeam {
public:
    AgentTeam();

    void add(const std::string& name, const AgentSpec& spec) const;

    struct Answer {
        std::string text;
        bool error = false;
        json result;  // the whole tool result
    };
    // One tools/call as `caller` (the server's default agent).
    Answer call(const std::string& caller, std::string_view tool, json args = json::object()) const;

    vellomar::test::TempHome home;
};

}  // namespace vellomar::mcp::test
