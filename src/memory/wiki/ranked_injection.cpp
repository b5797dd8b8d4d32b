/*
 * Builds one text block from a store's identity and core sections. bigrams cuts the query and the
 * sections into terms by the same rules, so they can be matched as plain strings.
 * ranked_wiki_injection scores the sections, picks them greedily in score order and only then
 * splits the picks by layer for writing and citing. The later steps hold indices into pages, so
 * that vector must not be reordered.
 */
#include "memory/wiki/ranked_injection.hpp"

#include "core/utf8.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

namespace vellomar::memory::wiki {

namespace {

bool is_ascii_punct(char32_t c) { return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E); }

struct RankedPage {
    std::string path;
    std::string content;
    float trust;
    WikiLayer layer;
};

}  // namespace

// "It's OK!" becomes "its" and "ok" and gives "it", "ts", "ok"; no pair spans two pieces. A piece
// of punctuation alone gives nothing. Repeated terms are kept, since the scoring counts them.
std::vector<std::string> bigrams(std::string_view text) {
    std::vector<std::string> terms;
    std::vector<std::string_view> chars;
    std::string normalised;
    for (auto piece : core::utf8::split_white_space(text)) {
        normalised.clear();
        std::size_t i = 0;
        while (i < piece.size()) {
            const std::size_t start = i;
            const char32_t c = core::utf8::next(piece, i);
            if (is_ascii_punct(c)) continue;
            if (c >= 'A' && c <= 'Z') normalised += static_cast<char>(c - 'A' + 'a');
            else normalised.append(piece.substr(start, i - start));
        }
        chars.clear();
        for (std::size_t j = 0; j < normalised.size();) {
            const std::size_t start = j;
            core::utf8::next(normalised, j);
            // These views point into normalised, which the next piece overwrites, so the terms
            // below are copied out of them.
            chars.push_back(std::string_view(normalised).substr(start, j - start));
        }
        if (chars.size() == 1) terms.emplace_back(chars.front());
        for (std::size_t k = 0; k + 1 < chars.size(); ++k) {
            std::string term(chars[k]);
            term.append(chars[k + 1]);
            terms.push_back(std::move(term));
        }
    }
    return terms;
}

std::string ranked_wiki_injection(const WikiStore& wiki, std::string_view query, std::size_t budget, const CitationContext* citation) {
    static constexpr WikiLayer LAYERS[] = {WikiLayer::Identity, WikiLayer::Core};
    auto collected = wiki.collect_layers(LAYERS);
    std::vector<RankedPage> pages;
    for (std::size_t i = 0; i < 2; ++i)
        for (auto& e : collected[i]) pages.push_back({std::move(e.path), std::move(e.section), e.trust, LAYERS[i]});
    if (pages.empty()) return {};

    std::vector<std::size_t> order(pages.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // With a blank query the collected order stands: identity pages, then core pages.
    if (!core::utf8::trim(query).empty()) {
        std::vector<std::vector<std::string>> terms;
        std::unordered_map<std::string, std::size_t> df;
        for (const auto& p : pages) {
            terms.push_back(wiki::bigrams(p.content));
            // Duplicates are dropped so that df counts the pages holding a term, not its
            // occurrences.
            std::unordered_set<std::string_view> distinct(terms.back().begin(), terms.back().end());
            for (auto t : distinct) ++df[std::string(t)];
        }
        const auto n = static_cast<double>(pages.size());
        const auto query_terms = wiki::bigrams(query);
        std::vector<double> score(pages.size(), 0.0);
        for (std::size_t i = 0; i < pages.size(); ++i) {
            for (const auto& q : query_terms) {
                const auto tf = static_cast<double>(std::count(terms[i].begin(), terms[i].end(), q));
                if (tf == 0) continue;
                const auto it = df.find(q);
                const double d = it == df.end() ? 1.0 : static_cast<double>(it->second);
                // A term on 1 of 4 pages weighs ln 4, about 1.39, and occurring three times there
                // adds about 4.16. A term on all pages weighs 0, so a lone page scores 0. A term
                // repeated in the query is added once per repeat.
                const double idf = std::max(std::log(n / d), 0.0);
                score[i] += idf * tf;
            }
        }
        // The sort is stable, so pages with equal scores keep identity before core.
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return score[a] > score[b]; });
    }

    std::vector<std::size_t> identity, core_pages;
    std::size_t remaining = budget;
    for (auto i : order) {
        const auto cost = pages[i].content.size() + 2;
        // A page that does not fit is passed over, not the end of the packing. With a budget of
        // 100 and contents of 60, 50 and 30 bytes, the costs are 62, 52 and 32: the first leaves
        // 38, the second is skipped and the third still goes in. The 2 is the blank line written
        // after each page.
        if (cost > remaining) continue;
        remaining -= cost;
        (pages[i].layer == WikiLayer::Identity ? identity : core_pages).push_back(i);
    }
    std::string text;
    auto write = [&](const std::vector<std::size_t>& list, std::string_view heading) {
        if (list.empty()) return;
        text += heading;
        for (auto i : list) {
            text += pages[i].content;
            text += "\n\n";
        }
    };
    write(identity, "### Wiki — Identity\n\n");
    write(core_pages, "### Wiki — Core\n\n");

    // Only pages that made it into the text are cited, in the order written and with one shared
    // time.
    if (citation && citation->tracker && !(identity.empty() && core_pages.empty())) {
        const auto now = citation->tracker->now();
        std::vector<WikiCitation> citations;
        for (const auto* list : {&identity, &core_pages})
            for (auto i : *list)
                citations.push_back({pages[i].path, citation->agent_id, citation->conversation_id, citation->session_id, now, pages[i].trust,
                                     derive_source_type(pages[i].path, pages[i].trust)});
        citation->tracker->record_many(std::move(citations));
    }
    return text;
}

}  // namespace vellomar::memory::wiki
