// The generating step of a soul evolution run: the prompt that asks a model for one focused
// change to an agent's SOUL.md, and the tolerant reading of whatever the model answers. The
// model is never called here; the loop sends the prompt and hands the reply back.
#pragma once

#include "gateway/gvu/mistake_notebook.hpp"
#include "gateway/gvu/proposal.hpp"
#include "gateway/gvu/vocabulary.hpp"
#include "gateway/gvu/version_store.hpp"
#include "memory/wiki/wiki_store.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::gateway::gvu {

struct GeneratorInput {
    std::string agent_id;
    std::string current_soul;
    std::string trigger_context;
    std::vector<TextGradient> previous_gradients;  // what rejected this run's earlier generations
    std::vector<MistakeEntry> mistakes;
    std::vector<std::string> must_always;
    std::vector<std::string> must_not;
    std::optional<std::string> wiki_index;
    std::uint32_t generation = 1;
};

struct GeneratorOutput {
    // The summary when the model sent a patch, otherwise the text appended to SOUL.md.
    std::string proposed_changes;
    std::string rationale;
    std::string expected_improvement = "satisfaction";
    std::vector<memory::wiki::WikiProposal> wiki_proposals;
    std::optional<SoulPatch> soul_patch;
};

class Generator {
public:
    explicit Generator(std::shared_ptr<const VersionStore> store) : store_(std::move(store)) {}

    std::string build_prompt(const GeneratorInput& input) const;
    // The prompt for this generation; the proposal starts the generation over.
    std::string generate(const GeneratorInput& input, EvolutionProposal& proposal) const;
    // Never fails: a reply that is not JSON is read for labelled sections, else taken whole.
    static GeneratorOutput parse_response(std::string_view reply);
    static void apply_output(EvolutionProposal& proposal, const GeneratorOutput& output);

private:
    std::shared_ptr<const VersionStore> store_;
};

// The text after "**name**:", "**name**\n" or "name:" up to the next bold line or heading,
// trimmed; none when no marker gives any text.
std::optional<std::string> extract_section(std::string_view text, std::string_view name);

}  // namespace vellomar::gateway::gvu
