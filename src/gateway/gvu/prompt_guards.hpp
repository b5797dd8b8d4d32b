// The two guards at the boundary between our prompts and the model: untrusted text placed inside
// an XML-like element of a prompt cannot close that element (escape_xml_tag), and a model's
// answer is cut out of a Markdown code fence before it is read as JSON (strip_json_fences).
#pragma once

#include <string>
#include <string_view>

namespace vellomar::gateway::gvu {

// Every closing tag of `tag` in `text`, in any letter case and with anything up to its ">",
// becomes the inert "&lt;/{tag}&gt;"; a closing tag without a later ">" swallows the rest.
std::string escape_xml_tag(std::string_view text, std::string_view tag);

// The content of the first code fence (after an optional "json" label), cut at the last fence
// and trimmed; the trimmed text when it holds no fence.
std::string_view strip_json_fences(std::string_view text);

}  // namespace vellomar::gateway::gvu
