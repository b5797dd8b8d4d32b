/*
 * Guards and reads a wiki directory: it creates the initial layout, decides which page paths are
 * acceptable, and loads single pages or the whole list. A path is first judged as text and then
 * resolved through symbolic links, and the file is opened after both have passed. The resolving
 * check is shared with the page writers, so loosening it here loosens writes as well. Apart from
 * creating the scaffold, nothing here changes the wiki.
 */
#include "memory/wiki/wiki_store.hpp"

#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "memory/wiki/page_scan.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vellomar::memory::wiki {

namespace {

constexpr std::string_view WIKI_STORE_TARGET = "vellomar_memory::wiki";

// These three live beside the pages but are maintained by the store, so page operations must not
// read, overwrite or delete them as pages.
bool is_reserved_name(std::string_view name) { return name == "_index.md" || name == "_schema.md" || name == "_log.md"; }

// Splits at either kind of slash, so a reserved name is also found behind a backslash.
std::string_view last_component(std::string_view path) {
    const auto slash = path.find_last_of("/\\");
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Both sides resolved through symbolic links as far as they exist; a failure of either fails closed.
std::optional<std::pair<fs::path, fs::path>> resolve_pair(const fs::path& wiki_dir, const fs::path& candidate) {
    std::error_code ec1, ec2;
    // The weak form accepts a path whose last parts do not exist yet, which is needed to check a
    // page before it is created.
    auto base = fs::weakly_canonical(wiki_dir, ec1);
    auto target = fs::weakly_canonical(candidate, ec2);
    if (ec1 || ec2) return std::nullopt;
    return std::pair{std::move(base), std::move(target)};
}

// Compares whole components, not characters: /w/wiki2/a.md is outside /w/wiki although the strings
// share a prefix. The base directory itself counts as inside. Both paths must already be resolved,
// or a link could hide the real place.
bool lies_within(const fs::path& base, const fs::path& target) {
    auto b = base.begin();
    auto t = target.begin();
    for (; b != base.end(); ++b, ++t) {
        if (b->empty()) continue;  // a trailing separator
        if (t == target.end() || *b != *t) return false;
    }
    return true;
}

}  // namespace

// Entries are added below this text. Index edits pick lines by their link to a page, so these
// lines survive each rewrite.
const std::string_view INDEX_HEADER = "# Wiki Index\n\n<!-- Auto-maintained by WikiStore. One entry per page. -->\n";
const std::string_view LOG_HEADER = "# Wiki Log\n\n<!-- Append-only operation log. -->\n";
// Written once, when _schema.md does not exist. Changing this text does not reach wikis that
// already have the file.
const std::string_view SCHEMA_TEMPLATE = R"md(# Wiki Schema

## Directory Structure
- `entities/` — People, organizations, products, customers
- `concepts/` — Domain concepts, processes, principles
- `sources/` — Summaries of raw source materials
- `synthesis/` — Cross-topic analysis, comparisons, trends

## Page Format
Every page MUST have YAML frontmatter:
```yaml
---
title: <page title>
created: <ISO 8601>
updated: <ISO 8601>
tags: [tag1, tag2]
related: [path/to/related1.md, path/to/related2.md]
sources: [source1, source2]
layer: deep
trust: 0.5
---
```

## Knowledge Layers (layer)
Controls how often this page is injected into LLM context:
- `identity` (L0) — Agent/user identity. Always injected into every conversation.
- `core` (L1) — Core facts, environment, active projects. Always injected.
- `context` (L2) — Recent decisions, debugging context. Refreshed daily.
- `deep` (L3) — Deep knowledge archive. Retrieved on-demand via search only.

Default: `deep`. Omitting this field treats the page as L3.

## Trust Score (trust)
Confidence rating from 0.0 to 1.0:
- `0.9+` — Empirically verified, authoritative
- `0.7-0.8` — High confidence, reviewed by human
- `0.5` — Default, unrated
- `0.3-0.4` — Auto-ingested, unverified
- `< 0.3` — Needs review, possibly outdated

Search results are ranked by trust-weighted score. Higher trust pages appear first.

## Naming Convention
- Filename: kebab-case (e.g. `wang-ming-customer.md`)
- Entity pages: `entities/{name}.md`
- Concept pages: `concepts/{topic}.md`
- Source summaries: `sources/{date}-{title}.md`
- Synthesis: `synthesis/{topic}.md`

## Cross-Reference Format
Use relative markdown links: `[Display Text](../concepts/topic.md)`

## Operations

### Ingest (adding new source)
1. Read the source material
2. Create `sources/{date}-{title}.md` summary
3. Update or create relevant entity/concept pages
4. Update `_index.md` with new pages
5. Check for contradictions with existing pages

### Query (answering questions)
1. Read `_index.md` to locate relevant pages
2. Read relevant pages
3. Synthesize answer
4. If answer is valuable, file as new `synthesis/` page

### Lint (health check)
1. Find contradictions between pages
2. Find orphan pages (not in _index.md or no inbound links)
3. Find stale pages (not updated in >30 days, related sources newer)
4. Suggest missing pages for mentioned-but-uncreated entities
)md";

