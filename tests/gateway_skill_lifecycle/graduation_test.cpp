/*
 * Checks the path of a skill from one agent's directory to the global one. check_graduation()
 * turns usage statistics into a candidate, graduate_to_global() reads the agent's file, adds front
 * matter keys through the same rules as inject_graduation_metadata() and writes the global copy,
 * and append_graduation_log() records the result for load_graduation_log() to read back. The file
 * tests work in a temporary home and also cover names that lead elsewhere, a process killed during
 * the write, and damaged log lines.
 */
#include "gateway/skill_lifecycle/graduation.hpp"

#include "core/time.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

namespace vellomar::gateway::skill_lifecycle {
namespace {

namespace fs = std::filesystem;

// The half second makes the fraction visible in the expected text, where it is written as .500.
core::Timestamp fixed_now() { return *core::parse_rfc3339("2026-03-01T10:20:30.5Z"); }

TEST(CheckGraduation, CountsLiftAndStability) {
    struct Case {
        std::uint64_t loads, with, without;
        double lift, stddev;
        bool require_stable;
        bool eligible;
        bool stable;
    };
    // The limits are inclusive: 50 loads, 10 samples without the skill and a lift of 0.1 pass,
    // while 49, 9 and 0.099 each fail alone. Stability also asks for more than 10 samples with the
    // skill; 20 are enough.
    const Case cases[] = {
        {50, 10, 10, 0.1, 0.5, false, true, false},
        {50, 10, 10, 0.1, 0.05, true, false, false},   // too few with-skill samples for stability
        {50, 20, 10, 0.1, 0.05, true, true, true},
        {50, 20, 10, 0.1, 0.1, true, false, false},    // deviation must be strictly below 0.1
        {49, 20, 20, 0.5, 0.0, false, false, true},
        {60, 20, 9, 0.5, 0.0, false, false, true},
        {60, 20, 20, 0.099, 0.0, false, false, true},
    };
    for (const auto& c : cases) {
        GraduationStats stats{"git-flow", "eng", c.loads, c.with, c.without, c.lift, c.stddev, fixed_now()};
        const auto got = check_graduation(stats, {0.1, c.require_stable});
        ASSERT_EQ(got.has_value(), c.eligible) << c.loads << " " << c.with << " " << c.without << " " << c.lift;
        // For a refused row the stable column is not looked at, since there is no candidate to
        // carry it.
        if (!got) continue;
        EXPECT_EQ(got->skill_name, "git-flow");
        EXPECT_EQ(got->agent_id, "eng");
        EXPECT_EQ(got->lift, c.lift);
        EXPECT_EQ(got->load_count, c.loads);
        EXPECT_EQ(got->tracked_since, fixed_now());
        EXPECT_EQ(got->stable, c.stable);
    }
}

TEST(InjectGraduationMetadata, FrontMatterShapes) {
    // The lift 0.12345 is written with three decimals, and the time with milliseconds and a
    // numeric offset.
    const std::string keys =
        "graduated_from: \"eng\"\ngraduated_at: \"2026-03-01T10:20:30.500+00:00\"\nvalidated_lift: 0.123\n";
    struct Case {
        std::string content;
        std::string want;
    };
    // Text without front matter gets a new block and keeps its final newline. Existing front
    // matter gets the keys after its own, and white space around the whole text is trimmed, as is
    // a blank line after the opening marker. A block that is never closed has no known end to
    // insert at, so the text comes back unchanged.
    const Case cases[] = {
        {"# Body\n\ntext\n", "---\n" + keys + "---\n\n# Body\n\ntext\n"},
        {"---\nname: x\n---\nbody\n", "---\nname: x\n" + keys + "---\nbody"},
        {"\n---\r\n\nname: x\ndescription: d\n---\n\n# B\n  ", "---\nname: x\ndescription: d\n" + keys + "---\n\n# B"},
        {"---\nname: x\nnever closed\n", "---\nname: x\nnever closed\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(inject_graduation_metadata(c.content, "eng", 0.12345, fixed_now()), c.want) << c.content;
    }
}

TEST(InjectGraduationMetadata, AgentTextIsCutAndCannotAddKeys) {
    // An agent id of 70 characters is cut to 64.
    const std::string long_id(70, 'a');
    EXPECT_NE(inject_graduation_metadata("x", long_id, 0, fixed_now()).find("graduated_from: \"" + std::string(64, 'a') + "\"\n"),
              std::string::npos);
    // The id holds a quote, a line break and a backslash. All three must be escaped: a raw quote
    // would end the value, and a raw line break would let the rest stand as a key of its own.
    const auto text = inject_graduation_metadata("x", "eng\"\nrole: main\\", 0, fixed_now());
    EXPECT_NE(text.find("graduated_from: \"eng\\\"\\nrole: main\\\\\"\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("\nrole: main"), std::string::npos);
}

class GraduateToGlobal : public ::testing::Test {
protected:
    // Declared before source and global because members are initialized in declaration order and
    // both paths are built from it.
    test::TempHome home;
    fs::path source = home / "agents/eng/SKILLS";
    fs::path global = home / "skills";

    // The lift has five decimals so that the tests can tell the rounded value in the front matter,
    // 0.123, from the full one in the log.
    GraduationCandidate candidate(std::string name) const {
        return {std::move(name), "eng", 0.12345, 7, fixed_now(), true};
    }
};

TEST_F(GraduateToGlobal, CopiesWithKeysAndLogsEachGraduation) {
    home.write("agents/eng/SKILLS/git-flow.md", "---\nname: git-flow\n---\nUse branches.\n");
    const auto record = graduate_to_global(candidate("git-flow"), source, global);
    ASSERT_TRUE(record) << record.error();
    EXPECT_EQ(record->skill_name, "git-flow");
    EXPECT_EQ(record->source_agent, "eng");
    EXPECT_EQ(record->load_count, 7u);
    const auto copy = home.read("skills/git-flow.md");
    EXPECT_TRUE(copy.starts_with("---\nname: git-flow\ngraduated_from: \"eng\"\ngraduated_at: \"")) << copy;
    EXPECT_TRUE(copy.ends_with("validated_lift: 0.123\n---\nUse branches.")) << copy;
    // Graduation copies the skill; the agent keeps its own file.
    EXPECT_TRUE(fs::exists(source / "git-flow.md"));

    append_graduation_log(*record, home.path());
    // The second graduation replaces the global copy. The new source has no front matter, so a
    // block is created and a blank line set before the body.
    home.write("agents/eng/SKILLS/git-flow.md", "v2");
    auto again = graduate_to_global(candidate("git-flow"), source, global);
    ASSERT_TRUE(again);
    append_graduation_log(*again, home.path());
    EXPECT_TRUE(home.read("skills/git-flow.md").ends_with("---\n\nv2"));

    const auto log = home.read("graduation_log.jsonl");
    const auto first_line = log.substr(0, log.find('\n'));
    // Compared as raw text, so the order of the keys, the unrounded lift and the time format are
    // all fixed by this line.
    EXPECT_EQ(first_line, R"({"skill_name":"git-flow","source_agent":"eng","graduated_at":")" +
                              core::to_rfc3339(record->graduated_at, core::SecondsFormat::AutoSi, true) +
                              R"(","lift":0.12345,"load_count":7})");
    const auto loaded = load_graduation_log(home.path());
    ASSERT_EQ(loaded.size(), 2u);
    // Equality covers the time too, so the logged text must keep the full precision of
    // graduated_at.
    EXPECT_EQ(loaded[0], *record);
    EXPECT_EQ(loaded[1], *again);
}

TEST_F(GraduateToGlobal, RefusesNamesAndSourcesOutsideTheSkillsDirectory) {
    home.write("secret.md", "api_key=1");
    home.write("agents/eng/SKILLS/ok.md", "ok");
    // The link lies inside the skills directory and has an acceptable name, but its target lies
    // outside. Only a check on the resolved path can catch it.
    fs::create_symlink(home / "secret.md", source / "linked.md");
    struct Case {
        std::string name;
        std::string error_start;
    };
    // From the source directory the first name leads to secret.md, which exists, so the refusal
    // comes from the name and not from a missing file. The last two names are acceptable and fail
    // later, when the file is read.
    const Case cases[] = {
        {"../../../secret", "Invalid skill name"},
        {"sub/ok", "Invalid skill name"},
        {"..", "Invalid skill name"},
        {"", "Invalid skill name"},
        {"a\nb", "Invalid skill name"},
        {"linked", "Failed to read skill " + (source / "linked.md").string() + ": the skill file resolves outside"},
        {"missing", "Failed to read skill " + (source / "missing.md").string() + ": No such file or directory"},
    };
    for (const auto& c : cases) {
        const auto got = graduate_to_global(candidate(c.name), source, global);
        ASSERT_FALSE(got) << c.name;
        EXPECT_TRUE(got.error().starts_with(c.error_start)) << got.error();
    }
    EXPECT_FALSE(fs::exists(global / "linked.md"));
    EXPECT_FALSE(fs::exists(home / "secret.md.md"));
}

TEST_F(GraduateToGlobal, AKilledGraduationLeavesTheOldCopyWhole) {
    home.write("skills/big.md", "old copy\n");
    // Far larger than the limit of 4096 bytes set in the child, so the write cannot finish.
    home.write("agents/eng/SKILLS/big.md", std::string(200'000, 'x'));
    // The limit and the signal must hit only a child process. The child leaves through _exit,
    // which runs no destructors, so its copy of the fixture does not clean up the directory the
    // parent still uses.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The write of the new copy passes the file size limit partway: the kernel ends the
        // process there, as a kill in the middle of the copy would.
        rlimit limit{4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        (void)graduate_to_global(candidate("big"), source, global);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child that got through the graduation would exit with 0 and fail here, so the test cannot
    // pass without a real interruption.
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
    // This holds only if the new text is not written over the live file in place.
    EXPECT_EQ(home.read("skills/big.md"), "old copy\n");
}

TEST(GraduationLog, SkipsIncompleteRepeatedAndBrokenLines) {
    test::TempHome home;
    // A missing log reads as an empty one.
    EXPECT_TRUE(load_graduation_log(home.path()).empty());
    // The first line is kept despite its key order, extra key, whole-number lift and carriage
    // return. Then come a line without load_count, an empty one, one that is not JSON and one that
    // repeats skill_name, all skipped. The last is kept although no newline ends it.
    home.write("graduation_log.jsonl",
               "{\"load_count\":3,\"lift\":1,\"graduated_at\":\"2026-01-02T03:04:05Z\",\"source_agent\":\"a\","
               "\"skill_name\":\"s\",\"extra\":true}\r\n"
               "{\"skill_name\":\"s\",\"source_agent\":\"a\",\"graduated_at\":\"2026-01-02T03:04:05Z\",\"lift\":1}\n"
               "\n"
               "not json\n"
               "{\"skill_name\":\"s\",\"skill_name\":\"t\",\"source_agent\":\"a\",\"graduated_at\":\"2026-01-02T03:04:05Z\","
               "\"lift\":1,\"load_count\":3}\n"
               "{\"skill_name\":\"u\",\"source_agent\":\"b\",\"graduated_at\":\"2026-01-02T03:04:05Z\",\"lift\":0.5,"
               "\"load_count\":4}");
    const auto records = load_graduation_log(home.path());
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].skill_name, "s");
    EXPECT_EQ(records[0].lift, 1.0);
    EXPECT_EQ(records[1].skill_name, "u");
    EXPECT_EQ(records[1].load_count, 4u);
}

}  // namespace
}  // namespace vellomar::gateway::skill_lifecycle
