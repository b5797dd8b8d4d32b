/*
 * Serves the wiki tools over one agent's directory of Markdown pages, agents/<id>/wiki under the
 * home. A tool first settles whose wiki is meant, then applies its rule: writing is for the owner
 * alone, and tools that show pages, titles or links ask the owner's agent.toml through
 * visibility_gate. WikiStore does the searching, checking and exporting, and the code here turns
 * its results into text. A write goes in a fixed order: seed files, page, index line, log line,
 * search index. Once the page is on disk, a failed index or log line is a warning and no longer
 * fails the call.
 */
#include "mcp/tools/wiki.hpp"

#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/toml.hpp"
#include "core/utf8.hpp"
#include "memory/wiki/wiki_store.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>

#include <fcntl.h>
#include <unistd.h>

namespace vellomar::mcp::tools {

namespace {

namespace fs = std::filesystem;
namespace wiki = memory::wiki;

constexpr std::string_view WIKI_TOOLS_TARGET = "vellomar_mcp::tools::wiki";

constexpr std::string_view TOOL_INDEX_HEADER = "# Wiki Index\n\n<!-- Auto-maintained by wiki_write. One entry per page. -->\n";
// The tools' schema is the store's without the layer and trust parts, which the tools predate.
const std::string& tool_schema() {
    // Built on the first call and shared afterwards; the language makes the initialisation of a
    // local static safe across threads.
    static const std::string text = [] {
        std::string t(wiki::SCHEMA_TEMPLATE);
        // Removes the text from `from` up to, but not including, `to`, which is looked for only
        // after `from`. If either is missing, the template stays as it is.
        auto cut = [&t](std::string_view from, std::string_view to) {
            const auto a = t.find(from);
            const auto b = t.find(to, a);
            if (a != std::string::npos && b != std::string::npos) t.erase(a, b - a);
        };
        cut("layer: deep\n", "---\n```");
        cut("## Knowledge Layers", "## Naming Convention");
        // The second marker begins one character after the first, so this removes exactly one line
        // break before the heading.
        cut("\n### Ingest", "### Ingest");
        return t;
    }();
    return text;
}

// An agent_id given as an empty text is kept as it is; only a missing one falls back to the wiki
// of the calling scope.
std::string target_of(const ToolContext& ctx, const ToolArgs& args) {
    if (auto id = args.text("agent_id")) return std::string(*id);
    return std::string(ctx.wiki_owner);
}

}  // namespace

// The id becomes part of a path, so it is checked before the path is built. `create` makes the
// agent's directory but not the wiki inside it, so the returned path may not exist yet.
std::expected<fs::path, std::string> resolve_wiki_dir(const fs::path& home, std::string_view id, bool create) {
    if (!is_valid_agent_id(id)) return std::unexpected("Invalid agent_id");
    const auto agent_dir = home / "agents" / std::string(id);
    if (create) {
        std::error_code ec;
        fs::create_directories(agent_dir, ec);
        if (ec) return std::unexpected(fmt::format("Failed to create agent dir for '{}': {}", id, ec.message()));
    }
    return agent_dir / "wiki";
}

namespace {

// The error_code form answers false for a missing or unreachable path instead of throwing.
bool is_dir(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

// Brings a wiki to its basic shape: four page directories and three seed files. What already
// exists is left alone, so wiki_write can call this before each page.
std::expected<void, std::string> ensure_wiki_dir(const fs::path& dir) {
    for (const char* sub : {"entities", "concepts", "sources", "synthesis"}) {
        std::error_code ec;
        fs::create_directories(dir / sub, ec);
        if (ec) return std::unexpected(fmt::format("Failed to create {}: {}", (dir / sub).string(), ec.message()));
    }
    const std::pair<const char*, std::string_view> files[] = {
        {"_schema.md", tool_schema()}, {"_index.md", TOOL_INDEX_HEADER}, {"_log.md", wiki::LOG_HEADER}};
    for (const auto& [name, text] : files) {
        const auto path = dir / name;
        // O_EXCL makes the test for an existing file and its creation one step. A file that is
        // already there, or that another process creates at the same moment, gives EEXIST and
        // keeps its content, where a separate check could end in overwriting a grown index or log.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return std::unexpected(fmt::format("Failed to write {}: {}", name, std::strerror(errno)));
        }
        const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        // Saved before close, which may set errno itself.
        const int err = errno;
        ::close(fd);
        if (!ok) return std::unexpected(fmt::format("Failed to write {}: {}", name, std::strerror(err)));
    }
    return {};
}

}  // namespace

// Looks only at the spelling of the path, not at the disk. ".." is refused wherever it occurs, so
// "a..b.md" fails as well.
std::expected<void, std::string> validate_wiki_page_path(std::string_view p) {
    if (p.empty()) return std::unexpected("page_path is required");
    if (p.find("..") != std::string_view::npos) return std::unexpected("Path traversal (..) is not allowed");
    if (p.front() == '/' || p.front() == '\\') return std::unexpected("Absolute paths are not allowed");
    if (!p.ends_with(".md")) return std::unexpected("Page path must end with .md");
    // Both kinds of slash separate, and only the last part is compared, so "concepts/_index.md" is
    // refused just like "_index.md".
    const auto slash = p.find_last_of("/\\");
    const auto name = slash == std::string_view::npos ? p : p.substr(slash + 1);
    if (name == "_index.md" || name == "_schema.md" || name == "_log.md")
        return std::unexpected(fmt::format("'{}' is a reserved wiki file and cannot be overwritten", name));
    return {};
}

// Reads the front matter line by line, not as full YAML, and gives the first non-empty value of
// the key. For the key title, the line `title: "Foo"` gives Foo, while `titles: x` is passed over
// because a colon must follow the key directly. Lines are trimmed first, so an indented key
// matches too.
std::optional<std::string> frontmatter_value(std::string_view text, std::string_view key) {
    auto fm = wiki::locate_front_matter(text);
    if (!fm) return std::nullopt;
    std::string_view block = fm->block;
    while (!block.empty()) {
        const auto nl = block.find('\n');
        auto line = core::utf8::trim(block.substr(0, nl));
        // Moves on before the tests, so the `continue` below cannot meet the same line again.
        block = nl == std::string_view::npos ? std::string_view() : block.substr(nl + 1);
        if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') continue;
        auto value = core::utf8::trim(line.substr(key.size() + 1));
        while (!value.empty() && value.front() == '"') value.remove_prefix(1);
        while (!value.empty() && value.back() == '"') value.remove_suffix(1);
        while (!value.empty() && value.front() == '\'') value.remove_prefix(1);
        while (!value.empty() && value.back() == '\'') value.remove_suffix(1);
        // A key whose value is empty, or only quotes, does not end the search; a later line with
        // the same key may still supply it.
        if (!value.empty()) return std::string(value);
    }
    return std::nullopt;
}

namespace {

// An empty result means the caller may go on; a value is the finished refusal, to be returned as
// it is.
std::optional<ToolResult> visibility_gate(const ToolContext& ctx, std::string_view target) {
    if (target == ctx.wiki_owner || check_wiki_visibility(ctx.home(), target, ctx.wiki_owner)) return std::nullopt;
    return tool_error(
        fmt::format("Agent '{}' wiki is not visible to '{}'. Ask the owner to add you to wiki_visible_to.", target, ctx.wiki_owner));
}

// The opening steps of a reading tool: the visibility gate, the directory, and the answer for a
// wiki that is not there. Gives the wiki directory, or the tool's answer.
std::expected<fs::path, ToolResult> open_for_reading(const ToolContext& ctx, std::string_view target, std::string_view missing) {
    // The gate stands before the directory test, so a refused caller gets the same answer whether
    // or not the wiki exists.
    if (auto refused = visibility_gate(ctx, target)) return std::unexpected(std::move(*refused));
    auto dir = resolve_wiki_dir(ctx.home(), target, false);
    if (!dir) return std::unexpected(tool_error(dir.error()));
    // A missing wiki is an ordinary answer, not a tool error, yet it travels on the unexpected
    // side. Callers therefore return dir.error() unchanged and need not tell the two apart.
    if (!is_dir(*dir)) return std::unexpected(tool_text(std::string(missing)));
    return std::move(*dir);
}

}  // namespace

// Takes the text only as a whole: "5" and "+5" give 5, while "", "-1", "++5", "5x" and a number
// too large for 64 bits give nothing. The callers then use their default.
std::optional<std::uint64_t> unsigned_text(std::optional<std::string_view> v) {
    if (!v) return std::nullopt;
    auto s = *v;
    // std::from_chars does not accept a leading plus, so it is removed here.
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return n;
}

// As with unsigned_text, leftover characters void the number: "0.5" is read, "0.5x" gives nothing.
std::optional<float> float_text(std::optional<std::string_view> v) {
    if (!v || v->empty()) return std::nullopt;
    auto s = *v;
    if (s.starts_with('+')) s.remove_prefix(1);
    float f = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), f);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return f;
}

