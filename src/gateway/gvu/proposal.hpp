// The working record of one soul evolution run, and the structured section edit a model may ask
// for. The proposal lives only for its run; the loop reuses it for every generation.
#pragma once

#include "core/time.hpp"
#include "gateway/gvu/vocabulary.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vellomar::gateway::gvu {

enum class SoulPatchOp : std::uint8_t { Replace = 0, AppendWithin = 1, PrependWithin = 2, AddSection = 3, Consolidate = 4 };

// "replace", "append_within", "prepend_within", "add_section", "consolidate".
std::string_view to_string(SoulPatchOp op);
std::optional<SoulPatchOp> soul_patch_op_from_name(std::string_view name);

struct SoulPatch {
    std::string section;  // title of the "## " section, without the prefix
    SoulPatchOp op = SoulPatchOp::Replace;
    std::string content;  // the body text, without the section's own header line

    friend bool operator==(const SoulPatch&, const SoulPatch&) = default;
};

// An object {"section","op","content"} (other members ignored) or the array [section, op,
// content]; "op" is one of the five names, case-sensitive, or {"<name>": null}. The error says
// what was wrong; callers that read a model's reply drop an unreadable patch.
std::expected<SoulPatch, std::string> read_soul_patch(const nlohmann::json& value);
// The same from text, where a member given twice is also refused.
std::expected<SoulPatch, std::string> read_soul_patch_text(std::string_view text);

struct ProposalGenerating {};
struct ProposalVerifying {};
struct ProposalRejected {
    TextGradient gradient;  // the blocking feedback of the layer that refused the last generation
};
struct ProposalApproved {};
struct ProposalApplied {};
using ProposalStatus = std::variant<ProposalGenerating, ProposalVerifying, ProposalRejected, ProposalApproved, ProposalApplied>;

// "generating", "verifying", "rejected", "approved", "applied".
std::string_view status_name(const ProposalStatus& status);

struct EvolutionProposal {
    std::string id;  // lower-case hyphenated UUID v4
    std::string agent_id;
    std::uint8_t proposal_type = 0;  // the loop only ever creates kind 0
    // The model's proposed_changes: a one-line summary when soul_patch is set, otherwise the text
    // to append to SOUL.md.
    std::string content;
    std::string rationale;
    std::uint32_t generation = 1;
    ProposalStatus status = ProposalGenerating{};
    std::string trigger_context;
    core::Timestamp created_at{};
    std::optional<core::Timestamp> resolved_at;
    std::optional<SoulPatch> soul_patch;

    // A fresh id, generation 1, Generating, created now.
    static EvolutionProposal create(std::string agent_id, std::uint8_t proposal_type, std::string trigger_context);
};

}  // namespace vellomar::gateway::gvu