namespace detail {

bool resolves_inside(const fs::path& wiki_dir, const fs::path& candidate) {
    auto pair = resolve_pair(wiki_dir, candidate);
    return pair && lies_within(pair->first, pair->second);
}

std::optional<std::string> read_page_text(const fs::path& file) { return read_utf8_at(AT_FDCWD, file.c_str()); }

}  // namespace detail

std::vector<fs::path> collect_md_files_inner(const fs::path& root, const fs::path& dir, std::size_t depth) {
    std::vector<fs::path> out;
    // Only the relative path is kept; the descriptor and name the walk also passes are for callers
    // that open the file on the spot.
    detail::walk_page_files(root, dir, depth, [&](const std::string& rel, int, const char*) { out.emplace_back(rel); });
    return out;
}

// Takes the agent id from the directory that holds the wiki: "agents/ann/wiki" gives "ann". A
// shared wiki belongs to no single agent and has none. A bare "wiki" has an empty parent, and the
// root directory is its own parent; both give nothing.
std::optional<std::string> WikiStore::derived_agent_id() const {
    if (is_shared_) return std::nullopt;
    auto parent = wiki_dir_.parent_path();
    if (parent.empty() || parent == wiki_dir_) return std::nullopt;
    auto name = core::utf8_lossy(parent.filename().string());
    if (name.empty()) return std::nullopt;
    return name;
}

// Can be called again at any time: existing directories are accepted and existing files keep their
// content. It stops at the first failure, leaving what was made so far for the next call to
// complete.
Result<void> WikiStore::ensure_scaffold() const {
    for (const char* sub : {"entities", "concepts", "sources", "synthesis"}) {
        const auto dir = wiki_dir_ / sub;
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) return fail(Error::memory(fmt::format("create dir {}: {}", dir.string(), ec.message())));
    }
    const std::pair<const char*, std::string_view> files[] = {
        {"_schema.md", SCHEMA_TEMPLATE}, {"_index.md", INDEX_HEADER}, {"_log.md", LOG_HEADER}};
    for (const auto& [name, text] : files) {
        const auto path = wiki_dir_ / name;
        // O_EXCL makes "create if missing" one step, so a file that another process creates first
        // is not truncated. A symbolic link under that name also reports EEXIST and is left alone.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return fail(Error::memory(fmt::format("create {}: {}", name, std::strerror(errno))));
        }
        if (const int err = core::write_all(fd, text); err != 0) {
            ::close(fd);
            return fail(Error::memory(fmt::format("write {}: {}", name, std::strerror(err))));
        }
        ::close(fd);
    }
    log::emit(log::Level::Info, WIKI_STORE_TARGET, "Wiki scaffold ensured", {{"wiki_dir", wiki_dir_.string()}});
    return {};
}

std::optional<std::string> page_path_control_error(std::optional<std::string_view> page_path) {
    if (page_path && core::has_control_char(*page_path)) return std::string(PAGE_PATH_CONTROL_ERROR);
    return std::nullopt;
}

// A check on the text alone, with no access to the disk. Reserved names pass here, and so do links
// leading out of the wiki; validate_page_path catches those. The ".." test covers the whole
// string, so "a..b.md" is refused as well.
bool is_safe_wiki_page_path(std::string_view p) {
    if (p.empty() || p.size() > 512) return false;
    if (p.find("..") != std::string_view::npos || p.front() == '/' || p.front() == '\\') return false;
    if (p.find('\0') != std::string_view::npos) return false;
    for (std::string_view bad : {"%2e", "%2E", "%2f", "%2F"})
        if (p.find(bad) != std::string_view::npos) return false;
    return p.ends_with(".md");
}

