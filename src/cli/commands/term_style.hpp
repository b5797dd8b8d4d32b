// Terminal styles of the command line's own output (check marks, crosses, arrows, hints). Every
// style is left out when standard output is not a colour terminal, so piped output is plain text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vellomar::cli::commands {

// Decided once per process: standard output is a terminal, NO_COLOR is unset or empty and TERM
// is not "dumb".
bool colour_stdout();
// The same test for standard error: log colours and the turn spinner. A file or a pipe gets
// plain text.
bool colour_stderr();

std::string green_bold(std::string_view text);
std::string red(std::string_view text);
std::string cyan(std::string_view text);
std::string dimmed(std::string_view text);

// Left-aligned in at least `width` characters (code points, not bytes); longer text is kept whole.
std::string pad(std::string_view text, std::size_t width);

}  // namespace vellomar::cli::commands
