/*
 * Wraps a libvterm terminal: bytes go in through feed(), and the resulting cell grid is read back
 * as UTF-8 rows. While feed() runs, libvterm calls back into Inner, which gathers the answers owed
 * to the program and counts damage reports. Nothing here locks, so callers must not use one Screen
 * from two threads at once.
 */
#include "cli_runtime/screen.hpp"

#include "core/utf8.hpp"

#include <vterm.h>
#include <utility>

namespace vellomar::cli_runtime {

struct Screen::Inner {
    VTerm* vt = nullptr;
    VTermScreen* screen = nullptr;
    int rows = 0;
    int cols = 0;
    std::string replies;
    std::uint64_t draws = 0;

    static void on_output(const char* bytes, std::size_t len, void* user) {
        static_cast<Inner*>(user)->replies.append(bytes, len);
    }
    static int on_damage(VTermRect, void* user) {
        ++static_cast<Inner*>(user)->draws;
        return 1;
    }
    // A scroll is reported as damage too, of the rows it moved.
    static constexpr VTermScreenCallbacks CALLBACKS = {.damage = &on_damage};
};

Screen::Screen(std::uint16_t rows, std::uint16_t cols) : inner_(std::make_unique<Inner>()) {
    inner_->rows = rows;
    inner_->cols = cols;
    inner_->vt = vterm_new(rows, cols);
    vterm_set_utf8(inner_->vt, 1);
    // The callbacks keep this raw pointer, so Inner lives on the heap at a fixed address.
    vterm_output_set_callback(inner_->vt, &Inner::on_output, inner_.get());
    inner_->screen = vterm_obtain_screen(inner_->vt);
    vterm_screen_set_callbacks(inner_->screen, &Inner::CALLBACKS, inner_.get());
    vterm_screen_enable_altscreen(inner_->screen, 1);
    // libvterm needs this reset before the screen is used.
    vterm_screen_reset(inner_->screen, 1);
}

// Frees the screen along with the terminal, while Inner still exists.
Screen::~Screen() { vterm_free(inner_->vt); }

void Screen::feed(std::string_view bytes) {
    if (!bytes.empty()) vterm_input_write(inner_->vt, bytes.data(), bytes.size());
}

std::uint64_t Screen::draws() const { return inner_->draws; }

// Leaves the buffer empty, so each reply is handed out once.
std::string Screen::take_replies() { return std::exchange(inner_->replies, std::string()); }

std::vector<std::string> Screen::rows() const {
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(inner_->rows));
    for (int r = 0; r < inner_->rows; ++r) {
        std::string line;
        for (int c = 0; c < inner_->cols;) {
            VTermScreenCell cell{};
            vterm_screen_get_cell(inner_->screen, VTermPos{r, c}, &cell);
            // Zero is a blank cell; -1 marks the right half of a wide character.
            if (cell.chars[0] == 0 || cell.chars[0] == static_cast<std::uint32_t>(-1)) {
                line += ' ';
            } else {
                // One cell can hold a base character plus combining marks.
                for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i] != 0; ++i) core::utf8::append(line, static_cast<char32_t>(cell.chars[i]));
            }
            // A width-2 character at column 4 moves on to column 6, so its right half adds no
            // space.
            c += cell.width > 1 ? cell.width : 1;
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        out.push_back(std::move(line));
    }
    return out;
}

std::string Screen::text() const {
    std::string out;
    for (const auto& row : rows()) {
        out += row;
        out += '\n';
    }
    return out;
}

}  // namespace vellomar::cli_runtime
