/*
 * Reads and writes wiki pages as text, without a general YAML parser. Every reader finds the
 * front-matter block through locate_front_matter and scans its lines for one key, so each lookup
 * is independent and the order of keys in the file does not matter. parse_page combines these
 * lookups into a full record and parse_page_meta into a lighter one, using the same helpers so
 * that both see equal values. serialize_page goes the other way, quoting text so that
 * unquote_scalar can restore it, and adds the lines that unknown_key_lines saved. No state is kept
 * between calls.
 */
#include "memory/wiki/page_format.hpp"

#include "core/utf8.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

namespace vellomar::memory::wiki {

namespace utf8 = core::utf8;

namespace {

// Lines of the block, split at line feeds, each without a trailing carriage return.
template <class F>
void for_each_line(std::string_view block, F&& f) {
    // The bound is <= so that an empty last line after a final line feed is visited too, and an
    // empty block yields one empty line. The callback returns false to stop early.
    std::size_t pos = 0;
    while (pos <= block.size()) {
        const auto nl = block.find('\n', pos);
        auto line = block.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!f(line)) return;
        if (nl == std::string_view::npos) return;
        pos = nl + 1;
    }
}

// The colon must follow the key directly, so "source_type: x" does not match the key "source", nor
// "updated_by: x" the key "updated". The size test comes first and keeps the index within the
// view.
bool starts_with_key(std::string_view trimmed, std::string_view key) {
    return trimmed.size() > key.size() && trimmed.starts_with(key) && trimmed[key.size()] == ':';
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reverses yaml_quote and also accepts escapes that models write by hand. Nothing here is an
// error: an unknown escape such as \q stays as both characters, and a lone backslash at the end is
// kept.
std::string unescape_double_quoted(std::string_view inner) {
    std::string out;
    out.reserve(inner.size());
    for (std::size_t i = 0; i < inner.size(); ++i) {
        const char c = inner[i];
        if (c != '\\' || i + 1 == inner.size()) {
            out += c;
            continue;
        }
        const char e = inner[i + 1];
        switch (e) {
        case '\\': out += '\\'; ++i; continue;
        case '"': out += '"'; ++i; continue;
        case 'n': out += '\n'; ++i; continue;
        case 'r': out += '\r'; ++i; continue;
        case 't': out += '\t'; ++i; continue;
        case '0': out += '\0'; ++i; continue;
        case 'u': {
            std::size_t j = i + 2;
            std::uint32_t code = 0;
            while (j < inner.size() && j < i + 6 && hex_value(inner[j]) >= 0) code = code * 16 + static_cast<std::uint32_t>(hex_value(inner[j++]));
            if (j == i + 2) {
                out += "\\u";
                ++i;
                continue;
            }
            if (code < 0xD800 || code > 0xDFFF) utf8::append(out, static_cast<char32_t>(code));
            // The loop's own increment then moves on to the first character after the digits.
            i = j - 1;
            continue;
        }
        default: out += c; out += e; ++i; continue;
        }
    }
    return out;
}

// Accepts one optional plus sign and then digits to the very end. A minus sign, trailing text or a
// value above 32 bits gives none: 4294967295 is read, 4294967296 is not.
std::optional<std::uint32_t> parse_counter(std::string_view v) {
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty()) return std::nullopt;
    std::uint32_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
    return n;
}

// The whole value must be a number, so "0.8 high" gives none. from_chars also accepts "nan" and
// "inf", so callers can receive a value that is not finite.
std::optional<float> parse_f32(std::string_view v) {
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty() || v.front() == '+') return std::nullopt;
    float f = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), f);
    if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
    return f;
}

