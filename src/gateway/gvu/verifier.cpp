#include "gateway/gvu/verifier.hpp"

#include "core/utf8.hpp"
#include "memory/wiki/wiki_store.hpp"

#include <fmt/core.h>

namespace vellomar::gateway::gvu {

namespace {

// Tested in this order, so the longer Anthropic prefix is named before the generic one.
constexpr std::string_view WIKI_SECRET_PATTERNS[] = {"sk-ant-", "sk-", "api_key=", "password=", "ANTHROPIC_API_KEY"};

TextGradient wiki_reject(std::string target, std::string critique, std::string_view suggestion) {
    return TextGradient::blocking(WIKI_VALIDATION_LAYER, target, critique, suggestion);
}

}  // namespace

std::expected<void, TextGradient> verify_wiki_proposals(const std::vector<memory::wiki::WikiProposal>& proposals) {
    using memory::wiki::WikiAction;
    for (std::size_t i = 0; i < proposals.size(); ++i) {
        const auto& p = proposals[i];
        const auto& path = p.page_path;
        const auto path_target = fmt::format("wiki_proposals[{}].page_path", i);
        const auto content_target = fmt::format("wiki_proposals[{}].content", i);
        if (path.find("..") != std::string::npos || path.starts_with('/') || path.starts_with('\\'))
            return std::unexpected(wiki_reject(path_target, fmt::format("Wiki page path contains path traversal: '{}'", path),
                                               "Use a relative path within the wiki directory (e.g. 'concepts/topic.md')"));
        if (path.empty() || !path.ends_with(".md"))
            return std::unexpected(
                wiki_reject(path_target, fmt::format("Wiki page path must end with .md: '{}'", path), "Add .md extension to the page path"));
        const auto slash = path.find_last_of('/');
        const std::string_view name = slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
        if (name == "_log.md" || name == "_index.md" || name == "_schema.md")
            return std::unexpected(wiki_reject(path_target, fmt::format("Cannot modify reserved wiki file: '{}'", name),
                                               "Use a different filename — _schema.md, _index.md, _log.md are system-managed"));
        if (p.content) {
            const auto& content = *p.content;
            if (content.size() > memory::wiki::MAX_PAGE_BYTES)
                return std::unexpected(wiki_reject(content_target, fmt::format("Wiki page content too large: {} bytes (max 512KB)", content.size()),
                                                   "Reduce content size or split into multiple pages"));
            for (auto pattern : WIKI_SECRET_PATTERNS)
                if (content.find(pattern) != std::string::npos)
                    return std::unexpected(wiki_reject(content_target, fmt::format("Wiki page contains sensitive pattern: '{}'", pattern),
                                                       "Remove API keys, tokens, or credentials from wiki content"));
        }
        if (p.action != WikiAction::Delete && (!p.content || core::utf8::trim(*p.content).empty()))
            return std::unexpected(wiki_reject(content_target, "Create/Update proposal must have non-empty content",
                                               "Provide the full page content including YAML frontmatter"));
    }
    return {};
}

}  // namespace vellomar::gateway::gvu
