// The llamafile and text compression tools through `vellomar mcp-server` on temporary homes: the
// listing, the refused starts, a start and stop of the stand-in llamafile and no process left
// after the server ends (normally or killed), and the four compression strategies with the
// stand-in llmlingua package on PYTHONPATH.
#include "fixture.hpp"

#include "mcp/tools/compression.hpp"
#include "support/child_processes.hpp"
#include "support/free_port.hpp"

#include <gtest/gtest.h>

#include <fmt/core.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vellomar::mcp::test {
namespace {

using namespace std::chrono_literals;

class LlamafileTools : public ::testing::Test {
protected:
    LlamafileTools() : port(vellomar::test::free_loopback_port()) {}
    // The extra lines land below the port, still inside the [llamafile] table, so keys given there
    // belong to it. Each line needs its own newline.
    void table(const std::string& extra = "") {
        home.write("inference.toml", fmt::format("[llamafile]\nenabled = true\nport = {}\n{}", port, extra));
    }
    void install(const std::string& name) {
        std::filesystem::create_directories(home / ".vellomar/llamafiles");
        std::filesystem::copy_file(vellomar::test::source_dir() / "tests/fakes/fake_llamafile.py", home / (".vellomar/llamafiles/" + name),
                                   std::filesystem::copy_options::overwrite_existing);
    }
    std::vector<ToolAnswer> session(const ToolCalls& calls, std::string* err = nullptr) {
        return stdio_session(calls, {{"FAKE_LLAMAFILE_LOG", (home / "starts.jsonl").string()}}, err);
    }
    // One JSON object per line, one line per launch. If nothing was launched there is no log file,
    // the stream does not open and the result is empty, which RefusedStarts relies on.
    std::vector<json> starts() const {
        std::vector<json> out;
        std::ifstream in(home / "starts.jsonl");
        for (std::string l; std::getline(in, l);) out.push_back(json::parse(l));
        return out;
    }

