/*
 * Walks a skills folder on disk and returns each skill as a name and its whole text, sorted by
 * name. A skill is either a Markdown file directly in the root or a SKILL.md inside a folder,
 * which then gives the name. Each test builds its tree in a temporary home, starts the log capture
 * after that where it needs one, and runs the scan once. Problems come out as warnings and not as
 * a failed call, so the tests check both the list and the log.
 */
#include "agent/skill_loader.hpp"

#include "agent/fixtures.hpp"
#include "core/log.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

namespace vellomar::agent {
namespace {

namespace fs = std::filesystem;

// Keeps the loader's order, so comparing with a literal list checks the sorting too.
std::vector<std::string> skill_names_of(const std::vector<SkillFile>& skills) {
    std::vector<std::string> out;
    for (const auto& s : skills) out.push_back(s.name);
    return out;
}

TEST(LoadSkills, MissingRootIsEmptyAndSilent) {
    test::TempHome home;
    log::Capture logs;
    EXPECT_TRUE(load_skills(home / "nope").empty());
    // A root that does not exist is a normal state, so it must not produce a warning.
    EXPECT_TRUE(logs.lines().empty());
}

TEST(LoadSkills, FindsFlatAndPackagedSkillsSortedByBytes) {
    test::TempHome home;
    home.write("skills/a.md", "A");
    home.write("skills/B.MD", "B");
    home.write("skills/notes.txt", "not a skill");
    home.write("skills/.hidden.md", "hidden");
    home.write("skills/.git/SKILL.md", "hidden dir");
    home.write("skills/deep/x.md", "flat below the root");
    home.write("skills/deep/skill.md", "packaged deep");
    home.write("skills/Review.md", "flat Review");
    home.write("skills/review/SKILL.md", "packaged review");

    const auto skills = load_skills(home / "skills");
    // Byte order puts capitals first: B (0x42), Review (0x52), a (0x61), deep (0x64). B.MD shows
    // that the extension's case is ignored. The file deep/x.md is left out because a flat skill
    // counts directly in the root, and names starting with a dot are passed over. Review and
    // review are one name, so the two sources merge into one entry.
    EXPECT_EQ(skills, (std::vector<SkillFile>{{"B", "B"},
                                              {"Review", "packaged review"},  // first spelling, later text
                                              {"a", "A"},
                                              {"deep", "packaged deep"}}));
}

TEST(LoadSkills, FlatNamesDifferingInCaseGiveOneSkill) {
    test::TempHome home;
    home.write("skills/Foo.md", "1");
    home.write("skills/foo.md", "2");
    const auto skills = load_skills(home / "skills");
    ASSERT_EQ(skills.size(), 1u);
    // Either spelling is accepted, so callers cannot rely on which of the two files gives the
    // name.
    EXPECT_TRUE(skills[0].name == "Foo" || skills[0].name == "foo");
}

TEST(LoadSkills, SkillMdInTheRootTakesTheRootsName) {
    test::TempHome home;
    home.write("agents/a/SKILLS/SKILL.md", "root skill");
    EXPECT_EQ(skill_names_of(load_skills(home / "agents/a/SKILLS")), std::vector<std::string>{"SKILLS"});
}

TEST(LoadSkills, StopsBelowDepthEight) {
    test::TempHome home;
    std::string eight = "skills";
    // Builds skills/d1/d2/.../d8. The root counts as depth 0, so d8 sits at depth 8, the last one
    // that is read, and d9 at depth 9 is pruned with all below it.
    for (int i = 1; i <= 8; ++i) eight += "/d" + std::to_string(i);
    home.write(eight + "/SKILL.md", "at depth 8");
    home.write(eight + "/d9/SKILL.md", "at depth 9");
    log::Capture logs;
    EXPECT_EQ(skill_names_of(load_skills(home / "skills")), std::vector<std::string>{"d8"});
    EXPECT_TRUE(logs.contains("skill scan: max depth reached, pruning subtree"));
    EXPECT_TRUE(logs.contains("/d8/d9 depth=9"));
}

// A symbolic link may lead anywhere; only what stays inside the skills tree is read.
TEST(LoadSkills, SymbolicLinksStayInsideTheTreeAndLoopsEnd) {
    test::TempHome home;
    home.write("config.toml", "secret = \"hunter2\"");
    home.write("outside/leak/SKILL.md", "outside text");
    home.write("skills/real/SKILL.md", "real");
    home.write("skills/shared.md", "shared");
    fs::create_directory_symlink(home / "outside/leak", home / "skills/leak");
    // The link has a .md name in the root, so judged by name alone it would be a flat skill and
    // its target's text would end up in the skill's content.
    fs::create_symlink(home / "config.toml", home / "skills/config.md");
    // A link to a folder inside the tree is a skill of its own, under the link's name. The text
    // real is therefore expected twice, and the loop check cannot simply refuse a folder it has
    // seen before.
    fs::create_directory_symlink(home / "skills/real", home / "skills/alias");
    fs::create_symlink(home / "skills/shared.md", home / "skills/linked.md");
    // This link leads back to the root and the next one to the folder that holds it. Both would
    // make the walk endless if they were followed.
    fs::create_directory_symlink(home / "skills", home / "skills/real/loop");
    fs::create_directory_symlink(home / "skills/real", home / "skills/real/again");
    fs::create_symlink("self", home / "skills/self");  // ELOOP

    log::Capture logs;
    const auto skills = load_skills(home / "skills");
    EXPECT_EQ(skills, (std::vector<SkillFile>{{"alias", "real"}, {"linked", "shared"}, {"real", "real"}, {"shared", "shared"}}));
    for (const auto& s : skills) EXPECT_EQ(s.content.find("hunter2"), std::string::npos);

    EXPECT_TRUE(logs.contains("skill scan: refusing to follow symlink outside skill root path=" + (home / "skills/leak").string()));
    EXPECT_TRUE(logs.contains("skill scan: refusing to follow symlink outside skill root path=" +
                              (home / "skills/config.md").string() + " resolved=" + (home / "config.toml").string()));
    EXPECT_TRUE(logs.contains("skill scan: refusing to follow symlink loop path=" + (home / "skills/real/loop").string()));
    EXPECT_TRUE(logs.contains("skill scan: refusing to follow symlink loop path=" + (home / "skills/real/again").string()));
    EXPECT_TRUE(logs.contains("skill scan: metadata failed path=" + (home / "skills/self").string()));
    // The loops must be caught at the link itself. If the depth limit were what ended them, the
    // same skill would first be walked through many nested paths.
    EXPECT_FALSE(logs.contains("max depth reached"));
}

// One bad skill between two good ones is named in a warning and passed over; the rest load.
TEST(LoadSkills, ABadSkillIsNamedAndSkippedAndTheScanGoesOn) {
    using test::make_link, test::write_file;
    // Each row has a label, a function that plants the bad entry b, and the expected warning, in
    // which {} stands for the root. The last field says whether b still loads, and rows that omit
    // it expect b to be skipped. The oversized text is (1 << 20) + 1 = 1048577 bytes, one past the
    // limit, so the row pins the exact boundary.
    std::vector<test::BadEntry> cases = {
        {"not UTF-8", [&](auto& r) { write_file(r / "b.md", "caf\xe9"); },
         "failed to read skill file path={}/b.md error=stream did not contain valid UTF-8"},
        {"too large", [&](auto& r) { write_file(r / "b/SKILL.md", std::string((1 << 20) + 1, 'x')); },
         "failed to read skill file path={}/b/SKILL.md error=file too large: 1048577 bytes, the limit is 1048576"},
        {"a dangling link", [](auto& r) { make_link(r / "gone.md", r / "b.md"); },
         "skill scan: metadata failed path={}/b.md error=No such file or directory"},
        {"a file name not UTF-8", [&](auto& r) { write_file(r / "b\xff.md", "B"); },
         "skill scan: non-UTF8 file name, skipping path={}/b\uFFFD.md"},
        // The scan keeps whole texts; front matter is read (and its faults reported) where it is used.
        {"bad front matter", [&](auto& r) { write_file(r / "b/SKILL.md", "---\nname: [unclosed\n---\nbody"); }, "", true},
    };
    // Permission bits do not stop a superuser, so this case is added where they really take
    // effect.
    if (test::permissions_bind()) {
        cases.push_back({"a directory without permission",
                         [&](auto& r) {
                             // The file has to be written first, because nothing can be created in
                             // the folder once its permissions are gone.
                             write_file(r / "b/SKILL.md", "B");
                             fs::permissions(r / "b", fs::perms::none);
                         },
                         "skill scan: read_dir failed dir={}/b error=Permission denied"});
    }
    for (const auto& c : cases) {
        test::TempHome home;
        const auto root = home / "skills";
        home.write("skills/a.md", "A");
        home.write("skills/c/SKILL.md", "C");
        c.make(root);
        log::Capture logs;
        // The good skills a and c sort on either side of b, so a scan that stopped at the bad
        // entry would be likely to lose one of them.
        const std::vector<std::string> want = c.loads ? std::vector<std::string>{"a", "b", "c"} : std::vector<std::string>{"a", "c"};
        EXPECT_EQ(names_of(load_skills(root)), want) << c.what;
        // An empty warning means that the log must stay wholly silent, not that the log goes
        // unchecked.
        if (c.warning.empty()) EXPECT_TRUE(logs.lines().empty()) << c.what;
        else EXPECT_TRUE(logs.contains("WARN vellomar_agent::skill_loader: " + c.warning_in(root))) << c.what;
        // Gives the permissions back while the home still exists, since an ordinary user could not
        // empty a locked folder. The checks above are EXPECTs and not ASSERTs, so a failed one
        // still reaches this line.
        test::unlock(root / "b");
    }
}

}  // namespace
}  // namespace vellomar::agent
