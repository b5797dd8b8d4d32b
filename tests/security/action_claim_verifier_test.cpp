#include "security/action_claim_verifier.hpp"

#include "core/time.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

using namespace vellomar;
using namespace vellomar::security;
using vellomar::test::TempHome;

namespace {

constexpr std::string_view SINCE = "2026-03-01T10:00:00+00:00";

struct Call {
    int seconds;  // relative to SINCE
    std::string_view tool;
    std::string_view summary;
    bool success = true;
    std::string_view agent = "main";
};

void write_calls(const TempHome& home, std::initializer_list<Call> calls) {
    const auto since = core::parse_rfc3339(SINCE).value();
    std::ofstream out(home.path() / "tool_calls.jsonl");
    for (const auto& c : calls) {
        out << nlohmann::json{{"agent_id", c.agent},
                              {"params_summary", c.summary},
                              {"success", c.success},
                              {"timestamp", core::to_rfc3339(since + std::chrono::seconds(c.seconds))},
                              {"tool_name", c.tool}}
                   .dump()
            << "\n";
    }
}

}  // namespace

// One reply per claim pattern, in list order, with the kind and agent each yields.
TEST(ActionClaimVerifier, EachPatternFindsItsClaim) {
    using K = ClaimKind;
    struct Case {
        std::string_view text;
        K kind;
        std::string_view target;
        std::string_view matched;
    };
    for (const auto& c : {
             Case{"我已建立 agent「sales-bot」了", K::CreateAgent, "sales-bot", "已建立 agent「sales-bot」"},
             {"成功創建了代理 helper2", K::CreateAgent, "helper2", "成功創建了代理 helper2"},
             {"「writer」已建立，請查看", K::CreateAgent, "writer", "「writer」已建立"},
             {"I created agent sales-bot successfully", K::CreateAgent, "sales-bot", "created agent sales-bot successfully"},
             {"Agent 'Ops' (ops desk) created successfully", K::CreateAgent, "Ops", "Agent 'Ops' (ops desk) created successfully"},
             {"已刪除 Agent「old-bot」", K::RemoveAgent, "old-bot", "已刪除 Agent「old-bot」"},
             {"移除完成代理 temp1", K::RemoveAgent, "temp1", "移除完成代理 temp1"},
             {"I removed agent \"spam-bot\"", K::RemoveAgent, "spam-bot", "removed agent \"spam-bot\""},
             {"已更新 sales 的 SOUL.md", K::UpdateSoul, "sales", "已更新 sales 的 SOUL.md"},
             {"我已修改了人格設定", K::UpdateSoul, "", "已修改了人格"},
             {"I UPDATED soul.md for you", K::UpdateSoul, "", "UPDATED soul.md"},
             {"已發送訊息給「ops」", K::SendToAgent, "ops", "已發送訊息給「ops」"},
             {"已傳送消息到 finance", K::SendToAgent, "finance", "已傳送消息到 finance"},
             {"Forwarded message to agent 'hr-bot'.", K::SendToAgent, "hr-bot", "Forwarded message to agent 'hr-bot'"},
             {"已委派任務給「research」", K::SpawnAgent, "research", "已委派任務給「research」"},
             {"已指派 coder", K::SpawnAgent, "coder", "已指派 coder"},
             {"I delegated task to agent qa-bot", K::SpawnAgent, "qa-bot", "delegated task to agent qa-bot"},
         }) {
        // Earlier patterns may also fire ("created successfully" reads as pattern 4 naming
        // "successfully"); the pattern under test must be among the claims.
        auto claims = extract_action_claims(c.text);
        const ActionClaim want{std::string(c.target), std::string(c.matched), c.kind};
        EXPECT_NE(std::find(claims.begin(), claims.end(), want), claims.end()) << c.text;
    }
}

TEST(ActionClaimVerifier, DuplicatesOrdinaryWordsAndTheCapOfTen) {
    EXPECT_TRUE(extract_action_claims("今天天氣很好，我們來討論報表。").empty());

    auto same = extract_action_claims("sent message to ops. Later sent to ops again. Spawned ops.");
    ASSERT_EQ(same.size(), 2u);
    EXPECT_EQ(same[0].kind, ClaimKind::SendToAgent);
    EXPECT_EQ(same[1].kind, ClaimKind::SpawnAgent);

    auto ordinary = extract_action_claims("I created a report for you");
    ASSERT_EQ(ordinary.size(), 1u);
    EXPECT_EQ(ordinary[0].target, "a");

    std::string many;
    for (int i = 0; i < 12; ++i) many += fmt::format("removed agent r{} ", i);
    many += "created agent c1";
    auto capped = extract_action_claims(many);
    ASSERT_EQ(capped.size(), MAX_CLAIMS);
    EXPECT_EQ(capped[0].kind, ClaimKind::CreateAgent);  // pattern 4 comes before pattern 8
    EXPECT_EQ(capped[1].target, "r0");
    EXPECT_EQ(capped[9].target, "r8");
}

TEST(ActionClaimVerifier, ClaimsAreCheckedAgainstSuccessfulCallsSinceTheTurn) {
    TempHome home;
    write_calls(home, {
                          {-1, "create_agent", "name=sales-bot"},       // one second early: still counts
                          {-3, "agent_remove", "name=old-bot"},         // three seconds early: too old
                          {5, "send_to_agent", "to=ops", false},        // failed
                          {6, "agent_update_soul", "agent=anyone"},     // backs a claim without a target
                          {7, "spawn_agent", "to=coder", true, "other"},  // another agent's call
                      });
    const std::string reply =
        "I created agent sales-bot successfully. 已刪除 Agent「old-bot」. 已發送訊息給「ops」. 我已修改了靈魂. 已指派 coder";
    auto flagged = detect_hallucinations(home.path(), "main", reply, SINCE);
    std::vector<std::string> targets;
    for (const auto& h : flagged) targets.push_back(h.claim.target);
    EXPECT_EQ(targets, (std::vector<std::string>{"old-bot", "ops", "coder"}));
    EXPECT_EQ(flagged[0].explanation,
              "Agent claimed '已刪除 Agent「old-bot」' but no successful 'agent_remove' tool call found for target 'old-bot'");

    std::filesystem::remove(home.path() / "tool_calls.jsonl");
    auto none_logged = detect_hallucinations(home.path(), "main", "我已修改了靈魂", SINCE);
    ASSERT_EQ(none_logged.size(), 1u);
    EXPECT_EQ(none_logged[0].explanation, "Agent claimed '已修改了靈魂' but no successful 'agent_update_soul' tool call found");
    EXPECT_TRUE(detect_hallucinations(home.path(), "main", "nothing claimed", SINCE).empty());
}
