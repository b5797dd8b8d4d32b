/*
 * Changes pages and keeps the catalogue, the log and the side index in step with them. The page
 * file is changed first and decides success; failures to update the catalogue or log afterwards
 * become warnings, so a caller can see success while those lag behind. Files are replaced by
 * writing a temp file and renaming it, so a reader meets the old or the new text but no
 * half-written one. Catalogue edits are serialised by a lock file, while the log relies on
 * appending. Proposals and trust changes go through the same page operations and so get the same
 * checks and bookkeeping.
 */
#include "memory/wiki/wiki_store.hpp"

#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/uuid.hpp"

#include <fmt/core.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <set>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vellomar::memory::wiki {

namespace {

constexpr std::string_view WIKI_WRITE_TARGET = "vellomar_memory::wiki";

std::string errno_text(int err) { return std::strerror(err); }

// Owns one descriptor and closes it at the end of the scope, which covers the early returns.
// Copying is deleted because two owners would close the same number twice. A negative value stands
// for a failed open and is not closed.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }

private:
    int fd_;
};

// ".<name>.<pid>-<8 hex>.tmp": unique per writer, so two processes writing one page never share
// a temp file, and core::remove_stale_temps recognises a killed writer's leftover.
std::string temp_name(std::string_view name) {
    // With a NAME_MAX of 255 this leaves 223 bytes for the page name. The rest of the name needs 1
    // + 1 + pid + 1 + 8 + 4 bytes, 25 for a ten-digit pid, so it fits into the 32 set aside.
    constexpr std::size_t room = NAME_MAX - 32;
    if (name.size() > room) name = name.substr(0, room);
    return fmt::format(".{}.{}-{}.tmp", name, ::getpid(), core::uuid_v4().substr(0, 8));
}

// The lines of a text, without a carriage return before each line feed.
std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto nl = text.find('\n', pos);
        auto line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.emplace_back(line);
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    return lines;
}

