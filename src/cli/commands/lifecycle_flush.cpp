/*
 * Finds the wiki folders under the home, lists the Markdown pages of each, has decide_flush split
 * them into pages to archive and pages to keep, and prints that plan. Files move only with
 * --apply, after the wiki's plan is printed. Each wiki is planned and applied before the next one
 * is scanned. The folder checks use symlink_status, which reports a link as a link, so a linked
 * folder does not count as a real one.
 */
#include "cli/commands/lifecycle_flush.hpp"

#include "core/agent_id.hpp"
#include "cli/home.hpp"

#include <fmt/core.h>

namespace vellomar::cli::commands {

namespace fs = std::filesystem;
using gateway::assembly::FlushCandidate;

namespace {

bool is_real_dir(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() == fs::file_type::directory;
}

// True when every existing component from `base` down to `dir` is a real directory: creating
// or moving into it then stays inside `base`.
bool stays_inside(const fs::path& base, const fs::path& rel_dir) {
    // An empty `rel_dir`, as for a page at the top of the wiki, skips the loop, so only `base`
    // itself is checked.
    fs::path at = base;
    std::error_code ec;
    if (fs::symlink_status(at, ec).type() != fs::file_type::directory &&
        fs::symlink_status(at, ec).type() != fs::file_type::not_found)
        return false;
    for (const auto& part : rel_dir) {
        at /= part;
        const auto type = fs::symlink_status(at, ec).type();
        // Nothing can exist below a missing component, so the rest of the path would be created
        // fresh and needs no check.
        if (type == fs::file_type::not_found) return true;
        if (type != fs::file_type::directory) return false;
    }
    return true;
}

struct WikiRoot {
    std::string label;
    fs::path dir;
};

std::vector<WikiRoot> find_roots(const fs::path& home, const std::optional<std::string>& agent) {
    std::vector<WikiRoot> roots;
    if (agent) {
        // The agent's folder is tested as well as its wiki because symlink_status follows links in
        // the leading components: a wiki reached through a linked agent folder would still look
        // like a real directory. A named agent without a wiki gives an empty list, and the shared
        // wiki is left out.
        if (auto wiki = home / "agents" / *agent / "wiki"; is_real_dir(home / "agents" / *agent) && is_real_dir(wiki))
            roots.push_back({"agent:" + *agent, wiki});
        return roots;
    }
    std::error_code ec;
    // A missing agents folder sets `ec` and skips the loop, so the shared wiki below is still
    // considered.
    for (fs::directory_iterator it(home / "agents", ec), end; !ec && it != end; it.increment(ec)) {
        if (!is_real_dir(it->path())) continue;
        if (auto wiki = it->path() / "wiki"; is_real_dir(wiki))
            roots.push_back({"agent:" + it->path().filename().string(), wiki});
    }
    if (auto shared = home / "shared" / "wiki"; is_real_dir(shared)) roots.push_back({"shared", shared});
    return roots;
}

// Returns how many pages were really moved, which can be fewer than planned. Each page keeps its
// relative path: `notes/a.md` becomes `.archive/notes/a.md`.
std::size_t move_to_archive(const fs::path& wiki, const std::vector<FlushCandidate>& pages) {
    const auto archive = wiki / ".archive";
    std::error_code ec;
    if (!stays_inside(wiki, ".archive")) return 0;
    fs::create_directories(archive, ec);
    std::size_t moved = 0;
    for (const auto& page : pages) {
        const fs::path rel(page.path);
        const auto source = wiki / rel;
        // The source is checked again here, just before the move, so a page that has vanished or
        // become a link since the scan is skipped.
        if (!stays_inside(wiki, rel.parent_path()) || fs::symlink_status(source, ec).type() != fs::file_type::regular)
            continue;
        if (!stays_inside(archive, rel.parent_path())) continue;
        const auto target = archive / rel;
        fs::create_directories(target.parent_path(), ec);
        // rename resets `ec`, so a failed create_directories shows up as a failed rename; that
        // page is not counted and the loop goes on.
        fs::rename(source, target, ec);
        if (!ec) ++moved;
    }
    return moved;
}

}  // namespace

std::vector<FlushCandidate> scan_wiki_candidates(const fs::path& wiki, fs::file_time_type now) {
    std::vector<FlushCandidate> out;
    // An explicit stack replaces recursion. A folder that cannot be opened contributes no pages,
    // while the other folders on the stack are still walked.
    std::vector<fs::path> stack{wiki};
    while (!stack.empty()) {
        const auto dir = std::move(stack.back());
        stack.pop_back();
        std::error_code ec;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            const auto& path = it->path();
            std::error_code sec;
            // Links are neither entered nor taken: a link can lead out of the wiki.
            const auto type = it->symlink_status(sec).type();
            if (sec) continue;
            if (type == fs::file_type::directory) {
                if (path.filename() != ".archive") stack.push_back(path);
                continue;
            }
            if (type != fs::file_type::regular || path.extension() != ".md") continue;
            // The wiki's own catalogue, log and schema are never cold pages, however old.
            if (const auto name = path.filename(); name == "_index.md" || name == "_log.md" || name == "_schema.md") continue;
            FlushCandidate c;
            c.path = path.lexically_relative(wiki).string();
            std::error_code tec;
            const auto mtime = fs::last_write_time(path, tec);
            // A page with an unreadable or future time keeps its age unset, printed as "?"; the
            // comparison also keeps a negative difference out of the unsigned cast. Whole days are
            // rounded down: 36 hours is 129600 seconds, which gives 1.
            if (!tec && mtime <= now)
                c.days_since_access = static_cast<std::uint32_t>(
                    std::chrono::duration_cast<std::chrono::seconds>(now - mtime).count() / 86400);
            out.push_back(std::move(c));
        }
    }
    return out;
}

