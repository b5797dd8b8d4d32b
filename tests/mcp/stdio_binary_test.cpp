// `vellomar mcp-server` driven over a pipe, as `claude` drives it.
#include "agent_team.hpp"
#include "fixture.hpp"

#include "memory/sqlite_memory_engine.hpp"
#include "support/stdio_child.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vellomar::mcp::test {
namespace {

// Parses each output line on its own. Anything on standard output that is not JSON, a blank line
// included, makes `json::parse` throw and the test fail. Empty output gives an empty vector.
std::vector<json> lines_of(const std::string& out) {
    std::vector<json> v;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) v.push_back(json::parse(line));
    return v;
}

class StdioServerTest : public ::testing::Test {
protected:
    // Fresh for each test, as gtest builds a new fixture every time. `run_vellomar` is not handed
    // this directory, yet the tests count on the child reading its files from here.
    vellomar::test::TempHome home;
};

TEST_F(StdioServerTest, InitializeAnswerIsExact) {
    // The second request has no `jsonrpc`, no params and no newline at the end of input; it must
    // be answered just like the first.
    const std::string input = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"x\":1}}\n"
                              "{\"id\":1,\"method\":\"initialize\"}";
    auto plain = run_vellomar({"mcp-server"}, input);
    EXPECT_EQ(plain.code, 0) << plain.err;
    // `substr(9)` cuts the eight letters of `vellomar` and the space after them, `pop_back` the
    // newline.
    auto version = run_vellomar({"version"}).out.substr(9);
    version.pop_back();
    // Whole bytes are compared, so the key order and the lack of spaces count. Both requests carry
    // id 1, hence the same line twice.
    auto want = [](std::string_view v) {
        auto line = "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{\"capabilities\":{\"tools\":{}},\"protocolVersion\":"
                    "\"2024-11-05\",\"serverInfo\":{\"name\":\"vellomar\",\"version\":\"" +
                    std::string(v) + "\"}}}\n";
        return line + line;
    };
    EXPECT_EQ(plain.out, want(version));
    auto set = run_vellomar({"mcp-server"}, input, {{"VELLOMAR_VERSION", "9.9.9-test"}});
    EXPECT_EQ(set.out, want("9.9.9-test"));
}

TEST_F(StdioServerTest, ToolsListHasTheWholeCatalogueInOrder) {
    auto r = run_vellomar({"mcp-server"}, "{\"id\":\"t\",\"method\":\"tools/list\"}\n");
    auto answers = lines_of(r.out);
    ASSERT_EQ(answers.size(), 1u);
    const auto& tools = answers[0]["result"]["tools"];
    // Has to stop the test when it fails, since index 124 is read below. Adding, removing or
    // moving a tool means changing the count or these positions.
    ASSERT_EQ(tools.size(), 125u);
    EXPECT_EQ(tools[0]["name"], "send_message");
    EXPECT_EQ(tools[14]["name"], "memory_search");
    EXPECT_EQ(tools[124]["name"], "shared_skill_adopt");
    EXPECT_EQ(answers[0]["id"], "t");
}

TEST_F(StdioServerTest, ProtocolErrorsAndSilentLines) {
    // Nine lines, six answers: the blank line and the two notifications get none. A missing method
    // is reported as an empty name. A line that does not parse is answered with a null id, even
    // where an id such as 3 could be made out. The array is not unpacked as a batch; it gets one
    // answer, as a request without id or method.
    const std::string input = " \t \n"
                              "{\"id\":\"a\",\"method\":\"ping\"}\n"
                              "{\"id\":2}\n"
                              "{\"method\":\"notifications/initialized\"}\n"
                              "{\"method\":\"notifications/cancelled\"}\n"
                              "not json\n"
                              "{\"id\":3} trailing\n"
                              "[{\"id\":4,\"method\":\"initialize\"}]\n"
                              "{\"id\":5,\"method\":\"tools/call\",\"params\":{\"name\":\"no_such_tool\"}}";
    auto r = run_vellomar({"mcp-server"}, input);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out,
              "{\"id\":\"a\",\"jsonrpc\":\"2.0\",\"result\":{}}\n"
              "{\"error\":{\"code\":-32601,\"message\":\"Method not found: \"},\"id\":2,\"jsonrpc\":\"2.0\"}\n"
              "{\"error\":{\"code\":-32700,\"message\":\"Parse error\"},\"id\":null,\"jsonrpc\":\"2.0\"}\n"
              "{\"error\":{\"code\":-32700,\"message\":\"Parse error\"},\"id\":null,\"jsonrpc\":\"2.0\"}\n"
              "{\"error\":{\"code\":-32601,\"message\":\"Method not found: \"},\"id\":null,\"jsonrpc\":\"2.0\"}\n"
              "{\"error\":{\"code\":-32602,\"message\":\"Unknown tool: no_such_tool\"},\"id\":5,\"jsonrpc\":\"2.0\"}\n");
    // Logs never reach standard output.
    EXPECT_NE(r.err.find("MCP server: invalid JSON"), std::string::npos);

    auto empty = run_vellomar({"mcp-server"}, "");
    EXPECT_EQ(empty.code, 0);
    EXPECT_EQ(empty.out, "");
}

