// The written form of agent.toml, byte for byte, and the equivalent ways a document may be given.
#include "core/agent_config/agent_config.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

using namespace vellomar::core;

// Binary mode keeps line endings as they are on disk, so a byte comparison sees the file itself. A
// file that cannot be opened records a failure and yields an empty string, and the caller runs on
// with that.
std::string golden(const std::string& name) {
    std::ifstream in(vellomar::test::source_dir() / "tests/core/agent_config/golden" / name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A refused text records a failure with its error and then gives a default AgentConfig, so the
// test goes on. ASSERT cannot be used here, since it needs a function that returns void.
AgentConfig parse_ok(const std::string& text) {
    auto config = AgentConfig::parse(text);
    EXPECT_TRUE(config.has_value()) << (config ? "" : config.error().to_string());
    return config.value_or(AgentConfig{});
}

// Writing can fail too; the empty string returned then lets the caller's comparison run.
std::string write_ok(const AgentConfig& config) {
    auto text = config.to_toml();
    EXPECT_TRUE(text.has_value()) << (text ? "" : text.error().to_string());
    return text.value_or("");
}

// The round trip alone would miss a value that reader and writer get wrong in the same way, so the
// checks after it look at the parsed record itself.
TEST(AgentConfigGolden, FullDocumentIsWrittenBackByteForByte) {
    const std::string text = golden("full.toml");
    const AgentConfig config = parse_ok(text);
    EXPECT_EQ(write_ok(config), text);

    // A few values whose reading is easy to get wrong.
    EXPECT_EQ(config.agent.role, AgentRole::TeamLeader);
    EXPECT_EQ(config.agent.display_name, "客服 \"Lead\" \\ 小組");
    // Fatal, because the next line dereferences the optional. The size checks below are fatal for
    // the same reason: an index follows them.
    ASSERT_TRUE(config.model.local.has_value());
    EXPECT_EQ(config.model.local->gpu_layers, -1);
    ASSERT_EQ(config.container.additional_mounts.size(), 2U);
    EXPECT_EQ(config.container.additional_mounts[1].container, "/scratch");
    // 4294967296 is 2^32, one more than a 32-bit unsigned field can hold; cut to 32 bits it would
    // read as 0.
    EXPECT_EQ(config.evolution.max_active_skills, 4294967296U);
    EXPECT_EQ(config.evolution.stagnation_detection.action, StagnationAction::Suppress);
    EXPECT_EQ(config.capabilities.computer_use_config.blocked_actions, std::vector<std::string>{});
    ASSERT_TRUE(config.channels.has_value());
    ASSERT_TRUE(config.channels->discord.has_value());
    ASSERT_EQ(config.channels->discord->bindings.size(), 2U);
    EXPECT_EQ(config.channels->discord->bindings[0].description, "Support desk\nsecond line\t(tab)");
    ASSERT_TRUE(config.channels->slack.has_value());
    // TOML does not allow these two control characters raw in a string, so they must be decoded
    // from escapes and written back as escapes.
    EXPECT_EQ(config.channels->slack->app_token, "xapp-\x01\x7f");
    // A key given as an empty string stays present, which is not the same as a key left out: slack
    // holds an empty string here, telegram on the next line holds nothing.
    EXPECT_EQ(config.channels->slack->bot_token_enc, std::optional<std::string>(""));
    EXPECT_FALSE(config.channels->telegram->bot_token_enc.has_value());
    // The float suffix matters: the float nearest 0.1 and the double nearest 0.1 are different
    // numbers, and this is an exact comparison.
    EXPECT_EQ(config.sticker.intensity_threshold, 0.1F);
    EXPECT_EQ(config.cultural_context.silence_as_agreement_weight, 2.0);
}

// Seven sections in, fourteen out: defaults written in full, unknown tables and keys dropped.
TEST(AgentConfigGolden, SevenSectionDocumentIsWrittenWithEveryDefaultedSection) {
    const AgentConfig config = parse_ok(golden("minimal.toml"));
    EXPECT_FALSE(config.channels.has_value());
    EXPECT_EQ(config.capabilities, CapabilitiesConfig{});
    EXPECT_EQ(config.proactive, ProactiveConfig{});
    EXPECT_EQ(config.cultural_context, CulturalContextConfig{});
    EXPECT_EQ(config.ptc, PtcConfig{});
    EXPECT_EQ(config.sticker, StickerConfig{});
    EXPECT_EQ(config.memory, MemoryConfig{});
    EXPECT_EQ(config.prompt, PromptConfig{});

    const std::string written = write_ok(config);
    EXPECT_EQ(written, golden("minimal.written.toml"));
    // Reading the written form again must give the same record, so the defaults spelled out in the
    // text are the ones the reader fills in by itself.
    EXPECT_EQ(parse_ok(written), config);
}

TEST(AgentConfigGolden, ChannelsTablesAppearOnlyAsTheRecordHoldsThem) {
    const std::string base = golden("minimal.toml");
    struct Case {
        std::string_view extra;
        std::string_view want;
        // Text that must appear nowhere in the output. "[channels." rules out sub-tables,
        // "[channels]" only the bare header, and "[channels" both.
        std::string_view absent;
    };
    for (auto [extra, want, absent] : {
             // An empty table is not none: its header alone.
             Case{"[channels]\n", "\n[channels]\n\n[cultural_context]\n", "[channels."},
             // A table holding only a sub-table gets no header of its own.
             Case{"[channels.telegram]\nbot_token_enc = \"c2VhbGVk\"\n",
                  "\n[channels.telegram]\nbot_token = \"\"\nbot_token_enc = \"c2VhbGVk\"\n\n[cultural_context]", "[channels]"},
             Case{"[channels.discord]\n", "[channels.discord]\nbot_token = \"\"\nbindings = []\n", "bot_token_enc"},
             Case{"", "\n[proactive]\n", "[channels"},
         }) {
        // Each extra starts with its own header, so its keys cannot fall into the last table of
        // the base document.
        const std::string written = write_ok(parse_ok(base + std::string(extra)));
        EXPECT_NE(written.find(want), std::string::npos) << extra << "\n---\n" << written;
        EXPECT_EQ(written.find(absent), std::string::npos) << extra << "\n---\n" << written;
    }
}

// Header tables, dotted keys, inline tables, arrays of tables and positional arrays are one
// document to the reader.
TEST(AgentConfigGolden, EveryFormOfATableReadsAlike) {
    // These keys belong to the root, so they must come before any table header. Positional arrays
    // follow declaration order: budget = [100, 80, true] is the monthly limit, the warning
    // percentage and the hard stop.
    const std::string head = R"(agent = { name = "a", display_name = "A", role = "main", status = "active", trigger = "@a", reports_to = "", icon = "" }
model.preferred = "p"
model.fallback = "f"
model.account_pool = []
budget = [100, 80, true]
permissions = [true, false, true, false, true, ["*"]]
evolution = [true, false]
)";
    const std::string table_forms = head + R"(
[heartbeat]
enabled = true
interval_seconds = 60
max_concurrent_runs = 1
cron = ""
[container]
timeout_ms = 10
max_concurrent = 1
readonly_project = false
[[container.additional_mounts]]
host = "/h"
container = "/c"
readonly = true
[[container.additional_mounts]]
host = "/h2"
container = "/c2"
readonly = false
[model.local]
model = "m"
[channels.discord]
[[channels.discord.bindings]]
kind = "thread"
id = "7"
)";
    // The two mounts mix forms inside one array: the first is an inline table, the second lists
    // host, container and readonly by position.
    const std::string inline_forms = head + R"(
heartbeat = { enabled = true, interval_seconds = 60, max_concurrent_runs = 1, cron = "" }
container = { timeout_ms = 10, max_concurrent = 1, readonly_project = false, additional_mounts = [{ host = "/h", container = "/c", readonly = true }, ["/h2", "/c2", false]] }
channels = { discord = { bindings = [{ kind = "thread", id = "7" }] } }
[model.local]
model = "m"
)";
    // Discord is the first position of channels here. The binding gives two of its three elements,
    // kind and id, and is still accepted.
    const std::string positional_forms = head + R"(
heartbeat = [true, 60, 1, ""]
container = [10, 1, false, [["/h", "/c", true], ["/h2", "/c2", false]]]
channels = [{ bindings = [["thread", "7"]] }]
[model.local]
model = "m"
)";
    const AgentConfig tables = parse_ok(table_forms);
    // Equality only shows that the forms agree; the count shows that the mounts were read at all.
    EXPECT_EQ(tables.container.additional_mounts.size(), 2U);
    EXPECT_EQ(parse_ok(inline_forms), tables);
    EXPECT_EQ(parse_ok(positional_forms), tables);
}

}  // namespace
