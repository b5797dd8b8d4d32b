/*
 * Serves a program's tool calls over a Unix socket from one background thread. The owner
 * constructs the server, which draws the token, then calls listen(), which binds the socket and
 * starts the thread; stop() wakes that thread and joins it. Each accepted connection goes through
 * serve_connection(), which collects one line, answer(), which checks it and runs the tool
 * callback, and send_all(), which writes the reply. The waits for a connection, for input and for
 * output all watch the same wake descriptor, so a stop interrupts them, but not a callback that is
 * already running.
 */
#include "mcp/ptc/rpc_server.hpp"

#include "core/digest.hpp"
#include "core/log.hpp"
#include "core/unique_fd.hpp"
#include "core/uuid.hpp"
#include "net/jsonrpc.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace vellomar::mcp::ptc {

namespace {

constexpr std::string_view PTC_RPC_TARGET = "vellomar_mcp::ptc::rpc_server";

using nlohmann::json;
using Clock = std::chrono::steady_clock;

std::string error_answer(std::string_view message) {
    return net::dump(json{{"error", {{"message", message}}}});
}

std::string rpc_os_error(int err) { return std::error_code(err, std::generic_category()).message(); }

// Milliseconds left until the deadline for poll (0 once it has passed).
int ms_until(Clock::time_point deadline) {
    // Rounded up so that a remainder under a millisecond does not become 0 and make wait_for spin:
    // 9.2 ms left gives 10, and 5 ms past the deadline gives 0. The upper bound keeps the cast to
    // int in range; a longer wait simply goes round the loop again.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

enum class Ready : std::uint8_t { Yes, TimedOut, Stopping };

// Waits until `fd` is ready for `events`, the deadline passes or the server is stopping.
Ready wait_for(int fd, short events, int wake, Clock::time_point deadline) {
    for (;;) {
        std::array<pollfd, 2> fds{{{fd, events, 0}, {wake, POLLIN, 0}}};
        int n = ::poll(fds.data(), fds.size(), ms_until(deadline));
        if (n < 0 && errno == EINTR) continue;
        // Checked before `fd`, so a stop wins even when data is ready too.
        if (fds[1].revents) return Ready::Stopping;
        if (n > 0) return Ready::Yes;
        if (Clock::now() >= deadline || n < 0) return Ready::TimedOut;
    }
}

}  // namespace

// Shared by the owner and the serving thread without a lock: the callback, token, path and
// listener are set before the thread starts, and the listener is reset only after the join. The
// call counter changes while both run, hence the atomic.
struct PtcRpcServer::State {
    PtcToolCall call;
    std::string token;
    std::filesystem::path path;
    std::atomic<std::uint64_t> calls{0};
    core::UniqueFd listener;
    core::UniqueFd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    std::thread thread;

    void serve();
    void serve_connection(int fd);
    std::string answer(std::string_view line);
    void send_all(int fd, std::string_view text);
};

PtcRpcServer::PtcRpcServer(PtcToolCall call) : state_(std::make_unique<State>()) {
    state_->call = std::move(call);
    std::array<std::uint8_t, 16> bytes{};
    core::random_bytes(bytes.data(), bytes.size());
    state_->token = core::to_hex(bytes);
}

PtcRpcServer::~PtcRpcServer() {
    stop();
    if (!state_->path.empty()) {
        std::error_code ignored;
        std::filesystem::remove(state_->path, ignored);
    }
}

core::Result<void> PtcRpcServer::listen(std::filesystem::path path) {
    auto failed = [&](std::string why) {
        return core::fail(core::Error::agent(fmt::format("Failed to open the tool-call socket: {}", why)));
    };
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string& text = path.native();
    // The terminating null must fit as well, so a path exactly as long as sun_path is refused.
    if (text.size() >= sizeof addr.sun_path) return failed("path too long");
    if (!state_->wake) return failed(rpc_os_error(errno));
    std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
    core::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return failed(rpc_os_error(errno));
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return failed(rpc_os_error(errno));
    // Recorded only once bind has succeeded, so the destructor never removes a file that was
    // already at this path, yet does remove the socket if the next step fails.
    state_->path = std::move(path);
    if (::listen(fd.get(), 16) != 0) return failed(rpc_os_error(errno));
    state_->listener = std::move(fd);
    // The raw pointer stays valid because the destructor joins the thread before the state is
    // freed.
    state_->thread = std::thread([state = state_.get()] { state->serve(); });
    return {};
}

void PtcRpcServer::stop() {
    // Makes stop() harmless before listen() and when repeated, as the destructor does after an
    // explicit stop.
    if (!state_->thread.joinable()) return;
    std::uint64_t one = 1;
    // Nothing reads the counter back, so the descriptor stays readable and every later poll sees
    // the stop.
    [[maybe_unused]] auto n = ::write(state_->wake.get(), &one, sizeof one);
    // Joined before the listener closes, since the thread may still be polling or accepting on
    // that descriptor.
    state_->thread.join();
    state_->listener.reset();
}

const std::filesystem::path& PtcRpcServer::socket_path() const { return state_->path; }
const std::string& PtcRpcServer::token() const { return state_->token; }
std::uint64_t PtcRpcServer::call_count() const { return state_->calls.load(); }

// Connections are served one at a time: a program's calls run in the order it makes them, and a
// connection that never sends its line holds the next ones for REQUEST_TIME_LIMIT at most.
void PtcRpcServer::State::serve() {
    for (;;) {
        std::array<pollfd, 2> fds{{{listener.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}}};
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            log::warn(PTC_RPC_TARGET, "Tool-call socket stopped: {}", rpc_os_error(errno));
            return;
        }
        if (fds[1].revents) return;
        // Non-blocking, so a stalled peer yields EAGAIN and the waiting happens in wait_for, which
        // knows the deadline and the stop.
        core::UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (conn) serve_connection(conn.get());
    }
}

