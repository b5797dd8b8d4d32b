/*
 * Runs the agent registry's scan over directory trees written under a temporary home and judges it
 * by its lookups, its list of broken agents and its log lines. A registry answers nothing until it
 * is scanned; a scan then reads the agents directory and the skills directory beside it, and files
 * each agent under the name its agent.toml declares. A broken agent costs only itself, whereas an
 * agents directory that cannot be listed fails the scan and leaves the earlier agents in place.
 * Changes on disk show only after another scan. Pending agents are handed to the scan as a name
 * and the directory their files are staged in.
 */
#include "agent/agent_registry.hpp"

#include "agent/fixtures.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace vellomar::agent {
namespace {

using test::agent_toml;
using test::AgentSpec;

// Keeps the order it is given, so comparisons through it also check the order in which the
// registry holds skills.
std::vector<std::string> names_of(const std::vector<SkillFile>& skills) {
    std::vector<std::string> out;
    for (const auto& s : skills) out.push_back(s.name);
    return out;
}

// Sorts the names, so the tests do not depend on the order in which list() returns agents.
std::vector<std::string> names_of(const std::vector<const LoadedAgent*>& agents) {
    std::vector<std::string> out;
    for (const auto* a : agents) out.push_back(a->name());
    std::sort(out.begin(), out.end());
    return out;
}

// Several agents, each showing one rule of the scan.
class RegistryFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // One global skill in lower case and one with a capital: alpha's own deploy.md counterpart
        // replaces the first, while its review does not match the second.
        home.write("skills/deploy.md", "global deploy");
        home.write("skills/Review.md", "global Review");

        // max_turns = 0 is out of range on purpose; the load test expects it to come back as 8.
        home.write("agents/alpha/agent.toml", agent_toml({.name = "alpha", .role = "main",
                                                          .extra = "[proactive]\nmax_turns = 0\n"}));
        home.write("agents/alpha/SOUL.md", "I am alpha.\n\n");
        // An empty file and one holding a single space sit side by side, because the first counts
        // as absent and the second as content.
        home.write("agents/alpha/IDENTITY.md", "");
        home.write("agents/alpha/MEMORY.md", " ");
        // Skills come in two shapes: a file, named after its stem, and a directory holding
        // SKILL.md, named after the directory.
        home.write("agents/alpha/SKILLS/review.md", "alpha review");
        home.write("agents/alpha/SKILLS/deploy/SKILL.md", "alpha deploy");
        home.write("agents/alpha/CONTRACT.toml", "[boundaries]\nmust_not = [\"leak\"]\n");

        home.write("agents/beta/agent.toml", agent_toml({.name = "beta"}));
        home.write("agents/gamma-dir/agent.toml", agent_toml({.name = "gamma"}));
        // From here on come the entries a scan must pass over: an underscore directory, a
        // directory without agent.toml, a plain file and, last, TOML that breaks off in the
        // middle.
        home.write("agents/_template/agent.toml", agent_toml({.name = "template"}));
        home.write("agents/notes/readme.txt", "not an agent");
        home.write("agents/stray-file", "plain file");
        home.write("agents/broken/agent.toml", "[agent\nname = ");
    }

    test::TempHome home;
};

// scan() is not called, so the missing directory does not matter: building a registry reports no
// error, and the lookups give null or empty results.
TEST(AgentRegistry, FreshRegistryAnswersNothing) {
    AgentRegistry registry("/nonexistent/agents");
    EXPECT_EQ(registry.get("alpha"), nullptr);
    EXPECT_TRUE(registry.list().empty());
    EXPECT_EQ(registry.main_agent(), nullptr);
    EXPECT_TRUE(registry.global_skills().empty());
}

