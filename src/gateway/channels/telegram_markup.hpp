// The model's Markdown as Telegram HTML, the one parse mode that shows it as formatting: bold,
// italics, struck text, code, fenced blocks, links, headings (bold), quotes and list bullets.
// Everything else is text, escaped, so nothing a model writes can become markup of its own. The
// bots' replies and the sender's texts go out in it; a piece Telegram still refuses goes again as
// the plain text.
#pragma once

#include <string>
#include <string_view>

namespace vellomar::gateway::channels {

// Balanced tags of Telegram's set only; links only to http, https, mailto and tg addresses.
// The text Telegram shows is never longer than the Markdown it came from.
std::string telegram_html(std::string_view markdown);

}  // namespace vellomar::gateway::channels
