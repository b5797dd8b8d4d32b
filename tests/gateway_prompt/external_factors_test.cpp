/*
 * Gathers signals about one agent from files in a temporary home directory, filters them by agent
 * and age, and renders them as a prompt section. The collector tests write the files first and
 * then read them back through the collectors, with a fixed NOW for the sources filtered by age.
 * The rendering and metrics tests build their values by hand and need no files. The last test runs
 * a writer thread beside the collector, because reading an oversized feedback log also cuts it.
 */
#include "core/time.hpp"
#include "stores/feedback_log.hpp"
#include "gateway/prompt/external_factors.hpp"
#include "memory/wiki/feedback_file.hpp"
#include "security/audit.hpp"
#include "agent/fixtures.hpp"
#include "support/temp_home.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using namespace vellomar;
namespace ef = vellomar::gateway::prompt;
namespace fl = vellomar::stores::feedback_log;
using vellomar::memory::wiki::FEEDBACK_MAX_BYTES;

const core::Timestamp NOW = *core::parse_rfc3339("2026-12-17T12:00:00+00:00");
// Exactly 24 hours before NOW. A record stamped with this instant is already too old, as the first
// test shows.
constexpr std::string_view CUTOFF = "2026-12-16T12:00:00+00:00";

// An empty type leaves the key out altogether instead of writing an empty string. Arguments go
// into the JSON unescaped, so they must not hold quotes or backslashes.
std::string feedback(std::string_view agent, std::string_view timestamp, std::string_view type) {
    return fmt::format(R"({{"agent_id":"{}","channel":"telegram","detail":"d-{}","timestamp":"{}"{}}})", agent, type, timestamp,
                       type.empty() ? "" : fmt::format(R"(,"type":"{}")", type));
}

TEST(ExternalFactors, EachSourceKeepsOnlyWhatConcernsTheAgentInTheLastDay) {
    test::TempHome home;
    // Of the five lines, the second belongs to another agent, the third sits on the cutoff and the
    // fourth is not JSON. The first and last remain, in file order; the last also shows that a
    // carriage return before the newline is tolerated and that a missing type reads as "unknown".
    home.write("feedback.jsonl", feedback("ops", "2026-12-17T10:00:00+00:00", "positive") + "\n" +
                                     feedback("other", "2026-12-17T10:00:00+00:00", "negative") + "\n" +
                                     feedback("ops", CUTOFF, "negative") + "\n" + "not json\n" +
                                     feedback("ops", "2026-12-17T11:00:00+00:00", "") + "\r\n");
    // An event for "*" concerns each agent, so ops gets its own and that one, two of the three.
    // The 150-character scope makes the details longer than the 100 characters that are kept.
    for (auto agent : {"ops", "*", "other"})
        security::append_audit_event(home.path(), security::AuditEvent::make("breaker", agent, security::Severity::Warning,
                                                                                            {{"scope", std::string(150, 'x')}}));
    home.write("channel_metrics.json", R"({"messages_handled":120,"avg_response_time_ms":1250,"error_rate_pct":2.5,"active_channels":3})");
    // Of the three lines the chat entry is dropped for its type and the last one for its age. The
    // data object of the remaining one is carried on as JSON text.
    home.write("bus_queue.jsonl", R"({"type":"odoo_event","event_type":"invoice","data":{"id":7},"timestamp":"2026-12-17T09:00:00Z"})"
                                  "\n"
                                  R"({"type":"chat","event_type":"x","timestamp":"2026-12-17T09:00:00Z"})"
                                  "\n"
                                  R"({"type":"odoo_event","event_type":"old","timestamp":"2026-12-15T09:00:00Z"})"
                                  "\n");
    home.write("agents/ops/agent.toml", "not read");
    home.write("agents/_template/agent.toml", "not read");
    // The unclosed table header makes this file unparsable; such a directory is skipped and does
    // not make the collection fail.
    home.write("agents/broken/agent.toml", "[agent\n");

    core::ExternalFactorsConfig all{true, true, true, true, true};
    auto ctx = ef::collect_external_factors(home.path(), "ops", all, NOW);
    ASSERT_EQ(ctx.user_feedback.size(), 2u);
    EXPECT_EQ(ctx.user_feedback[0].signal_type, "positive");
    EXPECT_EQ(ctx.user_feedback[1].signal_type, "unknown");
    ASSERT_EQ(ctx.security_events.size(), 2u);
    EXPECT_EQ(ctx.security_events[0].severity, "Warning");
    EXPECT_EQ(ctx.security_events[0].details.size(), 100u);
    ASSERT_TRUE(ctx.channel_metrics);
    ASSERT_EQ(ctx.business_signals.size(), 1u);
    EXPECT_EQ(ctx.business_signals[0].data, R"({"id":7})");
    EXPECT_TRUE(ctx.peer_signals.empty()) << "only the agent itself, a hidden and a broken directory";

    EXPECT_TRUE(ef::collect_external_factors(home.path(), "ops", {}, NOW).empty()) << "every switch off";
}

TEST(ExternalFactors, PeersAreTheOtherParsableAgents) {
    test::TempHome home;
    home.write("agents/dev/agent.toml", test::agent_toml({.name = "dev", .role = "developer"}));
    auto peers = ef::collect_peer_signals(home.path(), "ops");
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers[0].agent_id, "dev");
    // The role is written as "developer" in the TOML but comes back in its display form.
    EXPECT_EQ(peers[0].role, "Developer");
}

