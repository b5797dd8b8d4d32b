/*
 * Decides whether a file write or a shell command may touch the files that define an agent or hold
 * its settings, and words the refusal. The two write checks work on path text alone: split cuts it
 * into components, normalize resolves "..", and the results are compared by leading components and
 * depth, so the files need not exist. The command check instead searches the raw command for known
 * fragments and reports the word around the match.
 */
#include "core/agent_guard.hpp"

#include "core/utf8.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace vellomar::core::agent_guard {

namespace {

constexpr std::array<std::string_view, 6> AGENT_STRUCTURE_FILES = {
    "SOUL.md", "CLAUDE.md", "MEMORY.md", ".mcp.json", "agent.toml", "CONTRACT.toml"};

constexpr std::string_view AGENTS_FRAGMENT = ".claude/agents/";
// Stops before the extension, so it matches settings.json and settings.local.json alike.
constexpr std::string_view SETTINGS_FRAGMENT = ".claude/settings";

// What the program reads from a project's `.claude` folder, and from the user's own.
constexpr std::array<std::string_view, 2> PROJECT_SETTINGS_FILES = {"settings.json", "settings.local.json"};
constexpr std::string_view USER_SETTINGS_FILE = "settings.json";

// A path as its root flag and plain components; "." and empty components (doubled or trailing
// slashes) are not components.
struct Components {
    bool root = false;
    // Views into the text given to split, which must outlive this record.
    std::vector<std::string_view> names;
};

// "/a//./b/" gives the root flag and the names a and b. A ".." is kept as a name here and left for
// normalize to resolve.
Components split(std::string_view path) {
    Components c;
    c.root = path.starts_with('/');
    while (!path.empty()) {
        auto slash = path.find('/');
        auto part = path.substr(0, slash);
        if (!part.empty() && part != ".") c.names.push_back(part);
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return c;
}

// A ".." with nothing before it is dropped: "/a/../../b" becomes "/b" and "../x" becomes "x".
Components normalize(std::string_view path) {
    Components in = split(path);
    Components out;
    out.root = in.root;
    for (auto name : in.names) {
        if (name == "..") {
            // ".." never lands in the result, so the last entry is always a plain name.
            if (!out.names.empty()) out.names.pop_back();
        } else {
            out.names.push_back(name);
        }
    }
    return out;
}

// No names give "/" with the root flag and an empty text without it.
std::string to_text(const Components& c) {
    std::string out = c.root ? "/" : "";
    for (size_t i = 0; i < c.names.size(); ++i) {
        if (i > 0) out += '/';
        out += c.names[i];
    }
    return out;
}

bool ends_word(char32_t c) {
    switch (c) {
        case '"': case '&': case '\'': case '(': case ')': case ';': case '`': case '|': return true;
        default: return utf8::is_white_space(c);
    }
}

// A word starts after "=" too, so NAME=path reports the path; going forwards "=" is kept.
bool starts_word(char32_t c) { return c == '=' || ends_word(c); }

}  // namespace

std::optional<std::string> GuardDecision::block_message() const {
    if (outcome_ != Outcome::Block) return std::nullopt;
    if (kept_ == Kept::GuardSettings)
        return "Blocked: refusing to write '" + file_name_ +
               "': the settings the agent's turns run with carry its file guard, and no turn changes them.\nAttempted path: " +
               attempted_path_ + "\nThe person who runs Vellomar edits these files by hand.";
    std::string msg = "Blocked: refusing to write agent-structure file '";
    msg += file_name_;
    msg += "' outside Vellomar home.\nAttempted path: ";
    msg += attempted_path_;
    msg += "\nAgents must be created via the `create_agent` MCP tool. Do not use Write/Edit to scaffold agents at "
           "arbitrary locations \u2014 the dashboard and registry only recognise agents under "
           "~/.vellomar/agents/<name>/.";
    return msg;
}

std::filesystem::path lexical_normalize(const std::filesystem::path& path) {
    return to_text(normalize(path.native()));
}

GuardDecision check_agent_file_write(std::string_view path, const std::filesystem::path& home) {
    auto given = split(path);
    // Judged on the path as written, before ".." is resolved: without a final plain name there is
    // no file name to compare.
    if (given.names.empty() || given.names.back() == "..") return GuardDecision::allow();
    auto file_name = given.names.back();
    bool guarded = false;
    for (auto name : AGENT_STRUCTURE_FILES) guarded = guarded || name == file_name;
    if (!guarded) return GuardDecision::allow();

    // Kept in a named string because the components of agents point into it; a temporary would
    // leave them dangling.
    const std::string agents_text = (home / "agents").native();
    auto target = normalize(path);
    auto agents = normalize(agents_text);
    // The file must lie at least one folder below agents. With agents at /h/agents,
    // /h/agents/bob/SOUL.md has 4 names, more than 2 + 1, and passes; /h/agents/SOUL.md has 3 and
    // is blocked. The size test must come before std::equal, which reads as many names from target
    // as agents has.
    bool inside = target.root == agents.root && target.names.size() > agents.names.size() + 1 &&
                  std::equal(agents.names.begin(), agents.names.end(), target.names.begin());
    if (inside) return GuardDecision::allow_in_agent_dir();
    return GuardDecision::block(std::string(file_name), to_text(target));
}

GuardDecision check_settings_write(std::string_view path, const std::filesystem::path& home,
                                   std::span<const std::filesystem::path> user_dirs) {
    // Resolved before the file name is taken, so "x/../settings.json" is judged as
    // "settings.json".
    auto target = normalize(path);
    if (target.names.empty()) return GuardDecision::allow();
    const auto file_name = target.names.back();
    auto blocked = [&] { return GuardDecision::block(std::string(file_name), to_text(target), GuardDecision::Kept::GuardSettings); };
    // <home>/agents/<name>/.claude/<file>
    const std::string agents_text = (home / "agents").native();
    const auto agents = normalize(agents_text);
    const auto depth = agents.names.size();
    const bool project_file = std::find(PROJECT_SETTINGS_FILES.begin(), PROJECT_SETTINGS_FILES.end(), file_name) != PROJECT_SETTINGS_FILES.end();
    if (project_file && target.root == agents.root && target.names.size() == depth + 3 && target.names[depth + 1] == ".claude" &&
        std::equal(agents.names.begin(), agents.names.end(), target.names.begin()))
        return blocked();
    // Outside the agents' own folders only settings.json is guarded; settings.local.json is
    // allowed from here on.
    if (file_name != USER_SETTINGS_FILE) return GuardDecision::allow();
    for (const auto& dir : user_dirs) {
        const auto user = normalize(dir.native());
        // Matches only a file directly in the folder: for /u/.claude, /u/.claude/settings.json is
        // blocked and /u/.claude/x/settings.json is not.
        if (user.root == target.root && user.names.size() + 1 == target.names.size() &&
            std::equal(user.names.begin(), user.names.end(), target.names.begin()))
            return blocked();
    }
    return GuardDecision::allow();
}

// The command is not parsed, so one that merely reads such a path is blocked too. The agents
// fragment is looked for first and decides the refusal when both occur.
GuardDecision check_bash_command(std::string_view command) {
    auto fragment = AGENTS_FRAGMENT;
    auto kept = GuardDecision::Kept::AgentStructure;
    auto at = command.find(AGENTS_FRAGMENT);
    if (at == std::string_view::npos) {
        fragment = SETTINGS_FRAGMENT;
        kept = GuardDecision::Kept::GuardSettings;
        at = command.find(SETTINGS_FRAGMENT);
    }
    if (at == std::string_view::npos) return GuardDecision::allow();

    size_t start = 0;
    // next moves pos past the character it decodes, so start ends up just after the last delimiter
    // before the match. In "cp x D=~/.claude/agents/a.md; ls" the word runs from "~" up to the
    // ";".
    for (size_t pos = 0; pos < at;) {
        if (starts_word(utf8::next(command, pos))) start = pos;
    }
    size_t end = command.size();
    for (size_t pos = at; pos < command.size();) {
        // Remembers where the character begins, so that the delimiter stays out of the reported
        // word; without a delimiter the word runs to the end of the command.
        size_t here = pos;
        if (ends_word(utf8::next(command, pos))) {
            end = here;
            break;
        }
    }
    // The refusal names the folder without its slash, ".claude/agents"; the settings fragment has
    // none to remove.
    if (fragment.ends_with('/')) fragment.remove_suffix(1);
    return GuardDecision::block(std::string(fragment), std::string(command.substr(start, end - start)), kept);
}

}  // namespace vellomar::core::agent_guard
