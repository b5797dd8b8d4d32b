/*
 * Covers the reminder store, which keeps one JSON record per line in reminders.jsonl, next to a
 * lock file in the same home. The early tests handle pure text: time specifications, and the
 * writing and reading of a single line. The later ones change the file through append, cancel,
 * status updates and garbage collection, then load it again to see what was kept. Tests that seed
 * the file with save_reminders_sync hold the lock only for that save and let it go before calling
 * operations that are given no lock.
 */
#include "stores/reminders.hpp"

#include "core/time.hpp"
#include "support/temp_home.hpp"

#include <fmt/core.h>

#include <gmock/gmock.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace vellomar;
using namespace vellomar::stores;
using ::testing::HasSubstr;

namespace {

core::Timestamp at(std::string_view text) { return core::parse_rfc3339(text).value(); }

// A valid pending record that tests alter one field at a time. The dates matter to the garbage
// collection test: created on 30 April and triggered on 1 May, both before its cut-off of 2 May.
Reminder pending(std::string id, std::string agent = "ops") {
    Reminder r;
    r.id = std::move(id);
    r.agent_id = std::move(agent);
    r.trigger_at = at("2026-05-01T01:00:00Z");
    r.channel = "telegram";
    r.chat_id = "-100";
    r.message = "hi";
    r.created_at = "2026-04-30T00:00:00+00:00";
    return r;
}

// The mask drops the file type bits that stat also reports, so the result compares directly with a
// mode such as 0600.
unsigned mode_of(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
}

}  // namespace

TEST(ParseTimeSpec, AcceptsAndRefusesTheDocumentedTexts) {
    const auto now = at("2026-04-01T00:00:00Z");
    struct Ok {
        std::string_view text;
        std::int64_t seconds;
    };
    // A duration is the sum of its number and unit pairs, in any order: 1h30m is 3600 + 1800 =
    // 5400 seconds, and so is 30m1h. Spaces around the text are trimmed, but one between pairs is
    // refused.
    for (auto [text, seconds] : {Ok{"90s", 90}, Ok{"5m", 300}, Ok{"2h", 7200}, Ok{"1d", 86400}, Ok{"1h30m", 5400},
                                 Ok{"30m1h", 5400}, Ok{"  10m  ", 600}}) {
        auto t = parse_time_spec(text, now);
        ASSERT_TRUE(t) << text << ": " << t.error();
        EXPECT_EQ(*t - now, std::chrono::seconds(seconds)) << text;
    }
    struct Bad {
        std::string_view text;
        std::string_view error;
    };
    // Units are case-sensitive, and a zero sum is refused however it is spelled. The overflow
    // cases fail at different steps: twenty nines do not fit a 64-bit integer at all, the largest
    // such integer does but cannot be multiplied into days, and 106751 days (9,223,286,400
    // seconds) just fits a signed 64-bit count of nanoseconds while twice that does not. A date
    // without an offset is read as a duration, with 2026 as the number and the dash as its unit.
    for (auto [text, error] : {
             Bad{"1h 30m", "Unexpected character ' ' without preceding number"},
             Bad{"h", "Unexpected character 'h' without preceding number"},
             Bad{"-5m", "Unexpected character '-' without preceding number"},
             Bad{"5M", "Unknown time unit: 'M'. Use s/m/h/d"},
             Bad{"5x", "Unknown time unit: 'x'. Use s/m/h/d"},
             Bad{"30", "Number '30' missing unit suffix. Use s/m/h/d (e.g. '30m')"},
             Bad{"0s", "Duration must be positive. Got: '0s'"},
             Bad{"0h0m", "Duration must be positive. Got: '0h0m'"},
             Bad{"   ", "Empty time specification"},
             Bad{"99999999999999999999s", "Invalid number in time spec: '99999999999999999999'"},
             Bad{"9223372036854775807d", "Time specification overflow"},
             Bad{"9223372036854775807s", "Time specification overflow"},
             Bad{"106751d106751d", "Time specification overflow"},
             Bad{"2026-05-01T09:00:00", "Unknown time unit: '-'. Use s/m/h/d"},
         }) {
        auto t = parse_time_spec(text, now);
        ASSERT_FALSE(t) << text;
        EXPECT_EQ(t.error(), error) << text;
    }
    // Absolute times ignore the current time passed in. An offset is required, with or without its
    // colon, and 09:00 at +08:00 is the same instant as 01:00Z.
    for (auto text : {"2026-05-01T09:00:00+08:00", "2026-05-01T09:00:00+0800", "2026-05-01T01:00:00Z"})
        EXPECT_EQ(parse_time_spec(text, now).value(), at("2026-05-01T01:00:00Z")) << text;
}

