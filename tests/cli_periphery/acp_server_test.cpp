// The agent-to-agent server over a pipe: the exact discovery line, the error codes, id echoing,
// the end of input and a broken input, and the task table's bounds.
#include "cli/acp/server.hpp"
#include "cli/commands/command_runner.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <set>
#include <sstream>
#include <thread>

#include <unistd.h>

namespace vellomar::test {
namespace {

using json = nlohmann::json;
namespace acp = cli::acp;

// Parses each output line by itself. Text that is not JSON throws and fails the test, so the size
// of the result is the number of well-formed answers.
std::vector<json> lines_of(const std::string& out) {
    std::vector<json> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
    return lines;
}

// The expected line is compared as text, so key order and spacing count as well as the values.
// Doubled braces are how fmt writes literal ones; the version is the only thing filled in.
std::string card_line(std::string_view version) {
    return fmt::format(
        R"({{"id":1,"jsonrpc":"2.0","result":{{"capabilities":{{"multi_turn":true,"streaming":true,"tool_use":true}},)"
        R"("description":"Multi-Runtime AI Agent Platform with channel routing, memory, and self-evolution",)"
        R"("name":"Vellomar Agent","skills":[{{"description":"Multi-turn conversation","name":"chat","tags":["conversation"]}},)"
        R"({{"description":"Telegram/LINE/Discord messaging","name":"channel_messaging","tags":["messaging"]}},)"
        R"({{"description":"Search and store memories","name":"memory","tags":["memory"]}}],)"
        R"("url":"stdio://vellomar-acp","version":"{}"}}}})",
        version);
}

TEST(AcpServer, AnswersEveryRequestLineInOrderOverAPipe) {
    TempHome home;
    const std::string discover = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"agent/discover\"}\n";
    RunOptions with_version;
    with_version.set = {{"VELLOMAR_VERSION", "9.9.9-test"}};
    with_version.input = discover;
    auto r = run_vellomar({"acp-server"}, with_version);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, card_line("9.9.9-test") + "\n");
    RunOptions plain;
    plain.input = discover;
    // "vellomar " is 9 characters and the line feed one more, hence the 10 taken off. For
    // "vellomar 1.2.3\n", 15 characters long, this takes 5 from position 9 and gives "1.2.3".
    const auto built = run_vellomar({"version"}).out;  // "vellomar <version>\n"
    EXPECT_EQ(run_vellomar({"acp-server"}, plain).out, card_line(built.substr(9, built.size() - 10)) + "\n");

