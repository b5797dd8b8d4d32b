// The interactive questions, with the answers typed into an in-memory stream and the questions
// read back from another.
#include "cli/command_result.hpp"
#include "cli/prompt.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>

namespace vellomar::cli {
namespace {

// Runs `ask` with `typed` on the input and gives what was written to the output.
std::string session(std::string typed, const std::function<void(Prompt&)>& ask) {
    // The stream reads straight out of `typed`, which is taken by value and so stays alive until
    // both streams are closed. The length leaves out the terminating NUL, so input ends right
    // after the last byte typed.
    std::FILE* in = ::fmemopen(typed.data(), typed.size(), "r");
    if (typed.empty()) in = ::fopen("/dev/null", "r");  // fmemopen refuses an empty buffer
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* out = ::open_memstream(&buffer, &size);
    Prompt prompt(in, out);
    ask(prompt);
    std::fclose(in);
    // Closing flushes the stream and settles `buffer` and `size`; before that they need not cover
    // all that was written. The buffer belongs to the caller, hence the free after copying.
    std::fclose(out);
    std::string written(buffer, size);
    std::free(buffer);
    return written;
}

TEST(Prompt, AskTakesTheDefaultOnAnEmptyAnswerOrTheEndOfInput) {
    struct Case { std::string typed; std::string want; };
    // A CR before the line feed is not part of the answer, so "\r\n" counts as empty, and "Scout"
    // without a line feed still counts as an answer.
    for (const auto& [typed, want] : {Case{"Scout\n", "Scout"}, {"Scout\r\n", "Scout"}, {"Scout", "Scout"},
                                      {"\n", "nimo"}, {"", "nimo"}, {"\r\n", "nimo"}}) {
        std::string got;
        auto out = session(typed, [&](Prompt& p) { got = p.ask("Agent name", "nimo"); });
        EXPECT_EQ(got, want) << typed;
        EXPECT_EQ(out, "Agent name [nimo]: ") << typed;
    }
}

TEST(Prompt, AskRequiredAsksAgainOnEmptyAndFailsAtTheEndOfInput) {
    core::Result<std::string> got = "";
    // Each empty line costs one more question: two blanks and then the token make three.
    auto out = session("\n\nsk-1\n", [&](Prompt& p) { got = p.ask_required("Token"); });
    EXPECT_EQ(got, "sk-1");
    EXPECT_EQ(out, "Token: Token: Token: ");

    // `got` still holds "sk-1" here, so the check below also shows that the failure replaced the
    // earlier answer.
    session("\n", [&](Prompt& p) { got = p.ask_required("Token"); });
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().detail(), "No answer to \"Token\": standard input ended");
}

// A line past the limit is no answer, whatever the question: it is refused, passed over without
// being kept, and the question comes again.
TEST(Prompt, ALineTooLongIsRefusedAndTheQuestionAskedAgain) {
    // 4 MiB, or 4,194,304 bytes, about five hundred times the 8192 that the refusal names.
    const std::string flood(4u << 20, 'A');
    const std::string refused = "  That answer is longer than 8192 bytes and was not taken\n";
    std::string got;
    auto out = session(flood + "\nScout\n", [&](Prompt& p) { got = p.ask("Agent name", "nimo"); });
    EXPECT_EQ(got, "Scout");
    EXPECT_EQ(out, "Agent name [nimo]: " + refused + "Agent name [nimo]: ");

    core::Result<std::string> required = "";
    // Nothing follows the long line, so the repeated question meets the end of input and fails. A
    // cut-down piece of the line must not come back as the token.
    out = session(flood + "\n", [&](Prompt& p) { required = p.ask_required("Token"); });
    EXPECT_FALSE(required);
    EXPECT_EQ(out, "Token: " + refused + "Token: ");

    bool yes = false;
    // The long line begins with "y", so judging it by its first byte would give yes without a
    // second question. The yes has to come from the short line.
    out = session("y" + flood + "\ny\n", [&](Prompt& p) { yes = p.confirm("Go?", false); });
    EXPECT_TRUE(yes);
    EXPECT_EQ(out, "Go? [y/N]: " + refused + "Go? [y/N]: ");

    std::optional<std::string> path;
    // `answer` writes its text as given, with no default or colon added. The CR and line feed that
    // end the long line are passed over with it; left behind, they would read as an empty answer.
    out = session(flood + "\r\n/tmp/k.csv\n", [&](Prompt& p) { path = p.answer("File: "); });
    EXPECT_EQ(path, "/tmp/k.csv");
    EXPECT_EQ(out, "File: " + refused + "File: ");

    // The limit itself is still an answer.
    out = session(std::string(MAX_ANSWER_BYTES, 'b') + "\n", [&](Prompt& p) { got = p.ask("Name", "x"); });
    // The line feed is not counted towards the limit, so exactly MAX_ANSWER_BYTES bytes come back
    // whole.
    EXPECT_EQ(got, std::string(MAX_ANSWER_BYTES, 'b'));
}

TEST(Prompt, ConfirmTakesYesOrNoAndElseTheDefault) {
    struct Case { std::string typed; bool fallback; bool want; std::string out; };
    // The capital in the hint marks the default. "maybe" is neither yes nor no and repeats the
    // question; when the input then ends, the default decides, so "maybe\n" with false asks twice
    // and gives false.
    for (const auto& [typed, fallback, want, out] :
         {Case{"y\n", false, true, "Go? [y/N]: "}, {"YES\n", false, true, "Go? [y/N]: "}, {"n\n", true, false, "Go? [Y/n]: "},
          {"\n", true, true, "Go? [Y/n]: "}, {"", false, false, "Go? [y/N]: "},
          {"maybe\nno\n", true, false, "Go? [Y/n]: Go? [Y/n]: "},
          {"maybe\n", false, false, "Go? [y/N]: Go? [y/N]: "}}) {
        // Starting from the opposite of the wanted value makes the case fail if no answer is
        // stored.
        bool got = !want;
        EXPECT_EQ(session(typed, [&](Prompt& p) { got = p.confirm("Go?", fallback); }), out) << typed;
        EXPECT_EQ(got, want) << typed;
    }
}

TEST(Prompt, ChooseByNumberOrTextElseTheDefault) {
    const std::string_view options[] = {"main", "specialist", "qa"};
    struct Case { std::string typed; std::size_t want; int asked; };
    // Numbers are typed from 1 while the result is an index from 0, so "3" gives 2 and the default
    // index 1 shows as [2]. "0", "4", "1x" and "QA" are all refused, the last because text must
    // match in case, and the fifth answer "1" gives 0. After "9" the input ends and the default
    // stands.
    for (const auto& [typed, want, asked] : {Case{"3\n", 2, 1}, {"specialist\n", 1, 1}, {"\n", 1, 1}, {"", 1, 1},
                                             {"0\n4\n1x\nQA\n1\n", 0, 5}, {"9\n", 1, 2}}) {
        std::size_t got = 99;
        auto out = session(typed, [&](Prompt& p) { got = p.choose("Role", options, 1); });
        EXPECT_EQ(got, want) << typed;
        // The list of options is printed once; only the question line is repeated after a refused
        // answer.
        std::string want_out = "  1) main\n  2) specialist\n  3) qa\n";
        for (int i = 0; i < asked; ++i) want_out += "Role [2]: ";
        EXPECT_EQ(out, want_out) << typed;
    }
}

TEST(Prompt, SecretIsOneLineAndEmptyAtTheEndOfInput) {
    std::string got = "x";
    EXPECT_EQ(session("sk-secret\nmore\n", [&](Prompt& p) { got = p.ask_secret("Key"); }), "Key: ");
    EXPECT_EQ(got, "sk-secret");
    // Unlike `ask_required`, the end of input is no error here: the caller gets an empty string
    // and must check for it.
    session("", [&](Prompt& p) { got = p.ask_secret("Key"); });
    EXPECT_EQ(got, "");
}

TEST(CommandResult, FailuresExitOneRefusalsTwoAndQuietOnesPrintNothing) {
    struct Case { CommandResult result; int status; std::string err; };
    // An empty initialiser is success. Errors from core exit 1 and print their kind, as in "agent
    // error:", while a refusal exits 2 with its bare text and a quiet exit gives a status and no
    // text.
    const Case cases[] = {
        {{}, 0, ""},
        {std::unexpected(CommandError(core::Error::agent("Agent 'x' not found"))), 1,
         "Error: agent error: Agent 'x' not found\n"},
        {core::fail(core::Error::config("bad")), 1, "Error: config error: bad\n"},
        {std::unexpected(CommandError::refusal("--yes is required without a terminal")), 2,
         "Error: --yes is required without a terminal\n"},
        {std::unexpected(CommandError::exit_quietly(2)), 2, ""},
    };
    for (const auto& [result, status, err] : cases) {
        char* buffer = nullptr;
        std::size_t size = 0;
        std::FILE* out = ::open_memstream(&buffer, &size);
        EXPECT_EQ(report(result, out), status) << err;
        std::fclose(out);
        EXPECT_EQ(std::string(buffer, size), err);
        std::free(buffer);
    }
}

}  // namespace
}  // namespace vellomar::cli