// The gate for reading, writing, deleting and archiving a page. The text checks run first, so
// malformed input is refused without touching the disk.
Result<void> WikiStore::validate_page_path(std::string_view p) const {
    if (auto bad = page_path_control_error(p)) return fail(Error::memory(*bad));
    if (p.empty()) return fail(Error::memory("empty page path"));
    if (p.find("..") != std::string_view::npos || p.front() == '/' || p.front() == '\\')
        return fail(Error::memory("path traversal not allowed"));
    if (p.find('\0') != std::string_view::npos || p.find("%2e") != std::string_view::npos || p.find("%2E") != std::string_view::npos ||
        p.find("%2f") != std::string_view::npos || p.find("%2F") != std::string_view::npos)
        return fail(Error::memory("encoded path traversal not allowed"));
    if (!p.ends_with(".md")) return fail(Error::memory("page path must end with .md"));
    // Looks at the last component, so "entities/_index.md" is refused just like "_index.md".
    if (auto name = last_component(p); is_reserved_name(name)) return fail(Error::memory(fmt::format("'{}' is a reserved file", name)));
    // Catches what the text cannot show, such as "notes/a.md" where notes is a link to a directory
    // elsewhere.
    if (!detail::resolves_inside(wiki_dir_, wiki_dir_ / fs::path(p))) return fail(Error::memory("resolved path escapes wiki directory"));
    return {};
}

// Unlike read_page it requires neither the .md ending nor an unreserved name, so _index.md,
// _log.md and _schema.md can be read through it. The text is returned unparsed.
Result<std::string> WikiStore::read_raw(std::string_view p) const {
    if (auto bad = page_path_control_error(p)) return fail(Error::memory(*bad));
    if (p.empty() || p.find("..") != std::string_view::npos || p.front() == '/' || p.front() == '\\' ||
        p.find('\0') != std::string_view::npos || p.find("%2e") != std::string_view::npos || p.find("%2E") != std::string_view::npos ||
        p.find("%2f") != std::string_view::npos || p.find("%2F") != std::string_view::npos)
        return fail(Error::memory("path traversal not allowed"));
    const auto file = wiki_dir_ / fs::path(p);
    if (!detail::resolves_inside(wiki_dir_, file)) return fail(Error::memory("resolved path escapes wiki directory"));
    auto text = core::read_bytes(file);
    if (!text) return fail(Error::memory(fmt::format("read {}: {}", p, text.error().message())));
    if (!core::is_valid_utf8(*text)) return fail(Error::memory(fmt::format("read {}: stream did not contain valid UTF-8", p)));
    return std::move(*text);
}

Result<WikiPage> WikiStore::read_page(std::string_view page_path) const {
    if (auto ok = validate_page_path(page_path); !ok) return std::unexpected(ok.error());
    // The size passed is 4 * 524288 = 2097152 bytes, looser than the limit on writing, so a larger
    // page put there by other means is not refused at our own write limit.
    auto text = core::read_bytes(wiki_dir_ / fs::path(page_path), MAX_PAGE_BYTES * 4);
    if (!text) return fail(Error::memory(fmt::format("read {}: {}", page_path, text.error().message())));
    if (!core::is_valid_utf8(*text))
        return fail(Error::memory(fmt::format("read {}: stream did not contain valid UTF-8", page_path)));
    return parse_page(page_path, *text, core::now_utc());
}

Result<std::vector<PageMeta>> WikiStore::list_pages() const {
    // One clock reading serves all pages, so whatever the parser derives from it is the same
    // across the list.
    const auto now = core::now_utc();
    std::vector<PageMeta> out;
    for (const auto& p : scan_pages(wiki_dir_)) out.push_back(parse_page_meta(p.path, p.page->text(), now));
    // Newest first; pages with the same update time stay in scan order.
    std::stable_sort(out.begin(), out.end(), [](const PageMeta& a, const PageMeta& b) { return a.updated > b.updated; });
    return out;
}

}  // namespace vellomar::memory::wiki
