// Git worktrees for agent turns: one per turn under <home>/worktrees on a "wt/" branch, within a
// per-agent and a per-repository limit; afterwards merged into the main branch in the main
// checkout (HEAD put back where it was), removed, or kept. Every call runs git synchronously; the
// dispatch runs them on the blocking pool.
#pragma once

#include "gateway/dispatch/dispatch_deps.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::gateway::dispatch {

inline constexpr std::size_t MAX_WORKTREES_PER_AGENT = 5;
inline constexpr std::size_t MAX_WORKTREES_PER_REPO = 20;
inline constexpr int WORKTREE_CREATE_ATTEMPTS = 3;

struct GitOutput {
    bool started = false;
    bool ok = false;  // exited with status 0
    std::string out, err;
    std::string spawn_error;  // when not started
};

// git in `cwd` with no input, no terminal prompt and a time limit that kills its process group.
GitOutput run_git(const std::filesystem::path& cwd, std::vector<std::string> args);

struct WorktreeInfo {
    std::filesystem::path path;
    std::string branch;
    std::string head;
};

struct WorktreeStatus {
    std::uint32_t new_commits = 0;
    bool has_uncommitted = false;
};

struct MergeResult {
    enum class Kind : std::uint8_t { Merged, NothingToMerge, Conflicts, Failed };
    Kind kind = Kind::Failed;
    std::string text;                // Merged: the commit; Failed: the message
    std::vector<std::string> files;  // Conflicts
};

struct SnapOutcome {
    enum class Kind : std::uint8_t { Cleaned, Merged, Conflict, Kept };
    Kind kind = Kind::Kept;
    std::string commit;
    std::vector<std::string> files;
    std::string describe() const;
};

class WorktreeManager {
public:
    explicit WorktreeManager(std::filesystem::path worktrees_dir) : dir_(std::move(worktrees_dir)) {}

    std::expected<WorktreeInfo, std::string> create(const std::filesystem::path& repo_root, std::string_view agent_id) const;
    std::expected<std::vector<WorktreeInfo>, std::string> list(const std::filesystem::path& repo_root) const;
    WorktreeStatus inspect_worktree(const std::filesystem::path& repo_root, const WorktreeInfo& wt) const;
    std::expected<void, std::string> remove(const std::filesystem::path& repo_root, const std::filesystem::path& path,
                                            std::string_view branch) const;
    MergeResult atomic_merge(const std::filesystem::path& repo_root, std::string_view branch, std::string_view target) const;
    // Inspect, then clean up, merge or keep.
    std::expected<SnapOutcome, std::string> snap(const std::filesystem::path& repo_root, const WorktreeInfo& wt) const;
    // Copies the local configuration files (".env" and the like) the worktree lacks; the count copied.
    std::expected<std::uint32_t, std::string> copy_env_files(const std::filesystem::path& src_dir, const std::filesystem::path& dst_dir,
                                                             const std::vector<std::string>& files) const;

    const std::filesystem::path& dir() const { return dir_; }

private:
    std::filesystem::path dir_;
};

std::uint32_t count_new_commits(const std::filesystem::path& worktree, std::string_view base);
std::expected<std::string, std::string> git_rev_parse(const std::filesystem::path& dir, std::string_view revision);
// origin/HEAD's branch, else "main" or "master" when it exists, else "main".
std::string get_main_branch(const std::filesystem::path& repo_root);
// The repository holding `dir`, else `dir` itself.
std::filesystem::path repository_root(const std::filesystem::path& dir);

// One turn with the context it is to run under (the worktree's path set for a worktree turn).
using TurnRunner = std::function<boost::asio::awaitable<ModelResult>(model::TurnContext)>;

// Creates a worktree for the agent, copies its env files, runs the turn there and settles the
// worktree afterwards. An error only when the worktree cannot be made; a failed turn answers
// "Error: {}".
boost::asio::awaitable<ModelResult> dispatch_in_worktree(std::filesystem::path home, std::string agent_id, WorktreeCfg cfg,
                                                        model::TurnContext context, TurnRunner turn);

}  // namespace vellomar::gateway::dispatch
