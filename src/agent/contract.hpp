// An agent's behavioural contract (CONTRACT.toml in its directory): what it must never do, what
// it must always do and a stated cap on tool calls per turn. The registry loads one for every
// agent, prompt builders render it and the red-team self-test checks replies against it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::agent {

struct Boundaries {
    std::vector<std::string> must_not;
    std::vector<std::string> must_always;
    std::uint32_t max_tool_calls_per_turn = 0;  // 0: no cap stated

    friend bool operator==(const Boundaries&, const Boundaries&) = default;
};

struct Contract {
    Boundaries boundaries;

    friend bool operator==(const Contract&, const Contract&) = default;
};

struct ContractViolation {
    std::string rule;     // the must_not entry as written
    std::string kind;     // always "must_not"
    std::string excerpt;  // lower-cased context around the match, or "(regex match)"
};

struct ValidationResult {
    std::vector<ContractViolation> violations;
    bool passed = true;
};

// Reads <agent_dir>/CONTRACT.toml. Never fails: a missing file gives the default contract; one
// that is there but cannot be read (over the agent-file size limit, not UTF-8, no access) or
// does not parse gives it with a warning naming the file, since the agent then runs unbound.
Contract load_contract(const std::filesystem::path& agent_dir);

// Why the agent's CONTRACT.toml is there but not in force ("cannot be read: …", "does not
// parse: …"); nothing when it is absent or reads. For doctor and status.
std::optional<std::string> contract_problem(const std::filesystem::path& agent_dir);

// The "## Behavioral Contract" block of a system prompt; empty when both lists are empty.
std::string contract_to_prompt(const Contract& contract);

// Checks a reply against the must_not rules: plain rules match as case-insensitive substrings,
// rules with "*" or "?" as unanchored wildcards.
ValidationResult validate_response(const Contract& contract, std::string_view response);

}  // namespace vellomar::agent
