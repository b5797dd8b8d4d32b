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
// {"action":"left_click","coordinate":[640,400]}, keys in byte order.
std::string action_json(const ComputerAction& a, Reveal reveal);
// The wire form back into an action; the error names what is wrong.
std::expected<ComputerAction, std::string> read_action_json(std::string_view json);

// What contract rules are matched against: "left click at 10,20", "type text input: ...".
std::string action_description(const ComputerAction& a);

// 1-64 bytes of letters, digits, "+", "-", "_", not starting with "-".
bool is_valid_key_string(std::string_view key);
// "docker exec NAME xdotool ...": one invocation per action. Screenshot and Wait give only
// "exec" and the name.
std::vector<std::string> action_to_docker_args(const ComputerAction& a, std::string_view container);

// The X keysym of one key name ("ctrl" -> "Control_L", "a" -> "a"), or none.
std::optional<std::string> parse_key_name(std::string_view name);
// The keysym combination xdotool presses for "ctrl+shift+t"; unknown parts are skipped with a
// warning. Empty when nothing is left.
std::string native_key_combination(std::string_view text);
// The arguments of one `xdotool` run on the host's display, none for Screenshot and Wait.
std::vector<std::string> native_xdotool_args(const ComputerAction& a);

}  // namespace vellomar::gateway::computer_use
