// Documents the reader refuses as a whole, each with the exact message it gets.
#include "core/agent_config/agent_config.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using namespace vellomar::core;

// Line numbers in the messages below count from this text.
constexpr std::string_view BASE = R"([agent]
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
timeout_ms = 1800000
max_concurrent = 3
readonly_project = true
additional_mounts = []
[heartbeat]
enabled = true
interval_seconds = 3600
max_concurrent_runs = 1
cron = ""
[budget]
monthly_limit_cents = 10000
warn_threshold_percent = 80
hard_stop = true
[permissions]
can_create_agents = true
can_send_cross_agent = true
can_modify_own_skills = true
can_modify_own_soul = false
can_schedule_tasks = true
allowed_channels = ["*"]
[evolution]
skill_auto_activate = true
skill_security_scan = true
)";

// `find` is replaced by `replace` (both empty: no change), `append` goes at the end (from line
// 37 on) and `prefix` before the first table, where keys belong to the root.
struct Case {
    // Only the first occurrence is replaced, and it is looked for after the prefix has been added,
    // so the text must be specific enough not to match earlier.
    std::string_view find;
    // Renaming a header, as in [agent] to [agentx], takes the section away without moving any
    // line. The prefix can then define the same key without a duplicate.
    std::string_view replace;
    std::string_view append;
    // The whole detail text, without the prefix that to_string() puts before it.
    std::string_view message;
    std::string_view prefix = {};
};

// Builds the text in a fixed order: prefix, then BASE with its one edit, then the appended part.
// The edit comes before the append, so it can never touch appended text.
std::string document(const Case& c) {
    std::string text = std::string(c.prefix) + std::string(BASE);
    if (!c.find.empty()) {
        const auto at = text.find(c.find);
        EXPECT_NE(at, std::string::npos) << c.find;
        // The check above records a failure but does not leave the function, and replace() at npos
        // would throw std::out_of_range.
        if (at != std::string::npos) text.replace(at, c.find.size(), c.replace);
    }
    return text + std::string(c.append);
}

// Parses every case on its own and compares the complete message, so a change in wording, key path
// or position shows up. A document that is accepted by mistake ends the loop, because ASSERT
// returns from this helper; the cases after it in the list are then not run.
void expect_refusals(std::initializer_list<Case> cases) {
    for (const auto& c : cases) {
        const std::string text = document(c);
        auto config = AgentConfig::parse(text);
        // Must be fatal: error() may only be read when there is no value. The expected message is
        // printed to tell which case was accepted.
        ASSERT_FALSE(config.has_value()) << c.message;
        EXPECT_EQ(config.error().kind(), Error::Kind::Toml);
        EXPECT_EQ(config.error().detail(), c.message) << text;
    }
}

// The other cases are small edits of BASE, so they mean something only while BASE itself is
// accepted.
TEST(AgentConfigRefusal, BaseDocumentReads) { EXPECT_TRUE(AgentConfig::parse(BASE).has_value()); }

// The other tests look at detail(), so this is where the prefix added by to_string() is checked.
// The document also lacks every other required section, yet the message names agent.name: the
// fault inside the table that is present is reported ahead of the missing sections.
TEST(AgentConfigRefusal, ErrorDisplaysWithTheTomlPrefix) {
    auto config = AgentConfig::parse("[agent]\n");
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().to_string(), "toml deserialization error: missing field `name` for key `agent` at line 1 column 1");
}

// A section missing from the root is reported without a key path or a position, unlike a key
// missing from a table, which is placed at that table's header.
TEST(AgentConfigRefusal, RequiredSectionsAndTheRootTable) {
    // The last case gives agent as a string through the prefix. BASE's own header has to be
    // renamed for that, since TOML does not let a key be defined twice and the parser would report
    // the duplicate instead.
    expect_refusals({
        {"[evolution]\nskill_auto_activate = true\nskill_security_scan = true\n", "", "", "missing field `evolution`"},
        {"[model]", "[Model]", "", "missing field `model`"},
        // A header in capitals is an unknown key, so the section is missing.
        {"[agent]", "[AGENT]", "", "missing field `agent`"},
        {"[agent]\n", "[agentx]\n", "", "invalid type: string \"x\", expected struct AgentInfo for key `agent` at line 1 column 9",
         "agent = \"x\"\n"},
    });
}

