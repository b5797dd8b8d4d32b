#include "container/stdio_relay.hpp"

#include "container/one_shot.hpp"
#include "core/log.hpp"
#include "core/unique_fd.hpp"

#include <fmt/core.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vellomar::container {

namespace {

constexpr std::string_view STDIO_TARGET = "vellomar_container::stdio_relay";

std::vector<std::string> environment_with(const std::map<std::string, std::string>& extra) {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) {
        const std::string_view entry(*e);
        const auto name = entry.substr(0, entry.find('='));
        if (!extra.contains(std::string(name))) out.emplace_back(entry);
    }
    for (const auto& [name, value] : extra) out.push_back(name + "=" + value);
    return out;
}

}  // namespace

struct StdioRelay::State {
    std::filesystem::path socket;
    StdioProgram program;
    core::UniqueFd listener;
    core::UniqueFd wake_read, wake_write;
    std::thread acceptor;
    std::mutex mutex;
    std::vector<pid_t> children;
    std::vector<std::thread> reapers;
    std::atomic<std::size_t> started{0};
    bool stopping = false;

    // The child in a process group of its own (killed whole at the end), its standard streams the
    // connection and /dev/null.
    void spawn(core::UniqueFd connection) {
        std::vector<std::string> argv_text{program.command};
        argv_text.insert(argv_text.end(), program.args.begin(), program.args.end());
        auto env_text = environment_with(program.env);
        std::vector<char*> argv, envp;
        for (auto& a : argv_text) argv.push_back(a.data());
        for (auto& e : env_text) envp.push_back(e.data());
        argv.push_back(nullptr);
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawnattr_t attr;
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
        posix_spawn_file_actions_adddup2(&actions, connection.get(), STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, connection.get(), STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setpgroup(&attr, 0);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
        pid_t pid = -1;
        const int failed = ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        if (failed != 0) {
            log::emit(log::Level::Warn, STDIO_TARGET, fmt::format("Could not start {}: {}", program.command, std::strerror(failed)));
            return;
        }
        ++started;
        std::lock_guard lock(mutex);
        children.push_back(pid);
        reapers.emplace_back([this, pid] {
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
            std::lock_guard reaped(mutex);
            std::erase(children, pid);
        });
    }

    void accept_loop() {
        for (;;) {
            pollfd fds[2] = {{listener.get(), POLLIN, 0}, {wake_read.get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents) return;
            if (!(fds[0].revents & POLLIN)) continue;
            core::UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!connection) continue;
            spawn(std::move(connection));
        }
    }
};

std::expected<std::unique_ptr<StdioRelay>, std::string> StdioRelay::start(std::filesystem::path socket, StdioProgram program) {
    auto state = std::make_unique<State>();
    state->socket = std::move(socket);
    state->program = std::move(program);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const auto path = state->socket.string();
    if (path.size() >= sizeof addr.sun_path) return std::unexpected(fmt::format("{}: the path is too long for a socket", path));
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    state->listener = core::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    auto failed = [&](const char* step) { return std::unexpected(fmt::format("{} {}: {}", step, path, std::strerror(errno))); };
    if (!state->listener) return failed("socket");
    if (::bind(state->listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return failed("bind");
    if (!hand_socket_to_image_user(state->socket) || ::listen(state->listener.get(), 16) != 0) {
        auto error = failed("listen on");
        ::unlink(path.c_str());
        return error;
    }
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) {
        auto error = failed("pipe for");
        ::unlink(path.c_str());
        return error;
    }
    state->wake_read = core::UniqueFd(wake[0]);
    state->wake_write = core::UniqueFd(wake[1]);
    state->acceptor = std::thread([raw = state.get()] { raw->accept_loop(); });
    return std::unique_ptr<StdioRelay>(new StdioRelay(std::move(state)));
}

StdioRelay::StdioRelay(std::unique_ptr<State> state) : state_(std::move(state)) {}

StdioRelay::~StdioRelay() {
    (void)::write(state_->wake_write.get(), "x", 1);
    if (state_->acceptor.joinable()) state_->acceptor.join();
    std::vector<std::thread> reapers;
    {
        std::lock_guard lock(state_->mutex);
        for (const pid_t pid : state_->children) ::kill(-pid, SIGKILL);
        reapers.swap(state_->reapers);
    }
    for (auto& reaper : reapers) reaper.join();
    ::unlink(state_->socket.c_str());
}

std::size_t StdioRelay::started() const { return state_->started.load(); }

}  // namespace vellomar::container
