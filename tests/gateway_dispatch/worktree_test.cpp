// Worktrees on real git repositories in a temporary home: creation limits, the merge in the main
// checkout with HEAD put back, removal, and the env-file copy.
#include "gateway/dispatch/worktree.hpp"

#include "core/runtime.hpp"
#include "gateway_dispatch/dispatch_fixture.hpp"
#include "agent/claude_fake.hpp"

#include <gtest/gtest.h>

#include <fstream>

using namespace vellomar;
namespace gd = vellomar::gateway::dispatch;
namespace fs = std::filesystem;

namespace {

struct GitHome {
    test::TempHome home;
    test::ScopedEnv env;
    fs::path repo = home.path() / "agents/coder";
    gd::WorktreeManager manager{home.path() / "worktrees"};

    GitHome() {
        env.set("GIT_CONFIG_NOSYSTEM", "1");
        env.set("HOME", home.path().string());
        env.set("GIT_AUTHOR_NAME", "t");
        env.set("GIT_AUTHOR_EMAIL", "t@localhost");
        env.set("GIT_COMMITTER_NAME", "t");
        env.set("GIT_COMMITTER_EMAIL", "t@localhost");
        fs::create_directories(repo);
        git(repo, {"init", "-q", "-b", "main"});
        write(repo / "a.txt", "one\n");
        git(repo, {"add", "a.txt"});
        git(repo, {"commit", "-qm", "first"});
    }
    std::string git(const fs::path& dir, std::vector<std::string> args) {
        auto r = gd::run_git(dir, args);
        EXPECT_TRUE(r.ok) << args[0] << ": " << r.err;
        return std::string(core::utf8::trim(r.out));
    }
    static void write(const fs::path& p, const std::string& text) {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << text;
    }
    void commit_in(const fs::path& dir, const std::string& file, const std::string& text) {
        write(dir / file, text);
        git(dir, {"add", file});
        git(dir, {"commit", "-qm", "change " + file});
    }
};

}  // namespace

TEST(Worktree, ACommittedTurnIsMergedAndHeadGoesBackToTheBranchOrCommitItWasOn) {
    for (bool detached : {false, true}) {
        GitHome h;
        h.git(h.repo, {"checkout", "-qb", "feature"});
        if (detached) h.git(h.repo, {"checkout", "-q", "--detach"});
        const auto before = h.git(h.repo, {"rev-parse", "HEAD"});
        auto wt = h.manager.create(h.repo, "coder");
        ASSERT_TRUE(wt) << wt.error();
        EXPECT_TRUE(wt->branch.starts_with("wt/coder/"));
        EXPECT_EQ(wt->path.parent_path(), h.home.path() / "worktrees");
        EXPECT_EQ(fs::status(h.home.path() / "worktrees").permissions() & fs::perms::all, fs::perms::owner_all);
        h.commit_in(wt->path, "b.txt", "two\n");

        auto outcome = h.manager.snap(h.repo, *wt);
        ASSERT_TRUE(outcome) << outcome.error();
        EXPECT_EQ(outcome->kind, gd::SnapOutcome::Kind::Merged);
        EXPECT_EQ(h.git(h.repo, {"log", "-1", "--format=%s", "main"}), "Merge agent worktree: " + wt->branch);
        EXPECT_EQ(h.git(h.repo, {"rev-parse", "main"}), outcome->commit);
        EXPECT_EQ(h.git(h.repo, {"rev-parse", "HEAD"}), before);
        if (!detached) { EXPECT_EQ(h.git(h.repo, {"symbolic-ref", "--short", "HEAD"}), "feature"); }
        EXPECT_FALSE(fs::exists(wt->path));
        EXPECT_TRUE(h.git(h.repo, {"branch", "--list", wt->branch}).empty());
    }
}

