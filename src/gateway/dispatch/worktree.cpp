/*
 * Gives an agent turn its own git checkout and settles it afterwards, running git as child
 * processes and parsing their text output. dispatch_in_worktree drives the sequence: create, copy
 * env files, snapshot the project settings, run the turn, restore the settings, then snap. snap
 * reads the state through inspect_worktree and then removes the worktree, merges and removes it,
 * or leaves it alone. The manager stores just its directory, so what exists is asked of git anew
 * through list. Merges share one lock because they work in the main checkout.
 */
#include "gateway/dispatch/worktree.hpp"

#include "core/async.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/subprocess.hpp"
#include "core/utf8.hpp"
#include "gateway/dispatch/worktree_branch.hpp"

#include <fmt/core.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace vellomar::gateway::dispatch {

namespace {

namespace fs = std::filesystem;
constexpr std::string_view WT_TARGET = "vellomar_gateway::worktree";
// Applies to one git command, not to a whole operation: atomic_merge runs a series of them under
// its lock, so another merge can wait longer than 120 seconds.
constexpr auto GIT_TIME_LIMIT = std::chrono::seconds(120);
// A file of exactly 1,048,576 bytes is still copied; one byte more and it is skipped.
constexpr std::uint64_t ENV_FILE_LIMIT = 1'048'576;

// Git ends its output with a newline, which would spoil comparisons and make a name or hash
// useless as the next command's argument.
std::string trimmed(std::string_view s) { return std::string(core::utf8::trim(s)); }

// Branch names git is asked to switch to or merge into: no option look-alikes, no "..".
bool safe_ref_name(std::string_view name) {
    // The empty test comes first because front() on an empty view is undefined. "-f" would be read
    // as an option and "a..b" as a commit range.
    if (name.empty() || name.front() == '-' || name.find("..") != std::string_view::npos) return false;
    // The loop header has no step: next moves i past the character it decodes, which may be
    // several bytes long.
    for (std::size_t i = 0; i < name.size();) {
        const auto c = core::utf8::next(name, i);
        // ASCII is limited to letters, digits and four punctuation marks, so a space, ":" or "~"
        // fails. Code points from 128 up pass without isalnum, which is defined only for unsigned
        // char values and EOF.
        const bool ok = c == '-' || c == '.' || c == '/' || c == '_' || (c < 128 ? std::isalnum(static_cast<int>(c)) != 0 : true);
        if (!ok) return false;
    }
    return true;
}

// True for an empty string, since all_of finds nothing to reject; callers therefore test emptiness
// or length themselves.
bool is_hex(std::string_view s) {
    return std::ranges::all_of(s, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// One process-wide lock: merges switch the main checkout's HEAD, so two must never interleave.
std::mutex& global_merge_lock() {
    // Built on first use, which the language makes thread-safe. The mutex is not recursive, so
    // code that holds it must not call atomic_merge.
    static std::mutex mu;
    return mu;
}

// Gives nullopt on a detached HEAD, where symbolic-ref exits with an error. restore_head then
// falls back to the commit hash.
std::optional<std::string> current_branch(const fs::path& repo) {
    auto r = run_git(repo, {"symbolic-ref", "--short", "HEAD"});
    if (!r.ok) return std::nullopt;
    auto name = trimmed(r.out);
    if (name.empty()) return std::nullopt;
    return name;
}

// Prefers the branch to the commit, because checking out a bare hash would leave the user on a
// detached HEAD even if they had started on a branch.
void restore_head(const fs::path& repo, const std::optional<std::string>& branch, const std::string& commit) {
    if (branch) {
        if (!safe_ref_name(*branch)) {
            log::emit(log::Level::Warn, WT_TARGET, "Refusing to restore HEAD to unsafe branch name", {{"branch", *branch}});
            return;
        }
        // The trailing "--" makes git take the name as a branch even when a file of the same name
        // exists; otherwise checkout could find it ambiguous.
        run_git(repo, {"checkout", *branch, "--"});
        return;
    }
    if (commit.empty()) return;
    // A full SHA-1 name has 40 hex digits, and longer hashes pass too. An abbreviated hash is
    // refused, as it could become ambiguous.
    if (commit.size() < 40 || !is_hex(commit)) {
        log::emit(log::Level::Warn, WT_TARGET, "Refusing to restore HEAD to unsafe commit hash");
        return;
    }
    run_git(repo, {"checkout", "--detach", commit, "--"});
}

// Compares whole path components, so "/a/bc" is not inside "/a/b" although the text is a prefix; a
// path is inside itself. Nothing is resolved here, so both paths must be canonical already or
// links could mislead it.
bool inside(const fs::path& child, const fs::path& parent) {
    auto c = child.begin();
    for (auto p = parent.begin(); p != parent.end(); ++p, ++c)
        if (c == child.end() || *c != *p) return false;
    return true;
}

// Copies one regular file of at most the limit. The source is opened without following a link and
// checked on the descriptor that is read, so nothing can swap it between the check and the copy;
// the destination is created fresh, owner-only.
std::expected<bool, std::string> copy_regular_file(const fs::path& src, const fs::path& dst, std::string_view entry) {
    const int in = ::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) {
        // O_NOFOLLOW makes open fail with ELOOP when the last component is a link. False means
        // skipped, and copy_env_files goes on to the next entry; an error makes it stop.
        if (errno == ELOOP) {
            log::emit(log::Level::Warn, WT_TARGET, "Skipping symlink source", {{"file", std::string(entry)}});
            return false;
        }
        return std::unexpected(fmt::format("Failed to copy {}: {}", entry, std::strerror(errno)));
    }
    // Zeroed so that a failed fstat leaves st_mode at 0: S_ISDIR below is then false and the
    // message comes from errno.
    struct stat st {};
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        const auto why = S_ISDIR(st.st_mode) ? std::string("is a directory") : std::string(std::strerror(errno));
        ::close(in);
        return std::unexpected(fmt::format("Failed to copy {}: {}", entry, why));
    }
    if (static_cast<std::uint64_t>(st.st_size) > ENV_FILE_LIMIT) {
        ::close(in);
        log::emit(log::Level::Warn, WT_TARGET, "Skipping file > 1MB", {{"file", std::string(entry)}, {"size", std::to_string(st.st_size)}});
        return false;
    }
    ::unlink(dst.c_str());
    // O_EXCL fails if the name exists, which is why the old file is unlinked first. Anything put
    // there in between causes an error instead of being written through.
    const int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        const auto why = std::strerror(errno);
        ::close(in);
        return std::unexpected(fmt::format("Failed to copy {}: {}", entry, why));
    }
    char buf[65536];
    bool failed = false;
    // Read returns 0 at the end of the file, which ends the loop. An interrupted read is retried,
    // as it has consumed nothing.
    for (ssize_t n; (n = ::read(in, buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || ::write(out, buf, static_cast<std::size_t>(n)) != n) {
            failed = true;
            break;
        }
    }
    // Taken before the two close calls, which may overwrite errno.
    const auto why = std::string(std::strerror(errno));
    ::close(in);
    // Some file systems report a write error only at close, so a failure here counts as a failed
    // copy.
    if (::close(out) != 0) failed = true;
    if (failed) return std::unexpected(fmt::format("Failed to copy {}: {}", entry, why));
    return true;
}

// The turn's command puts the file guard into the project settings of the folder it runs in. That
// entry is the gateway's, not the agent's work: what stood there before the turn is put back after
// it, so the guard is never merged into the repository and does not keep a finished worktree from
// being cleaned up as unfinished work.
class GuardSettingsRestore {
public:
    // Must be constructed before the turn starts, since it records the state that restore() brings
    // back.
    explicit GuardSettingsRestore(const fs::path& worktree) : dir_(worktree / ".claude"), file_(dir_ / "settings.json") {
        std::error_code ec;
        // symlink_status does not follow links, so a link named ".claude" does not count as a
        // directory that was there.
        had_dir_ = fs::is_directory(fs::symlink_status(dir_, ec));
        if (auto text = core::read_bytes(file_, core::DEFAULT_READ_LIMIT, core::LastLink::Refuse)) before_ = std::move(*text);
    }
    // Text held in before_ is written back. With none held, the file is removed, and its directory
    // as well if that was not there at construction.
    void restore() const {
        if (before_) {
            if (auto put = core::atomic_write(file_, *before_); !put)
                log::emit(log::Level::Warn, WT_TARGET, "Could not put the worktree's project settings back", {{"error", put.error().to_string()}});
            return;
        }
        std::error_code ec;
        // Removing a file that does not exist is not an error, so a turn that wrote no settings
        // passes through here without effect.
        fs::remove(file_, ec);
        if (!had_dir_) fs::remove(dir_, ec);  // only when empty: the agent may have put more there
    }

private:
    // Must stay declared before file_: members are initialised in declaration order, and file_ is
    // built from dir_.
    fs::path dir_;
    fs::path file_;
    bool had_dir_ = false;
    std::optional<std::string> before_;
};

}  // namespace

