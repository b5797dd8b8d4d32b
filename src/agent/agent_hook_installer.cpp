#include "agent/agent_hook_installer.hpp"

#include "core/async.hpp"
#include "core/blocking_pool.hpp"
#include "core/blocking_work.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <vector>

namespace vellomar::agent {

namespace {

constexpr std::string_view AGENT_HOOK_INSTALLER_TARGET = "vellomar_gateway::agent_hook_installer";

nlohmann::json hook_entry(const std::filesystem::path& bin) {
    return {{"_vellomar_hook", HOOK_MARKER},
            {"hooks", nlohmann::json::array({{{"type", "command"}, {"command", hook_command(hook_program(bin))}}})},
            {"matcher", HOOK_MATCHER}};
}

}  // namespace

std::filesystem::path hook_program(const std::filesystem::path& bin) {
    auto thin = bin.parent_path() / "vellomar-hook";
    if (!bin.has_parent_path() || ::access(thin.c_str(), X_OK) != 0) return bin;
    return thin;
}

std::string hook_command(const std::filesystem::path& bin) {
    const auto path = core::utf8_lossy(bin.string());
    if (path.find_first_of("\"\\$`") == std::string::npos) return "\"" + path + "\" hook agent-file-guard";
    std::string quoted = "'";
    for (char c : path) {
        if (c == '\'') quoted += "'\\''";
        else quoted += c;
    }
    return quoted + "' hook agent-file-guard";
}

bool merge_agent_file_guard_hook(nlohmann::json& settings, const std::filesystem::path& bin) {
    auto& hooks = settings["hooks"];
    if (!hooks.is_object()) hooks = nlohmann::json::object();
    auto& pre = hooks["PreToolUse"];
    if (!pre.is_array()) pre = nlohmann::json::array();
    auto entry = hook_entry(bin);
    for (auto& element : pre) {
        if (!element.is_object()) continue;
        auto marker = element.find("_vellomar_hook");
        if (marker == element.end() || !marker->is_string() || *marker != HOOK_MARKER) continue;
        if (element == entry) return false;
        element = std::move(entry);
        return true;
    }
    pre.push_back(std::move(entry));
    return true;
}

namespace {

// Writes the merged settings when they change; `sync` waits for the bytes to reach the disk.
// `wrote` says whether the file was replaced.
std::expected<void, std::string> install_hook(const std::filesystem::path& agent_dir, const std::filesystem::path& bin,
                                              bool sync, bool& wrote) {
    const auto dir = agent_dir / ".claude";
    const auto path = dir / "settings.json";
    nlohmann::json settings = nlohmann::json::object();
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
        auto text = core::read_file(path);
        if (!text || !core::is_valid_utf8(*text)) {
            // Replacing a file we could not read would throw away whatever the user had in it.
            log::emit(log::Level::Warn, AGENT_HOOK_INSTALLER_TARGET, "settings.json is unreadable — skipping hook install",
                      {{"path", path.string()}, {"error", text ? std::string("not valid UTF-8") : text.error().to_string()}});
            return {};
        }
        if (!core::utf8::trim(*text).empty()) {
            try {
                settings = nlohmann::json::parse(*text);
            } catch (const nlohmann::json::exception& e) {
                log::emit(log::Level::Warn, AGENT_HOOK_INSTALLER_TARGET, "settings.json has invalid JSON — skipping hook install",
                          {{"path", path.string()}, {"error", e.what()}});
                return {};
            }
            if (!settings.is_object()) {
                log::emit(log::Level::Warn, AGENT_HOOK_INSTALLER_TARGET, "settings.json is not a JSON object — refusing to overwrite",
                          {{"path", path.string()}});
                return {};
            }
        }
    }
    if (!merge_agent_file_guard_hook(settings, bin)) {
        log::emit(log::Level::Debug, AGENT_HOOK_INSTALLER_TARGET, "Hook already up to date", {{"path", path.string()}});
        return {};
    }
    if (auto made = core::create_dirs(dir); !made) return std::unexpected(made.error().to_string());
    // Sorted keys (nlohmann's object order), two-space indent, no final newline.
    core::AtomicWriteOptions options;
    options.fsync = sync;
    if (auto written = core::atomic_write(path, settings.dump(2, ' ', false, nlohmann::json::error_handler_t::replace), options);
        !written)
        return std::unexpected(written.error().to_string());
    wrote = true;
    log::emit(log::Level::Debug, AGENT_HOOK_INSTALLER_TARGET, "Installed agent-file-guard PreToolUse hook",
              {{"path", path.string()}, {"bin", bin.string()}});
    return {};
}

// The file and its directory entry, to the disk.
void sync_written(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        (void)::fsync(fd);
        ::close(fd);
    }
    core::fsync_dir(path.parent_path());
}

}  // namespace

std::expected<void, std::string> ensure_agent_hook_settings_blocking(const std::filesystem::path& agent_dir,
                                                                     const std::filesystem::path& bin) {
    bool wrote = false;
    return install_hook(agent_dir, bin, true, wrote);
}

boost::asio::awaitable<std::expected<void, std::string>> ensure_agent_hook_settings(std::filesystem::path agent_dir,
                                                                                    std::filesystem::path bin) {
    try {
        co_return co_await core::on_blocking_pool([&] { return ensure_agent_hook_settings_blocking(agent_dir, bin); });
    } catch (const std::exception& e) {
        co_return std::unexpected(fmt::format("background task failed: {}", e.what()));
    }
}

std::size_t install_hooks_for_all_agents(const std::filesystem::path& home, const std::filesystem::path& bin) {
    std::vector<std::filesystem::path> agents;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(home / "agents", ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_directory(ec)) continue;
        const auto name = it->path().filename().string();
        if (name.empty() || name.starts_with('_') || !core::is_valid_utf8(name)) continue;
        agents.push_back(it->path());
    }
    // Each agent's file is its own: a home with many agents checks them side by side. The start
    // waits for the guard to be in every file (a turn reads it), not for the disk: the written
    // files are synced afterwards on the blocking pool. One lost to a crash before then is
    // written again by the next start, which finds it missing, empty or stale.
    std::vector<char> wrote(agents.size(), 0);
    core::run_in_parallel(agents.size(), 8, [&](std::size_t i) {
        bool written = false;
        if (auto done = install_hook(agents[i], bin, false, written); !done)
            log::emit(log::Level::Warn, AGENT_HOOK_INSTALLER_TARGET, "Failed to install agent-file-guard hook on startup",
                      {{"agent", agents[i].filename().string()}, {"error", done.error()}});
        wrote[i] = written;
    });
    std::vector<std::filesystem::path> to_sync;
    for (std::size_t i = 0; i < agents.size(); ++i)
        if (wrote[i]) to_sync.push_back(agents[i] / ".claude" / "settings.json");
    if (!to_sync.empty())
        core::post_blocking([to_sync = std::move(to_sync)] {
            for (const auto& path : to_sync) sync_written(path);
        });
    return agents.size();
}

}  // namespace vellomar::agent