// Rewrites _index.md under the exclusive lock on _index.lock; the new text reaches it by rename.
template <class Edit>
std::expected<void, std::string> rewrite_index(const fs::path& wiki_dir, Edit&& edit) {
    // The lock sits on its own file because _index.md is replaced by rename: a lock on the old
    // file would not stop a writer that opens the new one. It is held until this function returns,
    // so reading, editing and renaming form one step among lock holders.
    Fd lock(::open((wiki_dir / "_index.lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock.ok()) return std::unexpected(fmt::format("open lock: {}", errno_text(errno)));
    // A signal can interrupt the wait; that is no failure, so the wait starts again.
    while (::flock(lock.get(), LOCK_EX) != 0) {
        if (errno != EINTR) return std::unexpected(fmt::format("acquire lock: {}", errno_text(errno)));
    }
    const auto index = wiki_dir / "_index.md";
    std::string old;
    if (auto text = detail::read_page_text(index)) old = std::move(*text);
    auto lines = split_lines(old);
    // The callback edits the lines in place while the lock is held. It must not call anything that
    // takes this lock again: a second descriptor would wait for the first one forever.
    edit(lines);
    std::string out;
    for (const auto& l : lines) {
        out += l;
        out += '\n';
    }
    // An index without lines is stored as a single line feed.
    if (lines.empty()) out = "\n";
    // A fixed name is enough here, since the lock admits one writer at a time. O_TRUNC clears what
    // a killed writer may have left in it.
    const auto tmp = wiki_dir / "_index.md.idx_tmp";
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.ok() || core::write_all(fd.get(), out) != 0 || ::fsync(fd.get()) != 0)
        return std::unexpected(fmt::format("write index tmp: {}", errno_text(errno)));
    if (::rename(tmp.c_str(), index.c_str()) != 0) {
        // Saved first, because unlink can overwrite errno.
        const int err = errno;
        ::unlink(tmp.c_str());
        return std::unexpected(fmt::format("rename index: {}", errno_text(err)));
    }
    return {};
}

// Makes a title fit for link text on one line: "Disk [old]" becomes "Disk \[old\]", and each line
// break character becomes a space.
std::string index_title(std::string_view title) {
    std::string out;
    out.reserve(title.size());
    for (char c : title) {
        // A line break in a title would split the entry and leave a stray line behind.
        if (c == '\r' || c == '\n') out += ' ';
        else if (c == '[' || c == ']') {
            out += '\\';
            out += c;
        } else out += c;
    }
    return out;
}

}  // namespace

namespace detail {

// Returns whether the page existed before, which the caller turns into "update" or "create". An
// error names the step that failed, so the caller can word its message without parsing text. Size
// and reserved names are not checked here; write_page_impl does that before calling.
std::expected<bool, PageWriteError> write_page_file(const fs::path& wiki_dir, std::string_view page_path, std::string_view content) {
    if (auto bad = page_path_control_error(page_path)) return std::unexpected(PageWriteError{PageWriteError::Step::Escapes, std::move(*bad)});
    const auto file = wiki_dir / fs::path(page_path);
    const auto parent = file.parent_path();
    // Checked before any directory is made, so a link in the path cannot make us create
    // directories elsewhere, and again once the parent exists.
    if (!resolves_inside(wiki_dir, parent))
        return std::unexpected(PageWriteError{PageWriteError::Step::Escapes, "resolved path escapes wiki directory"});
    std::error_code ec;
    if (!fs::exists(parent, ec)) {
        fs::create_directories(parent, ec);
        if (ec) return std::unexpected(PageWriteError{PageWriteError::Step::CreateDir, ec.message()});
    }
    // The directory the page goes into, checked after it exists and then held open, so a link
    // swapped in afterwards cannot redirect the write.
    if (!resolves_inside(wiki_dir, parent))
        return std::unexpected(PageWriteError{PageWriteError::Step::Escapes, "resolved path escapes wiki directory"});
    std::error_code cec;
    // The resolved path is what gets opened, so no link is left in it at the time of the check.
    const auto real_parent = fs::canonical(parent, cec);
    if (cec) return std::unexpected(PageWriteError{PageWriteError::Step::Escapes, "resolved path escapes wiki directory"});
    Fd dir(::open(real_parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.ok()) return std::unexpected(PageWriteError{PageWriteError::Step::WriteTemp, errno_text(errno)});
    const auto name = file.filename().string();
    struct stat st {};
    // Links are not followed, so a link under the page's name counts as an existing page, even if
    // it leads nowhere. The rename below then replaces the link itself and leaves its target
    // untouched.
    const bool existed = ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    const auto tmp = temp_name(name);
    {
        // Created relative to the held directory, not by path, so it lands in the directory that
        // was checked. O_EXCL refuses a name already taken. The inner scope closes the file before
        // the rename.
        Fd fd(::openat(dir.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd.ok()) return std::unexpected(PageWriteError{PageWriteError::Step::WriteTemp, errno_text(errno)});
        // The content is flushed before the rename; otherwise a crash could leave the page's name
        // pointing at a file whose data never reached the disk.
        if (core::write_all(fd.get(), content) != 0 || ::fsync(fd.get()) != 0) {
            const int err = errno;
            ::unlinkat(dir.get(), tmp.c_str(), 0);
            return std::unexpected(PageWriteError{PageWriteError::Step::WriteTemp, errno_text(err)});
        }
    }
    // Both names are in the same directory, hence on one file system, where rename swaps the page
    // in a single step. The directory is synced afterwards so that the new name also survives a
    // crash.
    if (::renameat(dir.get(), tmp.c_str(), dir.get(), name.c_str()) != 0) {
        const int err = errno;
        ::unlinkat(dir.get(), tmp.c_str(), 0);
        return std::unexpected(PageWriteError{PageWriteError::Step::Rename, errno_text(err)});
    }
    ::fsync(dir.get());
    // Clears leftovers of earlier writers of this same page; sweep_stale_temps does it for pages
    // that are not written again.
    core::remove_stale_temps(real_parent / name);
    return existed;
}

std::expected<void, std::string> upsert_index_line(const fs::path& wiki_dir, std::string_view page_path, std::string_view title) {
    const auto entry = fmt::format("- [{}]({}) — updated {}", index_title(title), page_path, core::utc_date(core::now_utc()));
    // The key includes the bracket and both parentheses, so "a.md" does not match the entry of
    // "notes/a.md" or "a.md.md".
    const auto key = fmt::format("]({})", page_path);
    return rewrite_index(wiki_dir, [&](std::vector<std::string>& lines) {
        for (auto& l : lines) {
            // An existing entry is replaced where it stands, and the search ends there; a new page
            // goes to the end of the index.
            if (l.find(key) != std::string::npos) {
                l = entry;
                return;
            }
        }
        lines.push_back(entry);
    });
}

// The two error texts become prefixes, so a failed open of the log reads "open log: " and the
// system's reason. The file is created if missing, and a symbolic link in its place is refused.
std::expected<void, std::string> append_line(const fs::path& file, std::string_view line, std::string_view open_error,
                                             std::string_view write_error) {
    Fd fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.ok()) return std::unexpected(fmt::format("{}: {}", open_error, errno_text(errno)));
    if (const int err = core::write_all(fd.get(), line); err != 0)
        return std::unexpected(fmt::format("{}: {}", write_error, errno_text(err)));
    return {};
}

}  // namespace detail

// Walks the tree with an explicit stack instead of recursion. Names are first reduced to the page
// they belong to, and core::remove_stale_temps then decides which files are old enough or
// orphaned; a name that merely looks like a temp file is not deleted here.
std::size_t sweep_stale_temps(const fs::path& wiki_dir) {
    // ".<page name>.<pid>-<8 hex>.tmp", as temp_name makes them.
    auto target_of = [](std::string_view name) -> std::optional<std::string> {
        if (!name.starts_with('.') || !name.ends_with(".tmp") || name.size() < 16) return std::nullopt;
        // Drops the leading dot and the four characters of ".tmp": ".a.md.12-0123abcd.tmp" has 21
        // characters, and the 16 kept are "a.md.12-0123abcd". Neither pid nor hex contains a dot,
        // so the last dot ends the page name, "a.md".
        const auto stem = name.substr(1, name.size() - 5);  // "<page name>.<pid>-<hex>"
        const auto dot = stem.rfind('.');
        if (dot == std::string_view::npos || dot == 0) return std::nullopt;
        return std::string(stem.substr(0, dot));
    };
    std::size_t removed = 0;
    std::vector<std::pair<fs::path, std::size_t>> stack{{wiki_dir, 0}};
    while (!stack.empty()) {
        // Taken out by value, because the pop and the later pushes would invalidate a reference
        // into the stack.
        const auto [dir, depth] = std::move(stack.back());
        stack.pop_back();
        // A set, so several leftovers of one page lead to one cleanup call.
        std::set<std::string> targets;
        std::error_code ec;
        // A directory that cannot be listed, or fails midway, is left at that point and the walk
        // goes on with the next one.
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code sec;
            // Reports the type of the entry itself, so a link to a directory is neither descended
            // into nor taken for a regular file.
            const auto type = it->symlink_status(sec).type();
            if (sec) continue;
            const auto name = it->path().filename().string();
            if (type == fs::file_type::directory && depth < MAX_SCAN_DEPTH) stack.emplace_back(it->path(), depth + 1);
            else if (type == fs::file_type::regular)
                if (auto target = target_of(name)) targets.insert(std::move(*target));
        }
        for (const auto& target : targets) removed += core::remove_stale_temps(dir / target);
    }
    if (removed > 0)
        log::emit(log::Level::Info, WIKI_WRITE_TARGET, "Stale wiki temp files removed",
                  {{"wiki_dir", wiki_dir.string()}, {"removed", std::to_string(removed)}});
    return removed;
}

std::expected<void, std::string> WikiStore::update_index(std::string_view page_path, std::string_view title) const {
    return detail::upsert_index_line(wiki_dir_, page_path, title);
}

// Removes every line that links to the page, whereas an update touches the first match. If no line
// matches, the index is still rewritten and the call succeeds.
std::expected<void, std::string> WikiStore::remove_from_index(std::string_view page_path) const {
    const auto key = fmt::format("]({})", page_path);
    return rewrite_index(wiki_dir_, [&](std::vector<std::string>& lines) {
        std::erase_if(lines, [&](const std::string& l) { return l.find(key) != std::string::npos; });
    });
}

std::expected<void, std::string> WikiStore::append_log_with_author(std::string_view action, std::string_view page_path,
                                                                   std::optional<std::string_view> author) const {
    const auto now = core::to_rfc3339(std::chrono::floor<std::chrono::seconds>(core::now_utc()), core::SecondsFormat::Secs, true);
    // The first 19 characters are the date and time to the second, YYYY-MM-DDTHH:MM:SS; the UTC
    // mark after them is dropped.
    const auto ts = std::string_view(now).substr(0, 19);
    const auto entry = author ? fmt::format("## [{}] {} | {} | by:{}\n", ts, action, page_path, *author)
                              : fmt::format("## [{}] {} | {}\n", ts, action, page_path);
    return detail::append_line(wiki_dir_ / "_log.md", entry, "open log", "write log");
}

Result<void> WikiStore::write_page(std::string_view page_path, std::string_view content) const {
    return write_page_impl(page_path, content, std::nullopt);
}

Result<void> WikiStore::write_page_with_author(std::string_view page_path, std::string_view content, std::string_view author) const {
    return write_page_impl(page_path, content, author);
}

// Common path of both public writers. The author does more than fill the log line: with one given,
// the backlink suggestions are skipped and the final message marks the page as shared.
Result<void> WikiStore::write_page_impl(std::string_view page_path, std::string_view content, std::optional<std::string_view> author) const {
    if (auto ok = validate_page_path(page_path); !ok) return ok;
    // Checked before anything is written, so a refused page leaves the old one in place. Exactly
    // 524288 bytes are still accepted.
    if (content.size() > MAX_PAGE_BYTES)
        return fail(Error::memory(fmt::format("page too large: {} bytes (max {})", content.size(), MAX_PAGE_BYTES)));
    auto written = detail::write_page_file(wiki_dir_, page_path, content);
    if (!written) {
        using Step = detail::PageWriteError::Step;
        // Each step returns, so the code below can rely on a written page.
        switch (written.error().step) {
        case Step::Escapes: return fail(Error::memory(written.error().message));
        case Step::CreateDir: return fail(Error::memory(fmt::format("create dir: {}", written.error().message)));
        case Step::WriteTemp: return fail(Error::memory(fmt::format("write temp: {}", written.error().message)));
        case Step::Rename: return fail(Error::memory(fmt::format("rename temp: {}", written.error().message)));
        }
    }
    const std::string_view action = *written ? "update" : "create";
    const auto title = read_title(content, page_path);
    if (auto r = update_index(page_path, title); !r)
        log::warn(WIKI_WRITE_TARGET, "Failed to update index for {}: {}", page_path, r.error());
    if (auto r = append_log_with_author(action, page_path, author); !r)
        log::warn(WIKI_WRITE_TARGET, "Failed to log {} {}: {}", action, page_path, r.error());
    if (!author) {
        // The related list is text from the page, so an entry may name any path. Absolute paths,
        // ".." components and entries that resolve outside the wiki are skipped before a file is
        // opened.
        for (const auto& entry : extract_string_list(content, "related")) {
            const fs::path rel(entry);
            if (rel.is_absolute() || std::any_of(rel.begin(), rel.end(), [](const fs::path& c) { return c == ".."; })) continue;
            const auto file = wiki_dir_ / rel;
            if (!detail::resolves_inside(wiki_dir_, file)) continue;
            auto text = detail::read_page_text(file);
            if (!text) continue;
            const auto back = extract_string_list(*text, "related");
            // Compared as exact strings. The result is a log message; the other page is not
            // changed.
            if (std::find(back.begin(), back.end(), page_path) != back.end()) continue;
            log::emit(log::Level::Info, WIKI_WRITE_TARGET,
                      fmt::format("Backlink suggestion: '{}' references '{}' but not vice versa", page_path, entry),
                      {{"page", std::string(page_path)}, {"related", entry}});
        }
    }
    // Receives the content just written, so the page need not be read again.
    fts_sync_upsert(wiki_dir_, page_path, content);
    if (author)
        log::emit(log::Level::Info, WIKI_WRITE_TARGET, "Wiki page written (shared)",
                  {{"page", std::string(page_path)}, {"author", std::string(*author)}, {"action", std::string(action)}});
    else
        log::emit(log::Level::Info, WIKI_WRITE_TARGET, "Wiki page written", {{"page", std::string(page_path)}, {"action", std::string(action)}});
    return {};
}

// Deleting a missing page succeeds without touching index or log, which makes a repeated delete
// harmless.
Result<void> WikiStore::delete_page(std::string_view page_path) const {
    if (auto ok = validate_page_path(page_path); !ok) return ok;
    const auto file = wiki_dir_ / fs::path(page_path);
    struct stat st {};
    // lstat sees a link itself, so a dangling link can be deleted too; unlink then removes the
    // link and not its target.
    if (::lstat(file.c_str(), &st) != 0) return {};
    if (::unlink(file.c_str()) != 0) return fail(Error::memory(fmt::format("delete {}: {}", page_path, errno_text(errno))));
    if (auto r = remove_from_index(page_path); !r) log::warn(WIKI_WRITE_TARGET, "Failed to remove {} from index: {}", page_path, r.error());
    if (auto r = append_log_with_author("delete", page_path, std::nullopt); !r)
        log::warn(WIKI_WRITE_TARGET, "Failed to log delete {}: {}", page_path, r.error());
    fts_sync_remove(wiki_dir_, page_path);
    log::emit(log::Level::Info, WIKI_WRITE_TARGET, "Wiki page deleted", {{"page", std::string(page_path)}});
    return {};
}

// Moves a page to the same relative place below _archive: "concepts/x.md" becomes
// "_archive/concepts/x.md". The page walk skips that directory, so the page drops out of lists and
// searches while its file is kept. False means there was no such page.
Result<bool> WikiStore::archive_page(std::string_view page_path) const {
    if (auto ok = validate_page_path(page_path); !ok) return std::unexpected(ok.error());
    const auto file = wiki_dir_ / fs::path(page_path);
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) return false;
    const auto archive = wiki_dir_ / "_archive";
    std::error_code ec;
    // Needs its own test: the checks below resolve the archive directory as their base, so with a
    // linked _archive both sides would follow the link and still agree.
    if (fs::is_symlink(fs::symlink_status(archive, ec)))
        return fail(Error::memory("_archive/ is a symlink — refusing to archive (would escape wiki dir)"));
    const auto dest = archive / fs::path(page_path);
    // Runs before the directories are made, so a link below _archive cannot cause directories to
    // be created elsewhere.
    if (!detail::resolves_inside(archive, dest.parent_path()))
        return fail(Error::memory("archive destination escapes _archive/ (symlink detected)"));
    fs::create_directories(dest.parent_path(), ec);
    if (ec) return fail(Error::memory(fmt::format("create archive dir: {}", ec.message())));
    {
        std::error_code e1, e2;
        // canonical requires existing paths, so this check has to come after the directories are
        // created. It covers links that appeared in the meantime.
        auto real_archive = fs::canonical(archive, e1);
        auto real_parent = fs::canonical(dest.parent_path(), e2);
        // Fails closed, unlike a plain "go on when unresolvable": a move out of the wiki is final.
        if (e1 || e2 || !detail::resolves_inside(real_archive, real_parent))
            return fail(Error::memory("archive destination escapes _archive/ (symlink detected)"));
    }
    if (::rename(file.c_str(), dest.c_str()) != 0) return fail(Error::memory(fmt::format("archive {}: {}", page_path, errno_text(errno))));
    if (auto r = remove_from_index(page_path); !r)
        log::warn(WIKI_WRITE_TARGET, "Failed to remove archived {} from index: {}", page_path, r.error());
    if (auto r = append_log_with_author("archive", page_path, std::nullopt); !r)
        log::warn(WIKI_WRITE_TARGET, "Failed to log archive {}: {}", page_path, r.error());
    fts_sync_remove(wiki_dir_, page_path);
    log::emit(log::Level::Info, WIKI_WRITE_TARGET, "Wiki page archived", {{"page", std::string(page_path)}});
    return true;
}