TEST_F(StdioServerTest, ALineThatIsNotUtf8IsAParseErrorAndTheServerReadsOn) {
    // A stray byte inside a string or between tokens, and a key in a line that does not parse:
    // each line is answered and logged without quoting what was sent.
    const std::string key = "vlm_dev_0123456789abcdef0123456789abcdef";
    // The pings with ids 1 and 4 frame the three bad lines: their answers, in order, show that
    // reading goes on after each one. The byte 0xFF never occurs in UTF-8.
    auto r = run_vellomar({"mcp-server"}, "{\"id\":1,\"method\":\"ping\"}\n"
                                          "{\"id\":2,\"method\":\"pi\xffng\"}\n"
                                          "\xff\xfe\n"
                                          "{\"id\":3,\"secret\":\"" + key + "\" nope}\n"
                                          "{\"id\":4,\"method\":\"ping\"}\n");
    EXPECT_EQ(r.code, 0) << r.err;
    const std::string parse_error = "{\"error\":{\"code\":-32700,\"message\":\"Parse error\"},\"id\":null,\"jsonrpc\":\"2.0\"}\n";
    EXPECT_EQ(r.out, "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n" + parse_error + parse_error + parse_error +
                         "{\"id\":4,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
    EXPECT_NE(r.err.find("MCP server: invalid JSON"), std::string::npos) << r.err;
    // The JSON library's parse errors quote input after the words `last read`; finding them would
    // mean its message was logged as it is.
    EXPECT_EQ(r.err.find("last read"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(key), std::string::npos) << r.err;
}

// A malformed request line is logged by its fault and its length alone: no part of what was
// sent, masked or not, reaches the log.
TEST_F(StdioServerTest, AMalformedLineIsLoggedByItsFaultAndLengthOnly) {
    const std::string secret = "hunter2-" + std::string(40, 'p');
    // Text after a value, a key given twice, and no JSON at all. The repeated key is itself the
    // secret, so a message naming the key would give it away.
    const std::string lines[] = {"{\"id\":1,\"password\":\"" + secret + "\" oops}",
                                 "{\"id\":2,\"method\":\"ping\",\"params\":{\"" + secret + "\":1,\"" + secret + "\":2}}",
                                 "not json " + secret};
    std::string input;
    for (const auto& l : lines) input += l + "\n";
    auto r = run_vellomar({"mcp-server"}, input, {{"VELLOMAR_LOG", "warn"}});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err.find("hunter2"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("oops"), std::string::npos) << r.err;
    // The length leaves out the newline: the third line is 9 + 48 = 57 bytes, so `length=57` is
    // expected.
    for (const auto& l : lines) EXPECT_NE(r.err.find("length=" + std::to_string(l.size())), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("MCP server: invalid JSON"), std::string::npos) << r.err;
}

// The NUL is added as a `char`, as a string built from a plain literal would stop at it. The whole
// first line, with ids 1 and 9, gets one parse error; only id 2 is served.
TEST_F(StdioServerTest, ALineWithANulByteIsAParseErrorNotTheRequestBeforeIt) {
    // The request before the NUL is not answered as if the rest of the line were not there.
    auto r = run_vellomar({"mcp-server"}, std::string("{\"id\":1,\"method\":\"ping\"}") + '\0' +
                                              "{\"id\":9}\n{\"id\":2,\"method\":\"ping\"}\n");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "{\"error\":{\"code\":-32700,\"message\":\"Parse error\"},\"id\":null,\"jsonrpc\":\"2.0\"}\n"
                     "{\"id\":2,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
}

// A request nested past the limit, or one that repeats a key (which value stands differs between
// readers), is refused with its id, and the server reads on.
TEST_F(StdioServerTest, DeepOrAmbiguousRequestsAreRefusedAndTheServerReadsOn) {
    // Opens and closes `depth` arrays within the three objects of the request, so the JSON is well
    // formed and depth is its only fault. 200,000 and 5,000 both lie far over the limit of 128 and
    // must get the same answer.
    const auto nested = [](std::size_t depth) {
        return "{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"tools/call\",\"params\":{\"name\":\"memory_store\",\"arguments\":{\"x\":" +
               std::string(depth, '[') + std::string(depth, ']') + "}}}\n";
    };
    auto r = run_vellomar({"mcp-server"},
                          nested(200'000) + nested(5'000) +
                              "{\"id\":8,\"method\":\"tools/call\",\"params\":{\"name\":\"memory_store\",\"arguments\":"
                              "{\"content\":null,\"content\":\"x\"}}}\n"
                              "{\"id\":9,\"id\":10,\"method\":\"ping\"}\n"
                              "{\"id\":11,\"method\":\"ping\"}\n"
                              // Sibling objects with the same keys repeat none; one repeat in the last is found.
                              "{\"id\":12,\"method\":\"ping\",\"params\":{\"a\":[{\"k\":1},{\"k\":2}],\"b\":{\"k\":{\"k\":3}}}}\n"
                              "{\"id\":13,\"method\":\"ping\",\"params\":{\"a\":[{\"k\":1},{\"j\":2,\"k\":3,\"j\":4}]}}\n");
    EXPECT_EQ(r.code, 0) << r.err;
    const auto invalid = [](std::string_view id, std::string_view why) {
        return fmt::format("{{\"error\":{{\"code\":-32600,\"message\":\"Invalid Request: {}\"}},\"id\":{},\"jsonrpc\":\"2.0\"}}\n", why, id);
    };
    // Where `id` is the repeated key, the last value, 10, goes into the answer.
    EXPECT_EQ(r.out, invalid("7", "nested deeper than 128 levels") + invalid("7", "nested deeper than 128 levels") +
                         invalid("8", "duplicate key `content`") + invalid("10", "duplicate key `id`") +
                         "{\"id\":11,\"jsonrpc\":\"2.0\",\"result\":{}}\n" "{\"id\":12,\"jsonrpc\":\"2.0\",\"result\":{}}\n" +
                         invalid("13", "duplicate key `j`"));
    EXPECT_FALSE(std::filesystem::exists(home / "memory.db"));  // nothing was stored
}

// Each agent's `claude` starts its own keyless server naming only the agent: what one stores the
// other does not find. The main agent's server still finds what was stored before, when every
// keyless server wrote to one namespace.
TEST_F(StdioServerTest, EachAgentsKeylessServerKeepsItsOwnMemories) {
    home.write("agents/nimo/agent.toml", agent_toml("nimo", {.role = "main"}));
    home.write("agents/scout/agent.toml", agent_toml("scout", {.reports_to = "nimo"}));
    {
        // The block ends the engine's life before the first server opens the same file.
        auto engine = memory::SqliteMemoryEngine::open(home / "memory.db").value();
        core::MemoryEntry before{.id = "00000000-0000-4000-8000-000000000001", .agent_id = "internal/default",
                                 .content = "harbour crane note from before", .timestamp = core::now_utc()};
        ASSERT_TRUE(engine->store("internal/default", before));
    }
    // Runs one server process per call and collects its whole output, so what a later call finds
    // must have come through the files in `home`.
    const auto as = [&](const std::string& agent, const std::string& input) {
        auto r = run_vellomar({"mcp-server"}, input, {{"VELLOMAR_AGENT_ID", agent}});
        EXPECT_EQ(r.code, 0) << r.err;
        return lines_of(r.out);
    };
    // The content is put in without JSON escaping, so it must hold no quotes or backslashes.
    const auto store = [](std::string_view content) {
        return fmt::format(R"({{"id":1,"method":"tools/call","params":{{"name":"memory_store","arguments":{{"content":"{}"}}}}}})", content) + "\n";
    };
    const std::string search =
        R"({"id":2,"method":"tools/call","params":{"name":"memory_search","arguments":{"query":"harbour"}}})" "\n";
    const auto found = [](const json& answer) {
        std::vector<std::string> contents;
        for (const auto& e : json::parse(answer["result"]["content"][0]["text"].get<std::string>())["results"])
            contents.push_back(e["content"]);
        // Sorted, so the expected lists do not depend on the order of the search results.
        std::ranges::sort(contents);
        return contents;
    };

    auto nimo = as("nimo", store("harbour plan of nimo"));
    ASSERT_EQ(nimo.size(), 1u);
    // The tool's result is JSON carried as a string, hence the second parse.
    EXPECT_EQ(json::parse(nimo[0]["result"]["content"][0]["text"].get<std::string>())["namespace"], "internal/nimo");
    auto scout = as("scout", store("harbour secret of scout") + search);
    ASSERT_EQ(scout.size(), 2u);
    // By now three notes hold `harbour`, so only the namespace can keep the other two out.
    EXPECT_EQ(found(scout[1]), std::vector<std::string>{"harbour secret of scout"});
    nimo = as("nimo", search);
    ASSERT_EQ(nimo.size(), 1u);
    EXPECT_EQ(found(nimo[0]), (std::vector<std::string>{"harbour crane note from before", "harbour plan of nimo"}));
}

TEST_F(StdioServerTest, RedactionThatCannotStartRefusesToolCalls) {
    // Switched on, with a vault path that cannot be a directory.
    home.write("config.toml", "[redaction]\nenabled = true\n");
    home.write("redaction", "not a directory");
    auto r = run_vellomar({"mcp-server"}, "{\"id\":1,\"method\":\"tools/list\"}\n"
                                          "{\"id\":2,\"method\":\"tools/call\",\"params\":{\"name\":"
                                          "\"session_restore_context\",\"arguments\":{\"query\":\"bob@example.com\"}}}\n");
    EXPECT_EQ(r.code, 0) << r.err;
    auto answers = lines_of(r.out);
    ASSERT_EQ(answers.size(), 2u) << r.out;
    // Listing tools still works; only the call is refused, and with a JSON-RPC error rather than a
    // tool result.
    EXPECT_EQ(answers[0]["result"]["tools"].size(), 125u);
    EXPECT_EQ(answers[1]["error"]["code"], -32603);
    const std::string message = answers[1]["error"]["message"];
    EXPECT_TRUE(message.starts_with("Tool calls are refused: redaction is enabled in config.toml but could not start ("))
        << message;
    EXPECT_EQ(r.out.find("bob@example.com"), std::string::npos);
    EXPECT_NE(r.err.find("MCP redaction layer failed to init \u2014 continuing WITHOUT redaction"), std::string::npos) << r.err;
}

TEST_F(StdioServerTest, KeysInConfigRequireOneInTheEnvironment) {
    // Only `memory:write` is granted, so the search further down is refused for want of scope.
    home.write("config.toml", fmt::format("[mcp_keys.vlm_dev_0123456789abcdef0123456789abcdef]\nclient_id = \"ext\"\n"
                                          "created_at = \"{}\"\nis_external = true\nscopes = [\"memory:write\"]\n",
                                          core::to_rfc3339(core::now_utc())));
    auto refused = run_vellomar({"mcp-server"}, "{\"id\":1,\"method\":\"tools/list\"}\n");
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(refused.out, "");
    // Log lines may come before the error, so only the end of standard error is compared.
    EXPECT_TRUE(refused.err.ends_with(
        "Error: gateway error: MCP authentication failed: VELLOMAR_MCP_API_KEY environment variable not set\n"));

    // The external client sees its seven tools, and its own key comes back masked.
    auto ok = run_vellomar({"mcp-server"},
                           "{\"id\":1,\"method\":\"tools/list\"}\n"
                           "{\"id\":2,\"method\":\"tools/call\",\"params\":{\"name\":\"memory_store\",\"arguments\":"
                           "{\"content\":\"key vlm_dev_0123456789abcdef0123456789abcdef\"}}}\n"
                           "{\"id\":3,\"method\":\"tools/call\",\"params\":{\"name\":\"memory_search\",\"arguments\":"
                           "{\"query\":\"key\"}}}\n",
                           {{"VELLOMAR_MCP_API_KEY", "vlm_dev_0123456789abcdef0123456789abcdef"}});
    ASSERT_EQ(ok.code, 0) << ok.err;
    auto answers = lines_of(ok.out);
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[0]["result"]["tools"].size(), 7u);
    EXPECT_EQ(answers[2]["error"]["message"], "Insufficient scope: MemoryRead required for 'memory_search'");
    // Looks for the hex digits without the prefix, so a mask that only hid `vlm_dev_` would fail
    // too.
    EXPECT_EQ(ok.out.find("0123456789abcdef0123456789abcdef"), std::string::npos);
}

TEST_F(StdioServerTest, KeysInResultsAreMasked) {
    // The key is found in the middle of a word: the `x` before it stays, `prod` becomes `***`, and
    // only the start and end of the digits are kept. `vlm_X_1` does not have a key's form and
    // passes unchanged.
    auto r = run_vellomar({"mcp-server"},
                          "{\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"session_restore_context\","
                          "\"arguments\":{\"query\":\"xvlm_prod_0123456789abcdef0123456789abcdef99 vlm_X_1\"}}}\n");
    auto text = lines_of(r.out).at(0)["result"]["content"][0]["text"].get<std::string>();
    EXPECT_NE(text.find("\"query\":\"xvlm_***_0123...cdef99 vlm_X_1\""), std::string::npos) << text;
}

// Each thread of the process and how many times it was given a core so far.
std::map<std::string, long> runs_by_thread(pid_t pid) {
    // Linux lists each thread as a directory under the process's `task`; the third number in its
    // `schedstat` counts the time slices it was given. A thread whose file cannot be read in full,
    // for instance because it has just ended, is left out.
    std::map<std::string, long> runs;
    for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid))) {
        long on_cpu_ns = 0, waited_ns = 0, count = 0;
        if (std::ifstream(task.path() / "schedstat") >> on_cpu_ns >> waited_ns >> count) runs[task.path().filename().string()] = count;
    }
    return runs;
}

