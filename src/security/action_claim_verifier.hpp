// Catches replies in which an agent says it did something (created or removed an agent,
// changed a SOUL, messaged or delegated to another agent) without the MCP tool call that does
// it: claims are found with fixed Chinese and English patterns and looked up in the tool-call
// log. The reply pipeline and the cron scheduler run it in shadow mode (log, never block).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::security {

enum class ClaimKind { CreateAgent, RemoveAgent, UpdateSoul, SendToAgent, SpawnAgent };

// The MCP tool that must back a claim of this kind.
std::string_view expected_tool(ClaimKind kind);

struct ActionClaim {
    std::string target;  // the agent named in the claim; empty when the pattern names none
    std::string matched_text;
    ClaimKind kind = ClaimKind::CreateAgent;
    friend bool operator==(const ActionClaim&, const ActionClaim&) = default;
};

struct Hallucinated {
    ActionClaim claim;
    std::string explanation;
};

inline constexpr std::size_t MAX_CLAIMS = 10;

// At most MAX_CLAIMS claims, pattern by pattern in list order, each pattern's matches left to
// right; a (kind, target) pair already seen is dropped.
std::vector<ActionClaim> extract_action_claims(std::string_view text);

// The claims with no successful matching tool call of the agent since `since` (minus two
// seconds), in claim order. A reply without claims never opens the log.
std::vector<Hallucinated> detect_hallucinations(const std::filesystem::path& home, std::string_view agent_id,
                                                std::string_view text, std::string_view since);

}  // namespace vellomar::security
