/*
 * Wraps text in ANSI style codes, or returns it unchanged when stdout is no colour terminal. The
 * styles consult the cached stdout decision even if their text is later sent elsewhere.
 */
#include "cli/commands/term_style.hpp"

#include "core/utf8.hpp"

#include <cstdlib>
#include <cstring>

#include <unistd.h>

namespace vellomar::cli::commands {

namespace {

bool colour_terminal(int fd) {
    if (::isatty(fd) != 1) return false;
    const char* no_color = std::getenv("NO_COLOR");
    if (no_color && *no_color) return false;
    const char* term = std::getenv("TERM");
    return !(term && std::strcmp(term, "dumb") == 0);
}

std::string wrap(std::string_view codes, std::string_view text) {
    if (!colour_stdout()) return std::string(text);
    std::string out = "\033[";
    // The closing code resets every style, so text after a nested style comes out plain.
    out.append(codes).append("m").append(text).append("\033[0m");
    return out;
}

}  // namespace

bool colour_stdout() {
    static const bool colour = colour_terminal(STDOUT_FILENO);
    return colour;
}

bool colour_stderr() {
    static const bool colour = colour_terminal(STDERR_FILENO);
    return colour;
}

std::string green_bold(std::string_view text) { return wrap("1;32", text); }
std::string red(std::string_view text) { return wrap("31", text); }
std::string cyan(std::string_view text) { return wrap("36", text); }
std::string dimmed(std::string_view text) { return wrap("2", text); }

// Escape codes count as characters: red("ok") counts as 11 when coloured, so pad first and style
// afterwards.
std::string pad(std::string_view text, std::size_t width) {
    const std::size_t chars = core::utf8::count_chars(text);
    std::string out(text);
    if (chars < width) out.append(width - chars, ' ');
    return out;
}

}  // namespace vellomar::cli::commands