// A call that only reads this host's files is read, run and answered by the one thread that
// reads the input: no other thread of the server is woken for it.
TEST_F(StdioServerTest, ADirectCallWakesNoOtherThread) {
    vellomar::test::StdioChild server({(vellomar::test::build_dir() / "src" / "cli" / "vellomar").string(), "mcp-server"}, {},
                                      {"VELLOMAR_LOG", "VELLOMAR_REDACTION", "VELLOMAR_MCP_API_KEY", "VELLOMAR_AGENT_ID"},
                                      home / "server.err");
    const std::string call = R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"session_restore_context","arguments":{"query":"deploy"}}})";
    // Sends a call only after the answer to the one before, so calls never queue up. A failed
    // ASSERT leaves just this lambda; the test goes on, but is marked as failed.
    const auto round_trips = [&](int n) {
        for (int i = 0; i < n; ++i) {
            ASSERT_TRUE(server.send(call));
            ASSERT_TRUE(server.read_line(std::chrono::minutes(1))) << server.err();
        }
    };
    // Lets start-up and first-use work happen before the first count.
    round_trips(20);
    const auto before = runs_by_thread(server.pid());
    constexpr int CALLS = 200;
    round_trips(CALLS);
    const auto after = runs_by_thread(server.pid());
    // The reader runs for each call whose line it waited for; a thread woken to read on or to
    // serve would run for every call or every other.
    std::vector<std::string> ran;
    // The bar is 200 / 4 = 50 runs. A thread woken for every call would add about 200, for every
    // other about 100, while one that wakes now and then stays under it. A thread that began after
    // the first count starts from 0.
    for (const auto& [thread, runs] : after)
        if (runs - (before.contains(thread) ? before.at(thread) : 0) >= CALLS / 4) ran.push_back(thread);
    // At most one, not exactly one: the reader needs no new slice when the next line is already
    // there, and may itself stay under 50.
    EXPECT_LE(ran.size(), 1u) << fmt::format("threads that ran for a quarter of the calls or more: {}", fmt::join(ran, ", "));
}

TEST_F(StdioServerTest, AClientThatClosesItsEndEndsTheServer) {
    auto config = vellomar::test::build_dir() / "src" / "cli" / "vellomar";
    // The server's standard output is a pipe whose reading end is already closed.
    int fds[2];
    // The reading end is closed ahead of the fork, so neither process holds it; with a copy left
    // open the server's write would succeed.
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    auto input = home / "in.jsonl";
    home.write("in.jsonl", "{\"id\":1,\"method\":\"initialize\"}\n");
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // From here to `execl` the child only makes system calls, on paths built before the fork. If
    // the program cannot be started, `_exit(127)` ends the child without running the parent's exit
    // handlers, and the check for 1 below fails.
    if (pid == 0) {
        int in = ::open(input.c_str(), O_RDONLY);
        int err = ::open("/dev/null", O_WRONLY);
        ::dup2(in, 0);
        ::dup2(fds[1], 1);
        ::dup2(err, 2);
        ::execl(config.c_str(), config.c_str(), "mcp-server", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A write to a pipe without a reader raises SIGPIPE, which kills by default. Asking for a
    // normal exit thus requires the server to meet the failed write as an error and end by itself
    // with 1.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
}

}  // namespace
}  // namespace vellomar::mcp::test
