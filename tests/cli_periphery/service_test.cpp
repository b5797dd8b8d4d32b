// `service`: the printed unit and lines, the quoting of odd paths, the port setting, and `stop`
// against real listeners on 127.0.0.1 (one that ignores SIGTERM) beside a connected client that
// must survive, with and without `lsof`.
#include "cli/commands/command_runner.hpp"
#include "cli/service/service_manager.hpp"
#include "support/free_port.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <fmt/core.h>

#include <csignal>
#include <fstream>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vellomar::test {
namespace {

namespace svc = cli::service;
namespace fs = std::filesystem;

// A directory of fake programs that append their name and arguments to <dir>/calls.
struct FakeTools {
    fs::path dir;
    explicit FakeTools(const TempHome& home, std::initializer_list<const char*> names) : dir(home / "fakebin") {
        fs::create_directories(dir);
        for (auto name : names) {
            const auto path = dir / name;
            std::ofstream(path) << fmt::format("#!/bin/sh\necho \"{} $*\" >> '{}'\n", name, (dir / "calls").string());
            fs::permissions(path, fs::perms::owner_all);
        }
    }
    std::string calls() const { return read_file(dir / "calls"); }
};

TEST(Service, PrintsTheUserUnitAndTheCommandsToType) {
    TempHome home;
    const auto unit = (home / "xdg/systemd/user/vellomar.service").string();
    RunOptions o;
    o.set = {{"XDG_CONFIG_HOME", (home / "xdg").string()}};
    auto r = run_vellomar({"service", "install"}, o);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, fmt::format("systemd user unit for: {}\n\n[Unit]\nDescription=Vellomar agent gateway\n"
                                 "After=network-online.target\n\n[Service]\nExecStart={} run --yes\n"
                                 "Environment=\"VELLOMAR_HOME={}\"\nRestart=always\nRestartSec=5\n\n[Install]\n"
                                 "WantedBy=default.target\n\nTo install, save the above to {} and run:\n"
                                 "  systemctl --user daemon-reload\n  systemctl --user enable --now vellomar\n",
                                 unit, vellomar_binary(), home.path().string(), unit));
    EXPECT_FALSE(fs::exists(unit));
    o.remove = {"VELLOMAR_HOME"};
    EXPECT_EQ(run_vellomar({"service", "install"}, o).out.find("Environment="), std::string::npos);

    const std::pair<std::vector<std::string>, std::string> lines[] = {
        {{"start"}, "Run: systemctl --user start vellomar\n"},
        {{"status"}, "Run: systemctl --user status vellomar\n"},
        {{"logs"}, "Run: journalctl --user -u vellomar -n 50 -f\n"},
        {{"logs", "--lines", "7"}, "Run: journalctl --user -u vellomar -n 7 -f\n"},
        {{"uninstall"}, fmt::format("Run:\n  systemctl --user disable --now vellomar\n  rm {}\n", unit)},
    };
    for (const auto& [args, out] : lines) {
        std::vector<std::string> full{"service"};
        full.insert(full.end(), args.begin(), args.end());
        EXPECT_EQ(run_vellomar(full, o).out, out) << args[0];
    }
}

TEST(Service, ValuesAreQuotedForTheUnitAndThePropertyList) {
    EXPECT_EQ(svc::systemd_exec_word("/usr/bin/vellomar"), "/usr/bin/vellomar");
    EXPECT_EQ(svc::systemd_exec_word("/opt/my apps/\"v\"\\%h$HOME\n"), "\"/opt/my apps/\\\"v\\\"\\\\%%h$$HOME\\x0a\"");
    EXPECT_EQ(svc::systemd_env_assignment("VELLOMAR_HOME", "/a b/%i$x\"\\"), "\"VELLOMAR_HOME=/a b/%%i$x\\\"\\\\\"");
    EXPECT_EQ(svc::shell_word("/a b/it's"), "'/a b/it'\\''s'");

    svc::ServiceSettings s{"/Apps/<V&V>/vellomar", "/h/\"q\"", "/Users/a&b", std::nullopt};
    const auto plist = svc::LaunchdManager(s).plist_text();
    EXPECT_NE(plist.find("<string>/Apps/&lt;V&amp;V&gt;/vellomar</string>"), std::string::npos);
    EXPECT_NE(plist.find("<string>/h/&quot;q&quot;</string>"), std::string::npos);
    EXPECT_NE(plist.find("<string>/Users/a&amp;b/Library/Logs/vellomar.stdout.log</string>"), std::string::npos);
    EXPECT_TRUE(plist.ends_with("</plist>"));
}

