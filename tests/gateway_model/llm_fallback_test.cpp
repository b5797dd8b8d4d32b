// The three error classes of a failed model call, the fallback rule and its audit record.
#include "gateway/model/llm_fallback.hpp"

#include "core/runtime.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

using namespace vellomar;
namespace model = gateway::model;

namespace {

TEST(ErrorClasses, Table) {
    struct Case {
        std::string_view text;
        bool billing, rate_limit, fallback;
    };
    const Case cases[] = {
        {"HTTP 429 Too Many Requests", false, true, true},
        {"error 4290", false, true, false},
        {"Your credit balance is too low", true, false, false},
        {"SERVICE UNAVAILABLE", false, false, true},
        {"Service Unavailable", false, false, true},
        {"claude CLI hard timeout (1800s, partial output: 0 chars)", false, false, true},
        {"Empty response from claude CLI", false, false, false},
        {"payment tool failed", true, false, false},
        {"status: 503", false, false, true},
        {"http/503 upstream", false, false, true},
        {"Overloaded", false, true, true},
        {"usage limit reached", false, true, false},
        {"capacity limit", false, true, false},
        {"Rate-Limit exceeded", false, true, true},
        {"insufficient_quota", true, false, false},
        {"402 Payment Required", true, false, false},
        {"credit balance and rate limit", true, true, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(model::is_billing_error(c.text), c.billing) << c.text;
        EXPECT_EQ(model::is_rate_limit_error(c.text), c.rate_limit) << c.text;
        EXPECT_EQ(model::is_llm_fallback_error(c.text), c.fallback) << c.text;
    }
}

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
