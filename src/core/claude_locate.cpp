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

constexpr std::string_view CLAUDE_LOCATE_TARGET = "vellomar::core";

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

// Trims Unicode White_Space at both ends of a decoded line.
std::string_view trim_unicode_space(std::string_view s) {
    auto space_len_at_front = [](std::string_view t) -> size_t {
        auto b = [&](size_t i) { return static_cast<unsigned char>(t[i]); };
        if (t.empty()) return 0;
        if ((b(0) >= 0x09 && b(0) <= 0x0D) || b(0) == 0x20) return 1;
        if (t.size() >= 2 && b(0) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
        if (t.size() >= 3 && b(0) == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
        if (t.size() >= 3 && b(0) == 0xE2 && b(1) == 0x80 &&
            ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
            return 3;  // U+2000-200A, U+2028, U+2029, U+202F
        if (t.size() >= 3 && b(0) == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
        if (t.size() >= 3 && b(0) == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
        return 0;
    };
    while (size_t n = space_len_at_front(s)) s.remove_prefix(n);
    for (;;) {
        size_t cut = 0;
        for (size_t n : {1, 2, 3}) {
            if (s.size() >= n && space_len_at_front(s.substr(s.size() - n)) == n) {
                cut = n;
                break;
            }
        }
        if (cut == 0) break;
        s.remove_suffix(cut);
    }
    return s;
}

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
        line = trim_unicode_space(line);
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
