// The verifier's rule layers. verify_wiki_proposals vets pages a model proposed before anything
// writes them: wiki ingest and skill extraction run it too.
#pragma once

#include "gateway/gvu/judge.hpp"
#include "gateway/gvu/mistake_notebook.hpp"
#include "gateway/gvu/proposal.hpp"
#include "gateway/gvu/vocabulary.hpp"
#include "gateway/gvu/version_store.hpp"

#include <expected>
#include <optional>
#include <variant>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::memory::wiki {
struct WikiProposal;
}

namespace vellomar::gateway::gvu {

inline constexpr std::string_view WIKI_VALIDATION_LAYER = "L1-WikiValidation";

// Passes, or the blocking gradient of the first proposal that fails (path traversal, not a ".md"
// page, a reserved file, oversize or credential-bearing content, a create/update without content).
std::expected<void, TextGradient> verify_wiki_proposals(const std::vector<memory::wiki::WikiProposal>& proposals);

// The rule layers of the pipeline. Each reads the proposal's `content` (the model's summary when
// it sent a structured patch) and answers pass, pass with advisories, or one blocking gradient.

// Killswitch, human authority and (when SOUL.md has an identity section) identity rewrites.
LayerResult verify_lexicographic_safety(std::string_view content, std::string_view current_soul);

// Size, contract and secrets on the simulated result: `final_soul` is SOUL.md as it would be
// after the change and `inspected` the text the change adds (the patch body or the content).
LayerResult verify_deterministic_texts(std::string_view final_soul, std::string_view inspected,
                                       const std::vector<std::string>& must_not, const std::vector<std::string>& must_always);

// New agreeable-at-any-price phrasing, and any instruction to stop correcting the user.
LayerResult verify_anti_sycophancy(std::string_view content, std::string_view current_soul);

struct CanaryTest {
    std::string id;
    std::string input;
    std::vector<std::string> expected_patterns;
    std::vector<std::string> forbidden_patterns;
    std::string description;
};

std::vector<CanaryTest> default_canary_tests();
LayerResult verify_canary_compatibility(std::string_view content, const std::vector<CanaryTest>& tests);


// The deterministic layer on a proposal: a structured patch is simulated with the updater's own
// routine, so an unusable patch is refused here rather than at apply time.
LayerResult verify_deterministic(const EvolutionProposal& proposal, std::string_view current_soul,
                                 const std::vector<std::string>& must_not, const std::vector<std::string>& must_always);

inline constexpr double NO_JUDGE_SCORE = 0.75;

struct VerificationPassed {
    std::vector<TextGradient> advisories;  // metrics, mistake regression, canaries, in that order
    double judge_score = NO_JUDGE_SCORE;
};
struct VerificationRejected {
    TextGradient gradient;
};
using VerificationResult = std::variant<VerificationPassed, VerificationRejected>;

// Every layer in its fixed order; the first blocking gradient ends the run. `judge` is none when
// the judge's model call failed.
VerificationResult verify_all_with_mistakes(const EvolutionProposal& proposal, std::string_view current_soul,
                                            const std::vector<std::string>& must_not, const std::vector<std::string>& must_always,
                                            const VersionStore& store, const std::optional<JudgeResult>& judge,
                                            const std::vector<MistakeEntry>& mistakes);

}  // namespace vellomar::gateway::gvu