// Open unless restricted: a missing agent.toml, no capabilities table or no wiki_visible_to key
// admits every caller. Once something is there but cannot be understood, such as a file that does
// not parse or a value of the wrong type, the answer is no.
bool check_wiki_visibility(const fs::path& home, std::string_view owner, std::string_view caller) {
    if (owner == caller) return true;
    auto text = core::read_bytes(home / "agents" / std::string(owner) / "agent.toml", core::AGENT_FILE_READ_LIMIT);
    // Only a missing file counts as "no restriction". Any other read error refuses, or an
    // unreadable file would open a wiki that its owner had closed.
    if (!text) return text.error().kind == core::ReadError::Kind::System && text.error().code == std::errc::no_such_file_or_directory;
    auto doc = core::toml::parse(*text);
    if (!doc) return false;  // a file that does not parse cannot say who is admitted
    const core::tree::Node* capabilities = nullptr;
    for (const auto& e : doc->entries)
        if (e.key == "capabilities") capabilities = &e.value;
    if (!capabilities) return true;
    if (capabilities->kind != core::tree::Node::Kind::Table) return false;
    for (const auto& e : capabilities->entries) {
        if (e.key != "wiki_visible_to") continue;
        if (e.value.kind != core::tree::Node::Kind::Array) return false;
        // "*" admits everyone, otherwise the caller's id must match exactly. Entries that are not
        // strings are passed over, and an empty list leaves the wiki to its owner.
        for (const auto& item : e.value.items)
            if (item.kind == core::tree::Node::Kind::String && (item.text == "*" || item.text == caller)) return true;
        return false;
    }
    return true;
}

