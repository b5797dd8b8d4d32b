/*
 * Turns a model's JSON request into a typed action and that action into every form the gateway
 * needs. Data enters through read_action_json, which yields one variant alternative or an error
 * text; from there each converter is a std::visit over the same variant, and none of them keeps
 * state between calls. The container path chains pointer move and input into one xdotool command
 * line, while the native path splits them into steps that report failure separately. Both take a
 * move flag, and pointer_target with pointer_already_at give the facts needed to set it. Key names
 * follow two routes: a character check for containers and a keysym table for the host.
 */
#include "gateway/computer_use/actions.hpp"

#include "core/log.hpp"
#include "core/unicode.hpp"
#include "core/utf8.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <functional>
#include <set>

namespace vellomar::gateway::computer_use {

namespace {

using nlohmann::json;
namespace a = action;

constexpr std::string_view ORCHESTRATOR_TARGET = "vellomar_gateway::computer_use_orchestrator";
constexpr std::string_view CONTROLLER_TARGET = "vellomar_desktop::controller";

// Merges the lambdas given to std::visit into one object whose call operators overload each other,
// so the alternative's type picks the handler. A visit without a generic handler stops compiling
// when the variant gains an alternative it doesn't cover, which points to every form that needs
// extending.
template <class... F>
struct Overload : F... {
    using F::operator()...;
};

// The brackets and the count replace the whole text, so "hello" becomes "[redacted, 5 chars]" and
// nothing of its content survives.
std::string redacted(std::string_view text) { return fmt::format("[redacted, {} chars]", core::utf8::count_chars(text)); }

// Keeps the result on one line and its end unambiguous: quotes and backslashes are escaped, and so
// are control bytes, so a newline inside typed text cannot start a new log line.
std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            default:
                if (u < 0x20 || u == 0x7f) out += fmt::format("\\u{{{:x}}}", u);
                else out += c;
        }
    }
    return out + "\"";
}

template <std::size_t N>
std::string numbers(const std::array<std::uint32_t, N>& c) {
    std::string out = "[";
    for (std::size_t i = 0; i < N; ++i) out += (i ? ", " : "") + std::to_string(c[i]);
    return out + "]";
}

// No brackets and no space, unlike numbers(): {10, 20} gives "10,20". Descriptions that rules are
// matched against are built from this, so a change of spacing changes what those rules match.
std::string xy(const std::array<std::uint32_t, 2>& c) { return fmt::format("{},{}", c[0], c[1]); }

std::string lower(std::string_view text) { return core::unicode::to_lower(text); }

}  // namespace

// MaxActionsExceeded ignores the message; the other two kinds put their prefix before it. The
// return after the switch serves only a value outside the enum.
std::string ComputerUseError::to_string() const {
    switch (kind) {
        case Kind::MaxActionsExceeded: return "Maximum actions exceeded";
        case Kind::Api: return "API error: " + message;
        case Kind::Parse: return "Parse error: " + message;
    }
    return message;
}

std::string action_text(const ComputerAction& act, Reveal reveal) {
    // Redaction comes before quoting, so the marker itself ends up inside the quotes: Type { text:
    // "[redacted, 5 chars]" }. Key names don't go through here and are shown whatever reveal says.
    const auto text_of = [&](const std::string& t) { return debug_quoted(reveal == Reveal::Text ? t : redacted(t)); };
    return std::visit(Overload{
                          [](const a::Screenshot&) { return std::string("Screenshot"); },
                          [](const a::LeftClick& x) { return fmt::format("LeftClick {{ coordinate: {} }}", numbers(x.coordinate)); },
                          [](const a::RightClick& x) { return fmt::format("RightClick {{ coordinate: {} }}", numbers(x.coordinate)); },
                          [](const a::DoubleClick& x) { return fmt::format("DoubleClick {{ coordinate: {} }}", numbers(x.coordinate)); },
                          [&](const a::Type& x) { return fmt::format("Type {{ text: {} }}", text_of(x.text)); },
                          [](const a::Key& x) { return fmt::format("Key {{ text: {} }}", debug_quoted(x.text)); },
                          [](const a::Scroll& x) {
                              return fmt::format("Scroll {{ coordinate: {}, direction: {}, amount: {} }}", numbers(x.coordinate),
                                                 debug_quoted(x.direction), x.amount);
                          },
                          [](const a::MouseMove& x) { return fmt::format("MouseMove {{ coordinate: {} }}", numbers(x.coordinate)); },
                          [](const a::Wait& x) { return fmt::format("Wait {{ duration: {} }}", x.duration); },
                          [](const a::Zoom& x) { return fmt::format("Zoom {{ coordinate: {} }}", numbers(x.coordinate)); },
                      },
                      act);
}

