// Running the gateway as a per-user background service. Each platform's service manager says
// what to save and what to type (nothing here writes a unit or property list); stopping also
// ends the gateway's listener on its port.
#pragma once

#include "core/html.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vellomar::cli::service {

inline constexpr std::uint16_t DEFAULT_GATEWAY_PORT = 18789;

// VELLOMAR_PORT as an unsigned 16-bit decimal (an optional "+", digits only), else 18789.
std::uint16_t gateway_port();
std::uint16_t parse_port(std::optional<std::string_view> text);

// The parts of the unit that come from this run: the executable and VELLOMAR_HOME when it is set.
struct ServiceSettings {
    std::filesystem::path executable;
    std::optional<std::string> vellomar_home;
    std::filesystem::path user_home;
    std::optional<std::string> xdg_config_home;
};

// The running program's absolute path; none when the system cannot tell.
std::optional<std::filesystem::path> running_executable();
// From the running process and its environment; fails with the text to print when the
// executable's path cannot be determined.
std::expected<ServiceSettings, std::string> current_settings();
// The same without the executable, for the subcommands that do not name it.
ServiceSettings settings_without_executable();

class ServiceManager {
public:
    virtual ~ServiceManager() = default;
    virtual std::string install_text() const = 0;
    virtual std::string start_text() const = 0;
    virtual std::string status_text() const = 0;
    virtual std::string logs_text(std::uint64_t lines) const = 0;
    virtual std::string uninstall_text() const = 0;
    // Asks the service manager to stop the service (time-limited; the outcome is not needed,
    // the port procedure that follows makes sure).
    virtual void stop_service() const = 0;
};

// `systemctl --user` and a unit in the user's systemd directory.
class SystemdUserManager final : public ServiceManager {
public:
    explicit SystemdUserManager(ServiceSettings settings) : settings_(std::move(settings)) {}
    std::filesystem::path unit_path() const;
    std::string unit_text() const;
    std::string install_text() const override;
    std::string start_text() const override;
    std::string status_text() const override;
    std::string logs_text(std::uint64_t lines) const override;
    std::string uninstall_text() const override;
    void stop_service() const override;

private:
    ServiceSettings settings_;
};

// A LaunchAgent labelled dev.vellomar and `launchctl`.
class LaunchdManager final : public ServiceManager {
public:
    explicit LaunchdManager(ServiceSettings settings) : settings_(std::move(settings)) {}
    std::filesystem::path plist_path() const;
    std::string plist_text() const;
    std::string install_text() const override;
    std::string start_text() const override;
    std::string status_text() const override;
    std::string logs_text(std::uint64_t lines) const override;
    std::string uninstall_text() const override;
    void stop_service() const override;

private:
    ServiceSettings settings_;
};

// The manager of this platform: launchd on macOS, the systemd user manager elsewhere.
std::unique_ptr<ServiceManager> platform_manager(ServiceSettings settings);

// One word of a systemd command line: quoted and escaped when it needs to be, with "%" and "$"
// doubled so neither a specifier nor a variable is expanded.
std::string systemd_exec_word(std::string_view word);
// A whole `Environment=` assignment value, quoted and escaped ("%" doubled).
std::string systemd_env_assignment(std::string_view name, std::string_view value);
using core::xml_escape;
// A word a POSIX shell reads back unchanged (single-quoted when it needs to be).
std::string shell_word(std::string_view word);

}  // namespace vellomar::cli::service
