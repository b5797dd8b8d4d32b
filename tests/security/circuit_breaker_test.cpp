#include "security/circuit_breaker.hpp"

#include "core/log.hpp"
#include "security/fake_clock.hpp"
#include "support/log_level.hpp"

#include <gtest/gtest.h>

using namespace vellomar;
using namespace vellomar::security;
using namespace std::chrono_literals;
using Kind = BreakerDecision::Kind;

namespace {

std::string reason_of(const BreakerDecision& d) { return d.reason ? to_string(*d.reason) : std::string("(none)"); }

}  // namespace

TEST(CircuitBreaker, TripsOnTooManyMessagesInTheWindow) {
    test::FakeClock clock;
    CircuitBreakerRegistry reg(CircuitBreakerConfig{}, clock.fn());
    for (int i = 1; i <= 5; ++i) {
        EXPECT_EQ(reg.check_inbound("s", "message " + std::to_string(i * 7)).kind, Kind::Allow) << i;
        clock.advance(1s);
    }
    // The first message has left the 10 s window by now: five in it again.
    clock.advance(5s);
    EXPECT_EQ(reg.check_inbound("s", "one more text").kind, Kind::Allow);
    clock.advance(500ms);
    auto d = reg.check_inbound("s", "and yet another");
    ASSERT_EQ(d.kind, Kind::Trip);
    EXPECT_EQ(reason_of(d), "frequency anomaly: 6 replies in 10s");
    EXPECT_EQ(reg.get_state("s"), BreakerState::Open);
    EXPECT_EQ(reg.get_state("other"), BreakerState::Closed);

    // At 64 or more allowed replies the bounded history can never exceed the limit.
    CircuitBreakerConfig lenient;
    lenient.frequency_max_replies = 64;
    lenient.similarity_threshold = 1.0;
    CircuitBreakerRegistry many(lenient, clock.fn());
    for (int i = 0; i < 200; ++i) ASSERT_EQ(many.check_inbound("s", "msg-" + std::to_string(i * 7919)).kind, Kind::Allow) << i;
}

TEST(CircuitBreaker, TripsWhenTheLastReplyComesBack) {
    test::FakeClock clock;
    CircuitBreakerRegistry reg(CircuitBreakerConfig{}, clock.fn());
    const std::string reply = std::string(250, 'r') + " the end";
    reg.record_outbound("s", reply, 10);  // no breaker yet: dropped
    EXPECT_EQ(reg.check_inbound("s", reply).kind, Kind::Allow);

    reg.record_outbound("s", reply, 10);
    clock.advance(1s);
    EXPECT_EQ(reg.check_inbound("s", std::string(250, 'r') + " another end").kind, Kind::Allow);  // same prefix only
    clock.advance(1s);
    auto d = reg.check_inbound("s", reply);
    ASSERT_EQ(d.kind, Kind::Trip);
    EXPECT_EQ(reason_of(d), "echo detected (bot loop)");
    EXPECT_EQ(reg.get_trip_reason("s"), TripReason{EchoDetected{}});

    CircuitBreakerRegistry empty(CircuitBreakerConfig{}, clock.fn());
    EXPECT_EQ(empty.check_inbound("s", "hi").kind, Kind::Allow);
    empty.record_outbound("s", "", 1);
    clock.advance(1s);
    EXPECT_EQ(empty.check_inbound("s", "").kind, Kind::Allow);
}

TEST(CircuitBreaker, TripsOnThreeNearIdenticalMessages) {
    test::FakeClock clock;
    CircuitBreakerRegistry reg(CircuitBreakerConfig{}, clock.fn());
    EXPECT_EQ(reg.check_inbound("s", "same words").kind, Kind::Allow);
    clock.advance(3s);
    EXPECT_EQ(reg.check_inbound("s", "same words").kind, Kind::Allow);
    clock.advance(3s);
    auto d = reg.check_inbound("s", "same words");
    ASSERT_EQ(d.kind, Kind::Trip);
    EXPECT_EQ(reason_of(d), "content repetition (similarity: 1.00/1.00)");

    EXPECT_DOUBLE_EQ(similarity("Hello", "hello"), 0.6);
    EXPECT_DOUBLE_EQ(similarity("", ""), 1.0);
    EXPECT_DOUBLE_EQ(similarity("a", ""), 0.0);
    EXPECT_DOUBLE_EQ(similarity("a", "ab"), 0.0);

    // At threshold 1.0 only byte-equal texts repeat.
    CircuitBreakerConfig exact;
    exact.similarity_threshold = 1.0;
    CircuitBreakerRegistry strict(exact, clock.fn());
    for (auto text : {"Hello", "hello", "Hello", "hello"}) {
        clock.advance(3s);
        EXPECT_EQ(strict.check_inbound("s", text).kind, Kind::Allow) << text;
    }
}

