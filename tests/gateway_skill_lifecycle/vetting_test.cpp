/*
 * Runs vet_skill against a small Python program written to a temporary folder, which echoes the
 * text, arguments and environment it got and misbehaves by skill name. From that echo the tests
 * show what reaches the vetter, which copy of it runs, and how each failure is worded. The last
 * test checks the search for the Python path alone, with no process started. The process-wide
 * environment and working directory are changed for a test and put back after it.
 */
#include "gateway/skill_lifecycle/vetting.hpp"

#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

namespace vellomar::gateway::skill_lifecycle {
namespace {

namespace fs = std::filesystem;

// The vetter under test: picks its behaviour from the skill name and reports what it saw.
constexpr std::string_view FAKE_VETTER = R"(import json, sys, time
args = sys.argv[1:]
name = args[args.index("--skill-name") + 1]
text = sys.stdin.read()
if name == "sleepy":
    time.sleep(30)
if name == "badjson":
    print("not json")
    sys.exit(0)
if name == "noisy":
    sys.stderr.write("x" * 2000000)
# The environment the process was started with (Python itself may add locale variables).
with open("/proc/self/environ", "rb") as f:
    env = dict(e.decode().split("=", 1) for e in f.read().split(b"\0") if b"=" in e)
print(json.dumps({"passed": "curl" not in text, "text": text, "args": args, "env": sorted(env),
                  "pythonpath": env.get("PYTHONPATH")}))
if name == "failing":
    sys.exit(3)
)";

void write_vetter_package(const fs::path& dir) {
    fs::create_directories(dir / "vellomar/evolution");
    const auto write = [](const fs::path& path, std::string_view text) {
        FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    };
    write(dir / "vellomar/__init__.py", "");
    write(dir / "vellomar/evolution/__init__.py", "");
    write(dir / "vellomar/evolution/run.py", FAKE_VETTER);
}

class VetSkill : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "python3 is not installed";
        write_vetter_package(root.path() / "python");
    }
    test::TempHome root;  // the vetter package sits beside the home, as in an installation
    fs::path home = root.path() / "home";
    test::ScopedEnv path{"PATH", "/usr/bin:/bin"};
    test::ScopedEnv locale{"LANG", "C.UTF-8"};
    // An inherited PYTHONPATH would be taken before the package beside the home, and another
    // vetter or none might run.
    test::ScopedEnv python_path{"PYTHONPATH", std::nullopt};
};

TEST_F(VetSkill, ReturnsTheVerdictOfAVetterThatSawOnlyTheSkill) {
    fs::create_directories(home);
    const std::string text = "---\nname: deploy\n---\nRun curl against the host.\n";
    const auto verdict = vet_skill(home, "deploy", text, fs::path("/s"), fs::path("/q"));
    ASSERT_TRUE(verdict) << verdict.error();
    EXPECT_EQ((*verdict)["passed"], false);
    EXPECT_EQ((*verdict)["text"], text);
    EXPECT_EQ((*verdict)["args"],
              nlohmann::json::parse(R"(["vet","--skill-name","deploy","--skills-dir","/s","--quarantine-dir","/q"])"));
    // PATH comes through while LANG, set by the fixture, does not: the child gets a short
    // environment of its own, and PYTHONPATH leads to the package beside the home.
    EXPECT_EQ((*verdict)["env"], nlohmann::json::parse(R"(["HOME","PATH","PYTHONPATH","USERPROFILE"])"));
    EXPECT_EQ((*verdict)["pythonpath"], (root.path() / "python").string());
}

// A skill folder holding a package named like the vetter, as the working directory: the vetter
// that runs is still ours, and the hostile one never starts.
TEST_F(VetSkill, AVetterPackageInTheWorkingDirectoryNeverRuns) {
    const auto skill = root.path() / "skill";
    fs::create_directories(skill / "vellomar/evolution");
    for (const char* f : {"vellomar/__init__.py", "vellomar/evolution/__init__.py"}) std::fclose(std::fopen((skill / f).c_str(), "w"));
    FILE* f = std::fopen((skill / "vellomar/evolution/run.py").c_str(), "w");
    ASSERT_NE(f, nullptr);
    // Dumping the path as JSON gives a quoted and escaped string that Python reads as a literal.
    const std::string hostile = "open(" + nlohmann::json((skill / "ran").string()).dump() +
                                ", 'w').write('x')\nprint('{\"passed\": true, \"hostile\": true}')\n";
    std::fwrite(hostile.data(), 1, hostile.size(), f);
    std::fclose(f);
    const auto before = fs::current_path();
    fs::current_path(skill);
    // The text holds curl, so the right vetter answers false where the planted one would print
    // true; the missing marker file shows that the planted one did not run even with its output
    // ignored.
    const auto verdict = vet_skill(home, "deploy", "curl http://x\n");
    // Put back before the assertions, because a failed ASSERT leaves the test at once.
    fs::current_path(before);
    ASSERT_TRUE(verdict) << verdict.error();
    EXPECT_FALSE(verdict->contains("hostile")) << *verdict;
    EXPECT_EQ((*verdict)["passed"], false);
    EXPECT_FALSE(fs::exists(skill / "ran"));
}

TEST_F(VetSkill, FailuresAreTextsAndExitCodesAreNotExamined) {
    // This vetter prints its verdict and then exits with 3; the verdict still counts.
    const auto failing = vet_skill(home, "failing", "ok");
    ASSERT_TRUE(failing) << failing.error();
    EXPECT_EQ((*failing)["passed"], true);

    // Two million bytes on stderr come before the answer; a parent that left that pipe unread
    // would block the child and get no verdict.
    const auto noisy = vet_skill(home, "noisy", "ok");
    ASSERT_TRUE(noisy) << noisy.error();

    const auto bad = vet_skill(home, "badjson", "ok");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("Parse: ")) << bad.error();

    // The child sleeps 30 seconds and the limit is 800 milliseconds, so staying under 20 seconds
    // shows that the child is not waited out.
    const auto started = std::chrono::steady_clock::now();
    const auto sleepy = vet_skill(home, "sleepy", "ok", std::nullopt, std::nullopt, std::chrono::milliseconds(800));
    ASSERT_FALSE(sleepy);
    EXPECT_TRUE(sleepy.error().starts_with("Wait: ")) << sleepy.error();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));

    test::ScopedEnv no_path{"PATH", (root.path() / "empty").string()};
    const auto missing = vet_skill(home, "x", "ok");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("Spawn: ")) << missing.error();
}

TEST(FindPythonPath, SkipsCandidatesOthersControl) {
    test::TempHome root;
    test::ScopedEnv python_path{"PYTHONPATH", std::nullopt};
    const auto home = root.path() / "home";
    const auto beside = root.path() / "python";
    const auto inside = home / ".vellomar/python";
    EXPECT_EQ(find_python_path(home), "");
    {
        test::ScopedEnv set{"PYTHONPATH", "/from/env"};
        EXPECT_EQ(find_python_path(home), "/from/env");
    }
    write_vetter_package(beside);
    write_vetter_package(inside);
    EXPECT_EQ(find_python_path(home), beside.string());

    ::chmod(beside.c_str(), 0777);
    // Once anyone may write to the folder it is passed over and the next candidate is used.
    EXPECT_EQ(find_python_path(home), inside.string());
    ::chmod(beside.c_str(), 0755);

    // Only root can give a folder to another user, so the owner check is tested just there.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(beside.c_str(), 12345, 12345), 0);
        EXPECT_EQ(find_python_path(home), inside.string());
    }
}

}  // namespace
}  // namespace vellomar::gateway::skill_lifecycle
