/*
 * Inspects the wiki and reports on it without changing anything. lint compares _index.md and the
 * related lists with the pages that are listed, and notes pages long without an update;
 * detect_duplicates looks for pairs of pages alike in title or in tags. Both start from list_pages
 * and pass on its error.
 */
#include "memory/wiki/page_scan.hpp"
#include "memory/wiki/wiki_store.hpp"

#include "core/unicode.hpp"
#include "core/utf8.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <set>

namespace vellomar::memory::wiki {

namespace {

// 30 days in seconds; a page is stale only when its updated time is strictly older.
constexpr std::chrono::seconds STALE_AGE{2'592'000};
constexpr double TAG_OVERLAP = 0.8;

std::string parent_of(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

}  // namespace

Result<LintReport> WikiStore::lint() const {
    auto pages = list_pages();
    if (!pages) return std::unexpected(pages.error());
    std::set<std::string> listed;
    for (const auto& p : *pages) listed.insert(p.path);
    const auto index = read_raw("_index.md").value_or(std::string());
    std::set<std::string> targets;
    std::size_t pos = 0;
    while (pos < index.size()) {
        const auto nl = index.find('\n', pos);
        std::string_view line = std::string_view(index).substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        if (line.ends_with('\r')) line.remove_suffix(1);
        // Takes the first link target of a line: "- [Setup](guides/setup.md)" gives
        // guides/setup.md. The set folds repeats, so index_entries counts distinct targets, not
        // lines.
        if (const auto open = line.find("]("); open != std::string_view::npos)
            if (const auto close = line.find(')', open + 2); close != std::string_view::npos) targets.emplace(line.substr(open + 2, close - open - 2));
        if (nl == std::string::npos) break;
        pos = nl + 1;
    }
    LintReport r;
    // An orphan is a listed page that _index.md does not link to; links from other pages do not
    // count. An index that cannot be read is taken as empty, which makes every listed page an
    // orphan.
    for (const auto& p : listed)
        if (!targets.contains(p)) r.orphan_pages.push_back(p);
    for (const auto& t : targets)
        if (!listed.contains(t)) r.broken_links.emplace_back("_index.md", t);
    std::map<std::string, std::shared_ptr<const PageText>> texts;
    for (auto& scanned : scan_pages(wiki_dir_)) texts.emplace(scanned.path, std::move(scanned.page));
    for (const auto& p : *pages) {
        auto it = texts.find(p.path);
        if (it == texts.end()) continue;
        for (auto& entry : extract_string_list(it->second->text(), "related"))
            if (!listed.contains(entry)) r.broken_links.emplace_back(p.path, std::move(entry));
    }
    const auto cutoff = core::now_utc() - STALE_AGE;
    for (const auto& p : *pages)
        if (p.updated < cutoff) r.stale_pages.push_back(p.path);
    // orphan_pages needs no sort, as it was filled from an ordered set.
    std::sort(r.broken_links.begin(), r.broken_links.end());
    std::sort(r.stale_pages.begin(), r.stale_pages.end());
    r.total_pages = pages->size();
    r.index_entries = targets.size();
    return r;
}

Result<std::vector<DedupCandidate>> WikiStore::detect_duplicates() const {
    auto pages = list_pages();
    if (!pages) return std::unexpected(pages.error());
    std::vector<DedupCandidate> out;
    std::set<std::pair<std::string, std::string>> paired;
    std::map<std::string, std::vector<const PageMeta*>> by_title;
    // Titles are compared trimmed and in lower case, so "Setup " and "setup" share a group. The
    // empty key is skipped below, so that untitled pages do not match each other.
    for (const auto& p : *pages) by_title[std::string(core::utf8::trim(core::unicode::to_lower(p.title)))].push_back(&p);
    for (const auto& [key, group] : by_title) {
        if (key.empty() || group.size() < 2) continue;
        for (std::size_t i = 0; i < group.size(); ++i)
            for (std::size_t j = i + 1; j < group.size(); ++j) {
                out.push_back({group[i]->path, group[j]->path, "identical title (case-insensitive)", group[i]->trust, group[j]->trust});
                // Both orders are stored, so the tag pass can look a pair up whichever page comes
                // first. A pair found here is not reported again for its tags.
                paired.emplace(group[i]->path, group[j]->path);
                paired.emplace(group[j]->path, group[i]->path);
            }
    }
    for (std::size_t i = 0; i < pages->size(); ++i) {
        const auto& a = (*pages)[i];
        if (a.tags.empty()) continue;
        const auto dir = parent_of(a.path);
        const std::set<std::string> ta(a.tags.begin(), a.tags.end());
        for (std::size_t j = i + 1; j < pages->size(); ++j) {
            const auto& b = (*pages)[j];
            if (b.tags.empty() || parent_of(b.path) != dir || paired.contains({a.path, b.path})) continue;
            const std::set<std::string> tb(b.tags.begin(), b.tags.end());
            std::size_t both = 0;
            for (const auto& t : ta) both += tb.contains(t) ? 1 : 0;
            // Shared tags over the distinct tags of both pages. Five and four tags with four
            // shared give 4 / (5 + 4 - 4) = 0.8, which still qualifies; three shared of four each
            // give 3 / 5 = 0.6 and do not. Both sets are non-empty here, so the divisor is at
            // least 1.
            const double similarity = static_cast<double>(both) / static_cast<double>(ta.size() + tb.size() - both);
            if (similarity < TAG_OVERLAP) continue;
            out.push_back({a.path, b.path, fmt::format("tag overlap: {:.0f}% Jaccard in {}/", similarity * 100, dir), a.trust, b.trust});
            paired.emplace(a.path, b.path);
            paired.emplace(b.path, a.path);
        }
    }
    return out;
}

}  // namespace vellomar::memory::wiki