TEST(ReminderFile, WritesKeysInOrderWithNullsAndZAndReadsLeniently) {
    auto r = pending("a");
    r.message.reset();
    r.created_at.reset();
    r.trigger_at = at("2026-05-01T01:00:00.120Z");
    // An unset message, prompt or created_at is written as null, but an unset error is left out
    // altogether; the key appears at the end only once it has a value. The trigger is written in
    // UTC with Z and keeps its milliseconds.
    EXPECT_EQ(to_line(r), R"({"id":"a","agent_id":"ops","trigger_at":"2026-05-01T01:00:00.120Z","channel":"telegram",)"
                          R"("chat_id":"-100","message":null,"prompt":null,"mode":"direct","status":"pending","created_at":null})");
    r.error = "boom";
    EXPECT_THAT(to_line(r), HasSubstr(R"("created_at":null,"error":"boom"})"));

    // Only these four fields are required. The agent, mode and status get defaults, and the +08:00
    // trigger is converted to the same instant in UTC.
    auto minimal = parse_line(R"({"id":"x","trigger_at":"2026-05-01T09:00:00+08:00","channel":"line","chat_id":"U1"})");
    ASSERT_TRUE(minimal);
    EXPECT_EQ(minimal->agent_id, "default");
    EXPECT_EQ(minimal->mode, ReminderMode::Direct);
    EXPECT_EQ(minimal->status, ReminderStatus::Pending);
    EXPECT_EQ(minimal->trigger_at, at("2026-05-01T01:00:00Z"));
    // In turn: a missing chat_id, a repeated id, a number where text is needed, a status in the
    // wrong case, text after the object, and no JSON at all.
    for (auto bad : {R"({"id":"x","trigger_at":"2026-05-01T01:00:00Z","channel":"line"})",
                     R"({"id":"x","id":"y","trigger_at":"2026-05-01T01:00:00Z","channel":"line","chat_id":"1"})",
                     R"({"id":"x","trigger_at":"2026-05-01T01:00:00Z","channel":"line","chat_id":1})",
                     R"({"id":"x","trigger_at":"2026-05-01T01:00:00Z","channel":"line","chat_id":"1","status":"Done"})",
                     R"({"id":"x","trigger_at":"2026-05-01T01:00:00Z","channel":"line","chat_id":"1"} x)", "not json"})
        EXPECT_FALSE(parse_line(bad)) << bad;
}

// Lines near the edges of the plain form the store writes, where a shortcut reader would
// most easily accept what JSON refuses or read a value differently.
TEST(ReminderFile, ReadsEveryFormOfALineAsJsonDoes) {
    // The four required fields without braces, so that cases can vary what surrounds and follows
    // them.
    const std::string head = R"("id":"x","trigger_at":"2026-05-01T01:00:00Z","channel":"line","chat_id":"1")";
    struct Case {
        std::string line;
        bool valid;
        // Empty both when the key is absent and when it is null, as the reader treats the two
        // alike.
        std::optional<std::string> message;  // when valid
    };
    // Twenty unknown keys on top of the four known ones: the number of keys must not make a valid
    // line unreadable.
    std::string many_keys = "{" + head;
    for (int i = 0; i < 20; ++i) many_keys += fmt::format(R"(,"k{}":"v")", i);
    many_keys += "}";
    // Raw bytes sit in ordinary literals of their own because raw strings do not process escapes,
    // and because a hex escape takes every hex digit after it: \x01 directly followed by b would
    // become \x01b. The refused group includes valid JSON that is no reminder, such as null or an
    // empty object, and text JSON forbids, such as a bare control byte, invalid UTF-8 or a lone
    // surrogate. A repeated key is refused even when it is unknown.
    const Case cases[] = {
        {"{" + head + "}", true, std::nullopt},
        {" \t{ " + head + R"( , "message" : "hi" }  )", true, "hi"},
        {"{" + head + R"(,"message":null})", true, std::nullopt},
        {"{" + head + R"(,"message":"say \"hi\"\n\u00e9"})", true, "say \"hi\"\n\xc3\xa9"},
        {"{" + head + R"(,"message":"caf)" "\xc3\xa9" R"("})", true, "caf\xc3\xa9"},
        {"{" + head + R"(,"extra":12,"nested":{"a":[1,true]},"message":"m"})", true, "m"},
        {many_keys, true, std::nullopt},
        {R"({"id":null,"trigger_at":"2026-05-01T01:00:00Z","channel":"line","chat_id":"1"})", false, {}},
        {"{" + head + R"(,"message":null,"message":"m"})", false, {}},
        {"{" + head + R"(,"extra":1,"extra":2})", false, {}},
        {"{" + head + ",}", false, {}},
        {"{" + head + R"(,"message":nul})", false, {}},
        {"{" + head + R"(,"message":"a)" "\x01" R"(b"})", false, {}},
        {"{" + head + R"(,"message":"bad )" "\xff" R"("})", false, {}},
        {"{" + head + R"(,"message":"\ud800"})", false, {}},
        {"{" + head + R"( "message":"m"})", false, {}},
        {"{" + head + "}}", false, {}},
        {"{" + head, false, {}},
        {"[{" + head + "}]", false, {}},
        {"null", false, {}},
        {"{}", false, {}},
    };
    for (const auto& c : cases) {
        const auto r = parse_line(c.line);
        ASSERT_EQ(r.has_value(), c.valid) << c.line;
        // Refused lines have no record to inspect, so the field checks apply to the readable ones
        // only.
        if (!r) continue;
        EXPECT_EQ(r->id, "x") << c.line;
        EXPECT_EQ(r->chat_id, "1") << c.line;
        EXPECT_EQ(r->message, c.message) << c.line;
    }
}