std::string action_words(const ComputerAction& act, Reveal reveal) {
    const auto at = [](const auto& c) { return fmt::format("({}, {})", c[0], c[1]); };
    // Only the four known directions are translated. Any other string is shown as it came, since
    // read_action_json accepts any string as a direction.
    const auto way = [](std::string_view direction) -> std::string {
        if (direction == "up") return "向上";
        if (direction == "down") return "向下";
        if (direction == "left") return "向左";
        if (direction == "right") return "向右";
        return std::string(direction);
    };
    return std::visit(Overload{
                          [](const a::Screenshot&) { return std::string("截圖"); },
                          [&](const a::LeftClick& x) { return "點擊 " + at(x.coordinate); },
                          [&](const a::RightClick& x) { return "右鍵點擊 " + at(x.coordinate); },
                          [&](const a::DoubleClick& x) { return "雙擊 " + at(x.coordinate); },
                          [&](const a::Type& x) { return fmt::format("輸入文字「{}」", reveal == Reveal::Text ? x.text : redacted(x.text)); },
                          [](const a::Key& x) { return fmt::format("按鍵 {}", x.text); },
                          [&](const a::Scroll& x) { return fmt::format("在 {} {}捲動 {} 格", at(x.coordinate), way(x.direction), x.amount); },
                          [&](const a::MouseMove& x) { return "移動滑鼠到 " + at(x.coordinate); },
                          [](const a::Wait& x) { return fmt::format("等待 {} 秒", x.duration); },
                          [&](const a::Zoom& x) { return "放大 " + at(x.coordinate); },
                      },
                      act);
}

// json objects are kept in a sorted map, so the output order comes from the key names and not from
// the order they are listed in below. As in the other forms, only the text of Type obeys reveal.
std::string action_json(const ComputerAction& act, Reveal reveal) {
    const auto point = [](const auto& c) { return json(c); };
    json out = std::visit(Overload{
                              [](const a::Screenshot&) { return json{{"action", "screenshot"}}; },
                              [&](const a::LeftClick& x) { return json{{"action", "left_click"}, {"coordinate", point(x.coordinate)}}; },
                              [&](const a::RightClick& x) { return json{{"action", "right_click"}, {"coordinate", point(x.coordinate)}}; },
                              [&](const a::DoubleClick& x) { return json{{"action", "double_click"}, {"coordinate", point(x.coordinate)}}; },
                              [&](const a::Type& x) {
                                  return json{{"action", "type"}, {"text", reveal == Reveal::Text ? x.text : redacted(x.text)}};
                              },
                              [](const a::Key& x) { return json{{"action", "key"}, {"text", x.text}}; },
                              [&](const a::Scroll& x) {
                                  return json{{"action", "scroll"}, {"amount", x.amount}, {"coordinate", point(x.coordinate)}, {"direction", x.direction}};
                              },
                              [&](const a::MouseMove& x) { return json{{"action", "mouse_move"}, {"coordinate", point(x.coordinate)}}; },
                              [](const a::Wait& x) { return json{{"action", "wait"}, {"duration", x.duration}}; },
                              [&](const a::Zoom& x) { return json{{"action", "zoom"}, {"coordinate", point(x.coordinate)}}; },
                          },
                          act);
    // Compact output on one line. The replace handler matters because dump() would otherwise throw
    // on text that is not valid UTF-8; here the bad bytes become U+FFFD.
    return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace {

// Accepts integers only: 3 passes, while 3.0, "3" and -3 are refused. The second half of the test
// covers a non-negative value stored as a signed integer, which a json built in code can hold.
std::expected<std::uint32_t, std::string> read_u32(const json& v, std::string_view field) {
    if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0))
        return std::unexpected(fmt::format("`{}`: expected a non-negative integer", field));
    // Read at 64 bits first, so that 4294967296 is refused as out of range. Read straight into 32
    // bits, it would wrap to 0 and pass as a valid coordinate.
    const auto n = v.get<std::uint64_t>();
    if (n > 0xffffffffULL) return std::unexpected(fmt::format("`{}`: out of range for u32", field));
    return static_cast<std::uint32_t>(n);
}