TEST_F(RegistryFixture, LoadsAgentsAndSkipsWhatIsNotOne) {
    test::InfoLogs info;
    // Has to exist before the scan, whose log lines it collects.
    log::Capture logs;
    AgentRegistry registry(home / "agents");
    ASSERT_TRUE(registry.scan());

    EXPECT_EQ(names_of(registry.list()), (std::vector<std::string>{"alpha", "beta", "gamma"}));
    EXPECT_TRUE(logs.contains("skipping underscore-prefixed directory dir=_template"));
    EXPECT_TRUE(logs.contains("skipping non-agent directory (no agent.toml) dir=notes"));
    // A plain file is passed over without a word, whereas a directory without agent.toml gets a
    // log line.
    EXPECT_FALSE(logs.contains("stray-file"));
    // The broken agent leaves two lines: an error from the parsing and a warning from the scan
    // that names the directory it skips.
    EXPECT_TRUE(logs.contains("ERROR vellomar_agent::registry: failed to parse agent.toml"));
    EXPECT_TRUE(logs.contains("WARN vellomar_agent::registry: failed to load agent, skipping dir=broken "
                              "error=toml deserialization error:"));
    EXPECT_TRUE(logs.contains("loaded global skills count=2"));
    EXPECT_TRUE(logs.contains("agent registry scan complete count=3 agents=[alpha, beta, gamma]"));

    const auto* alpha = registry.get("alpha");
    ASSERT_NE(alpha, nullptr);
    EXPECT_EQ(alpha->dir, home / "agents" / "alpha");
    EXPECT_EQ(alpha->soul, "I am alpha.\n\n");
    EXPECT_EQ(alpha->identity, std::nullopt);  // empty file
    EXPECT_EQ(alpha->memory, " ");             // white space is still content
    EXPECT_EQ(alpha->config.proactive.max_turns, 8u);  // sanitized
    EXPECT_EQ(alpha->contract.boundaries.must_not, std::vector<std::string>{"leak"});
    // Compares pointers: main_agent() hands out the same object as get(), not a copy.
    EXPECT_EQ(registry.main_agent(), alpha);
}

TEST_F(RegistryFixture, AgentSkillsOverrideGlobalOnesByExactName) {
    AgentRegistry registry(home / "agents");
    ASSERT_TRUE(registry.scan());
    // The order is by byte value, in which the capital R comes before the small d.
    EXPECT_EQ(names_of(registry.global_skills()), (std::vector<std::string>{"Review", "deploy"}));

    const auto* alpha = registry.get("alpha");
    ASSERT_NE(alpha, nullptr);
    // Global "deploy" gives way to alpha's own; "Review" differs from "review" in case and stays.
    EXPECT_EQ(alpha->skills, (std::vector<SkillFile>{{"Review", "global Review"},
                                                     {"deploy", "alpha deploy"},
                                                     {"review", "alpha review"}}));
    // beta has no SKILLS directory, so it gets the global skills unchanged.
    EXPECT_EQ(registry.get("beta")->skills, registry.global_skills());
}

TEST_F(RegistryFixture, KeysByDeclaredNameAndWarnsWhenTheDirectoryDiffers) {
    log::Capture logs;
    AgentRegistry registry(home / "agents");
    ASSERT_TRUE(registry.scan());
    // The directory name is no key, not even when it differs from the declared name.
    EXPECT_EQ(registry.get("gamma-dir"), nullptr);
    const auto* gamma = registry.get("gamma");
    ASSERT_NE(gamma, nullptr);
    EXPECT_EQ(gamma->dir_name(), "gamma-dir");
    EXPECT_TRUE(logs.contains("agent name differs from its directory name agent=gamma dir=gamma-dir"));
    EXPECT_FALSE(logs.contains("differs from its directory name agent=beta"));
    EXPECT_EQ(registry.get("GAMMA"), nullptr);  // case-sensitive
}

TEST_F(RegistryFixture, FailedListingKeepsPreviousAgentsButRefreshesGlobalSkills) {
    AgentRegistry registry(home / "agents");
    ASSERT_TRUE(registry.scan());
    // With the directory gone the listing fails, while skills/ beside it can still be read.
    std::filesystem::rename(home / "agents", home / "agents-moved");
    home.write("skills/extra.md", "x");

    auto second = registry.scan();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind(), Error::Kind::Agent);
    EXPECT_EQ(second.error().to_string(),
              fmt::format("agent error: failed to read agents directory {}: No such file or directory",
                          (home / "agents").string()));
    // The three agents are those of the first scan; the three skills are the two from the fixture
    // plus extra, so skills are refreshed even when the listing fails.
    EXPECT_EQ(registry.list().size(), 3u);
    EXPECT_EQ(registry.global_skills().size(), 3u);
}

