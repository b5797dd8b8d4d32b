/*
 * Checks which claude binary gets picked, which vellomar binary path is resolved, and when running
 * as root draws a warning. The claude tests build a throwaway home directory, put files in
 * candidate places one step at a time, and compare the answer after each step, so later
 * expectations depend on the files written earlier. The same layouts are also given to the install
 * script, whose answer has to match the C++ lookup. Environment variables, the working directory
 * and the log filter belong to the whole process, so tests that change them put them back.
 */
#include "core/claude_locate.hpp"

#include "core/log.hpp"
#include "core/subprocess.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include <sys/stat.h>
#include <unistd.h>

using namespace vellomar;
using namespace vellomar::core;
using vellomar::test::ScopedEnv;

namespace {

// These two absolute paths lie outside the temporary home, so a test cannot hide a claude
// installed there; the tests that expect an exact answer skip instead. With the error_code
// overload a failed lookup counts as absent rather than throwing.
bool system_claude_installed() {
    std::error_code ec;
    return std::filesystem::exists("/opt/homebrew/bin/claude", ec) || std::filesystem::exists("/usr/local/bin/claude", ec);
}

// The file has to exist before chmod can set its mode. The execute bit matters to the PATH search,
// which passes over a plain file, while the fixed places under home accept a file written without
// it.
void write_executable(const test::TempHome& home, const std::string& rel, const std::string& content) {
    home.write(rel, content);
    ::chmod((home / rel).c_str(), 0755);
}


}  // namespace

TEST(WhichClaudeInHome, ProbesFixedLocationsInOrder) {
    if (system_claude_installed()) GTEST_SKIP() << "a system-wide claude is installed";
    test::TempHome home;
    const std::string h = home.path().string();
    EXPECT_EQ(which_claude_in_home(home.path()), std::nullopt);

    home.write(".local/bin/claude", "");
    EXPECT_EQ(which_claude_in_home(home.path()), h + "/.local/bin/claude");

    // A dangling link does not count; a directory of that name does.
    std::filesystem::create_directories(home / ".bun/bin");
    // The target is never created, so a check that follows the link finds nothing and the answer
    // stays with .local/bin.
    std::filesystem::create_symlink(home / "nowhere", home / ".bun/bin/claude");
    EXPECT_EQ(which_claude_in_home(home.path()), h + "/.local/bin/claude");
    // The .local/bin file is still there, so this step also shows that .volta/bin is probed before
    // it.
    std::filesystem::create_directories(home / ".volta/bin/claude");
    EXPECT_EQ(which_claude_in_home(home.path()), h + "/.volta/bin/claude");
}

TEST(WhichClaudeInHome, NodeVersionsAndEmptyHome) {
    if (system_claude_installed()) GTEST_SKIP() << "a system-wide claude is installed";
    test::TempHome home;
    // Two entries have to be passed over without ending the search: a plain file among the version
    // directories, and a version that holds node but no claude.
    home.write(".nvm/versions/node/not-a-dir", "");
    home.write(".nvm/versions/node/v20.1.0/bin/node", "");
    EXPECT_EQ(which_claude_in_home(home.path()), std::nullopt);
    // The v20.1.0 directory is still present, so a version is picked for having a claude in it,
    // not for its number alone.
    home.write(".nvm/versions/node/v18.0.0/bin/claude", "");
    EXPECT_EQ(which_claude_in_home(home.path()), (home.path() / ".nvm/versions/node/v18.0.0/bin/claude").string());

    // No home: the node directory is looked up relative to the working directory.
    const auto old_cwd = std::filesystem::current_path();
    std::filesystem::current_path(home.path());
    // The result is kept in a variable so that the working directory is restored before the check.
    // The expected path stays relative, since an empty home adds no prefix.
    auto found = which_claude_in_home("");
    std::filesystem::current_path(old_cwd);
    EXPECT_EQ(found, ".nvm/versions/node/v18.0.0/bin/claude");
}

