#include "cli/prompt.hpp"

#include "core/utf8.hpp"

#include <fmt/core.h>

#include <charconv>

#include <termios.h>
#include <unistd.h>

namespace vellomar::cli {

std::optional<std::string> Prompt::read_line(bool* too_long) {
    std::string line;
    bool any = false;
    bool over = false;
    for (int c; (c = std::fgetc(in_)) != EOF;) {
        any = true;
        if (c == '\n') break;
        if (line.size() < MAX_ANSWER_BYTES + 1) line += static_cast<char>(c);
        else over = true;
    }
    if (!any) return std::nullopt;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (over || line.size() > MAX_ANSWER_BYTES) {
        line.clear();
        show(fmt::format("  That answer is longer than {} bytes and was not taken\n", MAX_ANSWER_BYTES));
        if (too_long) *too_long = true;
    }
    return line;
}

std::optional<std::string> Prompt::read_answer(std::string_view question_text) {
    for (;;) {
        bool too_long = false;
        auto line = read_line(&too_long);
        if (!too_long) return line;
        show(question_text);
    }
}

void Prompt::show(std::string_view text) {
    fmt::print(out_, "{}", text);
    std::fflush(out_);
}

std::optional<std::string> Prompt::answer(std::string_view text) {
    show(text);
    return read_answer(text);
}

std::string Prompt::ask(std::string_view question, std::string_view fallback) {
    const auto text = fmt::format("{} [{}]: ", question, fallback);
    show(text);
    auto answer = read_answer(text);
    if (!answer || answer->empty()) return std::string(fallback);
    return *answer;
}

core::Result<std::string> Prompt::ask_required(std::string_view question) {
    for (;;) {
        show(fmt::format("{}: ", question));
        auto answer = read_line();  // a line too long reads as empty: the question comes again
        if (!answer)
            return core::fail(core::Error::config(fmt::format("No answer to \"{}\": standard input ended", question)));
        if (!answer->empty()) return *answer;
    }
}

bool Prompt::confirm(std::string_view question, bool fallback) {
    for (;;) {
        show(fmt::format("{} [{}]: ", question, fallback ? "Y/n" : "y/N"));
        bool too_long = false;
        auto answer = read_line(&too_long);
        if (too_long) continue;
        if (!answer || answer->empty()) return fallback;
        const auto word = core::utf8::ascii_lower(*answer);
        if (word == "y" || word == "yes") return true;
        if (word == "n" || word == "no") return false;
    }
}

std::size_t Prompt::choose(std::string_view question, std::span<const std::string_view> options, std::size_t fallback) {
    std::string list;
    for (std::size_t i = 0; i < options.size(); ++i) list += fmt::format("  {}) {}\n", i + 1, options[i]);
    show(list);
    for (;;) {
        show(fmt::format("{} [{}]: ", question, fallback + 1));
        bool too_long = false;
        auto answer = read_line(&too_long);
        if (too_long) continue;
        if (!answer || answer->empty()) return fallback;
        std::size_t number = 0;
        const char* end = answer->data() + answer->size();
        auto [ptr, ec] = std::from_chars(answer->data(), end, number);
        if (ec == std::errc() && ptr == end && number >= 1 && number <= options.size()) return number - 1;
        for (std::size_t i = 0; i < options.size(); ++i)
            if (*answer == options[i]) return i;
    }
}

std::string Prompt::ask_secret(std::string_view question) {
    show(fmt::format("{}: ", question));
    const int fd = ::fileno(in_);
    termios saved{};
    const bool tty = fd >= 0 && ::isatty(fd) == 1 && ::tcgetattr(fd, &saved) == 0;
    if (tty) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(fd, TCSANOW, &quiet);
    }
    auto answer = read_answer(fmt::format("{}: ", question)).value_or("");
    if (tty) {
        ::tcsetattr(fd, TCSANOW, &saved);
        show("\n");
    }
    return answer;
}

}  // namespace vellomar::cli