void PtcRpcServer::State::serve_connection(int fd) {
    // One deadline for the whole request: sending a byte now and then does not extend it.
    const auto deadline = Clock::now() + REQUEST_TIME_LIMIT;
    std::string line;
    for (;;) {
        if (auto nl = line.find('\n'); nl != std::string::npos) {
            line.resize(nl);
            break;
        }
        if (line.size() > MAX_REQUEST_BYTES)
            return send_all(fd, error_answer(fmt::format("request too large (limit {} bytes)", MAX_REQUEST_BYTES)));
        auto ready = wait_for(fd, POLLIN, wake.get(), deadline);
        if (ready == Ready::Stopping) return;
        if (ready == Ready::TimedOut)
            return send_all(fd, error_answer(fmt::format("request not received within {} s", REQUEST_TIME_LIMIT.count())));
        char buf[64 * 1024];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n < 0) return;
        if (n == 0) break;  // a request without its line break still counts
        line.append(buf, static_cast<std::size_t>(n));
    }
    // The check in the loop is skipped when the line break arrives with the last read: 1,048,576
    // bytes pass there, and a further 64 KiB read may end the line beyond the limit.
    if (line.size() > MAX_REQUEST_BYTES)
        return send_all(fd, error_answer(fmt::format("request too large (limit {} bytes)", MAX_REQUEST_BYTES)));
    send_all(fd, answer(line));
}

std::string PtcRpcServer::State::answer(std::string_view line) {
    auto request = net::parse(line);
    if (!request || !request->is_object()) return error_answer("invalid request: one JSON object expected");
    auto token_it = request->find("token");
    if (token_it == request->end() || !token_it->is_string() ||
        !core::constant_time_equal(token_it->get_ref<const std::string&>(), token))
        return error_answer("unauthorized");
    auto method_it = request->find("method");
    if (method_it == request->end() || !method_it->is_string() || method_it->get_ref<const std::string&>().empty())
        return error_answer("invalid request: method is required");
    const std::string& tool = method_it->get_ref<const std::string&>();
    if (tool == "execute_program") return error_answer("execute_program cannot be called from inside a program");
    // Only the serving thread counts, so the check and the increment need not be one step. Calls 1
    // to 50 pass and the 51st is refused; requests turned away above use up nothing.
    if (calls.load() >= MAX_CALLS) return error_answer(fmt::format("tool-call limit reached ({} per run)", MAX_CALLS));
    calls.fetch_add(1);

    json arguments = json::object();
    if (auto params = request->find("params"); params != request->end() && !params->is_null()) arguments = *params;
    std::expected<json, std::string> result;
    try {
        // An exception leaving this thread would terminate the process, so it is logged here and
        // the program sees only a general text.
        result = call(tool, arguments);
    } catch (const std::exception& e) {
        log::warn(PTC_RPC_TARGET, "Tool call from a program failed: {}", e.what());
        result = std::unexpected(std::string("internal error"));
    }
    if (!result) return error_answer(result.error());
    return net::dump(json{{"result", std::move(*result)}});
}

void PtcRpcServer::State::send_all(int fd, std::string_view text) {
    // A fresh deadline, because the tool call itself may have outlasted the one for the request.
    const auto deadline = Clock::now() + REQUEST_TIME_LIMIT;
    while (!text.empty()) {
        // Without MSG_NOSIGNAL, a peer that has closed its end would raise SIGPIPE, which by
        // default ends the process.
        ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (n > 0) {
            text.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_for(fd, POLLOUT, wake.get(), deadline) == Ready::Yes)
            continue;
        return;  // the program stopped reading or went away
    }
    ::shutdown(fd, SHUT_WR);
}

}  // namespace vellomar::mcp::ptc