TEST(Service, TheGatewayPortComesFromTheEnvironmentOrIsTheDefault) {
    const std::pair<std::optional<std::string_view>, std::uint16_t> cases[] = {
        {std::nullopt, 18789}, {"+8080", 8080}, {"8080", 8080}, {"80a", 18789}, {"", 18789},
        {"-1", 18789},         {"70000", 18789}, {"+", 18789},  {"65535", 65535},
    };
    for (const auto& [text, port] : cases) EXPECT_EQ(svc::parse_port(text), port) << text.value_or("<unset>");

    TempHome home;
    FakeTools tools(home, {"systemctl", "lsof"});
    RunOptions o;
    o.set = {{"PATH", tools.dir.string() + ":/usr/bin:/bin"}, {"VELLOMAR_PORT", "+8080"}};
    auto r = run_vellomar({"service", "stop"}, o);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "Stopping the systemd user service...\n\u2713 No process found on port 8080. Service stopped.\n");
    EXPECT_EQ(tools.calls(), "systemctl --user stop vellomar\nlsof -ti :8080 -sTCP:LISTEN\n");
}

// A child that listens on the port (and, if asked, ignores SIGTERM) until it is killed.
pid_t start_listener(std::uint16_t port, bool ignore_term) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, 8), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (ignore_term) ::signal(SIGTERM, SIG_IGN);
        for (;;) ::pause();
    }
    ::close(fd);
    return pid;
}

// A child holding a connection to the port.
pid_t start_client(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const pid_t pid = ::fork();
    if (pid == 0)
        for (;;) ::pause();
    ::close(fd);
    return pid;
}

bool ended(pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == pid;
}

TEST(Service, StopEndsTheListenerAndSparesAConnectedClient) {
    struct Case {
        std::string what;
        bool ignore_term;
        bool with_lsof;
    };
    const Case cases[] = {
        {"polite listener, found through /proc", false, false},
        {"listener ignoring SIGTERM, found by lsof", true, true},
    };
    for (const auto& c : cases) {
        if (c.with_lsof && !fs::exists("/usr/bin/lsof") && !fs::exists("/bin/lsof")) continue;
        TempHome home;
        FakeTools tools(home, {"systemctl"});
        const auto port = free_loopback_port();
        const pid_t listener = start_listener(port, c.ignore_term);
        const pid_t client = start_client(port);
        RunOptions o;
        o.set = {{"PATH", c.with_lsof ? tools.dir.string() + ":/usr/bin:/bin" : tools.dir.string()},
                 {"VELLOMAR_PORT", std::to_string(port)}};
        auto r = run_vellomar({"service", "stop"}, o);
        EXPECT_EQ(r.code, 0) << c.what;
        std::string expected = fmt::format("Stopping the systemd user service...\nSending SIGTERM to PID(s): [{}]\n", listener);
        expected += c.ignore_term ? fmt::format("Graceful shutdown timed out. Sending SIGKILL to: [{}]\n\u2713 Service killed. Port {} "
                                                "released.\n",
                                                listener, port)
                                  : fmt::format("\u2713 Service stopped gracefully. Port {} released.\n", port);
        EXPECT_EQ(r.out, expected) << c.what << "\n" << r.err;
        EXPECT_TRUE(ended(listener)) << c.what;
        EXPECT_FALSE(ended(client)) << c.what;
        ::kill(listener, SIGKILL);
        ::kill(client, SIGKILL);
        ::waitpid(listener, nullptr, 0);
        ::waitpid(client, nullptr, 0);
    }
}

}  // namespace
}  // namespace vellomar::test
