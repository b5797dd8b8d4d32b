/*
 * Walks a skills directory breadth first and collects one text per skill name. load_skills
 * resolves the root and hands it to a Scan, whose run takes directories from a queue; visit sorts
 * each entry into a subdirectory to queue or a file for take_file. Links are resolved and compared
 * with the root before they are followed. Names are compared without ASCII case, and a packaged
 * file wins over a flat one of the same name whichever is met first.
 */
#include "agent/skill_loader.hpp"

#include "agent/text_io.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"

#include <algorithm>
#include <deque>
#include <unordered_set>

namespace vellomar::agent {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view SKILL_LOADER_TARGET = "vellomar_agent::skill_loader";

// A directory waiting to be read. dir is the path as walked, with links left unresolved; the last
// element of chain is the same directory resolved.
struct Pending {
    fs::path dir;
    int depth;
    // Resolved paths of this directory and of every directory above it on the walk, so a link
    // back to an ancestor is recognised as a loop.
    std::vector<fs::path> chain;
};

// Compares whole path components, so /a/skills2 is not within /a/skills, as a plain text prefix
// would have it. The root itself counts as within. Both paths must already be resolved, or a `..`
// or a link could make the answer wrong.
bool within(const fs::path& root, const fs::path& resolved) {
    auto mis = std::mismatch(root.begin(), root.end(), resolved.begin(), resolved.end());
    return mis.first == root.end();
}

void warn(std::string_view message, std::initializer_list<log::Field> fields) {
    log::emit(log::Level::Warn, SKILL_LOADER_TARGET, message, fields);
}

// Good for one run: the result is moved out at the end, and the seen names are not reset.
class Scan {
public:
    explicit Scan(fs::path root) : root_(std::move(root)) {}

