#include "agent/agent_hook_installer.hpp"

#include "core/async.hpp"
#include "core/blocking_pool.hpp"
#include "core/blocking_work.hpp"
#include "core/env.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include <vector>

namespace vellomar::agent {

namespace {

constexpr std::string_view AGENT_HOOK_INSTALLER_TARGET = "vellomar_gateway::agent_hook_installer";
constexpr std::string_view UNGUARDED_HINT = " (the agent does not run until the file is mended or removed)";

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

// Why `path` cannot be opened as a settings file, in words for the person who mends it.
std::string unreadable_reason(const core::ReadError& e) {
    if (e.kind == core::ReadError::Kind::System) {
        if (e.code.value() == ELOOP) return "is a symbolic link, not a file";
        if (e.code.value() == EISDIR) return "is a folder, not a file";
        return "cannot be read: " + e.message();
    }
    if (e.kind == core::ReadError::Kind::NotRegular) return "is not a regular file";
    return e.message();
}

// A settings file as the program would read it (an empty object when there is none or it is
// blank), or what is wrong with it, naming it. Never waits on a FIFO; with LastLink::Refuse a
// link is an error rather than what it points at.
std::expected<nlohmann::json, std::string> read_settings_file(const std::filesystem::path& path, core::LastLink last_link) {
    auto text = core::read_bytes(path, core::DEFAULT_READ_LIMIT, last_link);
    if (!text) {
        if (text.error().kind == core::ReadError::Kind::System && text.error().code.value() == ENOENT) return nlohmann::json::object();
        return std::unexpected(fmt::format("{} {}", path.string(), unreadable_reason(text.error())));
    }
    if (!core::is_valid_utf8(*text)) return std::unexpected(fmt::format("{} is not valid UTF-8 text", path.string()));
    if (core::utf8::trim(*text).empty()) return nlohmann::json::object();
    nlohmann::json settings;
    try {
        settings = nlohmann::json::parse(*text);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(fmt::format("{} is not valid JSON: {}", path.string(), e.what()));
    }
    if (!settings.is_object()) return std::unexpected(fmt::format("{} is not a JSON object", path.string()));
    return settings;
}

// The settings as they stand (an empty object when there are none yet), or what is wrong with
// the file. Only a regular file is read, never through a link and never waiting on a FIFO.
std::expected<nlohmann::json, std::string> current_settings(const std::filesystem::path& agent_dir) {
    const auto dir = agent_dir / ".claude";
    std::error_code ec;
    if (const auto st = std::filesystem::status(dir, ec); std::filesystem::exists(st) && !std::filesystem::is_directory(st))
        return std::unexpected(fmt::format("{} is not a folder", dir.string()));
    return read_settings_file(dir / "settings.json", core::LastLink::Refuse);
}

// Why `settings`, read from `path`, leaves the program's turn without the guard; none when the
// guard holds there. Any value but false is taken as the switch: the program's reading of another
// (a string, a number) is not something to bet the guard on.
std::optional<std::string> switches_guard_off(const std::filesystem::path& path, const nlohmann::json& settings) {
    const auto off = settings.find(std::string(DISABLE_ALL_HOOKS));
    if (off == settings.end() || *off == false || off->is_null()) return std::nullopt;
    return fmt::format("{} sets \"{}\", which switches the file guard off{}", path.string(), DISABLE_ALL_HOOKS, UNGUARDED_HINT);
}

// Writes the merged settings when they change; `sync` waits for the bytes to reach the disk.
// `wrote` says whether the file was replaced. A file that cannot carry the guard is an error,
// never a skipped install: the turn that follows would run unguarded. It is left as it is, as
// replacing it would throw away whatever the user had in it.
std::expected<void, std::string> install_hook(const std::filesystem::path& agent_dir, const std::filesystem::path& bin,
                                              bool sync, bool& wrote) {
    const auto dir = agent_dir / ".claude";
    const auto path = dir / "settings.json";
    auto current = current_settings(agent_dir);
    if (!current) return std::unexpected(std::move(current.error()) + std::string(UNGUARDED_HINT));
    nlohmann::json settings = std::move(*current);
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

std::optional<std::filesystem::path> user_settings_dir(const std::map<std::string, std::string>& child_env) {
    // The child's value: the account's when it names the variable (empty: removed), else the gateway's.
    auto value = [&](const char* name) -> std::optional<std::string> {
        if (auto it = child_env.find(name); it != child_env.end()) {
            if (it->second.empty()) return std::nullopt;
            return it->second;
        }
        auto text = core::env::text(name);
        if (!text || text->empty()) return std::nullopt;
        return text;
    };
    if (auto dir = value("CLAUDE_CONFIG_DIR")) return std::filesystem::path(*dir);
    if (auto home = value("HOME")) return std::filesystem::path(*home) / ".claude";
    return std::nullopt;
}

std::optional<std::string> guard_switched_off(const std::filesystem::path& agent_dir, const std::optional<std::filesystem::path>& user_dir) {
    struct Source {
        std::filesystem::path path;
        core::LastLink last_link;
    };
    // The agent's own settings.json is never read through a link (the install refuses one); the
    // program follows a link for the others, so the check does too.
    std::vector<Source> sources = {{agent_dir / ".claude" / "settings.json", core::LastLink::Refuse},
                                   {agent_dir / ".claude" / "settings.local.json", core::LastLink::Follow}};
    if (user_dir) sources.push_back({*user_dir / "settings.json", core::LastLink::Follow});
    for (const auto& [path, last_link] : sources) {
        // A file the check cannot read is one it cannot vouch for: no turn rather than an unguarded one.
        auto settings = read_settings_file(path, last_link);
        if (!settings) return std::move(settings.error()) + std::string(UNGUARDED_HINT);
        if (auto off = switches_guard_off(path, *settings)) return off;
    }
    return std::nullopt;
}

std::optional<std::string> guard_problem(const std::filesystem::path& agent_dir, const std::map<std::string, std::string>& child_env) {
    if (auto problem = agent_settings_problem(agent_dir)) return *problem + std::string(UNGUARDED_HINT);
    return guard_switched_off(agent_dir, user_settings_dir(child_env));
}

std::optional<std::string> agent_settings_problem(const std::filesystem::path& agent_dir) {
    auto current = current_settings(agent_dir);
    if (current) return std::nullopt;
    return std::move(current.error());
}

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
