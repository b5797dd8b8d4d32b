#include "mcp/tools/shared_wiki.hpp"

#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
#include "core/toml.hpp"
#include "core/unicode.hpp"
#include "core/utf8.hpp"
#include "mcp/tools/wiki.hpp"
#include "mcp/tools/wiki_scope.hpp"
#include "memory/wiki/page_format.hpp"
#include "memory/wiki/trust_store.hpp"
#include "memory/wiki/wiki_store.hpp"
#include "security/audit.hpp"
#include "mcp/context.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vellomar::mcp::tools {

namespace {

namespace fs = std::filesystem;
namespace utf8 = core::utf8;
namespace mwiki = memory::wiki;

constexpr std::string_view SHARED_SCHEMA_TEXT =
    "# Shared Wiki Schema\n\nThis is the shared knowledge base accessible to all agents.\n\n## Subdirectories\n"
    "- `entities/` — people, products, organizations\n- `concepts/` — procedures, policies, domain knowledge\n"
    "- `sources/` — shared pages from agent wikis\n- `synthesis/` — cross-agent analysis and summaries\n";
constexpr std::string_view SHARED_INDEX_TEXT = "# Shared Wiki Index\n\n<!-- Auto-maintained. One entry per page. -->\n";
constexpr std::string_view SHARED_LOG_TEXT = "# Shared Wiki Log\n\n<!-- Append-only operation log with author attribution. -->\n";

constexpr std::string_view REQUIRED_FIELDS[] = {"title", "created", "updated", "tags", "layer", "trust"};

struct SensitiveRow {
    std::string_view text;
    std::string_view label;
};
constexpr SensitiveRow SENSITIVE_PATTERNS[] = {
    {"sk-ant-", "Anthropic API key"},
    {"sk-proj-", "OpenAI API key"},
    {"api_key=", "API key assignment"},
    {"password=", "password assignment"},
    {"PRIVATE KEY", "private key"},
    {"ghp_", "GitHub personal access token"},
    {"gho_", "GitHub OAuth token"},
    {"xoxb-", "Slack bot token"},
    {"xoxp-", "Slack user token"},
};

constexpr std::string_view FALLBACK_MARKERS[] = {
    "無法取得",      "web_search 失敗", "web_search failed", "no results found", "基於訓練資料", "基於我的訓練資料", "based on training data",
    "based on my training data", "fallback 資料", "fallback mode", "查無結果", "搜尋工具失效", "cannot fetch", "unable to fetch"};

constexpr std::string_view HEADING_SUFFIXES[] = {" 的觀點", " 觀點", " 的觀點：", " 觀點："};
constexpr std::string_view AUTHOR_MARKERS[] = {"**回覆人**：", "**回覆人**:", "**Author**:", "**author**:"};

constexpr std::string_view NO_SHARED_WIKI = "No shared wiki found. Use shared_wiki_write to create the first page.";

bool is_agent_id_shape(std::string_view id) {
    if (id.size() < 2 || id.size() > 64) return false;
    bool letter = false;
    for (char c : id) {
        const bool lower = c >= 'a' && c <= 'z';
        if (!lower && !(c >= '0' && c <= '9') && c != '-') return false;
        letter = letter || lower;
    }
    return letter;
}

bool path_exists(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

std::string page_text(const fs::path& file) { return mwiki::detail::read_page_text(file).value_or(std::string()); }

std::string rel_text(const fs::path& rel) { return core::utf8_lossy(rel.generic_string()); }

// The shortest decimal that reads back as the number, never with an exponent.
std::string plain_float(float f) {
    if (std::isnan(f)) return "NaN";
    if (std::isinf(f)) return f < 0 ? "-inf" : "inf";
    auto s = fmt::format("{}", f);
    const auto e = s.find('e');
    if (e == std::string::npos) return s;
    const int exponent = std::stoi(s.substr(e + 1));
    std::string mantissa = s.substr(0, e);
    const bool negative = mantissa.starts_with('-');
    if (negative) mantissa.erase(0, 1);
    std::string digits;
    int point = 0;
    for (char c : mantissa) {
        if (c == '.') point = static_cast<int>(digits.size());
        else digits += c;
    }
    if (mantissa.find('.') == std::string::npos) point = static_cast<int>(digits.size());
    point += exponent;
    std::string out;
    if (point <= 0) out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    else if (point >= static_cast<int>(digits.size())) out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
    else out = digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
    return negative ? "-" + out : out;
}

// The standard float syntax: optional sign, digits with fraction and exponent, inf/infinity/nan.
std::optional<float> parse_f32(std::string_view s) {
    if (s.empty()) return std::nullopt;
    bool negative = false;
    if (s.front() == '+' || s.front() == '-') {
        negative = s.front() == '-';
        s.remove_prefix(1);
        if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
    }
    float f = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), f);
    if (end != s.data() + s.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        // Too large rounds to infinity and too small to zero, as a float reader should.
        const bool tiny = s.find("e-") != std::string_view::npos || s.find("E-") != std::string_view::npos;
        f = tiny ? 0.0F : INFINITY;
    } else if (ec != std::errc()) {
        return std::nullopt;
    }
    return negative ? -f : f;
}

