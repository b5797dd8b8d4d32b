/*
 * Tests appending lines to a shared file from several threads and processes, with and without
 * rotation. Writers store records that carry their own writer and index numbers; the checks read
 * the files back, parse those two numbers and rebuild the record to compare it whole. That way a
 * torn or mixed line shows up without the writers having to share a log of what they wrote.
 */
#include "core/jsonl.hpp"

#include "core/fs.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <thread>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace vellomar::core;

namespace {

// A file that is missing or cannot be read gives an empty list, so callers see it as a wrong line
// count or content.
std::vector<std::string> lines_of(const std::filesystem::path& p) {
    std::vector<std::string> out;
    std::istringstream in(read_file(p).value_or(""));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// {"w":<writer>,"i":<index>,"pad":"xxx..."}: whole when it parses back to the same length.
std::string record(int writer, int index, std::size_t pad) {
    return "{\"w\":" + std::to_string(writer) + ",\"i\":" + std::to_string(index) + ",\"pad\":\"" +
           std::string(pad, 'x') + "\"}";
}

}  // namespace

TEST(JsonlAppend, ConcurrentWritersNeverInterleave) {
    vellomar::test::TempHome home;
    auto p = home.path() / "logs" / "audit.jsonl";
    constexpr int THREADS = 8, PER = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            // Even-numbered threads ask for the lock and odd ones do not, so both kinds of append
            // meet in one file. A failed ASSERT here returns from this thread's lambda only, and
            // the count below then comes up short.
            for (int i = 0; i < PER; ++i) ASSERT_TRUE(append_line(p, record(t, i, 3000), {.lock = t % 2 == 0}));
        });
    }
    for (auto& th : threads) th.join();
    int count = 0;
    for (const auto& line : lines_of(p)) {
        ++count;
        int w = -1, i = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "{\"w\":%d,\"i\":%d,", &w, &i), 2) << line.substr(0, 40);
        ASSERT_EQ(line, record(w, i, 3000));
    }
    EXPECT_EQ(count, THREADS * PER);
}

// Several processes, each with two threads, append to one file that rotates every few records.
// Every record arrives exactly once, whole, and no file grows past the limit.
TEST(JsonlAppend, RotationUnderConcurrentProcessesLosesAndSplitsNothing) {
    vellomar::test::TempHome home;
    const auto path = home / "tool_calls.jsonl";
    constexpr int PROCESSES = 4, THREADS = 2, PER = 150;
    constexpr std::uint64_t LIMIT = 4096;
    // With keep = 0 no generation is dropped here: the checks below expect all 1200 records to be
    // spread over the files.
    const AppendOptions options{.mode = 0600, .rotation = {.max_bytes = LIMIT, .keep = 0}};
    std::vector<pid_t> children;
    for (int p = 0; p < PROCESSES; ++p) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child must leave through _exit, so that it neither runs the destructor of home,
        // which the parent still uses, nor goes on into the remaining tests.
        if (pid == 0) {
            bool ok = true;
            std::vector<std::thread> threads;
            for (int t = 0; t < THREADS; ++t) {
                threads.emplace_back([&, t] {
                    // Numbers stay unique across processes: process 3, thread 1 is writer 7.
                    const int writer = p * THREADS + t;
                    // The padding runs from 100 to 499 bytes and depends on the index alone (i =
                    // 10 gives 470, i = 11 gives 107), so the reader can work it out again from
                    // the parsed i.
                    for (int i = 0; i < PER; ++i) ok = append_line(path, record(writer, i, 100 + (i * 37) % 400), options).has_value() && ok;
                });
            }
            for (auto& th : threads) th.join();
            ::_exit(ok ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    std::set<std::pair<int, int>> seen;
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(home.path())) {
        const auto name = entry.path().filename().string();
        if (!name.starts_with("tool_calls.jsonl")) continue;
        ++files;
        EXPECT_LE(std::filesystem::file_size(entry.path()), LIMIT) << name;
        EXPECT_EQ(std::filesystem::status(entry.path()).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        for (const auto& line : lines_of(entry.path())) {
            int w = -1, i = -1;
            ASSERT_EQ(std::sscanf(line.c_str(), "{\"w\":%d,\"i\":%d,", &w, &i), 2) << name << ": " << line.substr(0, 40);
            EXPECT_EQ(line, record(w, i, 100 + (i * 37) % 400)) << name;
            // Since a repeat fails here, a final set size of 1200 means that no record was lost.
            EXPECT_TRUE(seen.emplace(w, i).second) << "twice: " << w << "/" << i;
        }
    }
    EXPECT_EQ(seen.size(), std::size_t{PROCESSES * THREADS * PER});
    // At 100 bytes of padding or more, 1200 records need at least 30 files of 4096 bytes, so 20 is
    // a loose floor that proves rotation took place.
    EXPECT_GT(files, 20u);
}

TEST(JsonlAppend, RotationKeepsTheNamedGenerationsAndRefusesSplitRecords) {
    vellomar::test::TempHome home;
    const auto path = home / "audit.jsonl";
    // Rotated once the file has reached the limit; one generation kept, replaced each time.
    const AppendOptions options{.rotation = {.max_bytes = 10, .when = Rotation::When::Reached, .keep = 1}};
    // Each record is 18 bytes plus its newline, already past the limit of 10, so every append
    // after the first rotates before it writes: record 1 moves 0 to the .1 file, then record 2
    // moves 1 there in its place.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(append_line(path, "{\"n\":" + std::to_string(i) + ",\"pad\":\"xx\"}", options));
    EXPECT_EQ(lines_of(path), std::vector<std::string>{"{\"n\":2,\"pad\":\"xx\"}"});
    EXPECT_EQ(lines_of(home / "audit.jsonl.1"), std::vector<std::string>{"{\"n\":1,\"pad\":\"xx\"}"});
    EXPECT_FALSE(std::filesystem::exists(home / "audit.jsonl.2"));

    // Three generations, named by the caller, the oldest dropped.
    const AppendOptions three{.rotation = {.max_bytes = 1,
                                           .keep = 3,
                                           .name = [](const std::filesystem::path& p, unsigned n) {
                                               return p.parent_path() / ("q." + std::to_string(n) + ".jsonl");
                                           }}};
    // Any one record outgrows the 1-byte limit, yet is still written to a fresh file. Six appends
    // make five rotations, which push records 0 and 1 out.
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(append_line(home / "q.jsonl", std::to_string(i), three));
    EXPECT_EQ(lines_of(home / "q.jsonl"), std::vector<std::string>{"5"});
    EXPECT_EQ(lines_of(home / "q.1.jsonl"), std::vector<std::string>{"4"});
    EXPECT_EQ(lines_of(home / "q.3.jsonl"), std::vector<std::string>{"2"});
    EXPECT_FALSE(std::filesystem::exists(home / "q.4.jsonl"));

    // The embedded newline would read back as two records. One line left at path shows that the
    // refusal came before both the write and the rotation that was due.
    auto split = append_line(path, "{\"a\":1}\n{\"b\":2}");
    ASSERT_FALSE(split);
    EXPECT_EQ(lines_of(path).size(), 1u);
}
