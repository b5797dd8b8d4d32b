// Vetting a candidate skill with the outside Python vetter (`python3 -m vellomar.evolution.run
// vet`): the skill text goes in on standard input, one JSON verdict comes back. The dashboard's
// skill vetting uses it and falls back to the native scanner on any failure text.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::gateway::skill_lifecycle {

// A vetter that has not answered by then is killed with its process group.
inline constexpr std::chrono::seconds VET_TIME_LIMIT{60};

// The installed package that ships the vetter beside the extended edition.
inline constexpr std::string_view VETTER_EDITION_PACKAGE = "vellomar-pro";

// The places that may hold the `vellomar` Python package, in the order they are tried.
std::vector<std::filesystem::path> python_path_candidates(const std::filesystem::path& base);

// The first candidate holding a `vellomar` entry, else $PYTHONPATH, else empty. A candidate that
// anyone may write to, or that belongs to a user other than this process's user or root, is
// passed over: whoever controls it would choose the code the vetter runs.
std::string find_python_path(const std::filesystem::path& base);

// The vetter's standard output parsed as JSON, or "Spawn: …", "Wait: …", "Parse: …". The child
// sees only PATH, HOME, USERPROFILE and PYTHONPATH.
std::expected<nlohmann::json, std::string> vet_skill(const std::filesystem::path& home_dir, std::string_view skill_name,
                                                     std::string_view skill_text,
                                                     const std::optional<std::filesystem::path>& skills_dir = std::nullopt,
                                                     const std::optional<std::filesystem::path>& quarantine_dir = std::nullopt,
                                                     std::chrono::milliseconds time_limit = VET_TIME_LIMIT);

// The report of the fixed native table, for when the outside vetter cannot answer: `findings`
// (category, description, pattern, severity; the odd-backtick finding has no pattern),
// `passed` (no high or critical finding), `score` (100 less 25 per critical, 15 per high, 5
// per medium, never below 0) and `scanner` "native". Matching ignores letter case.
nlohmann::json vet_skill_native(std::string_view skill_text);

}  // namespace vellomar::gateway::skill_lifecycle