// Separates two kinds of failure: started is false when the process could not be run, with the
// reason in spawn_error, while ok is false when git ran and failed, with its message in err.
GitOutput run_git(const fs::path& cwd, std::vector<std::string> args) {
    core::Command cmd("git");
    cmd.args = std::move(args);
    cmd.cwd = cwd;
    cmd.stdin_mode = core::Command::Input::Null;
    cmd.set_env("GIT_TERMINAL_PROMPT", "0");
    cmd.timeout = GIT_TIME_LIMIT;
    GitOutput out;
    auto ran = core::run_process(cmd);
    if (!ran) {
        out.spawn_error = ran.error().detail();
        return out;
    }
    out.started = true;
    out.ok = ran->status.success();
    out.out = core::utf8_lossy(ran->stdout_text);
    out.err = core::utf8_lossy(ran->stderr_text);
    // Added to err so that a timeout shows up in the messages callers build from git's own error
    // text.
    if (ran->status.timed_out) out.err += "\ngit timed out";
    return out;
}

// Text for the log: a merge gives Merged("<commit>"), and conflicts in a.txt and b.txt give
// Conflict(["a.txt", "b.txt"]).
std::string SnapOutcome::describe() const {
    switch (kind) {
        case Kind::Cleaned: return "Cleaned";
        case Kind::Kept: return "Kept";
        case Kind::Merged: return fmt::format("Merged(\"{}\")", commit);
        case Kind::Conflict: {
            std::string list;
            for (const auto& f : files) list += (list.empty() ? "\"" : ", \"") + f + "\"";
            return fmt::format("Conflict([{}])", list);
        }
    }
    return "Kept";
}

