/*
 * Pins down the rules for a single audit event: which events validate, how one is written as a
 * JSON line, and which lines can be read back. Validators return an optional message, so an empty
 * result means the value is accepted, while parse_line returns either an event or an error. The
 * cases rely on the order of the checks, because only the first failure is reported. The last test
 * applies the same first-failure rule to the stagnation settings.
 */
#include "stores/evolution_schema.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace vellomar;
using namespace vellomar::stores::evolution;

TEST(AuditEventSchema, ValidationStopsAtTheFirstFailure) {
    // Builds an event with only the fields under test set. The default type is one that may carry
    // a generation.
    auto event = [](std::string agent, std::string ts, std::optional<std::int64_t> generation,
                    AuditEventType type = AuditEventType::GvuGeneration) {
        AuditEvent e;
        e.agent_id = std::move(agent);
        e.timestamp = std::move(ts);
        e.generation = generation;
        e.event_type = type;
        return e;
    };
    const std::string ok_ts = "2026-03-01T08:00:00+00:00";
    struct Case {
        AuditEvent e;
        std::optional<std::string> want;
    };
    // Cases that break two rules show the order: an empty agent is reported before an empty
    // timestamp, and generation 0 on a signal_suppressed event is reported as out of range, not as
    // forbidden. Generation 2 passes the range check and so reaches the second rule. An agent of
    // one space is accepted, as the text is not trimmed.
    for (const auto& [e, want] : {
             Case{event("a", ok_ts, 1), std::nullopt},
             {event("a", "2026-03-01T08:00:00Z", std::nullopt), std::nullopt},
             {event("a", "2026-03-01T16:00:00+08:00", std::nullopt), std::nullopt},
             {event(" ", ok_ts, std::nullopt), std::nullopt},
             {event("", "", std::nullopt), "agent_id must not be empty"},
             {event("a", "", std::nullopt), "timestamp must not be empty"},
             {event("a", ok_ts, 0), "generation must be >= 1, got 0"},
             {event("a", ok_ts, -5), "generation must be >= 1, got -5"},
             {event("a", ok_ts, 0, AuditEventType::SignalSuppressed), "generation must be >= 1, got 0"},
             {event("a", ok_ts, 2, AuditEventType::SignalSuppressed),
              "signal_suppressed events must not carry a generation (P1 reserved)"},
             {event("a", ok_ts, std::nullopt, AuditEventType::SignalSuppressed), std::nullopt},
         }) {
        EXPECT_EQ(validate(e), want) << e.agent_id << " " << e.timestamp;
    }
    // No offset: refused before the generation is looked at.
    auto no_offset = validate(event("a", "2026-03-01T08:00:00", 0));
    ASSERT_TRUE(no_offset);
    // Only the prefix is compared, because the rest of the message is the parser's own detail.
    EXPECT_TRUE(no_offset->starts_with("timestamp is not valid RFC3339: ")) << *no_offset;
}

TEST(AuditEventSchema, JsonFormHasEveryKeyInOrder) {
    auto e = AuditEvent::now(AuditEventType::SkillActivate, "sales", Outcome::Success);
    // False is the good result here: no message means the event is valid.
    EXPECT_FALSE(validate(e));
    EXPECT_NE(e.timestamp.find("+00:00"), std::string::npos);
    auto line = to_json_line(e);
    ASSERT_TRUE(line);
    // Unset optional fields are written as null instead of being left out. The doubled braces are
    // fmt escapes, so the four after metadata print as an empty object.
    EXPECT_EQ(*line, fmt::format(R"({{"timestamp":"{}","event_type":"skill_activate","agent_id":"sales","skill_id":null,)"
                                 R"("generation":null,"outcome":"success","trigger_signal":null,"metadata":{{}}}})",
                                 e.timestamp));

    // The chain works on a temporary, so its result is moved into a named event within the same
    // statement.
    auto full = std::move(AuditEvent::now(AuditEventType::GvuGeneration, "sales", Outcome::Failure)
                              .with_skill_id("s1")
                              .with_trigger_signal("gvu_trigger"));
    // This JSON type sorts object keys at every level, so z before a and y before b come back as
    // a, z and b, y. The expected text below has the sorted order.
    full.set_metadata(nlohmann::json{{"z", 1}, {"a", {{"y", 2}, {"b", 3}}}});
    full.generation = 4;
    auto back = parse_line(*to_json_line(full));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->skill_id, "s1");
    EXPECT_EQ(back->generation, 4);
    EXPECT_EQ(back->trigger_signal, "gvu_trigger");
    EXPECT_EQ(back->outcome, Outcome::Failure);
    EXPECT_EQ(back->metadata_json, R"({"a":{"b":3,"y":2},"z":1})");
}

TEST(AuditEventSchema, ReadingRules) {
    // Holds the required fields without braces and without metadata, so each case can add, omit or
    // repeat a key.
    const std::string base = R"("timestamp":"2026-03-01T08:00:00+00:00","event_type":"skill_activate","agent_id":"a","outcome":"success")";
    struct Case {
        std::string line;
        std::string error;  // empty: reads
    };
    // Repeating a known top-level key is an error even when the second value is null, while
    // unknown keys are ignored and repeats inside metadata are allowed. Absent metadata is refused
    // although a null one is read.
    for (const auto& [line, error] : {
             Case{"{" + base + R"(,"metadata":{}})", ""},
             {"{" + base + R"(,"metadata":{},"skill_id":null,"extra":[1]})", ""},
             {"{" + base + "}", "missing field `metadata`"},
             {"{" + base + R"(,"metadata":{},"agent_id":"b"})", "duplicate field `agent_id`"},
             {"{" + base + R"(,"metadata":{"k":1,"k":2}})", ""},  // free-form metadata keeps the last
             {R"({"timestamp":"t","event_type":"llm_fallback_triggered","agent_id":"a","outcome":"success","metadata":{}})",
              "unknown variant `llm_fallback_triggered`, expected one of `skill_activate`"},
             {"{" + base + R"(,"metadata":null})", ""},  // a null metadata is a value, kept as "null"
             {"{" + base + R"(,"agent_id":null,"metadata":{}})", "duplicate field `agent_id`"},
             {"not json", "syntax error"},
         }) {
        auto got = parse_line(line);
        if (error.empty()) {
            EXPECT_TRUE(got) << line << ": " << got.error();
        } else {
            ASSERT_FALSE(got) << line;
            // A substring is enough, since the messages can go on, for example with the list of
            // the other event types.
            EXPECT_NE(got.error().find(error), std::string::npos) << got.error();
        }
    }
}

TEST(AuditEventSchema, StagnationSettings) {
    core::StagnationDetectionConfig c;
    EXPECT_FALSE(validate_stagnation_detection(c));
    // Both settings are made invalid at once, so the first message proves that the window is
    // checked before the threshold. Repairing the window alone then brings up the threshold
    // message.
    c.window_seconds = 0;
    c.trigger_threshold = 0;
    EXPECT_EQ(validate_stagnation_detection(c), "stagnation_detection.window_seconds must be >= 1 (got 0)");
    c.window_seconds = 60;
    EXPECT_EQ(validate_stagnation_detection(c), "stagnation_detection.trigger_threshold must be >= 1 (got 0)");
}
