#include "gateway/skill_lifecycle/skill_to_wiki.hpp"

#include "core/log.hpp"
#include "core/time.hpp"
#include "core/unicode.hpp"
#include "core/utf8.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <unordered_map>
#include <unordered_set>

namespace vellomar::gateway::skill_lifecycle {

namespace {

using memory::wiki::WikiAction;
using memory::wiki::WikiProposal;
using memory::wiki::WikiTarget;

constexpr std::string_view EXTRACTION_TARGET = "vellomar_gateway::skill_lifecycle::extraction";
constexpr std::size_t SLUG_MAX_CHARS = 80;
constexpr std::size_t TERM_MIN_BYTES = 2;
constexpr std::size_t TERM_MAX_BYTES = 40;
constexpr std::size_t CONTEXT_MAX_CHARS = 200;
constexpr std::size_t KEYWORDS_PER_SECTION = 5;

constexpr std::array<std::string_view, 67> WIKI_STOP_WORDS = {
    "the",  "a",    "an",   "is",   "are",     "was",     "were",   "be",     "been",  "being", "have", "has",
    "had",  "do",   "does", "did",  "will",    "would",   "could",  "should", "may",   "might", "can",  "to",
    "of",   "in",   "for",  "on",   "with",    "at",      "by",     "from",   "as",    "into",  "through",
    "during", "before", "after", "and", "but", "or",      "not",    "this",   "that",  "these", "those", "it",
    "its",  "use",  "used", "when", "if",      "then",    "also",   "all",    "each",  "such",  "per",  "any",
    "both", "must", "their", "they", "you",    "your",    "our",    "we"};

constexpr std::string_view WIKI_YAML_SPECIAL = ":#[]{}'\"|>*&!%@,";

bool is_wiki_stop_word(std::string_view w) { return std::ranges::find(WIKI_STOP_WORDS, w) != WIKI_STOP_WORDS.end(); }

bool is_wiki_slug_char(char32_t c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF);
}

std::string_view wiki_first_chars(std::string_view text, std::size_t n) { return core::utf8::first_chars(text, n); }


std::vector<Section> wiki_sections_of(const std::vector<std::string_view>& lines, std::size_t from) {
    std::vector<Section> out;
    std::optional<std::string> heading;
    std::string body;
    auto finish = [&] {
        if (heading) {
            auto trimmed = core::utf8::trim(body);
            if (!heading->empty() && !trimmed.empty()) out.push_back({*heading, std::string(trimmed)});
        }
        heading.reset();
        body.clear();
    };
    for (std::size_t i = from; i < lines.size(); ++i) {
        const auto trimmed = core::utf8::trim(lines[i]);
        if (trimmed.size() >= 3 && trimmed.starts_with("## ")) {
            finish();
            heading = std::string(core::utf8::trim(trimmed.substr(3)));
        } else if (trimmed.starts_with("# ")) {
            continue;
        } else {
            body += lines[i];
            body += '\n';
        }
    }
    finish();
    return out;
}

// The five most frequent words of a body: lower-cased, stripped to letters and digits, stop
// words and single characters dropped. Ties keep the order of first occurrence.
std::vector<std::string> wiki_keywords_of(std::string_view body) {
    const std::string lowered = core::unicode::to_lower(body);
    std::unordered_map<std::string, std::pair<std::size_t, std::size_t>> counts;  // word -> (count, first seen)
    std::size_t order = 0;
    for (auto raw : core::utf8::split_white_space(lowered)) {
        std::string word;
        std::size_t chars = 0;
        for (std::size_t i = 0; i < raw.size();) {
            const std::size_t start = i;
            const char32_t c = core::utf8::next(raw, i);
            if (core::unicode::is_alphanumeric(c)) {
                word.append(raw.substr(start, i - start));
                ++chars;
            }
        }
        if (chars < 2 || is_wiki_stop_word(word)) continue;
        auto [it, fresh] = counts.try_emplace(std::move(word), 0, order++);
        ++it->second.first;
    }
    std::vector<std::pair<std::string, std::pair<std::size_t, std::size_t>>> ranked(counts.begin(), counts.end());
    std::ranges::sort(ranked, [](const auto& a, const auto& b) {
        return a.second.first != b.second.first ? a.second.first > b.second.first : a.second.second < b.second.second;
    });
    std::vector<std::string> out;
    for (std::size_t i = 0; i < ranked.size() && i < KEYWORDS_PER_SECTION; ++i) out.push_back(ranked[i].first);
    return out;
}

bool wiki_term_starts_like_a_name(std::string_view term) {
    std::size_t i = 0;
    const char32_t c = core::utf8::next(term, i);
    if (c >= 'A' && c <= 'Z') return true;
    if (c >= 0x4E00) return true;
    return c >= 0xC0 && u_isUUppercase(static_cast<UChar32>(c));
}

std::string wiki_replace_all(std::string text, std::string_view from, std::string_view to) {
    if (from.empty()) return text;
    std::size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        pos += to.size();
    }
    return text;
}

