/*
 * Builds the prompts that make a command-line agent mark its final answer, and reads the marked
 * answer back out of what the agent prints. Two protocols live here. In the framed one,
 * frame_request writes sentinels that carry the request's id, and parse_frame takes a complete
 * pair with matching ids off a caller-owned buffer. In the interactive one, inject_protocol_args
 * hands over a fixed marker, and try_extract_interactive_answer strips the terminal sequences,
 * takes the text between the last two markers and filters out interface decoration. The functions
 * keep no state between calls.
 */
#include "cli_runtime/envelope.hpp"

#include "core/utf8.hpp"

#include <algorithm>
#include <array>

namespace vellomar::cli_runtime {

namespace utf8 = core::utf8;

// The marker is spelled out by hand here while the reading side searches for INTERACTIVE_MARKER,
// so the two have to be changed together.
const std::string_view PROTOCOL_TEXT =
    "VELLOMAR PROTOCOL: Every assistant turn MUST wrap its FINAL answer between two identical sentinel lines "
    "exactly: =====VELLOMAR.MARK===== on a line by itself, then your answer text, then =====VELLOMAR.MARK===== on "
    "a line by itself again. Use the sentinel string LITERALLY \xE2\x80\x94 do NOT alter, paraphrase, translate, "
    "wrap in markdown / code fences, or insert any characters between the equals signs. Emit nothing after the "
    "closing sentinel. This protocol applies to EVERY assistant turn for the rest of this conversation.";

// The switch names each kind without a default; the return after it serves only a value outside
// the enumerators.
std::string_view cli_kind_name(CliKind kind) {
    switch (kind) {
    case CliKind::Claude: return "claude";
    case CliKind::Codex: return "codex";
    case CliKind::Gemini: return "gemini";
    }
    return "claude";
}

// Inverse of cli_kind_name by trying each kind in turn, so the spelling lives in one place. The
// match is exact and case-sensitive, and a new kind must be added to this list too.
std::optional<CliKind> parse_cli_kind(std::string_view name) {
    for (auto k : {CliKind::Claude, CliKind::Codex, CliKind::Gemini})
        if (cli_kind_name(k) == name) return k;
    return std::nullopt;
}

namespace {

std::string_view format_description(ResponseFormat f) {
    switch (f) {
    case ResponseFormat::Text: return "raw text (markdown allowed)";
    case ResponseFormat::Json: return "a single JSON object (no prose, no code fences)";
    case ResponseFormat::JsonLines: return "newline-delimited JSON events (one event per line)";
    }
    return "";
}

// The one place where a sentinel is put together; try_parse_pair relies on this order of prefix,
// id and suffix.
std::string sentinel(std::string_view prefix, std::string_view id) {
    std::string s(prefix);
    s += id;
    s += SENTINEL_SUFFIX;
    return s;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A character from `set` at byte offset i, with its length; 0 when the character is not in it.
std::size_t char_in(std::string_view s, std::size_t i, std::initializer_list<char32_t> set) {
    auto d = utf8::decode_at(s, i);
    return std::find(set.begin(), set.end(), d.c) != set.end() ? d.length : 0;
}

// True for an empty string, so callers check for that first. With allow_space, white space between
// the characters is ignored.
bool only_chars(std::string_view s, std::initializer_list<char32_t> set, bool allow_space) {
    for (std::size_t i = 0; i < s.size();) {
        const char32_t c = utf8::next(s, i);
        if (allow_space && utf8::is_white_space(c)) continue;
        if (std::find(set.begin(), set.end(), c) == set.end()) return false;
    }
    return true;
}

// Matched byte for byte anywhere in a line. Several are written without spaces, which is how words
// separated only by cursor moves come out of strip_ansi.
constexpr std::array<std::string_view, 12> CHROME_MARKERS = {
    "esctointerrupt", "MCPserverneedsauth", "MCPserverfailed", "Inferring",   "Cooked for",  "Recombobulating",
    "Thinking",       "Pondering",          "forshortcuts",    "skilldescriptions", "tokenstosend", "tokensused"};

// Byte offset where interface decoration starts in the line, or the line's size when there is
// none; the earliest of the rule run, the prompt mark and the markers wins. "Done ----" gives 5.
std::size_t chrome_cut(std::string_view line) {
    std::size_t cut = line.size();
    // A run of four or more rule characters.
    for (std::size_t i = 0; i < line.size();) {
        std::size_t j = i, run = 0;
        while (j < line.size()) {
            const std::size_t len = char_in(line, j, {U'-', U'\u2500', U'\u2501', U'\u2550'});
            if (len == 0) break;
            j += len;
            ++run;
        }
        if (run >= 4) {
            cut = i;
            break;
        }
        // A run shorter than four is stepped over whole; otherwise the step is one decoded
        // character, so offsets stay on UTF-8 boundaries.
        i = run > 0 ? j : i + utf8::decode_at(line, i).length;
    }
    if (auto p = line.find("\xE2\x9D\xAF"); p != std::string_view::npos) cut = std::min(cut, p);  // U+276F
    for (auto marker : CHROME_MARKERS)
        if (auto p = line.find(marker); p != std::string_view::npos) cut = std::min(cut, p);
    return cut;
}

}  // namespace

// The id goes in as given and must be a UUID in a form parse_uuid accepts, or the reply's
// sentinels will not parse. The parsed frame carries the lower-case hyphenated form, so compare
// ids in that form.
std::string frame_request(const EnvelopeRequest& request) {
    const std::string rsp = sentinel(RSP_PREFIX, request.id);
    const std::string err = sentinel(ERR_PREFIX, request.id);
    std::string out;
    out += sentinel(REQ_PREFIX, request.id) + "\n";
    out += request.body + "\n";
    out += "\n";
    out += "[VELLOMAR protocol] Your final response MUST be wrapped exactly like:\n";
    out += rsp + "\n";
    out += "<your final answer as " + std::string(format_description(request.format)) + ">\n";
    out += rsp + "\n";
    out += "If you encountered an unrecoverable error, instead emit:\n";
    out += err + "\n";
    out += "<short error description>\n";
    out += err + "\n";
    return out;
}

// Accepts 32 hex digits or the hyphenated 36 characters, either one bare, in braces or after
// "urn:uuid:", and returns lower-case hyphenated text. Two spellings of one id therefore compare
// equal as strings.
std::optional<std::string> parse_uuid(std::string_view text) {
    std::string_view t = text;
    if (t.size() >= 9 && utf8::iequals_ascii(t.substr(0, 9), "urn:uuid:")) t.remove_prefix(9);
    else if (t.size() >= 2 && t.front() == '{' && t.back() == '}') t = t.substr(1, t.size() - 2);
    std::string hex;
    if (t.size() == 36) {
        for (std::size_t i = 0; i < 36; ++i) {
            const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
            if (dash ? t[i] != '-' : !is_hex(t[i])) return std::nullopt;
            if (!dash) hex += utf8::ascii_lower(t[i]);
        }
    } else if (t.size() == 32) {
        for (char c : t) {
            if (!is_hex(c)) return std::nullopt;
            hex += utf8::ascii_lower(c);
        }
    } else {
        return std::nullopt;
    }
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20);
}

// Takes the first pair with this prefix off the buffer. Each return of none leaves the buffer as
// it was, so a caller reading a stream can append more and try again while the closing sentinel is
// incomplete.
std::optional<std::pair<std::string, std::string>> try_parse_pair(std::string& buffer, std::string_view prefix) {
    const std::size_t open = buffer.find(prefix);
    if (open == std::string::npos) return std::nullopt;
    const std::size_t open_id = open + prefix.size();
    const std::size_t open_suffix = buffer.find(SENTINEL_SUFFIX, open_id);
    if (open_suffix == std::string::npos) return std::nullopt;
    auto id = parse_uuid(utf8::trim(std::string_view(buffer).substr(open_id, open_suffix - open_id)));
    if (!id) return std::nullopt;
    const std::size_t payload_start = open_suffix + SENTINEL_SUFFIX.size();
    const std::size_t close = buffer.find(prefix, payload_start);
    if (close == std::string::npos) return std::nullopt;
    const std::size_t close_id = close + prefix.size();
    const std::size_t close_suffix = buffer.find(SENTINEL_SUFFIX, close_id);
    if (close_suffix == std::string::npos) return std::nullopt;
    auto id2 = parse_uuid(utf8::trim(std::string_view(buffer).substr(close_id, close_suffix - close_id)));
    if (!id2 || *id2 != *id) return std::nullopt;
    // The payload is copied out before the erase, since the view points into the buffer. The erase
    // also drops whatever stood before the opening sentinel.
    std::string payload = normalize_payload(std::string_view(buffer).substr(payload_start, close - payload_start));
    buffer.erase(0, close_suffix + SENTINEL_SUFFIX.size());
    return std::pair{std::move(*id), std::move(payload)};
}

// A complete response pair wins over an error pair, even one that stands earlier in the buffer.
std::optional<ParsedFrame> parse_frame(std::string& buffer) {
    if (auto rsp = try_parse_pair(buffer, RSP_PREFIX))
        return ParsedFrame{FrameKind::Rsp, std::move(rsp->first), std::move(rsp->second)};
    if (auto err = try_parse_pair(buffer, ERR_PREFIX))
        return ParsedFrame{FrameKind::Err, std::move(err->first), std::move(err->second)};
    return std::nullopt;
}

// Trims the ends and turns CRLF into LF; a carriage return inside the text without a line feed
// after it stays.
std::string normalize_payload(std::string_view text) {
    const std::string_view t = utf8::trim(text);
    std::string out;
    out.reserve(t.size());
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (t[i] == '\r' && i + 1 < t.size() && t[i + 1] == '\n') continue;
        out += t[i];
    }
    return out;
}