// A pause for a repeated message holds the repetition (and a near copy of it) for the
// cool-down, and ends at once for a message unlike it; other pauses hold everything.
TEST(CircuitBreaker, ARepetitionPauseEndsAtTheFirstDifferentMessage) {
    test::FakeClock clock;
    CircuitBreakerRegistry reg(CircuitBreakerConfig{}, clock.fn());
    for (int i = 0; i < 3; ++i) reg.check_inbound("s", "what time is it?");
    ASSERT_EQ(reg.get_state("s"), BreakerState::Open);
    struct Case {
        std::string_view text;
        Kind want;
    };
    for (auto [text, want] : {Case{"what time is it?", Kind::Deny}, {"what time is it? ", Kind::Deny},
                              {"could you tell me the current time, please?", Kind::Allow},
                              {"what time is it?", Kind::Allow}}) {
        clock.advance(1s);
        EXPECT_EQ(reg.check_inbound("s", text).kind, want) << text;
    }
    EXPECT_EQ(reg.get_state("s"), BreakerState::Closed);
    EXPECT_FALSE(reg.get_trip_reason("s"));

    for (int i = 0; i < 6; ++i) reg.check_inbound("t", "burst " + std::to_string(i * 13));
    ASSERT_EQ(reg.get_state("t"), BreakerState::Open);
    EXPECT_EQ(reg.check_inbound("t", "something else entirely").kind, Kind::Deny) << "a burst's pause holds";
}

TEST(CircuitBreaker, TripsOnATokenExplosionAtTheNextMessage) {
    test::FakeClock clock;
    CircuitBreakerRegistry reg(CircuitBreakerConfig{}, clock.fn());
    EXPECT_EQ(reg.check_inbound("s", "first question").kind, Kind::Allow);
    for (auto tokens : {100, 100, 100, 100}) reg.record_outbound("s", "answer", static_cast<std::uint64_t>(tokens));
    clock.advance(3s);
    EXPECT_EQ(reg.check_inbound("s", "second question").kind, Kind::Allow);  // four counts never trip
    reg.record_outbound("s", "a very long answer", 1000);
    clock.advance(3s);
    auto d = reg.check_inbound("s", "third one here");
    ASSERT_EQ(d.kind, Kind::Trip);
    EXPECT_EQ(reason_of(d), "token explosion: 1000 tokens vs 280 avg");
}

TEST(CircuitBreaker, RecoversThroughHalfOpenProbes) {
    test::FakeClock clock;
    CircuitBreakerRegistry reg(CircuitBreakerConfig{}, clock.fn());
    test::InfoLogs info;
    log::Capture cap;
    for (int i = 0; i < 6; ++i) reg.check_inbound("s", "burst " + std::to_string(i * 13));
    ASSERT_EQ(reg.get_state("s"), BreakerState::Open);
    EXPECT_TRUE(cap.contains("Circuit breaker TRIPPED: frequency anomaly: 6 replies in 10s"));

    // Refused for the whole cool-down; refused messages are not counted.
    for (int i = 0; i < 59; ++i) {
        clock.advance(1s);
        auto d = reg.check_inbound("s", "knock " + std::to_string(i * 17));
        ASSERT_EQ(d.kind, Kind::Deny) << i;
        EXPECT_EQ(d.state, BreakerState::Open);
    }
    clock.advance(1s);
    EXPECT_EQ(reg.check_inbound("s", "probe one").kind, Kind::AllowProbe);
    EXPECT_EQ(reg.get_state("s"), BreakerState::HalfOpen);
    EXPECT_EQ(reg.check_inbound("s", "probe two!").kind, Kind::AllowProbe);
    EXPECT_EQ(reg.check_inbound("s", "closing now").kind, Kind::Allow);
    EXPECT_EQ(reg.get_state("s"), BreakerState::Closed);
    EXPECT_FALSE(reg.get_trip_reason("s"));
    EXPECT_TRUE(cap.contains("Circuit breaker recovered — closing"));

    // An echo during the probes trips again at once.
    for (int i = 0; i < 6; ++i) reg.check_inbound("s", "again " + std::to_string(i * 13));
    ASSERT_EQ(reg.get_state("s"), BreakerState::Open);
    reg.record_outbound("s", "my last reply", 5);
    clock.advance(61s);
    EXPECT_EQ(reg.check_inbound("s", "probe").kind, Kind::AllowProbe);
    auto d = reg.check_inbound("s", "my last reply");
    ASSERT_EQ(d.kind, Kind::Trip);
    EXPECT_EQ(reason_of(d), "echo detected (bot loop)");

    // Without probes the first message after the cool-down closes the breaker.
    CircuitBreakerConfig no_probes;
    no_probes.half_open_allow_count = 0;
    CircuitBreakerRegistry quick(no_probes, clock.fn());
    for (int i = 0; i < 6; ++i) quick.check_inbound("s", "burst " + std::to_string(i * 13));
    clock.advance(60s);
    EXPECT_EQ(quick.check_inbound("s", "hello again").kind, Kind::Allow);
    EXPECT_EQ(quick.get_state("s"), BreakerState::Closed);
}

