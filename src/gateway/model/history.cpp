#include "gateway/model/history.hpp"

#include "core/utf8.hpp"

#include <fmt/core.h>

namespace vellomar::gateway::model {

namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

}  // namespace

std::string format_history_as_prompt(const std::vector<ConversationTurn>& history, std::string_view message) {
    if (history.empty()) return std::string(message);
    std::string out;
    out.reserve(message.size() + history.size() * 200 + 64);
    out += "<conversation_history>\n";
    for (const auto& turn : history) {
        std::string content;
        const std::size_t chars = core::utf8::count_chars(turn.content);
        if (chars > HISTORY_TURN_TRIM_ABOVE) {
            const std::string_view text = turn.content;
            const std::size_t head = core::utf8::advance_chars(text, 0, 300);
            const std::size_t tail = core::utf8::retreat_chars(text, text.size(), 200);
            content = fmt::format("{}…\n[trimmed {} chars]\n…{}", text.substr(0, head), chars - 500, text.substr(tail));
        } else {
            content = turn.content;
        }
        // A turn must not be able to close the tag around it and pose as another speaker.
        replace_all(content, "</user>", "&lt;/user&gt;");
        replace_all(content, "</assistant>", "&lt;/assistant&gt;");
        out += "<" + turn.role + ">" + content + "</" + turn.role + ">\n";
    }
    out += "</conversation_history>\n\n";
    out += message;
    return out;
}

}  // namespace vellomar::gateway::model