TEST(Worktree, TheSnapKeepsCleansOrReportsConflictsAndRefusesADirtyMainCheckout) {
    using Kind = gd::SnapOutcome::Kind;
    GitHome h;
    auto clean = h.manager.create(h.repo, "coder");
    ASSERT_TRUE(clean) << clean.error();
    EXPECT_EQ(h.manager.snap(h.repo, *clean).value().kind, Kind::Cleaned);
    EXPECT_FALSE(fs::exists(clean->path));

    auto dirty = h.manager.create(h.repo, "coder");
    ASSERT_TRUE(dirty);
    h.commit_in(dirty->path, "b.txt", "x\n");
    GitHome::write(dirty->path / "a.txt", "uncommitted\n");
    EXPECT_EQ(h.manager.snap(h.repo, *dirty).value().kind, Kind::Kept);

    auto clash = h.manager.create(h.repo, "coder");
    ASSERT_TRUE(clash);
    h.commit_in(clash->path, "a.txt", "theirs\n");
    h.commit_in(h.repo, "a.txt", "ours\n");
    auto conflict = h.manager.snap(h.repo, *clash);
    ASSERT_TRUE(conflict) << conflict.error();
    EXPECT_EQ(conflict->kind, Kind::Conflict);
    EXPECT_EQ(conflict->files, std::vector<std::string>{"a.txt"});
    EXPECT_TRUE(fs::exists(clash->path));
    EXPECT_TRUE(h.git(h.repo, {"status", "--porcelain", "--untracked-files=no"}).empty());

    // Work in progress in the user's checkout is never switched away from.
    auto later = h.manager.create(h.repo, "coder");
    ASSERT_TRUE(later);
    h.commit_in(later->path, "c.txt", "new\n");
    GitHome::write(h.repo / "a.txt", "editing\n");
    auto refused = h.manager.snap(h.repo, *later);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Repository has uncommitted changes; merge skipped");
    EXPECT_TRUE(fs::exists(later->path));
    std::ifstream in(h.repo / "a.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "editing\n");

    auto odd = h.manager.atomic_merge(h.repo, "main", "main");
    EXPECT_EQ(odd.text, "Invalid worktree branch: Branch 'main' is not a wt/ branch");
    EXPECT_EQ(h.manager.atomic_merge(h.repo, "wt/a/b", "-x").text, "Invalid target branch name: -x");
}

TEST(Worktree, LimitsPerAgentAndPerRepositoryWithTheAgentsMessageFirst) {
    GitHome h;
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(h.manager.create(h.repo, "coder"));
    ASSERT_TRUE(h.manager.create(h.repo, "coder"));  // the fifth
    auto sixth = h.manager.create(h.repo, "coder");
    ASSERT_FALSE(sixth);
    EXPECT_EQ(sixth.error(), "Agent 'coder' has 5 active worktrees (limit: 5)");
    for (int i = 0; i < 15; ++i) ASSERT_TRUE(h.manager.create(h.repo, "other" + std::to_string(i)));
    EXPECT_EQ(h.manager.create(h.repo, "coder").error(), "Agent 'coder' has 5 active worktrees (limit: 5)");
    EXPECT_EQ(h.manager.create(h.repo, "fresh").error(), "System worktree limit reached (20 active, limit: 20)");
    // A retry's branch carries its own segment and does not count for the agent.
    EXPECT_EQ(gd::sanitize_agent_id("coder-retry1").value(), "coder-retry1");
}

TEST(Worktree, RemovalSurvivesADeletedDirectoryAndRefusesOtherBranches) {
    GitHome h;
    auto wt = h.manager.create(h.repo, "coder");
    ASSERT_TRUE(wt);
    fs::remove_all(wt->path);
    ASSERT_TRUE(h.manager.remove(h.repo, wt->path, wt->branch));
    EXPECT_TRUE(h.git(h.repo, {"branch", "--list", wt->branch}).empty());
    EXPECT_TRUE(h.manager.list(h.repo).value().empty());
    EXPECT_EQ(h.manager.remove(h.repo, h.repo, "main").error(), "Branch 'main' is not a wt/ branch");

    // Outside any repository the root is the directory itself and git says why it cannot add.
    const auto plain = h.home.path() / "plain";
    fs::create_directories(plain);
    EXPECT_EQ(gd::repository_root(plain), plain);
    auto outside = h.manager.create(plain, "coder");
    ASSERT_FALSE(outside);
    EXPECT_TRUE(outside.error().starts_with("git worktree add failed: ")) << outside.error();
}

TEST(Worktree, TheMainBranchComesFromOriginHeadThenMainOrMaster) {
    GitHome h;
    EXPECT_EQ(gd::get_main_branch(h.repo), "main");
    h.git(h.repo, {"branch", "-m", "master"});
    EXPECT_EQ(gd::get_main_branch(h.repo), "master");
    h.git(h.repo, {"branch", "-m", "trunk"});
    EXPECT_EQ(gd::get_main_branch(h.repo), "main");
    const auto origin = h.home.path() / "origin.git";
    h.git(h.home.path(), {"init", "-q", "--bare", "-b", "develop", origin.string()});
    h.git(h.repo, {"remote", "add", "origin", origin.string()});
    h.git(h.repo, {"push", "-q", "origin", "trunk:develop"});
    h.git(h.repo, {"fetch", "-q", "origin"});
    h.git(h.repo, {"remote", "set-head", "origin", "develop"});
    EXPECT_EQ(gd::get_main_branch(h.repo), "develop");
}

TEST(Worktree, EnvFilesAreCopiedOnlyFromInsideAndAsPlainSmallFiles) {
    GitHome h;
    const auto src = h.home.path() / "src", dst = h.home.path() / "dst";
    fs::create_directories(dst);
    GitHome::write(src / ".env", "A=1\n");
    GitHome::write(src / "config/app.env", "B=2\n");
    GitHome::write(src / "big.env", std::string(1'048'577, 'x'));
    GitHome::write(src / "exact.env", std::string(1'048'576, 'x'));
    GitHome::write(h.home.path() / "outside.env", "S=1\n");
    fs::create_symlink(h.home.path() / "outside.env", src / "link.env");
    fs::create_symlink(src / ".env", src / "inner.env");
    fs::create_symlink(h.home.path() / "outside.env", dst / ".env");  // replaced, not followed

    EXPECT_EQ(h.manager.copy_env_files(src, dst, {}).value(), 1u);
    auto copied = h.manager.copy_env_files(src, dst,
                                           {".env", "config/app.env", "big.env", "exact.env", "link.env", "inner.env", "../outside.env",
                                            "a..b", "/etc/hosts", ".git/config", "missing"});
    ASSERT_TRUE(copied) << copied.error();
    EXPECT_EQ(*copied, 3u);
    EXPECT_FALSE(fs::is_symlink(dst / ".env"));
    std::ifstream outside(h.home.path() / "outside.env");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(outside), {}), "S=1\n");
    EXPECT_TRUE(fs::exists(dst / "config/app.env"));
    EXPECT_EQ(fs::status(dst / "config/app.env").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_FALSE(fs::exists(dst / "big.env"));
    EXPECT_EQ(fs::file_size(dst / "exact.env"), 1'048'576u);
    for (auto name : {"link.env", "inner.env"}) EXPECT_FALSE(fs::exists(dst / name)) << name;

    auto dir_entry = h.manager.copy_env_files(src, dst, {"config", ".env"});
    ASSERT_FALSE(dir_entry);
    EXPECT_TRUE(dir_entry.error().starts_with("Failed to copy config: ")) << dir_entry.error();
}

