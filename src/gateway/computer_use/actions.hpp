// What a computer-use model may ask for on the screen, and the forms each action takes: the text
// shown in the chat, logged and audited, its JSON wire form, the description contract rules are
// matched against, and the `xdotool` argument lists that carry it out in a container or on the
// host's display. Typed text is a secret as far as logs and the audit trail go: their forms
// carry only its length.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vellomar::gateway::computer_use {

namespace action {
struct Screenshot {
    bool operator==(const Screenshot&) const = default;
};
struct LeftClick {
    std::array<std::uint32_t, 2> coordinate{};
    bool operator==(const LeftClick&) const = default;
};
struct RightClick {
    std::array<std::uint32_t, 2> coordinate{};
    bool operator==(const RightClick&) const = default;
};
struct DoubleClick {
    std::array<std::uint32_t, 2> coordinate{};
    bool operator==(const DoubleClick&) const = default;
};
struct Type {
    std::string text;
    bool operator==(const Type&) const = default;
};
struct Key {
    std::string text;
    bool operator==(const Key&) const = default;
};
struct Scroll {
    std::array<std::uint32_t, 2> coordinate{};
    std::string direction;
    std::uint32_t amount = 0;
    bool operator==(const Scroll&) const = default;
};
struct MouseMove {
    std::array<std::uint32_t, 2> coordinate{};
    bool operator==(const MouseMove&) const = default;
};
struct Wait {
    std::uint32_t duration = 0;
    bool operator==(const Wait&) const = default;
};
struct Zoom {
    std::array<std::uint32_t, 4> coordinate{};
    bool operator==(const Zoom&) const = default;
};
}  // namespace action

using ComputerAction = std::variant<action::Screenshot, action::LeftClick, action::RightClick, action::DoubleClick,
                                    action::Type, action::Key, action::Scroll, action::MouseMove, action::Wait, action::Zoom>;

struct ComputerUseError {
    enum class Kind { MaxActionsExceeded, Api, Parse };
    Kind kind = Kind::Api;
    std::string message;

    static ComputerUseError api(std::string m) { return {Kind::Api, std::move(m)}; }
    static ComputerUseError parse(std::string m) { return {Kind::Parse, std::move(m)}; }
    // "Maximum actions exceeded", "API error: {}", "Parse error: {}".
    std::string to_string() const;
};

// Whether typed text appears as itself or as "[redacted, N chars]".
enum class Reveal { Text, Redacted };

// LeftClick { coordinate: [640, 400] }; Screenshot alone.
std::string action_text(const ComputerAction& a, Reveal reveal);
// The action as a person reads it in a chat: "點擊 (640, 400)", "輸入文字「…」".
std::string action_words(const ComputerAction& a, Reveal reveal);
// {"action":"left_click","coordinate":[640,400]}, keys in byte order.
std::string action_json(const ComputerAction& a, Reveal reveal);
// The wire form back into an action; the error names what is wrong.
std::expected<ComputerAction, std::string> read_action_json(std::string_view json);

// What contract rules are matched against: "left click at 10,20", "type text input: ...".
std::string action_description(const ComputerAction& a);

// 1-64 bytes of letters, digits, "+", "-", "_", not starting with "-".
bool is_valid_key_string(std::string_view key);

// Where an action puts the pointer first: its coordinate, a Zoom's centre; none for the rest.
std::optional<std::array<std::uint32_t, 2>> pointer_target(const ComputerAction& a);
// Where a display's pointer is, and the size of its screen.
struct PointerPosition {
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::uint32_t screen_width = 0;
    std::uint32_t screen_height = 0;
};
// Whether a move to the target would leave the pointer where it is. xdotool's `mousemove --sync`
// waits for the pointer to leave the spot it started from, so a move onto that same spot waits
// out xdotool's limit (about 15 s) before the click. A target off the screen ends at its edge,
// so it is clamped to the screen before the comparison.
bool pointer_already_at(const PointerPosition& pointer, const std::array<std::uint32_t, 2>& target);
// "X=12\nY=34\n..." of `xdotool getmouselocation --shell`; none when it does not read.
std::optional<PointerPosition> read_shell_location(std::string_view text);

// "docker exec NAME xdotool ...": one invocation per action. Screenshot and Wait give only
// "exec" and the name. With `move` false the pointer is already where the action wants it and
// the move is left out (a MouseMove then gives only "exec" and the name too).
std::vector<std::string> action_to_docker_args(const ComputerAction& a, std::string_view container, bool move = true);

// The X keysym of one key name ("ctrl" -> "Control_L", "a" -> "a"), or none.
std::optional<std::string> parse_key_name(std::string_view name);
// The keysym combination xdotool presses for "ctrl+shift+t"; unknown parts are skipped with a
// warning. Empty when nothing is left.
std::string native_key_combination(std::string_view text);

// One input step on the host's display, one `xdotool` run: its arguments and the prefix its
// failure is reported under ("mouse_move", "click", "click1", "click2", "scroll", "type"); key
// steps have none, since a key that fails never fails the action.
struct NativeStep {
    std::string_view failure;  // empty: its failure is ignored
    std::vector<std::string> args;
};
// The steps of an action in order; none for Screenshot and Wait, and for a key combination of
// which nothing is left. With `move` false the pointer is already there and is not moved.
std::vector<NativeStep> native_steps(const ComputerAction& a, bool move = true);

}  // namespace vellomar::gateway::computer_use
