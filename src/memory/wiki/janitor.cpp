/*
 * Asks a shared trust store which pages of one agent need work and applies the answers to the page
 * files through a WikiStore. run_once makes the passes in a fixed order: tagging, archiving, then
 * copying trust values into front matter. The two passes that edit text share one path: read and
 * parse the page, change it in memory, and write it after a second read matches the first. A page
 * that fails does not stop its pass, while a failed store query or page listing ends that pass
 * alone. Retention pruning is a separate call that run_once does not make.
 */
#include "memory/wiki/janitor.hpp"

#include "core/log.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cmath>
#include <unordered_map>

namespace vellomar::memory::wiki {

namespace {

constexpr std::string_view JANITOR_TARGET = "vellomar_memory::janitor";

// Returns a pointer into the caller's tree, so the tree must outlive it. A node that is not a
// table gives null just like a missing key, and with repeated keys the first entry wins.
const core::tree::Node* janitor_child(const core::tree::Node& table, std::string_view key) {
    if (table.kind != core::tree::Node::Kind::Table) return nullptr;
    for (const auto& e : table.entries)
        if (e.key == key) return &e.value;
    return nullptr;
}

void janitor_warn(std::string_view message, std::string_view field, std::string_view value) {
    log::emit(log::Level::Warn, JANITOR_TARGET, message, {{field, std::string(value)}});
}

// The page as it is on disk now, with its text, so the rewrite can tell whether someone else
// wrote it in the meantime.
struct ReadPage {
    std::string text;
    WikiPage page;
};

// Keeps the text exactly as read, because write_if_unchanged later compares it byte for byte with
// the file.
Result<ReadPage> read_for_rewrite(const WikiStore& wiki, const std::string& path, core::Timestamp now) {
    auto text = wiki.read_raw(path);
    if (!text) return std::unexpected(std::move(text.error()));
    // Parsing has to come before the text is moved into the result, since parse_page reads from
    // that same string.
    auto page = parse_page(path, *text, now);
    return ReadPage{std::move(*text), std::move(page)};
}

// Writes the rewrite only when the page still holds what was read: a page another writer changed
// meanwhile keeps that writer's text, and the janitor tries again at its next run.
Result<void> write_if_unchanged(const WikiStore& wiki, const std::string& path, const std::string& read_text, const WikiPage& page) {
    auto now_text = wiki.read_raw(path);
    if (!now_text) return std::unexpected(std::move(now_text.error()));
    // The whole text is compared, so a change in the body alone also stops the write. The caller
    // receives an error and logs it as a warning for that page.
    if (*now_text != read_text) return fail(Error::memory(fmt::format("{} changed while the janitor worked on it; left for the next run", path)));
    return wiki.write_page(path, serialize_page(page));
}

}  // namespace

// Walks down one table at a time; a missing level leaves every default in place. The lower bounds
// of at least 1 also keep the casts to unsigned types in the passes from wrapping. The constructor
// does not clamp, so a config filled in by hand must keep these ranges itself.
JanitorConfig JanitorConfig::from_toml(const core::tree::Node& root) {
    JanitorConfig c;
    const auto* wiki = janitor_child(root, "wiki");
    const auto* tf = wiki ? janitor_child(*wiki, "trust_feedback") : nullptr;
    const auto* jt = tf ? janitor_child(*tf, "janitor") : nullptr;
    if (!jt || jt->kind != core::tree::Node::Kind::Table) return c;
    // Overwrites the default only for an integer node. For auto_correct_threshold, 0 becomes 1 and
    // 20000 becomes 10000, while the string "5" leaves the default 3.
    auto integer = [&](std::string_view key, std::int64_t& out, std::int64_t lo, std::int64_t hi) {
        if (const auto* v = janitor_child(*jt, key); v && v->kind == core::tree::Node::Kind::Integer) out = std::clamp(v->integer, lo, hi);
    };
    integer("auto_correct_threshold", c.auto_correct_threshold, 1, 10000);
    integer("auto_correct_window_days", c.auto_correct_window_days, 1, 3650);
    integer("archive_age_days", c.archive_age_days, 1, 3650);
    integer("re_correct_cooldown_hours", c.re_correct_cooldown_hours, 1, 8760);
    integer("keep_history_days", c.keep_history_days, 1, 3650);
    integer("max_prune_rows_per_pass", c.max_prune_rows_per_pass, 100, 1000000);
    return c;
}

// An empty clock falls back to core::now_utc, so clock_ can be called without a check.
WikiJanitor::WikiJanitor(std::shared_ptr<WikiTrustStore> store, JanitorConfig config, Clock clock)
    : store_(std::move(store)), config_(config), clock_(clock ? std::move(clock) : Clock(core::now_utc)) {}

// The leading blank lines and rule set the note apart from the page's last paragraph. The rule is
// also a "---" line, but serialize_page puts the closing delimiter before the body, so
// locate_front_matter stops there and does not reach the note.
std::string WikiJanitor::review_note(core::Timestamp now, std::int64_t window_days, std::uint32_t neg_count) {
    return fmt::format(
        "\n\n---\n\n> 📝 **[{} 自動標記]** 此頁面在 {} 天內伴隨 {} 次高 prediction error，已自動標記為待審核。請人工或 GVU 核對事實。\n",
        core::utc_date(now), window_days, neg_count);
}

// A failed pass leaves its report field empty or zero and adds one to errors, and the next pass
// still runs. Failures of single pages are only logged inside the passes, so errors can be 0
// although some pages were not changed.
JanitorReport WikiJanitor::run_once(const std::filesystem::path& wiki_dir, const std::string& agent_id) const {
    const WikiStore wiki(wiki_dir);
    JanitorReport report;
    auto failed = [&](std::string_view what, const Error& e) {
        log::emit(log::Level::Warn, JANITOR_TARGET, fmt::format("{} pass failed: {}", what, e.to_string()), {{"agent", agent_id}});
        ++report.errors;
    };
    if (auto r = auto_correct_pass(wiki, agent_id)) report.corrected = std::move(*r);
    else failed("auto-correct", r.error());
    if (auto r = archive_pass(wiki, agent_id)) report.archived = std::move(*r);
    else failed("archive", r.error());
    // Comes after archiving, so its page listing is taken once those moves are done.
    if (auto r = snapshot_sync_pass(wiki, agent_id)) report.snapshots = *r;
    else failed("snapshot sync", r.error());
    log::emit(log::Level::Info, JANITOR_TARGET, "wiki janitor pass complete",
              {{"agent", agent_id},
               {"corrected", std::to_string(report.corrected.size())},
               {"archived", std::to_string(report.archived.size())},
               {"snapshots", std::to_string(report.snapshots)}});
    return report;
}

// Returns only the paths tagged in this run. A candidate that already carries the tag gets a new
// audit row but no second note, and is not in the result.
Result<std::vector<std::string>> WikiJanitor::auto_correct_pass(const WikiStore& wiki, const std::string& agent_id) const {
    auto candidates = store_->query_history_aggregate(agent_id, static_cast<std::uint64_t>(config_.auto_correct_window_days),
                                                      static_cast<std::uint32_t>(config_.auto_correct_threshold),
                                                      static_cast<std::uint64_t>(config_.re_correct_cooldown_hours));
    if (!candidates) return std::unexpected(std::move(candidates.error()));
    // The aggregate looks the cooldown up under the wiki's owner, so every audit is filed there,
    // also the one of a page that was tagged before.
    const auto owner = wiki.derived_agent_id().value_or("");
    std::vector<std::string> corrected;
    for (const auto& [path, neg] : *candidates) {
        // Gives true for a newly tagged page, false for one tagged earlier, and an error if any
        // step failed. The lambda lets each step return early without leaving the loop over the
        // candidates.
        auto tag = [&]() -> Result<bool> {
            auto read = read_for_rewrite(wiki, path, clock_());
            if (!read) return std::unexpected(std::move(read.error()));
            auto& page = read->page;
            const bool tagged = std::find(page.tags.begin(), page.tags.end(), "corrected") != page.tags.end();
            if (!tagged) {
                const auto now = clock_();
                page.tags.emplace_back("corrected");
                page.updated = now;
                page.body += review_note(now, config_.auto_correct_window_days, neg);
                if (auto w = write_if_unchanged(wiki, path, read->text, page); !w) return std::unexpected(std::move(w.error()));
            }
            // The audit follows the write, so a page that could not be written gets no audit row.
            // If the audit itself fails, the tag is already on disk; a later run that gets the
            // page as a candidate skips the edit and files the audit only.
            if (auto a = store_->record_correction_audit(path, owner, neg); !a) return std::unexpected(std::move(a.error()));
            return !tagged;
        };
        auto done = tag();
        if (!done) janitor_warn(fmt::format("auto-correct tagging failed: {}", done.error().to_string()), "page", path);
        else if (*done) corrected.push_back(path);
    }
    return corrected;
}

// A page for which archive_page reports false is neither logged nor returned; only real moves
// reach the result.
Result<std::vector<std::string>> WikiJanitor::archive_pass(const WikiStore& wiki, const std::string& agent_id) const {
    auto candidates = store_->list_archive_candidates(agent_id, static_cast<std::uint64_t>(config_.archive_age_days));
    if (!candidates) return std::unexpected(std::move(candidates.error()));
    std::vector<std::string> archived;
    for (const auto& path : *candidates) {
        auto moved = wiki.archive_page(path);
        if (!moved) janitor_warn(fmt::format("archive failed: {}", moved.error().to_string()), "page", path);
        else if (*moved) archived.push_back(path);
    }
    return archived;
}

// The store is the source here and the files follow it: trust and do_not_inject are copied from
// the row into the page, never back. Returns the number of pages written.
Result<std::uint64_t> WikiJanitor::snapshot_sync_pass(const WikiStore& wiki, const std::string& agent_id) const {
    auto rows = store_->list_low_trust(agent_id, 10000, 1.0F);
    if (!rows) return std::unexpected(std::move(rows.error()));
    // One listing gives every page's trust and flag; only pages that disagree are read whole.
    auto pages = wiki.list_pages();
    if (!pages) return std::unexpected(std::move(pages.error()));
    // The keys are views into the strings held by pages, so that vector must stay alive and
    // unchanged while the map is in use.
    std::unordered_map<std::string_view, const PageMeta*> listed;
    listed.reserve(pages->size());
    for (const auto& p : *pages) listed.emplace(p.path, &p);
    // NaN on either side compares unequal, so such a page is always rewritten.
    auto agrees = [](float page_trust, bool page_flag, const WikiTrustSnapshot& row) {
        // serialize_page writes trust with three decimals, so an exact comparison would rewrite
        // pages again and again. A row of 0.4567 is stored as 0.457; the difference of 0.0003 is
        // below 0.005 and counts as equal.
        return std::fabs(page_trust - row.trust) < 0.005F && page_flag == row.do_not_inject;
    };
    std::uint64_t synced = 0;
    for (const auto& row : *rows) {
        const auto it = listed.find(row.page_path);
        // Rows whose page is not in the listing are passed over, so a row without a file creates
        // none.
        if (it == listed.end() || agrees(it->second->trust, it->second->do_not_inject, row)) continue;
        const auto now = clock_();
        auto read = read_for_rewrite(wiki, row.page_path, now);
        if (!read) continue;
        auto& page = read->page;
        // Checked again on the fresh text, because the page may have been brought in step since
        // the listing was made.
        if (agrees(page.trust, page.do_not_inject, row)) continue;
        page.trust = row.trust;
        page.do_not_inject = row.do_not_inject;
        page.updated = now;
        if (auto w = write_if_unchanged(wiki, row.page_path, read->text, page)) ++synced;
        else janitor_warn(fmt::format("snapshot frontmatter sync failed: {}", w.error().to_string()), "page", row.page_path);
    }
    return synced;
}

// Takes no agent, unlike the passes, so one call per janitor run is enough however many wikis are
// processed.
Result<PruneCounts> WikiJanitor::run_global_retention() const {
    return store_->prune_retention(static_cast<std::uint64_t>(config_.keep_history_days), config_.max_prune_rows_per_pass);
}

}  // namespace vellomar::memory::wiki
