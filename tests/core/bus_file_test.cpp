#include "core/bus_file.hpp"
#include "core/dir_build.hpp"

#include "core/digest.hpp"
#include "core/fs.hpp"
#include "support/child_processes.hpp"
#include "support/temp_home.hpp"

#include <fmt/core.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace vellomar::core;

TEST(BusFile, TakeRemovesOnlyThePickedLinesAndKeepsTheRestInOrder) {
    vellomar::test::TempHome home;
    const auto bus = bus_file::path_under(home.path());
    auto picked = [](std::string_view line) { return line.starts_with("take"); };
    auto none = bus_file::take(bus, picked);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_FALSE(std::filesystem::exists(bus));

    home.write("bus_queue.jsonl", "keep 1\ntake 1\n\nkeep 2\ntake 2\nkeep 3");
    auto taken = bus_file::take(bus, picked);
    ASSERT_TRUE(taken);
    EXPECT_EQ(*taken, (std::vector<std::string>{"take 1", "take 2"}));
    EXPECT_EQ(home.read("bus_queue.jsonl"), "keep 1\nkeep 2\nkeep 3\n");
    ASSERT_TRUE(bus_file::append(bus, "take 3"));
    EXPECT_EQ(*bus_file::take(bus, picked), std::vector<std::string>{"take 3"});
    EXPECT_EQ(home.read("bus_queue.jsonl"), "keep 1\nkeep 2\nkeep 3\n");
}

// Lines taken from the end are cut off in place, the lines before them never rewritten; any other
// take rewrites the file, which also drops blank lines and carriage returns.
TEST(BusFile, LinesTakenFromTheEndAreCutOffInPlace) {
    struct Case {
        std::string_view before, after;
        bool in_place;
    };
    for (auto [before, after, in_place] : {
             Case{"keep 1\nkeep 2\ntake 1\n", "keep 1\nkeep 2\n", true},
             Case{"keep 1\ntake 1\n\ntake 2", "keep 1\n", true},
             Case{"take 1\ntake 2\n", "", true},
             Case{"keep 1\ntake 1\nkeep 2\n", "keep 1\nkeep 2\n", false},
             Case{"keep 1\r\ntake 1\n", "keep 1\n", false},
             Case{"\nkeep 1\ntake 1\n", "keep 1\n", false},
         }) {
        vellomar::test::TempHome home;
        home.write("bus_queue.jsonl", std::string(before));
        const auto bus = bus_file::path_under(home.path());
        struct stat was {}, now {};
        ASSERT_EQ(::stat(bus.c_str(), &was), 0);
        auto taken = bus_file::take(bus, [](std::string_view line) { return line.starts_with("take"); });
        ASSERT_TRUE(taken) << before;
        EXPECT_EQ(home.read("bus_queue.jsonl"), after) << before;
        ASSERT_EQ(::stat(bus.c_str(), &now), 0);
        EXPECT_EQ(now.st_ino == was.st_ino, in_place) << before;
        ASSERT_TRUE(bus_file::append(bus, "keep 3"));
        EXPECT_TRUE(home.read("bus_queue.jsonl").ends_with("keep 3\n")) << before;
    }
}

// What the taken lines start begins only once they are gone from the file, whether it was cut
// short or rewritten: from then on no crash brings them back to run again.
TEST(BusFile, WhatATakeStartsBeginsOnlyOnceTheLinesAreGone) {
    for (std::string_view before : {"keep 1\ntake 1\n", "take 1\nkeep 1\n"}) {
        vellomar::test::TempHome home;
        home.write("bus_queue.jsonl", std::string(before));
        const auto bus = bus_file::path_under(home.path());
        std::vector<std::string> seen;
        auto swept = bus_file::sweep(
            bus, [](std::string_view line) { return line.starts_with("take") ? bus_file::LineFate::Take : bus_file::LineFate::Keep; },
            [&] { seen.push_back(home.read("bus_queue.jsonl")); });
        ASSERT_TRUE(swept) << before;
        EXPECT_EQ(seen, std::vector<std::string>{"keep 1\n"}) << before;
    }
}

