#include "agent/system_prompt.hpp"

#include "agent/text_io.hpp"
#include "core/digest.hpp"
#include "core/utf8.hpp"
#include "core/log.hpp"
#include "memory/wiki/wiki_store.hpp"

#include <algorithm>

namespace vellomar::agent {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view SYSTEM_PROMPT_TARGET = "vellomar_agent::system_prompt";

class PromptWriter {
public:
    void add(std::string_view name, std::string_view body) {
        const std::size_t offset = content_.size();
        content_ += fmt::format("<!-- MODULE: {} -->\n", name);
        content_ += body;
        content_ += "\n\n";
        modules_.push_back({std::string(name), offset, content_.size() - offset});
    }

    SystemPromptSnapshot finish() && { return SystemPromptSnapshot(std::move(content_), std::move(modules_)); }

private:
    std::string content_;
    std::vector<PromptModule> modules_;
};

std::string identity_body(const LoadedAgent& agent) {
    std::string body;
    if (agent.soul) {
        body += "# Soul\n";
        body += core::utf8::trim_end(*agent.soul);
    }
    if (agent.identity) {
        if (!body.empty()) body += "\n\n---\n\n";
        body += "# Identity\n";
        body += core::utf8::trim_end(*agent.identity);
    }
    return body;
}

std::string skills_body(const std::vector<SkillFile>& skills) {
    std::vector<const SkillFile*> sorted;
    sorted.reserve(skills.size());
    for (const auto& s : skills) sorted.push_back(&s);
    std::stable_sort(sorted.begin(), sorted.end(), [](const SkillFile* a, const SkillFile* b) { return a->name < b->name; });
    std::string body;
    for (const auto* s : sorted) {
        if (!body.empty()) body += "\n\n---\n\n";
        body += fmt::format("# Skill: {}\n{}", s->name, core::utf8::trim_end(s->content));
    }
    return body;
}

core::Result<std::string> agent_wiki_context(const fs::path& wiki_dir, std::size_t budget) {
    return memory::wiki::WikiStore(wiki_dir).build_injection_context(budget);
}

}  // namespace

SystemPromptSnapshot::SystemPromptSnapshot(std::string content_in, std::vector<PromptModule> modules_in)
    : content(std::move(content_in)),
      content_hash(core::sha256_hex(content)),
      modules(std::move(modules_in)),
      frozen_at(core::now_utc()) {}

SystemPromptSnapshot build_system_prompt(const LoadedAgent& agent) { return build_system_prompt(agent, agent_wiki_context); }

SystemPromptSnapshot build_system_prompt(const LoadedAgent& agent, const WikiContextSource& wiki) {
    PromptWriter prompt;
    prompt.add("SHARED_BASE", SHARED_BASE_TEXT);
    if (agent.soul || agent.identity) prompt.add("IDENTITY", identity_body(agent));
    if (!agent.skills.empty()) prompt.add("SKILLS", skills_body(agent.skills));
    if (agent.memory) prompt.add("MEMORY", core::utf8::trim_end(*agent.memory));

    const auto wiki_dir = agent.dir / "wiki";
    std::error_code ec;
    if (fs::exists(fs::symlink_status(wiki_dir, ec))) {
        auto context = wiki(wiki_dir, WIKI_CONTEXT_BUDGET);
        if (!context) {
            log::warn(SYSTEM_PROMPT_TARGET, "Failed to build wiki injection context: {}", context.error().to_string());
        } else if (auto body = core::utf8::trim_end(*context); !body.empty()) {
            prompt.add("WIKI_CONTEXT", body);
        }
    }

    if (auto contract = contract_to_prompt(agent.contract); !contract.empty()) prompt.add("CONTRACT", contract);
    prompt.add("DYNAMIC", fmt::format("Session started: {}", core::to_rfc3339(core::now_utc())));
    return std::move(prompt).finish();
}

}  // namespace vellomar::agent
