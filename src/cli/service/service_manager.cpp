/*
 * Builds the text that tells a user how to install, start, watch and remove the gateway as a
 * per-user service, and stops that service by running the platform's own tool. Settings are
 * gathered from the environment and the running process, then moved into the one manager that
 * `platform_manager` picks at compile time. That manager derives its file path and file text from
 * them on each call. Every value that may hold odd characters goes through the escaper of the
 * syntax it lands in: systemd quoting, XML or the shell. Only `stop_service` runs a command; the
 * other methods return text.
 */
#include "cli/service/service_manager.hpp"

#include "core/env.hpp"
#include "core/platform.hpp"
#include "core/subprocess.hpp"

#include <fmt/core.h>

#include <charconv>
#include <chrono>
#include <system_error>

namespace vellomar::cli::service {

namespace fs = std::filesystem;

namespace {

// Upper bound on a stop command, so that a service manager that hangs cannot hold up the caller
// for good.
constexpr std::chrono::seconds SERVICE_MANAGER_LIMIT{15};

// Bytes that a shell word or a systemd command line can carry unquoted. Space, `$`, `%`, quotes,
// `~`, `*` and the backslash are left out, so one of them is enough to get the word quoted.
bool plain_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
           c == '_' || c == '-' || c == '+' || c == ':' || c == '@' || c == ',' || c == '=';
}

bool is_plain(std::string_view word) {
    // An empty word has to be quoted, or it would vanish from the command line.
    if (word.empty()) return false;
    // Bytes from 0x80 up are parts of UTF-8 characters and pass, so /home/zoë stays unquoted.
    for (char c : word)
        if (!plain_byte(c) && static_cast<unsigned char>(c) < 0x80) return false;
    return true;
}

// Inside systemd's double quotes: C escapes for backslash, quote and control bytes.
void append_quoted_body(std::string& out, std::string_view text, bool double_dollar) {
    for (char c : text) {
        // Where `char` is signed, a byte above 0x7f is negative; without the cast it would count
        // as a control byte and be escaped below.
        const auto u = static_cast<unsigned char>(c);
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (c == '%') {
            // systemd expands specifiers such as %h in commands and in assignments alike, so this
            // doubling does not depend on the caller.
            out += "%%";
        } else if (c == '$' && double_dollar) {
            // Only command lines expand variables. In `Environment=` a doubled dollar would reach
            // the gateway as two.
            out += "$$";
        } else if (u < 0x20 || u == 0x7f) {
            // A newline becomes \x0a, which keeps the value on its one line of the unit.
            out += fmt::format("\\x{:02x}", u);
        } else {
            out += c;
        }
    }
}

// The tool writes straight to this process's output and error streams; its result is dropped, so a
// failure or a timeout is not reported to the caller.
void run_quietly(core::Command command) {
    command.stdout_mode = core::Command::Output::Inherit;
    command.stderr_mode = core::Command::Output::Inherit;
    command.time_limit(SERVICE_MANAGER_LIMIT);
    (void)core::run_process(command);
}

}  // namespace

std::uint16_t parse_port(std::optional<std::string_view> text) {
    if (!text) return DEFAULT_GATEWAY_PORT;
    auto digits = *text;
    // `from_chars` takes no plus sign, so one is removed here: "+8080" gives 8080, while "++8080"
    // fails the digit test.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return DEFAULT_GATEWAY_PORT;
    for (char c : digits)
        if (c < '0' || c > '9') return DEFAULT_GATEWAY_PORT;
    std::uint16_t port = 0;
    // A value that does not fit 16 bits comes back as an error, so "65536" gives the default port.
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (ec != std::errc() || end != digits.data() + digits.size()) return DEFAULT_GATEWAY_PORT;
    return port;
}

std::uint16_t gateway_port() {
    const auto value = core::env::text("VELLOMAR_PORT");
    // The view points into `value`, which lives until the call has returned its number.
    return parse_port(value ? std::optional<std::string_view>(*value) : std::nullopt);
}

