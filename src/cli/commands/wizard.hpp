// `vellomar wizard`: sets up an agent for a line of business from four answers: its definition,
// a persona written for that business, a starter skill, its MCP connection, the file-guard hook,
// and the questions and answers of a knowledge file in memory. A home without config.toml is
// onboarded with the defaults first, as a gateway start does.
#pragma once

#include "cli/command_result.hpp"
#include "cli/prompt.hpp"

#include <filesystem>
#include <span>
#include <string_view>

namespace vellomar::cli::commands {

// One row of the built-in lines of business.
struct Business {
    std::string_view label;
    std::string_view icon;
    std::string_view persona;     // SOUL.md; {0} is the display name as Markdown text
    std::string_view skill_file;  // the starter skill's file name in SKILLS/
    std::string_view skill;       // its text
};

std::span<const Business> businesses();

// The display name as Markdown text on one line: control characters and line separators become
// spaces, and "\" and "#" are escaped, so a name neither starts a heading nor breaks out of its
// line.
std::string markdown_text(std::string_view text);

// Asks the four questions through `prompt`, then writes what the answers call for into `home`.
// Nothing is written before the last answer: input that ends before a required answer fails with
// the prompt's error and leaves the home as it was.
CommandResult wizard(const std::filesystem::path& home, Prompt& prompt);
CommandResult wizard(const std::filesystem::path& home);

}  // namespace vellomar::cli::commands