    vellomar::test::TempHome home;
    std::uint16_t port;
};

TEST_F(LlamafileTools, ListingKeepsOnlyLlamafilesOfAnEnabledTable) {
    // The placeholder takes the host of the model hub. As the text is a run-time string, the calls
    // below wrap it in fmt::runtime.
    const std::string help =
        "No llamafiles found in ~/.vellomar/llamafiles/\n\nTo get started:\n1. Download a .llamafile from {} or "
        "github.com/Mozilla-Ocho/llamafile/releases\n2. Place it in ~/.vellomar/llamafiles/\n3. Run llamafile_list again";
    // Only the first two names count: the name has to end in .llamafile or .llamafile.exe, so
    // having .llamafile in the middle, as in d.llamafile.txt, is not enough.
    for (auto name : {"a.llamafile", "b.llamafile.exe", "c.gguf", "d.llamafile.txt"}) home.write(".vellomar/llamafiles/" + std::string(name), "x");
    // The files are already in place here, but without an inference.toml the tool answers as if
    // there were none. A table with enabled = false gives the same answer.
    EXPECT_EQ(session({{"llamafile_list", json::object()}})[0].text, fmt::format(fmt::runtime(help), "huggingface.co"));
    home.write("inference.toml", "[llamafile]\nenabled = false\n");
    EXPECT_EQ(session({{"llamafile_list", json::object()}})[0].text, fmt::format(fmt::runtime(help), "huggingface.co"));

    table();
    const auto listed = session({{"llamafile_list", json::object()}})[0].text;
    // Both orders are accepted because directory iteration has no specified order.
    EXPECT_TRUE(listed == "Available llamafiles (2):\n  - a.llamafile\n  - b.llamafile.exe" ||
                listed == "Available llamafiles (2):\n  - b.llamafile.exe\n  - a.llamafile")
        << listed;
    // The dir key replaces the default directory. It names one this test does not create, so the
    // two files listed before no longer show up and the help text returns.
    table("dir = \"" + (home / "empty").string() + "\"\n");
    auto a = stdio_session({{"llamafile_list", json::object()}}, {{"VELLOMAR_MODEL_HUB_BASE", "http://127.0.0.1:9"}});
    EXPECT_EQ(a[0].text, fmt::format(fmt::runtime(help), "127.0.0.1"));
}

TEST_F(LlamafileTools, RefusedStarts) {
    const std::string no_table = "Failed to start llamafile: Configuration error: llamafile is not enabled in inference.toml";
    EXPECT_EQ(session({{"llamafile_start", {{"file", "m.llamafile"}}}})[0].text, no_table);
    table();
    install("m.llamafile");
    // This file really exists, so its refusal below can only come from its name.
    home.write(".vellomar/llamafiles/x.gguf", "x");
    const auto dir = (home / ".vellomar/llamafiles").string();
    const auto a = session({{"llamafile_start", json::object()},
                            {"llamafile_start", {{"file", 7}}},
                            {"llamafile_start", {{"file", "../m.llamafile"}}},
                            {"llamafile_start", {{"file", "gone.llamafile"}}},
                            {"llamafile_start", {{"file", "x.gguf"}}},
                            {"llamafile_stop", json::object()}});
    EXPECT_EQ(a[0].text, "Failed to start llamafile: Configuration error: No llamafile specified");
    EXPECT_EQ(a[1].text, "Failed to start llamafile: Configuration error: No llamafile specified") << "a file that is no string names nothing";
    // The name is refused before any lookup: the message says invalid, not "not found", though no
    // m.llamafile was placed in the parent directory.
    EXPECT_EQ(a[2].text, "Failed to start llamafile: Configuration error: Invalid llamafile name: ../m.llamafile");
    EXPECT_EQ(a[3].text, "Failed to start llamafile: Model not found: llamafile not found: " + dir + "/gone.llamafile");
    EXPECT_EQ(a[4].text, "Failed to start llamafile: Configuration error: Invalid llamafile name: x.gguf");
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(a[i].is_error);
    // Stopping when nothing runs counts as success, so a caller need not know the state first.
    EXPECT_FALSE(a[5].is_error);
    EXPECT_EQ(a[5].text, "llamafile server stopped");
    EXPECT_TRUE(starts().empty());
}

TEST_F(LlamafileTools, StartStopAndNothingLeftWhenTheServerEnds) {
    // The extra arguments try to bind the server to all interfaces, which the argument check below
    // expects to have no effect.
    table("default_file = \"m.llamafile\"\nextra_args = [\"--host\", \"0.0.0.0\", \"--threads\", \"2\"]\n");
    install("m.llamafile");
    const auto a = session({{"llamafile_start", json::object()},
                            {"llamafile_start", json::object()},
                            {"llamafile_stop", json::object()},
                            {"llamafile_start", {{"file", "m.llamafile"}}}});
    EXPECT_EQ(a[0].text, "llamafile server started successfully");
    // The answer is the same whether a server was launched or found running; only the log of
    // launches tells the two apart.
    EXPECT_EQ(a[1].text, "llamafile server started successfully");
    EXPECT_EQ(a[2].text, "llamafile server stopped");
    EXPECT_EQ(a[3].text, "llamafile server started successfully");
    const auto seen = starts();
    ASSERT_EQ(seen.size(), 2u) << "the second start found it running; the stop ended it, so the third launched again";
    // The --host pair from extra_args is dropped and the loopback address stays, while --threads 2
    // is passed on at the end. The -ngl and -c values were not set in the table, so these are the
    // defaults.
    EXPECT_EQ(seen[0]["args"], json({"--server", "--host", "127.0.0.1", "--port", std::to_string(port), "-ngl", "-1", "-c", "4096",
                                     "--threads", "2"}));
    // The two processes end in different ways: the first through llamafile_stop, the second
    // because the MCP server ended with the session while it was still running.
    for (const auto& s : seen) EXPECT_TRUE(vellomar::test::process_gone(s["pid"].get<int>()));
}

// A `vellomar mcp-server` kept running on pipes, so a test can look between calls and kill it.
class LiveServer {
public:
    // Starts the server with its stdin and stdout on two pipes. O_CLOEXEC keeps the original pipe
    // ends out of the executed program; otherwise the server would hold a write end of its own
    // input and could not see it end. dup2 clears the flag on descriptors 0 and 1, so those two
    // survive the exec.
    explicit LiveServer(const std::string& log) : log_("FAKE_LLAMAFILE_LOG=" + log) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
        // Built before the fork, so the child has only system calls and putenv left to do.
        const std::string bin = (vellomar::test::build_dir() / "src/cli/vellomar").string();
        pid_ = ::fork();
        // The child replaces itself with the server. If that fails, _exit leaves at once without
        // running the test program's exit handlers or flushing its copied buffers.
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::putenv(log_.data());
            ::execl(bin.c_str(), bin.c_str(), "mcp-server", static_cast<char*>(nullptr));
            ::_exit(98);
        }
        ::close(in[0]);
        ::close(out[1]);
        // The parent has closed its copies of the child's ends. Had it kept the write end of the
        // output pipe, a read in call() would wait forever after the server died instead of
        // returning 0.
        to_ = in[1];
        from_ = out[0];
    }
    // Killing comes before closing, so the server ends by the signal and not by the end of its
    // input.
    ~LiveServer() {
        kill();
        ::close(to_);
        ::close(from_);
    }
    // Sends one request line and blocks until one reply line is there. Reading single bytes stops
    // exactly at the newline, so nothing of a later reply is swallowed. A short write gives an
    // empty string, and a reply without a result comes back raw, so the caller's comparison fails
    // and prints it.
    std::string call(const std::string& tool) {
        const std::string request =
            json{{"jsonrpc", "2.0"}, {"id", ++id_}, {"method", "tools/call"}, {"params", {{"name", tool}, {"arguments", json::object()}}}}.dump() + "\n";
        if (::write(to_, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return {};
        std::string reply;
        char c;
        while (::read(from_, &c, 1) == 1 && c != '\n') reply += c;
        // With exceptions off, broken JSON yields a discarded value, for which contains() is
        // false.
        auto j = json::parse(reply, nullptr, false);
        return j.contains("result") ? j["result"]["content"][0]["text"].get<std::string>() : reply;
    }
    // SIGKILL cannot be caught, so the server gets no chance to clean up after itself. waitpid
    // then reaps it, so the process is truly gone when this returns.
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        // Makes a second call do nothing, which the destructor needs after a test has killed the
        // server itself. The guard above also matters for a failed fork: kill(-1) would signal
        // every process the user may signal.
        pid_ = -1;
    }

private:
    // A member and not a temporary, because putenv keeps the pointer and does not copy the text.
    std::string log_;
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    int id_ = 0;
};