std::optional<fs::path> running_executable() {
    std::error_code ec;
    auto path = fs::read_symlink("/proc/self/exe", ec);
    // A replaced binary reads " (deleted)"; a unit naming it could never start.
    if (ec || path.empty() || !path.is_absolute() || path.string().ends_with(" (deleted)")) return std::nullopt;
    return path;
}

std::expected<ServiceSettings, std::string> current_settings() {
    auto exe = running_executable();
    if (!exe) return std::unexpected(std::string("cannot determine the path of the running executable"));
    auto s = settings_without_executable();
    s.executable = std::move(*exe);
    return s;
}

// A variable that is set but empty counts as unset; an empty XDG_CONFIG_HOME would otherwise make
// the unit path relative. `executable` stays empty, so a manager built from this must not be asked
// for its unit, plist or install text.
ServiceSettings settings_without_executable() {
    ServiceSettings s;
    if (auto home = core::env::text("VELLOMAR_HOME"); home && !home->empty()) s.vellomar_home = std::move(home);
    s.user_home = core::platform::home_dir();
    if (auto xdg = core::env::text("XDG_CONFIG_HOME"); xdg && !xdg->empty()) s.xdg_config_home = std::move(xdg);
    return s;
}

std::string systemd_exec_word(std::string_view word) {
    if (is_plain(word)) return std::string(word);
    std::string out = "\"";
    // /opt/my app/$x comes out as "/opt/my app/$$x", quotes included.
    append_quoted_body(out, word, true);
    out += '"';
    return out;
}

// The quotes go round the name as well as the value, because systemd splits an unquoted assignment
// at white space.
std::string systemd_env_assignment(std::string_view name, std::string_view value) {
    std::string out = "\"";
    append_quoted_body(out, name, false);
    out += '=';
    append_quoted_body(out, value, false);
    out += '"';
    return out;
}

