#include "cli/home.hpp"

#include "core/agent_config/toml_tree.hpp"
#include "core/fs.hpp"
#include "core/platform.hpp"
#include "core/record_io.hpp"
#include "core/utf8.hpp"

#include <fmt/core.h>

#include <cstdio>
#include <cstdlib>

namespace vellomar::cli {

std::filesystem::path vellomar_home() {
    auto home = find_vellomar_home();
    if (!home) {
        fmt::print(stderr, "{}\n", home.error());
        std::exit(1);
    }
    return std::move(*home);
}

core::Result<void> create_home(const std::filesystem::path& home) { return core::create_dirs(home, 0700); }

namespace {

// The part of config.toml start-up reads; every other key belongs to other readers.
struct GeneralSection {
    std::optional<std::string> log_level;
};

struct StartupConfig {
    GeneralSection general;
};

}  // namespace
}  // namespace vellomar::cli

namespace vellomar::core::record {

template <>
struct Schema<cli::GeneralSection> {
    static constexpr std::string_view name = "GeneralSection";
    static constexpr FieldInfo fields[] = {opt<&cli::GeneralSection::log_level>("log_level")};
};

template <>
struct Schema<cli::StartupConfig> {
    static constexpr std::string_view name = "StartupConfig";
    static constexpr FieldInfo fields[] = {opt<&cli::StartupConfig::general>("general")};
};

}  // namespace vellomar::core::record

namespace vellomar::cli {

std::optional<std::string> read_config_log_level() {
    auto text = core::read_file(vellomar_home() / "config.toml");
    if (!text) return std::nullopt;
    auto doc = core::toml_tree::parse(*text);
    if (!doc) return std::nullopt;
    auto config = core::record::read<StartupConfig>(*doc);
    if (!config) return std::nullopt;
    return std::move(config->general.log_level);
}

}  // namespace vellomar::cli
