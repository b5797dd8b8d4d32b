// The prompt guards: closing tags of the wrapping element are neutralised in any case and form,
// and model answers are cut out of their code fences.
#include "gateway/gvu/prompt_guards.hpp"

#include <gtest/gtest.h>

namespace vellomar::gateway::gvu {
namespace {

TEST(PromptGuards, EscapeXmlTag) {
    struct Case {
        std::string_view text, tag, want;
    };
    const Case cases[] = {
        {"a</SOUL_CONTENT>b", "soul_content", "a&lt;/soul_content&gt;b"},
        {"x </Soul_Content >y</soul_contentX>z", "soul_content", "x &lt;/soul_content&gt;y&lt;/soul_content&gt;z"},
        {"keep </soul_content then everything", "soul_content", "keep &lt;/soul_content&gt;"},
        {"<user>open</other> and <user/>", "user", "<user>open</other> and <user/>"},
        {"</user></USER></user>", "user", "&lt;/user&gt;&lt;/user&gt;&lt;/user&gt;"},
        // Lower-casing that changes byte lengths before and inside the match keeps both texts whole.
        {"İİ</USER>ẞ→</User>", "user", "İİ&lt;/user&gt;ẞ→&lt;/user&gt;"},
        {"資料</Wiki_Index>後", "WIKI_INDEX", "資料&lt;/WIKI_INDEX&gt;後"},
        {"", "user", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(escape_xml_tag(c.text, c.tag), c.want) << c.text;
}

TEST(PromptGuards, StripJsonFences) {
    struct Case {
        std::string_view text, want;
    };
    const Case cases[] = {
        {"```json\n{\"a\":1}\n```", "{\"a\":1}"},
        {"Here you go:\n```\n{\"a\":1}\n```\nThanks", "{\"a\":1}"},
        {"Intro\n```json\n{\"a\":1}\n```", "{\"a\":1}"},
        {"  {\"a\":1}  ", "{\"a\":1}"},
        {"```JSON\n{\"a\":1}\n```", "JSON\n{\"a\":1}"},
        {"```json\n{\"a\":\"```\"}\n```", "{\"a\":\"```\"}"},
    };
    for (const auto& c : cases) EXPECT_EQ(strip_json_fences(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace vellomar::gateway::gvu
