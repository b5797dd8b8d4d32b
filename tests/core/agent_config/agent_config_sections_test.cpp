// Section rules: defaults key by key, positional forms, unknown keys, integer widths, and the
// helpers that go with the sections (role parser, disallowed tools, sanitizers).
#include "core/agent_config/agent_config.hpp"
#include "core/log.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

using namespace vellomar::core;

constexpr std::string_view REQUIRED = R"(
[agent]
name = "a"
display_name = "A"
role = "main"
status = "active"
trigger = "@a"
reports_to = ""
icon = ""
[model]
preferred = "p"
fallback = "f"
account_pool = ["main"]
[container]
timeout_ms = 1
max_concurrent = 1
readonly_project = false
additional_mounts = []
[heartbeat]
enabled = true
interval_seconds = 1
max_concurrent_runs = 1
cron = ""
[budget]
monthly_limit_cents = 1
warn_threshold_percent = 1
hard_stop = true
[permissions]
can_create_agents = true
can_send_cross_agent = true
can_modify_own_skills = true
can_modify_own_soul = true
can_schedule_tasks = true
allowed_channels = []
[evolution]
skill_auto_activate = true
skill_security_scan = true
)";

// Sections given before the required ones, so that root-level keys stay at the root.
AgentConfig read(std::string_view front, std::string_view back = {}) {
    const std::string text = std::string(front) + std::string(REQUIRED) + std::string(back);
    auto config = AgentConfig::parse(text);
    EXPECT_TRUE(config.has_value()) << (config ? "" : config.error().to_string()) << "\n" << text;
    return config.value_or(AgentConfig{});
}

TEST(AgentConfigSections, MissingKeysTakeTheirOwnDefaults) {
    const AgentConfig c = read(R"(
[model.local]
model = ""
[capabilities.computer_use_config]
max_actions = 100
[ptc]
allowed_tools = []
[sticker]
enabled = true
[prompt]
mode = "minimal"
[memory]
enabled = true
)", "[evolution.stagnation_detection]\nenabled = false\n[evolution.external_factors]\npeer_signals = true\n");

    EXPECT_EQ(c.model.api_mode, "cli");
    EXPECT_EQ(c.model.local, (LocalModelConfig{.model = ""}));
    EXPECT_EQ(c.model.local->backend, "llama_cpp");
    ComputerUseCapConfig cu;
    cu.max_actions = 100;
    EXPECT_EQ(c.capabilities.computer_use_config, cu);
    EXPECT_EQ(c.capabilities.wiki_visible_to, std::vector<std::string>{"*"});
    EXPECT_TRUE(c.ptc.allowed_tools.empty());  // a given list replaces the default whole
    EXPECT_EQ(c.ptc.max_output_tokens, 4096U);
    EXPECT_EQ(c.sticker, (StickerConfig{.enabled = true}));
    EXPECT_EQ(c.prompt, (PromptConfig{.mode = PromptMode::Minimal}));
    EXPECT_EQ(c.memory, (MemoryConfig{.enabled = true}));
    EXPECT_EQ(c.evolution.stagnation_detection, (StagnationDetectionConfig{.enabled = false}));
    EXPECT_EQ(c.evolution.external_factors, (ExternalFactorsConfig{.peer_signals = true}));
    EXPECT_TRUE(c.evolution.gvu_enabled);
    EXPECT_EQ(c.evolution.max_silence_hours, 12.0);
    EXPECT_EQ(c.container.worktree_auto_merge, true);
    EXPECT_EQ(c.heartbeat.cron_timezone, "");
}

