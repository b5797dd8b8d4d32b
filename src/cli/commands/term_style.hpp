// Terminal styles of the command line's own output (check marks, crosses, arrows, hints). Every
// style is left out when standard output is not a colour terminal, so piped output is plain text.
#pragma once

#include <string>
#include <string_view>

namespace vellomar::cli::style {

// Decided once per process: standard output is a terminal, NO_COLOR is unset or empty and TERM
// is not "dumb".
bool colour_stdout();

std::string green_bold(std::string_view text);
std::string red(std::string_view text);
std::string cyan(std::string_view text);
std::string dimmed(std::string_view text);

}  // namespace vellomar::cli::style