namespace {

bus_file::LineFate take_marked(std::string_view line) {
    return line.starts_with("take") ? bus_file::LineFate::Take : bus_file::LineFate::Keep;
}

// The lines `ask` gives in a new process, as the gateway started again after a crash would.
std::vector<std::string> in_a_new_process(const std::function<std::optional<std::vector<std::string>>()>& ask) {
    int out[2];
    if (::pipe(out) != 0) return {"no pipe"};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(out[0]);
        auto lines = ask();
        std::string said = lines ? "" : "error\n";
        if (lines)
            for (const auto& line : *lines) said += line + "\n";
        (void)!::write(out[1], said.data(), said.size());
        ::_exit(0);
    }
    ::close(out[1]);
    std::string said;
    char buf[256];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    ::waitpid(child, nullptr, 0);
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < said.size();) {
        const auto nl = said.find('\n', at);
        lines.push_back(said.substr(at, nl - at));
        at = nl + 1;
    }
    return lines;
}

// What a sweep in a new process takes.
std::vector<std::string> taken_by_a_new_process(const std::filesystem::path& bus) {
    return in_a_new_process([&]() -> std::optional<std::vector<std::string>> {
        auto swept = bus_file::sweep(bus, take_marked);
        if (!swept) return std::nullopt;
        return swept->taken;
    });
}

}  // namespace

// A line held until its work ends: released, it is done with; held by a process that died, the
// next process is handed it once, as cut short, also when a crash brought it back into the file.
// A held line still in the file that no journal names was never taken (the death came first): it
// is left to run, not handed back.
TEST(BusFile, HeldLinesOfADeadProcessAreHandedBackOnce) {
    vellomar::test::TempHome home;
    const auto bus = bus_file::path_under(home.path());
    home.write("bus_queue.jsonl", "keep 1\nhold 1\nhold 2\n");
    auto hold = [](std::string_view line) { return line.starts_with("hold") ? bus_file::LineFate::Hold : bus_file::LineFate::Keep; };
    auto swept = bus_file::sweep(bus, hold);
    ASSERT_TRUE(swept);
    EXPECT_EQ(swept->taken, (std::vector<std::string>{"hold 1", "hold 2"}));
    bus_file::release(bus, "hold 1");
    // "hold 2" came back with a crash; "hold 3" was held by a death before its take was noted.
    home.write("bus_queue.jsonl", "keep 1\nhold 2\nhold 3\n");
    ASSERT_TRUE(write_new_file(home.path() / ".bus_queue.held" / sha256_hex("hold 3").substr(0, 32), "hold 3"));
    const auto interrupted = [&] { return std::optional(bus_file::interrupted(bus)); };
    EXPECT_EQ(in_a_new_process(interrupted), std::vector<std::string>{"hold 2"});
    EXPECT_EQ(taken_by_a_new_process(bus), std::vector<std::string>{}) << "hold 2 is not run again";
    bus_file::release(bus, "hold 2");
    EXPECT_EQ(in_a_new_process(interrupted), std::vector<std::string>{});
    EXPECT_TRUE(std::filesystem::is_empty(home.path() / ".bus_queue.held"));
}

// A machine's crash can undo a cut or a rewrite that had not reached the disk when the work of
// its lines began. The lines taken are noted first, so the first sweep after the restart drops
// them unrun; a line nobody took is taken as before, and so is a line taken again by a later sweep
// of the same process only if it is appended anew.
TEST(BusFile, ALineTakenBeforeACrashThatBroughtItBackIsNotTakenAgain) {
    for (std::string_view before : {"keep 1\ntake 1\n", "take 1\nkeep 1\n"}) {
        vellomar::test::TempHome home;
        const auto bus = bus_file::path_under(home.path());
        home.write("bus_queue.jsonl", std::string(before));
        auto first = bus_file::sweep(bus, take_marked);
        ASSERT_TRUE(first) << before;
        EXPECT_EQ(first->taken, std::vector<std::string>{"take 1"}) << before;
        EXPECT_EQ(home.read("bus_queue.jsonl"), "keep 1\n") << before;

        // The file as the crash left it: the old content back, and a line written since.
        home.write("bus_queue.jsonl", std::string(before) + "take 2\n");
        EXPECT_EQ(taken_by_a_new_process(bus), std::vector<std::string>{"take 2"}) << before;
        EXPECT_EQ(home.read("bus_queue.jsonl"), "keep 1\n") << before;
        // Only a restart looks: the same process never drops a line appended after its take.
        ASSERT_TRUE(bus_file::append(bus, "take 1"));
        EXPECT_EQ(*bus_file::take(bus, [](std::string_view line) { return line.starts_with("take"); }), std::vector<std::string>{"take 1"});
    }
}

