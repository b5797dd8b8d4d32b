#include "core/html.hpp"

namespace vellomar::core {

namespace {

std::string escape_markup(std::string_view text, std::string_view apostrophe) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += apostrophe; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace

std::string html_escape(std::string_view text) { return escape_markup(text, "&#x27;"); }

std::string xml_escape(std::string_view text) { return escape_markup(text, "&apos;"); }

}  // namespace vellomar::core
