/*
 * Derives two deny lists from the record, the second by filtering the first, so a change to the
 * first reaches both.
 */
#include "core/agent_config/capabilities_config.hpp"

#include <algorithm>

namespace vellomar::core {

std::vector<std::string> CapabilitiesConfig::disallowed_tools() const {
    std::vector<std::string> tools = denied_tools;
    if (!computer_use) tools.emplace_back("computer");
    std::stable_sort(tools.begin(), tools.end());
    // unique drops only neighbouring repeats, so it relies on the sort above.
    tools.erase(std::unique(tools.begin(), tools.end()), tools.end());
    return tools;
}

std::vector<std::string> CapabilitiesConfig::denied_program_tools() const {
    auto tools = disallowed_tools();
    // Also removes a "computer" that denied_tools itself lists.
    std::erase(tools, std::string("computer"));
    return tools;
}

}  // namespace vellomar::core