TEST(AgentRegistry, SameDeclaredNameYieldsOneAgent) {
    test::TempHome home;
    home.write("agents/a/agent.toml", agent_toml({.name = "scout"}));
    home.write("agents/b/agent.toml", agent_toml({.name = "scout"}));
    AgentRegistry registry(home / "agents");
    ASSERT_TRUE(registry.scan());
    ASSERT_EQ(registry.list().size(), 1u);
    // Either directory may win, since the order of a directory listing is not specified. Only the
    // single entry is promised.
    const auto dir = registry.get("scout")->dir_name();
    EXPECT_TRUE(dir == "a" || dir == "b") << dir;
}

// An agent on its way into the directory is read from where its files are and listed as if it
// were in place, with the global skills like any other; one already there under that name wins.
TEST(AgentRegistry, APendingAgentIsListedUnderItsPlace) {
    test::TempHome home;
    home.write("skills/deploy.md", "global deploy");
    home.write("agents/kept/agent.toml", agent_toml({.name = "kept"}));
    // The staging lies inside the agents directory itself, and the agent must still appear only
    // once, under its final place.
    home.write("agents/.new-1/agent.toml", agent_toml({.name = "nimo", .role = "main"}));
    home.write("agents/.new-1/SOUL.md", "I am nimo.");
    home.write("elsewhere/agent.toml", agent_toml({.name = "other"}));
    AgentRegistry registry(home / "agents");
    // kept is pending too, but agents/kept already holds an agent, so the files in elsewhere are
    // not used and the name "other" does not turn up.
    ASSERT_TRUE(registry.scan({{"nimo", home / "agents/.new-1"}, {"kept", home / "elsewhere"}}));
    EXPECT_EQ(names_of(registry.list()), (std::vector<std::string>{"kept", "nimo"}));
    const auto* nimo = registry.get("nimo");
    ASSERT_NE(nimo, nullptr);
    // The directory reported is the one the agent is going to have, although agents/nimo does not
    // exist yet.
    EXPECT_EQ(nimo->dir, home / "agents/nimo");
    EXPECT_EQ(nimo->soul, "I am nimo.");
    EXPECT_EQ(names_of(nimo->skills), std::vector<std::string>{"deploy"});
    EXPECT_EQ(registry.main_agent(), nimo);
    EXPECT_EQ(registry.get("kept")->dir, home / "agents/kept");
}

// A first run renames its staged agent into place while the start's scan runs; between the
// listing, which saw only the staging, and the reads is where a loaded machine once caught it,
// and the agent went missing ("agent.toml is missing") until the next start.
TEST(AgentRegistry, APendingAgentMovedIntoPlaceAfterTheListingIsReadFromItsPlace) {
    namespace fs = std::filesystem;
    test::TempHome home;
    home.write("agents/.nimo.new-1/agent.toml", agent_toml({.name = "nimo", .role = "main"}));
    home.write("agents/.nimo.new-1/SOUL.md", "I am nimo.");
    AgentRegistry registry(home / "agents");
    // Runs inside scan(), after the listing and before the agents are read. home is captured by
    // reference and declared before registry, so it outlives the callback.
    registry.set_after_listing([&] { fs::rename(home / "agents/.nimo.new-1", home / "agents/nimo"); });
    // The path passed here is valid when the call starts and gone by the time the files are read,
    // so the scan has to look in agents/nimo as well.
    ASSERT_TRUE(registry.scan({{"nimo", home / "agents/.nimo.new-1"}}));
    const auto* nimo = registry.get("nimo");
    ASSERT_NE(nimo, nullptr);
    EXPECT_EQ(nimo->dir, home / "agents/nimo");
    EXPECT_EQ(nimo->soul, "I am nimo.");
    // The agent was found at its new place, so the vanished staging must not be reported as
    // broken.
    EXPECT_TRUE(registry.broken().empty());
}

