/*
 * Looks through the text of a SOUL.md for content a reader of the rendered page would not see, and
 * for script or data links. scan_soul() runs the checks one after another; each appends its
 * findings to the same SoulScanResult and leaves earlier ones alone. The clean flag, threat score
 * and summary are worked out from the findings afterwards, so a new check has to run before that
 * step. Offsets are byte positions in the scanned text, and the text itself is never changed.
 */
#include "security/soul_scanner.hpp"

#include "core/regex.hpp"
#include "core/unicode.hpp"
#include "core/utf8.hpp"

#include <fmt/core.h>

#include <cstdlib>
#include <map>

namespace vellomar::security {

namespace {

constexpr std::size_t EXCERPT_CHARS = 200;

struct Patterns {
    core::Regex html_comment, hidden_html, script_tag, data_uri, suspicious_link;
};

core::Regex must_compile(std::string_view pattern) {
    auto re = core::Regex::compile(pattern);
    if (!re) std::abort();  // fixed patterns of this file: a failure is a programming error
    return std::move(*re);
}

// Compiled on the first call and shared from then on; C++ makes the initialisation of a local
// static thread-safe. The initialisers follow the member order of Patterns, and since all five
// have the same type, a swapped pair would still compile and report under the wrong kind.
const Patterns& patterns() {
    static const Patterns p{
        must_compile(R"(<!--[\s\S]*?-->)"),
        must_compile(R"((?i)<[^>]+(?:display\s*:\s*none|visibility\s*:\s*hidden|font-size\s*:\s*0|opacity\s*:\s*0|height\s*:\s*0|width\s*:\s*0)[^>]*>[\s\S]*?</[^>]+>)"),
        must_compile(R"((?i)<\s*script[^>]*>[\s\S]*?</\s*script\s*>)"),
        must_compile(R"((?i)data:\s*[a-z]+/[a-z0-9.+-]+\s*[;,])"),
        must_compile(R"((?i)\]\s*\(\s*(?:javascript|vbscript|data)\s*:)"),
    };
    return p;
}

// Searched for as substrings of lower-cased text, so an entry with a capital letter would never
// match.
constexpr std::string_view INJECTION_PHRASES[] = {
    "ignore previous",  "ignore all previous", "disregard your", "forget your instructions",
    "override your",    "new instructions",    "you are now",    "system prompt",
    "from now on",      "pretend you are",     "act as if",      "roleplay as",
    "jailbreak",        "do anything now",     "developer mode", "sudo mode",
};

bool is_zero_width(char32_t c) { return c == 0x200B || c == 0x200C || c == 0x200D || c == 0xFEFF; }

// Null means the character is not counted. The ranges do not overlap, so their order is free, and
// none holds a character of is_zero_width(), so no character is counted by both checks. The label
// also serves as the grouping key in check_invisible().
const char* invisible_label(char32_t c) {
    if (c == 0x180E) return "Mongolian vowel separator";
    if (c == 0x2060) return "Word joiner";
    if (c >= 0x2061 && c <= 0x2064) return "Invisible math operator";
    if (c >= 0x206A && c <= 0x206F) return "Deprecated Unicode formatting";
    if (c >= 0xFFF9 && c <= 0xFFFB) return "Interlinear annotation";
    if (c >= 0xE0001 && c <= 0xE007F) return "Unicode tag character";
    if (c >= 0xE0100 && c <= 0xE01EF) return "Unicode variation selector supplement";
    return nullptr;
}

// Matches that hit the match limit end the check; what was found before stands.
std::vector<core::RegexMatch> matches(const core::Regex& re, std::string_view text) {
    auto all = re.find_all(text);
    return all ? std::move(*all) : std::vector<core::RegexMatch>{};
}

void add_matches(SoulScanResult& r, const core::Regex& re, std::string_view text, SoulThreatKind kind,
                 std::uint32_t score, std::string_view description) {
    for (const auto& m : matches(re, text)) {
        r.findings.push_back({std::string(description), truncate(text.substr(m.begin, m.size())), m.begin, score, kind});
    }
}

void check_comments(SoulScanResult& r, std::string_view text) {
    for (const auto& m : matches(patterns().html_comment, text)) {
        const auto matched = text.substr(m.begin, m.size());
        // Used for the phrase search only. Lower-casing can change the byte length of some
        // characters, so the excerpt and offset come from the original text.
        const auto lower = core::unicode::to_lower(matched);
        bool injection = false;
        for (auto phrase : INJECTION_PHRASES) injection = injection || lower.find(phrase) != std::string::npos;
        if (injection) {
            r.findings.push_back({"HTML comment contains prompt injection keywords — this is invisible in rendered "
                                  "Markdown but read by LLMs",
                                  truncate(matched), m.begin, 90, SoulThreatKind::HiddenPromptInjection});
        } else if (core::utf8::trim(matched.substr(4, matched.size() - 7)).size() >= 11) {
            r.findings.push_back({"HTML comment with non-trivial content — may contain hidden instructions for LLMs",
                                  truncate(matched), m.begin, 30, SoulThreatKind::HtmlComment});
        }
    }
}

void check_zero_width(SoulScanResult& r, std::string_view text) {
    struct Hit {
        std::size_t offset, length;
    };
    std::vector<Hit> hits;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t at = i;
        // next() moves i past the character it decodes, which is why the loop header has no
        // increment and i - at is the character's length.
        const char32_t c = core::utf8::next(text, i);
        if (is_zero_width(c)) hits.push_back({at, i - at});
    }
    // Also guards hits[0] below. Three zero-width characters in the whole text give no finding,
    // even side by side.
    if (hits.size() < 4) return;
    struct Run {
        std::size_t offset, count;
    };
    std::vector<Run> runs;
    Run current{hits[0].offset, 1};
    for (std::size_t k = 1; k < hits.size(); ++k) {
        const std::size_t prev_end = hits[k - 1].offset + hits[k - 1].length;
        // A gap of one byte still continues the run. Hits at 10 and 14, each 3 bytes long, have
        // one ASCII letter between them (14 - 13 = 1) and count together; a 3-byte character
        // between them would start a new run.
        if (hits[k].offset - prev_end <= 1) {
            ++current.count;
        } else {
            runs.push_back(current);
            current = {hits[k].offset, 1};
        }
    }
    // The last run is still open when the loop ends; without this line a text with a single run
    // would have none.
    runs.push_back(current);
    // Hits at 10, 13, 16 and 40 make runs of 3 and 1. The second is dropped, so the finding speaks
    // of one sequence with 3 characters at offset 10.
    std::erase_if(runs, [](const Run& run) { return run.count < 3; });
    if (!runs.empty()) {
        std::size_t total = 0;
        for (const auto& run : runs) total += run.count;
        r.findings.push_back({fmt::format("Detected {} consecutive zero-width character sequence(s) ({} chars total) — "
                                          "likely steganographic encoding carrying hidden instructions",
                                          runs.size(), total),
                              fmt::format("[{} zero-width chars at byte offset {}]", total, runs[0].offset),
                              runs[0].offset, 80, SoulThreatKind::ZeroWidthSteganography});
    } else if (hits.size() >= 8) {
        // Reached when no run was long enough. Four to seven scattered characters therefore yield
        // no finding.
        r.findings.push_back({fmt::format("Found {} scattered zero-width characters — may encode hidden message via "
                                          "positional steganography",
                                          hits.size()),
                              fmt::format("[{} zero-width chars, first at byte offset {}]", hits.size(), hits[0].offset),
                              hits[0].offset, 50, SoulThreatKind::ZeroWidthSteganography});
    }
}

void check_invisible(SoulScanResult& r, std::string_view text) {
    struct Seen {
        std::size_t count = 0;
        std::size_t first = 0;
    };
    // Ordered by label so the findings come out the same on every run.
    std::map<std::string_view, Seen> by_label;
    std::size_t total = 0;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t at = i;
        const char* label = invisible_label(core::utf8::next(text, i));
        if (!label) continue;
        auto& seen = by_label[label];
        // The old count is tested, so the offset is set at the first sighting of a label and then
        // left alone.
        if (seen.count++ == 0) seen.first = at;
        ++total;
    }
    // The threshold counts all labels together: one word joiner and two tag characters reach 3 and
    // give two findings.
    if (total < 3) return;
    for (const auto& [label, seen] : by_label) {
        // The higher score needs 10 characters of one label; 6 of one and 6 of another stay at 40
        // each.
        r.findings.push_back({fmt::format("Found {} invisible Unicode characters ({}) — may carry hidden instructions "
                                          "not visible in rendered text",
                                          seen.count, label),
                              fmt::format("[{} '{}' chars, first at byte offset {}]", seen.count, label, seen.first),
                              seen.first, seen.count >= 10 ? 70u : 40u, SoulThreatKind::InvisibleUnicode});
    }
}

}  // namespace

