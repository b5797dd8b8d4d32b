// The real program's screens, recorded, read through the screen model.
#include "cli_runtime/claude_screen.hpp"
#include "cli_runtime/screen.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace vellomar::cli_runtime {
namespace {

std::string recorded(const std::string& name) {
    std::ifstream in(vellomar::test::source_dir() / "tests/data/claude_tui" / (name + ".screen"), std::ios::binary);
    EXPECT_TRUE(in) << name;
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> screen_after(const std::vector<std::string>& names) {
    Screen screen(24, 200);
    for (const auto& n : names) screen.feed(recorded(n));
    return screen.rows();
}

TEST(ClaudeScreen, RecordedScreensReadAsTheyShow) {
    using K = ClaudeScreen::Kind;
    struct Case {
        std::vector<std::string> files;
        K kind;
        std::string title;
    };
    const Case cases[] = {
        {{"trust"}, K::TrustDialog, "Trust this folder?"},
        {{"trust", "trust_yes_selected"}, K::TrustDialog, "Trust this folder?"},
        {{"trust", "trust_yes_selected", "ready_after_trust"}, K::Ready, ""},
        {{"trust", "trust_yes_selected", "ready_after_trust", "typed_after_trust", "answered"}, K::Ready, ""},
        {{"ready"}, K::Ready, ""},
        {{"ready", "typed", "permission"}, K::Dialog, "Auto mode can't check actions in this session"},
        {{"trust", "trust_yes_selected", "mcp_server_dialog"}, K::FirstRun, "New MCP server found in this project: vellomar"},
        {{"trust", "trust_yes_selected", "api_key_dialog"}, K::FirstRun, "Detected a custom API key in your environment"},
        {{"first_run_offline"}, K::FirstRun, "Unable to connect to Anthropic services"},
    };
    for (const auto& c : cases) {
        const auto rows = screen_after(c.files);
        std::string shown;
        for (const auto& r : rows) shown += r + "\n";
        const auto seen = read_claude_screen(rows);
        EXPECT_EQ(seen.kind, c.kind) << c.files.back() << ":\n" << shown;
        EXPECT_EQ(seen.title, c.title) << shown;
    }
}

// What a stop reads off the screen: whether a turn is under way, and what the input box holds
// (an interrupted prompt the program puts back there is cleared before the next one is typed).
TEST(ClaudeScreen, InputBoxAndTurnUnderWay) {
    struct Case {
        std::vector<std::string> files;
        std::optional<std::string> box;
    };
    const Case cases[] = {
        {{"ready"}, ""},
        {{"ready", "typed"}, "run it"},
        {{"trust", "trust_yes_selected", "ready_after_trust", "typed_after_trust", "answered"}, ""},
        {{"ready", "typed", "permission"}, std::nullopt},
        {{"trust"}, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto rows = screen_after(c.files);
        EXPECT_EQ(input_box_text(rows), c.box) << c.files.back();
        EXPECT_FALSE(turn_under_way(rows)) << c.files.back();
    }
    auto rows = screen_after({"ready"});
    rows.back() = "  \xE2\x8F\xB5\xE2\x8F\xB5 auto mode on (shift+tab to cycle) \xC2\xB7 esc to interrupt";
    EXPECT_TRUE(turn_under_way(rows));
}

TEST(ClaudeScreen, TrustDialogIsAnsweredYesWhereverTheCursorStarts) {
    // "Yes" last: End and Enter choose it from wherever the selection is, so they may go again.
    struct Case {
        std::vector<std::string> files;
        bool yes_selected;
    };
    for (const auto& [files, yes_selected] : {Case{{"trust"}, false}, Case{{"trust", "trust_yes_selected"}, true},
                                              Case{{"trust", "trust_yes_selected", "trust_no_selected"}, false}}) {
        const auto keys = trust_dialog_keys(screen_after(files));
        ASSERT_TRUE(keys) << files.back();
        EXPECT_EQ(keys->keys, "\x1b[F\r") << files.back();
        EXPECT_TRUE(keys->repeatable) << files.back();
        EXPECT_EQ(keys->yes_selected, yes_selected) << files.back();
    }
    // "Yes" between other options: arrows onto it, then Enter, each once per screen.
    const std::vector<std::string> reversed = {" Trust this folder?", "", "   Yes, I trust this folder", "   Maybe later",
                                               " \xE2\x9D\xAF No, exit", "", " enter to confirm \xC2\xB7 esc to cancel"};
    const auto up = trust_dialog_keys(reversed);
    ASSERT_TRUE(up);
    EXPECT_EQ(up->keys, "\x1b[A\x1b[A");
    EXPECT_FALSE(up->repeatable);
    auto on_yes = reversed;
    on_yes[2] = " \xE2\x9D\xAF Yes, I trust this folder";
    on_yes[4] = "   No, exit";
    const auto confirm = trust_dialog_keys(on_yes);
    ASSERT_TRUE(confirm);
    EXPECT_EQ(confirm->keys, "\r");
    EXPECT_TRUE(confirm->yes_selected);
    // No selection drawn, or nothing drawn below the options yet.
    EXPECT_FALSE(trust_dialog_keys({" Trust this folder?", "   Yes, I trust this folder"}));
    EXPECT_FALSE(trust_dialog_keys({" Trust this folder?", " \xE2\x9D\xAF No, exit", "   Yes, I trust this folder", ""}));
}

TEST(ClaudeScreen, WordsPlacedByCursorMovesKeepTheirSpaces) {
    Screen screen(4, 40);
    // How the interface writes a line: each word placed at its column, the gaps never written.
    screen.feed("\x1b[2GFAKE\x1b[7GREPLY:\x1b[14Gare\x1b[18Gyou\x1b[22Gstuck\r\n\x1b[3Cnext\x1b[1B\rthird");
    const auto rows = screen.rows();
    EXPECT_EQ(rows[0], " FAKE REPLY: are you stuck");
    EXPECT_EQ(rows[1], "   next");
    EXPECT_EQ(rows[2], "third");
}

}  // namespace
}  // namespace vellomar::cli_runtime
