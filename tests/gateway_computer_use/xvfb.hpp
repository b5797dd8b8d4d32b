// A private X server for one test: Xvfb on the first free display number (it says which on a
// pipe, -displayfd), with -noreset so the last client leaving does not reset it, killed at the
// end. Tests skip where Xvfb is not installed.
#pragma once

#include "core/subprocess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

namespace vellomar::test {

class Xvfb {
public:
    Xvfb(std::string size = "1280x800x24") {
        auto found = core::find_on_path("Xvfb", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
        if (!found) return;
        int fds[2];
        if (::pipe(fds) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);
            ::close(fds[0]);
            const auto fd = std::to_string(fds[1]);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execl(found->c_str(), "Xvfb", "-displayfd", fd.c_str(), "-noreset", "-nolisten", "tcp", "-screen", "0", size.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        std::string digits;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < until) {
            pollfd p{fds[0], POLLIN, 0};
            if (::poll(&p, 1, 500) <= 0) continue;
            char c = 0;
            if (::read(fds[0], &c, 1) != 1) break;
            if (c == '\n') {
                display_ = ":" + digits;
                break;
            }
            digits += c;
        }
        ::close(fds[0]);
    }
    ~Xvfb() {
        if (pid_ > 0) {
            ::kill(-pid_, SIGTERM);
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    // ":N", or none when no server came up.
    const std::optional<std::string>& display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::optional<std::string> display_;
};

// A program run to its end on that display; its standard output, trimmed of the last newline.
inline std::string x_run(const std::string& display, std::vector<std::string> argv) {
    core::Command c(argv.front());
    c.args.assign(argv.begin() + 1, argv.end());
    c.set_env("DISPLAY", display);
    c.timeout = std::chrono::seconds(30);
    auto out = core::run_process(c);
    if (!out) return {};
    auto text = out->stdout_text;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// A window that logs its events (xev) under that name, focused and marked active (there is no
// window manager to do either); killed at the end.
class XevWindow {
public:
    XevWindow(const std::string& display, const std::string& name, const std::filesystem::path& log) : display_(display) {
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);
            const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(out, 1);
            ::setenv("DISPLAY", display.c_str(), 1);
            ::execlp("xev", "xev", "-name", name.c_str(), "-geometry", "600x400+10+10", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        for (int i = 0; i < 100 && id_.empty(); ++i) {
            id_ = x_run(display, {"xdotool", "search", "--name", "^" + name + "$"});
            if (auto nl = id_.find('\n'); nl != std::string::npos) id_ = id_.substr(0, nl);
            if (id_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (id_.empty()) return;
        x_run(display, {"xdotool", "windowfocus", "--sync", id_});
        x_run(display, {"xprop", "-root", "-f", "_NET_SUPPORTED", "32a", "-set", "_NET_SUPPORTED", "_NET_ACTIVE_WINDOW"});
        x_run(display, {"xprop", "-root", "-f", "_NET_ACTIVE_WINDOW", "32x", "-set", "_NET_ACTIVE_WINDOW", id_});
    }
    ~XevWindow() {
        if (pid_ > 0) {
            ::kill(-pid_, SIGTERM);
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    const std::string& id() const { return id_; }

private:
    std::string display_;
    pid_t pid_ = -1;
    std::string id_;
};

}  // namespace vellomar::test