// All checks on the arguments run before the first directory is made, so a call refused by them
// leaves the disk as it was.
ToolResult wiki_write(ToolContext& ctx, const ToolArgs& args) {
    if (auto bad = wiki::page_path_control_error(args.text("page_path"))) return tool_error(*bad);
    const auto target = target_of(ctx, args);
    // Only the scope guards this tool; naming another agent would let any caller rewrite that
    // agent's knowledge (and so its prompt).
    if (target != ctx.wiki_owner)
        return tool_error(fmt::format("Agent '{}' may write only its own wiki, not the wiki of '{}'.", ctx.wiki_owner, target));
    auto page_path = args.require("page_path", "Missing required parameter: page_path", ToolArgs::Want::AnyText);
    if (!page_path) return page_path.error();
    auto content = args.require("content", "Missing required parameter: content", ToolArgs::Want::AnyText);
    if (!content) return content.error();
    if (auto ok = validate_wiki_page_path(*page_path); !ok) return tool_error(ok.error());
    // Measured in bytes, not characters, so text with many non-ASCII letters reaches the limit
    // sooner.
    if (content->size() > wiki::MAX_PAGE_BYTES)
        return tool_error(fmt::format("Content too large: {} bytes (max {})", content->size(), wiki::MAX_PAGE_BYTES));
    auto dir = resolve_wiki_dir(ctx.home(), target, true);
    if (!dir) return tool_error(dir.error());
    if (auto ok = ensure_wiki_dir(*dir); !ok) return tool_error(ok.error());
    // The earlier check saw only the path's spelling; this one works on the wiki directory itself,
    // so it comes after ensure_wiki_dir has created it.
    if (!wiki::detail::resolves_inside(*dir, *dir / fs::path(*page_path))) return tool_error("Path escapes wiki directory");
    auto written = wiki::detail::write_page_file(*dir, *page_path, *content);
    if (!written) {
        using Step = wiki::detail::PageWriteError::Step;
        const auto& e = written.error();
        switch (e.step) {
        case Step::Escapes: return tool_error("Path escapes wiki directory");
        case Step::CreateDir: return tool_error(fmt::format("Failed to create directory: {}", e.message));
        case Step::WriteTemp: return tool_error(fmt::format("Failed to write temp file: {}", e.message));
        case Step::Rename: return tool_error(fmt::format("Failed to rename temp file: {}", e.message));
        }
    }
    // The write reports whether the page was there before, which decides between "Updated" and
    // "Created" here and between "update" and "create" in the log.
    const bool existed = *written;
    // The index is kept up unless the argument is exactly "false"; a missing value or "False"
    // still updates it.
    if (args.text("update_index") != std::optional<std::string_view>("false")) {
        // The index line shows the page's own title, or its path when the front matter has none.
        const auto title = frontmatter_value(*content, "title").value_or(std::string(*page_path));
        if (auto r = wiki::detail::upsert_index_line(*dir, *page_path, title); !r)
            log::warn(WIKI_TOOLS_TARGET, "Failed to update wiki index: {}", r.error());
    }
    const auto now = core::to_rfc3339(std::chrono::floor<std::chrono::seconds>(core::now_utc()), core::SecondsFormat::Secs, true);
    // The first 19 characters of the timestamp are the date and the time to the second, without
    // the zone. wiki_stats counts log entries by the leading "## [", so that start has to stay the
    // same in both places.
    const auto line = fmt::format("## [{}] {} | {}\n", std::string_view(now).substr(0, 19), existed ? "update" : "create", *page_path);
    if (auto r = wiki::detail::append_line(*dir / "_log.md", line, "Failed to open _log.md", "Failed to append to _log.md"); !r)
        log::warn(WIKI_TOOLS_TARGET, "Failed to append wiki log: {}", r.error());
    // Hands the search index the same text that was just written, so the page can be found without
    // a full rebuild.
    wiki::WikiStore::fts_sync_upsert(*dir, *page_path, *content);
    return tool_text(fmt::format("{} wiki page: {}", existed ? "Updated" : "Created", *page_path));
}