    RunOptions o;
    // Nine lines go in and eight answers come out: the line of spaces gets none, while broken or
    // unknown requests each get an error in their place.
    o.input = "   \n[1,2]\nnot json\n"
              R"({"id":"s","method":"tasks/send","params":{"message":"hello"}})" "\n"
              R"({"id":7,"method":"tasks/send","params":{"message":"hi","model":"opus","context_id":"c1"}})" "\n"
              R"({"method":"tasks/send","params":{"message":5}})" "\n"
              R"({"id":2.5,"method":"tasks/get","params":{}})" "\n"
              R"({"id":3,"method":"tasks/get","params":{"task_id":"a2a_task_1"}})" "\n"
              R"({"id":4,"method":"nope"})" "\n";
    r = run_vellomar({"acp-server"}, o);
    EXPECT_EQ(r.code, 0) << r.err;
    auto got = lines_of(r.out);
    ASSERT_EQ(got.size(), 8u) << r.out;
    // An array is valid JSON, so this is no parse error; it has no method, and the empty name is
    // reported as not found.
    EXPECT_EQ(got[0], json::parse(R"({"error":{"code":-32601,"message":"Method not found: "},"id":null,"jsonrpc":"2.0"})"));
    EXPECT_EQ(got[1], json::parse(R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"));
    const auto& task = got[2]["result"]["task"];
    const std::string id = task["id"];
    // The id is made by the server, so the expected text is built from the one it returned. A
    // missing model or context id reads as "default".
    const auto text = fmt::format("ACP response for session {}. Model: default. Agent runner integration pending.", id);
    EXPECT_EQ(got[2]["id"], "s");
    EXPECT_EQ(task["context_id"], "default");
    EXPECT_EQ(task["state"], "completed");
    EXPECT_EQ(task["description"], "hello");
    EXPECT_EQ(task["result"], text);
    EXPECT_EQ(got[2]["result"]["artifacts"], json::parse(fmt::format(R"([{{"content":"{}","type":"text"}}])", text)));
    EXPECT_TRUE(std::string(task["created_at"]).ends_with("Z"));
    EXPECT_EQ(got[3]["id"], 7);
    EXPECT_EQ(got[3]["result"]["task"]["context_id"], "c1");
    EXPECT_NE(std::string(got[3]["result"]["task"]["result"]).find("Model: opus."), std::string::npos);
    EXPECT_NE(got[3]["result"]["task"]["id"], id);  // two tasks in one millisecond stay two
    // A message of the wrong type counts as missing, and a request without an id is answered with
    // a null one.
    EXPECT_EQ(got[4], json::parse(R"({"error":{"code":-32602,"message":"Missing required parameter: message"},"id":null,"jsonrpc":"2.0"})"));
    // The id is echoed as it came, so 2.5 is neither rounded nor turned into a string.
    EXPECT_EQ(got[5], json::parse(R"({"error":{"code":-32602,"message":"Missing required parameter: task_id"},"id":2.5,"jsonrpc":"2.0"})"));
    EXPECT_EQ(got[6], json::parse(R"({"error":{"code":-32001,"message":"Task not found: a2a_task_1"},"id":3,"jsonrpc":"2.0"})"));
    EXPECT_EQ(got[7]["error"]["message"], "Method not found: nope");

    // Bytes that are not UTF-8 end the server, unlike bad JSON, which is only answered. The first
    // request has its answer by then, the third line is never served, and the exit status is 1.
    o.input = "{\"id\":1,\"method\":\"nope\"}\n\xff\xfe\n{\"id\":2,\"method\":\"nope\"}\n";
    r = run_vellomar({"acp-server"}, o);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(lines_of(r.out).size(), 1u);
    EXPECT_EQ(r.err, "Error: gateway error: Failed to read from stdin: stream did not contain valid UTF-8\n");
}

TEST(AcpServer, CancelKeepsTheResultAndAnOverlongLineIsAnsweredAndSkipped) {
    // Calling `handle_line` directly needs no streams. The tasks live in the server object, so the
    // later cancel finds the one sent here.
    acp::Server server("1");
    auto sent = json::parse(server.handle_line(R"({"id":1,"method":"tasks/send","params":{"message":"x"}})"));
    const std::string id = sent["result"]["task"]["id"];
    auto cancelled = json::parse(server.handle_line(fmt::format(R"({{"id":2,"method":"tasks/cancel","params":{{"task_id":"{}"}}}})", id)));
    // The task was already completed, yet cancelling still changes its state; only the result
    // stays as it was.
    EXPECT_EQ(cancelled["result"]["task"]["state"], "canceled");
    EXPECT_EQ(cancelled["result"]["task"]["result"], sent["result"]["task"]["result"]);
    auto missing = json::parse(server.handle_line(R"({"id":3,"method":"tasks/cancel","params":{"task_id":"a2a_task_01"}})"));
    EXPECT_EQ(missing["error"]["code"], -32001);

    // The long line's bytes are dropped as they arrive; the request after it is served.
    std::string input = "{\"id\":1,\"method\":\"tasks/send\",\"params\":{\"message\":\"";
    // The message alone fills MAX_LINE_BYTES, so with the JSON around it the line is sure to be
    // over the limit.
    input.append(acp::MAX_LINE_BYTES, 'a');
    input += "\"}}\n{\"id\":2,\"method\":\"nope\"}";  // and a last line without a line feed
    int in_pipe[2], out_pipe[2];
    ASSERT_EQ(::pipe(in_pipe), 0);
    ASSERT_EQ(::pipe(out_pipe), 0);
    // A pipe holds only a limited amount, so writing this much before `serve` reads would block
    // for good. A single write may also take only part of the data, hence the loop. Closing the
    // write end is what gives `serve` its end of input.
    std::thread writer([&] {
        std::string_view rest = input;
        while (!rest.empty()) {
            auto n = ::write(in_pipe[1], rest.data(), rest.size());
            if (n <= 0) break;
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        ::close(in_pipe[1]);
    });
    std::string output;
    // Drains the answers while `serve` runs and stops when the write end of the output pipe is
    // closed.
    std::thread reader([&] {
        char buf[4096];
        for (ssize_t n; (n = ::read(out_pipe[0], buf, sizeof buf)) > 0;) output.append(buf, static_cast<std::size_t>(n));
    });
    // The streams take over the descriptors, so the fclose calls below close these ends of the
    // pipes.
    std::FILE* fin = ::fdopen(in_pipe[0], "r");
    std::FILE* fout = ::fdopen(out_pipe[1], "w");
    acp::Server piped("1");
    EXPECT_TRUE(piped.serve(fin, fout));
    std::fclose(fin);
    // Flushes the last answers and closes the write end, which ends the reader's loop. Joining the
    // reader before this would hang, and `output` may only be looked at after the join.
    std::fclose(fout);
    writer.join();
    reader.join();
    EXPECT_EQ(output, "{\"error\":{\"code\":-32700,\"message\":\"Parse error\"},\"id\":null,\"jsonrpc\":\"2.0\"}\n"
                      "{\"error\":{\"code\":-32601,\"message\":\"Method not found: nope\"},\"id\":2,\"jsonrpc\":\"2.0\"}\n");
    // The overlong request was a `tasks/send`, so an empty table shows that no part of it was
    // carried out.
    EXPECT_EQ(piped.tasks().size(), 0u);
}

TEST(AcpServer, TheTaskTableIsBoundedAndDropsFinishedTasksFirst) {
    // One fixed time is used for every task, so the ids cannot owe their difference to the clock.
    const auto now = core::now_utc();
    acp::TaskManager tasks;
    // The oldest task is left working; dropping strictly by age would remove it first.
    const auto first_working = tasks.create_task("c", "kept working", now).id;
    std::set<std::string> ids{first_working};
    std::string first_done;
    for (std::size_t i = 1; i <= acp::MAX_TASKS; ++i) {  // 10,001 tasks in all, all in one millisecond
        const auto id = tasks.create_task("c", "m", now).id;
        ids.insert(id);
        // Finishing each task at once leaves finished ones to drop when the table is full. The
        // working task and 9,999 finished ones fill it, and creating the last one pushes out the
        // oldest finished task, `first_done`.
        tasks.complete_task(id, "r");
        if (i == 1) first_done = id;
    }
    // The set would be smaller if an id had been given out twice.
    EXPECT_EQ(ids.size(), acp::MAX_TASKS + 1);
    EXPECT_EQ(tasks.size(), acp::MAX_TASKS);
    EXPECT_NE(tasks.get(first_working), nullptr);  // the working task outlives finished ones
    EXPECT_EQ(tasks.get(first_done), nullptr);
}

}  // namespace
}  // namespace vellomar::test
