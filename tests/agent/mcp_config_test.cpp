/*
 * Covers the .mcp.json file of an agent: reading it, adding and removing servers, and the start-up
 * walk that puts the program's absolute path and the agent's identity into the agent's own
 * "vellomar" entry. Writes go through a parsed model, so a document that does not parse is refused
 * and stays as it was. The fix-up tests share a fixture with a program file that exists and an
 * agent named scout. Modification times and returned counts show whether a file was rewritten or
 * left alone.
 */
#include "agent/mcp_config.hpp"

#include "agent/fixtures.hpp"
#include "core/log.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace vellomar::agent {
namespace {

namespace fs = std::filesystem;

// The mask drops the file type bits that stat puts in the same field, so the result compares
// directly with a value such as 0600.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
}

TEST(McpConfig, MissingFileIsEmptyAndFirstAddCreatesIt) {
    test::TempHome home;
    const auto dir = home / "agents/a";
    fs::create_directories(dir);
    // Having no file reads as an empty config, whereas an existing file without mcpServers is an
    // error, as a later test shows.
    EXPECT_EQ(read_mcp_config(dir), McpConfig{});
    EXPECT_EQ(remove_server_from_config(dir, "ghost").error(), "MCP server 'ghost' not found in config");
    // The failed removal must not leave an empty config behind.
    EXPECT_FALSE(fs::exists(dir / ".mcp.json"));

    ASSERT_TRUE(add_server_to_config(dir, "github", {"npx", {"pkg"}, {{"GITHUB_TOKEN", "t0k\"en\n"}}}));
    // The env values can hold tokens, so only the owner may read or write the file.
    EXPECT_EQ(mode_of(dir / ".mcp.json"), 0600u);
    // In this raw string the backslashes are real characters of the file: the quote and the
    // newline in the token are stored as JSON escapes, and the read below turns them back.
    EXPECT_EQ(home.read("agents/a/.mcp.json"), R"({
  "mcpServers": {
    "github": {
      "command": "npx",
      "args": [
        "pkg"
      ],
      "env": {
        "GITHUB_TOKEN": "t0k\"en\n"
      }
    }
  }
})");
    auto back = read_mcp_config(dir);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->servers.at("github").env.at("GITHUB_TOKEN"), "t0k\"en\n");
}

TEST(McpConfig, AddReplacesWholeEntriesAndRewritesOnlyModelledKeys) {
    test::TempHome home;
    const auto dir = home / "a";
    home.write("a/.mcp.json",
               R"({"extra": 1, "mcpServers": {"s": {"command": "old", "env": {"K": "v"}, "note": "x"}, "t": {"command": "c"}}})");
    // The entry is replaced and not merged, so the variable K of the old "s" goes away. The keys
    // "extra" and "note" are lost because the model has no place for them, and "t" gains its empty
    // args and env in the same rewrite.
    ASSERT_TRUE(add_server_to_config(dir, "s", {"new", {}, {}}));
    EXPECT_EQ(home.read("a/.mcp.json"), R"({
  "mcpServers": {
    "s": {
      "command": "new",
      "args": [],
      "env": {}
    },
    "t": {
      "command": "c",
      "args": [],
      "env": {}
    }
  }
})");
    ASSERT_TRUE(remove_server_from_config(dir, "s"));
    ASSERT_TRUE(remove_server_from_config(dir, "t"));
    // Removing the last server keeps the empty mcpServers object. The file has to have it, since a
    // bare {} does not parse as a config.
    EXPECT_EQ(home.read("a/.mcp.json"), "{\n  \"mcpServers\": {}\n}");
}

