// The tool egress gate: before a tool runs, decides whether its arguments may carry the originals
// behind redaction tokens out (restore), go out as they are (passthrough), or not at all (deny).
// Tokens the vault does not know for this agent and session refuse a restoring call: a made-up
// or expired token must not reach a tool as if it were data.
#pragma once

#include "redaction/config.hpp"
#include "redaction/fwd.hpp"
#include "redaction/token.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>


namespace vellomar::redaction {

struct EgressDecision {
    enum class Kind : std::uint8_t { Restore, Passthrough, Deny };
    Kind kind = Kind::Deny;
    std::uint64_t restored = 0;     // Restore: tokens replaced
    std::string reason;             // Deny: what to tell the model
    std::uint64_t tokens_seen = 0;  // Deny: tokens found in the arguments

    bool allowed() const { return kind != Kind::Deny; }
};

// Every well-formed token inside the value's strings (object keys are not looked at), in walk
// order, repeats included.
std::vector<redaction::Token> collect_tokens(const nlohmann::json& value);

class EgressEvaluator {
public:
    explicit EgressEvaluator(std::vector<std::pair<std::string, redaction::ToolEgressRule>> rules) : rules_(std::move(rules)) {}

    // The rule of an exact key, else of the longest matching "prefix*" key, else none.
    const redaction::ToolEgressRule* rule_for(std::string_view tool) const;

    // Decides for one call. On Restore the tokens in `args` have been replaced by their originals;
    // on Passthrough and Deny `args` is left exactly as it was. Vault failures refuse the call.
    EgressDecision decide(std::string_view tool, nlohmann::json& args, std::string_view agent_id,
                          std::optional<std::string_view> session_id, vault::VaultStore& vault,
                          redaction::AuditSink& audit) const;

private:
    std::vector<std::pair<std::string, redaction::ToolEgressRule>> rules_;
};

}  // namespace vellomar::redaction
