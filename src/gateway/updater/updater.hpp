// The self-updater's release check and the gateway's periodic update checker. The release
// service's origins are fixed at build time; tests reach a local fake only by passing other
// origins to check_update through this interface, never through the environment.
#pragma once

#include "core/tree.hpp"
#include "gateway/server/broadcast.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

namespace vellomar::gateway::server {
struct UpdateActions;
}

namespace vellomar::gateway::updater {

struct ReleaseOrigins {
    std::string api = "https://api.github.com";
    std::string web = "https://github.com";
    std::string assets = "https://objects.githubusercontent.com";
    std::string repository = "vellomar/vellomar";
};

// This build's archive suffix.
inline constexpr std::string_view PLATFORM_ASSET_SUFFIX = "x86_64-unknown-linux-gnu.tar.gz";

enum class InstallMethod { Homebrew, Standalone, Source, Unknown };
std::string_view install_method_json(InstallMethod method);  // "homebrew", ...
// Judged from where the running executable lives (symbolic links followed).
InstallMethod detect_install_method();
InstallMethod detect_install_method(const std::filesystem::path& executable);

struct UpdateInfo {
    std::string current_version;
    std::string latest_version;
    std::string release_notes;
    std::string published_at;
    std::string download_url;
    std::string checksum_url;
    bool available = false;
    InstallMethod install_method = InstallMethod::Unknown;
};

struct ApplyResult {
    bool installed = false;
    bool needs_restart = false;
    std::string message;
};

// The first three dot-separated numeric parts (after one leading "v"), compared in order; text
// after a "-" in a part is ignored, and a missing or unreadable part, or one above 32 bits,
// counts as 0.
bool is_newer(std::string_view current, std::string_view latest);

struct CheckOptions {
    ReleaseOrigins origins;
    std::string current_version;
    std::chrono::milliseconds timeout{15'000};
};

boost::asio::awaitable<std::expected<UpdateInfo, std::string>> check_update(CheckOptions options);

// True for an address under the release repository's download path of the web origin, without
// "..", shorter than 512 bytes.
bool is_valid_download_url(std::string_view url, const ReleaseOrigins& origins = {});

// Release archives and the executables in them stay below this many bytes.
inline constexpr std::size_t MAX_UPDATE_BYTES = std::size_t{200} << 20;

// The content of the first regular file named "vellomar" in a gzip'd tar archive, read in memory.
// Links and entries with an absolute path or a ".." component are passed over; every failure is
// "Binary 'vellomar' not found in archive".
std::expected<std::string, std::string> extract_binary_from_archive(std::string_view archive);

struct ApplyOptions {
    ReleaseOrigins origins;
    std::string current_version;  // for the User-Agent
    // The executable to replace; its directory receives the new file and the backup.
    std::filesystem::path executable = "/proc/self/exe";
    std::chrono::milliseconds request_timeout{300'000};
    std::chrono::seconds test_run_timeout{10};
};

// Downloads the release archive, checks it against its SHA-256 file, test-runs the executable in
// it and swaps it in for the running one, keeping the old file until the swap has succeeded. One
// installation runs at a time per process. The running process is not restarted.
boost::asio::awaitable<std::expected<ApplyResult, std::string>> apply_update(UpdateInfo info, ApplyOptions options);

// VELLOMAR_AUTO_UPDATE when set, else [gateway] auto_update of config.toml, else off.
bool auto_update_enabled(const core::tree::Node& config);
bool auto_update_enabled(const std::filesystem::path& home);

struct UpdateCheckerTiming {
    std::chrono::steady_clock::duration first_delay = std::chrono::seconds(30);
    std::chrono::steady_clock::duration period = std::chrono::hours(6);
    std::chrono::steady_clock::duration restart_delay = std::chrono::seconds(3);
};

struct UpdateChecker {
    std::shared_ptr<server::Broadcast> event_tx;
    std::filesystem::path home;  // its security audit log records installation attempts
    bool auto_update = false;
    std::function<boost::asio::awaitable<std::expected<UpdateInfo, std::string>>()> check;
    std::function<boost::asio::awaitable<std::expected<ApplyResult, std::string>>(const UpdateInfo&)> apply;
    // Asks the gateway for its orderly stop after an installation that needs a restart.
    std::function<void()> request_restart;
    UpdateCheckerTiming timing;
};

boost::asio::awaitable<void> update_checker_loop(UpdateChecker checker, std::stop_token stop);

// The dashboard's check and installation: `check` runs the release check and keeps a release it
// found as the pending one; `apply` installs only that pending release (the download address and
// checksum are the release service's, checked by apply_update), never one a request names.
std::shared_ptr<server::UpdateActions> dashboard_update_actions(CheckOptions check, ApplyOptions apply);

}  // namespace vellomar::gateway::updater
