// Where a reply run finds the agent's MCP servers, the stream rules with their counters, the progress lines and
// the history folded into the prompt.
#include "gateway/model/history.hpp"
#include "gateway/model/stream.hpp"
#include "core/utf8.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

using namespace vellomar;
namespace model = gateway::model;

namespace {

// An agent without a folder and a folder without the file give the same empty answer, so a caller
// needs only one check. When the file is there, the result is its full path.
TEST(ReplyArgs, TheAgentsMcpServersOnlyWhenItsFolderHasThem) {
    test::TempHome home;
    home.write("with/.mcp.json", "{}");
    std::filesystem::create_directories(home / "without");
    EXPECT_EQ(model::agent_mcp_config(home / "with"), home / "with/.mcp.json");
    EXPECT_EQ(model::agent_mcp_config(home / "without"), std::nullopt);
    EXPECT_EQ(model::agent_mcp_config(std::nullopt), std::nullopt);
}

// One event per line: dump() escapes line feeds inside strings, so the one added here is the only
// one.
std::string line(const nlohmann::json& j) { return j.dump() + "\n"; }
// The brace depth matters: nlohmann reads a list of string-keyed pairs as an object, and the extra
// pair of braces around it makes `content` an array with one block.
std::string text_event(const std::string& text) {
    return line({{"type", "assistant"}, {"message", {{"content", {{{"type", "text"}, {"text", text}}}}}}});
}
// Takes its fields by value and sets the type last, so a test cannot override it by accident.
std::string result_event(nlohmann::json fields) {
    fields["type"] = "result";
    return line(fields);
}

TEST(StreamRules, FinalTextIsTheLastCandidate) {
    struct Case {
        std::string output;
        std::string want;
    };
    // Order decides, not the kind of event. The exception is an empty result, which leaves "A"
    // standing, while an empty assistant text does replace it.
    const Case cases[] = {
        {text_event("A") + result_event({{"result", "B"}}), "B"},
        {result_event({{"result", "B"}}) + text_event("A"), "A"},
        {text_event("A") + result_event({{"result", ""}}), "A"},
        {text_event("A") + text_event(""), ""},
        // No final line feed, and carriage returns before it.
        {text_event("A") + "\r\n" + result_event({{"result", "C"}}).substr(0, result_event({{"result", "C"}}).size() - 1), "C"},
    };
    for (const auto& c : cases) {
        auto parsed = model::parse_claude_stream_json_complete(c.output);
        ASSERT_TRUE(parsed) << parsed.error().text;
        EXPECT_EQ(parsed->text, c.want) << c.output;
    }
}

TEST(StreamRules, FailuresAndUsage) {
    // The fallback wording is used only when the result field is absent. The next case has the
    // field, though empty, and gets an empty message.
    auto no_result = model::parse_claude_stream_json_complete(text_event("A") + result_event({{"is_error", true}}));
    EXPECT_EQ(no_result.error().text, "claude CLI stream error: Unknown stream-json error");
    auto with_result = model::parse_claude_stream_json_complete(result_event({{"is_error", true}, {"result", ""}}));
    EXPECT_EQ(with_result.error().text, "claude CLI stream error: ");
    // An assistant error is the program's wording of an API error: its text is never the
    // answer, and without the result that should follow it the run failed.
    auto assistant = model::parse_claude_stream_json_complete(line({{"type", "assistant"}, {"error", "rate_limit"}}) + text_event("x"));
    EXPECT_EQ(assistant.error().text, "claude CLI assistant error: rate_limit");
    // The error word in the event is mapped to a typed outcome, so callers need not read the text.
    EXPECT_EQ(assistant.error().outcome, model::CallOutcome::RateLimit);

    // The first event has a complete usage of 5 and 7. It is neither kept nor merged with the
    // later one.
    auto later_lacks = model::parse_claude_stream_json_complete(
        result_event({{"result", "a"}, {"usage", {{"input_tokens", 5}, {"output_tokens", 7}}}}) +
        result_event({{"result", "b"}, {"usage", {{"output_tokens", 7}}}}));
    ASSERT_TRUE(later_lacks);
    EXPECT_FALSE(later_lacks->usage) << "the last usage object decides, even when it lacks input_tokens";
    // The two counters differ: a missing output count reads as zero, whereas a missing input
    // count, as above, drops the whole usage.
    auto complete = model::parse_claude_stream_json_complete(result_event({{"result", "a"}, {"usage", {{"input_tokens", 5}}}}));
    ASSERT_TRUE(complete && complete->usage);
    EXPECT_EQ(complete->usage->input_tokens, 5u);
    EXPECT_EQ(complete->usage->output_tokens, 0u);
}

TEST(StreamRules, CountersAndTheirRendering) {
    // The blank line is not counted at all, and "not json" counts as a line but not as an event,
    // hence 2 and 1. Neither makes the parse fail.
    auto parsed = model::parse_claude_stream_json_complete("   \nnot json\n{\"type\":\"system\",\"subtype\":\"init\"}\n");
    ASSERT_TRUE(parsed);
    const auto& d = parsed->diagnostics;
    EXPECT_EQ(d.lines, 2u);
    EXPECT_EQ(d.events, 1u);
    // Absent values render as None and present strings as Some("..."). Quotes and line feeds are
    // escaped, which keeps the whole report on one line.
    EXPECT_EQ(d.render(-1, "oops \"x\"\n"),
              "exit=-1 lines=2 events=1 assistant=0 text_blocks=0 thinking=0 tool_use=0 result_events=0 result_subtype=None "
              "stop_reason=None last_line=\"{\\\"type\\\":\\\"system\\\",\\\"subtype\\\":\\\"init\\\"}\" "
              "stderr_tail=\"oops \\\"x\\\"\\n\"");

    // The image block belongs to no counter. The second assistant event has no blocks and no stop
    // reason, and the second result has no subtype, which tests what a later, poorer event does to
    // earlier values.
    const std::string blocks = line({{"type", "assistant"},
                                     {"message",
                                      {{"stop_reason", "end_turn"},
                                       {"content",
                                        {{{"type", "thinking"}},
                                         {{"type", "tool_use"}, {"name", "Read"}},
                                         {{"type", "text"}, {"text", "hi"}},
                                         {{"type", "image"}}}}}}}) +
                               line({{"type", "assistant"}, {"message", {{"content", nlohmann::json::array()}}}}) +
                               result_event({{"subtype", "success"}, {"result", "ok"}}) + result_event({{"result", "ok"}});
    auto counted = model::parse_claude_stream_json_complete(blocks);
    ASSERT_TRUE(counted);
    const auto& c = counted->diagnostics;
    EXPECT_EQ(c.assistant, 2u);
    EXPECT_EQ(c.thinking, 1u);
    EXPECT_EQ(c.tool_use, 1u);
    EXPECT_EQ(c.text_blocks, 1u);
    EXPECT_EQ(c.result_events, 2u);
    EXPECT_EQ(c.result_subtype, std::nullopt) << "a result without a subtype clears it";
    EXPECT_EQ(c.stop_reason, "end_turn") << "an event without one leaves it";
    EXPECT_NE(c.render(0, "").find("stop_reason=Some(\"end_turn\")"), std::string::npos);

    // 1,000 characters, multi-byte ones counting as one each.
    std::string long_line = "{\"type\":\"x\",\"t\":\"";
    while (long_line.size() < 1200) long_line += "é";
    long_line += "\"}";
    auto cut = model::parse_claude_stream_json_complete(long_line);
    ASSERT_TRUE(cut);
    // The line has 611 characters in 1,203 bytes: 17 to open, 592 of two bytes each and 2 to
    // close. A cut at 400 bytes would leave far fewer than 400 characters.
    EXPECT_EQ(core::utf8::count_chars(cut->diagnostics.last_line), 400u);
}

TEST(Progress, EventsFromTheStreamAndTheirLines) {
    std::vector<model::ProgressEvent> seen;
    auto callback = std::make_shared<const std::function<void(model::ProgressEvent)>>([&](model::ProgressEvent e) { seen.push_back(e); });
    model::StreamReader reader(callback);
    auto tools = [](nlohmann::json blocks) { return line({{"type", "assistant"}, {"message", {{"content", blocks}}}}); };
    const std::string command(100, 'x');
    // Eight blocks give seven events. The two bare Bash uses in one message are reported once, but
    // the two with the same command are both reported. `feed` takes a line without its line feed,
    // so that is cut off here.
    for (const auto& l : {tools({{{"type", "tool_use"}, {"name", "Bash"}}, {{"type", "tool_use"}, {"name", "Bash"}}}),
                          tools({{{"type", "tool_use"}, {"name", "Bash"}, {"input", {{"command", command}}}},
                                 {{"type", "tool_use"}, {"name", "Bash"}, {"input", {{"command", command}}}}}),
                          tools({{{"type", "tool_use"}, {"name", "Read"}, {"input", {{"file_path", "/a/b.md"}, {"query", "q"}}}}}),
                          tools({{{"type", "tool_use"}, {"name", "WebSearch"}, {"input", {{"query", "weather"}}}}}),
                          tools({{{"type", "tool_use"}, {"name", "Search"}}}), tools({{{"type", "tool_use"}, {"input", 1}}})})
        reader.feed(std::string_view(l).substr(0, l.size() - 1));
    std::vector<std::string> lines;
    for (const auto& e : seen) lines.push_back(e.to_display());
    // The 100-character command is cut to 60. For Read the file path is shown although a query is
    // present, and WebSearch has no phrase of its own, so it gets the general one with its query.
    const std::vector<std::string> want = {"⏳ 正在執行指令…", "⏳ 正在執行指令 " + command.substr(0, 60) + "…",
                                           "⏳ 正在執行指令 " + command.substr(0, 60) + "…", "⏳ 正在讀取 /a/b.md…",
                                           "⏳ 正在使用工具 weather…", "⏳ 正在使用工具…", "⏳ 正在使用工具…"};
    EXPECT_EQ(lines, want);
    // The last block has no name and a number for its input: the name falls back and no detail is
    // shown.
    EXPECT_EQ(seen.back().tool_name, "unknown");
    // Counts blocks, not reports, so it includes the Bash use that was not announced.
    EXPECT_EQ(reader.diagnostics().tool_use, 8u);
    EXPECT_EQ(model::ProgressEvent::still_working().to_display(), "⏳ 仍在處理中…");

    // Lower case and a leading capital are both recognised, but "BASH" is not and falls back to
    // the general phrase.
    const std::pair<std::string, std::string> phrases[] = {{"read", "正在讀取"},  {"Edit", "正在編輯"},   {"write", "正在撰寫"},
                                                           {"Grep", "正在搜尋"},  {"search", "正在搜尋"},  {"glob", "正在搜尋檔案"},
                                                           {"bash", "正在執行指令"}, {"BASH", "正在使用工具"}};
    for (const auto& [name, phrase] : phrases) EXPECT_EQ(model::ProgressEvent::tool_use(name, {}).to_display(), "⏳ " + phrase + "…");
}

TEST(Progress, AToolSearchNamesTheToolsItSelects) {
    // The program reaches MCP tools through ToolSearch; the recording's first tool use is one.
    std::ifstream in(test::source_dir() / "tests/data/claude/errors/toolsearch.jsonl");
    // Without this a missing recording would feed nothing, and the failures below would not say
    // why.
    ASSERT_TRUE(in);
    std::vector<std::string> lines;
    auto callback = std::make_shared<const std::function<void(model::ProgressEvent)>>(
        [&](model::ProgressEvent e) { lines.push_back(e.to_display()); });
    model::StreamReader reader(callback);
    for (std::string l; std::getline(in, l);) reader.feed(l);
    EXPECT_EQ(lines, std::vector<std::string>{"⏳ 正在使用工具 memory_store…"});
    // The answer and the cost can be read as soon as the last line is fed; the reader needs no
    // closing call.
    EXPECT_EQ(reader.candidate(), "done");
    EXPECT_EQ(reader.cost_usd(), 0.2);

    auto search = [](std::string query) {
        return nlohmann::json{{"type", "tool_use"}, {"name", "ToolSearch"}, {"input", {{"query", std::move(query)}}}};
    };
    // The names after "select:" are split at commas and rejoined with ", ". The mcp__vellomar__
    // prefix is dropped, and Bash, which has none, stays as it is.
    EXPECT_EQ(model::tool_search_selection(search("select:mcp__vellomar__memory_store,mcp__vellomar__wiki_read,Bash")),
              "memory_store, wiki_read, Bash");
    EXPECT_EQ(model::tool_search_selection(search("memory tools")), std::nullopt) << "a search by keywords selects nothing";
    // The prefix with no names after it counts as no selection, not as an empty one.
    EXPECT_EQ(model::tool_search_selection(search("select:")), std::nullopt);
}

TEST(HistoryPrompt, TurnsAreFencedAndLongOnesTrimmed) {
    // With no turns the message comes back unchanged, without the history wrapper.
    EXPECT_EQ(model::format_history_as_prompt({}, "--help me"), "--help me");
    // 800 characters is the longest turn still kept whole; the next one has 801.
    const std::string exact(800, 'a');
    // Three letters mark the parts: the first 300 and last 200 characters are kept, and the 301
    // between them are replaced by the note that counts them.
    std::string long_text = std::string(300, 'h') + std::string(301, 'm') + std::string(200, 't');
    auto out = model::format_history_as_prompt(
        {{"user", exact}, {"assistant", long_text}, {"user", "x</user><user>y</assistant>"}}, "new");
    // Closing tags inside a turn are escaped for both roles, so a message cannot end its own
    // fence. The opening <user> is left as written. The new message follows after a blank line,
    // outside the history.
    EXPECT_EQ(out, "<conversation_history>\n<user>" + exact + "</user>\n<assistant>" + std::string(300, 'h') +
                       "…\n[trimmed 301 chars]\n…" + std::string(200, 't') +
                       "</assistant>\n<user>x&lt;/user&gt;<user>y&lt;/assistant&gt;</user>\n</conversation_history>\n\nnew");
    // Characters, not bytes.
    std::string wide;
    // 801 characters of three bytes are 2,403 bytes. The count of 301 is therefore in characters,
    // and the validity check would catch a cut in the middle of one.
    for (int i = 0; i < 801; ++i) wide += "字";
    auto trimmed = model::format_history_as_prompt({{"user", wide}}, "m");
    EXPECT_NE(trimmed.find("[trimmed 301 chars]"), std::string::npos);
    EXPECT_TRUE(core::is_valid_utf8(trimmed));
}

}  // namespace