// --verify makes git print one object name or fail, and --end-of-options keeps a revision with a
// leading "-" from being read as an option. The error return covers only a git that could not
// start; a revision that does not resolve leaves an empty string.
std::expected<std::string, std::string> git_rev_parse(const fs::path& dir, std::string_view revision) {
    auto r = run_git(dir, {"rev-parse", "--verify", "--end-of-options", std::string(revision)});
    if (!r.started) return std::unexpected(fmt::format("git rev-parse failed: {}", r.spawn_error));
    return trimmed(r.out);
}

// Counts the commits reachable from the worktree's HEAD but not from base. If base is A and the
// worktree has A, B, C, the result is 2.
std::uint32_t count_new_commits(const fs::path& worktree, std::string_view base) {
    if (base.empty() || !is_hex(base)) return 0;
    auto r = run_git(worktree, {"rev-list", "--count", fmt::format("{}..HEAD", base), "--"});
    const auto text = trimmed(r.out);
    // Digits only and at most ten of them, so stoull can neither throw nor overflow: 9,999,999,999
    // fits easily in 64 bits.
    if (!r.started || text.empty() || text.size() > 10 || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return 0;
    const auto n = std::stoull(text);
    return n > UINT32_MAX ? 0 : static_cast<std::uint32_t>(n);
}

std::string get_main_branch(const fs::path& repo_root) {
    if (auto r = run_git(repo_root, {"symbolic-ref", "refs/remotes/origin/HEAD"}); r.ok) {
        constexpr std::string_view PREFIX = "refs/remotes/origin/";
        const auto ref = trimmed(r.out);
        // With "refs/remotes/origin/develop" the result is "develop". The name is checked because
        // it is later handed to git checkout; an unsafe one falls through to the candidates below.
        if (ref.starts_with(PREFIX) && safe_ref_name(std::string_view(ref).substr(PREFIX.size()))) return ref.substr(PREFIX.size());
    }
    for (auto candidate : {"main", "master"})
        if (run_git(repo_root, {"rev-parse", "--verify", "--end-of-options", candidate}).ok) return candidate;
    return "main";
}

fs::path repository_root(const fs::path& dir) {
    auto r = run_git(dir, {"rev-parse", "--show-toplevel"});
    auto root = trimmed(r.out);
    if (!r.ok || root.empty()) return dir;
    return root;
}

// Reads the porcelain format, in which each worktree is a block of lines closed by a blank one.
// Only blocks on a "wt/" branch are returned, so a main checkout on "main" and detached worktrees,
// which have no branch line, do not count towards the limits.
std::expected<std::vector<WorktreeInfo>, std::string> WorktreeManager::list(const fs::path& repo_root) const {
    auto r = run_git(repo_root, {"worktree", "list", "--porcelain"});
    if (!r.started) return std::unexpected(fmt::format("Failed to list worktrees: {}", r.spawn_error));
    std::vector<WorktreeInfo> out;
    std::string path, head, branch;
    // Stores the block gathered so far if it is complete, then clears the fields so that nothing
    // leaks into the next one. Calling it with empty fields does nothing, so repeated blank lines
    // are harmless.
    auto finish = [&] {
        if (!path.empty() && !head.empty() && branch.starts_with("wt/")) out.push_back({path, branch, head});
        path.clear(), head.clear(), branch.clear();
    };
    std::string_view rest = r.out;
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        auto line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        // The offsets are the prefix lengths, 9, 5 and 18: "branch refs/heads/wt/bot/calm-fox"
        // leaves "wt/bot/calm-fox". Change prefix and number together.
        if (line.starts_with("worktree ")) path = line.substr(9);
        else if (line.starts_with("HEAD ")) head = line.substr(5);
        else if (line.starts_with("branch refs/heads/")) branch = line.substr(18);
        else if (line.empty()) finish();
    }
    // Stores a last block that had no blank line after it.
    finish();
    return out;
}