void inject_protocol_args(std::vector<std::string>& args, CliKind kind) {
    if (kind != CliKind::Claude) return;
    args.emplace_back("--append-system-prompt");
    args.emplace_back(PROTOCOL_TEXT);
}

// Sequences are stripped first because one inside a marker would hide it from the search. With
// three markers, the answer is the text between the second and the third.
std::optional<std::string> try_extract_interactive_answer(std::string_view raw) {
    const std::string clean = strip_ansi(raw);
    std::vector<std::size_t> at;
    for (std::size_t p = clean.find(INTERACTIVE_MARKER); p != std::string::npos;
         p = clean.find(INTERACTIVE_MARKER, p + INTERACTIVE_MARKER.size()))
        at.push_back(p);
    if (at.size() < 2) return std::nullopt;
    const std::size_t begin = at[at.size() - 2] + INTERACTIVE_MARKER.size();
    return extract_payload_with_chrome_filter(std::string_view(clean).substr(begin, at.back() - begin));
}

std::string strip_ansi(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '\x1b') {
            out += text[i++];
            continue;
        }
        // A lone ESC at the very end has nothing to classify it by and is kept.
        if (i + 1 == text.size()) {
            out += text[i++];
            continue;
        }
        const char next = text[i + 1];
        if (next == ']') {
            // An operating system command runs to BEL or to ESC and a backslash; without either,
            // the rest of the text is dropped.
            std::size_t j = i + 2;
            while (j < text.size() && text[j] != '\x07' && !(text[j] == '\x1b' && j + 1 < text.size() && text[j + 1] == '\\'))
                ++j;
            if (j >= text.size()) break;
            i = j + (text[j] == '\x07' ? 1 : 2);
        } else if (next == '[') {
            // A control sequence ends at its first byte from 0x40 to 0x7E: in ESC "[31mred" the
            // digits lie below that range, "m" (0x6D) ends it, and "red" remains.
            std::size_t j = i + 2;
            while (j < text.size()) {
                const auto b = static_cast<unsigned char>(text[j++]);
                if (b >= 0x40 && b <= 0x7E) break;
            }
            i = j;
        } else {
            // The character after ESC is dropped whole, so a multi-byte one leaves valid UTF-8.
            i += 1 + utf8::decode_at(text, i + 1).length;
        }
    }
    return out;
}

