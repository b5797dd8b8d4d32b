// Runs the built `vellomar` as a child process over a temporary home, with its output in files,
// and talks to it only on 127.0.0.1.
#pragma once

#include "core/subprocess.hpp"
#include "net/test_client.hpp"
#include "support/free_port.hpp"
#include "support/temp_home.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace gatest {

namespace fs = std::filesystem;
using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

// VELLOMAR_FIGURES_BIN names another build's binary (a Release one, for figures).
inline fs::path vellomar_bin() {
    if (const char* other = std::getenv("VELLOMAR_FIGURES_BIN"); other && *other) return other;
    return vellomar::test::build_dir() / "src" / "cli" / "vellomar";
}

inline std::uint16_t free_port() { return vellomar::test::free_loopback_port(); }

inline std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The child ends with the test however the test ends: at the end of its holder, and by a
// parent-death signal when the test's process dies without unwinding (an abort, a sanitizer's
// report, CTest's kill at its time limit). That signal follows the thread that forked, so a
// Process is made on a thread that outlives it (the test's own). A gateway's children go with it:
// its child guard takes them.
class Process {
public:
    // `in_child` runs in the child before anything else (entering a namespace, say), and may give
    // it a standard input of the test's own.
    Process(const fs::path& home, std::vector<std::string> args, Env env, std::function<void()> in_child = {})
        : out_(home / fmt::format("run{}.out", next_id())), err_(home / fmt::format("run{}.err", next_id())) {
        const pid_t test = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            // The test may have died before the signal was asked for.
            if (::getppid() != test) ::_exit(97);
            // Nothing of the terminal the suite may run in: the gateway and its children read no
            // input of the person at it.
            if (!std::freopen("/dev/null", "r", stdin)) ::_exit(99);
            if (in_child) in_child();
            ::setenv("NO_COLOR", "1", 1);
            ::setenv("VELLOMAR_LOG", "info", 1);
            // A test gateway sends nothing off the machine: no release check after its 30 s.
            ::setenv("VELLOMAR_UPDATE_CHECK", "off", 1);
            for (const char* name : {"VELLOMAR_BIND", "VELLOMAR_AUTH_TOKEN", "VELLOMAR_AUTO_UPDATE", "EVOLUTION_EVENTS_DIR",
                                     "VELLOMAR_ADMIN_INITIAL_PASSWORD"})
                ::unsetenv(name);
            ::setenv("VELLOMAR_HOME", home.c_str(), 1);
            for (const auto& [k, v] : env) v ? ::setenv(k.c_str(), v->c_str(), 1) : ::unsetenv(k.c_str());
            if (!std::freopen(out_.c_str(), "w", stdout) || !std::freopen(err_.c_str(), "w", stderr)) ::_exit(99);
            std::vector<std::string> argv_s{vellomar_bin().string()};
            argv_s.insert(argv_s.end(), args.begin(), args.end());
            std::vector<char*> argv;
            for (auto& a : argv_s) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(98);
        }
    }
    ~Process() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    // The exit status, or -1 when the process did not end within the limit.
    int wait(std::chrono::seconds limit = std::chrono::seconds(60)) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!status_) {
            int st = 0;
            if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                break;
            }
            if (std::chrono::steady_clock::now() > until) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return *status_;
    }
    bool running() {
        int st = 0;
        if (status_) return false;
        if (::waitpid(pid_, &st, WNOHANG) == pid_) {
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return false;
        }
        return true;
    }
    void signal(int sig) { ::kill(pid_, sig); }
    pid_t pid() const { return pid_; }
    std::string out() const { return slurp(out_); }
    std::string err() const { return slurp(err_); }

private:
    static int next_id() {
        static int id = 0;
        return id++;
    }
    pid_t pid_ = -1;
    std::optional<int> status_;
    fs::path out_, err_;
};

// Waits while the process lives for GET /health to answer 200 and the start to be complete (the
// other routes answer 503 until then).
inline bool healthy(Process& p, std::uint16_t port, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until && p.running()) {
        try {
            if (testnet::http_call(port, "GET", "/health").status == 200 &&
                testnet::http_call(port, "GET", "/ready").status == 200)
                return true;
        } catch (const std::exception&) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// Waits while the process lives for `line` in its log (what opens after the ready flag says so there).
inline bool logged(Process& p, std::string_view line, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (p.err().find(line) != std::string::npos) return true;
        if (!p.running()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// True when `lines` appear in `text` in this order.
inline ::testing::AssertionResult in_order(const std::string& text, const std::vector<std::string>& lines) {
    std::size_t at = 0;
    for (const auto& l : lines) {
        const auto found = text.find(l, at);
        if (found == std::string::npos)
            return ::testing::AssertionFailure() << "missing (in order): \"" << l << "\" in:\n" << text;
        at = found + l.size();
    }
    return ::testing::AssertionSuccess();
}

// What `vellomar status` prints for the home, as another shell of its user runs it; through
// `wrapper` (a program and its arguments, `unshare ...` say) when one is given.
inline std::string vellomar_status(const fs::path& home, const std::vector<std::string>& wrapper = {}) {
    auto command = vellomar::core::command_for(wrapper.empty() ? vellomar_bin().string() : wrapper.front());
    if (!wrapper.empty()) {
        command.args.assign(wrapper.begin() + 1, wrapper.end());
        command.args.push_back(vellomar_bin().string());
    }
    command.args.push_back("status");
    command.set_env("VELLOMAR_HOME", home.string());
    command.set_env("HOME", home.string());
    command.set_env("DOCKER_HOST", "unix:///nonexistent/vellomar-test/docker.sock");
    command.time_limit(std::chrono::seconds(60));
    auto run = vellomar::core::run_process(command);
    return run ? run->stdout_text : std::string();
}

// The pids of the print-mode runs of the fake `claude`, in the order they started.
inline std::vector<int> print_runs(const fs::path& log) {
    std::vector<int> pids;
    std::ifstream in(log);
    for (std::string l; std::getline(in, l);) {
        auto run = nlohmann::json::parse(l, nullptr, false);
        if (!run.is_object()) continue;
        const auto argv = run.value("argv", nlohmann::json::array());
        if (std::find(argv.begin(), argv.end(), "-p") != argv.end()) pids.push_back(run.value("pid", 0));
    }
    return pids;
}

// The web chat's session on a new connection: the id its first frame names.
inline std::string webchat_session(testnet::WsClient& chat) {
    const auto info = nlohmann::json::parse(chat.read_text().data, nullptr, false);
    return info.is_object() ? info.value("session_id", "") : std::string();
}

// The web chat's answer to what its peer (on loopback, the administrator) says in `session`;
// empty when the connection ends first.
inline std::string webchat_say(testnet::WsClient& chat, const std::string& session, const std::string& text) {
    chat.send(nlohmann::json{{"type", "user_message"}, {"content", text}, {"session_id", session}}.dump());
    for (;;) {
        const auto frame = chat.read_text();
        if (frame.kind != testnet::WsMessage::Text) return {};
        const auto parsed = nlohmann::json::parse(frame.data, nullptr, false);
        if (parsed.is_object() && parsed.value("type", "") == "assistant_done") return parsed.value("content", "");
    }
}

}  // namespace gatest