// The length must match exactly: a point with three numbers is refused rather than cut short. The
// first bad element ends the read, so no half-filled array is returned.
template <std::size_t N>
std::expected<std::array<std::uint32_t, N>, std::string> read_coordinate(const json& v) {
    if (!v.is_array() || v.size() != N) return std::unexpected(fmt::format("`coordinate`: expected an array of {} integers", N));
    std::array<std::uint32_t, N> out{};
    for (std::size_t i = 0; i < N; ++i) {
        auto n = read_u32(v[i], "coordinate");
        if (!n) return std::unexpected(n.error());
        out[i] = *n;
    }
    return out;
}

}  // namespace

std::expected<ComputerAction, std::string> read_action_json(std::string_view text) {
    // A key given twice is refused: nlohmann would keep only the last.
    int depth = 0;
    // Keys seen directly inside the outermost object. The callback counts depth itself, and a key
    // at depth 1 can only belong to that object; repeats inside nested objects are not tracked.
    std::set<std::string> top_keys;
    bool repeated = false;
    auto watch = [&](int, json::parse_event_t event, json& parsed) {
        using E = json::parse_event_t;
        if (event == E::object_start || event == E::array_start) ++depth;
        else if (event == E::object_end || event == E::array_end) --depth;
        else if (event == E::key && depth == 1 && !top_keys.insert(parsed.get<std::string>()).second) repeated = true;
        // Returning true keeps the value in the document; the callback only observes. The repeat
        // is noted in a flag and reported after parsing, so malformed text is still reported as
        // invalid JSON first.
        return true;
    };
    auto doc = json::parse(text, watch, false);
    if (doc.is_discarded()) return std::unexpected(std::string("invalid JSON"));
    // For example {"action":"wait","duration":1,"duration":9} stops here instead of quietly
    // waiting 9 seconds.
    if (repeated) return std::unexpected(std::string("duplicate field"));
    if (!doc.is_object()) return std::unexpected(std::string("expected an object"));
    auto kind = doc.find("action");
    if (kind == doc.end()) return std::unexpected(std::string("missing field `action`"));
    // An action that isn't a string becomes an empty name, which matches no branch and ends in the
    // unknown variant error at the bottom.
    const std::string name = kind->is_string() ? kind->get<std::string>() : std::string();
    // The pointer refers into doc, so it holds only while doc lives and stays unchanged. Both are
    // true until this function returns. Keys that no branch asks for are ignored.
    const auto field = [&](const char* key) -> std::expected<const json*, std::string> {
        auto it = doc.find(key);
        if (it == doc.end()) return std::unexpected(fmt::format("missing field `{}`", key));
        return &*it;
    };
    const auto text_field = [&](const char* key) -> std::expected<std::string, std::string> {
        auto f = field(key);
        if (!f) return std::unexpected(f.error());
        if (!(*f)->is_string()) return std::unexpected(fmt::format("`{}`: expected a string", key));
        return (*f)->get<std::string>();
    };
    const auto point = [&]() -> std::expected<std::array<std::uint32_t, 2>, std::string> {
        auto f = field("coordinate");
        if (!f) return std::unexpected(f.error());
        return read_coordinate<2>(**f);
    };
// Declares var in the surrounding scope and leaves the whole function on error. It expands to two
// statements, so it needs a braced block around it and a fresh name for each use within that
// block.
#define VELLOMAR_TRY(var, expr) \
    auto var = (expr);          \
    if (!var) return std::unexpected(var.error())
    if (name == "screenshot") return a::Screenshot{};
    if (name == "left_click" || name == "right_click" || name == "double_click" || name == "mouse_move") {
        VELLOMAR_TRY(c, point());
        if (name == "left_click") return a::LeftClick{*c};
        if (name == "right_click") return a::RightClick{*c};
        if (name == "double_click") return a::DoubleClick{*c};
        return a::MouseMove{*c};
    }
    if (name == "type" || name == "key") {
        VELLOMAR_TRY(t, text_field("text"));
        if (name == "type") return a::Type{std::move(*t)};
        return a::Key{std::move(*t)};
    }
    if (name == "scroll") {
        // Fields are read in this order and the first failure wins, so a scroll that lacks both
        // coordinate and amount is reported as missing `coordinate`.
        VELLOMAR_TRY(c, point());
        VELLOMAR_TRY(d, text_field("direction"));
        VELLOMAR_TRY(f, field("amount"));
        VELLOMAR_TRY(n, read_u32(**f, "amount"));
        return a::Scroll{*c, std::move(*d), *n};
    }
    if (name == "wait") {
        VELLOMAR_TRY(f, field("duration"));
        VELLOMAR_TRY(n, read_u32(**f, "duration"));
        return a::Wait{*n};
    }
    if (name == "zoom") {
        // Goes around point(), which insists on two numbers: a zoom names a rectangle by two
        // corners, x0, y0, x1, y1.
        VELLOMAR_TRY(f, field("coordinate"));
        VELLOMAR_TRY(c, read_coordinate<4>(**f));
        return a::Zoom{*c};
    }
#undef VELLOMAR_TRY
    return std::unexpected(fmt::format(
        "unknown variant `{}`, expected one of `screenshot`, `left_click`, `right_click`, `double_click`, `type`, `key`, "
        "`scroll`, `mouse_move`, `wait`, `zoom`",
        name));
}

