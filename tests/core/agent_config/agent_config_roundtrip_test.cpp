// Every record the writer accepts reads back as the same record, and writing is stable.
#include "core/agent_config/agent_config.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

using namespace vellomar::core;

AgentConfig base_record() {
    AgentConfig c;
    c.agent = {.name = "a", .display_name = "A", .role = AgentRole::Main, .status = AgentStatus::Active,
               .trigger = "@a", .reports_to = "", .icon = ""};
    c.model = {.preferred = "p", .fallback = "f", .account_pool = {"main"}};
    c.container = {.timeout_ms = 1800000, .max_concurrent = 3, .readonly_project = true};
    c.heartbeat = {.enabled = true, .interval_seconds = 3600, .max_concurrent_runs = 1, .cron = ""};
    c.budget = {.monthly_limit_cents = 10000, .warn_threshold_percent = 80, .hard_stop = true};
    c.permissions = {.can_create_agents = true, .allowed_channels = {}};
    c.evolution.skill_auto_activate = true;
    return c;
}

// Texts that TOML must escape, and some it must not touch.
const std::string AWKWARD = "quote \" backslash \\ newline \n tab \t cr \r bell \x07 del \x7f nul " + std::string(1, '\0') +
                            " 中文 🎧 ''' \"\"\" # [x] = {}";

std::vector<AgentConfig> varied_records() {
    std::vector<AgentConfig> out;
    out.push_back(base_record());

    {
        AgentConfig c = base_record();
        c.agent = {.name = AWKWARD, .display_name = "", .role = AgentRole::ProductManager,
                   .status = AgentStatus::Terminated, .trigger = "\\", .reports_to = "\"", .icon = "\n"};
        c.model.account_pool = {};
        c.model.api_mode = "something-else";
        c.model.local = LocalModelConfig{.model = "", .gpu_layers = std::numeric_limits<std::int32_t>::min()};
        c.container.timeout_ms = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        c.container.max_concurrent = std::numeric_limits<std::uint32_t>::max();
        c.container.additional_mounts = {{.host = AWKWARD, .container = "/c", .readonly = false}};
        c.container.worktree_copy_files = {"a", AWKWARD, ""};
        c.heartbeat.cron_timezone = "Asia/Taipei";
        c.budget.warn_threshold_percent = 255;
        c.budget.monthly_limit_cents = 0;
        c.permissions.allowed_channels = {"telegram", "discord"};
        c.evolution.max_silence_hours = 1e300;
        c.evolution.observation_period_hours = 5e-324;
        c.evolution.skill_graduation_min_lift = 0.1 + 0.2;
        c.evolution.curiosity_threshold = -0.0;
        c.evolution.skill_behavior_drift_threshold = 123456789.0;
        c.evolution.stagnation_detection = {.enabled = false, .window_seconds = 0, .trigger_threshold = 0,
                                            .action = StagnationAction::Suppress};
        c.evolution.external_factors.channel_metrics = true;
        c.capabilities.computer_use_mode = ComputerUseMode::Auto;
        c.capabilities.wiki_visible_to = {"x", "y", "z"};
        c.capabilities.denied_tools = {AWKWARD};
        c.capabilities.computer_use_config.blocked_actions = {};
        c.proactive.quiet_hours_start = 255;
        c.proactive.max_turns = 0;
        c.proactive.notify_chat_id = AWKWARD;
        c.cultural_context.locale = "";
        c.cultural_context.short_reply_threshold = 0;
        c.cultural_context.silence_as_agreement_weight = std::numeric_limits<double>::infinity();
        c.cultural_context.indirect_disagreement_weight = -std::numeric_limits<double>::infinity();
        c.ptc.allowed_tools = {};
        c.sticker = {.enabled = true, .probability = 1e-7F, .intensity_threshold = std::numeric_limits<float>::max(),
                     .cooldown_messages = 0, .expressiveness = Expressiveness::Minimal};
        c.memory = {.enabled = true, .core_tokens = 1, .recall_tokens = 2, .archival_tokens = 3, .recall_auto_inject = 4,
                    .archival_auto_retrieve = 5};
        c.prompt = {.mode = PromptMode::Minimal, .minimal_core_kb = 0, .cli_bare_mode = true};
        out.push_back(c);
    }

    {
        AgentConfig c = base_record();
        c.channels = ChannelsConfig{};  // present but empty
        c.sticker.probability = std::numeric_limits<float>::denorm_min();
        c.sticker.intensity_threshold = -1.5F;
        out.push_back(c);
    }

    {
        AgentConfig c = base_record();
        ChannelsConfig ch;
        ch.discord = DiscordChannelConfig{.bot_token = AWKWARD, .bot_token_enc = "", .bindings = {
            {.kind = "channel", .id = "1", .description = AWKWARD}, {.kind = "Channel", .id = "", .description = ""}}};
        ch.telegram = TelegramChannelConfig{.bot_token = "", .bot_token_enc = "c2VhbGVk"};
        ch.line = LineChannelConfig{.channel_token = "t", .channel_secret_enc = "s"};
        ch.slack = SlackChannelConfig{};
        ch.whatsapp = WhatsAppChannelConfig{.access_token_enc = "a", .verify_token = "v", .app_secret_enc = "b"};
        ch.feishu = FeishuChannelConfig{.app_id_enc = "i", .verification_token = AWKWARD};
        c.channels = ch;
        c.model.local = LocalModelConfig{.model = "m", .backend = "mistral_rs", .context_length = 0, .gpu_layers = 99,
                                         .prefer_local = true, .use_router = true};
        c.container.additional_mounts = {{"/a", "/b", true}, {"/c", "/d", false}, {"", "", true}};
        out.push_back(c);
    }

    {
        AgentConfig c = base_record();
        ChannelsConfig ch;
        ch.discord = DiscordChannelConfig{};  // a sub-table holding only defaults
        c.channels = ch;
        c.agent.role = AgentRole::TeamLeader;
        c.agent.status = AgentStatus::Paused;
        out.push_back(c);
    }
    return out;
}

