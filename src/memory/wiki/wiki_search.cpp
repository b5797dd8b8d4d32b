/*
 * Ranks wiki pages against a query by plain word matching and builds the map of which pages link
 * to which. The unfiltered search scans the pages, takes trust from the trust store where it has a
 * snapshot and from the page otherwise, weights each match and fills in titles and context for the
 * hits it returns. The citing and filtered searches both start from that result; the filtered one
 * can widen it by one link step through the backlink map. Pages flagged do-not-inject are left out
 * of direct and expanded hits alike.
 */
#include "memory/wiki/page_scan.hpp"
#include "memory/wiki/trust_lookup.hpp"
#include "memory/wiki/wiki_store.hpp"

#include "core/unicode.hpp"
#include "core/utf8.hpp"

#include <algorithm>
#include <set>

namespace vellomar::memory::wiki {

namespace {

namespace utf8 = core::utf8;

constexpr std::string_view EXPANDED_NOTE = "(expanded via related/backlink)";

// Repeated words are kept, so "disk disk" adds 2 to the score of a page containing "disk". Lower
// case here has to match the lowered page text the words are compared with.
std::vector<std::string> query_words(std::string_view query) {
    std::vector<std::string> words;
    for (auto piece : utf8::split_white_space(query)) words.push_back(core::unicode::to_lower(piece));
    return words;
}

// Counts characters rather than bytes, so a multi-byte character is not cut in half. A line of 151
// characters becomes 147 plus "...", which is 150 again.
std::string shorten_line(std::string_view line) {
    if (utf8::count_chars(line) <= 150) return std::string(line);
    return std::string(utf8::first_chars(line, 147)) + "...";
}

// Gives the first three lines containing at least one query word, in page order. Words are matched
// as substrings of the lowered line, but the line is returned in its own case, trimmed and
// shortened.
std::vector<std::string> context_lines(std::string_view text, const std::vector<std::string>& words) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos <= text.size() && out.size() < 3) {
        const auto nl = text.find('\n', pos);
        auto line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const auto lower = core::unicode::to_lower(line);
        if (std::any_of(words.begin(), words.end(), [&](const std::string& w) { return lower.find(w) != std::string::npos; }))
            out.push_back(shorten_line(utf8::trim(line)));
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    return out;
}

// A NaN score sorts last, so the order stays a strict weak one.
bool ranks_before(double a, double b) {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a > b;
}

}  // namespace

// Multiplier for the origin of a page. With equal trust and score, a verified fact (1.2) ranks
// twice as high as raw dialogue (0.6). Unknown leaves the switch and gets 0.8.
double source_type_weight(SourceType type) {
    switch (type) {
    case SourceType::RawDialogue: return 0.6;
    case SourceType::ToolOutput: return 0.9;
    case SourceType::UserStatement: return 1.0;
    case SourceType::VerifiedFact: return 1.2;
    case SourceType::Unknown: break;
    }
    return 0.8;
}

std::vector<SearchHit> WikiStore::search(std::string_view query, std::size_t limit) const {
    const auto words = query_words(query);
    if (words.empty()) return {};
    const auto pages = scan_pages(wiki_dir_);
    std::vector<std::string> paths;
    paths.reserve(pages.size());
    for (const auto& p : pages) paths.push_back(p.path);
    const auto snapshots = trust_snapshots(*this, paths);
    std::vector<SearchHit> hits;
    // The pointers refer to text owned by the scanned pages, so those must outlive this vector.
    // Entry i belongs to hit i; push to both or to neither.
    std::vector<const std::string*> texts;  // beside the hits, for the fields only returned hits need
    for (const auto& [path, page] : pages) {
        const std::string* text = &page->text();
        const auto& lower = page->lowered();
        std::uint32_t score = 0;
        for (const auto& w : words) score += lower.find(w) != std::string::npos ? 1 : 0;
        if (score == 0) continue;
        float trust = read_trust(*text);
        // A snapshot replaces the trust written in the page. Its do-not-inject flag and the page's
        // own are both checked, so either one is enough to hide the page.
        if (auto it = snapshots.find(path); it != snapshots.end()) {
            if (it->second.do_not_inject) continue;
            trust = it->second.trust;
        }
        if (page->do_not_inject()) continue;
        SearchHit hit;
        hit.path = path;
        hit.score = score;
        hit.trust = trust;
        hit.layer = page->layer();
        hit.source_type = read_source_type(*text, path, trust);
        // The added 0.5 keeps a page of trust 0 rankable. Trust 0.5 with two words from a user
        // statement gives 1.0 * 2 * 1.0 = 2.0, ahead of trust 1.0 with one word from a verified
        // fact, 1.5 * 1 * 1.2 = 1.8.
        hit.weighted_score = (static_cast<double>(trust) + 0.5) * score * source_type_weight(hit.source_type);
        hits.push_back(std::move(hit));
        texts.push_back(text);
    }
    // Indices are sorted instead of hits so that hits and texts stay paired. The stable sort
    // leaves equal scores in scan order.
    std::vector<std::size_t> order(hits.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return ranks_before(hits[a].weighted_score, hits[b].weighted_score); });
    if (order.size() > limit) order.resize(limit);
    std::vector<SearchHit> out;
    out.reserve(order.size());
    for (auto i : order) {
        // Each index occurs once in the order, so moving the hit out is sound. The path is read
        // from the new place afterwards.
        auto& hit = out.emplace_back(std::move(hits[i]));
        hit.title = read_title(*texts[i], hit.path);
        hit.context_lines = context_lines(*texts[i], words);
    }
    return out;
}

