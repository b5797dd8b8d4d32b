#include "cli/commands/term_style.hpp"

#include "core/utf8.hpp"

#include <cstdlib>
#include <cstring>

#include <unistd.h>

namespace vellomar::cli::style {

namespace {

std::string wrap(std::string_view codes, std::string_view text) {
    if (!colour_stdout()) return std::string(text);
    std::string out = "\033[";
    out.append(codes).append("m").append(text).append("\033[0m");
    return out;
}

}  // namespace

bool colour_stdout() {
    static const bool colour = [] {
        if (::isatty(STDOUT_FILENO) != 1) return false;
        const char* no_color = std::getenv("NO_COLOR");
        if (no_color && *no_color) return false;
        const char* term = std::getenv("TERM");
        return !(term && std::strcmp(term, "dumb") == 0);
    }();
    return colour;
}

std::string green_bold(std::string_view text) { return wrap("1;32", text); }
std::string red(std::string_view text) { return wrap("31", text); }
std::string cyan(std::string_view text) { return wrap("36", text); }
std::string dimmed(std::string_view text) { return wrap("2", text); }

std::string pad(std::string_view text, std::size_t width) {
    const std::size_t chars = core::utf8::count_chars(text);
    std::string out(text);
    if (chars < width) out.append(width - chars, ' ');
    return out;
}

}  // namespace vellomar::cli::style