// The file guard the turn's command installs in the worktree's project settings is not the agent's
// work: the worktree is merged and cleaned up as if it were not there, and a settings file the
// repository tracks is merged as the agent left it.
TEST(Worktree, TheGuardInstalledForATurnIsNeitherMergedNorKeepsTheWorktree) {
    for (const bool tracked : {false, true}) {
        GitHome h;
        core::Runtime rt{2};
        if (tracked) h.commit_in(h.repo, ".claude/settings.json", "{\"model\": \"sonnet\"}\n");
        gd::WorktreeCfg cfg{{}, h.repo.string(), true, true};
        std::optional<fs::path> seen;
        gd::TurnRunner turn = [&](gateway::model::TurnContext ctx) -> boost::asio::awaitable<gd::ModelResult> {
            seen = ctx.worktree_path;
            fs::create_directories(*ctx.worktree_path / ".claude");
            GitHome::write(*ctx.worktree_path / ".claude/settings.json", R"({"hooks": {"PreToolUse": ["agent-file-guard"]}})");
            h.commit_in(*ctx.worktree_path, "made.txt", "by the agent\n");
            co_return gateway::model::ClaudeReply{.text = "done"};
        };
        auto answer = rt.block_on(gd::dispatch_in_worktree(h.home.path(), "coder", cfg, {}, turn));
        ASSERT_TRUE(answer) << answer.error().text;
        ASSERT_TRUE(seen);
        EXPECT_FALSE(fs::exists(*seen)) << "kept as unfinished work";
        EXPECT_EQ(h.git(h.repo, {"show", "main:made.txt"}), "by the agent");
        const auto merged = gd::run_git(h.repo, {"show", "main:.claude/settings.json"});
        EXPECT_EQ(merged.ok, tracked);
        if (tracked) EXPECT_EQ(h.git(h.repo, {"show", "main:.claude/settings.json"}), "{\"model\": \"sonnet\"}");
    }
}

// A failed turn's commits are merged like any other's, the failure its answer; the half-done
// work of a turn a halt ended is neither merged nor thrown away, and is no answer.
TEST(Worktree, AWorktreeTurnRunsInItsOwnDirectoryAndIsMergedUnlessStopped) {
    for (const auto outcome : {gateway::model::CallOutcome::Unknown, gateway::model::CallOutcome::Stopped}) {
        const bool stopped = outcome == gateway::model::CallOutcome::Stopped;
        GitHome h;
        core::Runtime rt{2};
        gd::WorktreeCfg cfg{{}, h.repo.string(), true, true};
        std::optional<fs::path> seen;
        gd::TurnRunner turn = [&](gateway::model::TurnContext ctx) -> boost::asio::awaitable<gd::ModelResult> {
            seen = ctx.worktree_path;
            h.commit_in(*ctx.worktree_path, "made.txt", "by the agent\n");
            co_return std::unexpected(gateway::model::ModelError{"turn broke", outcome});
        };
        auto answer = rt.block_on(gd::dispatch_in_worktree(h.home.path(), "coder", cfg, {}, turn));
        ASSERT_TRUE(seen);
        if (stopped) {
            ASSERT_FALSE(answer);
            EXPECT_EQ(answer.error().outcome, outcome);
            EXPECT_TRUE(fs::exists(*seen / "made.txt"));
            EXPECT_FALSE(gd::run_git(h.repo, {"show", "main:made.txt"}).ok) << "merged";
        } else {
            ASSERT_TRUE(answer);
            EXPECT_EQ(answer->text, "Error: turn broke");
            EXPECT_FALSE(fs::exists(*seen));
            EXPECT_EQ(h.git(h.repo, {"show", "main:made.txt"}), "by the agent");
        }
    }
}
