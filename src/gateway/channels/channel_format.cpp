#include "gateway/channels/channel_format.hpp"

#include "core/utf8.hpp"

#include <nlohmann/json.hpp>

#include <cstring>

namespace vellomar::gateway::channels {

using nlohmann::json;

namespace {

constexpr std::string_view FENCE = "```";
constexpr std::string_view CLOSE_FENCE = "\n```";
constexpr std::string_view REOPEN_FENCE = "```\n";
// A reply this long, or holding a fence, is shown in the rich form.
constexpr std::size_t RICH_FROM_BYTES = 200;
constexpr std::size_t EMBED_PIECE_BYTES = 4096;
constexpr std::size_t MAX_EMBEDS = 10;
constexpr int ERROR_COLOUR = 16729156;  // #FF4444
constexpr int REPLY_COLOUR = 16096779;  // #F59E0B
constexpr std::size_t LINE_ALT_TEXT_CHARS = 200;

std::size_t count_fences(std::string_view piece) {
    std::size_t count = 0;
    for (auto at = piece.find(FENCE); at != std::string_view::npos; at = piece.find(FENCE, at + FENCE.size())) ++count;
    return count;
}

// Where a piece starting at the window's start ends: after the last paragraph break, else after
// the last line break, else at the window's end. One backward pass over the line feeds: a code
// block has many lines and no paragraph break, and searching twice cost a third of the time.
std::size_t choose_cut(std::string_view window) {
    std::size_t after_last_line = std::string_view::npos;
    for (std::size_t end = window.size(); end > 0;) {
        const void* hit = ::memrchr(window.data(), '\n', end);
        if (!hit) break;
        const auto at = static_cast<std::size_t>(static_cast<const char*>(hit) - window.data());
        if (after_last_line == std::string_view::npos) after_last_line = at + 1;
        if (at > 0 && window[at - 1] == '\n') return at + 1;
        end = at;
    }
    return after_last_line != std::string_view::npos ? after_last_line : window.size();
}

std::string footer_text(std::optional<std::string_view> agent_name) {
    return agent_name ? "Vellomar · " + std::string(*agent_name) : std::string("Vellomar");
}

bool has_fence(std::string_view text) { return text.find(FENCE) != std::string_view::npos; }

}  // namespace

std::vector<std::string> split_text(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return {std::string(text)};
    std::vector<std::string> pieces;
    std::string_view prefix;  // the reopened fence owed to the next piece
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto rest = text.substr(pos);
        if (rest.size() <= limit) {
            std::string last;
            last.reserve(prefix.size() + rest.size());
            last.append(prefix).append(rest);
            pieces.push_back(std::move(last));
            return pieces;
        }
        const std::size_t window_end = core::utf8::floor_boundary(text, pos + limit);
        if (window_end <= pos) {
            // The limit is narrower than this one character: it goes out alone, and any pending
            // reopened fence waits for the next real piece.
            const std::size_t width = core::utf8::decode_at(text, pos).length;
            pieces.emplace_back(text.substr(pos, width));
            pos += width;
            continue;
        }
        const auto window = text.substr(pos, window_end - pos);
        const auto raw = window.substr(0, choose_cut(window));
        const bool open = count_fences(raw) % 2 == 1;
        std::string piece;
        piece.reserve(prefix.size() + raw.size() + (open ? CLOSE_FENCE.size() : 0));
        piece.append(prefix).append(raw);
        prefix = {};
        if (open) {
            piece.append(CLOSE_FENCE);
            prefix = REOPEN_FENCE;
        }
        pieces.push_back(std::move(piece));
        pos += raw.size();
    }
    return pieces;
}

json to_discord_message(std::string_view text, std::optional<std::string_view> agent_name, bool is_error) {
    if (text.size() < RICH_FROM_BYTES && !is_error && !has_fence(text)) return json{{"content", text}};
    const int colour = is_error ? ERROR_COLOUR : REPLY_COLOUR;
    const auto pieces = split_text(text, EMBED_PIECE_BYTES);
    json embeds = json::array();
    for (std::size_t i = 0; i < pieces.size() && i < MAX_EMBEDS; ++i) {
        json embed{{"description", pieces[i]}, {"color", colour}};
        if (i + 1 == pieces.size()) embed["footer"] = json{{"text", footer_text(agent_name)}};
        embeds.push_back(std::move(embed));
    }
    return json{{"embeds", std::move(embeds)}};
}

json to_line_flex_message(std::string_view text, std::optional<std::string_view> agent_name) {
    if (text.size() < RICH_FROM_BYTES && !has_fence(text)) return json{{"type", "text"}, {"text", text}};
    json body_text{{"type", "text"}, {"text", text}, {"wrap", true}, {"size", "sm"}};
    json footer{{"type", "text"}, {"text", footer_text(agent_name)}, {"size", "xxs"}, {"color", "#999999"}, {"align", "end"}};
    return json{
        {"type", "flex"},
        {"altText", core::utf8::first_chars(text, LINE_ALT_TEXT_CHARS)},
        {"contents",
         {{"type", "bubble"},
          {"body", {{"type", "box"}, {"layout", "vertical"}, {"contents", json::array({std::move(body_text)})}}},
          {"footer", {{"type", "box"}, {"layout", "vertical"}, {"contents", json::array({std::move(footer)})}}}}},
    };
}

json telegram_conversation_buttons() {
    auto button = [](std::string_view label, std::string_view data) { return json{{"text", label}, {"callback_data", data}}; };
    return json{{"inline_keyboard", json::array({json::array({button("🔄 New Session", "vellomar:new_session"),
                                                               button("🎤 Voice Toggle", "vellomar:voice_toggle")})})}};
}

}  // namespace vellomar::gateway::channels