TEST(CircuitBreaker, ResetClosesOnlyExistingBreakers) {
    test::FakeClock clock;
    CircuitBreakerRegistry reg(CircuitBreakerConfig{}, clock.fn());
    {
        log::Capture cap;
        reg.reset("nobody");
        EXPECT_TRUE(cap.lines().empty());
    }
    EXPECT_EQ(reg.get_state("nobody"), BreakerState::Closed);
    EXPECT_FALSE(reg.get_trip_reason("nobody"));

    for (int i = 0; i < 6; ++i) reg.check_inbound("s", "burst " + std::to_string(i * 13));
    ASSERT_EQ(reg.get_state("s"), BreakerState::Open);
    reg.reset("s");
    EXPECT_EQ(reg.get_state("s"), BreakerState::Closed);
    EXPECT_EQ(reg.check_inbound("s", "fresh start").kind, Kind::Allow);
}

TEST(CircuitBreaker, WindowLongerThanTheClockIsClamped) {
    CircuitBreakerConfig wide;
    wide.frequency_window_secs = std::numeric_limits<std::uint64_t>::max();
    test::FakeClock clock;
    CircuitBreakerRegistry reg(wide, clock.fn());
    for (int i = 0; i < 5; ++i) EXPECT_EQ(reg.check_inbound("s", "m" + std::to_string(i * 31)).kind, Kind::Allow);
    EXPECT_EQ(reg.check_inbound("s", "the sixth").kind, Kind::Trip);
}

// The registry keeps its bound of scopes, the least recently used going first, but never forgets
// a breaker in its cool-down, however many other scopes write (they may be chats that never reach
// a model): the bound is exceeded by the tripped ones until their cool-downs end, and a scope only
// comes back closed after that. Looks at the state (chat commands) do not count as use.
TEST(CircuitBreaker, TheRegistryKeepsItsBoundButNeverForgetsABreakerCoolingDown) {
    test::FakeClock clock;
    CircuitBreakerRegistry reg(CircuitBreakerConfig{}, clock.fn(), 2);
    const std::string reply = "the same answer every time";
    for (const char* scope : {"looping", "quiet"}) {
        ASSERT_EQ(reg.check_inbound(scope, "hello").kind, Kind::Allow);
        reg.record_outbound(scope, reply, 10);
        clock.advance(1s);
        ASSERT_EQ(reg.check_inbound(scope, reply).kind, Kind::Trip) << scope;
    }
    for (int i = 0; i < 100; ++i) {
        if (i % 10 == 0) clock.advance(5s);
        EXPECT_EQ(reg.check_inbound("new-" + std::to_string(i), "hi").kind, Kind::Allow) << i;
        if (i % 2 == 0) EXPECT_EQ(reg.check_inbound("looping", "still here " + std::to_string(i)).kind, Kind::Deny) << i;
        EXPECT_EQ(reg.get_state("quiet"), BreakerState::Open) << i;
        EXPECT_LE(reg.size(), 3u) << "the two cooling down and the newest";
    }
    EXPECT_EQ(reg.check_inbound("quiet", reply).kind, Kind::Deny) << "still in its cool-down after 100 other chats";

    // Once the cool-downs are over they are state like any other, and the bound holds again.
    clock.advance(60s);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(reg.check_inbound("later-" + std::to_string(i), "hi").kind, Kind::Allow);
    EXPECT_EQ(reg.size(), 2u);
    EXPECT_EQ(reg.get_state("quiet"), BreakerState::Closed);
    EXPECT_FALSE(reg.get_trip_reason("quiet"));
    EXPECT_EQ(reg.check_inbound("quiet", reply).kind, Kind::Allow);
}
