// A terminal screen model: the rows and columns of a pseudo-terminal with the program's output
// applied to them, as a terminal would draw it. A pooled session reads readiness and dialogs off
// it, since full-screen interfaces place words with cursor moves and redraw only changed cells.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::cli_runtime {

class Screen {
public:
    Screen(std::uint16_t rows, std::uint16_t cols);
    ~Screen();
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;

    void feed(std::string_view bytes);
    // What the terminal would answer the program (device attributes, cursor reports): it must
    // reach the program, which waits on some of these before it draws.
    std::string take_replies();
    // How many times the program has drawn on the screen (cells written, erased or scrolled),
    // even where what it drew is what was there: a redraw that puts back the rows it had shown
    // still counts.
    std::uint64_t draws() const;
    // Each row as UTF-8 text, trailing blanks removed.
    std::vector<std::string> rows() const;
    std::string text() const;

private:
    struct Inner;
    std::unique_ptr<Inner> inner_;
};

}  // namespace vellomar::cli_runtime