TEST(ReminderFile, RewritesKeepUnreadableLinesAndOwnerOnlyModes) {
    test::TempHome home;
    // A record in another key order stays as it was written unless a change touches it.
    const std::string other_order = R"({"trigger_at":"2026-05-01T01:00:00Z","id":"b","channel":"telegram","chat_id":"1"})";
    // Four lines: an unreadable record ending in CRLF, a blank one, the reminder to cancel, and a
    // readable one in a different key order.
    home.write("reminders.jsonl", "{\"future\":\"format\"}\r\n\n" + to_line(pending("a")) + "\n" + other_order + "\n");
    // Passing no owner skips the ownership check.
    ASSERT_TRUE(cancel_reminder(home.path(), "a", std::nullopt).value());
    const auto text = home.read("reminders.jsonl");
    // The match needs the newline straight after the brace, so the carriage return must be gone
    // while the unreadable record itself survives the rewrite.
    EXPECT_THAT(text, HasSubstr("{\"future\":\"format\"}\n"));
    EXPECT_THAT(text, HasSubstr("\"status\":\"cancelled\""));
    EXPECT_THAT(text, HasSubstr(other_order + "\n"));
    EXPECT_EQ(mode_of(home / "reminders.jsonl"), 0600u);
    EXPECT_EQ(mode_of(home / "reminders.lock"), 0600u);
    for (const auto& e : std::filesystem::directory_iterator(home.path()))
        EXPECT_FALSE(e.path().extension() == ".tmp") << e.path();
}

TEST(ReminderStore, AppendCountsOnlyTheOwnersPendingReminders) {
    test::TempHome home;
    std::vector<Reminder> records;
    // The file ends up with five records, but only these three are both pending and owned by ops.
    // The delivered one and the one of another agent must not use up the limit.
    for (int i = 0; i < 3; ++i) records.push_back(pending(fmt::format("p{}", i)));
    auto done = pending("d");
    done.status = ReminderStatus::Delivered;
    records.push_back(done);
    records.push_back(pending("other", "someone-else"));
    {
        // The block ends the lock's life before the append calls below.
        auto lock = acquire_lock(home.path()).value();
        ASSERT_TRUE(save_reminders_sync(home.path(), records));
    }
    // Reaching the limit is an ordinary result, not an error, so value() works and the flag tells
    // the outcome. With 3 pending, a limit of 3 refuses and a limit of 4 lets the new record in at
    // the end of the file.
    auto refused = append_reminder_checked(home.path(), pending("new"), 3).value();
    EXPECT_FALSE(refused.appended);
    EXPECT_EQ(refused.pending, 3u);
    EXPECT_EQ(load_reminders_sync(home.path()).size(), 5u);
    EXPECT_TRUE(append_reminder_checked(home.path(), pending("new"), 4).value().appended);
    EXPECT_EQ(load_reminders_sync(home.path()).back().id, "new");
}