struct WikiTerm {
    std::string text;
    std::string context;
};

std::vector<WikiTerm> wiki_bold_terms(std::string_view full_text) {
    std::vector<WikiTerm> terms;
    std::unordered_set<std::string> seen;
    for (auto raw : skill_lines(full_text)) {
        const auto line = core::utf8::trim(raw);
        std::size_t pos = 0;
        while (true) {
            const auto open = line.find("**", pos);
            if (open == std::string_view::npos) break;
            const auto close = line.find("**", open + 2);
            if (close == std::string_view::npos) break;
            const auto term = core::utf8::trim(line.substr(open + 2, close - open - 2));
            pos = close + 2;
            if (term.size() < TERM_MIN_BYTES || term.size() > TERM_MAX_BYTES || !wiki_term_starts_like_a_name(term)) continue;
            if (!seen.insert(core::unicode::to_lower(term)).second) continue;
            terms.push_back({std::string(term), wiki_replace_all(std::string(line), fmt::format("**{}**", term), term)});
        }
    }
    if (terms.size() > MAX_EXTRACTED_ENTITIES) terms.resize(MAX_EXTRACTED_ENTITIES);
    return terms;
}

WikiProposal wiki_proposal(std::string page_path, std::string content, std::string rationale, std::vector<std::string> related) {
    WikiProposal p;
    p.page_path = std::move(page_path);
    p.action = WikiAction::Create;
    p.content = std::move(content);
    p.rationale = std::move(rationale);
    p.related_pages = std::move(related);
    p.target = WikiTarget::Agent;
    return p;
}

std::string wiki_join(const std::vector<std::string>& items, std::string_view sep) {
    std::string out;
    for (const auto& i : items) {
        if (!out.empty()) out += sep;
        out += i;
    }
    return out;
}

}  // namespace

std::string sanitize_for_path(std::string_view text) {
    std::string mapped;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t start = i;
        char32_t c = core::utf8::next(text, i);
        if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
        if (is_wiki_slug_char(c)) {
            if (c < 0x80) mapped += static_cast<char>(c);
            else mapped.append(text.substr(start, i - start));
        } else {
            mapped += '-';
        }
    }
    std::string slug;
    std::size_t pos = 0;
    while (pos <= mapped.size()) {
        const auto dash = mapped.find('-', pos);
        const auto piece = std::string_view(mapped).substr(pos, dash == std::string::npos ? std::string::npos : dash - pos);
        if (!piece.empty()) {
            if (!slug.empty()) slug += '-';
            slug.append(piece);
        }
        if (dash == std::string::npos) break;
        pos = dash + 1;
    }
    return std::string(wiki_first_chars(slug, SLUG_MAX_CHARS));
}

std::string yaml_quote(std::string_view text) {
    std::string s;
    for (char c : text)
        if (c != '\n' && c != '\r') s += c;
    if (s.find_first_of(WIKI_YAML_SPECIAL) == std::string::npos) return s;
    std::string out = "\"";
    for (char c : s) {
        if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else out += c;
    }
    out += '"';
    return out;
}

std::vector<std::string_view> skill_lines(std::string_view text) { return core::utf8::split_lines(text); }

std::vector<Section> parse_sections(std::string_view text) {
    const auto lines = skill_lines(text);
    std::size_t first = 0;
    while (first < lines.size() && core::utf8::trim(lines[first]).empty()) ++first;
    if (first < lines.size() && core::utf8::trim(lines[first]) == "---") {
        for (std::size_t i = first + 1; i < lines.size(); ++i)
            if (core::utf8::trim(lines[i]) == "---") return wiki_sections_of(lines, i + 1);
        log::warn(EXTRACTION_TARGET, "Skill has unclosed frontmatter (missing closing ---), parsing all content");
    }
    return wiki_sections_of(lines, 0);
}