// Checks the limits first, then tries up to three generated names. A taken path or branch leads to
// another try; other git failures end the call at once, since a new name would not cure them.
std::expected<WorktreeInfo, std::string> WorktreeManager::create(const fs::path& repo_root, std::string_view agent_id) const {
    std::error_code ec;
    fs::create_directories(dir_, ec);
    if (ec) return std::unexpected(fmt::format("Failed to create worktrees dir: {}", ec.message()));
    // Worktrees hold the agents' copies of local secrets (.env files): owner-only.
    fs::permissions(dir_, fs::perms::owner_all, ec);
    const auto listed = list(repo_root).value_or(std::vector<WorktreeInfo>{});
    if (!listed.empty()) {
        // An id that cannot be sanitized gives "" here and matches no ordinary branch;
        // generate_branch_name below then returns the error.
        const auto segment = sanitize_agent_id(agent_id).value_or("");
        // Takes the part between the first two slashes: "wt/bot/calm-fox" has its first slash at
        // 2, leaving "bot/calm-fox" and then "bot".
        const auto mine = std::ranges::count_if(listed, [&segment](const WorktreeInfo& w) {
            std::string_view b = w.branch;
            auto first = b.find('/');
            auto second = b.substr(first + 1);
            return second.substr(0, second.find('/')) == segment;
        });
        // With a limit of 5, an agent that already has five worktrees is refused a sixth.
        if (static_cast<std::size_t>(mine) >= MAX_WORKTREES_PER_AGENT)
            return std::unexpected(fmt::format("Agent '{}' has {} active worktrees (limit: {})", agent_id, mine, MAX_WORKTREES_PER_AGENT));
        if (listed.size() >= MAX_WORKTREES_PER_REPO)
            return std::unexpected(fmt::format("System worktree limit reached ({} active, limit: {})", listed.size(), MAX_WORKTREES_PER_REPO));
    }
    std::string last_error;
    for (int attempt = 0; attempt < WORKTREE_CREATE_ATTEMPTS; ++attempt) {
        // A retry changes the id as well as the time, so "bot" becomes "bot-retry1" and the hash
        // picks its words afresh.
        auto branch = generate_branch_name(attempt == 0 ? std::string(agent_id) : fmt::format("{}-retry{}", agent_id, attempt));
        if (!branch) return std::unexpected(std::move(branch.error()));
        if (auto valid = validate_wt_branch(*branch); !valid) return std::unexpected(std::move(valid.error()));
        auto name = *branch;
        // Keeps all worktrees directly under dir_: branch "wt/bot/calm-fox" gets the folder
        // "wt-bot-calm-fox".
        std::ranges::replace(name, '/', '-');
        const auto path = dir_ / name;
        // symlink_status makes a dangling link count as existing, where a plain exists() would
        // follow it and report nothing there.
        if (fs::exists(fs::symlink_status(path, ec))) {
            last_error = fmt::format("Worktree path already exists: {}", name);
            continue;
        }
        // Creates the branch and the checkout in one command, starting from the commit the main
        // checkout has at HEAD.
        auto added = run_git(repo_root, {"worktree", "add", "-b", *branch, "--", path.string(), "HEAD"});
        if (!added.started) return std::unexpected(fmt::format("Failed to spawn git: {}", added.spawn_error));
        if (!added.ok) {
            last_error = trimmed(added.err);
            if (last_error.find("already exists") != std::string::npos) continue;
            return std::unexpected(fmt::format("git worktree add failed: {}", last_error));
        }
        auto head = git_rev_parse(path, "HEAD");
        if (!head) return std::unexpected(std::move(head.error()));
        log::emit(log::Level::Info, WT_TARGET, "Created worktree", {{"agent", std::string(agent_id)}, {"branch", *branch}});
        return WorktreeInfo{path, *branch, *head};
    }
    return std::unexpected(fmt::format("Failed to create worktree after 3 attempts: {}", last_error));
}

