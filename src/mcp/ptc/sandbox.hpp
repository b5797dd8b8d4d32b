// Runs one short program written by the model away from the MCP server, for `execute_program`:
// a container of the agent image where an engine answers, else a bubblewrap sandbox with no network, nothing of the home or the server's files, read-only
// system files and resource limits, the program's script and client stub in a private run
// directory (read-only at /workspace) beside its tool-call socket, bounded by a time limit and
// an output limit. A run that cannot be sandboxed does not run.
#pragma once

#include "core/error.hpp"

#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>

namespace vellomar::mcp::ptc {

class PtcRpcServer;

enum class ScriptKind : std::uint8_t { Python, Shell, JavaScript };

struct ScriptRequest {
    std::string source;
    ScriptKind kind = ScriptKind::Python;
    std::uint64_t timeout_ms = 30'000;
    std::uint64_t max_output_bytes = 1 << 20;
    // Ends the run early: the program is killed and its container removed.
    std::stop_token stop;
};

// The outcome of a run that got as far as running or timing out.
struct ScriptResult {
    std::string stdout_text;  // invalid UTF-8 replaced, cut to max_output_bytes
    std::string stderr_text;  // invalid UTF-8 replaced, not cut (read at most max_output_bytes + 1,024)
    // The exit status; 124 on a time-out (the output so far kept, TIMED_OUT_TEXT last on standard
    // error); -1 when a signal ended the program or the run was cancelled.
    std::int32_t exit_code = 0;
    std::uint64_t duration_ms = 0;
    std::uint64_t tool_calls = 0;
    bool truncated = false;
};

inline constexpr std::string_view TRUNCATION_MARKER = "\n...[truncated]";
// The last line of standard error of a run its time limit ended, on either way of running.
inline constexpr std::string_view TIMED_OUT_TEXT = "Script execution timed out";

// Leaves a text of at most `limit` bytes alone (false); else cuts it at the last character
// boundary at or below the limit and appends TRUNCATION_MARKER (true).
bool safe_truncate_string(std::string& text, std::size_t limit);

struct SandboxOptions {
    // The bubblewrap program, looked up on the server's PATH.
    std::string bwrap = "bwrap";
    // The interpreters, looked up on the sandbox's PATH.
    std::string python = "python3";
    std::string bash = "bash";
    std::string node = "node";
    // Where run directories are made; empty: TMPDIR, else /tmp.
    std::filesystem::path temp_dir;
};

// Removes the run directories that servers which are gone left behind (under `options`' folder).
// A stopped turn ends its server with everything it started, the directory's own clean-up
// included, so the process that stopped it sweeps after it.
void remove_orphaned_run_dirs(const SandboxOptions& options = {});

class PtcSandbox {
public:
    explicit PtcSandbox(SandboxOptions options = {}) : options_(std::move(options)) {}

    // The run in a one-shot container of the agent image when the local engine answers (no
    // network, the run directory read-only at /workspace with the tool-call socket, a sized /tmp,
    // the engine's limits, removed afterwards); `execute` when there is no engine or the container
    // cannot be created or started.
    core::Result<ScriptResult> execute_in_container(const ScriptRequest& request, PtcRpcServer& rpc) const;
    // The run in the bubblewrap sandbox, serving `rpc` at <run dir>/ptc.sock while it lasts.
    // Errors are of the agent kind: the sandbox is unavailable, a file could not be written, the
    // interpreter or the sandbox could not be started.
    core::Result<ScriptResult> execute(const ScriptRequest& request, PtcRpcServer& rpc) const;

private:
    SandboxOptions options_;
};

}  // namespace vellomar::mcp::ptc
