#include "core/log.hpp"
#include "redaction/audit.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace vellomar::redaction::audit {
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
}  // namespace vellomar::redaction::audit