// Where a pending agent's directory stands when the scan reads it decides nothing on its own: one
// in place that has no agent.toml yet is no reason to pass over the staged files, and a staging
// that went without ever arriving leaves no agent and names no directory that is not there.
TEST(AgentRegistry, APendingAgentIsTakenFromItsStagingUntilItIsInPlace) {
    struct Case {
        const char* what;
        bool staged;  // the staging still holds the agent
        bool dir_in_place;  // agents/nimo is there, without agent.toml
        bool found;
        bool broken;
    };
    // A staging that is gone with nothing in place is not an error; only a directory that is
    // really there without agent.toml is listed as broken.
    const Case cases[] = {
        {"a directory in place before its files", true, true, true, false},
        {"a staging gone, nothing in place", false, false, false, false},
        {"a staging gone, a directory that is no agent", false, true, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempHome home;
        home.write("agents/kept/agent.toml", agent_toml({.name = "kept"}));
        if (c.staged) {
            home.write("agents/.nimo.new-1/agent.toml", agent_toml({.name = "nimo", .role = "main"}));
            home.write("agents/.nimo.new-1/SOUL.md", "I am nimo.");
        }
        // Creating a subdirectory makes agents/nimo exist with something in it but still without
        // agent.toml.
        if (c.dir_in_place) std::filesystem::create_directories(home / "agents/nimo/memory");
        AgentRegistry registry(home / "agents");
        ASSERT_TRUE(registry.scan({{"nimo", home / "agents/.nimo.new-1"}}));
        // kept is the control: whatever becomes of nimo, the other agents load.
        ASSERT_NE(registry.get("kept"), nullptr);
        const auto* nimo = registry.get("nimo");
        // Stops here on a mismatch, so the checks below can rely on nimo being set exactly when
        // the case expects it.
        ASSERT_EQ(nimo != nullptr, c.found);
        if (nimo) {
            EXPECT_EQ(nimo->dir, home / "agents/nimo");
            EXPECT_EQ(nimo->soul, "I am nimo.");
        }
        if (c.broken) {
            ASSERT_EQ(registry.broken().size(), 1u);
            // The report names the directory in place, not the staging path that was passed in.
            EXPECT_EQ(registry.broken()[0].dir, home / "agents/nimo");
            EXPECT_EQ(registry.broken()[0].reason, "agent.toml is missing");
        } else {
            EXPECT_TRUE(registry.broken().empty());
        }
    }
}

TEST(AgentRegistry, MainAgentFollowsRescan) {
    test::TempHome home;
    home.write("agents/one/agent.toml", agent_toml({.name = "one", .role = "main", .status = "paused"}));
    home.write("agents/two/agent.toml", agent_toml({.name = "two", .role = "main"}));
    AgentRegistry registry(home / "agents");
    ASSERT_TRUE(registry.scan());
    // Two agents declare the main role at this point. Which of them is chosen is left open; there
    // only has to be one.
    ASSERT_NE(registry.main_agent(), nullptr);

    // After this rewrite "one" is the only main agent left, and being paused does not rule it out.
    home.write("agents/two/agent.toml", agent_toml({.name = "two", .role = "worker"}));
    ASSERT_TRUE(registry.scan());
    for (int i = 0; i < 3; ++i) EXPECT_EQ(registry.main_agent()->name(), "one");  // paused still counts
}

TEST(AgentRegistry, UnreadableAgentTomlIsAnAgentError) {
    test::TempHome home;
    // A directory named agent.toml exists but cannot be read as a file. load_agent returns that
    // error to its caller, whereas a scan would log it and skip the agent.
    std::filesystem::create_directories(home / "agents" / "dirtoml" / "agent.toml");
    auto loaded = AgentRegistry::load_agent(home / "agents" / "dirtoml");
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().to_string(),
              fmt::format("agent error: failed to read {}: Is a directory", (home / "agents/dirtoml/agent.toml").string()));
}