TEST(AgentConfigSections, PositionalFormsFillLeadingKeysAndDefaultTheRest) {
    const AgentConfig c = read(R"(
sticker = [true, 0.5]
cultural_context = ["en-US"]
proactive = [true, "0 * * * *", 30, 30, 0, 1, "telegram", "1", "UTC", 0, "extra ignored"]
capabilities = []
channels = { telegram = [], discord = ["tok", "c2Vh", [["thread", "7"]]] }
)");
    EXPECT_EQ(c.sticker, (StickerConfig{.enabled = true, .probability = 0.5F}));
    EXPECT_EQ(c.cultural_context, (CulturalContextConfig{.locale = "en-US"}));
    EXPECT_EQ(c.proactive.quiet_hours_start, 30);
    EXPECT_EQ(c.proactive.max_turns, 0U);
    EXPECT_EQ(c.proactive.timezone, "UTC");
    EXPECT_EQ(c.capabilities, CapabilitiesConfig{});
    ASSERT_TRUE(c.channels.has_value());
    EXPECT_EQ(c.channels->telegram, TelegramChannelConfig{});
    EXPECT_EQ(c.channels->discord,
              (DiscordChannelConfig{.bot_token = "tok", .bot_token_enc = "c2Vh", .bindings = {{"thread", "7", ""}}}));

    std::string doc(REQUIRED);
    doc.replace(doc.find("[evolution]\n"), 12, "[evolutionx]\n");
    auto positional = AgentConfig::parse("evolution = [false, true]\n" + doc);
    ASSERT_TRUE(positional.has_value()) << positional.error().to_string();
    EvolutionConfig want;
    want.skill_security_scan = true;
    EXPECT_EQ(positional->evolution, want);
}

// Tables and keys the record does not know pass without a trace, at every level.
TEST(AgentConfigSections, UnknownKeysAreSkippedEverywhereAndNotWritten) {
    const std::string plain = std::string(REQUIRED);
    const std::string noisy = R"(
top_level_number = 5
[odoo]
url = "http://127.0.0.1:8069"
[runtime]
pty_pool_enabled = true
[AGENT]
name = 1
[capabilities]
mystery = [1, 2]
[capabilities.computer_use_config]
mystery = { a = 1 }
[proactive]
quiet_start = 22
[[channels.discord.bindings]]
kind = "channel"
id = "1"
priority = 3
[channels.whatsapp]
verify_token_enc = "ignored"
)" + plain + "gvu_enable = false\n[evolution.stagnation_detection]\nwindow = 5\n";
    const AgentConfig c = read("", "");
    auto n = AgentConfig::parse(noisy);
    ASSERT_TRUE(n.has_value()) << n.error().to_string();
    EXPECT_TRUE(n->evolution.gvu_enabled);
    EXPECT_EQ(n->proactive, ProactiveConfig{});
    ASSERT_TRUE(n->channels.has_value());
    EXPECT_EQ(n->channels->discord->bindings, (std::vector<ChannelBinding>{{"channel", "1", ""}}));
    EXPECT_EQ(n->channels->whatsapp, WhatsAppChannelConfig{});

    AgentConfig without_channels = *n;
    without_channels.channels.reset();
    EXPECT_EQ(without_channels, c);
    const std::string written = n->to_toml().value();
    for (std::string_view gone : {"odoo", "runtime", "mystery", "quiet_start", "priority", "verify_token_enc",
                                  "gvu_enable ", "window =", "top_level"}) {
        EXPECT_EQ(written.find(gone), std::string::npos) << gone;
    }
}

