// The wiki layer of the verifier: the rule that fires first names its proposal and field.
#include "gateway/gvu/verifier.hpp"

#include "memory/wiki/wiki_store.hpp"

#include <gtest/gtest.h>

namespace vellomar::gateway::gvu {
namespace {

using memory::wiki::WikiAction;
using memory::wiki::WikiProposal;

WikiProposal proposal(std::string path, std::optional<std::string> content = "---\ntitle: T\n---\nbody",
                      WikiAction action = WikiAction::Create) {
    WikiProposal p;
    p.page_path = std::move(path);
    p.content = std::move(content);
    p.action = action;
    return p;
}

TEST(WikiVerifier, FirstFailingRuleNamesProposalAndField) {
    struct Case {
        WikiProposal p;
        std::string target;   // empty: passes
        std::string critique;
    };
    const Case cases[] = {
        {proposal("concepts/topic.md"), "", ""},
        {proposal("concepts/../x.md"), "wiki_proposals[1].page_path", "Wiki page path contains path traversal: 'concepts/../x.md'"},
        {proposal("/etc/x.md"), "wiki_proposals[1].page_path", "Wiki page path contains path traversal: '/etc/x.md'"},
        {proposal("\\x.md"), "wiki_proposals[1].page_path", "Wiki page path contains path traversal: '\\x.md'"},
        {proposal("notes/topic.MD"), "wiki_proposals[1].page_path", "Wiki page path must end with .md: 'notes/topic.MD'"},
        {proposal(""), "wiki_proposals[1].page_path", "Wiki page path must end with .md: ''"},
        {proposal("entities/_index.md"), "wiki_proposals[1].page_path", "Cannot modify reserved wiki file: '_index.md'"},
        {proposal("_log.md"), "wiki_proposals[1].page_path", "Cannot modify reserved wiki file: '_log.md'"},
        {proposal("a.md", std::string(524288, 'x')), "", ""},
        {proposal("a.md", std::string(524289, 'x')), "wiki_proposals[1].content", "Wiki page content too large: 524289 bytes (max 512KB)"},
        {proposal("a.md", "key sk-ant-abc"), "wiki_proposals[1].content", "Wiki page contains sensitive pattern: 'sk-ant-'"},
        {proposal("a.md", "a task-list"), "wiki_proposals[1].content", "Wiki page contains sensitive pattern: 'sk-'"},
        {proposal("a.md", "password=hunter2"), "wiki_proposals[1].content", "Wiki page contains sensitive pattern: 'password='"},
        {proposal("a.md", "Api_Key=x"), "", ""},
        {proposal("a.md", "  \n "), "wiki_proposals[1].content", "Create/Update proposal must have non-empty content"},
        {proposal("a.md", std::nullopt, WikiAction::Update), "wiki_proposals[1].content", "Create/Update proposal must have non-empty content"},
        {proposal("a.md", std::nullopt, WikiAction::Delete), "", ""},
    };
    for (const auto& c : cases) {
        const auto verdict = verify_wiki_proposals({proposal("ok.md"), c.p});
        if (c.target.empty()) {
            EXPECT_TRUE(verdict.has_value()) << c.p.page_path << ": " << verdict.error().critique;
            continue;
        }
        ASSERT_FALSE(verdict.has_value()) << c.p.page_path;
        EXPECT_EQ(verdict.error().target, c.target);
        EXPECT_EQ(verdict.error().critique, c.critique);
        EXPECT_EQ(verdict.error().source_layer, "L1-WikiValidation");
        EXPECT_EQ(verdict.error().severity, GradientSeverity::Blocking);
    }
    EXPECT_TRUE(verify_wiki_proposals({}).has_value());
}

}  // namespace
}  // namespace vellomar::gateway::gvu