// Reads year-month-day with one to four digits for the year and one or two for the others, so
// "2025-3-1" equals "2025-03-01". "2025-02-30" gives none, as does anything after the day.
std::optional<PageTime> parse_date_only(std::string_view v) {
    int parts[3] = {0, 0, 0};
    std::size_t pos = 0;
    for (int k = 0; k < 3; ++k) {
        const std::size_t start = pos;
        while (pos < v.size() && v[pos] >= '0' && v[pos] <= '9') ++pos;
        const std::size_t len = pos - start;
        // Limiting the digits here means the conversion below cannot overflow, which is why its
        // result is not checked.
        if (len == 0 || len > (k == 0 ? 4U : 2U)) return std::nullopt;
        std::from_chars(v.data() + start, v.data() + pos, parts[k]);
        if (k < 2) {
            if (pos >= v.size() || v[pos] != '-') return std::nullopt;
            ++pos;
        }
    }
    // The month range is tested before days_in_month is called, so that function only sees months
    // 1 to 12.
    if (pos != v.size() || parts[1] < 1 || parts[1] > 12 || parts[2] < 1 ||
        static_cast<unsigned>(parts[2]) > core::days_in_month(parts[0], static_cast<unsigned>(parts[1])))
        return std::nullopt;
    return PageTime::of_day(date::year{parts[0]} / date::month{static_cast<unsigned>(parts[1])} / date::day{static_cast<unsigned>(parts[2])});
}

// Must list exactly the keys that serialize_page writes. A key written there but absent here would
// be saved as unknown and appear twice after a rewrite; a key listed here but not written would
// vanish from the file.
constexpr std::array<std::string_view, 15> KNOWN_KEYS = {
    "title", "created", "updated", "tags", "related", "sources", "author", "layer", "trust", "source_type",
    "last_verified", "citation_count", "error_signal_count", "success_signal_count", "do_not_inject"};

bool is_known_key(std::string_view trimmed_line) {
    for (auto key : KNOWN_KEYS)
        if (starts_with_key(trimmed_line, key)) return true;
    return false;
}

// Lines of keys the record does not hold, with the item or indented lines that follow them.
std::vector<std::string> unknown_key_lines(std::string_view text) {
    std::vector<std::string> out;
    auto fm = locate_front_matter(text);
    if (!fm) return out;
    // Remembers whether the last key line was unknown, since the lines below a key share its fate.
    // With "aliases:" and "- a" both lines are kept; the items below "tags:" are dropped here
    // because the tags list already holds them.
    bool keeping = false;
    bool first = true;
    for_each_line(fm->block, [&](std::string_view line) {
        if (std::exchange(first, false)) return true;  // rest of the opening "---" line
        auto trimmed = utf8::trim(line);
        // Blank lines and comments are not carried over to a rewritten page. This test also
        // ensures that the line is not empty when its first character is read below.
        if (trimmed.empty() || trimmed.starts_with('#')) return true;
        const bool continuation = trimmed.starts_with('-') || utf8::is_white_space(static_cast<unsigned char>(line.front()));
        if (continuation) {
            if (keeping) out.emplace_back(utf8::trim_end(line));
            return true;
        }
        const auto colon = trimmed.find(':');
        // A line that starts at the margin without a key before a colon ends the kept group, so
        // indented lines after it are not attached to the earlier key.
        keeping = colon != std::string_view::npos && colon > 0 && !is_known_key(trimmed);
        if (keeping) out.emplace_back(utf8::trim_end(line));
        return true;
    });
    return out;
}

}  // namespace

// Deep leaves the switch and shares the final return, so a value outside the enum also gives
// "deep". The names must stay readable by parse_wiki_layer, because serialize_page writes them to
// disk.
std::string_view to_string(WikiLayer layer) {
    switch (layer) {
    case WikiLayer::Identity: return "identity";
    case WikiLayer::Core: return "core";
    case WikiLayer::Context: return "context";
    case WikiLayer::Deep: break;
    }
    return "deep";
}

std::string_view to_string(SourceType type) {
    switch (type) {
    case SourceType::RawDialogue: return "raw_dialogue";
    case SourceType::ToolOutput: return "tool_output";
    case SourceType::UserStatement: return "user_statement";
    case SourceType::VerifiedFact: return "verified_fact";
    case SourceType::Unknown: break;
    }
    return "unknown";
}