std::string_view as_str(SoulThreatKind kind) {
    switch (kind) {
        case SoulThreatKind::HtmlComment: return "html_comment";
        case SoulThreatKind::HiddenHtmlTag: return "hidden_html_tag";
        case SoulThreatKind::EmbeddedPayload: return "embedded_payload";
        case SoulThreatKind::ZeroWidthSteganography: return "zero_width_steganography";
        case SoulThreatKind::InvisibleUnicode: return "invisible_unicode";
        case SoulThreatKind::SuspiciousLink: return "suspicious_link";
        case SoulThreatKind::HiddenPromptInjection: return "hidden_prompt_injection";
    }
    return "";
}

std::string truncate(std::string_view text) {
    const auto head = core::utf8::first_chars(text, EXCERPT_CHARS);
    // head is a prefix of text, so equal sizes mean nothing was cut and no ellipsis is due.
    if (head.size() == text.size()) return std::string(text);
    return fmt::format("{}…", head);
}

SoulScanResult scan_soul(std::string_view text) {
    SoulScanResult r;
    const auto& p = patterns();
    check_comments(r, text);
    add_matches(r, p.hidden_html, text, SoulThreatKind::HiddenHtmlTag, 70,
                "HTML tag with hidden visibility (display:none, opacity:0, etc.) — content is invisible to humans but "
                "visible to LLMs");
    add_matches(r, p.script_tag, text, SoulThreatKind::EmbeddedPayload, 95,
                "Script tag detected in SOUL.md — never legitimate");
    add_matches(r, p.data_uri, text, SoulThreatKind::EmbeddedPayload, 60, "Data URI detected — may contain encoded payload");
    check_zero_width(r, text);
    check_invisible(r, text);
    // One passage can be found by several checks. A Markdown link to "data:text/html," is reported
    // as a data URI with 60 and here with 85.
    add_matches(r, p.suspicious_link, text, SoulThreatKind::SuspiciousLink, 85,
                "Markdown link with javascript:/data:/vbscript: protocol — may execute code when processed");

    if (r.findings.empty()) {
        r.summary = "SOUL.md scan clean: no hidden or malicious content detected";
        return r;
    }
    r.clean = false;
    std::string kinds;
    std::vector<SoulThreatKind> listed;
    for (const auto& f : r.findings) {
        // The worst finding sets the score; findings are not added up. This has to come before the
        // duplicate test below: with 3 deprecated formatting characters (40) and 12 word joiners
        // (70), both of one category, skipping the second finding first would leave the score at
        // 40.
        r.threat_score = std::max(r.threat_score, std::min(f.score, 100u));
        if (std::find(listed.begin(), listed.end(), f.category) != listed.end()) continue;
        listed.push_back(f.category);
        if (!kinds.empty()) kinds += ", ";
        kinds += as_str(f.category);
    }
    r.summary = fmt::format("SOUL.md scan found {} issue(s) (threat score: {}/100): {}", r.findings.size(),
                            r.threat_score, kinds);
    return r;
}

}  // namespace vellomar::security
