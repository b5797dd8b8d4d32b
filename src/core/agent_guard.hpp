// Keeps agents from scaffolding agents of their own: agent-structure files may be written only
// inside <home>/agents/<name>/, and shell commands may not name a .claude/agents/ path. Keeps a
// turn from switching its own guard off: the settings files the program reads for an agent's turn
// are not written by a turn. Pure and lexical (no file-system look-ups); the file-guard hook
// command is its caller.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vellomar::core::agent_guard {

class GuardDecision {
public:
    enum class Outcome { Allow, AllowInAgentDir, Block };
    // What a block keeps: an agent scaffolded outside the home, or the settings that carry the guard.
    enum class Kept { AgentStructure, GuardSettings };

    static GuardDecision allow() { return GuardDecision(Outcome::Allow, {}, {}); }
    static GuardDecision allow_in_agent_dir() { return GuardDecision(Outcome::AllowInAgentDir, {}, {}); }
    static GuardDecision block(std::string file_name, std::string attempted_path, Kept kept = Kept::AgentStructure) {
        return GuardDecision(Outcome::Block, std::move(file_name), std::move(attempted_path), kept);
    }

    Outcome outcome() const { return outcome_; }
    bool blocks() const { return outcome_ == Outcome::Block; }
    const std::string& file_name() const { return file_name_; }
    const std::string& attempted_path() const { return attempted_path_; }
    Kept kept() const { return kept_; }

    // The refusal text for a block (three lines, no final line break); nothing when allowed.
    std::optional<std::string> block_message() const;

    friend bool operator==(const GuardDecision&, const GuardDecision&) = default;

private:
    GuardDecision(Outcome o, std::string f, std::string a, Kept k = Kept::AgentStructure)
        : outcome_(o), file_name_(std::move(f)), attempted_path_(std::move(a)), kept_(k) {}

    Outcome outcome_;
    std::string file_name_;
    std::string attempted_path_;
    Kept kept_;
};

// Resolves "." and ".." by text alone: /a/b/../c/./d gives /a/c/d, a/../../b gives b, /../etc
// gives /etc. A relative path stays relative.
std::filesystem::path lexical_normalize(const std::filesystem::path& path);

// A write of `path`: agent-structure files are allowed only two or more levels below
// <home>/agents (both sides normalised); everything else passes.
GuardDecision check_agent_file_write(std::string_view path, const std::filesystem::path& home);

// A write of a settings file the program reads for an agent's turn: an agent's own
// <home>/agents/<name>/.claude/settings.json or settings.local.json, or the user's own
// settings.json in one of `user_dirs` (both sides normalised). Blocked: with "disableAllHooks" in
// any of them the program would run the next turn without the guard. Everything else passes.
GuardDecision check_settings_write(std::string_view path, const std::filesystem::path& home,
                                   std::span<const std::filesystem::path> user_dirs);

// A shell command naming ".claude/agents/" or ".claude/settings" anywhere is blocked; the
// reported path is the word holding the first occurrence of the first of them found.
GuardDecision check_bash_command(std::string_view command);

}  // namespace vellomar::core::agent_guard