    std::vector<SkillFile> run() {
        std::deque<Pending> queue;
        // The root starts its own chain, so a link back to the root is caught as a loop too.
        queue.push_back({root_, 0, {root_}});
        while (!queue.empty()) {
            Pending item = std::move(queue.front());
            queue.pop_front();
            // Depth 8 is still read; its subdirectories are queued with depth 9 and dropped here
            // with a warning.
            if (item.depth > SKILL_SCAN_MAX_DEPTH) {
                warn("skill scan: max depth reached, pruning subtree",
                     {{"dir", item.dir.string()}, {"depth", std::to_string(item.depth)}});
                continue;
            }
            read_dir(item, queue);
        }
        // Byte order puts capitals first: "Zed" comes before "alpha".
        std::stable_sort(result_.begin(), result_.end(),
                         [](const SkillFile& a, const SkillFile& b) { return a.name < b.name; });
        return std::move(result_);
    }

private:
    void read_dir(const Pending& item, std::deque<Pending>& queue) {
        std::error_code ec;
        fs::directory_iterator it(item.dir, ec);
        // A directory that cannot be opened costs only its own subtree; the queue goes on.
        if (ec) {
            warn("skill scan: read_dir failed", {{"dir", item.dir.string()}, {"error", ec.message()}});
            return;
        }
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) {
                // The iterator cannot go on past a failed read; the listing ends here.
                warn("skill scan: next_entry failed, skipping", {{"error", ec.message()}});
                break;
            }
            visit(item, *it, queue);
        }
    }

    void visit(const Pending& item, const fs::directory_entry& entry, std::deque<Pending>& queue) {
        const fs::path& path = entry.path();
        const std::string name = path.filename().string();
        if (!core::is_valid_utf8(name)) {
            warn("skill scan: non-UTF8 file name, skipping", {{"path", core::utf8_lossy(path.string())}});
            return;
        }
        // Dot entries are passed over silently, directories included, so a .git folder is never
        // entered.
        if (name.empty() || name.front() == '.') return;

        // The entry caches the type the listing reported, so only symbolic links cost a stat.
        std::error_code ec;
        const bool link = entry.is_symlink(ec);
        fs::file_type type = fs::file_type::unknown;
        // status follows the link, so type describes the target and a linked directory takes the
        // directory branch below.
        if (link) type = fs::status(path, ec).type();
        else if (entry.is_directory(ec)) type = fs::file_type::directory;
        else if (!ec && entry.is_regular_file(ec)) type = fs::file_type::regular;
        if (ec) {
            warn("skill scan: metadata failed", {{"path", path.string()}, {"error", ec.message()}});
            return;
        }
        if (type == fs::file_type::directory) {
            // A plain subdirectory resolves to its parent's resolved path plus its name; only a
            // link needs resolving on disk.
            fs::path resolved = link ? fs::canonical(path, ec) : item.chain.back() / name;
            if (ec) {
                warn("skill scan: canonicalize subdir failed", {{"path", path.string()}, {"error", ec.message()}});
                return;
            }
            if (!within(root_, resolved)) {
                warn("skill scan: refusing to follow symlink outside skill root",
                     {{"path", path.string()}, {"resolved", resolved.string()}});
                return;
            }
            // Only ancestors count. A link to a sibling directory is followed, and the files
            // behind it are read again through the link.
            if (std::find(item.chain.begin(), item.chain.end(), resolved) != item.chain.end()) {
                warn("skill scan: refusing to follow symlink loop", {{"path", path.string()}, {"resolved", resolved.string()}});
                return;
            }
            // The walked path is queued, not the resolved one, so a packaged skill behind a linked
            // folder is named after the link.
            Pending next{path, item.depth + 1, item.chain};
            next.chain.push_back(std::move(resolved));
            queue.push_back(std::move(next));
            return;
        }
        if (type != fs::file_type::regular) return;
        take_file(item.depth, path, link);
    }

    void take_file(int depth, const fs::path& path, bool link) {
        const auto ext = path.extension().string();  // ".md"
        if (ext.size() != 3 || !core::utf8::iequals_ascii(ext, ".md")) return;

        const bool packaged = core::utf8::iequals_ascii(path.filename().string(), "SKILL.md");
        std::string name;
        // The folder gives the name: pdf/SKILL.md becomes "pdf". A SKILL.md directly in the root
        // is named after the root's own folder.
        if (packaged) {
            auto parent = path.parent_path().filename().string();
            name = parent.empty() ? "SKILL" : core::utf8_lossy(parent);
        } else {
            // Below the root, Markdown files other than SKILL.md are taken for a skill's
            // supporting documents and not listed.
            if (depth != 0) return;
            auto stem = path.stem().string();
            name = (stem.empty() || !core::is_valid_utf8(stem)) ? "unknown" : stem;
        }
        std::string lower = core::utf8::ascii_lower(name);
        // Between flat files that differ only in case, the first one stored wins. A packaged file
        // goes on, since it may have to replace a stored text.
        if (!packaged && seen_.contains(lower)) return;

        // A file reached through a symbolic link must not pull in text from outside the tree
        // (a link to config.toml, for instance).
        if (link) {
            std::error_code ec;
            auto resolved = fs::canonical(path, ec);
            if (ec) {
                warn("skill scan: canonicalize file failed", {{"path", path.string()}, {"error", ec.message()}});
                return;
            }
            if (!within(root_, resolved)) {
                warn("skill scan: refusing to follow symlink outside skill root",
                     {{"path", path.string()}, {"resolved", resolved.string()}});
                return;
            }
        }

        auto content = agent::read_utf8_file(path);
        if (!content) {
            warn("failed to read skill file", {{"path", path.string()}, {"error", content.error()}});
            return;
        }
        if (packaged) {
            // The text is replaced in place, while the entry keeps the spelling of the name stored
            // first. Between two packaged files of one name, the later one read wins.
            auto same = std::find_if(result_.begin(), result_.end(),
                                     [&](const SkillFile& s) { return core::utf8::iequals_ascii(s.name, name); });
            if (same != result_.end()) {
                same->content = std::move(*content);
                seen_.insert(std::move(lower));
                return;
            }
        }
        result_.push_back({std::move(name), std::move(*content)});
        // Recorded only after a successful read, so an unreadable file does not block another file
        // of the same name.
        seen_.insert(std::move(lower));
    }

    fs::path root_;
    std::vector<SkillFile> result_;
    // Lower-cased names of the skills stored so far.
    std::unordered_set<std::string> seen_;
};

}  // namespace

// A root that cannot be resolved gives an empty list without a log line. The root may itself be a
// link; its target then becomes the boundary for the links inside.
std::vector<SkillFile> load_skills(const std::filesystem::path& root) {
    std::error_code ec;
    auto canonical_root = fs::canonical(root, ec);
    if (ec) return {};
    return Scan(std::move(canonical_root)).run();
}

}  // namespace vellomar::agent
