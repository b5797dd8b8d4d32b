#include "security/audit.hpp"

#include "core/log.hpp"
#include "core/time.hpp"
#include "support/child_processes.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <set>
#include <sstream>

#include <sys/stat.h>

using namespace vellomar;
using namespace vellomar::security;
using vellomar::test::TempHome;

namespace {

std::vector<std::string> lines_of(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

unsigned audit_file_mode(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}

std::vector<std::string> keys_in_order(const std::string& line) {
    std::vector<std::string> keys;
    const auto record = nlohmann::ordered_json::parse(line);
    for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
    return keys;
}

// Fills the file with whole JSON lines ({"agent_id":"xx..."}, 16 bytes and the padding) up to
// exactly `size` bytes.
void fill_to(const std::filesystem::path& path, std::size_t size) {
    constexpr std::size_t FRAME = 16;
    std::ofstream out(path, std::ios::binary);
    std::size_t left = size;
    while (left > 0) {
        std::size_t n = std::min<std::size_t>(left, 1000);
        if (left - n > 0 && left - n < FRAME) n = left - FRAME;
        out << "{\"agent_id\":\"" << std::string(n - FRAME, 'x') << "\"}\n";
        left -= n;
    }
}

}  // namespace

TEST(SecurityAudit, EventsAreOwnerOnlyLinesWithFixedKeyOrder) {
    TempHome home;
    log_safety_word(home.path(), "main", "discord:1", "u-42", "stop");
    log_circuit_breaker_trip(home.path(), "main", "discord:1", "too many messages");
    log_tool_hallucination(home.path(), "sales", "I created agent bot", "create_agent");

    const auto path = home.path() / "security_audit.jsonl";
    EXPECT_EQ(audit_file_mode(path), 0600u);
    const auto lines = lines_of(path);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(keys_in_order(lines[0]), (std::vector<std::string>{"timestamp", "event_type", "agent_id", "severity", "details"}));
    auto first = nlohmann::ordered_json::parse(lines[0]);
    EXPECT_EQ(first["event_type"], "safety_word_triggered");
    EXPECT_EQ(first["severity"], "critical");
    EXPECT_EQ(first["details"].dump(), R"({"action":"stop","scope":"discord:1","user_id":"u-42"})");
    EXPECT_TRUE(core::parse_rfc3339(first["timestamp"].get<std::string>()));
    EXPECT_NE(first["timestamp"].get<std::string>().find("+00:00"), std::string::npos);
    EXPECT_EQ(nlohmann::json::parse(lines[1])["severity"], "warning");
    EXPECT_EQ(nlohmann::json::parse(lines[2])["details"]["explanation"],
              "Agent claimed to perform an action without calling the corresponding MCP tool");

    auto events = read_recent_events(home.path(), 2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].event_type, "circuit_breaker_tripped");
    EXPECT_EQ(events[1].severity, Severity::Critical);
    EXPECT_EQ(events[1].details_json, nlohmann::json::parse(lines[2])["details"].dump());
}

TEST(SecurityAudit, RecentEventsCountBadLinesAndReadOnlyTheTail) {
    TempHome home;
    EXPECT_TRUE(read_recent_events(home.path(), 20).empty());

    // Enough lines that the tail is read in several pieces from the end.
    for (int i = 0; i < 1500; ++i) {
        append_audit_event(home.path(), AuditEvent::make("system_update", "system", Severity::Info, {{"n", i}}));
    }
    {
        std::ofstream out(home.path() / "security_audit.jsonl", std::ios::app);
        out << "{\"timestamp\":\"x\",\"event_type\":\"y\"}\r\n";  // misses keys: does not parse
    }
    auto events = read_recent_events(home.path(), 20);
    ASSERT_EQ(events.size(), 19u);
    EXPECT_EQ(events.front().details_json, R"({"n":1481})");
    EXPECT_EQ(events.back().details_json, R"({"n":1499})");
    EXPECT_EQ(read_recent_events(home.path(), 5000).size(), 1500u);
}

TEST(SecurityAudit, ToolCallRecordsSortKeysAndDropCollidingExtras) {
    TempHome home;
    log::Capture logs;
    append_tool_call_with_extras(home.path(), "wiki-bot", "wiki_write", "page=a", true,
                                 {{"success", false}, {"matches_caller", true}, {"actual_caller", "wiki-bot"},
                                  {"actual_caller", "later"}});
    const auto path = home.path() / "tool_calls.jsonl";
    EXPECT_EQ(audit_file_mode(path), 0600u);
    const auto lines = lines_of(path);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(keys_in_order(lines[0]), (std::vector<std::string>{"actual_caller", "agent_id", "matches_caller",
                                                                 "params_summary", "success", "timestamp", "tool_name"}));
    auto record = nlohmann::json::parse(lines[0]);
    EXPECT_EQ(record["success"], true);
    EXPECT_EQ(record["actual_caller"], "later");
    EXPECT_TRUE(logs.contains("tool_call extra field 'success' collides with canonical name; ignored"));
}