// Left to the background, the rewrite that takes a line out from between kept ones lets the work
// start while the line is still in the file; no sweep takes it again meanwhile, and once the
// rewrite is over the file is what a rewrite in place would have left.
TEST(BusFile, ARewriteLeftToTheBackgroundNeverLetsItsLinesBeTakenTwice) {
    vellomar::test::TempHome home;
    const auto bus = bus_file::path_under(home.path());
    home.write("bus_queue.jsonl", "keep 1\ntake 1\nkeep 2\n");
    std::string at_start;
    auto swept = bus_file::sweep(bus, take_marked, [&] { at_start = home.read("bus_queue.jsonl"); }, {.rewrite_behind = true});
    ASSERT_TRUE(swept);
    EXPECT_EQ(swept->taken, std::vector<std::string>{"take 1"});
    EXPECT_EQ(at_start, "keep 1\ntake 1\nkeep 2\n");
    ASSERT_TRUE(swept->settled);
    auto again = bus_file::sweep(bus, take_marked);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->taken.empty());
    for (int i = 0; i < 30'000 && !swept->settled->reached(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(swept->settled->reached());
    EXPECT_EQ(home.read("bus_queue.jsonl"), "keep 1\nkeep 2\n");
}

TEST(DirBuild, AFailedFillLeavesNothingAndAnExistingTargetIsKept) {
    vellomar::test::TempHome home;
    const auto target = home.path() / "agents" / "a";
    ASSERT_TRUE(create_dirs(target.parent_path()));
    auto failed = build_dir(target, [](const std::filesystem::path& temp) -> Result<void> {
        EXPECT_TRUE(atomic_write(temp / "half", "x"));
        return fail(Error::io("disk full"));
    });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().detail(), "disk full");
    EXPECT_TRUE(std::filesystem::is_empty(target.parent_path()));

    auto fill = [](const std::filesystem::path& temp) { return atomic_write(temp / "agent.toml", "new"); };
    EXPECT_EQ(build_dir(target, fill), DirBuild::Created);
    EXPECT_EQ(home.read("agents/a/agent.toml"), "new");
    // An empty directory in the way is not replaced either.
    ASSERT_TRUE(create_dirs(home.path() / "agents" / "b"));
    EXPECT_EQ(build_dir(home.path() / "agents" / "b", fill), DirBuild::AlreadyExists);
    EXPECT_EQ(build_dir(target, fill), DirBuild::AlreadyExists);
    std::size_t entries = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(target.parent_path())) ++entries;
    EXPECT_EQ(entries, 2u);
    EXPECT_TRUE(std::filesystem::is_empty(home.path() / "agents" / "b"));
}

// Staged ahead of its moment, a directory that is then not wanted leaves nothing behind.
TEST(DirBuild, AStagedDirectoryNeverPublishedIsRemoved) {
    vellomar::test::TempHome home;
    const auto agents = home.path() / "agents";
    ASSERT_TRUE(create_dirs(agents));
    auto fill = [](const std::filesystem::path& temp) { return atomic_write(temp / "agent.toml", "new"); };
    {
        auto staged = StagedDir::stage(agents / "a", fill);
        ASSERT_TRUE(staged);
        EXPECT_FALSE(std::filesystem::is_empty(agents));
        EXPECT_FALSE(std::filesystem::exists(agents / "a"));
    }
    EXPECT_TRUE(std::filesystem::is_empty(agents));
    auto staged = StagedDir::stage(agents / "a", fill);
    ASSERT_TRUE(staged);
    EXPECT_EQ(staged->publish(), DirBuild::Created);
    EXPECT_EQ(home.read("agents/a/agent.toml"), "new");
}