WorktreeStatus WorktreeManager::inspect_worktree(const fs::path& repo_root, const WorktreeInfo& wt) const {
    WorktreeStatus st;
    auto status = run_git(wt.path, {"status", "--porcelain"});
    // Any output means changes, and untracked files count while ignored ones do not. If git cannot
    // start, the worktree is taken as having changes, so snap keeps it.
    st.has_uncommitted = !status.started || !status.out.empty();
    // The base is the main checkout's HEAD at this moment, not the commit the worktree was created
    // from.
    st.new_commits = count_new_commits(wt.path, git_rev_parse(repo_root, "HEAD").value_or(""));
    return st;
}

// Deletes without asking: --force drops uncommitted changes and -D drops unmerged commits. Callers
// must decide beforehand that nothing is worth keeping, as snap does.
std::expected<void, std::string> WorktreeManager::remove(const fs::path& repo_root, const fs::path& path, std::string_view branch) const {
    // The branch is force-deleted below, so a name such as "main" has to be refused before
    // anything is touched.
    if (auto valid = validate_wt_branch(branch); !valid) return std::unexpected(std::move(valid.error()));
    auto removed = run_git(repo_root, {"worktree", "remove", "--force", "--", path.string()});
    if (!removed.started) return std::unexpected(fmt::format("Failed to spawn git: {}", removed.spawn_error));
    if (!removed.ok) {
        log::emit(log::Level::Warn, WT_TARGET, "worktree remove failed, trying manual cleanup", {{"err", trimmed(removed.err)}});
        std::error_code ec;
        fs::remove_all(path, ec);
        // Drops git's record of a worktree whose folder is gone. While that record stands, git
        // treats the branch as checked out and will not delete it.
        run_git(repo_root, {"worktree", "prune"});
    }
    // Comes after the worktree is gone, because git refuses to delete a branch that is checked out
    // in one.
    run_git(repo_root, {"branch", "-D", "--", std::string(branch)});
    log::emit(log::Level::Info, WT_TARGET, "Removed worktree", {{"branch", std::string(branch)}});
    return {};
}