TEST_F(LlamafileTools, AKilledServerTakesItsLlamafileWithIt) {
    table("default_file = \"m.llamafile\"\n");
    install("m.llamafile");
    LiveServer server((home / "starts.jsonl").string());
    EXPECT_EQ(server.call("llamafile_start"), "llamafile server started successfully");
    const auto seen = starts();
    ASSERT_EQ(seen.size(), 1u);
    const int llamafile = seen[0]["pid"].get<int>();
    // Without this check, the "gone" below would also pass for a process that had died early by
    // itself.
    EXPECT_TRUE(vellomar::test::process_running(llamafile));
    server.kill();
    EXPECT_TRUE(vellomar::test::process_gone(llamafile));
}

TEST_F(LlamafileTools, TheServerOfInferenceModeEndsWithTheCall) {
    table("default_file = \"m.llamafile\"\n");
    install("m.llamafile");
    LiveServer server((home / "starts.jsonl").string());
    // No start was asked for before this call. The status query launches the llamafile itself,
    // reports it as running and ends it again before the test looks.
    EXPECT_EQ(server.call("inference_mode"),
              "Inference Manager Status:\n\n  Current mode: llamafile\n  Exo cluster: unavailable\n  llamafile: running\n  MLX bridge: unavailable");
    const auto seen = starts();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(vellomar::test::process_gone(seen[0]["pid"].get<int>())) << "gone while the MCP server still runs";

    // The kept server is the one the next selection finds; it outlives the call.
    EXPECT_EQ(server.call("llamafile_start"), "llamafile server started successfully");
    EXPECT_EQ(server.call("inference_mode"),
              "Inference Manager Status:\n\n  Current mode: llamafile\n  Exo cluster: unavailable\n  llamafile: running\n  MLX bridge: unavailable");
    const auto after = starts();
    // The two launches are the one made by the first inference_mode call and the explicit start.
    // The second inference_mode call added none, since it found the kept server.
    ASSERT_EQ(after.size(), 2u) << "no second server on the same port";
    const int kept = after[1]["pid"].get<int>();
    EXPECT_TRUE(vellomar::test::process_running(kept));
    EXPECT_EQ(server.call("llamafile_stop"), "llamafile server stopped");
    EXPECT_TRUE(vellomar::test::process_gone(kept));
}