// Returns a page's raw text. The reserved names are not refused here, so _index.md, _schema.md and
// _log.md can be read although wiki_write will not replace them. The wiki directory is not tested
// separately; if it is missing, the answer is "Page not found".
ToolResult wiki_read(ToolContext& ctx, const ToolArgs& args) {
    if (auto bad = wiki::page_path_control_error(args.text("page_path"))) return tool_error(*bad);
    const auto target = target_of(ctx, args);
    auto page_path = args.require("page_path", "Missing required parameter: page_path", ToolArgs::Want::AnyText);
    if (!page_path) return page_path.error();
    if (auto refused = visibility_gate(ctx, target)) return *refused;
    if (page_path->find("..") != std::string_view::npos || page_path->starts_with('/') || page_path->starts_with('\\'))
        return tool_error("Path traversal is not allowed");
    auto dir = resolve_wiki_dir(ctx.home(), target, false);
    if (!dir) return tool_error(dir.error());
    const auto file = *dir / fs::path(*page_path);
    if (!wiki::detail::resolves_inside(*dir, file)) return tool_error("Path escapes wiki directory");
    auto text = core::read_bytes(file);
    if (!text) {
        // A missing page gets a message of its own, so the caller can tell a wrong path from a
        // page that exists but cannot be read.
        if (text.error().kind == core::ReadError::Kind::System && text.error().code == std::errc::no_such_file_or_directory)
            return tool_error(fmt::format("Page not found: {}", *page_path));
        return tool_error(fmt::format("Failed to read page: {}", text.error().message()));
    }
    // A page with invalid bytes is refused as a whole and not answered with replacement
    // characters.
    if (!core::is_valid_utf8(*text)) return tool_error("Failed to read page: stream did not contain valid UTF-8");
    return tool_text(std::move(*text));
}

// Lists the live pages first and the archived ones after them, and the count in the heading covers
// both.
ToolResult wiki_ls(ToolContext& ctx, const ToolArgs& args) {
    const auto target = target_of(ctx, args);
    auto dir = open_for_reading(ctx, target, fmt::format("No wiki found for agent '{}'. Use wiki_write to create the first page.", target));
    if (!dir) return std::move(dir.error());
    // Archived pages are listed too; links are never followed.
    auto files = wiki::collect_md_files_inner(*dir, *dir, 0);
    auto archived = wiki::collect_md_files_inner(*dir, *dir / "_archive", 1);
    files.insert(files.end(), archived.begin(), archived.end());
    if (files.empty()) return tool_text("Wiki directory exists but contains no pages.");
    std::string out = fmt::format("Wiki for agent '{}' ({} pages):\n", target, files.size());
    for (const auto& rel : files) {
        // A file name may hold bytes that are not UTF-8. The cleaned form is only for display; the
        // file is opened through `rel`, which keeps the real name.
        const auto path = core::utf8_lossy(rel.generic_string());
        // A page that cannot be read counts as empty and is still listed, with its path as the
        // title and "?" as the date.
        const auto text = wiki::detail::read_page_text(*dir / rel).value_or(std::string());
        out += fmt::format("\n  {} — {} (updated: {})", path, frontmatter_value(text, "title").value_or(path),
                           frontmatter_value(text, "updated").value_or("?"));
    }
    return tool_text(std::move(out));
}

