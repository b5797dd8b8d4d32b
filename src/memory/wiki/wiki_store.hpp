// WikiStore: the handle on one wiki directory (an agent's <agent dir>/wiki or the shared
// <home>/shared/wiki). Pages are Markdown files at any depth; beside them the catalogue
// _index.md, the log _log.md and the side index _wiki.db are kept in step, best-effort, by the
// page writes. Every operation works directly on the files; the store holds no open resources.
#pragma once

#include "core/error.hpp"
#include "memory/wiki/feedback.hpp"
#include "memory/wiki/page_format.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellomar::memory::wiki {

namespace fs = std::filesystem;

class WikiTrustStore;

inline constexpr std::size_t MAX_PAGE_BYTES = 524288;
inline constexpr std::size_t MAX_SCAN_DEPTH = 20;

extern const std::string_view INDEX_HEADER;
extern const std::string_view LOG_HEADER;
extern const std::string_view SCHEMA_TEMPLATE;

struct SearchHit {
    std::string path;
    std::string title;
    std::uint32_t score = 0;
    double weighted_score = 0.0;
    float trust = 0.5F;
    WikiLayer layer = WikiLayer::Deep;
    SourceType source_type = SourceType::Unknown;
    std::vector<std::string> context_lines;
};

double source_type_weight(SourceType type);

struct LayerEntry {
    std::string path;
    std::string section;  // "## {title}\n\n{body}"
    float trust = 0.5F;
};

struct InjectedPage {
    std::string path;
    float trust = 0.5F;
};

enum class WikiAction : std::uint8_t { Create, Update, Delete };
enum class WikiTarget : std::uint8_t { Agent, Shared, Both };

struct WikiProposal {
    std::string page_path;
    WikiAction action = WikiAction::Create;
    std::optional<std::string> content;
    std::string rationale;
    std::vector<std::string> related_pages;
    WikiTarget target = WikiTarget::Agent;
};

// A JSON array of proposals; one bad element fails the whole list.
std::expected<std::vector<WikiProposal>, std::string> parse_wiki_proposals(std::string_view json);

// The walk: every regular ".md" file below `dir`, depth first in listing order, without the
// reserved files, the top-level _archive and anything reached through a symbolic link.
std::vector<fs::path> collect_md_files_inner(const fs::path& root, const fs::path& dir, std::size_t depth);

struct LintReport {
    std::vector<std::string> orphan_pages;
    std::vector<std::pair<std::string, std::string>> broken_links;  // (where the link stands, missing target)
    std::vector<std::string> stale_pages;
    std::size_t total_pages = 0;
    std::size_t index_entries = 0;
};

struct DedupCandidate {
    std::string page_a;
    std::string page_b;
    std::string reason;
    float trust_a = 0.5F;
    float trust_b = 0.5F;
};

class WikiStore {
public:
    explicit WikiStore(fs::path wiki_dir, bool is_shared = false) : wiki_dir_(std::move(wiki_dir)), is_shared_(is_shared) {}
    static WikiStore new_shared(const fs::path& home) { return WikiStore(home / "shared" / "wiki", true); }

    // Searches and injections read each page's trust from `store` (none: from the pages).
    WikiStore& with_trust(std::shared_ptr<WikiTrustStore> store) & {
        trust_ = std::move(store);
        return *this;
    }
    WikiStore&& with_trust(std::shared_ptr<WikiTrustStore> store) && { return std::move(with_trust(std::move(store))); }
    const std::shared_ptr<WikiTrustStore>& trust() const { return trust_; }

    const fs::path& wiki_dir() const { return wiki_dir_; }
    bool is_shared() const { return is_shared_; }
    std::optional<std::string> derived_agent_id() const;

    Result<void> ensure_scaffold() const;
    Result<void> validate_page_path(std::string_view page_path) const;
    Result<std::string> read_raw(std::string_view relative) const;
    Result<WikiPage> read_page(std::string_view page_path) const;
    Result<std::vector<PageMeta>> list_pages() const;

    // _index.md and _log.md; failures come back as text for the caller's warning.
    std::expected<void, std::string> update_index(std::string_view page_path, std::string_view title) const;
    std::expected<void, std::string> remove_from_index(std::string_view page_path) const;
    std::expected<void, std::string> append_log_with_author(std::string_view action, std::string_view page_path,
                                                            std::optional<std::string_view> author) const;

    Result<void> write_page(std::string_view page_path, std::string_view content) const;
    Result<void> write_page_with_author(std::string_view page_path, std::string_view content, std::string_view author) const;
    Result<void> delete_page(std::string_view page_path) const;
    Result<bool> archive_page(std::string_view page_path) const;
    std::size_t apply_proposals(const std::vector<WikiProposal>& proposals) const;