std::string action_description(const ComputerAction& act) {
    return std::visit(Overload{
                          [](const a::Screenshot&) { return std::string("screenshot capture"); },
                          [](const a::LeftClick& x) { return "left click at " + xy(x.coordinate); },
                          [](const a::RightClick& x) { return "right click at " + xy(x.coordinate); },
                          [](const a::DoubleClick& x) { return "double click at " + xy(x.coordinate); },
                          [](const a::Type& x) { return "type text input: " + lower(x.text); },
                          [](const a::Key& x) { return "key press: " + lower(x.text); },
                          [](const a::Scroll& x) {
                              return fmt::format("scroll {} {} at {}", x.direction, x.amount, xy(x.coordinate));
                          },
                          [](const a::MouseMove& x) { return "mouse move to " + xy(x.coordinate); },
                          [](const a::Wait& x) { return fmt::format("wait {} seconds", x.duration); },
                          [](const a::Zoom&) { return std::string("zoom"); },
                      },
                      act);
}

bool is_valid_key_string(std::string_view key) {
    // The length is counted in bytes. A leading dash is refused because a command line could take
    // such a word for an option.
    if (key.empty() || key.size() > 64 || key.front() == '-') return false;
    for (char c : key) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

namespace {

// Adds at 64 bits because two large 32-bit coordinates can overflow their sum; the halved result
// fits 32 bits again. Division rounds down: the rectangle {100, 50, 301, 150} has its centre at
// 401 / 2 = 200 and 200 / 2 = 100.
std::array<std::uint32_t, 2> zoom_centre(const a::Zoom& x) {
    return {static_cast<std::uint32_t>((std::uint64_t{x.coordinate[0]} + x.coordinate[2]) / 2),
            static_cast<std::uint32_t>((std::uint64_t{x.coordinate[1]} + x.coordinate[3]) / 2)};
}

// --sync makes xdotool wait until the pointer has moved, so a click that follows lands on the
// target and not on the old spot.
std::vector<std::string> move_words(const std::array<std::uint32_t, 2>& c) {
    return {"mousemove", "--sync", std::to_string(c[0]), std::to_string(c[1])};
}

// The container's xdotool words after the program name; `key` is the already-checked key
// argument.
std::vector<std::string> xdotool_words(const ComputerAction& act, bool move, const std::function<std::string(std::string_view)>& key) {
    // Puts the optional move in front of the action's own words. xdotool runs chained commands in
    // order, so a left click at {10, 20} becomes "mousemove --sync 10 20 click 1", or just "click
    // 1" without the move.
    const auto then = [move](const std::array<std::uint32_t, 2>& c, std::initializer_list<std::string> more) {
        std::vector<std::string> v;
        if (move) v = move_words(c);
        v.insert(v.end(), more);
        return v;
    };
    // An empty list means there is nothing for xdotool to do. The "--" before text and keys ends
    // option parsing, so typed text such as "-n" is typed and not read as a flag. Buttons follow X
    // numbering: 1 is left and 3 is right.
    return std::visit(Overload{
                          [](const a::Screenshot&) { return std::vector<std::string>{}; },
                          [](const a::Wait&) { return std::vector<std::string>{}; },
                          [&](const a::LeftClick& x) { return then(x.coordinate, {"click", "1"}); },
                          [&](const a::RightClick& x) { return then(x.coordinate, {"click", "3"}); },
                          [&](const a::DoubleClick& x) { return then(x.coordinate, {"click", "--repeat", "2", "1"}); },
                          [](const a::Type& x) { return std::vector<std::string>{"type", "--clearmodifiers", "--", x.text}; },
                          [&](const a::Key& x) { return std::vector<std::string>{"key", "--clearmodifiers", "--", key(x.text)}; },
                          [&](const a::Scroll& x) {
                              return then(x.coordinate, {"click", "--repeat", std::to_string(x.amount), x.direction == "up" ? "4" : "5"});
                          },
                          [&](const a::MouseMove& x) { return then(x.coordinate, {}); },
                          [&](const a::Zoom& x) { return then(zoom_centre(x), {"key", "--", key("ctrl+plus")}); },
                      },
                      act);
}

// Gives the place where a pointer sent to v comes to rest: 2000 on a screen 1920 wide ends at
// 1919. A size of 0 stands for an unknown screen and leaves v as it is; without that case the
// limit would be -1.
std::int64_t clamp_to(std::uint32_t v, std::uint32_t size) {
    return size == 0 ? std::int64_t{v} : std::min<std::int64_t>(v, std::int64_t{size} - 1);
}

}  // namespace

// The generic handler at the end takes Screenshot, Type, Key and Wait. It would also accept a new
// alternative without a compile error, so a new action that has a coordinate must be given its own
// handler here by hand.
std::optional<std::array<std::uint32_t, 2>> pointer_target(const ComputerAction& act) {
    using Point = std::optional<std::array<std::uint32_t, 2>>;
    return std::visit(Overload{
                          [](const a::LeftClick& x) -> Point { return x.coordinate; },
                          [](const a::RightClick& x) -> Point { return x.coordinate; },
                          [](const a::DoubleClick& x) -> Point { return x.coordinate; },
                          [](const a::Scroll& x) -> Point { return x.coordinate; },
                          [](const a::MouseMove& x) -> Point { return x.coordinate; },
                          [](const a::Zoom& x) -> Point { return zoom_centre(x); },
                          [](const auto&) -> Point { return std::nullopt; },
                      },
                      act);
}

bool pointer_already_at(const PointerPosition& pointer, const std::array<std::uint32_t, 2>& target) {
    // Both sides are compared as signed 64-bit values, since a pointer position can be read as
    // negative. A pointer at x 1919 on a 1920-wide screen counts as already at target x 2000.
    return clamp_to(target[0], pointer.screen_width) == pointer.x && clamp_to(target[1], pointer.screen_height) == pointer.y;
}

// Lines may come in any order, and lines without "=" or without a whole number after it are
// skipped. The last valid X and Y win, and both are needed for a result.
std::optional<PointerPosition> read_shell_location(std::string_view text) {
    std::optional<std::int64_t> x, y;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        const auto line = core::utf8::trim(text.substr(0, nl));
        // Cuts off the line just read together with its newline, or everything when no newline is
        // left, which is what ends the loop.
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        const auto name = line.substr(0, eq), value = line.substr(eq + 1);
        std::int64_t n = 0;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
        // The number must fill the value to its end, so "X=12" counts and "X=12px" is skipped.
        if (ec != std::errc{} || end != value.data() + value.size()) continue;
        if (name == "X") x = n;
        if (name == "Y") y = n;
    }
    if (!x || !y) return std::nullopt;
    // The text read here gives no screen size, so both sizes are 0. Until they are filled in,
    // pointer_already_at compares targets without clamping them.
    return PointerPosition{*x, *y, 0, 0};
}

