// The seam between the dispatch and the tool families: what a handler receives (ToolContext, the
// declared arguments in ToolArgs) and what it gives back (ToolResult). A family is one file of
// plain functions `ToolResult (ToolContext&, const ToolArgs&)` under src/mcp/tools/ plus its rows
// in the catalogue; nothing of the dispatch is repeated in it.
#pragma once

#include "core/agent_id.hpp"
#include "core/error.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <stop_token>
#include <string_view>

namespace vellomar::memory {
class SqliteMemoryEngine;
}

namespace vellomar::mcp {

class McpContext;
class DailyQuota;
struct NamespaceContext;
struct Principal;

// What a hand-off to another agent gives back beside its text, as `_receipt`.
struct HandOffReceipt {
    std::string message_id;
    std::string target;
    unsigned depth = 0;
    std::string timestamp;
};

// One tool's answer: `content` with one text element, `isError` only on failure, and the
// members a few tools add beside them.
struct ToolResult {
    std::string text;
    bool is_error = false;
    std::optional<std::string> memory_id;
    std::optional<std::int64_t> error_code;
    std::optional<HandOffReceipt> receipt;
    // A structured copy of the answer beside `content` (`audit_result`, `reliability_summary`),
    // under this member name.
    std::string structured_name;
    std::shared_ptr<const nlohmann::json> structured;
};

ToolResult tool_text(std::string text);
ToolResult tool_error(std::string text);
// "Error: {}".
ToolResult mcp_error(std::string_view text);
nlohmann::json to_json(const ToolResult& result);
// Appends to_json(result) as compact text, byte for byte what dumping that tree gives, without
// building it: the stdio server answers most calls this way.
void append_json(std::string& out, const ToolResult& result);

// The call's arguments: any JSON value (an empty object when the call had none). Readers take
// what fits and leave the rest to the handler's own texts.
class ToolArgs {
public:
    explicit ToolArgs(const nlohmann::json& args) : args_(&args) {}
    const nlohmann::json& json() const { return *args_; }
    // The member, or null when absent or when the arguments are not an object.
    const nlohmann::json* get(std::string_view name) const;
    // The member when it is a JSON string.
    std::optional<std::string_view> text(std::string_view name) const;
    // The member when it is a JSON string that is not empty.
    std::optional<std::string_view> non_empty_text(std::string_view name) const;

    enum class Want : std::uint8_t { AnyText, NonEmpty, NotBlank };
    // A JSON string meeting `want`, else tool_error(error).
    std::expected<std::string_view, ToolResult> require(std::string_view name, std::string_view error,
                                                        Want want = Want::NonEmpty) const;
    // A JSON integer that is not negative (no fraction, no exponent).
    std::optional<std::uint64_t> non_negative_int(std::string_view name) const;

private:
    const nlohmann::json* args_;
};

// What the dispatch hands a handler for one call.
struct ToolContext {
    McpContext& mcp;
    const Principal& principal;
    const NamespaceContext& ns;
    // The name the call gave (an unlisted "odoo_" name reaches the Odoo row under its own name).
    std::string_view tool_name;
    // The wiki a wiki tool works on: an external caller's client id, else the default agent.
    std::string_view wiki_owner;
    // The call's cancellation (the client's, or the server's end): a tool that runs long ends on it.
    std::stop_token stop{};

    const std::filesystem::path& home() const;
    const std::string& default_agent() const;
    // The process's memory engine, opened on first use.
    core::Result<memory::SqliteMemoryEngine*> memory() const;
    DailyQuota& quota() const;
};

using ToolHandler = ToolResult (*)(ToolContext&, const ToolArgs&);

// "tool '<name>' is not available in this build yet", the handler of the rows whose family is
// not built yet.
ToolResult not_built(ToolContext& ctx, const ToolArgs& args);

// Agent ids the tools take from their arguments follow core's strict rule.
constexpr bool is_valid_agent_id(std::string_view id) noexcept { return core::is_strict_agent_id(id); }

}  // namespace vellomar::mcp
