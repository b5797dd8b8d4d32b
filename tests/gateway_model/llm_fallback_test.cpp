// The model fallback rule and its audit record.
#include "gateway/model/llm_fallback.hpp"

#include "core/runtime.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

using namespace vellomar;
namespace model = gateway::model;

namespace {

TEST(ModelFallbackRule, Table) {
    struct Case {
        std::string_view primary, fallback;
        bool want;
    };
    for (auto [p, f, want] : {Case{"opus", "", false}, {"opus", "   ", false}, {"opus", " opus", false}, {"opus", "sonnet", true},
                              {"Opus", "opus", true}, {"", "sonnet", false}})
        EXPECT_EQ(model::should_attempt_model_fallback(p, f), want) << p << " / " << f;
}

TEST(FallbackAudit, TruncatesAtACharacterBoundary) {
    std::string three_byte;
    while (three_byte.size() < 2000) three_byte += "語";
    three_byte.resize(1998);
    auto cut = model::audit_trigger_error(three_byte);
    EXPECT_EQ(cut, three_byte.substr(0, 510) + "…[truncated]");
    const std::string exact(512, 'x');
    EXPECT_EQ(model::audit_trigger_error(exact), exact);
}

TEST(FallbackAudit, AppendsOneOwnerOnlyLine) {
    test::TempHome home;
    core::Runtime rt(1);
    rt.block_on(model::emit_llm_fallback_audit(home.path(), "ops", "opus", "sonnet", "Overloaded"));
    auto line = nlohmann::json::parse(home.read("security_audit.jsonl"));
    EXPECT_EQ(line["event_type"], "llm_fallback_triggered");
    EXPECT_EQ(line["agent_id"], "ops");
    EXPECT_EQ(line["severity"], "warning");
    EXPECT_EQ(line["details"], (nlohmann::json{{"primary_model", "opus"}, {"fallback_model", "sonnet"}, {"trigger_error", "Overloaded"}}));
    struct stat st{};
    ASSERT_EQ(::stat((home / "security_audit.jsonl").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