std::vector<std::string> action_to_docker_args(const ComputerAction& act, std::string_view container, bool move) {
    std::vector<std::string> out{"exec", std::string(container)};
    // A key string that fails the check doesn't stop the action: Escape is pressed in its place
    // and a warning is logged. "a b" takes this way because of its space.
    const auto checked = [](std::string_view k) {
        if (is_valid_key_string(k)) return std::string(k);
        log::emit(log::Level::Warn, ORCHESTRATOR_TARGET, "Invalid xdotool key string, sanitizing", {{"key", std::string(k)}});
        return std::string("Escape");
    };
    auto words = xdotool_words(act, move, checked);
    // Leaves the program name out as well, so a result of just two words tells the caller that
    // there is nothing to run.
    if (words.empty()) return out;
    out.emplace_back("xdotool");
    out.insert(out.end(), std::make_move_iterator(words.begin()), std::make_move_iterator(words.end()));
    return out;
}

// Case is dropped first, so "CTRL" and "ctrl" give the same keysym and "A" gives "a". Single
// characters are tried before the named keys, then the function keys; an empty name falls through
// to the warning.
std::optional<std::string> parse_key_name(std::string_view raw) {
    const auto name = core::utf8::ascii_lower(raw);
    // "plus" needs a name of its own here because native_key_combination splits on the "+"
    // character and never passes it on as a key.
    static const std::vector<std::pair<std::string_view, std::string_view>> NAMED = {
        {"up", "Up"},           {"down", "Down"},         {"left", "Left"},         {"right", "Right"},
        {"alt", "Alt_L"},       {"option", "Alt_L"},      {"cmd", "Super_L"},       {"command", "Super_L"},
        {"meta", "Super_L"},    {"super", "Super_L"},     {"ctrl", "Control_L"},    {"control", "Control_L"},
        {"shift", "Shift_L"},   {"tab", "Tab"},           {"esc", "Escape"},        {"escape", "Escape"},
        {"enter", "Return"},    {"return", "Return"},     {"space", "space"},       {"backspace", "BackSpace"},
        {"delete", "Delete"},   {"home", "Home"},         {"end", "End"},           {"pageup", "Prior"},
        {"pagedown", "Next"},   {"plus", "plus"}};
    // Printable characters whose keysym is a name rather than the character itself.
    static const std::vector<std::pair<char, std::string_view>> PUNCTUATION = {
        {' ', "space"},      {'!', "exclam"},     {'"', "quotedbl"},   {'#', "numbersign"}, {'$', "dollar"},
        {'%', "percent"},    {'&', "ampersand"},  {'\'', "apostrophe"}, {'(', "parenleft"}, {')', "parenright"},
        {'*', "asterisk"},   {'+', "plus"},       {',', "comma"},      {'-', "minus"},      {'.', "period"},
        {'/', "slash"},      {':', "colon"},      {';', "semicolon"},  {'<', "less"},       {'=', "equal"},
        {'>', "greater"},    {'?', "question"},   {'@', "at"},         {'[', "bracketleft"}, {'\\', "backslash"},
        {']', "bracketright"}, {'^', "asciicircum"}, {'_', "underscore"}, {'`', "grave"},   {'{', "braceleft"},
        {'|', "bar"},        {'}', "braceright"}, {'~', "asciitilde"}};
    if (name.size() == 1) {
        const char c = name[0];
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return name;
        for (const auto& [ch, sym] : PUNCTUATION)
            if (ch == c) return std::string(sym);
    }
    for (const auto& [n, sym] : NAMED)
        if (n == name) return std::string(sym);
    if (name.size() >= 2 && name[0] == 'f') {
        const auto rest = std::string_view(name).substr(1);
        int n = 0;
        bool digits = rest.size() <= 2;
        for (char c : rest) {
            digits = digits && c >= '0' && c <= '9';
            n = n * 10 + (c - '0');
        }
        // Accepts f1 to f12 only: "f5" gives "F5", while "f13" is out of range, "f05" has a
        // leading zero and "f123" is too long. The number counts only if every character was a
        // digit. A lone "f" never gets here, as it was returned as a letter above.
        if (digits && rest[0] != '0' && n >= 1 && n <= 12) return fmt::format("F{}", n);
    }
    log::emit(log::Level::Warn, CONTROLLER_TARGET, "Unknown key name, skipping", {{"key", name}});
    return std::nullopt;
}

