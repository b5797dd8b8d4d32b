#include "security/safety_word.hpp"

#include "security/utf8.hpp"

#include <fmt/core.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace vellomar::security::safety_word {

namespace {

bool is_white(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE) != 0; }

std::string_view trim_unicode_white(std::string_view s) {
    std::size_t start = 0;
    while (start < s.size()) {
        std::size_t next = start;
        if (!is_white(utf8::next(s, next))) break;
        start = next;
    }
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    auto end = static_cast<std::int32_t>(s.size());
    while (end > static_cast<std::int32_t>(start)) {
        std::int32_t prev = end;
        UChar32 c;
        U8_PREV(p, static_cast<std::int32_t>(start), prev, c);
        if (c < 0 || !is_white(static_cast<char32_t>(c))) break;
        end = prev;
    }
    return s.substr(start, static_cast<std::size_t>(end) - start);
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

}  // namespace

std::optional<SafetyAction> check(std::string_view message, const SafetyWordsConfig& config) {
    const auto text = trim_unicode_white(message);
    if (text.empty()) return std::nullopt;

    const std::pair<const std::vector<std::string>*, SafetyAction> lists[] = {
        {&config.stop_all, SafetyAction::StopAll},
        {&config.stop, SafetyAction::Stop},
        {&config.resume, SafetyAction::Resume},
        {&config.status, SafetyAction::Status},
    };
    // Nearly every chat message takes this exit: nothing to compare when no word could match.
    if (text.front() != '!') {
        bool all_bang = true;
        for (const auto& [words, action] : lists) {
            for (const auto& w : *words) all_bang = all_bang && !w.empty() && w.front() == '!';
        }
        if (all_bang) return std::nullopt;
    }
    for (const auto& [words, action] : lists) {
        for (const auto& w : *words) {
            if (equal_ascii_case(text, w)) return action;
        }
    }
    return std::nullopt;
}

std::string format_response(SafetyAction action, std::string_view scope) {
    switch (action) {
        case SafetyAction::Stop: return fmt::format("🛑 Agent stopped in scope: {}", scope);
        case SafetyAction::StopAll: return "🛑 EMERGENCY STOP — all agents halted";
        case SafetyAction::Resume: return fmt::format("✅ Agent resumed in scope: {}", scope);
        case SafetyAction::Status: return "";
    }
    return "";
}

}  // namespace vellomar::security::safety_word
