#include "gateway/gvu/prompt_guards.hpp"

#include "core/unicode.hpp"
#include "core/utf8.hpp"

#include <vector>

namespace vellomar::gateway::gvu {

namespace {

// The lower-cased text with, for each of its bytes, the source offset of the character it came
// from (plus one entry for the end). Lower-casing one character at a time keeps every cut on a
// character boundary of both texts even where lower-casing changes the length.
struct LoweredText {
    std::string text;
    std::vector<std::size_t> source_offset;
};

LoweredText lower_with_offsets(std::string_view source) {
    LoweredText out;
    out.text.reserve(source.size());
    out.source_offset.reserve(source.size() + 1);
    std::size_t i = 0;
    while (i < source.size()) {
        const std::size_t start = i;
        const auto c = core::utf8::next(source, i);
        if (c < 0x80) {
            out.text += core::utf8::ascii_lower(static_cast<char>(c));
            out.source_offset.push_back(start);
            continue;
        }
        const auto lowered = core::unicode::to_lower(source.substr(start, i - start));
        out.text += lowered;
        out.source_offset.insert(out.source_offset.end(), lowered.size(), start);
    }
    out.source_offset.push_back(source.size());
    return out;
}

}  // namespace

std::string escape_xml_tag(std::string_view text, std::string_view tag) {
    const auto lowered = lower_with_offsets(text);
    const auto pattern = "</" + core::unicode::to_lower(tag);
    const auto replacement = "&lt;/" + std::string(tag) + "&gt;";
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;  // source offset up to which the text has been written out
    std::size_t scan = 0;    // offset into the lower-cased text
    for (;;) {
        const auto hit = lowered.text.find(pattern, scan);
        if (hit == std::string::npos) break;
        const auto source_hit = lowered.source_offset[hit];
        const auto source_after = lowered.source_offset[hit + pattern.size()];
        out.append(text.substr(copied, source_hit - copied));
        out += replacement;
        const auto close = text.find('>', source_after);
        if (close == std::string_view::npos) return out;
        copied = close + 1;
        // Back into the lower-cased text: the first of its bytes that comes from `copied` onwards.
        while (scan < lowered.text.size() && lowered.source_offset[scan] < copied) ++scan;
        scan = std::max(scan, hit + 1);
    }
    out.append(text.substr(copied));
    return out;
}

std::string_view strip_json_fences(std::string_view text) {
    constexpr std::string_view FENCE = "```";
    const auto t = core::utf8::trim(text);
    const bool starts_json = t.starts_with("```json");
    const bool starts_fence = t.starts_with(FENCE);
    const auto nl_json = t.find("\n```json");
    const auto nl_fence = t.find("\n```");
    if (!starts_json && !starts_fence && nl_json == std::string_view::npos && nl_fence == std::string_view::npos) return t;
    std::size_t start = 0;
    if (starts_json) start = 7;
    else if (starts_fence) start = 3;
    else if (nl_json != std::string_view::npos) start = nl_json + 8;
    else start = nl_fence + 4;
    auto rest = t.substr(start);
    if (rest.starts_with('\n')) rest.remove_prefix(1);
    if (const auto last = rest.rfind(FENCE); last != std::string_view::npos) rest = rest.substr(0, last);
    return core::utf8::trim(rest);
}

}  // namespace vellomar::gateway::gvu