TEST(AgentConfigRefusal, AgentSection) {
    // Variant names are matched exactly: teamleader is refused although team-leader and teamlead
    // are accepted, and Active is not active. A value that is no string at all gets a type error
    // rather than the list of variants.
    expect_refusals({
        {"icon = \"\"\n", "", "", "missing field `icon` for key `agent` at line 1 column 1"},
        // Of several missing keys the first in declaration order is named.
        {"name = \"a\"\n", "", "[agent2]\n", "missing field `name` for key `agent` at line 1 column 1"},
        {"name = \"a\"", "name = 5", "", "invalid type: integer `5`, expected a string for key `agent.name` at line 2 column 8"},
        {"role = \"main\"", "role = \"teamleader\"", "",
         "unknown variant `teamleader`, expected one of `main`, `specialist`, `worker`, `developer`, `engineer`, `qa`, "
         "`quality`, `quality-assurance`, `planner`, `lead`, `team-leader`, `teamlead`, `tl`, `pm`, `product-manager` "
         "for key `agent.role` at line 4 column 8"},
        {"status = \"active\"", "status = \"Active\"", "",
         "unknown variant `Active`, expected one of `active`, `paused`, `terminated` for key `agent.status` at line 5 column 10"},
        {"status = \"active\"", "status = true", "",
         "invalid type: boolean `true`, expected a string for key `agent.status` at line 5 column 10"},
    });
}

// "Invalid type" means the wrong kind of TOML value, "invalid value" an integer of the right kind
// that does not fit the field. The limits are tried just past the edge: 256 for a u8 that ends at
// 255, 2147483648 for an i32 that ends at 2147483647.
TEST(AgentConfigRefusal, ModelAndBudgetSections) {
    expect_refusals({
        {"account_pool = [\"main\"]", "account_pool = \"main\"", "",
         "invalid type: string \"main\", expected a sequence for key `model.account_pool` at line 12 column 16"},
        {"fallback = \"f\"\n", "", "", "missing field `fallback` for key `model` at line 9 column 1"},
        {"account_pool = [\"main\"]\n", "account_pool = [\"main\"]\nlocal = true\n", "",
         "invalid type: boolean `true`, expected struct LocalModelConfig for key `model.local` at line 13 column 9"},
        {"", "", "[model.local]\nbackend = \"x\"\n", "missing field `model` for key `model.local` at line 37 column 1"},
        {"", "", "[model.local]\nmodel = \"m\"\ncontext_length = -1\n",
         "invalid value: integer `-1`, expected u32 for key `model.local.context_length` at line 39 column 18"},
        {"", "", "[model.local]\nmodel = \"m\"\ngpu_layers = 2147483648\n",
         "invalid value: integer `2147483648`, expected i32 for key `model.local.gpu_layers` at line 39 column 14"},
        {"hard_stop = true\n", "", "", "missing field `hard_stop` for key `budget` at line 23 column 1"},
        {"warn_threshold_percent = 80", "warn_threshold_percent = 256", "",
         "invalid value: integer `256`, expected u8 for key `budget.warn_threshold_percent` at line 25 column 26"},
        {"monthly_limit_cents = 10000", "monthly_limit_cents = -5", "",
         "invalid value: integer `-5`, expected u64 for key `budget.monthly_limit_cents` at line 24 column 23"},
    });
}

// Elements of an array appear in the key path with their index from zero. A key missing from an
// inline table is placed at that table's opening brace: additional_mounts = [{ has the bracket in
// column 21 and the brace in column 22.
TEST(AgentConfigRefusal, ContainerAndHeartbeatSections) {
    // A positional array may stop early only once the required elements are given. Three values
    // for container miss the fourth, additional_mounts, and are refused; the message still counts
    // all 10 elements, optional ones included. Heartbeat works alike: [true, 3600, 1] lacks cron,
    // the fourth of 5. A mount needs all three. A float is no integer even when it is whole, so
    // 3600.0 is refused for interval_seconds.
    expect_refusals({
        {"additional_mounts = []\n", "", "", "missing field `additional_mounts` for key `container` at line 13 column 1"},
        {"additional_mounts = []", "additional_mounts = [{ host = \"/data\", container = \"/data\" }]", "",
         "missing field `readonly` for key `container.additional_mounts[0]` at line 17 column 22"},
        {"additional_mounts = []", "additional_mounts = [\"/data\"]", "",
         "invalid type: string \"/data\", expected struct MountConfig for key `container.additional_mounts[0]` at line 17 "
         "column 22"},
        {"additional_mounts = []", "additional_mounts = [[\"/h\", \"/c\"]]", "",
         "invalid length 2, expected struct MountConfig with 3 elements for key `container.additional_mounts[0]` at line 17 "
         "column 22"},
        {"additional_mounts = []", "additional_mounts = {}", "",
         "invalid type: map, expected a sequence for key `container.additional_mounts` at line 17 column 21"},
        {"timeout_ms = 1800000", "timeout_ms = -1", "",
         "invalid value: integer `-1`, expected u64 for key `container.timeout_ms` at line 14 column 14"},
        {"max_concurrent = 3", "max_concurrent = 4294967296", "",
         "invalid value: integer `4294967296`, expected u32 for key `container.max_concurrent` at line 15 column 18"},
        {"[container]\n", "[containerx]\n", "",
         "invalid length 3, expected struct ContainerConfig with 10 elements for key `container` at line 1 column 13",
         "container = [1, 2, true]\n"},
        {"cron = \"\"\n", "", "", "missing field `cron` for key `heartbeat` at line 18 column 1"},
        {"interval_seconds = 3600", "interval_seconds = 3600.0", "",
         "invalid type: floating point `3600.0`, expected u64 for key `heartbeat.interval_seconds` at line 20 column 20"},
        {"[heartbeat]\n", "[heartbeatx]\n", "",
         "invalid length 3, expected struct HeartbeatConfig with 5 elements for key `heartbeat` at line 1 column 13",
         "heartbeat = [true, 3600, 1]\n"},
        {"[heartbeat]\n", "[heartbeatx]\n", "",
         "invalid type: string \"hourly\", expected struct HeartbeatConfig for key `heartbeat` at line 1 column 13",
         "heartbeat = \"hourly\"\n"},
    });
}