std::vector<WikiProposal> ExtractionResult::all_proposals() const {
    std::vector<WikiProposal> out = concepts;
    out.insert(out.end(), entities.begin(), entities.end());
    out.push_back(source_page);
    return out;
}

bool is_already_extracted(std::string_view skill_name, const std::filesystem::path& wiki_dir) {
    std::error_code ec;
    return std::filesystem::exists(wiki_dir / "sources" / fmt::format("skill-{}.md", sanitize_for_path(skill_name)), ec);
}

ExtractionResult extract_heuristic(const CompressedSkill& skill, std::string_view agent_id) {
    const std::string now = core::to_rfc3339(core::now_utc());
    const std::string slug = sanitize_for_path(skill.name);
    const std::string quoted_name = yaml_quote(skill.name);
    const std::string source_path = fmt::format("sources/skill-{}.md", slug);

    ExtractionResult result;
    result.skill_name = skill.name;
    result.agent_id = std::string(agent_id);

    auto sections = parse_sections(skill.full_text);
    if (sections.size() > MAX_EXTRACTED_SECTIONS) sections.resize(MAX_EXTRACTED_SECTIONS);
    for (const auto& section : sections) {
        const std::string heading_slug = sanitize_for_path(section.heading);
        if (heading_slug.empty()) continue;
        const auto keywords = wiki_keywords_of(section.body);
        const std::string tags =
            keywords.empty() ? fmt::format("{}, internalized", slug) : fmt::format("{}, {}, internalized", slug, wiki_join(keywords, ", "));
        auto content = fmt::format(
            "---\ntitle: {}\ncreated: {}\nupdated: {}\ntags: [{}]\nrelated: [sources/skill-{}.md]\nsources: [skill:{}]\n"
            "internalized_from: {}\nmaturity: draft\n---\n\n{}\n",
            yaml_quote(section.heading), now, now, tags, slug, quoted_name, quoted_name, section.body);
        result.concepts.push_back(wiki_proposal(fmt::format("concepts/{}.md", heading_slug), std::move(content),
                                           fmt::format("Extracted from skill '{}' section '{}'", skill.name, section.heading),
                                           {source_path}));
    }

    for (const auto& term : wiki_bold_terms(skill.full_text)) {
        auto content = fmt::format(
            "---\ntitle: {}\ncreated: {}\nupdated: {}\ntags: [entity, {}, internalized]\nrelated: [sources/skill-{}.md]\n"
            "sources: [skill:{}]\ninternalized_from: {}\nmaturity: draft\n---\n\n{}\n",
            yaml_quote(term.text), now, now, slug, slug, quoted_name, quoted_name, wiki_first_chars(term.context, CONTEXT_MAX_CHARS));
        result.entities.push_back(wiki_proposal(fmt::format("entities/{}.md", sanitize_for_path(term.text)), std::move(content),
                                           fmt::format("Entity '{}' extracted from skill '{}'", term.text, skill.name),
                                           {source_path}));
    }

    std::vector<std::string> related;
    for (const auto& p : result.concepts) related.push_back(p.page_path);
    for (const auto& p : result.entities) related.push_back(p.page_path);
    std::vector<std::string> quoted_related;
    for (const auto& r : related) quoted_related.push_back(yaml_quote(r));
    auto content = fmt::format(
        "---\ntitle: {}\ncreated: {}\nupdated: {}\ntags: [skill-source, {}]\nrelated: [{}]\nsources: [skill:{}]\n"
        "internalized_from: {}\nmaturity: draft\n---\n\n## Summary\n\n{}\n\n## Extracted Knowledge\n\n"
        "- {} concept pages extracted\n- {} entity pages extracted\n- Skill token count: ~{} tokens\n",
        yaml_quote(fmt::format("Skill: {}", skill.name)), now, now, slug, wiki_join(quoted_related, ", "), quoted_name, quoted_name,
        skill.summary, result.concepts.size(), result.entities.size(), skill.full_tokens);
    result.source_page = wiki_proposal(source_path, std::move(content), fmt::format("Source summary for skill '{}'", skill.name),
                                  std::move(related));
    return result;
}

}  // namespace vellomar::gateway::skill_lifecycle