std::vector<SearchHit> WikiStore::search_with_citation(std::string_view query, std::size_t limit, const CitationContext& context) const {
    auto hits = search(query, limit);
    if (hits.empty() || !context.tracker) return hits;
    // One time stamp is shared by all citations of this search.
    const auto now = context.tracker->now();
    std::vector<WikiCitation> citations;
    for (const auto& h : hits)
        citations.push_back({h.path, context.agent_id, context.conversation_id, context.session_id, now, h.trust, h.source_type});
    context.tracker->record_many(std::move(citations));
    return hits;
}

Result<std::vector<SearchHit>> WikiStore::search_filtered(std::string_view query, std::size_t limit, std::optional<float> min_trust,
                                                          std::optional<WikiLayer> layer, bool expand) const {
    // Twice the limit is fetched so the filters have spare hits to drop; a narrow filter can still
    // leave fewer than the limit. The guard keeps the doubling from wrapping around for a huge
    // limit.
    auto hits = search(query, limit > SIZE_MAX / 2 ? SIZE_MAX : limit * 2);
    // Written as a negated >= so that a NaN trust is dropped too.
    if (min_trust) std::erase_if(hits, [&](const SearchHit& h) { return !(h.trust >= *min_trust); });
    if (layer) std::erase_if(hits, [&](const SearchHit& h) { return h.layer != *layer; });
    if (expand && !hits.empty()) {
        auto backlinks = build_backlink_index();
        if (!backlinks) return std::unexpected(backlinks.error());
        std::set<std::string> known;
        for (const auto& h : hits) known.insert(h.path);
        // The set removes duplicates and makes the expanded hits come out in path order.
        std::set<std::string> candidates;
        for (const auto& h : hits) {
            if (auto text = detail::read_page_text(wiki_dir_ / fs::path(h.path)))
                for (auto& r : extract_string_list(*text, "related"))
                    if (!known.contains(r)) candidates.insert(std::move(r));
            if (auto it = backlinks->find(h.path); it != backlinks->end())
                for (const auto& from : it->second)
                    if (!known.contains(from)) candidates.insert(from);
        }
        for (const auto& c : candidates) {
            // Candidates can come from a page's related list, which is free text, so each must
            // pass the path rules before it is opened.
            if (!validate_page_path(c)) continue;
            auto text = detail::read_page_text(wiki_dir_ / fs::path(c));
            if (!text || read_do_not_inject(*text)) continue;
            SearchHit hit;
            hit.path = c;
            hit.title = read_title(*text, c);
            hit.trust = read_trust(*text);
            hit.layer = read_layer(*text);
            hit.source_type = read_source_type(*text, c, hit.trust);
            if (min_trust && *min_trust > hit.trust) continue;
            if (layer && *layer != hit.layer) continue;
            hit.context_lines = {std::string(EXPANDED_NOTE)};
            hits.push_back(std::move(hit));
        }
    }
    // Expanded hits were appended after the direct ones and are therefore the first to be cut.
    if (hits.size() > limit) hits.resize(limit);
    return hits;
}

// Maps a target page to the sorted pages that refer to it. A target counts when it equals a listed
// path exactly; links to the page itself are dropped. If a.md names b.md both in its related list
// and in its body, a.md is collected twice and reduced to one entry.
Result<std::map<std::string, std::vector<std::string>>> WikiStore::build_backlink_index() const {
    auto pages = list_pages();
    if (!pages) return std::unexpected(pages.error());
    std::set<std::string> all;
    for (const auto& p : *pages) all.insert(p.path);
    std::map<std::string, std::vector<std::string>> index;
    for (const auto& p : *pages) {
        auto text = detail::read_page_text(wiki_dir_ / fs::path(p.path));
        if (!text) continue;
        auto targets = extract_string_list(*text, "related");
        for (auto& l : extract_body_links(*text)) targets.push_back(std::move(l));
        for (const auto& t : targets)
            if (t != p.path && all.contains(t)) index[t].push_back(p.path);
    }
    for (auto& [target, from] : index) {
        std::sort(from.begin(), from.end());
        from.erase(std::unique(from.begin(), from.end()), from.end());
    }
    return index;
}

// An empty map means "use the trust in the pages": that is the result for a shared wiki, a missing
// trust store or a failed lookup, so search goes on without the store.
std::unordered_map<std::string, WikiTrustSnapshot> trust_snapshots(const WikiStore& store, std::span<const std::string> page_paths) {
    auto agent = store.derived_agent_id();
    if (!agent || page_paths.empty()) return {};
    const auto& trust = store.trust();
    if (!trust) return {};
    auto snapshots = trust->get_many(*agent, page_paths);
    if (!snapshots) return {};
    return std::move(*snapshots);
}

}  // namespace vellomar::memory::wiki
