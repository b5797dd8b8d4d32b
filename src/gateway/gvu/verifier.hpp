// The verifier's rule layers that other subsystems share. verify_wiki_proposals vets pages a
// model proposed before anything writes them: wiki ingest and skill extraction run it too.
#pragma once

#include "gateway/gvu/text_gradient.hpp"

#include <expected>
#include <vector>

namespace vellomar::memory::wiki {
struct WikiProposal;
}

namespace vellomar::gateway::gvu {

inline constexpr std::string_view WIKI_VALIDATION_LAYER = "L1-WikiValidation";

// Passes, or the blocking gradient of the first proposal that fails (path traversal, not a ".md"
// page, a reserved file, oversize or credential-bearing content, a create/update without content).
std::expected<void, TextGradient> verify_wiki_proposals(const std::vector<memory::wiki::WikiProposal>& proposals);

}  // namespace vellomar::gateway::gvu