// Ignores ASCII case and surrounding space, and accepts l0 to l3 as short forms; "L1" gives Core.
std::expected<WikiLayer, std::string> parse_wiki_layer(std::string_view text) {
    const auto v = utf8::ascii_lower(utf8::trim(text));
    if (v == "identity" || v == "l0") return WikiLayer::Identity;
    if (v == "core" || v == "l1") return WikiLayer::Core;
    if (v == "context" || v == "l2") return WikiLayer::Context;
    if (v == "deep" || v == "l3") return WikiLayer::Deep;
    return std::unexpected(fmt::format("unknown wiki layer: '{}'", text));
}

// An empty value counts as Unknown and not as an error, so only a word outside these lists fails.
std::expected<SourceType, std::string> parse_source_type(std::string_view text) {
    const auto v = utf8::ascii_lower(utf8::trim(text));
    if (v.empty() || v == "unknown") return SourceType::Unknown;
    if (v == "raw_dialogue" || v == "raw" || v == "dialogue") return SourceType::RawDialogue;
    if (v == "tool_output" || v == "tool") return SourceType::ToolOutput;
    if (v == "user_statement" || v == "user" || v == "statement") return SourceType::UserStatement;
    if (v == "verified_fact" || v == "fact" || v == "verified") return SourceType::VerifiedFact;
    return std::unexpected(fmt::format("unknown source_type: '{}'", text));
}

// For "---\ntitle: A\n---\n\nBody" the block is the 9 characters from offset 3 to 12, "\ntitle:
// A", and the body starts at 16, right after the closing dashes. The block therefore begins with
// the rest of the opening line, which unknown_key_lines skips. Both offsets refer to the text as
// passed in, including any leading white space. Without a closing line there is no front matter at
// all.
std::optional<FrontMatter> locate_front_matter(std::string_view text) {
    const auto rest = utf8::trim_start(text);
    if (!rest.starts_with("---")) return std::nullopt;
    const std::size_t open = text.size() - rest.size() + 3;
    const auto close = text.find("\n---", open);
    if (close == std::string_view::npos) return std::nullopt;
    // The block is a view, so the page text must outlive the result.
    return FrontMatter{text.substr(open, close - open), close + 4};
}

// Returns the first value that is not empty after unquoting. A bare "author:" is passed over and
// the search goes on to a later line with the same key; if none has a value, the result is none
// and the caller's default applies.
std::optional<std::string> extract_field(std::string_view text, std::string_view key) {
    auto fm = locate_front_matter(text);
    if (!fm) return std::nullopt;
    std::optional<std::string> found;
    for_each_line(fm->block, [&](std::string_view line) {
        auto trimmed = utf8::trim(line);
        if (!starts_with_key(trimmed, key)) return true;
        auto value = unquote_scalar(utf8::trim(trimmed.substr(key.size() + 1)));
        if (value.empty()) return true;
        found = std::move(value);
        return false;
    });
    return found;
}

std::string unquote_scalar(std::string_view v) {
    // A lone quote character would otherwise be taken as both the opening and the closing quote.
    if (v.size() < 2) return std::string(v);
    if (v.front() == '\'' && v.back() == '\'') {
        std::string out;
        auto inner = v.substr(1, v.size() - 2);
        for (std::size_t i = 0; i < inner.size(); ++i) {
            out += inner[i];
            // Two single quotes inside a single-quoted value stand for one, so 'it''s' becomes
            // it's. Backslashes have no special meaning in this form.
            if (inner[i] == '\'' && i + 1 < inner.size() && inner[i + 1] == '\'') ++i;
        }
        return out;
    }
    if (v.front() == '"' && v.back() == '"') return unescape_double_quoted(v.substr(1, v.size() - 2));
    return std::string(v);
}

// Keeps the value on one line whatever it contains. A raw line feed in a title would end the line
// early and let the remainder be read as another key, or as the closing delimiter.
std::string yaml_quote(std::string_view text) {
    std::string out = "\"";
    out.reserve(text.size() + 2);
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t start = i;
        const char32_t c = utf8::next(text, i);
        switch (c) {
        case '\\': out += "\\\\"; continue;
        case '"': out += "\\\""; continue;
        case '\t': out += "\\t"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case 0x2028: out += "\\u2028"; continue;
        case 0x2029: out += "\\u2029"; continue;
        default: break;
        }
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F))
            out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(c));
        else
            out += text.substr(start, i - start);
    }
    out += '"';
    return out;
}

