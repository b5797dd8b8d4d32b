/*
 * Grades one computer-use action by testing rules from the most severe grade down, and recognises
 * a chat message that is nothing but a stop phrase. assess_risk works only from its two arguments,
 * so the window, its class and its process have to be looked up before the call.
 * process_holds_terminal_master gives the three-way answer that `runs_terminal` has room for: yes,
 * no or unknown. Window titles, classes and model text are lower-cased before matching, so the
 * words in the tables must be lower case too.
 */
#include "gateway/prompt/risk_detector.hpp"

#include "core/unicode.hpp"
#include "core/utf8.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <filesystem>

namespace vellomar::gateway::prompt {

namespace {

// Searched for anywhere in a lower-cased title, so "bash" also matches "user - bash - 80x24".
constexpr std::array<std::string_view, 7> TERMINAL_TITLES = {"terminal", "iterm", "bash", "zsh",
                                                             "console",  "powershell", "cmd.exe"};
// Terminal emulators by WM_CLASS, whose titles ("root@vm: ~") need name no terminal word:
// classes holding "term" (xterm, gnome-terminal, xfce4-terminal, wezterm, ...) or "console"
// (GNOME Console), and these.
constexpr std::array<std::string_view, 20> TERMINAL_CLASSES = {
    "konsole", "kitty",  "alacritty", "rxvt",    "urxvt",   "tilix",  "foot",  "footclient", "sakura",  "guake",
    "yakuake", "kgx",    "ghostty",   "contour", "blackbox", "ptyxis", "tabby", "hyper",      "termite", "st-256color"};
constexpr std::array<std::string_view, 4> SETTINGS_TITLES = {"system preferences", "system settings", "control panel",
                                                             "設定"};
// Compared with the whole message after trimming and lower-casing, so an entry with a capital
// letter or outer blanks could not match.
constexpr std::array<std::string_view, 13> EMERGENCY_STOP_PHRASES = {
    "stop", "halt", "quit", "abort", "cancel", "停", "停止", "別動", "不要繼續", "不要做了", "やめて", "止めて", "ストップ"};
// Blocked entries this short match too much ordinary model text to be a signal there.
constexpr std::size_t MIN_BLOCKED_TEXT_BYTES = 4;

bool contains(std::string_view haystack, std::string_view needle) { return haystack.find(needle) != std::string_view::npos; }

template <std::size_t N>
bool contains_any(std::string_view haystack, const std::array<std::string_view, N>& needles) {
    return std::ranges::any_of(needles, [&](std::string_view n) { return contains(haystack, n); });
}

std::string lower(std::string_view text) { return core::unicode::to_lower(text); }

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Two independent tests: the number of digits anywhere in the text, then a short text made of
// digits alone.
bool looks_like_card_or_pin(std::string_view text) {
    // Separators are ignored by counting digits only: "1234 5678 9012 3456" has 16 and matches, a
    // text with 12 or 20 does not.
    const auto digits = std::ranges::count_if(text, is_ascii_digit);
    if (digits >= 13 && digits <= 19) return true;
    // " 1234 " matches once trimmed; "12345" and "12a4" do not.
    const auto trimmed = core::utf8::trim(text);
    return (trimmed.size() == 3 || trimmed.size() == 4) && std::ranges::all_of(trimmed, is_ascii_digit);
}

bool is_terminal_class(const std::optional<std::string>& window_class) {
    if (!window_class) return false;
    const auto lowered = lower(*window_class);
    // A view into `lowered`, which has to stay alive and unchanged while the words are taken off
    // the front.
    std::string_view rest = lowered;
    // Instance and class, each a word of its own.
    while (!rest.empty()) {
        const auto blank = rest.find(' ');
        const auto word = rest.substr(0, blank);
        // Without a further blank the word is all that remains, and the whole rest is dropped so
        // that the loop ends.
        rest.remove_prefix(blank == std::string_view::npos ? rest.size() : blank + 1);
        if (word.empty()) continue;
        // "st" has to be the entire word, since as a substring it would match many unrelated
        // classes, "steam" among them.
        if (contains(word, "term") || contains(word, "console") || word == "st") return true;
        if (std::ranges::find(TERMINAL_CLASSES, word) != TERMINAL_CLASSES.end()) return true;
    }
    return false;
}

bool is_risky_key(std::string_view combination) {
    const auto combo = lower(combination);
    // Substring tests, so modifiers may come in any order and beside others: "shift+ctrl+delete"
    // matches as well.
    if (contains(combo, "delete") && (contains(combo, "ctrl") || contains(combo, "super"))) return true;
    if (contains(combo, "ctrl+shift+delete")) return true;
    // Compared as a whole, because a search for "super+l" would also hit "super+left".
    return combo == "super+l" || combo == "ctrl+alt+delete" || combo == "ctrl+alt+t";
}

}  // namespace

std::string_view as_str(ActionRisk risk) {
    switch (risk) {
        case ActionRisk::Low: return "Low";
        case ActionRisk::Medium: return "Medium";
        case ActionRisk::High: return "High";
        case ActionRisk::Critical: return "Critical";
    }
    // Reached only by a value outside the enumerators; the switch has no default, so a compiler
    // can warn when a new one is not handled.
    return "Low";
}

// The order of the checks is the contract: the first rule that returns also supplies the text
// shown for it, so moving one can change both grade and explanation. Critical rules come first,
// then High, then Medium.
RiskAssessment assess_risk(const ActionContext& context, const RiskPolicy& policy) {
    auto verdict = [](ActionRisk risk, std::string rule) { return RiskAssessment{risk, std::move(rule)}; };
    std::optional<std::string> title;
    if (context.window_title) title = lower(*context.window_title);
    const bool terminals_blocked = std::ranges::find(policy.blocked_actions, std::string_view("terminal")) != policy.blocked_actions.end();
    // Keys count as typing: a Return runs what was typed before.
    const bool typing = std::holds_alternative<TypeAction>(context.action) || std::holds_alternative<KeyAction>(context.action);
    // On the host's own screen a terminal reaches the whole machine: nothing is done in one. The
    // container's desktop is the sandbox, and its terminal is often its only window: looking and
    // clicking act there, and typing (what runs commands) waits for a yes in the chat.
    auto in_terminal = [&](std::string rule) {
        if (context.host_display) return verdict(ActionRisk::Critical, std::move(rule));
        // A Low result is still stored in `terminal`, but neither return below acts on it, so the
        // remaining rules go on to judge the click or look.
        if (!typing) return RiskAssessment{};
        auto asked = verdict(ActionRisk::High, rule + ", typing into it asks first");
        // Set only for this case; the other verdicts leave it false.
        asked.always_ask = true;
        return asked;
    };
    std::optional<RiskAssessment> terminal;
    // The class is consulted only when the process could not be read. A known "no" rules the class
    // out, though the title is still compared: with `runs_terminal` false, class "xterm" and title
    // "notes", `terminal` stays empty.
    if (terminals_blocked) {
        // What the process is decides where it can be read; the names are for the rest.
        if (context.runs_terminal.value_or(false))
            terminal = in_terminal("blocked_actions \"terminal\": the window's program runs a terminal");
        else if (!context.runs_terminal && is_terminal_class(context.window_class))
            terminal = in_terminal(fmt::format("blocked_actions \"terminal\": the window is a terminal ({})", *context.window_class));
        else if (title && contains_any(*title, TERMINAL_TITLES))
            terminal = in_terminal(fmt::format("blocked_actions \"terminal\": the window title \"{}\"", *context.window_title));
        // Only Critical returns here. A High terminal verdict waits until the blocked titles and
        // model text have been checked, since those may still raise the action to Critical.
        if (terminal && terminal->risk == ActionRisk::Critical) return *terminal;
    }
    if (title) {
        for (const auto& entry : policy.blocked_actions) {
            // Decided above. Matching the word here would make the container's own terminal
            // Critical instead of asking.
            if (entry == "terminal") continue;
            // "system_preferences" stands for a group of titles; other entries are searched for
            // literally, without regard to case.
            const bool matched = entry == "system_preferences" ? contains_any(*title, SETTINGS_TITLES) : contains(*title, lower(entry));
            if (matched)
                return verdict(ActionRisk::Critical, fmt::format("blocked_actions \"{}\": the window title \"{}\"", entry, *context.window_title));
        }
    }
    // The entry's length is measured in bytes, not characters: "rm" has 2 and is passed over,
    // while "設定" has 6 and is searched for.
    if (context.model_text) {
        const auto text = lower(*context.model_text);
        for (const auto& entry : policy.blocked_actions)
            // The container desktop's terminal is judged by its window above, not by the word.
            if (entry.size() >= MIN_BLOCKED_TEXT_BYTES && !(entry == "terminal" && !context.host_display) && contains(text, lower(entry)))
                return verdict(ActionRisk::Critical, fmt::format("blocked_actions \"{}\": named in the model's text", entry));
    }
    // No Critical rule applied, so the terminal verdict held back above now counts. It comes ahead
    // of the other High rules, whose verdicts would not carry `always_ask`.
    if (terminal && terminal->risk == ActionRisk::High) return *terminal;
    if (context.sensitive_context) return verdict(ActionRisk::High, "a sensitive context");
    if (const auto* typed = std::get_if<TypeAction>(&context.action); typed && looks_like_card_or_pin(typed->text))
        return verdict(ActionRisk::High, "typed text that looks like a card number or PIN");
    // An empty title names nothing and counts as missing, but a window class alone is enough to
    // name the window.
    const bool unnamed = (!title || title->empty()) && !context.window_class;
    if (context.host_display && terminals_blocked && typing && unnamed)
        return verdict(ActionRisk::High, "blocked_actions \"terminal\": typing into a window that cannot be named");
    if (title && !policy.allowed_apps.empty()) {
        // One entry found in the title is enough: "Firefox" allows "news - mozilla firefox". A
        // title that is present but empty contains no app name and is graded High.
        const bool allowed = std::ranges::any_of(policy.allowed_apps, [&](const std::string& app) { return contains(*title, lower(app)); });
        if (!allowed) return verdict(ActionRisk::High, "allowed_apps: the window is none of them");
    }
    if (const auto* key = std::get_if<KeyAction>(&context.action); key && is_risky_key(key->combination))
        return verdict(ActionRisk::Medium, "a risky key combination");
    return verdict(ActionRisk::Low, {});
}


// Terminal emulators keep the master side of a pseudo-terminal open, so the links under
// /proc/<pid>/fd reveal one whatever its name. An empty result means unknown and must not be read
// as no, because assess_risk falls back to the window class only for unknown.
std::optional<bool> process_holds_terminal_master(long pid) {
    if (pid <= 0) return std::nullopt;
    std::error_code ec;
    const auto fds = std::filesystem::path("/proc") / std::to_string(pid) / "fd";
    std::filesystem::directory_iterator it(fds, ec);
    if (ec) return std::nullopt;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) return std::nullopt;
        // Kept apart from `ec`: a descriptor can be closed between listing and reading, and that
        // should skip one entry, not end the scan.
        std::error_code read_ec;
        const auto target = std::filesystem::read_symlink(it->path(), read_ec);
        if (read_ec) continue;
        // The link's text is compared without following it; both are paths under which Linux
        // offers the master device.
        if (target == "/dev/ptmx" || target == "/dev/pts/ptmx") return true;
    }
    return false;
}

bool is_emergency_stop(std::string_view message) {
    // "  STOP " becomes "stop" and matches; "please stop" stays a longer text and does not.
    const auto normalised = lower(core::utf8::trim(message));
    return std::ranges::find(EMERGENCY_STOP_PHRASES, std::string_view(normalised)) != EMERGENCY_STOP_PHRASES.end();
}

}  // namespace vellomar::gateway::prompt