// Tries the merge without committing, undoes the trial, and repeats it for real only if the trial
// was clean and there are commits to bring over. From the checkout of the target onward, its exits
// pass through restore_head while the lock is still held.
MergeResult WorktreeManager::atomic_merge(const fs::path& repo_root, std::string_view branch, std::string_view target) const {
    using Kind = MergeResult::Kind;
    auto failed = [](std::string message) { return MergeResult{Kind::Failed, std::move(message), {}}; };
    if (auto valid = validate_wt_branch(branch); !valid) return failed(fmt::format("Invalid worktree branch: {}", valid.error()));
    if (!target.empty() && !safe_ref_name(target)) return failed(fmt::format("Invalid target branch name: {}", target));
    std::lock_guard lock(global_merge_lock());
    // The merge runs in the user's own checkout: switching branches there with work in progress
    // could carry it along or lose it.
    if (auto dirty = run_git(repo_root, {"status", "--porcelain", "--untracked-files=no"}); !dirty.started || !dirty.out.empty())
        return failed("Repository has uncommitted changes; merge skipped");
    // Both are read before the checkout below moves HEAD; afterwards the user's starting point
    // could no longer be told.
    const auto prev_commit = git_rev_parse(repo_root, "HEAD").value_or("");
    const auto prev_branch = current_branch(repo_root);
    const std::string b(branch), t(target);
    auto checkout = run_git(repo_root, {"checkout", t, "--"});
    if (!checkout.started) return failed(fmt::format("Failed to spawn git checkout: {}", checkout.spawn_error));
    if (!checkout.ok) return failed(fmt::format("Cannot checkout target branch '{}': {}", t, trimmed(checkout.err)));

    // The trial run. --no-commit stops before the commit, and --no-ff forbids a fast-forward,
    // which would move the target branch at once and leave no merge to abort.
    auto test = run_git(repo_root, {"merge", "--no-commit", "--no-ff", "--", b});
    std::vector<std::string> conflicts;
    if (!test.ok) {
        // Lists the unmerged paths. It has to run before the abort, which clears them from the
        // index.
        auto diff = run_git(repo_root, {"diff", "--name-only", "--diff-filter=U"});
        std::string_view rest = diff.out;
        while (!rest.empty()) {
            auto nl = rest.find('\n');
            auto line = rest.substr(0, nl);
            if (line.ends_with('\r')) line.remove_suffix(1);
            conflicts.emplace_back(line);
            rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        }
    }
    // Runs after a clean trial as well, since that leaves a merge in progress too. When the branch
    // was already up to date there is nothing to abort and git fails, so the warning below also
    // asks for MERGE_HEAD.
    auto abort = run_git(repo_root, {"merge", "--abort"});
    std::error_code ec;
    if (!abort.started)
        log::emit(log::Level::Warn, WT_TARGET, "Failed to spawn merge --abort", {{"err", abort.spawn_error}});
    else if (!abort.ok && fs::exists(repo_root / ".git" / "MERGE_HEAD", ec))
        log::emit(log::Level::Warn, WT_TARGET, "merge --abort failed and MERGE_HEAD still exists — repo may be in dirty state",
                  {{"err", trimmed(abort.err)}});
    if (!test.ok) {
        restore_head(repo_root, prev_branch, prev_commit);
        // Only unmerged files make it a conflict. A merge that failed for another reason, such as
        // unrelated histories, has an empty list and is reported as failed.
        if (!conflicts.empty()) return MergeResult{Kind::Conflicts, {}, std::move(conflicts)};
        return failed(fmt::format("Dry-run merge failed: {}", test.err));
    }
    // The range lists commits on the branch that the target does not have.
    auto log_out = run_git(repo_root, {"log", "--oneline", fmt::format("{}..{}", t, b), "--"});
    if (!log_out.started || log_out.out.empty()) {
        restore_head(repo_root, prev_branch, prev_commit);
        return MergeResult{Kind::NothingToMerge, {}, {}};
    }
    MergeResult result;
    // --no-ff makes a merge commit even where a fast-forward would do, so the agent's work stays
    // visible as one unit in the history.
    auto merged = run_git(repo_root, {"merge", "--no-ff", "-m", fmt::format("Merge agent worktree: {}", b), "--", b});
    if (!merged.started) {
        result = failed(fmt::format("Failed to execute merge: {}", merged.spawn_error));
    } else if (!merged.ok) {
        // Clears the half-done merge first, as git will not switch branches while the index has
        // unmerged files.
        run_git(repo_root, {"merge", "--abort"});
        result = failed(fmt::format("Merge failed: {}", trimmed(merged.err)));
    } else {
        // Read before restore_head, which may move HEAD off the target branch and so away from the
        // new merge commit.
        auto commit = git_rev_parse(repo_root, "HEAD").value_or("");
        log::emit(log::Level::Info, WT_TARGET, "Worktree branch merged successfully", {{"branch", b}, {"target", t}, {"commit", commit}});
        result = MergeResult{Kind::Merged, std::move(commit), {}};
    }
    restore_head(repo_root, prev_branch, prev_commit);
    return result;
}