TEST(McpConfig, InvalidDocumentsFailAndStayUntouched) {
    struct Case {
        std::string_view text;
        std::string_view error_part;
    };
    test::TempHome home;
    const auto dir = home / "a";
    for (auto [text, part] : {Case{"{}", "missing field `mcpServers`"},
                              {"", "syntax error"},
                              {R"({"mcpServers": {"s": {"args": []}}})", "missing field `command`"},
                              {R"({"mcpServers": {"s": {"command": "a", "command": "b"}}})", "duplicate field `command`"},
                              {R"({"mcpServers": {}, "mcpServers": {}})", "duplicate field `mcpServers`"},
                              {R"({"mcpServers": {"s": {"command": "a", "env": {"K": 1}}}})", "expected a string"}}) {
        home.write("a/.mcp.json", std::string(text));
        auto read = read_mcp_config(dir);
        ASSERT_FALSE(read) << text;
        EXPECT_TRUE(read.error().starts_with("Failed to parse MCP config: ")) << read.error();
        EXPECT_NE(read.error().find(part), std::string::npos) << read.error();
        // Adding reads the file first, so it fails on the same texts. Starting from an empty
        // config instead would wipe out whatever the user had written.
        EXPECT_FALSE(add_server_to_config(dir, "x", {"c", {}, {}})) << text;
        EXPECT_EQ(home.read("a/.mcp.json"), text);
    }
    // Repeated server and variable names are not errors: the last one wins.
    auto last = parse_mcp_config(R"({"mcpServers": {"s": {"command": "a"}, "s": {"command": "b", "env": {"K": "1", "K": "2"}}}})");
    ASSERT_TRUE(last) << last.error();
    EXPECT_EQ(last->servers.at("s"), (McpServerDef{"b", {}, {{"K", "2"}}}));
}

// The name of the agent's directory matters: the fix-up writes it as VELLOMAR_AGENT_ID, here
// "scout".
class McpFixup : public ::testing::Test {
protected:
    void SetUp() override {
        // The file may be empty but must exist, because a path that names nothing on disk does not
        // count as a correct command.
        home.write("bin/vellomar", "");
        program = home / "bin/vellomar";
        fs::create_directories(home / "agents/scout");
    }
    std::string read() { return home.read("agents/scout/.mcp.json"); }
    // Dereferences the result unchecked, so call it only where the file is known to parse.
    McpConfig config() { return *read_mcp_config(home / "agents/scout"); }

    test::TempHome home;
    fs::path program;
};

TEST_F(McpFixup, CreatesTheOwnEntryWhenTheFileIsMissing) {
    auto fixed = ensure_vellomar_absolute_path(home / "agents/scout", program);
    ASSERT_TRUE(fixed) << fixed.error();
    // True means that the file was written, false that nothing needed to change.
    EXPECT_TRUE(*fixed);
    EXPECT_EQ(mode_of(home / "agents/scout/.mcp.json"), 0600u);
    EXPECT_EQ(config().servers.at("vellomar"), (McpServerDef{program.string(), {"mcp-server"}, {{"VELLOMAR_AGENT_ID", "scout"}}}));
    // Already correct: nothing is written.
    const auto before = fs::last_write_time(home / "agents/scout/.mcp.json");
    // An error would not equal false, so this also shows that the call succeeded.
    EXPECT_EQ(ensure_vellomar_absolute_path(home / "agents/scout", program), false);
    EXPECT_EQ(fs::last_write_time(home / "agents/scout/.mcp.json"), before);
}

TEST_F(McpFixup, CorrectsTheOwnEntryAndKeepsEverythingElse) {
    home.write("agents/scout/.mcp.json",
               R"({"mcpServers": {"vellomar": {"command": "vellomar", "args": ["mcp-server", "--x"], "env": {"VELLOMAR_AGENT_ID": "copied", "K": "v"}},
                  "other": {"command": "npx", "args": ["o"]}}})");
    test::InfoLogs info;
    log::Capture logs;
    // Two things are wrong in the own entry: the command is a bare name, and the id "copied"
    // belongs to another agent. The extra argument "--x" and the variable K have to survive the
    // correction.
    ASSERT_EQ(ensure_vellomar_absolute_path(home / "agents/scout", program), true);
    auto c = config();
    EXPECT_EQ(c.servers.at("vellomar"),
              (McpServerDef{program.string(), {"mcp-server", "--x"}, {{"K", "v"}, {"VELLOMAR_AGENT_ID", "scout"}}}));
    EXPECT_EQ(c.servers.at("other"), (McpServerDef{"npx", {"o"}, {}}));
    EXPECT_TRUE(logs.contains("Updated vellomar MCP server (absolute path + agent identity)"));
}