ToolResult wiki_search(ToolContext& ctx, const ToolArgs& args) {
    const auto target = target_of(ctx, args);
    // Asked here already, so that a caller without access is refused before anything is said about
    // the query. open_for_reading asks again below.
    if (auto refused = visibility_gate(ctx, target)) return *refused;
    auto query = args.require("query", "Missing required parameter: query");
    if (!query) return query.error();
    // "500" is cut to 100, while a missing value or one like "abc" gives 10.
    const auto limit = std::min<std::uint64_t>(unsigned_text(args.text("limit")).value_or(10), 100);
    const auto min_trust = float_text(args.text("min_trust"));
    // A layer name that does not parse leaves the filter off and does not fail the search. A
    // min_trust that is not a number is treated the same way.
    std::optional<wiki::WikiLayer> layer;
    if (auto l = args.text("layer"))
        if (auto parsed = wiki::parse_wiki_layer(*l)) layer = *parsed;
    const bool expand = args.text("expand") == std::optional<std::string_view>("true");
    auto dir = open_for_reading(ctx, target, "No wiki found. Use wiki_write to create the first page.");
    if (!dir) return std::move(dir.error());
    auto hits = wiki::WikiStore(*dir).search_filtered(*query, limit, min_trust, layer, expand);
    if (!hits) return tool_error(fmt::format("Wiki search failed: {}", hits.error().to_string()));
    if (hits->empty()) return tool_text(fmt::format("No wiki pages match query: '{}'", *query));
    std::string out = fmt::format("Found {} matching pages for '{}':\n\n", hits->size(), *query);
    for (const auto& h : *hits) {
        // A score of 0 is what marks a hit as "[expanded]" in the list.
        out += fmt::format("**{}** ({}) — relevance: {} | trust: {:.1f} | layer: {}{}\n", h.title, h.path, h.score, h.trust,
                           wiki::to_string(h.layer), h.score == 0 ? " [expanded]" : "");
        for (const auto& l : h.context_lines) out += fmt::format("  {}\n", l);
        out += '\n';
    }
    return tool_text(std::move(out));
}

// Builds the index anew from the wiki directory and answers with the number of pages only. The
// directory is looked up without `create`, so asking about an agent without a wiki makes nothing
// on disk.
ToolResult wiki_rebuild_fts(ToolContext& ctx, const ToolArgs& args) {
    const auto target = target_of(ctx, args);
    if (!is_valid_agent_id(target)) return tool_error("Invalid agent_id format");
    auto dir = resolve_wiki_dir(ctx.home(), target, false);
    if (!dir) return tool_error(dir.error());
    if (!is_dir(*dir)) return tool_text("No wiki found.");
    auto count = wiki::WikiStore(*dir).rebuild_fts();
    if (!count) return tool_error(fmt::format("FTS rebuild failed: {}", count.error().to_string()));
    return tool_text(fmt::format("FTS index rebuilt: {} pages indexed.", *count));
}