std::expected<SnapOutcome, std::string> WorktreeManager::snap(const fs::path& repo_root, const WorktreeInfo& wt) const {
    using Kind = SnapOutcome::Kind;
    const auto status = inspect_worktree(repo_root, wt);
    const auto main_branch = get_main_branch(repo_root);
    // Tested before the commit count, so a worktree with two commits and one untracked file is
    // kept whole, not merged in part.
    if (status.has_uncommitted) return SnapOutcome{Kind::Kept, {}, {}};
    if (status.new_commits == 0) {
        if (auto removed = remove(repo_root, wt.path, wt.branch); !removed) return std::unexpected(std::move(removed.error()));
        return SnapOutcome{Kind::Cleaned, {}, {}};
    }
    auto merged = atomic_merge(repo_root, wt.branch, main_branch);
    switch (merged.kind) {
        // Returns without calling remove, so the worktree and its branch remain for the conflict
        // to be resolved. A failed merge leaves them in place too.
        case MergeResult::Kind::Conflicts: return SnapOutcome{Kind::Conflict, {}, std::move(merged.files)};
        case MergeResult::Kind::Failed: return std::unexpected(std::move(merged.text));
        case MergeResult::Kind::Merged:
        case MergeResult::Kind::NothingToMerge: break;
    }
    if (auto removed = remove(repo_root, wt.path, wt.branch); !removed) return std::unexpected(std::move(removed.error()));
    if (merged.kind == MergeResult::Kind::NothingToMerge) return SnapOutcome{Kind::Cleaned, {}, {}};
    return SnapOutcome{Kind::Merged, std::move(merged.text), {}};
}

// Handles the entries one by one: an unsuitable or missing one is skipped, while a copy or
// directory error ends the call and leaves the files copied so far in place.
std::expected<std::uint32_t, std::string> WorktreeManager::copy_env_files(const fs::path& src_dir, const fs::path& dst_dir,
                                                                          const std::vector<std::string>& files) const {
    static const std::vector<std::string> DEFAULTS{".env", ".env.local", ".env.claude"};
    const auto& entries = files.empty() ? DEFAULTS : files;
    std::error_code ec;
    const auto src_root = fs::canonical(src_dir, ec);
    if (ec) return std::unexpected(fmt::format("Cannot resolve src_dir: {}", ec.message()));
    std::uint32_t copied = 0;
    for (const auto& entry : entries) {
        const fs::path rel(entry);
        // Joining an absolute path with "/" discards the left side, so src_dir / "/etc/x" would be
        // "/etc/x".
        if (rel.is_absolute()) {
            log::emit(log::Level::Warn, WT_TARGET, "Skipping absolute path in worktree_copy_files", {{"file", entry}});
            continue;
        }
        // A plain text search, so a harmless name such as "a..b" is skipped as well.
        if (entry.find("..") != std::string::npos) {
            log::emit(log::Level::Warn, WT_TARGET, "Skipping path traversal attempt in worktree_copy_files", {{"file", entry}});
            continue;
        }
        // In a linked worktree .git is a small file pointing to the repository; replacing it would
        // cut the worktree off.
        if (entry == ".git" || entry.starts_with(".git/")) continue;
        const auto src = src_dir / rel;
        const auto link_status = fs::symlink_status(src, ec);
        // A missing file is normal, above all with the default names, so it is passed over without
        // a log line.
        if (ec || !fs::exists(link_status)) continue;
        if (fs::is_symlink(link_status)) {
            log::emit(log::Level::Warn, WT_TARGET, "Skipping symlink source", {{"file", entry}});
            continue;
        }
        // Resolves links in the parent folders, which the check above does not see: with
        // "conf/.env", conf itself may be a link leading out of src_dir.
        const auto real = fs::canonical(src, ec);
        if (ec) continue;
        if (!inside(real, src_root)) {
            log::emit(log::Level::Warn, WT_TARGET, "Path escapes src_dir jail — skipping", {{"file", entry}});
            continue;
        }
        const auto dst = dst_dir / rel;
        fs::create_directories(dst.parent_path(), ec);
        if (ec) return std::unexpected(fmt::format("Failed to create dir for {}: {}", entry, ec.message()));
        // The folder has to exist by now, because canonical fails on a missing path.
        const auto parent = fs::canonical(dst.parent_path(), ec);
        if (ec) return std::unexpected(fmt::format("Cannot resolve dst parent: {}", ec.message()));
        const auto dst_root = fs::canonical(dst_dir, ec);
        if (ec) return std::unexpected(fmt::format("Cannot resolve worktree_dir: {}", ec.message()));
        if (!inside(parent, dst_root)) {
            log::emit(log::Level::Warn, WT_TARGET, "Destination escapes worktree_dir jail — skipping", {{"file", entry}});
            continue;
        }
        // Uses the resolved source and parent, so the paths opened are the ones just checked.
        auto one = copy_regular_file(real, parent / dst.filename(), entry);
        if (!one) return std::unexpected(std::move(one.error()));
        if (*one) {
            ++copied;
            log::emit(log::Level::Debug, WT_TARGET, "Copied env file to worktree", {{"file", entry}});
        }
    }
    return copied;
}

