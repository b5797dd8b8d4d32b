#include "cli/commands/hook_guard.hpp"

#include "core/agent_guard.hpp"
#include "core/utf8.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <expected>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <variant>
#include <vector>

#include <unistd.h>

namespace vellomar::cli::commands {

namespace {

namespace guard = core::agent_guard;

// A hook envelope is a few kilobytes; a write of more than this is not one to let through unread.
constexpr std::size_t HOOK_INPUT_LIMIT = std::size_t{64} << 20;

struct InputTooLarge {};

// All of standard input, or the system's reason it could not be read, or InputTooLarge past
// HOOK_INPUT_LIMIT (reading stops there).
std::expected<std::string, std::variant<std::string, InputTooLarge>> read_stdin() {
    std::string text;
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(std::string(std::strerror(errno)));
        }
        if (text.size() + static_cast<size_t>(n) > HOOK_INPUT_LIMIT) return std::unexpected(InputTooLarge{});
        text.append(buf, static_cast<size_t>(n));
    }
    if (!core::is_valid_utf8(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
    return text;
}

// The text member `key` of an object; nothing for a missing member, another type or a non-object.
std::optional<std::string> text_member(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

const nlohmann::json& member(const nlohmann::json& object, const char* key) {
    static const nlohmann::json none;
    if (!object.is_object()) return none;
    auto it = object.find(key);
    return it == object.end() ? none : *it;
}

// Where the program that runs the hook reads the user's own settings: CLAUDE_CONFIG_DIR, and
// $HOME/.claude (both, as either may be the one in force for another run).
std::vector<std::filesystem::path> user_settings_dirs() {
    std::vector<std::filesystem::path> dirs;
    if (const char* dir = std::getenv("CLAUDE_CONFIG_DIR"); dir != nullptr && *dir != '\0') dirs.emplace_back(dir);
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') dirs.push_back(std::filesystem::path(home) / ".claude");
    return dirs;
}

// A path as the file system resolves it (links in its folders followed), when that differs from
// its text: a settings file named through a linked folder is still that file.
std::optional<std::filesystem::path> resolved(const std::filesystem::path& path) {
    std::error_code ec;
    auto real = std::filesystem::weakly_canonical(path, ec);
    if (ec || real == path) return std::nullopt;
    return real;
}

// The settings files the guard lives by: refused by their text and by what they resolve to,
// against the home and the user's folders as given and as resolved.
guard::GuardDecision check_settings(const std::filesystem::path& path, const std::filesystem::path& home) {
    auto dirs = user_settings_dirs();
    const auto given_dirs = dirs.size();
    for (std::size_t i = 0; i < given_dirs; ++i)
        if (auto real = resolved(dirs[i])) dirs.push_back(std::move(*real));
    std::vector<std::filesystem::path> homes{home};
    if (auto real = resolved(home)) homes.push_back(std::move(*real));
    std::vector<std::filesystem::path> paths{path};
    if (auto real = resolved(path)) paths.push_back(std::move(*real));
    for (const auto& p : paths)
        for (const auto& h : homes)
            if (auto decision = guard::check_settings_write(p.native(), h, dirs); decision.blocks()) return decision;
    return guard::GuardDecision::allow();
}

}  // namespace

HookVerdict judge_hook_envelope(std::string_view envelope, const std::filesystem::path& home) {
    auto doc = nlohmann::json::parse(envelope, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded()) return {0, "vellomar hook agent-file-guard: invalid JSON envelope (ignoring)\n"};
    auto tool = text_member(doc, "tool_name").value_or("");
    auto decision = guard::GuardDecision::allow();
    const auto& input = member(doc, "tool_input");
    if (tool == "Bash") {
        if (auto command = text_member(input, "command")) decision = guard::check_bash_command(*command);
    } else if (tool == "Edit" || tool == "Write" || tool == "MultiEdit" || tool == "NotebookEdit") {
        auto path = text_member(input, tool == "NotebookEdit" ? "notebook_path" : "file_path");
        if (path) {
            // The program gives absolute paths; a relative one is the run's folder's.
            std::filesystem::path full(*path);
            if (full.is_relative())
                if (auto cwd = text_member(doc, "cwd")) full = std::filesystem::path(*cwd) / full;
            decision = check_settings(full, home);
            if (!decision.blocks()) decision = guard::check_agent_file_write(*path, home);
        }
    }
    if (auto message = decision.block_message()) return {2, *message + "\n"};
    return {};
}

int run_agent_file_guard(const std::filesystem::path& home) {
    auto input = read_stdin();
    HookVerdict verdict;
    if (!input && std::holds_alternative<InputTooLarge>(input.error()))
        verdict = {2, "Blocked: the tool call sent to vellomar hook agent-file-guard is larger than 64 MiB; the write is denied "
                      "unchecked.\n"};
    else if (!input)
        verdict.stderr_text = "vellomar hook agent-file-guard: stdin read error: " + std::get<std::string>(input.error()) + "\n";
    else verdict = judge_hook_envelope(*input, home);
    if (!verdict.stderr_text.empty()) std::fputs(verdict.stderr_text.c_str(), stderr);
    return verdict.exit_code;
}

}  // namespace vellomar::cli::commands