TEST_F(McpFixup, AddsTheOwnEntryBesideOtherServers) {
    home.write("agents/scout/.mcp.json", R"({"mcpServers": {"other": {"command": "npx"}}})");
    ASSERT_EQ(ensure_vellomar_absolute_path(home / "agents/scout", program), true);
    EXPECT_EQ(config().servers.size(), 2u);
    EXPECT_EQ(config().servers.at("vellomar").args, std::vector<std::string>{"mcp-server"});
}

TEST_F(McpFixup, ARelativeProgramChangesNothing) {
    // A relative path would depend on the directory the program is started from, so it is not
    // written, and no file is created for it either.
    EXPECT_EQ(ensure_vellomar_absolute_path(home / "agents/scout", "vellomar"), false);
    EXPECT_FALSE(fs::exists(home / "agents/scout/.mcp.json"));
    EXPECT_EQ(ensure_mcp_absolute_paths_all(home / "agents", "bin/vellomar"), 0u);
}

TEST_F(McpFixup, WalkSkipsHiddenAndUnderscoreEntriesAndGoesPastFailures) {
    fs::create_directories(home / "agents/second");
    fs::create_directories(home / "agents/_template");
    fs::create_directories(home / "agents/.cache");
    home.write("agents/plain-file", "");
    home.write("agents/broken/.mcp.json", "{");
    log::Capture logs;
    // The two are scout and second. The broken agent fails, the plain file is no agent directory,
    // and the names starting with "_" or "." are passed over.
    EXPECT_EQ(ensure_mcp_absolute_paths_all(home / "agents", program), 2u);
    EXPECT_TRUE(fs::exists(home / "agents/second/.mcp.json"));
    EXPECT_FALSE(fs::exists(home / "agents/_template/.mcp.json"));
    EXPECT_FALSE(fs::exists(home / "agents/.cache/.mcp.json"));
    EXPECT_EQ(home.read("agents/broken/.mcp.json"), "{");
    EXPECT_TRUE(logs.contains("Failed to fix MCP path agent_dir=" + (home / "agents/broken").string() +
                              " error=Failed to parse " + (home / "agents/broken/.mcp.json").string()));
    // A program path that names nothing on disk never counts as correct, yet a file that already
    // holds exactly what would be written is left alone rather than rewritten at every start.
    EXPECT_EQ(ensure_mcp_absolute_paths_all(home / "agents", "/nonexistent/vellomar"), 2u);
    const auto written = fs::last_write_time(home / "agents/second/.mcp.json");
    // The first walk with this path changed scout and second. Now both already hold the text that
    // would be written, so the count is 0 and the modification time stays.
    EXPECT_EQ(ensure_mcp_absolute_paths_all(home / "agents", "/nonexistent/vellomar"), 0u);
    EXPECT_EQ(fs::last_write_time(home / "agents/second/.mcp.json"), written);
}