// Applies the list in order and carries on after a failure, so the result may be partial; the
// return value is the number that succeeded. Create and Update are handled alike, since the write
// itself finds out whether the page exists.
std::size_t WikiStore::apply_proposals(const std::vector<WikiProposal>& proposals) const {
    std::size_t applied = 0;
    for (const auto& p : proposals) {
        if (p.action == WikiAction::Delete) {
            // Deleting a page that is already gone counts as applied, because delete_page reports
            // success for it.
            if (auto r = delete_page(p.page_path)) ++applied;
            else log::emit(log::Level::Warn, WIKI_WRITE_TARGET, "Failed to delete wiki page", {{"page", p.page_path}, {"error", r.error().to_string()}});
            continue;
        }
        // A create or update without content is passed over and not counted: three proposals, one
        // of them without content, give at most 2.
        if (!p.content) continue;
        if (auto r = write_page(p.page_path, *p.content)) ++applied;
        else log::emit(log::Level::Warn, WIKI_WRITE_TARGET, "Failed to apply wiki proposal", {{"page", p.page_path}, {"error", r.error().to_string()}});
    }
    log::emit(log::Level::Info, WIKI_WRITE_TARGET, "Wiki proposals applied",
              {{"applied", std::to_string(applied)}, {"total", std::to_string(proposals.size())}});
    return applied;
}

// Rewrites the whole page from its parsed form rather than patching the two fields. Since it goes
// through write_page, the path and size checks apply again, and the catalogue date, the log and
// the side index follow the change.
Result<void> WikiStore::update_frontmatter_trust(std::string_view page_path, float trust, bool do_not_inject) const {
    auto page = read_page(page_path);
    if (!page) return std::unexpected(page.error());
    page->trust = trust;
    page->do_not_inject = do_not_inject;
    // The page counts as updated now, which moves it to the front of list_pages.
    page->updated = core::now_utc();
    return write_page(page_path, serialize_page(*page));
}

}  // namespace vellomar::memory::wiki