std::string yaml_quoted_list(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out += ", ";
        out += yaml_quote(item);
    }
    return out;
}

// Looks for an inline list such as tags: [a, b] first, and for "- item" lines only if that gives
// no items. Empty items are dropped in both forms.
std::vector<std::string> extract_string_list(std::string_view text, std::string_view key) {
    auto fm = locate_front_matter(text);
    std::vector<std::string> items;
    if (!fm) return items;
    std::optional<std::string_view> inline_value;
    for_each_line(fm->block, [&](std::string_view line) {
        auto trimmed = utf8::trim(line);
        if (!starts_with_key(trimmed, key)) return true;
        auto rest = utf8::trim(trimmed.substr(key.size() + 1));
        if (rest.size() >= 2 && rest.front() == '[' && rest.back() == ']') {
            inline_value = rest.substr(1, rest.size() - 2);
            return false;
        }
        return true;
    });
    if (inline_value) {
        std::string current;
        bool quoted = false;
        bool escaped = false;
        auto finish = [&] {
            // Items are cut at the commas while still quoted and decoded only here. The inline
            // text "a, b", c gives the two items a, b and c, because the first comma lies inside
            // double quotes.
            auto t = utf8::trim(current);
            if (!t.empty()) items.push_back(unquote_scalar(t));
            current.clear();
        };
        for (char c : *inline_value) {
            if (escaped) {
                current += c;
                escaped = false;
            } else if (c == '"') {
                current += c;
                quoted = !quoted;
            } else if (c == '\\' && quoted) {
                // The backslash stays in the item for unquote_scalar to decode. The flag only
                // prevents an escaped quote from being taken for the end of the quoted part.
                current += c;
                escaped = true;
            } else if (c == ',' && !quoted) {
                finish();
            } else {
                current += c;
            }
        }
        finish();
        if (!items.empty()) return items;
    }
    bool collecting = false;
    for_each_line(fm->block, [&](std::string_view line) {
        auto trimmed = utf8::trim(line);
        if (!collecting) {
            // Starts only at a key with nothing after its colon. Blank lines between items are
            // allowed, and the first other line without a leading "- " ends the list, so the next
            // key is never taken as an item.
            collecting = starts_with_key(trimmed, key) && utf8::trim(trimmed.substr(key.size() + 1)).empty();
            return true;
        }
        if (trimmed.empty()) return true;
        if (utf8::count_chars(trimmed) == 1) return false;
        if (!trimmed.starts_with("- ")) return false;
        auto item = unquote_scalar(utf8::trim(trimmed.substr(2)));
        if (!item.empty()) items.push_back(std::move(item));
        return true;
    });
    return items;
}

// The two forms cannot be confused: a date-time that parse_rfc3339 rejects is rejected by
// parse_date_only as well, because of the text after its day.
std::optional<PageTime> extract_datetime_field(std::string_view text, std::string_view key) {
    auto value = extract_field(text, key);
    if (!value) return std::nullopt;
    if (auto t = core::parse_rfc3339(*value)) return PageTime(*t);
    return parse_date_only(*value);
}

std::string extract_body(std::string_view text) {
    auto fm = locate_front_matter(text);
    if (!fm) return std::string(text);
    // Dropping the line feeds undoes the blank line that serialize_page puts before the body, so
    // repeated rewrites do not push the text further down.
    auto body = text.substr(fm->body_start);
    while (!body.empty() && body.front() == '\n') body.remove_prefix(1);
    return std::string(body);
}

