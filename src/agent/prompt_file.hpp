// A system prompt handed to `claude` in a file rather than on its command line, where `ps` would
// show it to every user of the machine: created owner-only and exclusively, removed when its
// owner goes. Its name carries the owning process's id ("vellomar-prompt-<pid>-XXXXXX"), so that
// what a killed process left (it could not remove its own) is told from a live one's and removed
// by the next gateway start, or by the child guard as the killed one's children go.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vellomar::agent {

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

    // The name's start for this process's files.
    static std::string prefix_of(long pid);

private:
    explicit PromptFile(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

// Removes the prompt files in `dir` (empty: the system's temporary folder) whose owning process
// is gone. Files of live processes, and names of any other form, stay.
void remove_dead_runs_prompt_files(const std::filesystem::path& dir = {});

}  // namespace vellomar::agent
