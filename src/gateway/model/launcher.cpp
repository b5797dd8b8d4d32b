// The `claude` command of a turn: its argument vector, its environment and the system prompt's
// owner-only file.
#include "gateway/model/launcher.hpp"

#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"

#include <fmt/core.h>

#include <cerrno>
#include <cstring>

#include <unistd.h>

namespace vellomar::gateway::model {

namespace {

constexpr std::string_view LAUNCHER_TARGET = "vellomar_gateway::claude_runner";

}  // namespace

std::optional<PromptFile> PromptFile::create(const std::filesystem::path& dir, std::string_view text, std::string& error,
                                             Step* failed_at) {
    if (failed_at) *failed_at = Step::Create;
    std::error_code ec;
    auto base = dir.empty() ? std::filesystem::temp_directory_path(ec) : dir;
    if (ec) {
        error = ec.message();
        return std::nullopt;
    }
    // mkstemp creates the file 0600 and exclusively, before any byte is written: nobody else can
    // read or swap it. It lives for one run, so it is not synced to disk.
    std::string name = (base / "vellomar-prompt-XXXXXX").string();
    const int fd = ::mkstemp(name.data());
    if (fd < 0) {
        error = std::strerror(errno);
        return std::nullopt;
    }
    PromptFile file{std::filesystem::path(name)};
    if (failed_at) *failed_at = Step::Write;
    if (const int err = core::write_all(fd, text); err != 0) {
        error = std::strerror(err);
        ::close(fd);
        return std::nullopt;
    }
    if (::close(fd) != 0) {
        error = std::strerror(errno);
        return std::nullopt;
    }
    return file;
}

PromptFile::PromptFile(PromptFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}

PromptFile::~PromptFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
}

std::expected<PreparedCommand, std::string> prepare_claude_cmd(
    const std::string& claude_path, std::string_view prompt, std::string_view model, std::string_view system_prompt,
    const std::optional<core::CapabilitiesConfig>& caps, const std::optional<std::filesystem::path>& work_dir,
    const TurnContext& ctx, const std::filesystem::path& temp_dir) {
    PreparedCommand out{core::async_command_for(claude_path), std::nullopt};
    auto& c = out.command;
    if (work_dir) c.cwd = *work_dir;
    if (ctx.bare_mode) c.arg("--bare");
    for (std::string_view a : {"-p", "--model"}) c.arg(std::string(a));
    c.arg(std::string(model));
    for (std::string_view a : {"--output-format", "stream-json", "--verbose", "--permission-mode", "auto", "--allowedTools"})
        c.arg(std::string(a));
    c.arg(std::string(ALLOWED_TOOLS));
    c.arg("--max-turns").arg("50");
    const auto capabilities = caps.value_or(core::CapabilitiesConfig{});
    if (auto denied = capabilities.disallowed_tools(); !denied.empty()) {
        std::string joined;
        for (const auto& tool : denied) joined += (joined.empty() ? "" : ",") + tool;
        c.arg("--disallowedTools").arg(std::move(joined));
    }
    if (capabilities.browser_via_bash) c.set_env("VELLOMAR_BROWSER_VIA_BASH", "1");
    if (!system_prompt.empty()) {
        std::string error;
        if (auto file = PromptFile::create(temp_dir, system_prompt, error)) out.prompt_file.emplace(std::move(*file));
        // Never inline: `ps` would show the system prompt to every user of the machine.
        if (!out.prompt_file) return std::unexpected(fmt::format("system prompt file: {}", error));
        c.arg("--system-prompt-file").arg(core::utf8_lossy(out.prompt_file->path().string()));
    }
    // The prompt is chat text: on standard input it can never be read as an option.
    c.input(std::string(prompt));
    c.remove_env("CLAUDECODE");
    if (ctx.delegation_env) {
        for (const auto& [name, value] : *ctx.delegation_env) c.set_env(name, value);
    } else {
        log::debug(LAUNCHER_TARGET, "No DELEGATION_ENV task-local — delegation depth tracking inactive");
    }
    if (ctx.reply_channel) c.set_env("VELLOMAR_REPLY_CHANNEL", *ctx.reply_channel);
    if (ctx.turn_id) c.set_env("VELLOMAR_TURN_ID", *ctx.turn_id);
    if (ctx.session_id) c.set_env("VELLOMAR_SESSION_ID", *ctx.session_id);
    return out;
}

}  // namespace vellomar::gateway::model
