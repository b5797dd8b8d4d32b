/*
 * Renders the wiki in three forms: one HTML document, a Mermaid graph and a folder of Markdown
 * files for Obsidian. Each export starts from list_pages, which fixes the set of pages, and hands
 * back its error if the listing fails. The HTML and Obsidian exports then read page by page, while
 * the graph takes its texts from a single scan and matches them to the listing by path. The HTML
 * and graph exports return a string; the Obsidian export writes to disk and returns a count.
 */
#include "memory/wiki/page_scan.hpp"
#include "memory/wiki/wiki_store.hpp"

#include "core/html.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"

#include <fmt/core.h>

#include <map>
#include <set>

namespace vellomar::memory::wiki {

namespace {

constexpr std::string_view WIKI_EXPORT_TARGET = "vellomar_memory::wiki";

constexpr std::string_view HTML_HEAD =
    "<!DOCTYPE html>\n<html lang=\"zh-TW\">\n<head>\n<meta charset=\"utf-8\">\n<title>Wiki Export</title>\n<style>\n"
    "body { font-family: -apple-system, system-ui, sans-serif; max-width: 900px; margin: 0 auto; padding: 2rem; color: #1c1917; }\n"
    "h1 { border-bottom: 2px solid #f59e0b; padding-bottom: 0.5rem; }\n"
    "h2 { color: #78716c; margin-top: 2rem; }\n"
    ".page { border: 1px solid #e7e5e4; border-radius: 12px; padding: 1.5rem; margin: 1rem 0; }\n"
    ".page h3 { margin-top: 0; color: #1c1917; }\n"
    ".meta { font-size: 0.8rem; color: #a8a29e; margin-bottom: 0.5rem; }\n"
    ".tags span { background: #fef3c7; color: #92400e; padding: 2px 8px; border-radius: 9999px; font-size: 0.75rem; margin-right: 4px; }\n"
    "pre { background: #fafaf9; padding: 1rem; border-radius: 8px; overflow-x: auto; }\n"
    "</style>\n</head>\n<body>\n<h1>Wiki Knowledge Base</h1>\n";

std::string directory_of(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

// Works line by line and carries no state from one line to the next. Prefixes other than the three
// tested, such as "### ", end up as plain paragraphs. "a\r\n\nb" gives a paragraph, a break and a
// paragraph; a final newline adds nothing, because pos then equals the size and the loop ends.
std::string body_html(std::string_view body) {
    std::string out;
    std::size_t pos = 0;
    while (pos < body.size()) {
        const auto nl = body.find('\n', pos);
        auto line = body.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        if (line.ends_with('\r')) line.remove_suffix(1);
        // Headings start at h3 because h1 is the document title and h2 a directory. "## x" cannot
        // match "# ", so the order of these two tests does not matter.
        if (line.starts_with("# ")) out += fmt::format("<h3>{}</h3>\n", core::html_escape(line.substr(2)));
        else if (line.starts_with("## ")) out += fmt::format("<h4>{}</h4>\n", core::html_escape(line.substr(3)));
        else if (line.starts_with("- ")) out += fmt::format("<li>{}</li>\n", core::html_escape(line.substr(2)));
        else if (!core::utf8::trim(line).empty()) out += fmt::format("<p>{}</p>\n", core::html_escape(line));
        else out += "<br>\n";
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    return out;
}

// Opening and closing marks of a Mermaid node: subroutine box, trapezoid, rounded box, and a plain
// rectangle for Deep.
std::pair<std::string_view, std::string_view> shape(WikiLayer layer) {
    switch (layer) {
    case WikiLayer::Identity: return {"[[", "]]"};
    case WikiLayer::Core: return {"[/", "\\]"};
    case WikiLayer::Context: return {"(", ")"};
    case WikiLayer::Deep: break;
    }
    return {"[", "]"};
}

}  // namespace

Result<std::string> WikiStore::export_html() const {
    auto pages = list_pages();
    if (!pages) return std::unexpected(pages.error());
    // The groups hold pointers into *pages, so that vector must stay unchanged while they are in
    // use. The map puts directories in path order; pages at the root fall under the empty key.
    std::map<std::string, std::vector<const PageMeta*>> groups;
    for (const auto& p : *pages) groups[directory_of(p.path)].push_back(&p);
    std::string out(HTML_HEAD);
    for (const auto& [dir, list] : groups) {
        out += fmt::format("<h2>{}/</h2>\n", core::html_escape(dir));
        for (const auto* p : list) {
            // A page that cannot be read still gets its card, with title, date and tags from the
            // listing, so one bad file does not end the export.
            const auto body = extract_body(read_raw(p->path).value_or(std::string()));
            std::string tags;
            if (!p->tags.empty()) {
                std::string chips;
                for (const auto& t : p->tags) chips += fmt::format("<span>{}</span>", core::html_escape(t));
                tags = fmt::format("<div class=\"tags\">{}</div>", chips);
            }
            out += fmt::format("<div class=\"page\">\n<h3>{}</h3>\n<div class=\"meta\">{} | {}</div>\n\n<div>{}</div>\n</div>\n", core::html_escape(p->title),
                               page_date(p->updated), tags, body_html(body));
        }
    }
    out += "</body>\n</html>\n";
    return out;
}

// Without a center, all listed pages are shown; with one, only those within depth links of it. A
// center that is not in the listing gives just the "graph LR" line, since nodes are drawn from the
// listing and edges join listed pages only.
Result<std::string> WikiStore::export_mermaid(const std::optional<std::string>& center, std::size_t depth) const {
    auto pages = list_pages();
    if (!pages) return std::unexpected(pages.error());
    std::set<std::string> listed;
    for (const auto& p : *pages) listed.insert(p.path);
    std::map<std::string, std::shared_ptr<const PageText>> texts;
    for (auto& scanned : scan_pages(wiki_dir_)) texts.emplace(scanned.path, std::move(scanned.page));
    std::vector<std::pair<std::string, std::string>> edges;
    for (const auto& p : *pages) {
        auto it = texts.find(p.path);
        if (it == texts.end()) continue;
        auto targets = extract_string_list(it->second->text(), "related");
        for (auto& l : extract_body_links(it->second->text())) targets.push_back(std::move(l));
        for (auto& t : targets)
            if (t != p.path && listed.contains(t)) edges.emplace_back(p.path, std::move(t));
    }
    std::set<std::string> visible;
    if (!center) {
        visible = listed;
    } else {
        visible.insert(*center);
        std::vector<std::string> frontier{*center};
        // Breadth-first, one round per step, following links in both directions. With edges a to b
        // and c to b and center a, depth 0 shows a, depth 1 adds b and depth 2 adds c. The insert
        // test lets a page into the frontier once, so cycles come to an end.
        for (std::size_t step = 0; step < depth && !frontier.empty(); ++step) {
            std::vector<std::string> next;
            for (const auto& node : frontier)
                for (const auto& [from, to] : edges) {
                    const std::string* other = from == node ? &to : to == node ? &from : nullptr;
                    if (other && visible.insert(*other).second) next.push_back(*other);
                }
            frontier = std::move(next);
        }
    }
    std::map<std::string, std::string> ids;
    // size() is taken before the insert, so ids run n0, n1 and on in path order.
    for (const auto& v : visible) ids.emplace(v, fmt::format("n{}", ids.size()));
    std::string out = "graph LR\n";
    for (const auto& p : *pages) {
        auto id = ids.find(p.path);
        if (id == ids.end()) continue;
        auto it = texts.find(p.path);
        // A page that was listed but not scanned is still drawn, as a Deep box.
        const auto [open, close] = shape(it == texts.end() ? WikiLayer::Deep : it->second->layer());
        std::string label;
        // The label sits in double quotes, which a quote in the title would end early. The title
        // Use "x" [old] is drawn as Use 'x' (old).
        for (char c : p.title) label += c == '"' ? '\'' : c == '[' ? '(' : c == ']' ? ')' : c;
        out += fmt::format("    {}{}\"{}\"{}\n", id->second, open, label, close);
    }
    for (const auto& [from, to] : edges)
        if (visible.contains(from) && visible.contains(to)) out += fmt::format("    {} --> {}\n", ids.at(from), ids.at(to));
    return out;
}

Result<std::size_t> WikiStore::export_obsidian(const fs::path& target) const {
    auto pages = list_pages();
    if (!pages) return std::unexpected(pages.error());
    // These three are copied unchanged and are not counted; one that cannot be read is skipped,
    // whereas a failed write ends the export.
    for (const char* name : {"_schema.md", "_index.md", "_log.md"}) {
        auto text = detail::read_page_text(wiki_dir_ / name);
        if (!text) continue;
        if (auto w = core::atomic_write(target / name, *text); !w) return fail(Error::memory(fmt::format("copy {}: {}", name, w.error().detail())));
    }
    std::size_t count = 0;
    // The first page that fails ends the export; files written before it stay in the target and no
    // count is returned.
    for (const auto& p : *pages) {
        // Page paths come from the wiki's files; one that would land outside the target (an
        // absolute path, "..", a link left in an older export) is refused rather than written.
        auto joined = core::checked_join(target, p.path);
        if (!joined) return fail(Error::memory(fmt::format("write export: {}: {}", p.path, core::to_string(joined.error()))));
        const auto& dest = *joined;
        std::error_code ec;
        fs::create_directories(dest.parent_path(), ec);
        if (ec) return fail(Error::memory(fmt::format("mkdir: {}", ec.message())));
        auto text = read_raw(p.path);
        if (!text) return fail(Error::memory(fmt::format("read {}: {}", p.path, text.error().detail())));
        const auto related = extract_string_list(*text, "related");
        std::string out = *text;
        // Pages without related entries are written unchanged. The blank line before --- matters,
        // as Markdown reads --- right under text as a heading underline.
        if (!related.empty()) {
            std::string links;
            for (const auto& r : related) {
                if (!links.empty()) links += ", ";
                // Obsidian finds notes by name, so "guides/setup.md" becomes [[setup]]; an entry
                // with no file name, such as "guides/", keeps its own text.
                const auto stem = fs::path(r).stem().string();
                links += fmt::format("[[{}]]", stem.empty() ? r : stem);
            }
            out = fmt::format("{}\n\n---\n**Related:** {}\n", core::utf8::trim_end(*text), links);
        }
        if (auto w = core::atomic_write(dest, out); !w) return fail(Error::memory(fmt::format("write export: {}", w.error().detail())));
        ++count;
    }
    log::emit(log::Level::Info, WIKI_EXPORT_TARGET, "Wiki exported as Obsidian vault", {{"exported", std::to_string(count)}, {"output", target.string()}});
    return count;
}

}  // namespace vellomar::memory::wiki
