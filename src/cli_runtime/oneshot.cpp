#include "cli_runtime/oneshot.hpp"

#include "core/log.hpp"

namespace vellomar::cli_runtime {

namespace {
constexpr std::string_view ONESHOT_TARGET = "vellomar_cli_runtime::oneshot";
constexpr std::string_view NEVER_EMIT = "\xEF\xBF\xBDVELLOMAR_NEVER_EMIT\xEF\xBF\xBD";
}  // namespace

PtyResult<std::string> drain_until_eof(const PtyHandle& handle, Duration timeout) {
    const auto start = std::chrono::steady_clock::now();
    std::string out;
    for (;;) {
        const Duration left = time_left(start, timeout);
        if (left == Duration::zero()) return std::unexpected(PtyError::read_timeout(timeout));
        auto got = handle.read_until(NEVER_EMIT, left);
        if (got) {
            out += *got;
            log::emit(log::Level::Debug, ONESHOT_TARGET, "oneshot: unreachable sentinel matched — continuing");
            continue;
        }
        if (got.error().kind == PtyError::Kind::Closed) return out + handle.drain_buffer();
        if (got.error().kind == PtyError::Kind::ReadTimeout) {
            out += handle.drain_buffer();
            // The read waited until the invocation's deadline, so the limit that ran out is the
            // invocation's. What was left of it when the read began would put a run of arbitrary
            // digits in the text, which the failure classifiers read for status codes.
            return std::unexpected(PtyError::read_timeout(timeout));
        }
        return std::unexpected(std::move(got.error()));
    }
}

PtyResult<OneshotResult> oneshot_pty_invoke(const OneshotInvocation& invocation) {
    PtyCommand command(invocation.program);
    command.with_args(invocation.args);
    command.rows = invocation.rows;
    command.cols = invocation.cols;
    if (invocation.cwd) command.with_cwd(*invocation.cwd);
    command.env = invocation.env;
    command.env.try_emplace("NO_COLOR", "1");
    command.env.try_emplace("TERM", "xterm-256color");
    auto handle = PtyHandle::spawn(command);
    if (!handle) return std::unexpected(std::move(handle.error()));
    const auto start = std::chrono::steady_clock::now();
    auto out = drain_until_eof(*handle, invocation.timeout);
    if (out) return OneshotResult{std::move(*out), std::chrono::steady_clock::now() - start};
    if (out.error().kind == PtyError::Kind::ReadTimeout)
        log::emit(log::Level::Warn, ONESHOT_TARGET, "oneshot_pty_invoke: deadline exceeded — killing child",
                  {{"timeout", format_secs(invocation.timeout)}});
    handle->shutdown();
    return std::unexpected(std::move(out.error()));
}

}  // namespace vellomar::cli_runtime
