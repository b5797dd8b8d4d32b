/*
 * Builds the wiki text for injection within a byte budget and, if asked, records which pages went
 * in. collect_layers scans the wiki once and returns the admitted pages for each requested layer;
 * the inner builder packs Identity and then Core into the budget. The two outer builders return
 * that text, one of them also sending a citation per injected page to the tracker.
 */
#include "memory/wiki/page_scan.hpp"
#include "memory/wiki/trust_lookup.hpp"
#include "memory/wiki/wiki_store.hpp"

#include "core/utf8.hpp"

#include <fmt/core.h>

#include <algorithm>

namespace vellomar::memory::wiki {

std::vector<std::vector<LayerEntry>> WikiStore::collect_layers(std::span<const WikiLayer> layers) const {
    std::vector<std::vector<LayerEntry>> out(layers.size());
    struct Candidate {
        std::string path;
        std::shared_ptr<const PageText> page;
        std::size_t slot;
    };
    std::vector<Candidate> candidates;
    for (auto& [path, page] : scan_pages(wiki_dir_)) {
        // The position of the page's layer in layers is also its index in out, so the results line
        // up with the request.
        const auto slot = std::find(layers.begin(), layers.end(), page->layer());
        if (slot == layers.end() || page->do_not_inject()) continue;
        candidates.push_back({std::move(path), std::move(page), static_cast<std::size_t>(slot - layers.begin())});
    }
    // Only the pages that could be injected are looked up; the others cannot change the result.
    std::vector<std::string> paths;
    paths.reserve(candidates.size());
    for (const auto& c : candidates) paths.push_back(c.path);
    const auto snapshots = trust_snapshots(*this, paths);
    for (auto& c : candidates) {
        const auto& text = c.page->text();
        // The trust store's value replaces the one written in the page; without a row the page's
        // own stands. Either side can hold a page back with do_not_inject.
        float trust = read_trust(text);
        if (auto it = snapshots.find(c.path); it != snapshots.end()) {
            if (it->second.do_not_inject) continue;
            trust = it->second.trust;
        }
        // Built before c.path is moved from, since read_title takes the path too.
        auto section = fmt::format("## {}\n\n{}", read_title(text, c.path), extract_body(text));
        out[c.slot].push_back({std::move(c.path), std::move(section), trust});
    }
    for (auto& entries : out)
        std::stable_sort(entries.begin(), entries.end(), [](const LayerEntry& a, const LayerEntry& b) { return a.path < b.path; });
    return out;
}

Result<std::vector<LayerEntry>> WikiStore::collect_by_layer_with_meta(WikiLayer layer) const {
    const WikiLayer one[] = {layer};
    return std::move(collect_layers(one).front());
}

Result<std::pair<std::string, std::vector<InjectedPage>>> WikiStore::build_injection_context_inner(std::size_t budget) const {
    static constexpr WikiLayer LAYERS[] = {WikiLayer::Identity, WikiLayer::Core};
    auto collected = collect_layers(LAYERS);
    std::string text;
    std::vector<InjectedPage> injected;
    std::size_t remaining = budget;
    for (std::size_t i = 0; i < 2; ++i) {
        const auto& entries = collected[i];
        if (entries.empty()) continue;
        const auto heading = fmt::format("### Wiki — {}\n\n", to_string(LAYERS[i]));
        // Sizes are in bytes. This test leaves at least one byte after the heading, so remaining
        // cannot wrap below zero; a budget of 0 gives empty text and no pages.
        if (heading.size() >= remaining) break;
        text += heading;
        remaining -= heading.size();
        for (const auto& e : entries) {
            const auto cost = e.section.size() + 2;
            // The 2 is the blank line after the section. With 100 left, a section of 60 costs 62
            // and leaves 38; one of 37 then costs 39 and ends this layer, even if a later page is
            // shorter. The next layer is still tried with what remains.
            if (cost > remaining) break;
            text += e.section;
            text += "\n\n";
            remaining -= cost;
            injected.push_back({e.path, e.trust});
        }
    }
    return std::pair{std::move(text), std::move(injected)};
}

Result<std::string> WikiStore::build_injection_context(std::size_t budget) const {
    auto inner = build_injection_context_inner(budget);
    if (!inner) return std::unexpected(inner.error());
    return std::move(inner->first);
}

Result<std::string> WikiStore::build_injection_context_with_citations(std::size_t budget, const CitationContext& context) const {
    auto inner = build_injection_context_inner(budget);
    if (!inner) return std::unexpected(inner.error());
    if (!inner->second.empty() && context.tracker) {
        // One timestamp serves the whole batch, and each citation carries the trust the page was
        // injected with.
        const auto now = context.tracker->now();
        std::vector<WikiCitation> citations;
        for (const auto& p : inner->second)
            citations.push_back({p.path, context.agent_id, context.conversation_id, context.session_id, now, p.trust,
                                 derive_source_type(p.path, p.trust)});
        context.tracker->record_many(std::move(citations));
    }
    return std::move(inner->first);
}

}  // namespace vellomar::memory::wiki
