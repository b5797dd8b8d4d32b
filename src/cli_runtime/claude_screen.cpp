#include "cli_runtime/claude_screen.hpp"

#include "core/utf8.hpp"

#include <cstdint>
#include <string_view>

namespace vellomar::cli_runtime {

namespace {

constexpr std::string_view SELECTED = "\xE2\x9D\xAF";  // ❯, the interface's selection and prompt mark
constexpr std::string_view RULE = "\xE2\x94\x80";      // ─
constexpr std::string_view TRUST_YES = "Yes, I trust this folder";
constexpr std::string_view END_KEY = "\x1b[F";  // selects a list's last option, and stays there
constexpr std::size_t MIN_RULE_CELLS = 20;

bool is_rule(std::string_view row) {
    row = core::utf8::trim(row);
    std::size_t cells = 0;
    while (row.starts_with(RULE)) {
        row.remove_prefix(RULE.size());
        ++cells;
    }
    return row.empty() && cells >= MIN_RULE_CELLS;
}

bool contains_lower(std::string_view row, std::string_view needle) {
    return core::utf8::ascii_lower(row).find(needle) != std::string::npos;
}

// The footers of the interface's dialogs ("enter to confirm · esc to cancel", a permission
// prompt's "… · esc to cancel"); first-run screens end in "press enter to continue".
bool is_dialog_footer(std::string_view row) {
    for (std::string_view f : {"esc to cancel", "enter to confirm", "enter to continue", "esc to go back"})
        if (contains_lower(row, f)) return true;
    return false;
}

// The input box: the prompt mark on the row right below a full-width rule; its first row.
std::optional<std::size_t> input_box_row(const std::vector<std::string>& rows) {
    for (std::size_t i = 1; i < rows.size(); ++i)
        if (core::utf8::trim(rows[i]).starts_with(SELECTED) && is_rule(rows[i - 1])) return i;
    return std::nullopt;
}

bool input_box_drawn(const std::vector<std::string>& rows) { return input_box_row(rows).has_value(); }

// A tool's permission prompt; every other dialog is a question of the program's set-up, answered
// once (an API key to use, a project's MCP server), as its first-run screens are.
bool is_permission_title(std::string_view title) {
    return contains_lower(title, "permission") || contains_lower(title, "auto mode") || contains_lower(title, "do you want to");
}

// The screens that end the program before any dialog: it said why in its own words.
std::optional<std::string> exit_notice(const std::vector<std::string>& rows) {
    for (const auto& row : rows)
        for (std::string_view n : {"Unable to connect to Anthropic services", "Claude Code didn't start"})
            if (row.find(n) != std::string::npos) return std::string(core::utf8::trim(row));
    return std::nullopt;
}

std::string dialog_title(const std::vector<std::string>& rows, std::size_t footer) {
    std::size_t from = 0;
    for (std::size_t i = footer; i-- > 0;)
        if (is_rule(rows[i])) {
            from = i + 1;
            break;
        }
    for (std::size_t i = from; i < footer; ++i)
        if (auto t = core::utf8::trim(rows[i]); !t.empty()) return std::string(t);
    return std::string(core::utf8::trim(rows[footer]));
}

}  // namespace

// The input box first: with it drawn, dialog words on screen are the conversation's own text.
ClaudeScreen read_claude_screen(const std::vector<std::string>& rows) {
    if (input_box_drawn(rows)) return {ClaudeScreen::Kind::Ready, {}};
    for (const auto& row : rows)
        if (row.find(TRUST_YES) != std::string::npos) return {ClaudeScreen::Kind::TrustDialog, "Trust this folder?"};
    for (std::size_t i = rows.size(); i-- > 0;)
        if (is_dialog_footer(rows[i])) {
            auto title = dialog_title(rows, i);
            const bool asks_permission = is_permission_title(title);
            return {asks_permission ? ClaudeScreen::Kind::Dialog : ClaudeScreen::Kind::FirstRun, std::move(title)};
        }
    if (auto notice = exit_notice(rows)) return {ClaudeScreen::Kind::FirstRun, *notice};
    return {};
}

bool turn_under_way(const std::vector<std::string>& rows) {
    for (const auto& row : rows)
        if (contains_lower(row, "esc to interrupt")) return true;
    return false;
}

std::optional<std::chrono::milliseconds> api_retry_report(const std::vector<std::string>& rows) {
    constexpr std::string_view REPORT = "api error · retrying in ";
    for (const auto& row : rows) {
        const auto lower = core::utf8::ascii_lower(row);
        const auto at = lower.find(REPORT);
        if (at == std::string::npos) continue;
        // "33s", "1m 5s": numbers with their units, up to the next separator.
        std::string_view rest = std::string_view(lower).substr(at + REPORT.size());
        std::chrono::milliseconds wait{0};
        bool any = false;
        while (!rest.empty() && rest.front() >= '0' && rest.front() <= '9') {
            std::int64_t n = 0;
            while (!rest.empty() && rest.front() >= '0' && rest.front() <= '9' && n < 1'000'000) {
                n = n * 10 + (rest.front() - '0');
                rest.remove_prefix(1);
            }
            if (rest.empty()) break;
            const char unit = rest.front();
            rest.remove_prefix(1);
            if (unit == 'h') wait += std::chrono::hours(n);
            else if (unit == 'm') wait += std::chrono::minutes(n);
            else if (unit == 's') wait += std::chrono::seconds(n);
            else break;
            any = true;
            if (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        }
        // Only the first attempt's: a later one's wait is the program's own growing back-off.
        if (any && rest.find("attempt 1/") != std::string_view::npos) return wait;
    }
    return std::nullopt;
}

std::optional<std::string> input_box_text(const std::vector<std::string>& rows) {
    const auto first = input_box_row(rows);
    if (!first) return std::nullopt;
    std::string text;
    for (std::size_t i = *first; i < rows.size() && !is_rule(rows[i]); ++i) {
        auto row = core::utf8::trim(rows[i]);
        if (i == *first) row = core::utf8::trim(row.substr(SELECTED.size()));
        if (row.empty()) continue;
        if (!text.empty()) text += '\n';
        text += row;
    }
    return text;
}

std::optional<TrustDialogKeys> trust_dialog_keys(const std::vector<std::string>& rows) {
    std::optional<std::size_t> yes, selected;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto row = core::utf8::trim(rows[i]);
        if (row.find(TRUST_YES) != std::string_view::npos) yes = i;
        if (row.starts_with(SELECTED)) selected = i;
    }
    if (!yes || !selected) return std::nullopt;
    const bool yes_selected = *selected == *yes;
    std::size_t next = *yes + 1;
    while (next < rows.size() && core::utf8::trim(rows[next]).empty()) ++next;
    // Nothing below the options yet: the dialog is still being drawn.
    if (next == rows.size()) return std::nullopt;
    if (is_dialog_footer(rows[next])) return TrustDialogKeys{std::string(END_KEY) + "\r", true, yes_selected};
    if (yes_selected) return TrustDialogKeys{"\r", false, true};
    std::string keys;
    const bool down = *selected < *yes;
    for (std::size_t n = down ? *yes - *selected : *selected - *yes; n > 0; --n) keys += down ? "\x1b[B" : "\x1b[A";
    return TrustDialogKeys{std::move(keys), false, false};
}

std::string dialog_advice(const ClaudeScreen& seen) {
    if (seen.kind == ClaudeScreen::Kind::Dialog)
        return "the agent's session asked for permission to use a tool, which nobody can grant in a pooled session: "
               "allow the tool under permissions.allow in the agent's .claude/settings.local.json, or set [runtime] "
               "pty_pool_enabled = false so the agent answers in print mode";
    return "run `claude` once in a terminal, as the user the gateway runs as and in the agent's folder, to finish its "
           "first-run set-up";
}

}  // namespace vellomar::cli_runtime
