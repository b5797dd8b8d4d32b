// What a streamed model call reports while it works: a tool it uses, or that it is still working.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vellomar::agent {

struct ProgressEvent {
    enum class Kind { ToolUse, StillWorking };
    Kind kind = Kind::StillWorking;
    std::string tool_name;              // ToolUse only
    std::optional<std::string> detail;  // ToolUse only

    static ProgressEvent tool_use(std::string name, std::optional<std::string> detail);
    static ProgressEvent still_working() { return {}; }
    // "⏳ 正在讀取 /path…", "⏳ 仍在處理中…".
    std::string to_display() const;
    bool operator==(const ProgressEvent&) const = default;
};

// Called on the task that reads the stream, once per event; it must return at once.
using ProgressCallback = std::shared_ptr<const std::function<void(ProgressEvent)>>;

}  // namespace vellomar::agent