std::string shell_word(std::string_view word) {
    if (is_plain(word)) return std::string(word);
    std::string out = "'";
    for (char c : word) {
        // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one
        // written and a new one opened: it's becomes 'it'\''s'.
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    out += '\'';
    return out;
}

// systemd user manager

fs::path SystemdUserManager::unit_path() const {
    const fs::path base = settings_.xdg_config_home ? fs::path(*settings_.xdg_config_home)
                                                    : settings_.user_home / ".config";
    return base / "systemd" / "user" / "vellomar.service";
}

std::string SystemdUserManager::unit_text() const {
    std::string unit = "[Unit]\nDescription=Vellomar agent gateway\nAfter=network-online.target\n\n[Service]\n";
    unit += fmt::format("ExecStart={} run --yes\n", systemd_exec_word(settings_.executable.string()));
    if (settings_.vellomar_home)
        unit += fmt::format("Environment={}\n", systemd_env_assignment("VELLOMAR_HOME", *settings_.vellomar_home));
    // With `Restart=always` systemd starts the gateway again however it ends, except after a stop
    // made through systemctl, which is why `stop_service` goes that way.
    unit += "Restart=always\nRestartSec=5\n\n[Install]\nWantedBy=default.target\n";
    return unit;
}

std::string SystemdUserManager::install_text() const {
    const auto path = unit_path().string();
    return fmt::format("systemd user unit for: {}\n\n{}\nTo install, save the above to {} and run:\n"
                       "  systemctl --user daemon-reload\n  systemctl --user enable --now vellomar\n",
                       path, unit_text(), path);
}

std::string SystemdUserManager::start_text() const { return "Run: systemctl --user start vellomar\n"; }

std::string SystemdUserManager::status_text() const { return "Run: systemctl --user status vellomar\n"; }

std::string SystemdUserManager::logs_text(std::uint64_t lines) const {
    return fmt::format("Run: journalctl --user -u vellomar -n {} -f\n", lines);
}

// `disable` comes before `rm` because systemctl reads the unit's [Install] section to know which
// links to remove.
std::string SystemdUserManager::uninstall_text() const {
    return fmt::format("Run:\n  systemctl --user disable --now vellomar\n  rm {}\n", shell_word(unit_path().string()));
}

void SystemdUserManager::stop_service() const {
    fmt::print("Stopping the systemd user service...\n");
    // The child writes to the same stream on its own; without the flush its output could come
    // before this line.
    std::fflush(stdout);
    run_quietly(core::command_for("systemctl").arg("--user").arg("stop").arg("vellomar"));
}

// launchd

fs::path LaunchdManager::plist_path() const {
    return settings_.user_home / "Library" / "LaunchAgents" / "dev.vellomar.plist";
}

std::string LaunchdManager::plist_text() const {
    const auto home = xml_escape(settings_.user_home.string());
    // Stays empty without VELLOMAR_HOME, and its placeholder in the plist then leaves no trace.
    std::string env;
    if (settings_.vellomar_home)
        env = fmt::format("    <key>EnvironmentVariables</key>\n    <dict>\n        <key>VELLOMAR_HOME</key>\n"
                          "        <string>{}</string>\n    </dict>\n",
                          xml_escape(*settings_.vellomar_home));
    return fmt::format(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n<dict>\n"
        "    <key>Label</key>\n    <string>dev.vellomar</string>\n"
        "    <key>ProgramArguments</key>\n    <array>\n"
        "        <string>{}</string>\n        <string>run</string>\n        <string>--yes</string>\n    </array>\n"
        "{}"
        "    <key>RunAtLoad</key>\n    <true/>\n"
        "    <key>KeepAlive</key>\n    <true/>\n"
        "    <key>StandardOutPath</key>\n    <string>{}/Library/Logs/vellomar.stdout.log</string>\n"
        "    <key>StandardErrorPath</key>\n    <string>{}/Library/Logs/vellomar.stderr.log</string>\n"
        "</dict>\n</plist>",
        xml_escape(settings_.executable.string()), env, home, home);
}

// The path is quoted only in the command; elsewhere it is there to be read. The plist text ends
// without a newline, so the format adds it.
std::string LaunchdManager::install_text() const {
    const auto path = plist_path().string();
    return fmt::format("LaunchAgent plist for: {}\n\n{}\n\nTo install, save the above to {} and run:\n  launchctl load {}\n",
                       path, plist_text(), path, shell_word(path));
}

std::string LaunchdManager::start_text() const {
    return fmt::format("Run: launchctl load {}\n", shell_word(plist_path().string()));
}

std::string LaunchdManager::status_text() const { return "Run: launchctl list | grep vellomar\n"; }

std::string LaunchdManager::logs_text(std::uint64_t lines) const {
    const auto logs = settings_.user_home / "Library" / "Logs";
    return fmt::format("Run: tail -n {} -f {} {}\n", lines, shell_word((logs / "vellomar.stdout.log").string()),
                       shell_word((logs / "vellomar.stderr.log").string()));
}

std::string LaunchdManager::uninstall_text() const {
    const auto path = shell_word(plist_path().string());
    return fmt::format("Run:\n  launchctl unload {}\n  rm {}\n", path, path);
}

// `KeepAlive` makes launchd restart a gateway that ends, so the job is unloaded rather than its
// process stopped.
void LaunchdManager::stop_service() const {
    fmt::print("Unloading LaunchAgent...\n");
    std::fflush(stdout);
    run_quietly(core::command_for("launchctl").arg("unload").arg(plist_path().string()));
}

std::unique_ptr<ServiceManager> platform_manager(ServiceSettings settings) {
#ifdef __APPLE__
    return std::make_unique<LaunchdManager>(std::move(settings));
#else
    return std::make_unique<SystemdUserManager>(std::move(settings));
#endif
}

}  // namespace vellomar::cli::service