TEST(AgentConfigRefusal, PermissionsAndEvolutionSections) {
    expect_refusals({
        {"can_modify_own_soul = false\n", "", "", "missing field `can_modify_own_soul` for key `permissions` at line 27 column 1"},
        {"allowed_channels = [\"*\"]", "allowed_channels = [\"*\", 1]", "",
         "invalid type: integer `1`, expected a string for key `permissions.allowed_channels[1]` at line 33 column 26"},
        {"[permissions]\n", "[permissionsx]\n", "",
         "invalid length 5, expected struct PermissionsConfig with 6 elements for key `permissions` at line 1 column 15",
         "permissions = [true, true, true, true, true]\n"},
        {"skill_security_scan = true\n", "", "", "missing field `skill_security_scan` for key `evolution` at line 34 column 1"},
        {"skill_auto_activate = true\nskill_security_scan = true\n", "", "",
         "missing field `skill_auto_activate` for key `evolution` at line 34 column 1"},
        {"[evolution]\n", "[evolutionx]\n", "",
         "invalid length 1, expected struct EvolutionConfig with 24 elements for key `evolution` at line 1 column 13",
         "evolution = [true]\n"},
        {"", "", "max_gvu_generations = 2.5\n",
         "invalid type: floating point `2.5`, expected u32 for key `evolution.max_gvu_generations` at line 37 column 23"},
        {"", "", "skill_token_budget = 4294967296\n",
         "invalid value: integer `4294967296`, expected u32 for key `evolution.skill_token_budget` at line 37 column 22"},
        {"", "", "max_silence_hours = \"6\"\n",
         "invalid type: string \"6\", expected f64 for key `evolution.max_silence_hours` at line 37 column 21"},
        {"", "", "[evolution.stagnation_detection]\naction = \"LOG_ONLY\"\n",
         "unknown variant `LOG_ONLY`, expected `log_only` or `suppress` for key `evolution.stagnation_detection.action` at "
         "line 38 column 10"},
        {"", "", "external_factors = 1\n",
         "invalid type: integer `1`, expected struct ExternalFactorsConfig for key `evolution.external_factors` at line 37 "
         "column 20"},
    });
}

