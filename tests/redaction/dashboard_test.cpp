#include "fixture.hpp"
#include "redaction/dashboard.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vellomar::redaction {
namespace {

TEST(DashboardViews, RecentAuditIsNewestFirstWithinClampedLimits) {
    test_support::ManagerFixture f;
    EXPECT_TRUE(handle_recent_audit(*f.manager, 10)->entries.empty());  // no file yet
    std::string text;
    for (int i = 0; i < 600; ++i) text += "{\"n\":" + std::to_string(i) + "}\n";
    f.home.write("redaction/audit.jsonl", text);
    auto latest = handle_recent_audit(*f.manager, 0)->entries;
    ASSERT_EQ(latest.size(), 1u);
    EXPECT_EQ(latest[0], R"({"n":599})");
    EXPECT_EQ(handle_recent_audit(*f.manager, 10'000)->entries.size(), 500u);
    auto three = handle_recent_audit(*f.manager, 3)->entries;
    EXPECT_EQ(three, (std::vector<std::string>{R"({"n":599})", R"({"n":598})", R"({"n":597})"}));

    f.home.write("redaction/audit.jsonl", "{\"n\":1}\r\n{\"n\":2\n");  // a half-written last line
    EXPECT_TRUE(handle_recent_audit(*f.manager, 1)->entries.empty());
    EXPECT_EQ(handle_recent_audit(*f.manager, 2)->entries, std::vector<std::string>{R"({"n":1})"});
    nlohmann::json wire = *handle_recent_audit(*f.manager, 2);
    EXPECT_EQ(wire.dump(), R"({"entries":[{"n":1}]})");
}

TEST(DashboardViews, StatsPolicyAndOverride) {
    test_support::ManagerFixture f;
    auto p = f.pipeline("nova", "s");
    (void)p.redact("a@x.tw 0912345678", redaction::RedactSource::tool_result("t"));
    nlohmann::json stats = *handle_stats(*f.manager);
    EXPECT_EQ(stats.dump(),
              R"({"config_enabled":true,"rule_count":13,"vault":{"active":2,"by_category":[["EMAIL",1],["TW_MOBILE",1]],"expired":0,"total":2},"vault_ttl_hours":168})");

    nlohmann::json policy = handle_policy_status(*f.manager);
    EXPECT_EQ(policy.dump(),
              R"({"config_enabled":true,"override_active":false,"purge_after_expire_days":30,"rule_count":13,"vault_ttl_hours":168})");
    nlohmann::json none = *handle_override_status(*f.manager);
    EXPECT_EQ(none.dump(), R"({"active":false,"banner":null,"record":null})");

    ASSERT_EQ(redaction::force_disable_from_cli(f.home.path(), "off", "ops"), redaction::ForceDisableOutcome::Activated);
    auto active = handle_override_status(*f.manager);
    ASSERT_TRUE(active);
    EXPECT_TRUE(active->active);
    EXPECT_TRUE(active->banner->starts_with("通道強制保護已被覆寫 — operator: ops · since: "));
    EXPECT_TRUE(active->banner->ends_with(" · channels: * · reason: CLI --force-disable-redaction invoked"));
    EXPECT_EQ(active->record->channels, std::vector<std::string>{"*"});

    f.home.write("redaction/override.flag", "{broken");
    EXPECT_TRUE(handle_policy_status(*f.manager).override_active);
    auto broken = handle_override_status(*f.manager);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind(), RedactionError::Kind::Json);
}

}  // namespace
}  // namespace vellomar::redaction