// The parameters are taken by value because a coroutine outlives the call expression; references
// to the caller's temporaries could dangle after the first suspension.
boost::asio::awaitable<ModelResult> dispatch_in_worktree(std::filesystem::path home, std::string agent_id, WorktreeCfg cfg,
                                                        model::TurnContext context, TurnRunner turn) {
    const WorktreeManager manager(home / "worktrees");
    const std::filesystem::path repo_dir = cfg.agent_dir;
    // Captures by reference, which holds because the coroutine's frame, and with it these locals,
    // stays alive while it waits for the pool.
    auto make = [&]() -> std::expected<std::pair<std::filesystem::path, WorktreeInfo>, std::string> {
        auto root = repository_root(repo_dir);
        auto made = manager.create(root, agent_id);
        if (!made) return std::unexpected(std::move(made.error()));
        return std::pair{std::move(root), std::move(*made)};
    };
    auto created = co_await core::on_blocking_pool(make);
    if (!created) co_return std::unexpected(model::ModelError(std::move(created.error()), model::CallOutcome::Transport));
    // These refer into created, which must therefore stay alive and unmoved until the end.
    const auto& [root, wt] = *created;
    log::emit(log::Level::Info, WT_TARGET, "Worktree created for task", {{"agent", agent_id}, {"branch", wt.branch}, {"path", wt.path.string()}});
    auto copy = [&] { return manager.copy_env_files(repo_dir, wt.path, cfg.worktree_copy_files); };
    if (auto copied = co_await core::on_blocking_pool(copy); !copied)
        log::emit(log::Level::Warn, WT_TARGET, "Failed to copy env files to worktree", {{"agent", agent_id}, {"err", copied.error()}});

    context.worktree_path = wt.path;
    // Taken after the env copy, so a settings file brought in by the copy list belongs to the
    // state that is put back.
    const GuardSettingsRestore guard_settings(wt.path);
    auto answered = co_await turn(std::move(context));
    // Runs before the stop check and before snap, so a kept worktree is restored as well and git
    // status does not see the guard's entry.
    guard_settings.restore();
    // A stopped turn's half-done work is neither merged nor thrown away: it waits in its
    // worktree for someone to look at it.
    if (!answered && answered.error().outcome == model::CallOutcome::Stopped) {
        log::emit(log::Level::Warn, WT_TARGET, "Worktree kept: its turn was stopped",
                  {{"agent", agent_id}, {"path", wt.path.string()}, {"branch", wt.branch}});
        co_return std::unexpected(std::move(answered.error()));
    }
    // A failed turn becomes an ordinary reply and carries on, so its worktree is still settled
    // below.
    model::ClaudeReply answer = answered ? std::move(*answered) : model::ClaudeReply{.text = fmt::format("Error: {}", answered.error().text)};

    if (cfg.worktree_auto_merge || cfg.worktree_cleanup_on_exit) {
        auto settle = [&] { return manager.snap(root, wt); };
        // The outcome is only logged; a failed merge or cleanup does not change the agent's
        // answer.
        auto outcome = co_await core::on_blocking_pool(settle);
        if (outcome)
            log::emit(log::Level::Info, WT_TARGET, "Worktree snap completed", {{"agent", agent_id}, {"outcome", outcome->describe()}});
        else
            log::emit(log::Level::Warn, WT_TARGET, "Worktree snap failed — keeping worktree", {{"agent", agent_id}, {"err", outcome.error()}});
    } else {
        log::emit(log::Level::Info, WT_TARGET, "Worktree kept (auto_merge and cleanup both disabled) — run cleanup_stale to reclaim",
                  {{"agent", agent_id}, {"path", wt.path.string()}, {"branch", wt.branch}});
    }
    co_return answer;
}

}  // namespace vellomar::gateway::dispatch