// The caller is a main agent when its agent.toml says so under [agent] (parsed, so a value split
// over lines or a comment cannot pass for it); a file that cannot be read or parsed says no.
bool is_main_agent(const fs::path& home, std::string_view caller) {
    if (!is_valid_agent_id(caller)) return false;
    auto text = core::read_bytes(home / "agents" / std::string(caller) / "agent.toml", core::AGENT_FILE_READ_LIMIT);
    if (!text) return false;
    auto doc = core::toml::parse(*text);
    if (!doc) return false;
    for (const auto& section : doc->entries) {
        if (section.key != "agent" || section.value.kind != core::tree::Node::Kind::Table) continue;
        for (const auto& e : section.value.entries)
            if (e.key == "role") return e.value.kind == core::tree::Node::Kind::String && e.value.text == "main";
    }
    return false;
}

bool tags_opt_in_fallback(std::string_view page) {
    const auto tags = frontmatter_value(page, "tags").value_or(std::string());
    return core::unicode::to_lower(tags).find("fallback-mode") != std::string::npos;
}

// The trust store to read: the process's own when it has one, else the file read without the
// writer's lock, which a running gateway holds for its whole life. Never takes that lock: a tool
// of a short-lived MCP server must not keep the gateway from opening its store. None when the
// database does not exist yet.
std::expected<std::shared_ptr<mwiki::WikiTrustStore>, ToolResult> trust_reader(McpContext& mcp) {
    if (auto store = mcp.trust().get()) return store;
    const auto& home = mcp.home();
    const auto db = home / "wiki_trust.db";
    if (!path_exists(db)) return std::shared_ptr<mwiki::WikiTrustStore>();
    auto reader = mwiki::WikiTrustStore::open_reader(db);
    if (!reader) return std::unexpected(tool_error(fmt::format("Trust store init failed: {}", reader.error().to_string())));
    return std::move(*reader);
}

std::size_t trust_limit(const ToolArgs& args, std::size_t fallback) {
    if (auto n = args.non_negative_int("limit")) return static_cast<std::size_t>(std::min<std::uint64_t>(*n, 500));
    return fallback;
}

std::string minutes_utc(core::Timestamp t, std::size_t width) {
    auto s = core::to_rfc3339(std::chrono::floor<std::chrono::seconds>(t), core::SecondsFormat::Secs, true);
    s[10] = ' ';
    return s.substr(0, width);
}

}  // namespace

fs::path resolve_shared_wiki_dir(const fs::path& home) { return home / "shared" / "wiki"; }