// Keeps lines until the first one that is all decoration and ignores what follows it. A line with
// decoration only at its end keeps its front part, and reading goes on.
std::string extract_payload_with_chrome_filter(std::string_view text) {
    std::vector<std::string_view> lines;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    std::vector<std::string_view> kept_lines;
    for (std::string_view line : lines) {
        // Only the end is trimmed, so indentation inside the answer survives.
        const std::string_view kept = utf8::trim_end(line.substr(0, chrome_cut(line)));
        const bool line_has_text = !utf8::trim(line).empty();
        const std::string_view core = utf8::trim(kept);
        // The line had text and the cut took all of it. A blank line has no text to begin with and
        // is kept as a paragraph break.
        if (line_has_text && core.empty()) break;
        // Catches rules that chrome_cut lets through, such as "---" with three characters or a row
        // of equals signs.
        if (!core.empty() && only_chars(core, {U'-', U'=', U'\u00B7', U'\u2500', U'\u2501'}, false)) break;
        if (!core.empty() &&
            only_chars(core,
                       {U'\u00B7', U'\u23FA', U'\u2713', U'\u2714', U'\u2722', U'\u2733', U'\u2736', U'\u2737',
                        U'\u273A', U'\u273B', U'\u273D', U'\u2807', U'\u280B', U'\u280F', U'\u2819', U'\u2826',
                        U'\u2827', U'\u2834', U'\u2838', U'\u2839', U'\u283C'},
                       true))
            break;
        kept_lines.push_back(kept);
    }
    auto blank = [](std::string_view l) { return utf8::trim(l).empty(); };
    auto first = std::find_if_not(kept_lines.begin(), kept_lines.end(), blank);
    auto last = std::find_if_not(kept_lines.rbegin(), kept_lines.rend(), blank).base();
    std::string out;
    // With only blank lines, first is the end and last is the beginning, so the comparison must be
    // < and not !=.
    for (auto it = first; it < last; ++it) {
        if (it != first) out += '\n';
        out += *it;
    }
    return std::string(utf8::trim(out));
}

// Breaks up sentinels in text so that a search for them no longer matches, while it looks the same
// to a reader: the zero width space goes between the five equals signs and the name. The search
// resumes after those signs, so the same place is not found twice.
std::string neutralize_markers(std::string_view text) {
    // Every sentinel (the interactive marker and the framed ones) starts with this.
    constexpr std::string_view head = "=====VELLOMAR.";
    std::string out;
    std::size_t from = 0;
    for (std::size_t p = text.find(head); p != std::string_view::npos; p = text.find(head, from)) {
        out.append(text.substr(from, p - from));
        out.append(text.substr(p, 5));
        out += "\xE2\x80\x8B";  // U+200B ZERO WIDTH SPACE
        from = p + 5;
    }
    out.append(text.substr(from));
    return out;
}

}  // namespace vellomar::cli_runtime