    // The side index _wiki.db.
    Result<std::size_t> rebuild_fts() const;
    static void fts_sync_upsert(const fs::path& wiki_root, std::string_view page_path, std::string_view page_text);
    static void fts_sync_remove(const fs::path& wiki_root, std::string_view page_path);

    std::vector<SearchHit> search(std::string_view query, std::size_t limit) const;
    std::vector<SearchHit> search_with_citation(std::string_view query, std::size_t limit, const CitationContext& context) const;
    Result<std::vector<SearchHit>> search_filtered(std::string_view query, std::size_t limit, std::optional<float> min_trust,
                                                   std::optional<WikiLayer> layer, bool expand) const;
    Result<std::map<std::string, std::vector<std::string>>> build_backlink_index() const;

    // Health checks: pages missing from _index.md, links to no page, pages older than 30 days;
    // and likely duplicate pages (same title, or nearly the same tags within one directory).
    Result<LintReport> lint() const;
    Result<std::vector<DedupCandidate>> detect_duplicates() const;

    // Read-only views: one HTML document, the link graph as Mermaid flowchart text (the whole
    // wiki, or `depth` link steps around `center`), and a copy for an Obsidian vault in `target`.
    Result<std::string> export_html() const;
    Result<std::string> export_mermaid(const std::optional<std::string>& center, std::size_t depth) const;
    Result<std::size_t> export_obsidian(const fs::path& target) const;

    Result<std::vector<LayerEntry>> collect_by_layer_with_meta(WikiLayer layer) const;
    // The entries of several layers from one read of the wiki (injection runs on every turn).
    std::vector<std::vector<LayerEntry>> collect_layers(std::span<const WikiLayer> layers) const;
    Result<std::pair<std::string, std::vector<InjectedPage>>> build_injection_context_inner(std::size_t budget) const;
    Result<std::string> build_injection_context(std::size_t budget) const;
    Result<std::string> build_injection_context_with_citations(std::size_t budget, const CitationContext& context) const;
    Result<void> update_frontmatter_trust(std::string_view page_path, float trust, bool do_not_inject) const;

private:
    Result<void> write_page_impl(std::string_view page_path, std::string_view content, std::optional<std::string_view> author) const;
    fs::path wiki_dir_;
    bool is_shared_ = false;
    std::shared_ptr<WikiTrustStore> trust_;
};

// The first check on a page path from outside, before any other: a NUL or another control
// character is refused, since the system calls would stop at a NUL and "_wiki.db\0.md" would
// open the side index. Gives the error text, or nothing for clean text or no text at all.
// A page path named from outside, before any store is asked about it: 1 to 512 bytes ending in
// ".md", not beginning with a slash or backslash, no "..", no NUL and no percent-encoded dot or
// slash. Works on the bytes as they arrive (no trimming, decoding or case folding).
bool is_safe_wiki_page_path(std::string_view page_path);

inline constexpr std::string_view PAGE_PATH_CONTROL_ERROR = "Page path must not contain control characters";
std::optional<std::string> page_path_control_error(std::optional<std::string_view> page_path);

// Removes the temp files of page writers that were killed mid-write anywhere in the wiki (the
// writer gone, or the file older than core::STALE_TEMP_AGE), so they do not wait for their page
// to be written again. Links are not followed. Returns how many were removed; for the wiki's
// periodic pass.
std::size_t sweep_stale_temps(const fs::path& wiki_dir);

// Lower-level pieces the wiki tools share with the store.
namespace detail {
// Resolves `wiki_dir/relative` as far as it exists and checks it lies inside the resolved wiki
// directory. Fails closed: a side that cannot be resolved is an escape.
bool resolves_inside(const fs::path& wiki_dir, const fs::path& candidate);
// Writes `content` to a uniquely named temp file beside the page (opened O_NOFOLLOW|O_EXCL in the
// checked parent directory) and renames it over the page. `existed` tells whether a page was there.
struct PageWriteError {
    enum class Step { Escapes, CreateDir, WriteTemp, Rename } step;
    std::string message;
};
std::expected<bool, PageWriteError> write_page_file(const fs::path& wiki_dir, std::string_view page_path, std::string_view content);
// Inserts or replaces the page's catalogue line under _index.lock, replacing _index.md by rename.
std::expected<void, std::string> upsert_index_line(const fs::path& wiki_dir, std::string_view page_path, std::string_view title);
// Appends one line with a single O_APPEND write.
std::expected<void, std::string> append_line(const fs::path& file, std::string_view line, std::string_view open_error,
                                             std::string_view write_error);
// Reads a file inside the wiki without following a symbolic link at its last component.
std::optional<std::string> read_page_text(const fs::path& file);
}  // namespace detail

}  // namespace vellomar::memory::wiki
