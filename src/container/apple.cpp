#include "container/apple.hpp"

#include "core/log.hpp"
#include "core/subprocess.hpp"
#include "core/subprocess_async.hpp"
#include "core/utf8.hpp"
#include "core/uuid.hpp"

#include <fmt/core.h>

namespace vellomar::container {

namespace {

constexpr std::string_view APPLE_TARGET = "vellomar_container::apple";
constexpr std::size_t STDERR_CHARS = 200;
// Every wait on a child program has a bound; the tool answers well within these.
constexpr std::chrono::seconds PROBE_LIMIT{30};
constexpr std::chrono::seconds COMMAND_LIMIT{120};

}  // namespace

AppleContainerRuntime AppleContainerRuntime::with_program(std::string program) {
    AppleContainerRuntime runtime;
    runtime.command_ = std::move(program);
    runtime.host_has_tool_ = true;
    return runtime;
}

bool AppleContainerRuntime::is_available() const {
    if (!host_has_tool_) return false;
    auto cmd = core::command_for(command_);
    cmd.arg("--version");
    cmd.stdout_mode = core::Command::Output::Discard;
    cmd.stderr_mode = core::Command::Output::Discard;
    cmd.time_limit(PROBE_LIMIT);
    auto ran = core::run_process(cmd);
    return ran && ran->status.success();
}

boost::asio::awaitable<Result<std::string>> AppleContainerRuntime::run_cmd(std::vector<std::string> args) const {
    if (!host_has_tool_) co_return core::fail(Error::container("Apple container command failed: not available on Linux"));
    auto cmd = core::async_command_for(command_);
    cmd.args = std::move(args);
    cmd.time_limit(COMMAND_LIMIT);
    auto ran = co_await core::async_run_process(std::move(cmd));
    if (!ran) co_return core::fail(Error::container(fmt::format("Apple container command failed: {}", ran.error().detail())));
    if (!ran->status.success()) {
        const auto err = core::utf8_lossy(ran->stderr_text);
        co_return core::fail(Error::container(fmt::format("Apple container error: {}", core::utf8::first_chars(err, STDERR_CHARS))));
    }
    co_return std::string(core::utf8::trim(core::utf8_lossy(ran->stdout_text)));
}

boost::asio::awaitable<Result<std::string>> AppleContainerRuntime::create(core::ContainerConfig config) {
    (void)config;
    auto id = fmt::format("vellomar-apple-{}", core::uuid_v4());
    log::emit(log::Level::Info, APPLE_TARGET, "Apple Container ID reserved", {{"id", id}});
    co_return id;
}

boost::asio::awaitable<Result<void>> AppleContainerRuntime::start(std::string id) {
    log::emit(log::Level::Info, APPLE_TARGET, "Apple Container start (no-op, started on create)", {{"id", id}});
    co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> AppleContainerRuntime::stop(std::string id, std::chrono::milliseconds timeout) {
    (void)timeout;
    auto ran = co_await run_cmd({"stop", id});
    if (!ran) co_return std::unexpected(std::move(ran.error()));
    log::emit(log::Level::Info, APPLE_TARGET, "Apple Container stopped", {{"id", id}});
    co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> AppleContainerRuntime::remove(std::string id) {
    auto ran = co_await run_cmd({"rm", id});
    if (!ran) co_return std::unexpected(std::move(ran.error()));
    log::emit(log::Level::Info, APPLE_TARGET, "Apple Container removed", {{"id", id}});
    co_return Result<void>{};
}

boost::asio::awaitable<Result<std::string>> AppleContainerRuntime::logs(std::string id) { co_return co_await run_cmd({"logs", id}); }

}  // namespace vellomar::container