// Returns the targets of Markdown links to .md files, in order and with duplicates. One leading
// "../" is removed, so "../concepts/a.md" becomes "concepts/a.md". A target with an anchor, such
// as "a.md#top", does not end in .md and is left out.
std::vector<std::string> extract_body_links(std::string_view text) {
    const auto body = extract_body(text);
    std::vector<std::string> links;
    std::size_t pos = 0;
    for (;;) {
        const auto open = body.find("](", pos);
        if (open == std::string::npos) break;
        const auto close = body.find(')', open + 2);
        if (close == std::string::npos) break;
        std::string_view target(body.data() + open + 2, close - open - 2);
        if (target.size() >= 3 && target.ends_with(".md") && !target.starts_with("http")) {
            if (target.starts_with("../")) target.remove_prefix(3);
            links.emplace_back(target);
        }
        pos = close;
    }
    return links;
}

// Used when the page states no usable source type. Under concepts/ or entities/ a trust of 0.7 is
// enough for VerifiedFact and 0.69 gives Unknown; pages under sources/ are RawDialogue at any
// trust.
SourceType derive_source_type(std::string_view path, float trust) {
    while (path.starts_with('/')) path.remove_prefix(1);
    if (path.starts_with("sources/")) return SourceType::RawDialogue;
    if ((path.starts_with("concepts/") || path.starts_with("entities/")) && trust >= 0.7F) return SourceType::VerifiedFact;
    return SourceType::Unknown;
}

// The number is not limited to a range, and "nan" is passed on as NaN; comparisons by callers must
// allow for that.
float read_trust(std::string_view text) {
    auto v = extract_field(text, "trust");
    if (!v) return 0.5F;
    return parse_f32(*v).value_or(0.5F);
}

WikiLayer read_layer(std::string_view text) {
    auto v = extract_field(text, "layer");
    if (!v) return WikiLayer::Deep;
    return parse_wiki_layer(*v).value_or(WikiLayer::Deep);
}

bool read_do_not_inject(std::string_view text) {
    auto v = extract_field(text, "do_not_inject");
    if (!v) return false;
    const auto lower = utf8::ascii_lower(utf8::trim(*v));
    return lower == "1" || lower == "yes" || lower == "true";
}

std::string read_title(std::string_view text, std::string_view page_path) {
    return extract_field(text, "title").value_or(std::string(page_path));
}

// A type that can be read wins over the path, even when it says "unknown". Only a missing or
// unrecognised value is derived.
SourceType read_source_type(std::string_view text, std::string_view page_path, float trust) {
    if (auto v = extract_field(text, "source_type"))
        if (auto t = parse_source_type(*v)) return *t;
    return derive_source_type(page_path, trust);
}

// Copies everything it needs, so the page does not depend on the text afterwards. A missing
// created or updated date takes now, and a later serialize_page writes that date into the file for
// good; last_verified stays empty instead.
WikiPage parse_page(std::string_view page_path, std::string_view text, core::Timestamp now) {
    WikiPage p;
    p.path = std::string(page_path);
    p.title = read_title(text, page_path);
    p.body = extract_body(text);
    p.tags = extract_string_list(text, "tags");
    p.related = extract_string_list(text, "related");
    p.sources = extract_string_list(text, "sources");
    p.author = extract_field(text, "author");
    p.created = extract_datetime_field(text, "created").value_or(now);
    p.updated = extract_datetime_field(text, "updated").value_or(now);
    p.trust = read_trust(text);
    p.last_verified = extract_datetime_field(text, "last_verified");
    auto counter = [&](std::string_view key) {
        auto v = extract_field(text, key);
        return v ? parse_counter(*v).value_or(0) : 0;
    };
    p.citation_count = counter("citation_count");
    p.error_signal_count = counter("error_signal_count");
    p.success_signal_count = counter("success_signal_count");
    p.do_not_inject = read_do_not_inject(text);
    p.layer = read_layer(text);
    // Needs the trust read above, since the derived type depends on it.
    p.source_type = read_source_type(text, page_path, p.trust);
    p.extra_frontmatter = unknown_key_lines(text);
    return p;
}

// Reads only the front matter and leaves out body, counters and extra lines. The janitor compares
// this trust and flag with the store before it reads a page in full, so they must come from the
// same readers as in parse_page.
PageMeta parse_page_meta(std::string_view page_path, std::string_view text, core::Timestamp now) {
    PageMeta m;
    m.path = std::string(page_path);
    m.title = read_title(text, page_path);
    m.tags = extract_string_list(text, "tags");
    m.author = extract_field(text, "author");
    m.updated = extract_datetime_field(text, "updated").value_or(now);
    m.trust = read_trust(text);
    m.do_not_inject = read_do_not_inject(text);
    m.layer = read_layer(text);
    m.source_type = read_source_type(text, page_path, m.trust);
    return m;
}

