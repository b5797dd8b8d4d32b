// Redaction profiles: named rule sets switched on by name in [redaction] profiles. Five are built
// in; any other name is <home>/redaction/profiles/<name>.toml. The manager gathers the rules of
// the listed profiles and the configured rules into the list the rule engine compiles.
#pragma once

#include "redaction/config.hpp"
#include "redaction/error.hpp"
#include "redaction/rules.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellomar::redaction {

struct ProfileMeta {
    std::string name;
    std::string description;
    std::string version;
};

struct Profile {
    ProfileMeta meta;
    std::vector<std::pair<std::string, redaction::RuleSpec>> rules;

    static std::expected<Profile, RedactionError> parse(std::string_view toml_text);
    static std::expected<Profile, RedactionError> from_path(const std::filesystem::path& path);
    // The rules with their ids set to their table keys.
    static std::vector<redaction::RuleSpec> into_specs(Profile profile);
};

// Name and TOML text of each built-in profile.
const std::vector<std::pair<std::string_view, std::string_view>>& builtin_profiles();
// None when no built-in profile has this (case-sensitive) name.
std::optional<std::expected<Profile, RedactionError>> load_builtin(std::string_view name);

// The rule list of the settings: each listed profile's rules in order (a built-in name wins over a
// file), then each configured rule, which displaces every gathered rule of its id. Names holding
// a path separator or ".." are never looked up as files: they are not found.
std::expected<std::vector<redaction::RuleSpec>, RedactionError> gather_specs(const redaction::RedactionConfig& config,
                                                                         const std::filesystem::path& profiles_dir);

}  // namespace vellomar::redaction