TEST(AgentConfigSections, IntegersAreCheckedAgainstTheirWidthOnly) {
    const AgentConfig c = read(R"(
[model.local]
model = "m"
context_length = 4294967295
gpu_layers = -2147483648
[proactive]
quiet_hours_start = 255
max_messages_per_hour = 0
[ptc]
timeout_seconds = 4294967295
max_output_tokens = 0
[sticker]
cooldown_messages = 0
probability = 1
intensity_threshold = 0.1
[cultural_context]
silence_as_agreement_weight = 2
)", "max_active_skills = 4294967296\nmax_silence_hours = 6\n");
    EXPECT_EQ(c.model.local->context_length, 4294967295U);
    EXPECT_EQ(c.model.local->gpu_layers, std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(c.proactive.quiet_hours_start, 255);
    EXPECT_EQ(c.ptc.timeout_seconds, 4294967295U);
    EXPECT_EQ(c.sticker.probability, 1.0F);
    EXPECT_EQ(c.sticker.intensity_threshold, 0.1F);  // a 64-bit float narrowed to the nearest 32-bit one
    EXPECT_EQ(c.cultural_context.silence_as_agreement_weight, 2.0);
    EXPECT_EQ(c.evolution.max_active_skills, 4294967296U);
    EXPECT_EQ(c.evolution.max_silence_hours, 6.0);

    std::string doc(REQUIRED);
    doc.replace(doc.find("timeout_ms = 1\n"), 15, "timeout_ms = 9223372036854775807\n");
    auto largest = AgentConfig::parse(doc);
    ASSERT_TRUE(largest.has_value());
    EXPECT_EQ(largest->container.timeout_ms, 9223372036854775807ULL);
}

TEST(AgentConfigSections, DocumentRolesAcceptSecondNamesButWriteTheCanonicalOne) {
    struct Case {
        std::string_view text;
        AgentRole role;
    };
    for (auto [text, role] : {Case{"tl", AgentRole::TeamLeader}, {"teamlead", AgentRole::TeamLeader},
                              {"lead", AgentRole::TeamLeader}, {"engineer", AgentRole::Developer},
                              {"quality-assurance", AgentRole::Qa}, {"pm", AgentRole::ProductManager}}) {
        std::string doc(REQUIRED);
        doc.replace(doc.find("role = \"main\""), 13, "role = \"" + std::string(text) + "\"");
        auto c = AgentConfig::parse(doc);
        ASSERT_TRUE(c.has_value()) << text;
        EXPECT_EQ(c->agent.role, role) << text;
        EXPECT_NE(c->to_toml()->find("role = \"" + std::string(as_str(role)) + "\"\n"), std::string::npos);
    }
    EXPECT_EQ(debug_name(AgentRole::TeamLeader), "TeamLeader");
    EXPECT_EQ(debug_name(AgentRole::ProductManager), "ProductManager");
    EXPECT_EQ(debug_name(AgentStatus::Terminated), "Terminated");
}

TEST(AgentRoleFromStr, NormalisesTypedNames) {
    struct Case {
        std::string_view text;
        AgentRole role;
    };
    for (auto [text, role] : {Case{"  team-leader \t", AgentRole::TeamLeader},
                              {"TEAM_LEADER", AgentRole::TeamLeader},
                              {"team leader", AgentRole::TeamLeader},
                              {"teamleader", AgentRole::TeamLeader},
                              {"Product Manager", AgentRole::ProductManager},
                              {"productmanager", AgentRole::ProductManager},
                              {"quality assurance", AgentRole::Qa},
                              {"Quality_Assurance", AgentRole::Qa},
                              {"\xE3\x80\x80main\xC2\xA0", AgentRole::Main},    // ideographic and no-break spaces
                              {"WOR\xE2\x84\xAA" "ER", AgentRole::Worker}}) {  // Kelvin sign lower-cases to k
        auto got = agent_role_from_str(text);
        ASSERT_TRUE(got.has_value()) << text;
        EXPECT_EQ(*got, role) << text;
    }
    constexpr std::string_view VALID =
        ". valid values: main, specialist, worker, developer, qa, planner, team-leader, product-manager";
    for (std::string_view text : {"teamlead", "", " Boss ", "ma\xC3\xAFn"}) {
        auto got = agent_role_from_str(text);
        ASSERT_FALSE(got.has_value()) << text;
        EXPECT_EQ(got.error(), "invalid role '" + std::string(text) + "'" + std::string(VALID));
    }
}

TEST(CapabilitiesConfig, DisallowedToolsAreSortedUniqueAndNameComputerWhileItIsOff) {
    struct Case {
        bool computer_use;
        std::vector<std::string> denied;
        std::vector<std::string> want;
    };
    for (const auto& [computer_use, denied, want] : {
             Case{false, {"b", "a", "b"}, {"a", "b", "computer"}},
             Case{true, {}, {}},
             Case{false, {}, {"computer"}},
             Case{false, {"WebFetch", "Bash", "WebFetch"}, {"Bash", "WebFetch", "computer"}},
             Case{false, {"computer"}, {"computer"}},
         }) {
        CapabilitiesConfig caps;
        caps.computer_use = computer_use;
        caps.denied_tools = denied;
        EXPECT_EQ(caps.disallowed_tools(), want);
    }
}

TEST(ProactiveConfigSanitize, ClampsHoursAndTurnsWithOneWarningEach) {
    struct Case {
        std::uint8_t start, end;
        std::uint32_t turns;
        std::uint8_t want_start, want_end;
        std::uint32_t want_turns;
        std::vector<std::string> warnings;
    };
    const std::string start_warn = "quiet_hours_start out of range (0-23), clamping to 23 value=";
    const std::string end_warn = "quiet_hours_end out of range (0-23), clamping to 23 value=";
    for (const auto& c : {
             Case{24, 8, 8, 23, 8, 8, {start_warn + "24"}},
             Case{30, 30, 8, 23, 23, 8, {start_warn + "30", end_warn + "30"}},
             Case{23, 255, 8, 23, 23, 8, {end_warn + "255"}},
             Case{23, 8, 0, 23, 8, 8, {"proactive.max_turns is 0, bumping to default (8)"}},
             Case{23, 8, 65, 23, 8, 64, {"proactive.max_turns unusually high, clamping to 64 value=65"}},
             Case{23, 8, 4294967295U, 23, 8, 64, {"proactive.max_turns unusually high, clamping to 64 value=4294967295"}},
             Case{0, 23, 1, 0, 23, 1, {}},
             Case{22, 6, 64, 22, 6, 64, {}},
         }) {
        vellomar::log::Capture capture;
        ProactiveConfig p;
        p.quiet_hours_start = c.start;
        p.quiet_hours_end = c.end;
        p.max_turns = c.turns;
        p.max_messages_per_hour = 0;
        p.timezone = "Not/AZone";
        ProactiveConfig want = p;
        want.quiet_hours_start = c.want_start;
        want.quiet_hours_end = c.want_end;
        want.max_turns = c.want_turns;
        p.sanitize();
        EXPECT_EQ(p, want);
        const auto lines = capture.lines();
        ASSERT_EQ(lines.size(), c.warnings.size()) << int(c.start) << "/" << int(c.end) << "/" << c.turns;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            EXPECT_NE(lines[i].find("WARN vellomar_core::types: " + c.warnings[i]), std::string::npos) << lines[i];
        }
    }
}

TEST(StickerConfigSanitize, ClampsFractionsIntoTheUnitRangeAndLeavesNaN) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float in, want;
    };
    for (auto [in, want] : {Case{1.5F, 1.0F}, {-0.2F, 0.0F}, {0.5F, 0.5F}, {inf, 1.0F}, {-inf, 0.0F}, {1.0F, 1.0F}}) {
        StickerConfig s{.enabled = true, .probability = in, .intensity_threshold = in, .cooldown_messages = 4294967295U};
        s.sanitize();
        EXPECT_EQ(s.probability, want) << in;
        EXPECT_EQ(s.intensity_threshold, want) << in;
        EXPECT_EQ(s.cooldown_messages, 4294967295U);
        EXPECT_TRUE(s.enabled);
    }
    StickerConfig nan{.probability = std::numeric_limits<float>::quiet_NaN()};
    nan.sanitize();
    EXPECT_TRUE(std::isnan(nan.probability));
}

}  // namespace
