#include "cli_runtime/oneshot.hpp"

#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/unique_fd.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vellomar::cli_runtime {

namespace {
constexpr std::string_view ONESHOT_TARGET = "vellomar_cli_runtime::oneshot";
}  // namespace

boost::asio::awaitable<PtyResult<std::string>> drain_until_eof(PtyHandle handle, Duration timeout) {
    const auto start = std::chrono::steady_clock::now();
    std::string out;
    for (;;) {
        auto got = co_await handle.async_read_some(time_left(start, timeout));
        if (got) {
            out += *got;
            continue;
        }
        if (got.error().kind == PtyError::Kind::Closed) co_return out + handle.drain_buffer();
        // The read waited until the invocation's deadline, so the limit that ran out is the
        // invocation's. What was left of it when the read began would put a run of arbitrary
        // digits in the text, which the failure classifiers read for status codes.
        if (got.error().kind == PtyError::Kind::ReadTimeout) co_return std::unexpected(PtyError::read_timeout(timeout));
        co_return std::unexpected(std::move(got.error()));
    }
}

boost::asio::awaitable<PtyResult<OneshotResult>> oneshot_pty_invoke(OneshotInvocation invocation) {
    PtyCommand command(invocation.program);
    command.with_args(invocation.args);
    command.rows = invocation.rows;
    command.cols = invocation.cols;
    if (invocation.cwd) command.with_cwd(*invocation.cwd);
    command.env = invocation.env;
    command.env_clear = invocation.env_clear;
    command.env.try_emplace("NO_COLOR", "1");
    command.env.try_emplace("TERM", "xterm-256color");
    core::UniqueFd input;
    if (invocation.input) {
        // A file with no name: nothing but this process and the child holds it.
        input = core::UniqueFd(::memfd_create("vellomar-input", MFD_CLOEXEC));
        int err = input ? core::write_all(input.get(), *invocation.input) : errno;
        if (err == 0 && ::lseek(input.get(), 0, SEEK_SET) != 0) err = errno;
        if (err != 0) co_return std::unexpected(PtyError{PtyError::Kind::SpawnChild, std::string("input file: ") + std::strerror(err),
                                                         invocation.program, {}});
        command.stdin_fd = input.get();
    }
    auto handle = PtyHandle::spawn(command);
    input.reset();
    if (!handle) co_return std::unexpected(std::move(handle.error()));
    const auto start = std::chrono::steady_clock::now();
    // The killed program's terminal closes, which ends the read below.
    std::stop_callback on_stop(invocation.stop, [h = *handle] { h.shutdown(); });
    auto out = co_await drain_until_eof(*handle, invocation.timeout);
    if (invocation.stop.stop_requested()) {
        handle->shutdown();
        co_return std::unexpected(PtyError::closed());
    }
    if (out) co_return OneshotResult{std::move(*out), std::chrono::steady_clock::now() - start};
    if (out.error().kind == PtyError::Kind::ReadTimeout)
        log::emit(log::Level::Warn, ONESHOT_TARGET, "oneshot_pty_invoke: deadline exceeded — killing child",
                  {{"timeout", format_secs(invocation.timeout)}});
    handle->shutdown();
    co_return std::unexpected(std::move(out.error()));
}

}  // namespace vellomar::cli_runtime