// Combines two sources: the page list from the store, and line counts taken from _index.md and
// _log.md. The figures can differ, for instance when a page was written with update_index set to
// "false".
ToolResult wiki_stats(ToolContext& ctx, const ToolArgs& args) {
    const auto target = target_of(ctx, args);
    // The statistics name pages and titles: the same gate as a read.
    auto dir = open_for_reading(ctx, target, fmt::format("No wiki found for agent '{}'.", target));
    if (!dir) return std::move(dir.error());
    auto pages = wiki::WikiStore(*dir).list_pages();
    if (!pages) return tool_error(fmt::format("Failed to list pages: {}", pages.error().to_string()));
    // Counts the lines that begin with the prefix: "- [A]\n\n- [B]" gives 2 for "- [", the last
    // line counting without a line break. A file that cannot be read gives 0.
    auto count_lines = [&](const char* file, std::string_view prefix) {
        std::size_t n = 0;
        const auto text = wiki::detail::read_page_text(*dir / file).value_or(std::string());
        std::size_t pos = 0;
        while (pos < text.size()) {
            const auto nl = text.find('\n', pos);
            auto line = std::string_view(text).substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
            if (line.starts_with(prefix)) ++n;
            // Must come before the next line: npos + 1 wraps round to 0, and the count would start
            // over without end.
            if (nl == std::string::npos) break;
            pos = nl + 1;
        }
        return n;
    };
    std::map<std::string, std::size_t> by_dir;
    for (const auto& p : *pages) {
        const auto slash = p.path.rfind('/');
        // Pages are grouped by their full directory, so "concepts/a/b.md" counts under
        // "concepts/a" and not under "concepts"; a page without a slash counts under "root". The
        // map keeps the groups sorted by name.
        ++by_dir[slash == std::string::npos ? std::string("root") : p.path.substr(0, slash)];
    }
    // Takes the first page as the newest, so this line depends on the order in which list_pages
    // returns them.
    const auto recent = pages->empty() ? std::string("none")
                                       : fmt::format("{} ({})", pages->front().title, wiki::page_date(pages->front().updated));
    std::string out = fmt::format("Wiki Stats for '{}'\n\nTotal pages: {}\nIndex entries: {}\nLog entries: {}\nMost recent: {}\n\nBy directory:\n",
                                  target, pages->size(), count_lines("_index.md", "- ["), count_lines("_log.md", "## ["), recent);
    for (const auto& [d, n] : by_dir) out += fmt::format("  {}: {} pages\n", d, n);
    return tool_text(std::move(out));
}

}  // namespace vellomar::mcp::tools

namespace vellomar::mcp::tools {

// Reports only and repairs nothing. The three kinds of findings are formatted by
// append_lint_findings, which is kept apart so that other reports can use the same wording.
ToolResult wiki_lint(ToolContext& ctx, const ToolArgs& args) {
    const auto target = target_of(ctx, args);
    // The report names pages and links: the same gate as a read.
    auto dir = open_for_reading(ctx, target, "No wiki found. Use wiki_write to create the first page.");
    if (!dir) return std::move(dir.error());
    auto report = wiki::WikiStore(*dir).lint();
    if (!report) return tool_error(fmt::format("Lint failed: {}", report.error().to_string()));
    std::string out = fmt::format("Wiki Lint Report for '{}'\n\nTotal pages: {}\nIndex entries: {}\n\n", target, report->total_pages,
                                  report->index_entries);
    // The helper tells whether it wrote anything, so "All clear" appears only when all three lists
    // are empty.
    if (!append_lint_findings(out, *report, "")) out += "All clear — no issues found.\n";
    return tool_text(std::move(out));
}

// Adds a section for each list that has entries and returns whether there was one. `orphan_note`
// goes between the count and the colon of the orphan heading; with an empty note, two orphans read
// "Orphan pages (2):". Text already in `out` is kept.
bool append_lint_findings(std::string& out, const memory::wiki::LintReport& report, std::string_view orphan_note) {
    if (!report.orphan_pages.empty()) {
        out += fmt::format("Orphan pages ({}){}:\n", report.orphan_pages.size(), orphan_note);
        for (const auto& p : report.orphan_pages) out += fmt::format("  - {}\n", p);
        out += '\n';
    }
    if (!report.broken_links.empty()) {
        out += fmt::format("Broken links ({}):\n", report.broken_links.size());
        for (const auto& [from, to] : report.broken_links) out += fmt::format("  - {} -> {} (not found)\n", from, to);
        out += '\n';
    }
    if (!report.stale_pages.empty()) {
        out += fmt::format("Stale pages (>30 days) ({}):\n", report.stale_pages.size());
        for (const auto& p : report.stale_pages) out += fmt::format("  - {}\n", p);
    }
    return !report.orphan_pages.empty() || !report.broken_links.empty() || !report.stale_pages.empty();
}

// Names candidate pairs with their trust values and the reason. It merges and deletes nothing, so
// acting on the suggestion is left to the caller.
ToolResult wiki_dedup(ToolContext& ctx, const ToolArgs& args) {
    const auto target = target_of(ctx, args);
    if (!is_valid_agent_id(target)) return tool_error("Invalid agent_id format");
    auto dir = open_for_reading(ctx, target, "No wiki found.");
    if (!dir) return std::move(dir.error());
    auto pairs = wiki::WikiStore(*dir).detect_duplicates();
    if (!pairs) return tool_error(fmt::format("Dedup detection failed: {}", pairs.error().to_string()));
    if (pairs->empty()) return tool_text("No duplicate candidates found.");
    std::string out = fmt::format("Found {} potential duplicate pairs:\n\n", pairs->size());
    for (const auto& c : *pairs)
        out += fmt::format("- **{}** (trust: {:.1f}) ↔ **{}** (trust: {:.1f})\n  Reason: {}\n  Suggestion: keep the page with higher trust\n\n", c.page_a,
                           c.trust_a, c.page_b, c.trust_b, c.reason);
    return tool_text(std::move(out));
}

}  // namespace vellomar::mcp::tools