TEST(ReminderStore, CancelChecksOwnerAndStatusAndDeliveryNeverUndoesACancel) {
    test::TempHome home;
    auto done = pending("d");
    done.status = ReminderStatus::Delivered;
    {
        auto lock = acquire_lock(home.path()).value();
        ASSERT_TRUE(save_reminders_sync(home.path(), {pending("a"), done}));
    }
    // A finished or unknown reminder gives false, while a reminder of another agent gives an
    // error. Callers must tell the two apart.
    EXPECT_FALSE(cancel_reminder(home.path(), "d", "ops").value());
    EXPECT_FALSE(cancel_reminder(home.path(), "missing", "ops").value());
    // Kept to show that a refused cancel leaves the file's text exactly as it was.
    const auto before = home.read("reminders.jsonl");
    auto refused = cancel_reminder(home.path(), "a", "intruder");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Permission denied: you can only cancel your own reminders");
    EXPECT_EQ(home.read("reminders.jsonl"), before);

    ASSERT_TRUE(cancel_reminder(home.path(), "a", "ops").value());
    EXPECT_FALSE(cancel_reminder(home.path(), "a", "ops").value());
    // The update for the cancelled reminder is dropped without failing the call, and the other
    // change in the same batch still lands. Only the cancelled status resists here: d moves from
    // delivered to failed and takes the error text.
    ASSERT_TRUE(mutate_reminders_sync(home.path(), {{"a", ReminderStatus::Delivered, std::nullopt},
                                                    {"d", ReminderStatus::Failed, "Telegram API returned 400 Bad Request"}}));
    auto after = load_reminders_sync(home.path());
    EXPECT_EQ(after[0].status, ReminderStatus::Cancelled);
    EXPECT_EQ(after[1].status, ReminderStatus::Failed);
    EXPECT_EQ(after[1].error, "Telegram API returned 400 Bad Request");
    EXPECT_EQ(current_status(home.path(), "a"), ReminderStatus::Cancelled);
}

TEST(ReminderStore, GcAgesFinishedRemindersByCreationElseTrigger) {
    test::TempHome home;
    const auto cutoff = at("2026-05-02T00:00:00Z");
    auto old_pending = pending("old-pending");
    // Far older than the cut-off, yet it must stay, because pending reminders are not collected at
    // any age.
    old_pending.created_at = "2020-01-01T00:00:00+00:00";
    auto old_done = pending("old-done");
    old_done.status = ReminderStatus::Delivered;
    auto fresh_done = pending("fresh-done");  // created before the cut-off, triggered after: created wins
    fresh_done.status = ReminderStatus::Failed;
    // Creation on 3 May lies after the cut-off while the trigger stays on 1 May. Judged by trigger
    // the record would go; judged by creation it stays.
    fresh_done.created_at = "2026-05-03T00:00:00+00:00";
    auto no_created = pending("no-created");
    no_created.status = ReminderStatus::Cancelled;
    // This text is no date, so the age comes from the trigger instead, and 4 May is late enough to
    // keep the record.
    no_created.created_at = "garbage";
    no_created.trigger_at = at("2026-05-04T00:00:00Z");
    {
        auto lock = acquire_lock(home.path()).value();
        ASSERT_TRUE(save_reminders_sync(home.path(), {old_pending, old_done, fresh_done, no_created}));
    }
    // The result is the number of records removed, here just old-done. A second run with the same
    // cut-off finds nothing more to remove.
    EXPECT_EQ(run_gc(home.path(), cutoff).value(), 1u);
    std::vector<std::string> left;
    for (const auto& r : load_reminders_sync(home.path())) left.push_back(r.id);
    EXPECT_THAT(left, ::testing::ElementsAre("old-pending", "fresh-done", "no-created"));
    EXPECT_EQ(run_gc(home.path(), cutoff).value(), 0u);
}

TEST(ReminderStore, TwoProcessesAppendingBothLand) {
    test::TempHome home;
    constexpr int PER_PROCESS = 20;
    // From here both processes run the same loop on the same home. The prefix keeps their ids
    // apart, and the limit of 1000 is far above the 40 records, so a refusal cannot come from the
    // limit.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    const std::string prefix = child == 0 ? "c" : "p";
    for (int i = 0; i < PER_PROCESS; ++i) {
        auto r = append_reminder_checked(home.path(), pending(fmt::format("{}{}", prefix, i)), 1000);
        // The child reports failure through its exit code. An ASSERT would return from the test
        // and let the child carry on as a second test runner.
        if (child == 0 && (!r || !r->appended)) ::_exit(1);
        if (child != 0) {
            ASSERT_TRUE(r && r->appended);
        }
    }
    // Leaves without running destructors, so the child does not clean up the temporary home while
    // the parent still uses it.
    if (child == 0) ::_exit(0);
    int status = 0;
    // The count is taken only after the child has ended, with all its appends done. The exit code
    // is meaningful only if the child exited normally, hence WIFEXITED first.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Fewer than 40 records would mean that one process had overwritten an append of the other.
    EXPECT_EQ(load_reminders_sync(home.path()).size(), 2u * PER_PROCESS);
}