// BASE has neither of these sections and is accepted, so they are optional; once given, their
// contents are checked as strictly as those of a required one.
TEST(AgentConfigRefusal, CapabilitiesAndProactiveSections) {
    // The prefix cases need no find here, because BASE has no such header to collide with. Values
    // are not converted to fit: the single string "*" does not become a list of one, 8 does not
    // become a timezone string, and 1280.0 does not become an integer. The quiet hours are tried
    // on both sides of the u8 range, 256 and -1.
    expect_refusals({
        {"", "", "",
         "invalid type: boolean `true`, expected struct CapabilitiesConfig for key `capabilities` at line 1 column 16",
         "capabilities = true\n"},
        {"", "", "[capabilities]\ncomputer_use_config = 3\n",
         "invalid type: integer `3`, expected struct ComputerUseCapConfig for key `capabilities.computer_use_config` at line "
         "38 column 23"},
        {"", "", "[capabilities]\ncomputer_use_mode = \"Native\"\n",
         "unknown variant `Native`, expected one of `container`, `native`, `auto` for key `capabilities.computer_use_mode` at "
         "line 38 column 21"},
        {"", "", "[capabilities.computer_use_config]\ndisplay_width = 1280.0\n",
         "invalid type: floating point `1280.0`, expected u32 for key `capabilities.computer_use_config.display_width` at "
         "line 38 column 17"},
        {"", "", "[capabilities]\nwiki_visible_to = \"*\"\n",
         "invalid type: string \"*\", expected a sequence for key `capabilities.wiki_visible_to` at line 38 column 19"},
        {"", "", "",
         "invalid type: boolean `true`, expected struct ProactiveConfig for key `proactive` at line 1 column 13",
         "proactive = true\n"},
        {"", "", "[proactive]\nquiet_hours_end = 256\n",
         "invalid value: integer `256`, expected u8 for key `proactive.quiet_hours_end` at line 38 column 19"},
        {"", "", "[proactive]\nquiet_hours_start = -1\n",
         "invalid value: integer `-1`, expected u8 for key `proactive.quiet_hours_start` at line 38 column 21"},
        {"", "", "[proactive]\ntimezone = 8\n",
         "invalid type: integer `8`, expected a string for key `proactive.timezone` at line 38 column 12"},
    });
}

// Where a string is found in place of another type, the message says only "string", while other
// sections quote the text. Integers and booleans are still shown, such as 12 for bot_token.
TEST(AgentConfigRefusal, ChannelsSection) {
    expect_refusals({
        {"", "", "",
         "invalid type: string, expected struct ChannelsConfig for key `channels` at line 1 column 12",
         "channels = \"x\"\n"},
        {"", "", "[channels]\ntelegram = 5\n",
         "invalid type: integer `5`, expected struct TelegramChannelConfig for key `channels.telegram` at line 38 column 12"},
        {"", "", "[channels.telegram]\nbot_token = 12\n",
         "invalid type: integer `12`, expected a string for key `channels.telegram.bot_token` at line 38 column 13"},
        {"", "", "[channels.line]\nchannel_secret_enc = false\n",
         "invalid type: boolean `false`, expected a string for key `channels.line.channel_secret_enc` at line 38 column 22"},
        {"", "", "[channels.discord]\nbindings = \"x\"\n",
         "invalid type: string, expected a sequence for key `channels.discord.bindings` at line 38 column 12"},
        // Credentials live here: a misplaced token is not quoted into the message (and the log).
        {"", "", "[channels]\ntelegram = \"123456:AAH-secret\"\n",
         "invalid type: string, expected struct TelegramChannelConfig for key `channels.telegram` at line 38 column 12"},
        {"", "", "[channels.discord]\nbindings = [5]\n",
         "invalid type: integer `5`, expected struct ChannelBinding for key `channels.discord.bindings[0]` at line 38 column 13"},
        {"", "", "[[channels.discord.bindings]]\nid = \"1\"\n",
         "missing field `kind` for key `channels.discord.bindings[0]` at line 37 column 1"},
        {"", "", "[[channels.discord.bindings]]\nkind = \"channel\"\n",
         "missing field `id` for key `channels.discord.bindings[0]` at line 37 column 1"},
        {"", "", "[[channels.discord.bindings]]\nkind = \"channel\"\nid = 42\n",
         "invalid type: integer `42`, expected a string for key `channels.discord.bindings[0].id` at line 39 column 6"},
        {"", "", "[channels.discord]\nbindings = [[\"thread\"]]\n",
         "invalid length 1, expected struct ChannelBinding with 3 elements for key `channels.discord.bindings[0]` at line 38 "
         "column 13"},
        {"", "", "[channels.discord]\nbindings = [[]]\n",
         "invalid length 0, expected struct ChannelBinding with 3 elements for key `channels.discord.bindings[0]` at line 38 "
         "column 13"},
    });
}

