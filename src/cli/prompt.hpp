// The questions interactive commands ask (onboarding now; set-up wizards and confirmations of
// destructive commands later). Questions go to `out` and answers are read one line at a time
// from `in`, so tests inject streams. At the end of input a question with a default takes it and
// one without fails with an error naming the question: a command run with standard input closed
// neither loops nor guesses.
#pragma once

#include "core/error.hpp"

#include <cstddef>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vellomar::cli {

// An answer is a choice, a name, a path or a key: a line longer than this is no answer. Only
// this much is kept while the rest of the line is passed over, so endless input costs no memory.
inline constexpr std::size_t MAX_ANSWER_BYTES = 8 * 1024;

class Prompt {
public:
    explicit Prompt(std::FILE* in = stdin, std::FILE* out = stdout) : in_(in), out_(out) {}

    // "{question} [{fallback}]: ". An empty answer, or the end of input, takes the fallback.
    std::string ask(std::string_view question, std::string_view fallback);
    // "{question}: ", asked again while the answer is empty; the end of input fails.
    core::Result<std::string> ask_required(std::string_view question);
    // "{question} [Y/n]: " (or "[y/N]: "). Takes y, yes, n or no in any case; asks again on
    // anything else; an empty answer or the end of input takes the fallback.
    bool confirm(std::string_view question, bool fallback);
    // Lists the options numbered from 1, then "{question} [{fallback + 1}]: ". Takes a number or
    // an option's exact text; asks again on anything else; an empty answer or the end of input
    // takes the fallback. Gives the option's index.
    std::size_t choose(std::string_view question, std::span<const std::string_view> options, std::size_t fallback);
    // "{question}: ", typed without echo when `in` is a terminal. The end of input is an empty answer.
    std::string ask_secret(std::string_view question);
    // Shows `text` as it is and reads one line; nothing at the end of input. For questions whose
    // answers the caller judges itself (a strict "y" only).
    std::optional<std::string> answer(std::string_view text);
    // True once a question met the end of input, so a caller that asks again knows the answer
    // it got was the fallback and not a choice.
    bool input_ended() const { return std::feof(in_) != 0; }

private:
    // One line without its line break (and a CR before it); nothing at the end of input. A line
    // past MAX_ANSWER_BYTES is said to be too long and read as an empty line that `too_long`
    // marks, so each question treats it as it treats an answer it cannot take.
    std::optional<std::string> read_line(bool* too_long = nullptr);
    // read_line for questions that ask again: a too long line is shown as refused and skipped.
    std::optional<std::string> read_answer(std::string_view question_text);
    void show(std::string_view text);

    std::FILE* in_;
    std::FILE* out_;
};

}  // namespace vellomar::cli
