/*
 * Finds the `claude` program by probing PATH and then fixed install places, and words the advice
 * that goes with the outcome. which_claude joins the two searches, with the PATH hit ahead of the
 * fixed one, and its result is what claude_choice_note expects. The searches run again on later
 * calls, so a program installed while the process runs can still be found; the shared state is a
 * once-only log guard and the flag that lets later calls skip the fixed places.
 */
#include "core/claude_locate.hpp"

#include "core/log.hpp"
#include "core/platform.hpp"
#include "core/subprocess.hpp"
#include "core/utf8.hpp"

#include <fmt/core.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include <sys/stat.h>
#include <unistd.h>

namespace vellomar::core {

namespace {

constexpr std::string_view CLAUDE_LOCATE_TARGET = "vellomar_core";

constexpr std::array<std::string_view, 2> SYSTEM_LOCATIONS = {"/opt/homebrew/bin/claude", "/usr/local/bin/claude"};
// The leading slash matters: these are appended to the home directory as text. Joined with the
// path operator `/` they would count as absolute and drop the home part.
constexpr std::array<std::string_view, 6> HOME_LOCATIONS = {
    "/.bun/bin/claude",   "/.volta/bin/claude", "/.npm-global/bin/claude",
    "/.claude/bin/claude", "/.local/bin/claude", "/.asdf/shims/claude",
};

// An entry exists when stat (following links) succeeds: dangling links and unreadable parents
// do not count, and whether it is executable is not tested.
bool entry_exists(const std::filesystem::path& p) {
    std::error_code ec;
    // The error_code overload reports a failed stat through `ec` instead of throwing, so an
    // unreadable place is passed over and the search goes on.
    return std::filesystem::exists(p, ec) && !ec;
}

std::string path_text(const std::filesystem::path& p) { return utf8_lossy(p.native()); }

// What `which claude` answers, without a child per call: the first entry of PATH holding an
// executable regular file named claude. An empty entry is the working directory.
std::vector<std::string> candidates_from_path() {
    // Holds at most one entry, since the loop stops at its first hit; it is a list so that
    // which_claude can append the fixed place.
    std::vector<std::string> found;
    const char* raw = std::getenv("PATH");
    if (raw == nullptr) return found;
    std::string_view rest = raw;
    while (true) {
        const std::size_t colon = rest.find(':');
        // With no colon left, `colon` is npos and substr gives the whole rest. "/a::/b" is tried
        // as /a, the working directory, then /b; a trailing colon also yields a last empty entry.
        std::string_view dir = rest.substr(0, colon);
        std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/claude";
        struct stat st{};
        // The regular-file test is needed beside X_OK, because a directory named claude that can
        // be searched passes access too.
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
            found.push_back(utf8_lossy(candidate));
            break;
        }
        if (colon == std::string_view::npos) break;
        rest = rest.substr(colon + 1);
    }
    return found;
}

// Gives ["/a/claude", "/b/claude"], or [] for an empty list. Quotes inside a path are not escaped,
// so this is text for the log and not for parsing.
std::string join_candidates(const std::vector<std::string>& list) {
    std::string out = "[";
    for (size_t i = 0; i < list.size(); ++i) {
        if (i) out += ", ";
        out += '"' + list[i] + '"';
    }
    return out + "]";
}

// Set once the outcome has been logged: the fixed places then matter only when PATH has none.
std::atomic<bool> g_claude_logged{false};

void log_resolved_claude_path_once(const std::optional<std::string>& path, const std::vector<std::string>& candidates) {
    static std::once_flag once;
    std::call_once(once, [&] {
        // Set on the first call even when nothing was found. which_claude's shortcut also asks for
        // a PATH hit, so a failed first search does not stop later ones.
        g_claude_logged.store(true);
        if (path)
            log::emit(log::Level::Info, CLAUDE_LOCATE_TARGET, "Resolved claude binary",
                      {{"path", *path}, {"candidates", join_candidates(candidates)}});
        else
            log::warn(CLAUDE_LOCATE_TARGET, "claude binary not found — checked PATH and HOME candidates");
    });
}

}  // namespace