TEST(AgentConfigRoundTrip, WrittenRecordsReadBackEqualAndRewriteIdentically) {
    int index = 0;
    for (const auto& record : varied_records()) {
        SCOPED_TRACE(index++);
        auto text = record.to_toml();
        ASSERT_TRUE(text.has_value()) << text.error().to_string();
        auto back = AgentConfig::parse(*text);
        ASSERT_TRUE(back.has_value()) << back.error().to_string() << "\n" << *text;
        EXPECT_EQ(*back, record) << *text;
        auto again = back->to_toml();
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(*again, *text);
    }
}

TEST(AgentConfigRoundTrip, NanSurvivesAsNan) {
    AgentConfig c = base_record();
    c.sticker.probability = std::numeric_limits<float>::quiet_NaN();
    c.evolution.curiosity_threshold = std::numeric_limits<double>::quiet_NaN();
    auto text = c.to_toml();
    ASSERT_TRUE(text.has_value());
    EXPECT_NE(text->find("probability = nan\n"), std::string::npos);
    auto back = AgentConfig::parse(*text);
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(std::isnan(back->sticker.probability));
    EXPECT_TRUE(std::isnan(back->evolution.curiosity_threshold));
}

// What TOML cannot hold is refused rather than written into a file that no longer reads.
TEST(AgentConfigRoundTrip, ValuesTomlCannotHoldAreRefused) {
    struct Case {
        void (*change)(AgentConfig&);
        std::string_view message;
    };
    for (auto [change, message] : {
             Case{[](AgentConfig& c) { c.container.timeout_ms = 9223372036854775808ULL; },
                  "out-of-range value 9223372036854775808 for u64 type for key `container.timeout_ms`"},
             Case{[](AgentConfig& c) { c.heartbeat.interval_seconds = std::numeric_limits<std::uint64_t>::max(); },
                  "out-of-range value 18446744073709551615 for u64 type for key `heartbeat.interval_seconds`"},
             Case{[](AgentConfig& c) { c.cultural_context.short_reply_threshold = 1ULL << 63; },
                  "out-of-range value 9223372036854775808 for usize type for key `cultural_context.short_reply_threshold`"},
             Case{[](AgentConfig& c) { c.container.additional_mounts = {{"/ok", "\xff", true}}; },
                  "text is not valid UTF-8 for key `container.additional_mounts.container`"},
             Case{[](AgentConfig& c) { c.agent.icon = "\xe2\x82"; }, "text is not valid UTF-8 for key `agent.icon`"},
         }) {
        AgentConfig c = base_record();
        change(c);
        auto text = c.to_toml();
        ASSERT_FALSE(text.has_value()) << message;
        EXPECT_EQ(text.error().kind(), Error::Kind::Config);
        EXPECT_EQ(text.error().detail(), message);
    }
}

}  // namespace
