/*
 * Maps each service subcommand to one call on the platform's service manager. Install is handled
 * apart because it needs the program's path; the others use settings that do without it, so they
 * work even when the path cannot be found.
 */
#include "cli/commands/service.hpp"

#include "cli/service/port_stop.hpp"
#include "cli/service/service_manager.hpp"

#include <fmt/core.h>

namespace vellomar::cli::commands {

CommandResult service(const Cli& cli) {
    const auto& sub = std::get<cli::commands::Service>(cli.command).command;
    if (std::holds_alternative<service_commands::Install>(sub)) {
        // A unit without a program could never start; better to say so than to print one.
        auto settings = service::current_settings();
        if (!settings) return std::unexpected(CommandError(settings.error()));
        fmt::print("{}", service::platform_manager(std::move(*settings))->install_text());
        return {};
    }
    const auto manager = service::platform_manager(service::settings_without_executable());
    if (std::holds_alternative<service_commands::Start>(sub)) fmt::print("{}", manager->start_text());
    else if (std::holds_alternative<service_commands::Status>(sub)) fmt::print("{}", manager->status_text());
    else if (const auto* logs = std::get_if<service_commands::Logs>(&sub)) fmt::print("{}", manager->logs_text(logs->lines));
    else if (std::holds_alternative<service_commands::Uninstall>(sub)) fmt::print("{}", manager->uninstall_text());
    else {
        // This branch takes whatever alternative is left, so a new subcommand needs its own test
        // above. The service is stopped before the port's listeners, since a supervisor could
        // otherwise start a listener again.
        const auto port = service::gateway_port();
        manager->stop_service();
        service::stop_port_listeners(port);
    }
    return {};
}

}  // namespace vellomar::cli::commands