// Splits on "+", trims each part and joins the keysyms found, so "ctrl + shift+t" gives
// "Control_L+Shift_L+t". An unknown part drops out without its separator: "foo+a" gives "a".
std::string native_key_combination(std::string_view text) {
    std::string out;
    std::size_t start = 0;
    while (true) {
        const auto plus = text.find('+', start);
        const auto part = core::utf8::trim(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
        if (auto sym = parse_key_name(part)) out += (out.empty() ? "" : "+") + *sym;
        // Tested after the part is handled, so the piece behind the last "+" is still read, and
        // text without any "+" counts as one part.
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
    return out;
}

std::vector<NativeStep> native_steps(const ComputerAction& act, bool move) {
    using Steps = std::vector<NativeStep>;
    // Unlike the container form, the move is a step of its own, so its failure can be told apart
    // from that of the click. Callers must run the steps in order, because a click acts wherever
    // the pointer is at that moment.
    const auto moved = [move](const std::array<std::uint32_t, 2>& c, Steps more) {
        Steps steps;
        if (move) steps.push_back({"mouse_move", move_words(c)});
        steps.insert(steps.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
        return steps;
    };
    const auto key = [](std::string combination) {
        // With no key left there must be no step at all, since xdotool would be started without a
        // key to press.
        if (combination.empty()) return Steps{};
        return Steps{{"", {"key", "--clearmodifiers", "--", std::move(combination)}}};
    };
    return std::visit(Overload{
                          [](const a::Screenshot&) { return Steps{}; },
                          [](const a::Wait&) { return Steps{}; },
                          [&](const a::LeftClick& x) { return moved(x.coordinate, {{"click", {"click", "1"}}}); },
                          [&](const a::RightClick& x) { return moved(x.coordinate, {{"click", {"click", "3"}}}); },
                          // Two clicks with nothing between them; each reports its own failure.
                          [&](const a::DoubleClick& x) { return moved(x.coordinate, {{"click1", {"click", "1"}}, {"click2", {"click", "1"}}}); },
                          [](const a::Type& x) { return Steps{{"type", {"type", "--clearmodifiers", "--", x.text}}}; },
                          [&](const a::Key& x) { return key(native_key_combination(x.text)); },
                          [&](const a::Scroll& x) {
                              return moved(x.coordinate, {{"scroll", {"click", "--repeat", std::to_string(x.amount), x.direction == "up" ? "4" : "5"}}});
                          },
                          [&](const a::MouseMove& x) { return moved(x.coordinate, {}); },
                          [&](const a::Zoom& x) {
                              // The move keeps its "mouse_move" prefix, so its failure is
                              // reported, whereas the key step has an empty one and its failure is
                              // ignored. The combination is already in keysym form, the same as
                              // native_key_combination gives for "ctrl+plus".
                              auto steps = moved(zoom_centre(x), {});
                              steps.push_back({"", {"key", "--", "Control_L+plus"}});
                              return steps;
                          },
                      },
                      act);
}

}  // namespace vellomar::gateway::computer_use