namespace vellomar::mcp::tools {

// Answers with the wiki's link graph as a Mermaid diagram in a fenced block, ready to be shown as
// Markdown.
ToolResult wiki_graph(ToolContext& ctx, const ToolArgs& args) {
    if (auto bad = wiki::page_path_control_error(args.text("center"))) return tool_error(*bad);
    const auto target = target_of(ctx, args);
    if (!is_valid_agent_id(target)) return tool_error("Invalid agent_id format");
    auto dir = open_for_reading(ctx, target, "No wiki found.");
    if (!dir) return std::move(dir.error());
    std::optional<std::string> center;
    if (auto c = args.text("center")) center = std::string(*c);
    // A missing depth, or one such as "-1" or "two", falls back to 2.
    const auto depth = unsigned_text(args.text("depth")).value_or(2);
    auto graph = wiki::WikiStore(*dir).export_mermaid(center, depth);
    if (!graph) return tool_error(fmt::format("Graph export failed: {}", graph.error().to_string()));
    // No line break is added before the closing fence, so the exported text has to end with one
    // for the fence to stand on its own line.
    return tool_text(fmt::format("```mermaid\n{}```", *graph));
}

// Writes the export under the home's exports directory and answers with its location, not its
// content. The names are built from the agent id alone, so a repeated export goes to the same
// place.
ToolResult wiki_export(ToolContext& ctx, const ToolArgs& args) {
    const auto target = target_of(ctx, args);
    // A missing format means HTML. An unknown one is refused at the end, after the access check
    // and the test for the directory.
    const std::string format(args.text("format").value_or("html"));
    auto dir = open_for_reading(ctx, target, "No wiki found. Nothing to export.");
    if (!dir) return std::move(dir.error());
    const wiki::WikiStore store(*dir);
    const auto exports = ctx.home() / "exports";
    if (format == "obsidian") {
        const auto out = exports / fmt::format("{}-wiki-obsidian", target);
        std::error_code ec;
        fs::create_directories(out, ec);
        if (ec) return tool_error(fmt::format("Failed to create export directory: {}", ec.message()));
        auto count = store.export_obsidian(out);
        if (!count) return tool_error(fmt::format("Export failed: {}", count.error().to_string()));
        return tool_text(fmt::format("Exported {} pages as Obsidian vault to:\n{}", *count, out.string()));
    }
    if (format == "html") {
        // The whole document is produced in memory before anything is created on disk, so a failed
        // export leaves an earlier HTML file untouched.
        auto html = store.export_html();
        if (!html) return tool_error(fmt::format("Export failed: {}", html.error().to_string()));
        const auto file = exports / fmt::format("{}-wiki.html", target);
        std::error_code ec;
        // The error code is not examined here; if the directory could not be made, the write on
        // the next line fails and its message reaches the caller.
        fs::create_directories(exports, ec);
        if (auto w = core::atomic_write(file, *html); !w) return tool_error(fmt::format("Failed to write HTML: {}", w.error().detail()));
        return tool_text(fmt::format("Exported wiki as HTML ({} bytes) to:\n{}", html->size(), file.string()));
    }
    return tool_error(fmt::format("Unknown format '{}'. Use 'obsidian' or 'html'.", format));
}

}  // namespace vellomar::mcp::tools