std::optional<std::string> ensure_shared_wiki_dir(const fs::path& dir) {
    for (const char* sub : {"entities", "concepts", "sources", "synthesis"}) {
        std::error_code ec;
        fs::create_directories(dir / sub, ec);
        if (ec) return fmt::format("create dir {}: {}", (dir / sub).string(), ec.message());
    }
    const std::pair<const char*, std::string_view> files[] = {
        {"_schema.md", SHARED_SCHEMA_TEXT}, {"_index.md", SHARED_INDEX_TEXT}, {"_log.md", SHARED_LOG_TEXT}};
    for (const auto& [name, text] : files) {
        const int fd = ::open((dir / name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return fmt::format("create {}: {}", name, std::strerror(errno));
        }
        const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        const int err = errno;
        ::close(fd);
        if (!ok) return fmt::format("write {}: {}", name, std::strerror(err));
    }
    return std::nullopt;
}

std::optional<std::string> validate_wiki_frontmatter(std::string_view page) {
    const auto rest = utf8::trim_start(page);
    if (!rest.starts_with("---"))
        return "Missing YAML frontmatter. Every page must start with `---` and declare: title, created, updated, tags, layer, trust.";
    const auto close = rest.find("\n---", 3);
    if (close == std::string_view::npos) return "Frontmatter is not closed with a trailing `---`.";
    const auto block = rest.substr(3, close - 3);
    std::vector<std::string_view> missing;
    for (auto field : REQUIRED_FIELDS) {
        bool present = false;
        std::size_t pos = 0;
        while (!present && pos <= block.size()) {
            const auto nl = block.find('\n', pos);
            auto line = block.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
            if (line.ends_with('\r')) line.remove_suffix(1);
            line = utf8::trim_start(line);
            present = line.size() > field.size() && line.starts_with(field) && line[field.size()] == ':';
            if (nl == std::string_view::npos) break;
            pos = nl + 1;
        }
        if (!present) missing.push_back(field);
    }
    if (!missing.empty()) {
        std::string required;
        for (auto f : REQUIRED_FIELDS) required += required.empty() ? std::string(f) : ", " + std::string(f);
        std::string names;
        for (auto f : missing) names += names.empty() ? std::string(f) : ", " + std::string(f);
        return fmt::format("Frontmatter missing required field(s): {}. See _schema.md; the Vantrel wiki schema requires all of: {}.", names,
                           required);
    }
    const auto trust = frontmatter_value(page, "trust");
    if (!trust) return std::nullopt;
    const auto value = parse_f32(*trust);
    if (!value) return fmt::format("Frontmatter `trust` must be a number, got `{}`", *trust);
    if (std::isnan(*value) || *value < 0.0F || *value > 1.0F) return fmt::format("Frontmatter `trust` must be in [0.0, 1.0], got {}", plain_float(*value));
    return std::nullopt;
}

std::optional<std::string_view> contains_sensitive_pattern(std::string_view page) {
    for (const auto& row : SENSITIVE_PATTERNS)
        if (page.find(row.text) != std::string_view::npos) return row.label;
    return std::nullopt;
}

std::optional<std::string_view> detect_fallback_content(std::string_view body) {
    const auto lowered = core::unicode::to_lower(body);
    for (auto marker : FALLBACK_MARKERS)
        if (lowered.find(core::unicode::to_lower(marker)) != std::string::npos) return marker;
    return std::nullopt;
}

std::vector<std::string> detect_claimed_authors_in_wiki(std::string_view page) {
    std::set<std::string> ids;
    auto keep = [&](std::string_view candidate) {
        if (is_agent_id_shape(candidate)) ids.emplace(candidate);
    };
    if (auto listed = frontmatter_value(page, "claimed_authors")) {
        std::string_view v = *listed;
        while (v.starts_with('[')) v.remove_prefix(1);
        while (v.ends_with(']')) v.remove_suffix(1);
        std::size_t pos = 0;
        while (pos <= v.size()) {
            const auto comma = v.find(',', pos);
            auto piece = utf8::trim(v.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
            while (piece.starts_with('"')) piece.remove_prefix(1);
            while (piece.ends_with('"')) piece.remove_suffix(1);
            while (piece.starts_with('\'')) piece.remove_prefix(1);
            while (piece.ends_with('\'')) piece.remove_suffix(1);
            keep(piece);
            if (comma == std::string_view::npos) break;
            pos = comma + 1;
        }
    }
    std::size_t pos = 0;
    while (pos < page.size()) {
        const auto nl = page.find('\n', pos);
        const auto line = utf8::trim_start(page.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
        if (line.starts_with("## ")) {
            const auto rest = line.substr(3);
            for (auto suffix : HEADING_SUFFIXES)
                if (rest.ends_with(suffix)) keep(utf8::trim(rest.substr(0, rest.size() - suffix.size())));
        }
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    for (auto marker : AUTHOR_MARKERS) {
        for (auto at = page.find(marker); at != std::string_view::npos; at = page.find(marker, at + marker.size())) {
            const auto after = page.substr(at + marker.size());
            keep(utf8::trim(after.substr(0, after.find_first_of("\n\r<|"))));
        }
    }
    return {ids.begin(), ids.end()};
}

std::string_view frontmatter_body(std::string_view page) {
    const auto rest = utf8::trim_start(page);
    if (!rest.starts_with("---")) return page;
    const auto close = rest.find("\n---", 3);
    if (close == std::string_view::npos) return page;
    auto body = rest.substr(close + 4);
    while (body.starts_with('\n')) body.remove_prefix(1);
    return body;
}

ToolResult shared_wiki_ls(ToolContext& ctx, const ToolArgs&) {
    const auto dir = resolve_shared_wiki_dir(ctx.home());
    if (!path_exists(dir)) return tool_text(std::string(NO_SHARED_WIKI));
    const auto files = mwiki::collect_md_files_inner(dir, dir, 0);
    if (files.empty()) return tool_text("Shared wiki directory exists but contains no pages.");
    std::string out = fmt::format("Shared wiki ({} pages):\n", files.size());
    for (const auto& rel : files) {
        const auto path = rel_text(rel);
        const auto text = page_text(dir / rel);
        out += fmt::format("\n  {} — {} (by: {}, updated: {})", path, frontmatter_value(text, "title").value_or(path),
                           frontmatter_value(text, "author").value_or("unknown"), frontmatter_value(text, "updated").value_or("?"));
    }
    return tool_text(std::move(out));
}

ToolResult shared_wiki_read(ToolContext& ctx, const ToolArgs& args) {
    if (auto bad = mwiki::page_path_control_error(args.text("page_path"))) return tool_error(*bad);
    auto page_path = args.require("page_path", "Missing required parameter: page_path", ToolArgs::Want::AnyText);
    if (!page_path) return page_path.error();
    if (page_path->find("..") != std::string_view::npos || page_path->starts_with('/') || page_path->starts_with('\\'))
        return tool_error("Path traversal is not allowed");
    const auto dir = resolve_shared_wiki_dir(ctx.home());
    const auto file = dir / fs::path(*page_path);
    if (!path_exists(dir) || !path_exists(file)) return tool_error(fmt::format("Page not found: {}", *page_path));
    if (!mwiki::detail::resolves_inside(dir, file)) return tool_error("Path escapes shared wiki directory");
    auto text = core::read_bytes(file);
    if (!text) {
        if (text.error().kind == core::ReadError::Kind::System && text.error().code == std::errc::no_such_file_or_directory)
            return tool_error(fmt::format("Page not found: {}", *page_path));
        return tool_error(fmt::format("Failed to read page: {}", text.error().message()));
    }
    if (!core::is_valid_utf8(*text)) return tool_error("Failed to read page: stream did not contain valid UTF-8");
    return tool_text(std::move(*text));
}

ToolResult shared_wiki_write(ToolContext& ctx, const ToolArgs& args) {
    if (auto bad = mwiki::page_path_control_error(args.text("page_path"))) return tool_error(*bad);
    auto page_path = args.require("page_path", "Missing required parameter: page_path", ToolArgs::Want::AnyText);
    if (!page_path) return page_path.error();
    auto content = args.require("content", "Missing required parameter: content", ToolArgs::Want::AnyText);
    if (!content) return content.error();
    const auto& caller = ctx.default_agent();
    if (auto ok = validate_wiki_page_path(*page_path); !ok) return tool_error(ok.error());
    if (auto allowed = WikiScopePolicy::load_for(ctx.home()).check_write(*page_path, WriterCapability::agent(caller)); !allowed)
        return tool_error(fmt::format("Shared wiki write denied: {}", allowed.error().to_string()));
    if (content->size() > MAX_SHARED_PAGE_BYTES)
        return tool_error(fmt::format("Content too large: {} bytes (max {})", content->size(), MAX_SHARED_PAGE_BYTES));
    if (auto label = contains_sensitive_pattern(*content))
        return tool_error(fmt::format("Content contains sensitive data ({}). Remove it before writing to shared wiki.", *label));
    if (auto error = validate_wiki_frontmatter(*content)) return tool_error(fmt::format("Shared wiki schema check failed: {}", *error));
    if (auto marker = detect_fallback_content(frontmatter_body(*content)); marker && !tags_opt_in_fallback(*content))
        return tool_error(fmt::format(
            "Fallback content detected (marker: '{}'). Refusing to write to shared wiki. If this record is intentional, add the "
            "`fallback-mode` tag to frontmatter and set `trust: 0.2` or lower. Otherwise, re-run the source fetch before writing.",
            *marker));
    const auto dir = resolve_shared_wiki_dir(ctx.home());
    if (auto error = ensure_shared_wiki_dir(dir)) return tool_error(*error);
    const auto written = mwiki::WikiStore::new_shared(ctx.home()).write_page_with_author(*page_path, *content, caller);

    const auto claimed = detect_claimed_authors_in_wiki(*content);
    const bool matches = claimed.empty() || std::find(claimed.begin(), claimed.end(), caller) != claimed.end();
    security::append_tool_call_with_extras(ctx.home(), caller, "shared_wiki_write",
                                                  fmt::format("path={} size={}", *page_path, content->size()), written.has_value(),
                                                  {{"claimed_authors_in_content", nlohmann::json(claimed)},
                                                   {"matches_caller", nlohmann::json(matches)},
                                                   {"actual_caller", nlohmann::json(caller)}});
    if (!written) return tool_error(fmt::format("Failed to write shared wiki page: {}", written.error().to_string()));
    return tool_text(fmt::format("Written shared wiki page: {} (by: {})", *page_path, caller));
}

ToolResult shared_wiki_search(ToolContext& ctx, const ToolArgs& args) {
    auto query = args.require("query", "Missing required parameter: query");
    if (!query) return query.error();
    const auto limit = std::min<std::uint64_t>(unsigned_text(args.text("limit")).value_or(10), 100);
    const auto min_trust = float_text(args.text("min_trust"));
    std::optional<mwiki::WikiLayer> layer;
    if (auto l = args.text("layer"))
        if (auto parsed = mwiki::parse_wiki_layer(*l)) layer = *parsed;
    if (!path_exists(resolve_shared_wiki_dir(ctx.home()))) return tool_text(std::string(NO_SHARED_WIKI));
    auto hits = mwiki::WikiStore::new_shared(ctx.home()).search_filtered(*query, limit, min_trust, layer, false);
    if (!hits) return tool_error(fmt::format("Shared wiki search failed: {}", hits.error().to_string()));
    if (hits->empty()) return tool_text(fmt::format("No shared wiki pages match '{}'.", *query));
    std::string out = fmt::format("Found {} shared wiki results for '{}':\n\n", hits->size(), *query);
    for (const auto& h : *hits) {
        out += fmt::format("📄 {} — {} (trust: {:.1f} | layer: {} | relevance: {})\n", h.path, h.title, h.trust, mwiki::to_string(h.layer), h.score);
        for (const auto& line : h.context_lines) out += fmt::format("  {}\n", line);
        out += '\n';
    }
    return tool_text(std::move(out));
}

ToolResult shared_wiki_delete(ToolContext& ctx, const ToolArgs& args) {
    if (auto bad = mwiki::page_path_control_error(args.text("page_path"))) return tool_error(*bad);
    auto page_path = args.require("page_path", "Missing required parameter: page_path", ToolArgs::Want::AnyText);
    if (!page_path) return page_path.error();
    if (auto ok = validate_wiki_page_path(*page_path); !ok) return tool_error(ok.error());
    const auto& caller = ctx.default_agent();
    if (auto allowed = WikiScopePolicy::load_for(ctx.home()).check_write(*page_path, WriterCapability::agent(caller)); !allowed)
        return tool_error(fmt::format("Shared wiki delete denied: {}", allowed.error().to_string()));
    const auto dir = resolve_shared_wiki_dir(ctx.home());
    const auto file = dir / fs::path(*page_path);
    struct stat st {};
    if (!path_exists(dir) || ::lstat(file.c_str(), &st) != 0) return tool_error(fmt::format("Page not found: {}", *page_path));
    if (!mwiki::detail::resolves_inside(dir, file.parent_path())) return tool_error("Path escapes shared wiki directory");
    const auto author = frontmatter_value(page_text(file), "author").value_or(std::string());
    if (author != caller && !is_main_agent(ctx.home(), caller))
        return tool_error(fmt::format(
            "Permission denied: page was authored by '{}'. Only the author or a main agent can delete shared wiki pages.", author));
    if (auto deleted = mwiki::WikiStore::new_shared(ctx.home()).delete_page(*page_path); !deleted)
        return tool_error(fmt::format("Failed to delete: {}", deleted.error().to_string()));
    return tool_text(fmt::format("Deleted shared wiki page: {} (by: {})", *page_path, caller));
}

ToolResult shared_wiki_stats(ToolContext& ctx, const ToolArgs&) {
    const auto dir = resolve_shared_wiki_dir(ctx.home());
    if (!path_exists(dir)) return tool_text("No shared wiki found.");
    const auto files = mwiki::collect_md_files_inner(dir, dir, 0);
    if (files.empty()) return tool_text("Shared wiki exists but has no pages.");
    std::map<std::string, std::size_t> by_author, by_dir;
    std::string last_updated;
    for (const auto& rel : files) {
        const auto text = page_text(dir / rel);
        ++by_author[frontmatter_value(text, "author").value_or("unknown")];
        const auto parent = rel.parent_path().generic_string();
        ++by_dir[parent.empty() || !core::is_valid_utf8(parent) ? std::string("root") : parent];
        if (auto updated = frontmatter_value(text, "updated"); updated && *updated > last_updated) last_updated = *updated;
    }
    auto ranked = [](const std::map<std::string, std::size_t>& counts) {
        std::vector<std::pair<std::string, std::size_t>> rows(counts.begin(), counts.end());
        std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
        std::string out;
        for (const auto& [name, n] : rows) out += fmt::format("  {} — {} pages\n", name, n);
        return out;
    };
    return tool_text(fmt::format("Shared Wiki Stats\n\nTotal pages: {}\nLast updated: {}\n\nContributors:\n{}\nBy directory:\n{}", files.size(),
                                 last_updated, ranked(by_author), ranked(by_dir)));
}

ToolResult shared_wiki_lint(ToolContext& ctx, const ToolArgs&) {
    const auto dir = resolve_shared_wiki_dir(ctx.home());
    if (!path_exists(dir)) return tool_text("No shared wiki found.");
    const auto files = mwiki::collect_md_files_inner(dir, dir, 0);
    if (files.empty()) return tool_text("Shared wiki exists but has no pages.");
    std::vector<std::pair<std::string, std::string>> schema, fallback;
    for (const auto& rel : files) {
        const auto path = rel_text(rel);
        const auto text = page_text(dir / rel);
        if (auto error = validate_wiki_frontmatter(text)) schema.emplace_back(path, std::move(*error));
        if (auto marker = detect_fallback_content(frontmatter_body(text)); marker && !tags_opt_in_fallback(text))
            fallback.emplace_back(path, std::string(*marker));
    }
    const auto report = mwiki::WikiStore::new_shared(ctx.home()).lint();
    std::string out = fmt::format("Shared Wiki Lint Report\n\nTotal pages: {}\n", files.size());
    if (report) out += fmt::format("Index entries: {}\n", report->index_entries);
    out += '\n';
    if (!schema.empty()) {
        out += fmt::format("Schema violations ({}):\n", schema.size());
        for (const auto& [path, error] : schema) out += fmt::format("  - {}: {}\n", path, error);
        out += '\n';
    }
    if (!fallback.empty()) {
        out += fmt::format("Fallback-content pages ({}) — likely authored without live evidence:\n", fallback.size());
        for (const auto& [path, marker] : fallback) out += fmt::format("  - {} (marker: '{}')\n", path, marker);
        out += "  → Remove, re-run source fetch, or add `fallback-mode` tag + `trust: 0.2` to opt in.\n\n";
    }
    const bool store_findings = report && append_lint_findings(out, *report, " — not in _index.md");
    if (schema.empty() && fallback.empty() && !store_findings) out += "All clear — shared wiki is Vantrel-schema compliant.\n";
    return tool_text(std::move(out));
}

ToolResult wiki_namespace_status(ToolContext& ctx, const ToolArgs&) {
    const auto policy = WikiScopePolicy::load_for(ctx.home());
    const auto rows = policy.snapshot();
    nlohmann::json namespaces = nlohmann::json::array();
    for (const auto& row : rows)
        namespaces.push_back({{"mode", row.mode},
                              {"namespace", row.ns},
                              {"synced_from", row.synced_from ? nlohmann::json(*row.synced_from) : nlohmann::json(nullptr)}});
    const nlohmann::json status = {
        {"default_mode", policy.failed_closed() ? "operator_only" : "agent_writable"},
        {"namespaces", std::move(namespaces)},
        {"policy_file", policy.path().value_or(scope_file_path(ctx.home())).string()},
        {"policy_loaded", policy.path().has_value()},
    };
    std::string heading;
    if (policy.failed_closed())
        heading = fmt::format("Shared wiki namespace policy: {} (every namespace is operator_only until it is fixed).\n\n", SCOPE_FILE_BROKEN_REASON);
    else if (!rows.empty()) heading = "Shared wiki namespace policy:\n\n";
    else heading = "Shared wiki namespace policy: none configured (every namespace is agent_writable).\n\n";
    return tool_text(heading + status.dump(2));
}

ToolResult wiki_share(ToolContext& ctx, const ToolArgs& args) {
    if (auto bad = mwiki::page_path_control_error(args.text("page_path"))) return tool_error(*bad);
    auto page_path = args.require("page_path", "Missing required parameter: page_path", ToolArgs::Want::AnyText);
    if (!page_path) return page_path.error();
    const std::string caller(ctx.wiki_owner);
    auto wiki_dir = resolve_wiki_dir(ctx.home(), caller, false);
    if (!wiki_dir) return tool_error(wiki_dir.error());
    if (page_path->find("..") != std::string_view::npos || page_path->starts_with('/') || page_path->starts_with('\\'))
        return tool_error("Path traversal is not allowed");
    const auto file = *wiki_dir / fs::path(*page_path);
    if (!path_exists(file)) return tool_error(fmt::format("Page not found in your wiki: {}", *page_path));
    if (!mwiki::detail::resolves_inside(*wiki_dir, file)) return tool_error("Path escapes wiki directory");
    auto text = core::read_bytes(file, mwiki::MAX_PAGE_BYTES * 4);
    if (!text) {
        if (text.error().kind == core::ReadError::Kind::System && text.error().code == std::errc::no_such_file_or_directory)
            return tool_error(fmt::format("Page not found in your wiki: {}", *page_path));
        return tool_error(fmt::format("Failed to read source page: {}", text.error().message()));
    }
    if (!core::is_valid_utf8(*text)) return tool_error("Failed to read source page: stream did not contain valid UTF-8");

    const auto title = frontmatter_value(*text, "title").value_or(std::string(*page_path));
    std::string summary;
    if (auto given = args.text("summary"); given && !given->empty()) {
        summary = *given;
    } else {
        const auto body = frontmatter_body(*text);
        summary = std::string(utf8::first_chars(body, 500));
        if (utf8::count_chars(body) > 500) summary += "...";
    }
    if (auto label = contains_sensitive_pattern(summary))
        return tool_error(fmt::format("Summary contains sensitive data ({}). Redact before sharing.", *label));

    auto stem = fs::path(*page_path).stem().string();
    if (stem.empty()) stem = "page";
    const auto copy_path = fmt::format("sources/{}--{}.md", caller, stem);
    // The copy lands in the shared wiki like any other write: the namespace policy applies.
    if (auto allowed = WikiScopePolicy::load_for(ctx.home()).check_write(copy_path, WriterCapability::agent(caller)); !allowed)
        return tool_error(fmt::format("Shared wiki write denied: {}", allowed.error().to_string()));
    const auto now = core::to_rfc3339(std::chrono::floor<std::chrono::seconds>(core::now_utc()), core::SecondsFormat::Secs, true);
    // Titles and paths come from the agent's own page: quoted and escaped, so a quote or a line
    // break in them cannot add front-matter keys to a page every agent reads.
    const auto content = fmt::format(
        "---\ntitle: {}\nauthor: {}\nsource_agent: {}\nsource_page: {}\nshared_at: {}\nupdated: {}\ntags: [shared, from-{}]\n---\n\n{}\n\n"
        "---\n*Shared from {}'s wiki (`{}`)*\n",
        mwiki::yaml_quote(title), mwiki::yaml_quote(caller), mwiki::yaml_quote(caller), mwiki::yaml_quote(*page_path), mwiki::yaml_quote(now),
        mwiki::yaml_quote(now), caller, summary, caller, *page_path);
    if (auto error = ensure_shared_wiki_dir(resolve_shared_wiki_dir(ctx.home()))) return tool_error(*error);
    if (auto written = mwiki::WikiStore::new_shared(ctx.home()).write_page_with_author(copy_path, content, caller); !written)
        return tool_error(fmt::format("Failed to write shared page: {}", written.error().to_string()));
    return tool_text(fmt::format("Shared '{}' to shared wiki as '{}' (by: {})", *page_path, copy_path, caller));
}

ToolResult wiki_trust_audit(ToolContext& ctx, const ToolArgs& args) {
    const std::string agent(args.text("agent_id").value_or(ctx.wiki_owner));
    if (!is_valid_agent_id(agent)) return tool_error("Invalid agent_id format");
    float threshold = 0.3F;
    if (const auto* v = args.get("max_trust"); v && v->is_number()) threshold = static_cast<float>(v->get<double>());
    const auto limit = trust_limit(args, 20);
    auto store = trust_reader(ctx.mcp);
    if (!store) return std::move(store.error());
    std::vector<mwiki::WikiTrustSnapshot> rows;
    if (*store) {
        auto listed = (*store)->list_low_trust(agent, limit, threshold);
        if (!listed) return tool_error(fmt::format("trust audit failed: {}", listed.error().to_string()));
        rows = std::move(*listed);
    }
    if (rows.empty()) return tool_text(fmt::format("No pages below trust ≤ {:.2f} for agent '{}'.", threshold, agent));
    std::string out = fmt::format("## Wiki trust audit — agent '{}' (trust ≤ {:.2f})\n\n| Page | Trust | Cite | Err | OK | DNI | Last signal |\n"
                                  "|---|---|---|---|---|---|---|",
                                  agent, threshold);
    for (const auto& r : rows)
        out += fmt::format("\n| `{}` | {:.3f} | {} | {} | {} | {} | {} |", r.page_path, r.trust, r.citation_count, r.error_signal_count,
                           r.success_signal_count, r.do_not_inject ? "yes" : "no", r.last_signal_at ? minutes_utc(*r.last_signal_at, 16) : "");
    return tool_text(std::move(out));
}

ToolResult wiki_trust_history(ToolContext& ctx, const ToolArgs& args) {
    const std::string agent(args.text("agent_id").value_or(ctx.wiki_owner));
    const std::string page(args.text("page_path").value_or(""));
    const auto limit = trust_limit(args, 50);
    if (!is_valid_agent_id(agent)) return tool_error("Invalid agent_id format");
    if (page.empty()) return tool_error("Missing 'page_path' parameter");
    if (page.size() > 512 || page.find("..") != std::string::npos || page.find('\0') != std::string::npos || page.starts_with('/') ||
        page.starts_with('\\') || !page.ends_with(".md"))
        return tool_error("Invalid page_path format");
    auto store = trust_reader(ctx.mcp);
    if (!store) return std::move(store.error());
    std::vector<mwiki::WikiTrustHistoryEntry> rows;
    if (*store) {
        auto listed = (*store)->history(agent, page, limit);
        if (!listed) return tool_error(fmt::format("trust history failed: {}", listed.error().to_string()));
        rows = std::move(*listed);
    }
    if (rows.empty()) return tool_text(fmt::format("No trust history for `{}` (agent '{}').", page, agent));
    std::string out = fmt::format("## Trust history — `{}` (agent '{}')\n\n| Time | Old → New | Δ | Trigger | Signal | Composite Err |\n"
                                  "|---|---|---|---|---|---|",
                                  page, agent);
    for (const auto& r : rows)
        out += fmt::format("\n| {} | {:.3f} → {:.3f} | {:+.3f} | {} | {} | {} |", minutes_utc(r.ts, 19), r.old_trust, r.new_trust, r.applied_delta,
                           r.trigger, r.signal_kind, r.composite_error ? fmt::format("{:.2f}", *r.composite_error) : std::string());
    return tool_text(std::move(out));
}

}  // namespace vellomar::mcp::tools
