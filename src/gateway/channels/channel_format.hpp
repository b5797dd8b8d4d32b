// Shaping a reply for a chat service: cutting long text into pieces under a byte limit (closing
// and reopening a code fence a cut leaves open), the Discord and LINE message objects, and the
// two-button rows shown under a reply. Pure functions; callers send the results themselves.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::gateway::channels {

// Every length here counts UTF-8 bytes. A piece may exceed the limit by the 8 bytes of a
// reopened and closed fence (the last piece by 4), or, when the limit is below one character's
// width, by that character. Never empty: an empty text gives one empty piece.
std::vector<std::string> split_text(std::string_view text, std::size_t limit);

// The body of a Discord message-creation request: plain "content" for a short plain reply,
// otherwise up to ten embeds of 4096-byte pieces, the last one carrying the footer.
nlohmann::json to_discord_message(std::string_view text, std::optional<std::string_view> agent_name, bool is_error);

// One element of a LINE "messages" array: a text message, or a flex bubble for long or fenced text.
nlohmann::json to_line_flex_message(std::string_view text, std::optional<std::string_view> agent_name);

// A Telegram inline keyboard (a "reply_markup") with the new-session and voice-toggle buttons.
nlohmann::json telegram_conversation_buttons();

}  // namespace vellomar::gateway::channels
