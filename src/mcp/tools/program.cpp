#include "mcp/tools/program.hpp"

#include "core/log.hpp"
#include "mcp/context.hpp"
#include "mcp/ptc/rpc_server.hpp"
#include "mcp/ptc/sandbox.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>

namespace vellomar::mcp::tools {

namespace {

constexpr std::string_view PROGRAM_TOOLS_TARGET = "vellomar_mcp::tools::program";
constexpr std::uint64_t DEFAULT_TIMEOUT_SECONDS = 30;
constexpr std::uint64_t MAX_TIMEOUT_SECONDS = 300;
constexpr std::uint64_t MAX_OUTPUT_BYTES = 1 << 20;

std::optional<ptc::ScriptKind> script_kind(std::string_view language) {
    if (language == "python") return ptc::ScriptKind::Python;
    if (language == "bash") return ptc::ScriptKind::Shell;
    if (language == "javascript") return ptc::ScriptKind::JavaScript;
    return std::nullopt;
}

// A call from the program runs as a call of this tool's own caller would: same principal and
// namespace, through the whole dispatch. A refusal there (scope, rate limit, unknown tool) is the
// program's error; a tool's own failure is its result, flagged as the tool flags it.
ptc::PtcToolCall call_back(ToolContext& ctx) {
    return [&ctx](std::string_view tool, const nlohmann::json& arguments) -> std::expected<nlohmann::json, std::string> {
        const auto& dispatch = ctx.mcp.tool_dispatch();
        if (!dispatch) return std::unexpected(std::string("tool calls are not available in this server"));
        nlohmann::json answer = dispatch(ctx.principal, ctx.ns, {{"arguments", arguments}, {"name", tool}});
        if (auto error = answer.find("error"); error != answer.end()) {
            auto message = error->find("message");
            return std::unexpected(message != error->end() && message->is_string() ? message->get<std::string>()
                                                                                    : std::string("RPC error"));
        }
        return answer.value("result", nlohmann::json::object());
    };
}

}  // namespace

ToolResult execute_program(ToolContext& ctx, const ToolArgs& args) {
    auto code = args.require("code", "Missing required parameter: code", ToolArgs::Want::AnyText);
    if (!code) return code.error();
    auto language = args.require("language", "Missing required parameter: language", ToolArgs::Want::AnyText);
    if (!language) return language.error();
    const std::uint64_t timeout_seconds =
        std::min(args.non_negative_int("timeout_seconds").value_or(DEFAULT_TIMEOUT_SECONDS), MAX_TIMEOUT_SECONDS);
    log::emit(log::Level::Info, PROGRAM_TOOLS_TARGET, "execute_program called",
              {{"language", std::string(*language)}, {"timeout_seconds", fmt::format("{}", timeout_seconds)}});

    auto kind = script_kind(*language);
    if (!kind)
        return tool_error(fmt::format("Unsupported language: '{}'. Supported: python, bash, javascript", *language));

    const ptc::ScriptRequest request{.source = std::string(*code),
                                     .kind = *kind,
                                     .timeout_ms = timeout_seconds * 1000,
                                     .max_output_bytes = MAX_OUTPUT_BYTES,
                                     .stop = ctx.stop};
    ptc::PtcRpcServer rpc(call_back(ctx));
    auto run = ptc::PtcSandbox().execute_in_container(request, rpc);
    if (!run) return tool_error(fmt::format("Failed to execute {}: {}", *language, run.error().to_string()));
    if (run->exit_code != 0)
        return tool_error(fmt::format("Program exited with code {}\n--- stdout ---\n{}\n--- stderr ---\n{}", run->exit_code,
                                      run->stdout_text, run->stderr_text));
    return tool_text(std::move(run->stdout_text));
}

}  // namespace vellomar::mcp::tools
