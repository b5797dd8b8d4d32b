#include "core/claude_locate.hpp"

#include "core/log.hpp"
#include "core/platform.hpp"
#include "core/subprocess.hpp"
#include "core/utf8.hpp"

#include <array>
#include <cstdlib>
#include <mutex>
#include <string_view>

namespace vellomar::core {

namespace {

constexpr std::string_view CLAUDE_LOCATE_TARGET = "vellomar_core";

// `which` is a local lookup; anything slower than this is a hung system, not a slow search.
constexpr std::chrono::milliseconds WHICH_TIME_LIMIT{5000};

constexpr std::array<std::string_view, 2> SYSTEM_LOCATIONS = {"/opt/homebrew/bin/claude", "/usr/local/bin/claude"};
constexpr std::array<std::string_view, 6> HOME_LOCATIONS = {
    "/.bun/bin/claude",   "/.volta/bin/claude", "/.npm-global/bin/claude",
    "/.claude/bin/claude", "/.local/bin/claude", "/.asdf/shims/claude",
};

// An entry exists when stat (following links) succeeds: dangling links and unreadable parents
// do not count, and whether it is executable is not tested.
bool entry_exists(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::exists(p, ec) && !ec;
}

std::string path_text(const std::filesystem::path& p) { return utf8_lossy(p.native()); }

std::vector<std::string> candidates_from_which() {
    auto cmd = command_for("which");
    cmd.arg("claude").time_limit(WHICH_TIME_LIMIT);
    cmd.stderr_mode = Command::Output::Discard;
    auto out = run_process(cmd);
    std::vector<std::string> found;
    if (!out || !out->status.success()) return found;
    std::string text = utf8_lossy(out->stdout_text);
    std::string_view rest = text;
    while (!rest.empty()) {
        size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        line = utf8::trim(line);
        if (!line.empty() && entry_exists(std::filesystem::path(line))) found.emplace_back(line);
    }
    return found;
}

std::string join_candidates(const std::vector<std::string>& list) {
    std::string out = "[";
    for (size_t i = 0; i < list.size(); ++i) {
        if (i) out += ", ";
        out += '"' + list[i] + '"';
    }
    return out + "]";
}

void log_resolved_claude_path_once(const std::optional<std::string>& path, const std::vector<std::string>& candidates) {
    static std::once_flag once;
    std::call_once(once, [&] {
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
    std::filesystem::directory_iterator it(home / ".nvm" / "versions" / "node", ec);
    if (ec) return std::nullopt;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        auto candidate = it->path() / "bin" / "claude";
        if (entry_exists(candidate)) return path_text(candidate);
    }
    return std::nullopt;
}

std::optional<std::string> which_claude() {
    auto candidates = candidates_from_which();
    if (auto fixed = which_claude_in_home(platform::home_dir()))
        if (std::find(candidates.begin(), candidates.end(), *fixed) == candidates.end())
            candidates.push_back(std::move(*fixed));
    std::optional<std::string> result;
    if (!candidates.empty()) result = candidates.front();
    log_resolved_claude_path_once(result, candidates);
    return result;
}

std::filesystem::path resolve_vellomar_bin() {
    if (const char* bin = std::getenv("VELLOMAR_BIN"); bin && *bin && is_valid_utf8(bin)) return bin;
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec && !self.empty()) return self;
    return "vellomar";
}

}  // namespace vellomar::core
