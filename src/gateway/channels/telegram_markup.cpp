#include "gateway/channels/telegram_markup.hpp"

#include <array>
#include <vector>

namespace vellomar::gateway::channels {

namespace {

// Deeper nesting than this is shown as text: the inline reader then stays linear in practice.
constexpr int MAX_DEPTH = 6;

void escape_into(std::string& out, std::string_view text) {
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_word(char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u >= 0x80;
}
bool is_punct(char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u >= 0x21 && u <= 0x2F) || (u >= 0x3A && u <= 0x40) || (u >= 0x5B && u <= 0x60) || (u >= 0x7B && u <= 0x7E);
}

bool linkable(std::string_view url) {
    for (std::string_view scheme : {"https://", "http://", "mailto:", "tg://"})
        if (url.starts_with(scheme) && url.size() > scheme.size()) return true;
    return false;
}

void inline_into(std::string& out, std::string_view text, int depth);

// The closing delimiter of an emphasis opened at `from`: not after a space, and for `_` not
// inside a word; npos when there is none.
std::size_t closer(std::string_view text, std::size_t from, std::string_view delim) {
    for (auto at = text.find(delim, from); at != std::string_view::npos; at = text.find(delim, at + 1)) {
        if (at == from || is_space(text[at - 1])) continue;
        if (delim.front() == '_' && at + delim.size() < text.size() && is_word(text[at + delim.size()])) continue;
        // A lone `*` that is half of a `**` is not the closer of a single one.
        if (delim.size() == 1 && at + 1 < text.size() && text[at + 1] == delim.front()) {
            ++at;
            continue;
        }
        return at;
    }
    return std::string_view::npos;
}

// Wraps `inner` in a tag when it has a closer; false (nothing written) when it does not.
bool wrapped(std::string& out, std::string_view text, std::size_t& i, std::string_view delim, std::string_view tag, int depth) {
    const auto open_end = i + delim.size();
    if (open_end >= text.size() || is_space(text[open_end])) return false;
    if (delim.front() == '_' && i > 0 && is_word(text[i - 1])) return false;
    const auto close = closer(text, open_end, delim);
    if (close == std::string_view::npos) return false;
    out += '<';
    out += tag;
    out += '>';
    inline_into(out, text.substr(open_end, close - open_end), depth + 1);
    out += "</";
    out += tag;
    out += '>';
    i = close + delim.size();
    return true;
}

bool code_span(std::string& out, std::string_view text, std::size_t& i) {
    std::size_t n = 0;
    while (i + n < text.size() && text[i + n] == '`') ++n;
    const std::string ticks(n, '`');
    for (auto at = text.find(ticks, i + n); at != std::string_view::npos; at = text.find(ticks, at + n)) {
        // A run of another length is part of the code.
        if (at + n < text.size() && text[at + n] == '`') {
            while (at < text.size() && text[at] == '`') ++at;
            at -= n;
            continue;
        }
        auto code = text.substr(i + n, at - i - n);
        if (code.size() >= 2 && code.front() == ' ' && code.back() == ' ') code = code.substr(1, code.size() - 2);
        out += "<code>";
        escape_into(out, code);
        out += "</code>";
        i = at + n;
        return true;
    }
    escape_into(out, ticks);
    i += n;
    return true;
}

bool link(std::string& out, std::string_view text, std::size_t& i, int depth) {
    const auto label_end = text.find("](", i + 1);
    if (label_end == std::string_view::npos || text.substr(i + 1, label_end - i - 1).find('\n') != std::string_view::npos) return false;
    const auto url_end = text.find(')', label_end + 2);
    if (url_end == std::string_view::npos) return false;
    const auto url = text.substr(label_end + 2, url_end - label_end - 2);
    if (!linkable(url) || url.find_first_of(" \t\n") != std::string_view::npos) return false;
    out += "<a href=\"";
    escape_into(out, url);
    out += "\">";
    inline_into(out, text.substr(i + 1, label_end - i - 1), depth + 1);
    out += "</a>";
    i = url_end + 1;
    return true;
}

void inline_into(std::string& out, std::string_view text, int depth) {
    if (depth > MAX_DEPTH) {
        escape_into(out, text);
        return;
    }
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        const auto rest = text.substr(i);
        if (c == '\\' && i + 1 < text.size() && is_punct(text[i + 1])) {
            escape_into(out, text.substr(i + 1, 1));
            i += 2;
            continue;
        }
        if (c == '`' && code_span(out, text, i)) continue;
        if (rest.starts_with("**") && wrapped(out, text, i, "**", "b", depth)) continue;
        if (rest.starts_with("__") && wrapped(out, text, i, "__", "b", depth)) continue;
        if (rest.starts_with("~~") && wrapped(out, text, i, "~~", "s", depth)) continue;
        if ((c == '*' || c == '_') && !rest.starts_with("**") && !rest.starts_with("__") &&
            wrapped(out, text, i, std::string_view(&text[i], 1), "i", depth))
            continue;
        if (c == '[' && link(out, text, i, depth)) continue;
        // A run of delimiters with no partner is text, all of it: none of it may open later.
        if (c == '*' || c == '_' || c == '~') {
            std::size_t n = 1;
            while (i + n < text.size() && text[i + n] == c) ++n;
            out.append(n, c);
            i += n;
            continue;
        }
        escape_into(out, text.substr(i, 1));
        ++i;
    }
}

std::string_view strip_indent(std::string_view line, std::size_t most = 3) {
    std::size_t n = 0;
    while (n < line.size() && n < most && line[n] == ' ') ++n;
    return line.substr(n);
}

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    for (std::size_t start = 0;;) {
        const auto end = text.find('\n', start);
        if (end == std::string_view::npos) {
            lines.push_back(text.substr(start));
            return lines;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

bool fence_of(std::string_view line, std::string_view& fence) {
    const auto s = strip_indent(line);
    for (std::string_view f : {"```", "~~~"})
        if (s.starts_with(f)) {
            std::size_t n = 0;
            while (n < s.size() && s[n] == f.front()) ++n;
            fence = s.substr(0, n);
            return true;
        }
    return false;
}

// A heading's text, when the line is one.
bool heading_of(std::string_view line, std::string_view& text) {
    auto s = strip_indent(line);
    std::size_t n = 0;
    while (n < s.size() && s[n] == '#') ++n;
    if (n == 0 || n > 6 || (n < s.size() && s[n] != ' ' && s[n] != '\t')) return false;
    s = s.substr(n);
    while (!s.empty() && (s.back() == ' ' || s.back() == '#')) s.remove_suffix(1);
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    text = s;
    return true;
}

bool quote_of(std::string_view line, std::string_view& text) {
    auto s = strip_indent(line);
    if (!s.starts_with('>')) return false;
    s.remove_prefix(1);
    if (s.starts_with(' ')) s.remove_prefix(1);
    text = s;
    return true;
}

bool table_row(std::string_view line) { return strip_indent(line).starts_with('|'); }

}  // namespace

std::string telegram_html(std::string_view markdown) {
    std::string out;
    out.reserve(markdown.size() + markdown.size() / 8);
    const auto lines = lines_of(markdown);
    bool first = true;
    auto next_line = [&] {
        if (!first) out += '\n';
        first = false;
    };
    for (std::size_t i = 0; i < lines.size();) {
        const auto line = lines[i];
        std::string_view fence;
        std::string_view inner;
        if (fence_of(line, fence)) {
            auto info = strip_indent(line).substr(fence.size());
            while (!info.empty() && is_space(info.front())) info.remove_prefix(1);
            std::string lang;
            for (const char c : info) {
                if (!is_word(c) && c != '+' && c != '-' && c != '#') break;
                if (static_cast<unsigned char>(c) >= 0x80) break;
                lang += c;
            }
            std::size_t end = i + 1;
            std::string_view close;
            while (end < lines.size() && !(fence_of(lines[end], close) && close.front() == fence.front() && close.size() >= fence.size() &&
                                           strip_indent(lines[end]).substr(close.size()).find_first_not_of(" \t") == std::string_view::npos))
                ++end;
            next_line();
            out += lang.empty() ? "<pre>" : "<pre><code class=\"language-" + lang + "\">";
            for (std::size_t k = i + 1; k < end; ++k) {
                if (k > i + 1) out += '\n';
                escape_into(out, lines[k]);
            }
            out += lang.empty() ? "</pre>" : "</code></pre>";
            i = end < lines.size() ? end + 1 : end;
            continue;
        }
        if (quote_of(line, inner)) {
            next_line();
            out += "<blockquote>";
            for (bool first_quoted = true; i < lines.size() && quote_of(lines[i], inner); ++i, first_quoted = false) {
                if (!first_quoted) out += '\n';
                inline_into(out, inner, 0);
            }
            out += "</blockquote>";
            continue;
        }
        // A table cannot be drawn in a chat: its rows keep their columns in a fixed-width block.
        if (table_row(line)) {
            next_line();
            out += "<pre>";
            for (bool first_row = true; i < lines.size() && table_row(lines[i]); ++i, first_row = false) {
                if (!first_row) out += '\n';
                escape_into(out, lines[i]);
            }
            out += "</pre>";
            continue;
        }
        next_line();
        if (heading_of(line, inner)) {
            out += "<b>";
            inline_into(out, inner, 0);
            out += "</b>";
        } else {
            std::size_t indent = 0;
            while (indent < line.size() && line[indent] == ' ') ++indent;
            const auto item = line.substr(indent);
            if (item.size() >= 2 && (item[0] == '-' || item[0] == '*' || item[0] == '+') && item[1] == ' ') {
                out.append(indent, ' ');
                out += "• ";
                inline_into(out, item.substr(2), 0);
            } else {
                inline_into(out, line, 0);
            }
        }
        ++i;
    }
    return out;
}

}  // namespace vellomar::gateway::channels