TEST(AgentConfigRefusal, CulturalContextPtcStickerMemoryAndPromptSections) {
    expect_refusals({
        {"", "", "",
         "invalid type: integer `3`, expected struct CulturalContextConfig for key `cultural_context` at line 1 column 20",
         "cultural_context = 3\n"},
        {"", "", "[cultural_context]\nlocale = 1\n",
         "invalid type: integer `1`, expected a string for key `cultural_context.locale` at line 38 column 10"},
        {"", "", "[cultural_context]\nshort_reply_threshold = -1\n",
         "invalid value: integer `-1`, expected usize for key `cultural_context.short_reply_threshold` at line 38 column 25"},
        {"", "", "[cultural_context]\nshort_reply_threshold = 1.5\n",
         "invalid type: floating point `1.5`, expected usize for key `cultural_context.short_reply_threshold` at line 38 "
         "column 25"},
        {"", "", "[cultural_context]\nhigh_context = \"yes\"\n",
         "invalid type: string \"yes\", expected a boolean for key `cultural_context.high_context` at line 38 column 16"},
        {"", "", "[cultural_context]\nsilence_as_agreement_weight = false\n",
         "invalid type: boolean `false`, expected f64 for key `cultural_context.silence_as_agreement_weight` at line 38 "
         "column 31"},
        {"", "", "[ptc]\ntimeout_seconds = 4294967296\n",
         "invalid value: integer `4294967296`, expected u32 for key `ptc.timeout_seconds` at line 38 column 19"},
        {"", "", "[ptc]\nmax_output_tokens = -1\n",
         "invalid value: integer `-1`, expected usize for key `ptc.max_output_tokens` at line 38 column 21"},
        {"", "", "",
         "invalid type: string \"x\", expected struct StickerConfig for key `sticker` at line 1 column 11",
         "sticker = \"x\"\n"},
        {"", "", "[sticker]\nenabled = \"yes\"\n",
         "invalid type: string \"yes\", expected a boolean for key `sticker.enabled` at line 38 column 11"},
        {"", "", "[sticker]\nprobability = \"high\"\n",
         "invalid type: string \"high\", expected f32 for key `sticker.probability` at line 38 column 15"},
        // Of two faults the first in the document is named, not the first in key or name order.
        {"", "", "[sticker]\nprobability = \"high\"\nenabled = \"yes\"\n",
         "invalid type: string \"high\", expected f32 for key `sticker.probability` at line 38 column 15"},
        {"", "", "[sticker]\ncooldown_messages = -1\n",
         "invalid value: integer `-1`, expected u32 for key `sticker.cooldown_messages` at line 38 column 21"},
        {"", "", "[sticker]\ncooldown_messages = 2.5\n",
         "invalid type: floating point `2.5`, expected u32 for key `sticker.cooldown_messages` at line 38 column 21"},
        {"", "", "[sticker]\nexpressiveness = \"Moderate\"\n",
         "unknown variant `Moderate`, expected one of `minimal`, `moderate`, `expressive` for key `sticker.expressiveness` "
         "at line 38 column 18"},
        {"", "", "[sticker]\nexpressiveness = [\"moderate\"]\n",
         "invalid type: sequence, expected a string for key `sticker.expressiveness` at line 38 column 18"},
        {"", "", "",
         "invalid type: integer `3`, expected struct MemoryConfig for key `memory` at line 1 column 10",
         "memory = 3\n"},
        {"", "", "[prompt]\nmode = \"Minimal\"\n",
         "unknown variant `Minimal`, expected `full` or `minimal` for key `prompt.mode` at line 38 column 8"},
        {"", "", "[prompt]\nmode = 1\n", "invalid type: integer `1`, expected a string for key `prompt.mode` at line 38 column 8"},
    });
}

// A key path in a message shows the text it read, escaped so the message stays on one line.
TEST(AgentConfigRefusal, MessageQuotesTheTextFound) {
    expect_refusals({
        {"", "", "[sticker]\nenabled = \"a\\\"b\\\\c\\nd\\u0001\"\n",
         "invalid type: string \"a\\\"b\\\\c\\nd\\u{1}\", expected a boolean for key `sticker.enabled` at line 38 column 11"},
        {"", "", "[sticker]\nenabled = 1979-05-27\n",
         "invalid type: datetime `1979-05-27`, expected a boolean for key `sticker.enabled` at line 38 column 11"},
    });
}

// The wording of a syntax error is the TOML parser's; the place is ours to pass on.
TEST(AgentConfigRefusal, SyntaxErrorsAndDuplicateTablesNameTheirPlace) {
    // This local type hides the file's Case: these texts are only appended to BASE, and just the
    // end of the message is compared.
    struct Case {
        std::string_view extra;
        std::string_view place;
    };
    for (auto [extra, place] : {Case{"[agent]\nname = \"b\"\n", " at line 37 column 1"},
                                Case{"[sticker\n", " at line 37 column 9"}, Case{"x = [1,\n", " at line 37 column 9"}}) {
        auto config = AgentConfig::parse(std::string(BASE) + std::string(extra));
        ASSERT_FALSE(config.has_value()) << extra;
        // Syntax errors have the same kind as the refusals above, so the kind alone does not tell
        // a malformed document from one with a wrong value.
        EXPECT_EQ(config.error().kind(), Error::Kind::Toml);
        EXPECT_TRUE(config.error().detail().ends_with(place)) << config.error().detail();
    }
}

}  // namespace
