#include "gateway/skill_lifecycle/vetting.hpp"

#include "core/env.hpp"
#include "core/log.hpp"
#include "core/subprocess.hpp"
#include "core/utf8.hpp"

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

namespace vellomar::gateway::skill_lifecycle {

namespace {

constexpr std::string_view VETTING_TARGET = "vellomar_gateway::evolution";

bool is_trusted_directory(const std::filesystem::path& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if ((st.st_mode & S_IWOTH) != 0) return false;
    return st.st_uid == ::geteuid() || st.st_uid == 0;
}

bool holds_vellomar_package(const std::filesystem::path& dir) {
    std::error_code ec;
    return std::filesystem::exists(dir / "vellomar", ec);
}

}  // namespace

std::vector<std::filesystem::path> python_path_candidates(const std::filesystem::path& base) {
    const auto parent = base.has_parent_path() ? base.parent_path() : base;
    const auto edition = std::string(VETTER_EDITION_PACKAGE);
    return {
        parent / "python",
        "/opt/vellomar",
        std::filesystem::path("/opt/homebrew/opt") / edition / "libexec/python",
        std::filesystem::path("/usr/local/opt") / edition / "libexec/python",
        base / ".vellomar" / "python",
    };
}

std::string find_python_path(const std::filesystem::path& base) {
    for (const auto& candidate : python_path_candidates(base)) {
        if (candidate.empty() || !holds_vellomar_package(candidate)) continue;
        if (!is_trusted_directory(candidate)) {
            log::debug(VETTING_TARGET, "Skipping vetter path {}: writable by others or owned by another user",
                       candidate.string());
            continue;
        }
        return core::utf8_lossy(candidate.string());
    }
    return core::env::text("PYTHONPATH").value_or("");
}

std::expected<nlohmann::json, std::string> vet_skill(const std::filesystem::path& home_dir, std::string_view skill_name,
                                                     std::string_view skill_text,
                                                     const std::optional<std::filesystem::path>& skills_dir,
                                                     const std::optional<std::filesystem::path>& quarantine_dir,
                                                     std::chrono::milliseconds time_limit) {
    const auto python_path = find_python_path(home_dir);
    auto command = core::command_for("python3");
    command.arg("-m").arg("vellomar.evolution.run").arg("vet").arg("--skill-name").arg(std::string(skill_name));
    if (skills_dir) command.arg("--skills-dir").arg(core::utf8_lossy(skills_dir->string()));
    if (quarantine_dir) command.arg("--quarantine-dir").arg(core::utf8_lossy(quarantine_dir->string()));

    const auto home = core::env::text("HOME");
    const auto profile = core::env::text("USERPROFILE");
    command.clear_env_except({});
    command.set_env("PATH", core::env::text("PATH").value_or(""));
    command.set_env("HOME", home.value_or(profile.value_or("")));
    command.set_env("USERPROFILE", profile.value_or(home.value_or("")));
    command.set_env("PYTHONPATH", python_path);
    command.input(std::string(skill_text));
    command.time_limit(time_limit);

    auto output = core::run_process(command);
    if (!output) return std::unexpected(fmt::format("Spawn: {}", output.error().detail()));
    if (output->status.timed_out) {
        return std::unexpected(fmt::format("Wait: the vetter did not finish within {} s and was killed",
                                           std::chrono::duration_cast<std::chrono::seconds>(time_limit).count()));
    }
    const auto text = core::utf8_lossy(output->stdout_text);
    log::info(VETTING_TARGET, "Skill vet for '{}' completed", skill_name);
    try {
        return nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(fmt::format("Parse: {}", e.what()));
    }
}

}  // namespace vellomar::gateway::skill_lifecycle
