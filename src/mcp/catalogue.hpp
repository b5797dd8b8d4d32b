// The fixed catalogue of 125 tools the MCP server offers, in the order `tools/list` shows them:
// one row per tool carrying every fact the dispatch needs (what the model is shown, the scope,
// the rate class, whether external clients may call it, how an audited call is summarised, the
// gate it passes and its handler), and the answers to `initialize` and `tools/list`, built once
// per process. A tool family adds its handlers in src/mcp/tools/<family>.cpp and names them in
// its rows here.
#pragma once

#include "mcp/keys.hpp"
#include "mcp/limits.hpp"
#include "mcp/tool.hpp"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vellomar::mcp {

struct ToolParam {
    std::string_view name;
    std::string_view description;
    bool required;
};

// The parameter summary of an audited call, from the arguments as the handler saw them.
using AuditSummary = std::string (*)(const ToolArgs& args);

// A check a call passes after the policy chain and before its handler.
enum class ToolGate : std::uint8_t {
    None,
    // Acts on the host's screen and input: only for an agent whose agent.toml switches it on.
    ComputerUse,
};

// What a call of the tool may wait on beyond this host's files and databases. The stdio server
// reads its input on while such a call runs, so that the client's cancellation and the input's
// end reach it; every other call is read, run and answered on one thread, its only waits the
// bounded ones of a local database or file.
enum class ToolWait : std::uint8_t {
    None,
    // A chat service, the web, Odoo, the model hub, a local inference server or a model.
    Network,
    // A process it starts, probes or stops: a program, a llamafile, a speech or compression tool.
    Child,
};

struct ToolDef {
    std::string_view name;
    std::string_view description;
    std::span<const ToolParam> params;
    ToolHandler handler = not_built;
    ToolWait waits = ToolWait::None;
    // What the caller must hold (or Admin); none for most tools.
    std::optional<Scope> scope = std::nullopt;
    RateClass rate = RateClass::Read;
    // Listed to, and callable by, an external client.
    bool external = false;
    // Set for the state-changing tools whose calls go to tool_calls.jsonl.
    AuditSummary audit = nullptr;
    ToolGate gate = ToolGate::None;
};

std::span<const ToolDef> tool_catalogue();

// The row for the whole name, case-sensitive; any other name beginning "odoo_" reaches the Odoo
// row, whose handler answers it. Null for every other name.
const ToolDef* find_tool(std::string_view name);

// Whether an external client may see and call the tool: the `external` flag of its row.
bool is_external_tool(std::string_view name);

// {"description", "inputSchema":{"properties", "required", "type":"object"}, "name"}
nlohmann::json build_tool_schema(const ToolDef& tool);

// The complete response lines (without the line feed) for a request id given as JSON text.
// `version` is the running version the command line resolved.
std::string initialize_response(std::string_view id_json, std::string_view version);
std::string tools_list_response(std::string_view id_json, bool is_external);

}  // namespace vellomar::mcp