// `make run` installs Claude Code only where scripts/install-deps finds no claude, so the script
// must find what the gateway finds: each place alone, then the earlier of two.
TEST(WhichClaudeInHome, InstallScriptFindsTheSameClaude) {
    if (system_claude_installed()) GTEST_SKIP() << "a system-wide claude is installed";
    // Runs the script's which-claude command with HOME and PATH replaced and turns its result into
    // the same optional string the C++ lookup gives: a failed start or a non-zero exit becomes
    // nullopt. Bash is named by its full path because PATH is narrowed to the directory under
    // test.
    const auto script_answer = [](const test::TempHome& home, const std::string& path) -> std::optional<std::string> {
        auto command = core::command_for("/bin/bash");
        command.arg((test::source_dir() / "scripts/install-deps").string()).arg("which-claude");
        command.set_env("HOME", home.path().string()).set_env("PATH", path);
        auto run = core::run_process(command);
        EXPECT_TRUE(run) << run.error().detail();
        if (!run || !run->status.success()) return std::nullopt;
        auto out = run->stdout_text;
        // The script ends its answer with a newline, which the C++ path lacks; one is removed so
        // the two compare equal.
        if (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    };
    // Neither side is compared with a fixed winner here, only with the other. A change of probing
    // order therefore has to be made in both the script and the C++ code.
    const std::vector<std::vector<std::string>> layouts = {
        {},
        {".bun/bin/claude"},
        {".volta/bin/claude"},
        {".npm-global/bin/claude"},
        {".claude/bin/claude"},
        {".local/bin/claude"},
        {".asdf/shims/claude"},
        {".nvm/versions/node/v20.1.0/bin/claude"},
        {".local/share/vellomar/claude/node_modules/.bin/claude"},
        {".local/share/vellomar/claude/node_modules/.bin/claude", ".local/bin/claude"},
        {".local/share/vellomar/claude/node_modules/.bin/claude", ".nvm/versions/node/v18.0.0/bin/claude"},
        {".asdf/shims/claude", ".bun/bin/claude"},
    };
    for (const auto& layout : layouts) {
        // A fresh home for each layout keeps files of an earlier round from answering for a later
        // one.
        test::TempHome home;
        // With an empty directory as the whole PATH, the script has to fall back to the places
        // under home. For the empty layout it must exit with a failure, as empty output with
        // success would give an empty string instead of nullopt.
        std::filesystem::create_directories(home / "empty");
        for (const auto& place : layout) write_executable(home, place, "");
        EXPECT_EQ(script_answer(home, (home / "empty").string()), which_claude_in_home(home.path()))
            << (layout.empty() ? "nothing" : layout.front());
    }
    // PATH comes first, as in which_claude, over the place `make run` installs into.
    test::TempHome home;
    write_executable(home, "own/claude", "");
    write_executable(home, ".local/share/vellomar/claude/node_modules/.bin/claude", "");
    EXPECT_EQ(script_answer(home, (home / "own").string()), (home / "own/claude").string());
    // This lookup does not consult PATH, so it still answers with the installed copy although
    // own/claude exists.
    EXPECT_EQ(which_claude_in_home(home.path()), installed_claude_path(home.path()).string());
    // What the banner and the doctor say of each: whose claude it is, and how to use another.
    EXPECT_NE(claude_choice_note(installed_claude_path(home.path()).string()).find("installed by `make run` or `make install`; a claude of "
                                                                                  "your own on PATH is used instead"),
              std::string::npos);
    EXPECT_NE(claude_choice_note((home / "own/claude").string()).find("put another first on PATH"), std::string::npos);
}

// One test holds every which_claude call: its log line is once per process.
TEST(WhichClaude, PathWinsDuplicatesCollapseAndTheOutcomeIsLoggedOnce) {
    if (system_claude_installed()) GTEST_SKIP() << "a system-wide claude is installed";
    test::TempHome home;
    const std::string local = (home / ".local/bin/claude").string();
    write_executable(home, ".local/bin/claude", "");
    // Searched in PATH order: a directory without claude, one whose claude is not executable,
    // one whose claude is a directory, then the user's own bin directory.
    home.write("plain/claude", "");
    std::filesystem::create_directories(home / "dirbin/claude");
    std::filesystem::create_directories(home / "empty");
    // The directory that should win comes last, so reaching it proves that each of the three
    // before it was passed over. It is also one of the fixed places, so the same path is found
    // twice, yet the log line lists it as one candidate.
    const std::string search = (home / "empty").string() + ":" + (home / "plain").string() + ":" +
                               (home / "dirbin").string() + ":" + (home / ".local/bin").string();
    ScopedEnv path_env("PATH", search);
    // The filter has to let info lines through before the first which_claude call, because the
    // line is not written a second time.
    log::set_filter(*log::Filter::parse("info"));
    {
        log::Capture cap;
        EXPECT_EQ(which_claude(), local);
        EXPECT_TRUE(cap.contains("Resolved claude binary path=" + local + " candidates=[\"" + local + "\"]"))
            << (cap.lines().empty() ? "" : cap.lines().front());
    }
    {
        // Nothing on PATH: the fixed locations alone answer, and nothing more is logged.
        ScopedEnv no_path("PATH", (home / "empty").string());
        // The .local/bin file still exists, so .bun/bin comes earlier in the fixed order. The
        // changed answer also shows that the lookup runs again on each call instead of keeping its
        // first result.
        write_executable(home, ".bun/bin/claude", "");
        log::Capture cap;
        EXPECT_EQ(which_claude(), (home / ".bun/bin/claude").string());
        std::filesystem::remove_all(home / ".bun");
        std::filesystem::remove_all(home / ".local");
        EXPECT_EQ(which_claude(), std::nullopt);
        EXPECT_FALSE(cap.contains("claude binary"));
    }
    log::set_filter(log::Filter{});
}

TEST(ResolveVellomarBin, EnvironmentThenOwnExecutable) {
    // On Linux this link names the running executable, here the test program itself.
    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    {
        ScopedEnv bin("VELLOMAR_BIN", "relative/vellomar");
        EXPECT_EQ(resolve_vellomar_bin(), "relative/vellomar");
    }
    {
        // An empty value counts as unset, so the answer falls back to the running executable.
        ScopedEnv bin("VELLOMAR_BIN", "");
        EXPECT_EQ(resolve_vellomar_bin(), self);
    }
    {
        ScopedEnv bin("VELLOMAR_BIN", std::nullopt);
        EXPECT_EQ(resolve_vellomar_bin(), self);
    }
}

// Only root is refused --dangerously-skip-permissions, and only IS_SANDBOX=1 lets it through.
TEST(RootPermissionWarning, OnlyRootWithoutIsSandboxOneIsWarned) {
    struct Case {
        unsigned uid;
        std::optional<std::string> is_sandbox;
        bool warned;
    };
    // The value is compared as exact text: for uid 0, "true" and "0" still draw the warning and
    // only "1" stops it. Other uids get none, whatever the variable holds.
    for (const auto& c : {Case{0, std::nullopt, true}, Case{0, "1", false}, Case{0, "true", true}, Case{0, "0", true},
                          Case{1000, std::nullopt, false}, Case{65534, "0", false}}) {
        const auto warning = vellomar::core::root_permission_warning(c.uid, c.is_sandbox);
        EXPECT_EQ(warning.has_value(), c.warned) << c.uid << " " << c.is_sandbox.value_or("(unset)");
        if (warning) {
            EXPECT_NE(warning->find("agent turns cannot skip permissions as root"), std::string::npos);
            EXPECT_NE(warning->find("Run Vellomar as a normal user, or set IS_SANDBOX=1 where the machine is itself a sandbox."),
                      std::string::npos);
        }
    }
}
