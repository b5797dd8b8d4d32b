// The `claude` command of a turn: its argument vector, its environment and the system prompt's
// owner-only file.
#pragma once

#include "core/agent_config/capabilities_config.hpp"
#include "core/subprocess.hpp"
#include "gateway/model/turn_context.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vellomar::gateway::model {

inline constexpr std::string_view ALLOWED_TOOLS = "mcp__vellomar__*,WebSearch,WebFetch,Read,Write,Edit,Glob,Grep,Bash,TodoWrite";

// The system prompt in an owner-only file that lives as long as this owner.
class PromptFile {
public:
    enum class Step { Create, Write };
    // On failure `error` says why and `failed_at` (when given) whether the file could not be made
    // or could not be written; a file that was made is removed again.
    static std::optional<PromptFile> create(const std::filesystem::path& dir, std::string_view text, std::string& error,
                                            Step* failed_at = nullptr);
    PromptFile(PromptFile&& other) noexcept;
    PromptFile& operator=(PromptFile&&) = delete;
    ~PromptFile();
    const std::filesystem::path& path() const { return path_; }

private:
    explicit PromptFile(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

struct PreparedCommand {
    core::Command command;
    std::optional<PromptFile> prompt_file;  // keep until the child has exited
};

// The prompt goes to the child's standard input, never into the argument vector, so no prompt
// can be read as an option. `temp_dir` empty: the system's temporary directory. Fails when the
// system prompt's file cannot be made: the prompt is never put inline, where `ps` shows it.
std::expected<PreparedCommand, std::string> prepare_claude_cmd(
    const std::string& claude_path, std::string_view prompt, std::string_view model, std::string_view system_prompt,
    const std::optional<core::CapabilitiesConfig>& caps, const std::optional<std::filesystem::path>& work_dir,
    const TurnContext& ctx, const std::filesystem::path& temp_dir = {});

}  // namespace vellomar::gateway::model