TEST(SecurityAudit, ToolCallsSinceKeepTheAgentsRecordsFromTwoSecondsBefore) {
    TempHome home;
    const auto since = core::parse_rfc3339("2026-03-01T10:00:00+00:00").value();
    auto at = [&](int seconds) { return core::to_rfc3339(since + std::chrono::seconds(seconds)); };
    {
        std::ofstream out(home.path() / "tool_calls.jsonl");
        out << nlohmann::json{{"agent_id", "a"}, {"timestamp", at(-1)}, {"tool_name", "one_before"}}.dump() << "\n";
        out << nlohmann::json{{"agent_id", "a"}, {"timestamp", at(-3)}, {"tool_name", "three_before"}}.dump() << "\n";
        out << nlohmann::json{{"agent_id", "b"}, {"timestamp", at(5)}, {"tool_name", "other_agent"}}.dump() << "\n";
        out << nlohmann::json{{"agent_id", "a"}, {"tool_name", "no_timestamp"}}.dump() << "\n";
        out << "not json\n";
        out << nlohmann::json{{"agent_id", "a"}, {"timestamp", "2200-01-01T00:00:00Z"}, {"tool_name", "future"}}.dump()
            << "\n";
        out << nlohmann::json{{"agent_id", "a"}, {"timestamp", "2999-01-01T00:00:00Z"}, {"tool_name", "unrepresentable"}}
                   .dump()
            << "\n";
    }
    std::vector<std::string> names;
    for (const auto& r : read_tool_calls_since(home.path(), "a", "2026-03-01T10:00:00+00:00")) names.push_back(r["tool_name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"one_before", "future"}));

    names.clear();
    for (const auto& r : read_tool_calls_since(home.path(), "a", "yesterday")) names.push_back(r["tool_name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"future"}));
    EXPECT_TRUE(read_tool_calls_since(home.path() / "missing", "a", "2026-03-01T10:00:00Z").empty());
}

TEST(SecurityAudit, ToolCallLogRotatesPastFiveMebibytesOnCheckingCalls) {
    struct Case {
        std::size_t size;
        std::uint32_t count;  // the process's count before the call
        bool rotates;
    };
    for (auto [size, count, rotates] : {Case{TOOL_CALLS_ROTATE_BYTES, 0, false}, {TOOL_CALLS_ROTATE_BYTES + 1, 0, true},
                                        {TOOL_CALLS_ROTATE_BYTES + 1, 1, false}, {TOOL_CALLS_ROTATE_BYTES + 1, 63, false},
                                        {TOOL_CALLS_ROTATE_BYTES + 1, 64, true}}) {
        TempHome home;
        const auto path = home.path() / "tool_calls.jsonl";
        fill_to(path, size);
        set_tool_call_count(count);
        append_tool_call(home.path(), "a", "create_agent", "x", true);
        SCOPED_TRACE(testing::Message() << size << " bytes, count " << count);
        EXPECT_EQ(std::filesystem::exists(home.path() / "tool_calls.jsonl.old"), rotates);
        if (rotates) {
            EXPECT_EQ(std::filesystem::file_size(home.path() / "tool_calls.jsonl.old"), size);
            EXPECT_EQ(lines_of(path).size(), 1u);
        } else {
            EXPECT_GT(std::filesystem::file_size(path), size);
        }
    }
}

TEST(SecurityAudit, WriteFailuresAreLoggedWithTheirOwnTexts) {
    TempHome home;
    log::Capture logs;
    const auto missing = home.path() / "missing";
    append_audit_event(missing, AuditEvent::make("x", "a", Severity::Info, nlohmann::json::object()));
    EXPECT_TRUE(logs.contains(fmt::format("Failed to open audit log {}: No such file or directory", (missing / "security_audit.jsonl").string())));
    append_tool_call(missing, "a", "t", "x", true);
    EXPECT_TRUE(logs.contains("Failed to open tool_calls.jsonl: No such file or directory"));

    // A rotation that cannot rename still keeps the record, in the full file.
    const auto path = home.path() / "tool_calls.jsonl";
    fill_to(path, TOOL_CALLS_ROTATE_BYTES + 1);
    std::filesystem::create_directories(home.path() / "tool_calls.jsonl.old/blocker");
    set_tool_call_count(0);
    append_tool_call(home.path(), "a", "t", "x", true);
    EXPECT_TRUE(logs.contains("Failed to rotate tool_calls.jsonl: "));
    EXPECT_GT(std::filesystem::file_size(path), TOOL_CALLS_ROTATE_BYTES + 1);
}

TEST(SecurityAudit, ProcessesAppendingAcrossARotationLoseNoRecord) {
    TempHome home;
    const auto path = home.path() / "tool_calls.jsonl";
    constexpr int CHILDREN = 4, EACH = 300;
    fill_to(path, TOOL_CALLS_ROTATE_BYTES - 20'000);
    const auto prefilled = lines_of(path).size();
    set_tool_call_count(0);  // every child checks on its first call and every 64th after it

    vellomar::test::run_in_children(CHILDREN, [&](int c) {
        for (int i = 0; i < EACH; ++i) append_tool_call(home.path(), "a", "send_to_agent", fmt::format("{}-{}", c, i), true);
    });

    ASSERT_TRUE(std::filesystem::exists(home.path() / "tool_calls.jsonl.old"));
    std::size_t padding = 0;
    std::set<std::string> seen;
    for (const auto& file : {home.path() / "tool_calls.jsonl.old", path}) {
        for (const auto& line : lines_of(file)) {
            auto record = nlohmann::json::parse(line, nullptr, false);
            ASSERT_FALSE(record.is_discarded()) << "torn line: " << line;
            if (!record.contains("params_summary")) {
                ++padding;
                continue;
            }
            EXPECT_TRUE(seen.insert(record["params_summary"].get<std::string>()).second);
        }
    }
    EXPECT_EQ(padding, prefilled);
    EXPECT_EQ(seen.size(), std::size_t{CHILDREN * EACH});
}
