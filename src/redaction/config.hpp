// The [redaction] table of config.toml: the master switch, vault lifetimes, the failure policy,
// the profiles and extra rules, the masking mode of each source of text and the tool egress
// rules. Read once at start by the gateway and by the MCP server; a plain value afterwards.
#pragma once

#include "redaction/error.hpp"
#include "redaction/rules.hpp"

#include "core/tree.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellomar::redaction {

enum class SourceMode : std::uint8_t { On = 0, Off = 1, Selective = 2, Inherit = 3 };
// "on", "off", "selective", "inherit"
std::string_view as_str(SourceMode mode);

struct SourcePolicy {
    SourceMode user_input = SourceMode::Off;
    SourceMode tool_results = SourceMode::On;
    SourceMode system_prompt = SourceMode::Selective;
    SourceMode sub_agent = SourceMode::Inherit;
    SourceMode cron_context = SourceMode::On;
};

enum class EgressMode : std::uint8_t { Restore = 0, Passthrough = 1, Deny = 2 };

struct ToolEgressRule {
    EgressMode restore_args = EgressMode::Deny;
    bool audit_reveal = false;
};

// What the dashboard shows as the purge period, and what the vault collector purges with.
inline constexpr std::uint32_t DEFAULT_PURGE_AFTER_EXPIRE_DAYS = 30;

struct RedactionConfig {
    bool enabled = false;
    std::int64_t vault_ttl_hours = 168;
    std::uint32_t purge_after_expire_days = DEFAULT_PURGE_AFTER_EXPIRE_DAYS;
    std::string fail_mode = "closed";
    std::vector<std::string> profiles;
    SourcePolicy sources;
    // Keyed by tool name, or by a prefix ending in "*"; in document order.
    std::vector<std::pair<std::string, ToolEgressRule>> tool_egress;
    // Keyed by rule id; in document order.
    std::vector<std::pair<std::string, redaction::RuleSpec>> rules;

    // The checks made when a manager opens: fail_mode "closed", vault_ttl_hours >= 1.
    std::expected<void, RedactionError> validate() const;
};

// Reads the `redaction` table of config.toml as the process parsed it once (defaults when it is
// absent). The text is the reader's message; the gateway discards it.
std::expected<RedactionConfig, std::string> read_config(const core::tree::Node& config);
// The same from a whole config.toml text; text that is not TOML is an error text too.
std::expected<RedactionConfig, std::string> read_config(std::string_view config_toml);

// `[redaction] enabled = true`, whether or not the rest of the table can be read: a table that
// asks for redaction but cannot be read must not leave secrets unmasked.
bool asks_for_redaction(const core::tree::Node& config);

}  // namespace vellomar::redaction