std::optional<std::string> which_claude_in_home(const std::filesystem::path& home) {
    for (auto loc : SYSTEM_LOCATIONS)
        if (entry_exists(loc)) return std::string(loc);
    const std::string home_text = path_text(home);
    for (auto loc : HOME_LOCATIONS) {
        std::string p = home_text + std::string(loc);
        if (entry_exists(p)) return p;
    }
    std::error_code ec;
    // A missing .nvm directory sets `ec`, which skips the loop; a failed increment ends it the
    // same way, and the search falls through to the last place.
    std::filesystem::directory_iterator it(home / ".nvm" / "versions" / "node", ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        auto candidate = it->path() / "bin" / "claude";
        if (entry_exists(candidate)) return path_text(candidate);
    }
    if (auto ours = installed_claude_path(home); entry_exists(ours)) return path_text(ours);
    return std::nullopt;
}

std::filesystem::path installed_claude_path(const std::filesystem::path& home) {
    return home / ".local/share/vellomar/claude/node_modules/.bin/claude";
}

std::string claude_choice_note(const std::optional<std::string>& claude) {
    if (!claude)
        return "No claude program found (searched PATH, then the usual install places): agent turns fail until there "
               "is one. `make run` installs Claude Code into ~/.local/share/vellomar/claude; or install your own and "
               "put it on PATH.";
    // Matches because which_claude_in_home returns this same path through path_text; both sides
    // must be built alike for the comparison to hold.
    if (*claude == path_text(installed_claude_path(platform::home_dir())))
        return fmt::format(
            "claude: {} (installed by `make run` or `make install`; a claude of your own on PATH is used instead)", *claude);
    return fmt::format("claude: {} (the first found on PATH, then in the usual install places; put another first on "
                       "PATH to use it)",
                       *claude);
}

std::optional<std::string> which_claude() {
    auto candidates = candidates_from_path();
    // Every turn asks: once the log has named the candidates, a program on PATH is the answer
    // without a look at the fixed places (a walk of every installed node version).
    if (!candidates.empty() && g_claude_logged.load()) return candidates.front();
    // Added only when its text differs from the PATH hit, so the log does not name one path twice.
    // With /usr/bin/claude on PATH and /usr/local/bin/claude installed, both are logged and the
    // first is returned.
    if (auto fixed = which_claude_in_home(platform::home_dir()))
        if (std::find(candidates.begin(), candidates.end(), *fixed) == candidates.end())
            candidates.push_back(std::move(*fixed));
    std::optional<std::string> result;
    if (!candidates.empty()) result = candidates.front();
    log_resolved_claude_path_once(result, candidates);
    return result;
}

std::string typed_command(std::string_view name, const std::filesystem::path& path) {
    const char* raw = std::getenv("PATH");
    if (const auto first = find_on_path(name, raw ? raw : "")) {
        std::error_code ec;
        // Compares the files themselves, not their names, so a link on PATH that leads to `path`
        // earns the bare name. An error counts as a different file.
        if (std::filesystem::equivalent(*first, path, ec) && !ec) return std::string(name);
    }
    return path_text(path);
}

std::filesystem::path resolve_vellomar_bin() {
    if (const char* bin = std::getenv("VELLOMAR_BIN"); bin && *bin && is_valid_utf8(bin)) return bin;
    std::error_code ec;
    // Where there is no /proc the read fails, and the bare name below is left to be looked up by
    // whoever runs it.
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec && !self.empty()) return self;
    return "vellomar";
}

std::optional<std::string> root_permission_warning(unsigned effective_uid, const std::optional<std::string>& is_sandbox) {
    // An unset variable compares unequal to "1", and so does any other value: "true" still gets
    // the warning.
    if (effective_uid != 0 || is_sandbox == "1") return std::nullopt;
    return "Running as root without IS_SANDBOX=1: agent turns cannot skip permissions as root (claude refuses "
           "--dangerously-skip-permissions), so chat replies and the other routes that skip them fail. Run Vellomar as a "
           "normal user, or set IS_SANDBOX=1 where the machine is itself a sandbox.";
}

std::optional<std::string> root_permission_warning() {
    const char* value = std::getenv("IS_SANDBOX");
    // A null from getenv has to become nullopt here, since a std::string cannot be built from a
    // null pointer.
    return root_permission_warning(::geteuid(), value ? std::optional<std::string>(value) : std::nullopt);
}

}  // namespace vellomar::core