CommandResult lifecycle_flush(const Cli& cli) {
    const auto& lifecycle = std::get<cli::commands::Lifecycle>(cli.command);
    const auto& flush = std::get<lifecycle_commands::Flush>(lifecycle.command);
    // The name becomes a path component in find_roots, so it is checked before any path is built
    // from it.
    if (flush.agent && !core::is_agent_name(*flush.agent))
        return std::unexpected(CommandError::refusal(fmt::format(
            "invalid agent id '{}': use 1 to 64 of a-z, 0-9 and '-', not starting or ending with '-'", *flush.agent)));
    const auto home = vellomar_home();
    const auto roots = find_roots(home, flush.agent);
    // Having no wiki is a normal outcome, reported on standard output with success.
    if (roots.empty()) {
        fmt::print("No wiki roots found under {}\n", home.string());
        return {};
    }
    const gateway::assembly::FlushPolicy policy{flush.archive_pct, flush.min_days_since_access};
    std::size_t total_archive = 0, total_keep = 0;
    for (const auto& root : roots) {
        const auto candidates = scan_wiki_candidates(root.dir);
        if (candidates.empty()) continue;
        const auto plan = gateway::assembly::decide_flush(candidates, policy);
        fmt::print("\n## {}  (wiki: {})\n{}\n", root.label, root.dir.string(), gateway::assembly::summarize_plan(plan));
        for (const auto& page : plan.archive)
            fmt::print("  archive  {} (access={}, mtime={})\n", page.path, page.access_count,
                       page.days_since_access ? fmt::format("{}d", *page.days_since_access) : std::string("?"));
        if (flush.apply)
            fmt::print("  applied: moved {} file(s) to .archive/\n", move_to_archive(root.dir, plan.archive));
        // The totals count planned pages, with or without --apply; the "applied" line above gives
        // the number moved.
        total_archive += plan.archive.size();
        total_keep += plan.keep.size();
    }
    fmt::print("\n=== TOTAL: would archive {}, keep {} ({}) ===\n", total_archive, total_keep,
               flush.apply ? "applied" : "dry-run; pass --apply to commit");
    return {};
}

}  // namespace vellomar::cli::commands
