#include "gateway/bots/discord/wire.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using namespace vellomar::gateway::bots::discord;

TEST(DiscordWire, PayloadParsing) {
    auto p = parse_payload(R"({"t":null,"s":42,"op":11,"extra":[1]})");
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->op, 11);
    EXPECT_EQ(p->s, 42u);
    EXPECT_FALSE(p->t);
    EXPECT_FALSE(p->d);

    auto d = parse_payload(R"({"op":0,"t":"MESSAGE_CREATE","d":{"id":"1","n":[1,2.5,true,{"a":"b"}]}})");
    ASSERT_TRUE(d);
    ASSERT_TRUE(d->d);
    EXPECT_EQ(to_json(*d->d), nlohmann::json::parse(R"({"id":"1","n":[1,2.5,true,{"a":"b"}]})"));

    for (const char* bad : {R"({"d":1})", R"({"op":1,"op":1})", R"({"op":1,"d":{"a":1,"a":2}})", R"({"op":"1"})",
                            R"({"op":256})", R"({"op":1,"s":-1})", R"({"op":1,"t":5})", "not json"})
        EXPECT_FALSE(parse_payload(bad)) << bad;

    auto info = parse_gateway_info(R"({"url":"wss://g.example","shards":1})");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->url, "wss://g.example");
    EXPECT_FALSE(parse_gateway_info(R"({"url":"a","url":"b"})"));
    EXPECT_FALSE(parse_gateway_info(R"({"url":null})")->url);
}

TEST(DiscordWire, TimingRules) {
    for (auto [ms, secs] : std::vector<std::pair<std::uint64_t, long>>{{41250, 82}, {30000, 60}, {30999, 60}, {45000, 90}, {0, 60}})
        EXPECT_EQ(stall_timeout(ms).count(), secs) << ms;
    EXPECT_GT(stall_timeout(UINT64_MAX).count(), 0);
    for (auto [n, secs] : std::vector<std::pair<std::uint32_t, long>>{{1, 10}, {2, 20}, {3, 40}, {4, 60}, {10, 60}})
        EXPECT_EQ(reconnect_delay(n).count(), secs) << n;
    for (auto [streak, secs] : std::vector<std::pair<std::uint32_t, std::uint64_t>>{
             {0, 60}, {1, 60}, {2, 120}, {3, 240}, {4, 480}, {5, 900}, {40, 900}})
        EXPECT_EQ(token_check_backoff_secs(streak), secs) << streak;
}

TEST(DiscordWire, RetryAfterHeader) {
    EXPECT_EQ(parse_retry_after("1.2"), 1.2);
    EXPECT_EQ(parse_retry_after(" 3 "), 3.0);
    for (const char* bad : {"", "soon", "1.2s", "1\x80", "nan"}) EXPECT_FALSE(parse_retry_after(bad)) << bad;
    EXPECT_EQ(retry_after_wait_secs(1.2), 2u);
    EXPECT_EQ(retry_after_wait_secs(-4), 0u);
    EXPECT_EQ(retry_after_wait_secs(1e300), UINT64_MAX);
}

TEST(DiscordWire, SentFramesAndSafeInputs) {
    EXPECT_EQ(resume_frame("t", "s", 9), R"({"op":6,"d":{"token":"t","session_id":"s","seq":9}})");
    EXPECT_EQ(identify_frame("t"),
              R"({"op":2,"d":{"token":"t","intents":39425,"properties":{"os":"linux","browser":"vellomar","device":"vellomar"}}})");
    EXPECT_EQ(heartbeat_frame(std::nullopt), R"({"op":1,"d":null})");
    EXPECT_EQ(heartbeat_frame(7), R"({"op":1,"d":7})");

    for (auto [code, outcome] : std::vector<std::pair<std::optional<std::uint16_t>, Outcome>>{
             {4004, Outcome::Stop}, {4013, Outcome::Stop}, {4014, Outcome::Stop}, {4003, Outcome::Fresh}, {4007, Outcome::Fresh},
             {4009, Outcome::Fresh}, {4000, Outcome::Resume}, {1006, Outcome::Resume}, {std::nullopt, Outcome::Resume}})
        EXPECT_EQ(close_outcome(code), outcome);

    EXPECT_TRUE(is_snowflake("1234567890123456789"));
    for (const char* bad : {"", "12a", "../1", "1 ", "123456789012345678901"}) EXPECT_FALSE(is_snowflake(bad)) << bad;

    EXPECT_TRUE(acceptable_gateway_url("wss://gateway-us-east1-b.discord.gg"));
    EXPECT_TRUE(acceptable_gateway_url("ws://127.0.0.1:9"));
    for (const char* bad : {"ws://gateway.example.com", "https://gateway.discord.gg", "gateway.discord.gg", ""})
        EXPECT_FALSE(acceptable_gateway_url(bad)) << bad;
}

}  // namespace