class CompressionTools : public ::testing::Test {
protected:
    std::vector<ToolAnswer> session(const ToolCalls& calls, bool with_llmlingua = false) {
        std::vector<std::pair<std::string, std::string>> env = {{"FAKE_LLMLINGUA_LOG", (home / "calls.jsonl").string()}};
        env.emplace_back("PYTHONPATH", with_llmlingua ? (vellomar::test::source_dir() / "tests/fakes").string() : (home / "nothing").string());
        for (auto& e : extra) env.push_back(e);
        return stdio_session(calls, env);
    }
    std::vector<json> calls() const {
        std::vector<json> out;
        std::ifstream in(home / "calls.jsonl");
        for (std::string l; std::getline(in, l);) out.push_back(json::parse(l));
        return out;
    }
    vellomar::test::TempHome home;
    std::vector<std::pair<std::string, std::string>> extra;
};

std::string meta_report(std::size_t in, std::size_t out, std::string ratio, std::string saved, std::string body) {
    return fmt::format("Compression Result (Meta-Token, lossless):\n\n  Original: {} chars\n  Compressed: {} chars\n  Ratio: {}x\n  Savings: {}%\n\n{}",
                       in, out, ratio, saved, body);
}

TEST_F(CompressionTools, MetaTokenReportsAndRoundTrip) {
    // Thirty lines cycling through three keys give plenty of repetition. Tabs, backslashes,
    // quotes, braces and CRLF endings are there because the round trip has to restore them
    // exactly.
    std::string source;
    for (int i = 0; i < 30; ++i) source += fmt::format("\tif (a\\b == \"key{}\") {{ call(x, y); }}\r\n", i % 3);
    const std::string none = "No significant compression achieved (text has little repetition).";
    // Each of these characters takes three bytes in UTF-8, so 100 of them are reported as 300
    // chars: the tool counts bytes.
    std::string cjk;
    for (int i = 0; i < 100; ++i) cjk += "字";
    const auto a = session({{"compress_text", {{"text", source}}},
                            {"compress_text", {{"text", std::string(99, 'q')}, {"strategy", "meta_token"}}},
                            {"compress_text", {{"text", cjk}}},
                            {"compress_text", {{"text", "x"}, {"strategy", "Auto"}}},
                            {"compress_text", {{"text", ""}}},
                            {"compress_text", json::object()},
                            {"decompress_text", {{"text", 5}}},
                            {"decompress_text", {{"text", "never compressed"}}}});
    const auto at = a[0].text.find("Compressed text:\n");
    ASSERT_NE(at, std::string::npos) << a[0].text;
    // 17 is the length of "Compressed text:\n" with its newline, so the rest is exactly the packed
    // text.
    const auto packed = a[0].text.substr(at + 17);
    // Only the start is compared, because the ratio and savings depend on how well the text packs.
    EXPECT_TRUE(a[0].text.starts_with(fmt::format("Compression Result (Meta-Token, lossless):\n\n  Original: {} chars\n  Compressed: {} chars\n",
                                                  source.size(), packed.size())))
        << a[0].text;
    EXPECT_EQ(a[1].text, meta_report(99, 99, "1.00", "0.0", none));
    EXPECT_EQ(a[2].text, meta_report(300, 300, "1.00", "0.0", none));
    EXPECT_TRUE(a[3].is_error);
    EXPECT_EQ(a[3].text, "Unknown strategy 'Auto'. Valid options: meta_token, llmlingua, streaming_llm, auto");
    // An empty text, a missing one and a number are all refused alike, by both tools.
    for (int i : {4, 5, 6}) {
        EXPECT_TRUE(a[i].is_error);
        EXPECT_EQ(a[i].text, "text is required");
    }
    EXPECT_EQ(a[7].text, "never compressed");

    // Unpacking happens in a second session, so the packed text itself has to carry what is needed
    // to restore the source.
    const auto back = session({{"decompress_text", {{"text", packed}}}});
    EXPECT_EQ(back[0].text, source);
}

