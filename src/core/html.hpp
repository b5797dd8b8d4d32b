// Text placed into an HTML page or an XML document, in element content or in a quoted attribute
// of either quote; and text written as a JSON string by code that writes its JSON by hand.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vellomar::core {

// & < > " and ' become character references, so the text can neither open markup nor end an
// attribute, whichever quote the attribute uses.
std::string html_escape(std::string_view text);

// The same five characters for XML (a plist, SSML, a prompt's tagged block): ' becomes &apos;.
std::string xml_escape(std::string_view text);

// Appends `text` as a quoted JSON string: quote, backslash and control characters escaped, bytes
// that are not UTF-8 replaced as the JSON tree's writer replaces them.
void append_json_string(std::string& out, std::string_view text);

// The length of the longest start of `text` that a JSON string holds as it is: no quote,
// backslash or control byte.
std::size_t json_plain_prefix(std::string_view text) noexcept;

}  // namespace vellomar::core
