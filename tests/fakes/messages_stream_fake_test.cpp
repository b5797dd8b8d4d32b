// The streaming Messages API fake, checked against the program it serves: the real `claude`
// reads its streams, tool uses and error answers as it reads the service's.
#include "fakes/messages_stream_fake.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "support/real_claude_run.hpp"
#include "support/temp_home.hpp"

namespace vellomar::test {
namespace {

// The stream-json lines of a run, parsed.
std::vector<nlohmann::json> events(const std::string& out) {
    std::vector<nlohmann::json> lines;
    std::size_t at = 0;
    while (at < out.size()) {
        const auto end = out.find('\n', at);
        const auto line = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? out.size() : end + 1;
        if (line.empty()) continue;
        auto j = nlohmann::json::parse(line, nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << line;
        lines.push_back(std::move(j));
    }
    return lines;
}

nlohmann::json result_of(const std::string& out) {
    for (const auto& e : events(out))
        if (e.value("type", "") == "result") return e;
    ADD_FAILURE() << "no result event in: " << out;
    return nlohmann::json::object();
}

class MessagesStreamFakeTest : public ::testing::Test {
protected:
    ProgramRun claude(const std::string& prompt, std::vector<std::string> extra = {}) {
        std::vector<std::string> argv = {real_claude().string(), "-p", "--output-format", "stream-json", "--verbose"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back("--");
        argv.push_back(prompt);
        auto env = real_claude_env(home_.path(), fake_.base_url());
        env["ANTHROPIC_API_KEY"] = "sk-ant-fake-stream";
        return run_program(argv, env, {}, home_.path());
    }
    TempHome home_;
    MessagesStreamFake fake_;
};

TEST_F(MessagesStreamFakeTest, TextAnswerIsTheRunsResultAndTheKeyReachesTheService) {
    fake_.when("[greet]", StreamScript::say("Hello, Ada: the answer comes in two deltas."));
    const auto run = claude("[greet] say hello");
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const auto result = result_of(run.out);
    EXPECT_EQ(result.value("subtype", ""), "success");
    EXPECT_FALSE(result.value("is_error", true));
    EXPECT_EQ(result.value("result", ""), "Hello, Ada: the answer comes in two deltas.");
    const auto seen = fake_.requests_with("[greet]");
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front().header("x-api-key").value_or(""), "sk-ant-fake-stream");
    EXPECT_TRUE(nlohmann::json::parse(seen.front().body).value("stream", false));
}

TEST_F(MessagesStreamFakeTest, ToolUseRunsAndItsResultIsQuotedInTheAnswer) {
    const auto target = home_.path() / "made-by-the-model.txt";
    fake_.when("[write]", StreamScript::call("Write", {{"file_path", target.string()}, {"content", "written through the fake\n"}},
                                             "The tool said: {result}"));
    const auto run = claude("[write] make the file", {"--allowedTools", "Write"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    std::ifstream in(target);
    std::string content((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(content, "written through the fake\n");
    const auto text = result_of(run.out).value("result", "");
    EXPECT_TRUE(text.starts_with("The tool said: ")) << text;
    EXPECT_NE(text.find(target.string()), std::string::npos) << text;
}

TEST_F(MessagesStreamFakeTest, EachErrorStatusFailsTheRunWithThatStatus) {
    for (const int status : {429, 529, 401, 400}) {
        SCOPED_TRACE(status);
        const auto marker = "[status-" + std::to_string(status) + "]";
        fake_.when(marker, StreamScript::fail(status));
        const auto run = claude(marker + " hello");
        EXPECT_EQ(run.exit_code, 1) << run.err;
        const auto result = result_of(run.out);
        EXPECT_TRUE(result.value("is_error", false));
        EXPECT_EQ(result.value("api_error_status", 0), status);
        // Answered once: the fake tells the program not to retry.
        EXPECT_EQ(fake_.requests_with(marker).size(), 1U);
    }
}

TEST_F(MessagesStreamFakeTest, ALoopOfToolUsesEndsAtTheTurnLimit) {
    fake_.when("[loop]", StreamScript::loop_tool("ToolSearch", {{"query", "select:Read"}, {"max_results", 1}}));
    const auto run = claude("[loop] go on", {"--max-turns", "2"});
    EXPECT_NE(run.exit_code, 0);
    const auto result = result_of(run.out);
    EXPECT_EQ(result.value("subtype", ""), "error_max_turns") << result.dump();
    EXPECT_TRUE(result.value("is_error", false));
}

}  // namespace
}  // namespace vellomar::test