TEST_F(CompressionTools, StreamingWindow) {
    // Eight lines, two of them blank: the blank ones are dropped and six messages remain. Nothing
    // is evicted, so window and estimate are equal and the ratio is 1.00.
    const auto a = session({{"compress_text", {{"text", "one\ntwo\n\n   \nthree\nfour\nfive six seven eight\nsix"}, {"strategy", "streaming_llm"}}},
                            {"compress_text", {{"text", "\n \n\t\n"}, {"strategy", "streaming_llm"}}}});
    EXPECT_EQ(a[0].text, "Compression Result (StreamingLLM, window):\n\n  Original estimate: 10 tokens\n  Window: 10 tokens\n  Messages retained: 6\n"
                         "  Messages evicted: 0\n  Ratio: 1.00x\n\nWindowed text:\none\ntwo\nthree\nfour\nfive six seven eight\nsix");
    // Blank lines alone leave no messages. The ratio over an empty window prints as inf, and the
    // call is still answered normally.
    EXPECT_EQ(a[1].text, "Compression Result (StreamingLLM, window):\n\n  Original estimate: 0 tokens\n  Window: 0 tokens\n  Messages retained: 0\n"
                         "  Messages evicted: 0\n  Ratio: infx\n\nWindowed text:\n");
}

TEST_F(CompressionTools, LlmLinguaMissingAndThroughTheStandIn) {
    std::string prose;
    for (int i = 0; i < 80; ++i) prose += "the quick brown fox" + std::to_string(i) + " ";
    // Asked for by name, a missing package is an error; under auto the same text quietly goes to
    // the lossless strategy.
    const auto missing = session({{"compress_text", {{"text", prose}, {"strategy", "llmlingua"}}}, {"compress_text", {{"text", prose}, {"strategy", "auto"}}}});
    EXPECT_TRUE(missing[0].is_error);
    EXPECT_EQ(missing[0].text, "LLMLingua-2 is not available. Install with: pip install llmlingua\nFalling back to meta_token is recommended.");
    EXPECT_TRUE(missing[1].text.starts_with("Compression Result (Meta-Token, lossless):")) << missing[1].text;

    const auto a = session({{"compress_text", {{"text", prose}, {"strategy", "llmlingua"}}},
                            {"compress_text", {{"text", std::string(499, 'w')}, {"strategy", "llmlingua"}}},
                            {"compress_text", {{"text", prose}, {"strategy", "auto"}}},
                            {"compress_text", {{"text", "[1, 2, 3]"}, {"strategy", "auto"}}}},
                           true);
    const auto kept = a[0].text.substr(a[0].text.find("Compressed text:\n") + 17);
    EXPECT_TRUE(kept.starts_with("the brown the brown")) << a[0].text;
    EXPECT_TRUE(a[0].text.starts_with(fmt::format("Compression Result (LLMLingua-2, lossy):\n\n  Original: {} chars\n  Compressed: {} chars\n",
                                                  prose.size(), kept.size())))
        << a[0].text;
    EXPECT_EQ(a[1].text, "Compression Result (LLMLingua-2, lossy):\n\n  Original: 499 chars\n  Compressed: 499 chars\n  Ratio: 1.00x\n"
                         "  Savings: 0.0%\n\nCompressed text:\n" + std::string(499, 'w'));
    EXPECT_TRUE(a[2].text.starts_with("Compression Result (LLMLingua-2, lossy):")) << a[2].text;
    EXPECT_TRUE(a[3].text.starts_with("Compression Result (Meta-Token, lossless):")) << "structured text stays lossless";
    // Four calls but two log entries, both for the prose. The 499 letters came back unchanged and
    // the JSON list went to meta_token, so neither reached the package.
    const auto seen = calls();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0]["keys"], json({"force_tokens", "model", "ratio", "text"}));
    EXPECT_EQ(seen[0]["context"], json({prose}));

    extra = {{"FAKE_LLMLINGUA_MODE", "fail"}};
    const auto failed = session({{"compress_text", {{"text", prose}, {"strategy", "llmlingua"}}}}, true);
    EXPECT_TRUE(failed[0].is_error);
    EXPECT_EQ(failed[0].text, "LLMLingua compression failed: Generation failed: LLMLingua error: " + std::string(300, 'E'));
}

TEST(StructuredContent, Detection) {
    struct Case {
        std::string text;
        bool structured;
    };
    // Leading blanks do not hide an opening bracket. Three code words make a text structured and
    // two do not. In the fifth case the last "class" has nothing after it, and the text does not
    // count as structured.
    for (const auto& [text, want] : {Case{"  [1, 2]\n", true}, Case{"{\"a\": 1}", true}, Case{"we import x, def y and class z", true},
                                     Case{"fn main and let x", false}, Case{"import a; def b; class", false}, Case{"", false}})
        EXPECT_EQ(tools::detect_structured_content(text), want) << text;
}

}  // namespace
}  // namespace vellomar::mcp::test
