// The agent home the registry and dashboard benchmarks share: 200 agents, each with agent.toml,
// SOUL.md, IDENTITY.md, MEMORY.md, CONTRACT.toml and 20 skill files (16 flat, 4 packaged), plus
// 10 global skills, in a temporary directory removed afterwards.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

namespace bench_home {

namespace fs = std::filesystem;

// Builds a throwaway tree of agents and skills on disk for a benchmark to scan. Constructing
// `Home` writes the whole tree through `write`, with text from `agent_toml` and `skill_text`, and
// destroying it deletes the tree, so the object must outlive whatever reads the files. The
// contents depend only on these counts and the loop indexes, so two homes differ only in the name
// of their root directory.
constexpr int AGENTS = 200;
constexpr int SKILLS_PER_AGENT = 20;
constexpr int GLOBAL_SKILLS = 10;

// Parent directories come first because an ofstream does not create them. The temporary stream
// closes at the end of its statement, so the content is flushed before the return.
inline void write(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

inline std::string agent_toml(const std::string& name, bool main) {
    return "[agent]\nname = \"" + name + "\"\ndisplay_name = \"" + name + "\"\nrole = \"" + (main ? "main" : "worker") +
           "\"\nstatus = \"active\"\ntrigger = \"\"\nreports_to = \"\"\nicon = \"\"\n"
           "[model]\npreferred = \"p\"\nfallback = \"f\"\naccount_pool = []\n"
           "[container]\ntimeout_ms = 1000\nmax_concurrent = 1\nreadonly_project = false\nadditional_mounts = []\n"
           "[heartbeat]\nenabled = false\ninterval_seconds = 60\nmax_concurrent_runs = 1\ncron = \"\"\n"
           "[budget]\nmonthly_limit_cents = 100\nwarn_threshold_percent = 80\nhard_stop = false\n"
           "[permissions]\ncan_create_agents = false\ncan_send_cross_agent = false\ncan_modify_own_skills = false\n"
           "can_modify_own_soul = false\ncan_schedule_tasks = false\nallowed_channels = [\"telegram\"]\n"
           "[evolution]\nskill_auto_activate = false\nskill_security_scan = true\n"
           "[proactive]\nenabled = true\nmax_turns = 8\n"
           "[channels.discord]\nbindings = [{ kind = \"channel\", id = \"1\", description = \"\" }]\n";
}

inline std::string skill_text(int i) {
    std::string body = "---\nname: skill" + std::to_string(i) + "\ndescription: does a thing\ntools: [Bash, Read]\n---\n";
    for (int line = 0; line < 40; ++line) body += "Step " + std::to_string(line) + ": follow the procedure carefully.\n";
    return body;
}

class Home {
public:
    Home() {
        std::string tmpl = (fs::temp_directory_path() / "vellomar-bench-XXXXXX").string();
        // mkdtemp replaces the six X's in place, hence the writable string instead of a path.
        if (!::mkdtemp(tmpl.data())) std::abort();
        root_ = tmpl;
        for (int g = 0; g < GLOBAL_SKILLS; ++g) write(root_ / "skills" / ("global" + std::to_string(g) + ".md"), skill_text(g));
        for (int a = 0; a < AGENTS; ++a) {
            const std::string name = "agent" + std::to_string(a);
            const auto dir = root_ / "agents" / name;
            // Only agent0 gets the role "main"; the other 199 are workers.
            write(dir / "agent.toml", agent_toml(name, a == 0));
            write(dir / "SOUL.md", std::string(2000, 's'));
            write(dir / "IDENTITY.md", std::string(500, 'i'));
            write(dir / "MEMORY.md", std::string(4000, 'm'));
            write(dir / "CONTRACT.toml", "[boundaries]\nmust_not = [\"leak secrets\"]\nmax_tool_calls_per_turn = 20\n");
            for (int s = 0; s < SKILLS_PER_AGENT; ++s) {
                // Index 15 gives SKILLS/skill15.md and index 16 gives SKILLS/pack16/SKILL.md,
                // whose front matter still says skill16.
                const auto file = s < 16 ? dir / "SKILLS" / ("skill" + std::to_string(s) + ".md")
                                         : dir / "SKILLS" / ("pack" + std::to_string(s)) / "SKILL.md";
                write(file, skill_text(s));
            }
        }
    }
    ~Home() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    // The global skills lie beside this directory, so a reader that wants them too starts from its
    // parent path.
    fs::path agents() const { return root_ / "agents"; }

private:
    fs::path root_;
};

}  // namespace bench_home