// Pads a day to full width, so a page with "2025-3-1" is written back as "2025-03-01".
std::string format_page_time(const PageTime& t) {
    if (const auto& d = t.day())
        return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(d->year()), static_cast<unsigned>(d->month()), static_cast<unsigned>(d->day()));
    return core::to_rfc3339(t.instant(), core::SecondsFormat::AutoSi, false);
}

std::string page_date(const PageTime& t) {
    if (t.day()) return format_page_time(t);
    return core::utc_date(t.instant());
}

std::string page_time_rfc3339(const PageTime& t) {
    if (t.day()) return format_page_time(t) + "T00:00:00+00:00";
    return core::to_rfc3339(t.instant());
}

// Text fields are quoted, while dates, numbers and enum names are written bare. Optional fields
// are left out when they hold the value a reader would assume anyway, such as a count of 0 or a
// false do_not_inject. An empty tag list is still written, as "tags: []".
std::string serialize_page(const WikiPage& page) {
    std::string out = "---\n";
    out += fmt::format("title: {}\n", yaml_quote(page.title));
    out += fmt::format("created: {}\n", format_page_time(page.created));
    out += fmt::format("updated: {}\n", format_page_time(page.updated));
    out += fmt::format("tags: [{}]\n", yaml_quoted_list(page.tags));
    if (!page.related.empty()) out += fmt::format("related: [{}]\n", yaml_quoted_list(page.related));
    if (!page.sources.empty()) out += fmt::format("sources: [{}]\n", yaml_quoted_list(page.sources));
    if (page.author) out += fmt::format("author: {}\n", yaml_quote(*page.author));
    out += fmt::format("layer: {}\n", to_string(page.layer));
    // Three decimals lose up to 0.0005, which whoever compares a stored trust with another source
    // has to tolerate.
    out += fmt::format("trust: {:.3f}\n", page.trust);
    if (page.source_type != SourceType::Unknown) out += fmt::format("source_type: {}\n", to_string(page.source_type));
    if (page.last_verified) out += fmt::format("last_verified: {}\n", format_page_time(*page.last_verified));
    if (page.citation_count != 0) out += fmt::format("citation_count: {}\n", page.citation_count);
    if (page.error_signal_count != 0) out += fmt::format("error_signal_count: {}\n", page.error_signal_count);
    if (page.success_signal_count != 0) out += fmt::format("success_signal_count: {}\n", page.success_signal_count);
    if (page.do_not_inject) out += "do_not_inject: true\n";
    // These lines are already complete and must not be quoted again. They have to come before the
    // closing delimiter to stay part of the front matter.
    for (const auto& line : page.extra_frontmatter) {
        out += line;
        out += '\n';
    }
    out += "---\n\n";
    out += page.body;
    return out;
}

PageTime PageTime::of_day(date::year_month_day day) {
    // Midnight UTC, held to the nanosecond instants' range (the years 1678 to 2261 are exact).
    constexpr std::int64_t LIMIT = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
    const auto days = static_cast<std::int64_t>(date::sys_days(day).time_since_epoch().count());
    // The limit is applied to the day count before multiplying, so the instant stays on a
    // midnight. It comes to 106751 days either side of 1970: 9999-12-31 is day 2932896 and is held
    // at 106751, which is 2262-04-11. Days beyond the limit on the same side therefore compare
    // equal, although each keeps its own date in day_.
    const auto secs = std::clamp<std::int64_t>(days, -LIMIT / core::SECONDS_PER_DAY, LIMIT / core::SECONDS_PER_DAY) * core::SECONDS_PER_DAY;
    PageTime t{core::Timestamp(std::chrono::seconds(secs))};
    t.day_ = day;
    return t;
}

}  // namespace vellomar::memory::wiki