// A build killed with SIGKILL leaves its staging directory; the next clean-up removes it, and only
// it: a live build's (another process's or this one's) and what merely looks like one stay.
TEST(DirBuild, OnlyTheStagingDirectoriesOfDeadBuildsAreRemoved) {
    namespace fs = std::filesystem;
    vellomar::test::TempHome home;
    const auto agents = home.path() / "agents";
    ASSERT_TRUE(create_dirs(agents));
    auto fill = [](const fs::path& temp) { return atomic_write(temp / "agent.toml", "new"); };
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t builder = ::fork();
    ASSERT_GE(builder, 0);
    if (builder == 0) {
        auto staged = StagedDir::stage(agents / "killed", fill);
        (void)!::write(ready[1], staged ? "y" : "n", 1);
        for (;;) ::pause();
    }
    char said = 0;
    ASSERT_EQ(::read(ready[0], &said, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
    ASSERT_EQ(said, 'y');
    auto live = StagedDir::stage(agents / "live", fill);
    ASSERT_TRUE(live);
    ASSERT_TRUE(create_dirs(agents / ".look.new-alike"));
    ASSERT_TRUE(create_dirs(agents / "plain"));
    const auto listing = [&] {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(agents)) {
            auto name = e.path().filename().string();
            // The eight random digits differ run to run.
            if (const auto at = name.find(".new-"); at != std::string::npos && name.size() == at + 13) name.replace(at + 5, 8, "XXXXXXXX");
            names.push_back(name);
        }
        std::sort(names.begin(), names.end());
        return names;
    };
    const std::vector<std::string> all = {".killed.new-XXXXXXXX", ".live.new-XXXXXXXX", ".look.new-alike", "plain"};
    remove_abandoned_builds(agents);
    EXPECT_EQ(listing(), all) << "the builder still runs";
    ::kill(builder, SIGKILL);
    ASSERT_EQ(::waitpid(builder, nullptr, 0), builder);
    EXPECT_EQ(listing(), all) << "a killed build leaves its staging directory";
    // The next build in the directory clears it.
    ASSERT_TRUE(build_dir(agents / "next", fill));
    EXPECT_EQ(listing(), (std::vector<std::string>{".live.new-XXXXXXXX", ".look.new-alike", "next", "plain"}));
    EXPECT_EQ(live->publish(), DirBuild::Created);
    EXPECT_EQ(home.read("agents/live/agent.toml"), "new");
}

// Builds in several processes at once, each sweeping the directory as it starts: a sweep never
// takes another's directory between its making and its lock, so every build succeeds. A maker
// killed before its lock leaves a directory under its making name, which a sweep removes once
// that process is gone (and not while it lives).
TEST(DirBuild, ConcurrentBuildsNeverSweepEachOthersDirectories) {
    namespace fs = std::filesystem;
    vellomar::test::TempHome home;
    const auto agents = home.path() / "agents";
    ASSERT_TRUE(create_dirs(agents));
    auto fill = [](const fs::path& temp) { return atomic_write(temp / "agent.toml", "new"); };
    vellomar::test::run_in_children(4, [&](int child) {
        for (int i = 0; i < 200; ++i) {
            auto built = build_dir(agents / fmt::format("c{}-{}", child, i), fill);
            if (!built || *built != DirBuild::Created) {
                std::fprintf(stderr, "build %d of child %d: %s\n", i, child, built ? "already there" : built.error().detail().c_str());
                ::_exit(1);
            }
        }
    });

    const pid_t gone = ::fork();
    ASSERT_GE(gone, 0);
    if (gone == 0) ::_exit(0);
    ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
    const auto dead = agents / fmt::format(".x.mk-{}-0123abcd", gone);
    const auto live = agents / fmt::format(".y.mk-{}-0123abcd", ::getpid());
    ASSERT_TRUE(create_dirs(dead));
    ASSERT_TRUE(create_dirs(live));
    remove_abandoned_builds(agents);
    EXPECT_FALSE(fs::exists(dead));
    EXPECT_TRUE(fs::exists(live));
}

// What a staged tree holds besides files and directories is left alone: opening a FIFO would wait
// for a writer, and a link may lead anywhere. A tree that is not there is named in the error.
TEST(DirBuild, SyncTreeSyncsFilesAndDirectoriesOnly) {
    vellomar::test::TempHome home;
    const auto tree = home.path() / "staged";
    home.write("staged/agent.toml", "x");
    home.write("staged/memory/notes.md", "y");
    ASSERT_EQ(::mkfifo((tree / "pipe").c_str(), 0600), 0);
    std::filesystem::create_symlink(tree / "pipe", tree / "memory" / "to-pipe");
    std::filesystem::create_symlink("/nonexistent", tree / "dangling");
    EXPECT_TRUE(sync_tree(tree));

    auto missing = sync_tree(home.path() / "gone");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().detail().find((home.path() / "gone").string()), std::string::npos) << missing.error().detail();
}