TEST(ExternalFactors, PromptSectionsInOrder) {
    ef::ExternalContext ctx;
    // With nothing to tell, even the "# External Context" heading is left out, so the system
    // prompt does not grow.
    EXPECT_EQ(ctx.to_prompt(), "");
    // 1250 ms is exactly 1.25 s, a tie that rounds to the even digit and prints as 1.2s, not 1.3s.
    ctx.channel_metrics = ef::ChannelMetrics{120, 1250, 2.5, 3};
    EXPECT_EQ(ctx.to_prompt(),
              "\n---\n# External Context\n## Channel Metrics\nMessages handled: 120\nAvg response time: 1.2s\nError rate: 2.5%\n"
              "Active channels: 3");
    ctx.channel_metrics.reset();
    // A known signal type gets its own sign, while one that is not recognised, such as "weird", is
    // shown as [?] and not dropped.
    ctx.user_feedback = {{"positive", "telegram", "nice", "t"}, {"weird", "line", "hm", "t"}};
    ctx.security_events = {{"breaker", "Critical", "{}", "t"}};
    ctx.business_signals = {{"odoo", "invoice", "null", "t"}};
    // The success rate is a fraction and is printed as a rounded percentage: 0.756 becomes 76%.
    ctx.peer_signals = {{"dev", "Developer", 0.756, 4}};
    EXPECT_EQ(ctx.to_prompt(),
              "\n---\n# External Context\n## User Feedback Signals\n[+] telegram: nice\n[?] line: hm\n\n## Security Events\n"
              "[breaker] Critical: {}\n\n## Business Context\n[odoo] invoice: null\n\n## Peer Agent Observations\n"
              "dev (Developer): 4 tasks, 76% success");
}

TEST(ExternalFactors, MetricsOfAnotherShapeAreRefused) {
    EXPECT_TRUE(ef::ChannelMetrics::from_json(nlohmann::json::parse(R"({"messages_handled":1,"avg_response_time_ms":2,"error_rate_pct":0,"active_channels":1})")));
    // The three refused shapes are an array, an object with missing fields and a negative message
    // count. A whole number for error_rate_pct, as in the accepted object above, is fine.
    for (std::string_view bad : {R"([1,2,3,4])", R"({"messages_handled":1})", R"({"messages_handled":-1,"avg_response_time_ms":2,"error_rate_pct":0,"active_channels":1})"}) {
        auto m = ef::ChannelMetrics::from_json(nlohmann::json::parse(bad));
        EXPECT_FALSE(m) << bad;
    }
    EXPECT_NE(ef::ChannelMetrics::from_json(nlohmann::json::array()).error().find("struct ChannelMetrics"), std::string::npos);
}

// An oversized log keeps its last 1000 records; appends made while it is being cut land in the
// new file, none lost.
TEST(ExternalFactors, OversizedFeedbackIsCutWithoutLosingAppends) {
    // The records are from 2020, so they never show up in the collected feedback. The trailing
    // spaces keep a line valid JSON while making it 5119 bytes long, which brings 1100 lines over
    // the size limit.
    const std::string old_line = feedback("ops", "2020-01-01T00:00:00+00:00", "negative") + std::string(5000, ' ');
    std::string big;
    for (int i = 0; i < 1100; ++i) big += old_line + "\n";
    ASSERT_GT(big.size(), FEEDBACK_MAX_BYTES);
    {
        test::TempHome home;
        home.write("feedback.jsonl", big);
        // Collecting is what triggers the cut. No writer runs in this block, so the file must hold
        // exactly 1000 lines afterwards, with the last one whole.
        EXPECT_TRUE(ef::collect_user_feedback(home.path(), "ops", NOW).empty());
        const auto text = home.read("feedback.jsonl");
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1000);
        EXPECT_TRUE(text.ends_with(old_line + "\n"));
    }
    test::TempHome home;
    home.write("feedback.jsonl", big);
    // The writer keeps appending, now and then, for the whole of the cut.
    std::atomic<bool> cut{false};
    // A plain integer is enough here: the writer thread alone changes it, and the main thread
    // reads it after join().
    std::size_t appended = 0;
    std::thread writer([&] {
        // The cap of 900 stays below the 1000 records kept, so appended records cannot push each
        // other out of the file. It also bounds the growth to about 108,000 bytes on top of the
        // 5,120,000 of 1000 old lines, which the final size check relies on.
        while (!cut.load() && appended < 900) {
            // A failed ASSERT_TRUE returns from the lambda and not from the test, so the writer
            // stops and appended still holds the number of successful writes.
            ASSERT_TRUE(fl::append(home.path(), feedback("ops", "2026-12-17T11:00:00+00:00", "positive")));
            ++appended;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    (void)ef::collect_user_feedback(home.path(), "ops", NOW);
    // Set after the collection has returned, so the writer is not told to stop while the cut is
    // still running.
    cut = true;
    writer.join();
    // The old records lie outside the window, so what is found here comes from the writer alone; a
    // smaller number means that an append was lost in the cut.
    EXPECT_EQ(ef::collect_user_feedback(home.path(), "ops", NOW).size(), appended);
    EXPECT_LT(home.read("feedback.jsonl").size(), FEEDBACK_MAX_BYTES);
}

}  // namespace