// The start-up fix-up meets one broken agent between two good ones: it names it in a warning,
// leaves it as it is and fixes the others. Before, a FIFO as .mcp.json hung the start-up.
TEST_F(McpFixup, ABrokenAgentIsNamedAndLeftAloneAndTheOthersAreFixed) {
    using test::make_fifo, test::make_link, test::write_file;
    // The text is 18 bytes long, so the padded case has 18 + 1048576 = 1048594 bytes. Trailing
    // spaces keep it valid JSON, which leaves its size as the only reason to refuse it.
    const std::string doc = R"({"mcpServers": {}})";
    // The warning is "Failed to fix MCP path agent_dir=<dir>/b error=" and this.
    std::vector<test::BadEntry> cases = {
        {"not UTF-8", [&](auto& d) { write_file(d / "b/.mcp.json", "{\"mcpServers\": {\"\xff\": {\"command\": \"x\"}}}"); },
         "Failed to read {}/b/.mcp.json: stream did not contain valid UTF-8"},
        {"too large", [&](auto& d) { write_file(d / "b/.mcp.json", doc + std::string(1 << 20, ' ')); },
         "Failed to read {}/b/.mcp.json: file too large: " + std::to_string(doc.size() + (1 << 20)) +
             " bytes, the limit is 1048576"},
        {"a FIFO", [](auto& d) { make_fifo(d / "b/.mcp.json"); }, "Failed to read {}/b/.mcp.json: not a regular file"},
        {"a dangling link", [](auto& d) { make_link(d / "shared.json", d / "b/.mcp.json"); },
         "Failed to read {}/b/.mcp.json: No such file or directory"},
        {"agent directory a dangling link", [](auto& d) { make_link(d / "gone", d / "b"); }, "No such file or directory"},
    };
    if (test::permissions_bind()) {
        cases.push_back({"a directory without write permission",
                         [](auto& d) {
                             fs::create_directories(d / "b");
                             // Read and execute still let the walk enter and list the directory,
                             // but no new file can be made in it.
                             fs::permissions(d / "b", fs::perms::owner_read | fs::perms::owner_exec);
                         },
                         // The lock beside the file comes first, and is refused first.
                         "Failed to lock MCP config: Permission denied"});
    }
    for (const auto& c : cases) {
        // Hides the fixture's home, so that each case starts with an empty tree. The program path
        // still points into the fixture's home, where the file exists.
        test::TempHome home;
        const auto agents = home / "agents";
        fs::create_directories(agents / "a");
        fs::create_directories(agents / "c");
        c.make(agents);
        // symlink_status looks at the link itself, so a dangling link is seen as a link and not as
        // a missing file. Where there is no .mcp.json, the type has to stay "not found", which
        // shows that none was created.
        const auto before = fs::symlink_status(agents / "b/.mcp.json").type();
        log::Capture logs;
        // Agents a and c lie on either side of b in name order, so stopping at the failure would
        // leave one of them without its entry if the walk is sorted.
        EXPECT_EQ(ensure_mcp_absolute_paths_all(agents, program), 2u) << c.what;
        for (auto id : {"a", "c"})
            EXPECT_EQ(read_mcp_config(agents / id)->servers.at("vellomar").env.at("VELLOMAR_AGENT_ID"), id) << c.what;
        EXPECT_EQ(fs::symlink_status(agents / "b/.mcp.json").type(), before) << c.what;
        EXPECT_TRUE(logs.contains("WARN vellomar_agent::mcp_config: Failed to fix MCP path agent_dir=" + (agents / "b").string() +
                                  " error=" + c.warning_in(agents)))
            << c.what;
        // Has to run before the home is removed at the end of this round. In the cases without a
        // locked directory it does no harm, as its errors are ignored.
        test::unlock(agents / "b");
    }
}

TEST(McpConfig, NewAgentDocumentHasSortedKeysAndEscapedPath) {
    // Keys are in alphabetical order here, with args before command, unlike the files written by
    // add_server_to_config. The env is empty: the agent's id is not part of this document.
    EXPECT_EQ(new_agent_mcp_json("/opt/vellomar/bin/vellomar"), R"({
  "mcpServers": {
    "vellomar": {
      "args": [
        "mcp-server"
      ],
      "command": "/opt/vellomar/bin/vellomar",
      "env": {}
    }
  }
})");
    // The quote and the backslash must be escaped to come back unchanged. The byte FF cannot occur
    // in UTF-8 and is replaced by U+FFFD, the bytes EF BF BD, so the document still parses but the
    // command no longer equals the original path.
    auto odd = new_agent_mcp_json("/opt/we\"ird\\dir/vellomar\xff");
    auto parsed = parse_mcp_config(odd);
    ASSERT_TRUE(parsed) << odd;
    EXPECT_EQ(parsed->servers.at("vellomar").command, "/opt/we\"ird\\dir/vellomar\xEF\xBF\xBD");
}

}  // namespace
}  // namespace vellomar::agent
