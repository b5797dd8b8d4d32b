// The static security scanner for skill texts: leaked credentials, high-entropy tokens,
// prompt-injection phrases, bare URLs and exfiltration calls, code execution, size, base64 blobs
// and the agent's `must_not` contract terms, graded into a risk level and a pass/fail verdict.
// Used by the skill tools before a scan result or a graduation, and by the synthesis pipeline
// on every synthesized skill.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::gateway::skill_lifecycle {

enum class FindingCategory : std::uint8_t {
    SecretLeak,
    PromptInjection,
    DataExfiltration,
    CodeExecution,
    BoundaryViolation,
    ContentPolicy,
    SizeAnomaly,
};

enum class FindingSeverity : std::uint8_t { Info, Warning, Error, Critical };

enum class RiskLevel : std::uint8_t { Clean, Low, Medium, High, Critical };

// The variant names ("SecretLeak", "Warning", "High"): what tool results and logs show.
std::string_view to_string(FindingCategory category);
std::string_view to_string(FindingSeverity severity);
std::string_view to_string(RiskLevel level);

struct SecurityFinding {
    std::string message;
    // The matched pattern or a short excerpt: never a whole secret. Empty for whole-text findings.
    std::string evidence;
    std::optional<std::uint32_t> line;  // 1-based; none for whole-text findings
    FindingSeverity severity = FindingSeverity::Warning;
    FindingCategory category = FindingCategory::SecretLeak;

    friend bool operator==(const SecurityFinding&, const SecurityFinding&) = default;
};

struct SecurityScanResult {
    std::vector<SecurityFinding> findings;  // pass order, then line order, then table order
    bool passed = true;                     // no Critical finding
    RiskLevel risk_level = RiskLevel::Clean;
};

// One row of the credential table. The synthesizer refuses texts holding any row that is not
// marked `verify`, so both checks always know the same token forms.
struct CredentialPattern {
    std::string_view pattern;  // lower case
    std::string_view description;
    bool verify;  // a prefix that also occurs in harmless text: a warning, not a failure
};
std::span<const CredentialPattern> credential_patterns();

// Never fails. An empty `must_not` list is the same as none.
SecurityScanResult scan_skill(std::string_view content, std::span<const std::string> must_not = {});

}  // namespace vellomar::gateway::skill_lifecycle
