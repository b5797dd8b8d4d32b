// What the redaction methods, the audit pages and the security overview read: the redaction
// manager when [redaction] is enabled and it opened; none otherwise. Set before the state serves.
#pragma once

#include <memory>
#include <string_view>

namespace vellomar::redaction {
class RedactionManager;
}

namespace vellomar::gateway::handlers {

struct RedactionDeps {
    static constexpr std::string_view NAME = "redaction record";
    std::shared_ptr<redaction::RedactionManager> manager;
};

}  // namespace vellomar::gateway::handlers
