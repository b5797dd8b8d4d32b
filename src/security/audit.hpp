// The two security logs in the home directory: security_audit.jsonl (safety words, breaker
// trips, tool-use hallucinations, updates, other incidents) and tool_calls.jsonl (every MCP tool
// call an agent makes, read back by the action-claim verifier). Gateway and MCP server processes
// append to them at once. Writers never fail towards their caller: a problem is logged and the
// record dropped. Every function takes the directory that holds both logs (the home).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellomar::security {

enum class Severity { Info, Warning, Critical };

// "info", "warning", "critical"
std::string_view as_str(Severity s);

inline constexpr std::string_view SECURITY_AUDIT_FILE = "security_audit.jsonl";
inline constexpr std::string_view TOOL_CALLS_FILE = "tool_calls.jsonl";
inline constexpr std::string_view TOOL_CALLS_OLD_FILE = "tool_calls.jsonl.old";
inline constexpr std::uint64_t TOOL_CALLS_ROTATE_BYTES = 5'242'880;
// Each process checks the tool-call log's size on its first append and every 64th after it.
inline constexpr std::uint32_t ROTATION_CHECK_EVERY = 64;

// One line of security_audit.jsonl. `details_json` is compact JSON text (an object for every
// writer here) with its keys in ascending byte order, exactly as it is written.
struct AuditEvent {
    std::string timestamp;
    std::string event_type;
    std::string agent_id;
    Severity severity = Severity::Info;
    std::string details_json = "{}";

    // Stamped with the current UTC time. Keys of `details` at every depth come out sorted.
    static AuditEvent make(std::string event_type, std::string agent_id, Severity severity,
                           const nlohmann::json& details);
};

// The line as written: keys timestamp, event_type, agent_id, severity, details.
std::string to_line(const AuditEvent& event);

void append_audit_event(const std::filesystem::path& dir, const AuditEvent& event);
// The last `limit` lines, oldest first; lines that do not parse are skipped but still count
// towards the limit. A missing or unreadable file gives an empty list.
std::vector<AuditEvent> read_recent_events(const std::filesystem::path& dir, std::size_t limit);

void log_safety_word(const std::filesystem::path& dir, std::string_view agent_id, std::string_view scope,
                     std::string_view user_id, std::string_view action);
void log_circuit_breaker_trip(const std::filesystem::path& dir, std::string_view agent_id, std::string_view scope,
                              std::string_view reason);
void log_tool_hallucination(const std::filesystem::path& dir, std::string_view agent_id,
                            std::string_view claimed_action, std::string_view expected_tool);

using ToolCallExtras = std::vector<std::pair<std::string, nlohmann::json>>;

void append_tool_call(const std::filesystem::path& dir, std::string_view agent_id, std::string_view tool_name,
                      std::string_view params_summary, bool success);
// Extras are added by name after the five canonical keys (a later one of the same name
// replaces an earlier one); an extra named like a canonical key is dropped with a warning.
void append_tool_call_with_extras(const std::filesystem::path& dir, std::string_view agent_id,
                                  std::string_view tool_name, std::string_view params_summary, bool success,
                                  const ToolCallExtras& extras);

// The agent's records (JSON objects, in file order) stamped at or after `since` minus 2 seconds;
// a `since` that is not RFC 3339 means now. Only the current file is read, not the rotated one.
std::vector<nlohmann::json> read_tool_calls_since(const std::filesystem::path& dir, std::string_view agent_id,
                                                  std::string_view since);

// The process's count of tool-call appends, which paces the size check; tests set it to pick
// the call that checks.
std::uint32_t tool_call_count();
void set_tool_call_count(std::uint32_t n);

}  // namespace vellomar::security