// One broken agent between two good ones is named in a warning and passed over; the scan goes on.
// Before, a FIFO as agent.toml hung the scan for good and the silent cases left no trace.
TEST(AgentRegistry, ABrokenAgentIsNamedAndSkippedAndTheScanGoesOn) {
    namespace fs = std::filesystem;
    using test::make_fifo, test::make_link, test::write_file;
    const std::string toml_b = agent_toml({.name = "b"});
    // Each case breaks entry b in its own way and gives the warning to expect, with {} standing
    // for the agents directory. The oversized agent.toml is the declared text plus one '#' and
    // 1048576 more bytes, so it passes the limit by the length of the text plus one.
    std::vector<test::BadEntry> cases = {
        {"agent.toml not UTF-8", [&](auto& d) { write_file(d / "b/agent.toml", toml_b + "# \xff\n"); },
         "failed to load agent, skipping dir=b error=agent error: failed to read {}/b/agent.toml: stream did not contain valid UTF-8"},
        {"agent.toml too large", [&](auto& d) { write_file(d / "b/agent.toml", toml_b + "#" + std::string(1 << 20, 'x')); },
         "failed to read {}/b/agent.toml: file too large: " + std::to_string(toml_b.size() + 1 + (1 << 20)) +
             " bytes, the limit is 1048576"},
        {"agent.toml a FIFO", [](auto& d) { make_fifo(d / "b/agent.toml"); },
         "failed to read {}/b/agent.toml: not a regular file"},
        {"agent.toml a dangling link", [](auto& d) { make_link(d / "gone.toml", d / "b/agent.toml"); },
         "failed to read {}/b/agent.toml: No such file or directory"},
        {"agent.toml a link loop", [](auto& d) { make_link("agent.toml", d / "b/agent.toml"); },
         "failed to read {}/b/agent.toml: Too many levels of symbolic links"},
        {"agent directory a dangling link", [](auto& d) { make_link(d / "gone", d / "b"); },
         "unreadable entry in agents directory, skipping path={}/b error=No such file or directory"},
        {"directory name not UTF-8", [&](auto& d) { write_file(d / "b\xff/agent.toml", toml_b); },
         "agent directory name is not UTF-8, skipping path={}/b\uFFFD"},
        {"SOUL.md too large",
         [&](auto& d) {
             write_file(d / "b/agent.toml", toml_b);
             // One byte over the limit of 1048576. Only agent.toml is essential: an unreadable
             // SOUL.md is left out with a warning and b still loads, which is what the closing
             // true says.
             write_file(d / "b/SOUL.md", std::string((1 << 20) + 1, 's'));
         },
         "failed to read agent file, leaving it out path={}/b/SOUL.md error=file too large: 1048577 bytes, the limit is 1048576",
         true},
    };
    // Root can read past mode bits, so this case is added only where permissions have an effect.
    if (test::permissions_bind()) {
        cases.push_back({"directory without permission",
                         [&](auto& d) {
                             write_file(d / "b/agent.toml", toml_b);
                             // Comes after the write, since a directory without permissions would
                             // refuse the new file as well.
                             fs::permissions(d / "b", fs::perms::none);
                         },
                         "failed to read {}/b/agent.toml: Permission denied"});
    }
    for (const auto& c : cases) {
        test::TempHome home;
        const auto agents = home / "agents";
        home.write("agents/a/agent.toml", agent_toml({.name = "a"}));
        home.write("agents/c/agent.toml", agent_toml({.name = "c"}));
        // a and c are already in place, so each case checks that the agents on both sides of b
        // still load.
        c.make(agents);
        // A new capture for each case, so a warning from an earlier one cannot satisfy the check
        // below.
        log::Capture logs;
        AgentRegistry registry(agents);
        ASSERT_TRUE(registry.scan()) << c.what;
        const std::vector<std::string> want = c.loads ? std::vector<std::string>{"a", "b", "c"} : std::vector<std::string>{"a", "c"};
        EXPECT_EQ(names_of(registry.list()), want) << c.what;
        EXPECT_TRUE(logs.contains("WARN vellomar_agent::registry: ") && logs.contains(c.warning_in(agents))) << c.what;
        // Has to happen before home goes out of scope at the end of this round, as the contents of
        // a directory without permissions could not be removed.
        test::unlock(agents / "b");
    }
}

TEST(AgentRegistry, GlobalSkillsDirIsBesideTheAgentsDir) {
    EXPECT_EQ(AgentRegistry("/h/agents").global_skills_dir(), std::filesystem::path("/h/skills"));
    // The parent_path() of "/h/agents/" is "/h/agents", so taking the parent alone would give
    // /h/agents/skills; the trailing slash must make no difference.
    EXPECT_EQ(AgentRegistry("/h/agents/").global_skills_dir(), std::filesystem::path("/h/skills"));
    EXPECT_EQ(AgentRegistry("agents").global_skills_dir(), std::filesystem::path("skills"));
}

}  // namespace
}  // namespace vellomar::agent
