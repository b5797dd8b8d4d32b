#include "core/log.hpp"
#include "redaction/audit.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace vellomar::redaction {
namespace {

size_t lines_in(const std::filesystem::path& p) {
    std::ifstream in(p);
    size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
}

const ForceOnOverride EVENT{.operator_name = "ops", .channel = "*", .severity = "CRITICAL"};

TEST(JsonlAuditSink, CreatesTheDirectoryAndAppendsOneLinePerEvent) {
    test::TempHome home;
    auto path = home / "redaction/audit.jsonl";
    JsonlAuditSink sink(path, JsonlAuditSink::DEFAULT_MAX_BYTES);
    sink.emit(EVENT);
    sink.emit(EVENT);
    EXPECT_EQ(lines_in(path), 2u);
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(JsonlAuditSink, RotatesOnceTheThresholdIsReached) {
    test::TempHome home;
    auto path = home / "redaction/audit.jsonl";
    home.write("redaction/audit.jsonl", std::string(100, 'x'));
    JsonlAuditSink sink(path, 100);
    sink.emit(EVENT);
    EXPECT_EQ(lines_in(path), 1u);
    EXPECT_EQ(std::filesystem::file_size(home / "redaction/audit.jsonl.1"), 100u);

    // Under the threshold: appended to the current file.
    home.write("redaction/audit.jsonl", "{}\n");
    sink.emit(EVENT);
    EXPECT_EQ(lines_in(path), 2u);

    // Without an extension the rotated name gets ".jsonl.1".
    home.write("redaction/audit", std::string(100, 'x'));
    JsonlAuditSink bare(home / "redaction/audit", 100);
    bare.emit(EVENT);
    EXPECT_TRUE(std::filesystem::exists(home / "redaction/audit.jsonl.1"));
    EXPECT_EQ(lines_in(home / "redaction/audit"), 1u);
}

TEST(JsonlAuditSink, AWriteFailureIsLoggedNotRaised) {
    test::TempHome home;
    home.write("redaction", "not a directory");
    log::Capture capture;
    log::set_filter(*log::Filter::parse("info"));
    JsonlAuditSink sink(home / "redaction/audit.jsonl", 100);
    sink.emit(EVENT);
    EXPECT_TRUE(capture.contains("failed to write audit line"));
    EXPECT_TRUE(capture.contains("redaction audit event record={\"channel\":\"*\""));
    log::set_filter(*log::Filter::parse("warn"));
}

}  // namespace
}  // namespace vellomar::redaction

namespace vellomar::redaction {
namespace {

// The record without its time, which changes with every call.
std::string without_ts(const AuditEvent& e) {
    auto text = *to_record(e);
    const auto at = text.find(",\"ts\":\"");
    return text.substr(0, at) + "}";
}

TEST(AuditRecord, KeysInAscendingOrderWithNullsKept) {
    struct Case { AuditEvent event; std::string want; };
    const std::vector<Case> cases = {
        {Redact{"nova", std::nullopt, "cron_context", std::nullopt, "email", "EMAIL", "<REDACT:EMAIL:1a2b3c4d>"},
         R"({"agent_id":"nova","category":"EMAIL","event":"redact","rule_id":"email","session_id":null,"source_category":"cron_context","source_detail":null,"token":"<REDACT:EMAIL:1a2b3c4d>"})"},
        {RestoreDenied{"nova", "agent:x", "user_channel", "t", "owner"},
         R"({"agent_id":"nova","caller":"agent:x","event":"restore_denied","required_scope":"owner","target":"user_channel","token":"t"})"},
        {EgressDeny{"nova", "fs", "r", 2}, R"({"agent_id":"nova","event":"egress_deny","reason":"r","tokens_seen":2,"tool":"fs"})"},
        {EgressAllow{"nova", "fs", 3}, R"({"agent_id":"nova","event":"egress_allow","tokens_restored":3,"tool":"fs"})"},
        {VaultGc{0, 4}, R"({"event":"vault_gc","expired_marked":0,"purged":4})"},
        {RestoreMiss{"a", "owner:a", "audit_log", "t"}, R"({"agent_id":"a","caller":"owner:a","event":"restore_miss","target":"audit_log","token":"t"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(without_ts(c.event), c.want);
    auto record = *to_record(VaultGc{});
    EXPECT_NE(record.find(R"("ts":")"), std::string::npos);
    EXPECT_TRUE(record.ends_with("+00:00\"}")) << record;
    EXPECT_FALSE(to_record(EgressDeny{"nova", "bad\xff", "r", 1}));
}

TEST(NullAuditSink, WritesAndLogsNothing) {
    log::Capture capture;
    log::set_filter(*log::Filter::parse("info"));
    NullAuditSink sink;
    sink.emit(VaultGc{1, 0});
    EXPECT_TRUE(capture.lines().empty());
    log::set_filter(*log::Filter::parse("warn"));
}

}  // namespace
}  // namespace vellomar::redaction
