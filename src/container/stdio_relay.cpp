/*
 * Listens on a Unix socket and runs a new child process for each accepted connection, with that
 * connection as the child's input and output. One acceptor thread polls the listener and a wake
 * pipe, and gives each connection to a detached thread. These threads share one State through a
 * shared_ptr, where the mutex guards the count of open connections. Teardown depends on order: the
 * acceptor ends first, then the children are stopped, then the count must fall to zero.
 */
#include "container/stdio_relay.hpp"

#include "container/one_shot.hpp"
#include "core/log.hpp"
#include "core/subprocess.hpp"
#include "core/unique_fd.hpp"

#include <fmt/core.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stop_token>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace vellomar::container {

namespace {

constexpr std::string_view STDIO_TARGET = "vellomar_container::stdio_relay";

}  // namespace

struct StdioRelay::State {
    std::filesystem::path socket;
    StdioProgram program;
    std::chrono::milliseconds limit{0};
    core::UniqueFd listener;
    core::UniqueFd wake_read, wake_write;
    std::thread acceptor;
    std::stop_source stop;
    std::mutex mutex;
    std::condition_variable idle;
    std::size_t open = 0;  // connections being served, each by a thread of its own
    std::atomic<std::size_t> started{0};
    std::atomic<std::size_t> refused{0};

    // One connection's child, run to its end: its standard streams the connection and /dev/null,
    // killed with its group at the limit or when the relay goes.
    static void serve(std::shared_ptr<State> self, core::UniqueFd connection) {
        // The limit is given to each child anew, so a late connection gets as much time as the
        // first.
        auto command = core::command_for(self->program.command);
        command.args = self->program.args;
        for (const auto& [name, value] : self->program.env) command.set_env(name, value);
        command.stdin_mode = core::Command::Input::Descriptor;
        // Both streams borrow the one descriptor, which this thread owns until run_process has
        // returned.
        command.input_fd = connection.get();
        command.stdout_mode = core::Command::Output::Descriptor;
        command.output_fd = connection.get();
        command.stderr_mode = core::Command::Output::Discard;
        command.time_limit(self->limit);
        command.stop = self->stop.get_token();
        // Counted before the launch, so a program that fails to start is included.
        ++self->started;
        auto ran = core::run_process(command);
        if (!ran) log::emit(log::Level::Warn, STDIO_TARGET, fmt::format("Could not start {}: {}", self->program.command, ran.error().to_string()));
        // Closed before the count drops: once the destructor sees zero, no connection's descriptor
        // is still held here.
        connection.reset();
        std::lock_guard lock(self->mutex);
        --self->open;
        self->idle.notify_all();
    }

    static void accept_loop(std::shared_ptr<State> self) {
        for (;;) {
            pollfd fds[2] = {{self->listener.get(), POLLIN, 0}, {self->wake_read.get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // Looked at before the listener, so waiting connections cannot delay the shutdown.
            if (fds[1].revents) return;
            if (!(fds[0].revents & POLLIN)) continue;
            core::UniqueFd connection(::accept4(self->listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!connection) continue;
            {
                // The check and the increment share one lock, and the slot is taken before the
                // thread exists, so the destructor cannot miss a connection whose thread has yet
                // to run.
                std::lock_guard lock(self->mutex);
                if (self->open >= STDIO_RELAY_CONNECTIONS) {
                    // Closed unanswered: the program inside sees its server end.
                    if (self->refused++ == 0)
                        log::emit(log::Level::Warn, STDIO_TARGET,
                                  fmt::format("The sandbox's MCP endpoint holds at most {} connections open; closing the next",
                                              STDIO_RELAY_CONNECTIONS),
                                  {{"program", self->program.command}});
                    continue;
                }
                ++self->open;
            }
            try {
                std::thread(serve, self, std::move(connection)).detach();
            } catch (const std::system_error& e) {
                log::emit(log::Level::Warn, STDIO_TARGET, fmt::format("Could not serve a connection: {}", e.what()));
                // No thread will give this slot back, so it is returned here. Nobody needs waking:
                // the destructor waits on the count only after joining this loop.
                std::lock_guard lock(self->mutex);
                --self->open;
            }
        }
    }
};

std::expected<std::unique_ptr<StdioRelay>, std::string> StdioRelay::start(std::filesystem::path socket, StdioProgram program,
                                                                         std::chrono::milliseconds limit) {
    auto state = std::make_shared<State>();
    state->socket = std::move(socket);
    state->program = std::move(program);
    state->limit = limit;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const auto path = state->socket.string();
    // The terminating NUL must fit too: with Linux's 108-byte sun_path, 107 characters pass and
    // 108 are refused.
    if (path.size() >= sizeof addr.sun_path) return std::unexpected(fmt::format("{}: the path is too long for a socket", path));
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    state->listener = core::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Reads errno when called, so it has to run before the unlink calls below, which may overwrite
    // it.
    auto failed = [&](const char* step) { return std::unexpected(fmt::format("{} {}: {}", step, path, std::strerror(errno))); };
    if (!state->listener) return failed("socket");
    if (::bind(state->listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return failed("bind");
    // Handed over before listen, so no client can connect until that has succeeded. From here on a
    // failure also removes the socket file that bind made.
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
    // Started last, since the loop reads the descriptors without a lock.
    state->acceptor = std::thread(State::accept_loop, state);
    return std::unique_ptr<StdioRelay>(new StdioRelay(std::move(state)));
}

StdioRelay::StdioRelay(std::shared_ptr<State> state) : state_(std::move(state)) {}

StdioRelay::~StdioRelay() {
    (void)::write(state_->wake_write.get(), "x", 1);
    // After the join nothing can raise the open count, so the wait below can only see it fall.
    if (state_->acceptor.joinable()) state_->acceptor.join();
    state_->stop.request_stop();
    std::unique_lock lock(state_->mutex);
    state_->idle.wait(lock, [this] { return state_->open == 0; });
    ::unlink(state_->socket.c_str());
}

std::size_t StdioRelay::started() const { return state_->started.load(); }

std::size_t StdioRelay::refused() const { return state_->refused.load(); }

}  // namespace vellomar::container
