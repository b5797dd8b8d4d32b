#include "inference/llamafile.hpp"

#include "core/async.hpp"
#include "core/log.hpp"
#include "core/platform.hpp"
#include "core/subprocess_guard.hpp"
#include "core/turn.hpp"
#include "core/unique_fd.hpp"
#include "core/utf8.hpp"
#include "inference/util.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vellomar::inference {

namespace {

constexpr std::string_view LLAMAFILE_TARGET = "vellomar_inference::llamafile";
constexpr std::string_view NOT_READY = "llamafile server failed to start within 30s";
constexpr std::size_t STDERR_LINE_LIMIT = 4096;

constexpr std::array<std::string_view, 6> BLOCKED_FLAGS = {"--host", "--port", "--api-key", "-h", "-p", "--log-disable"};

bool blocked(std::string_view arg) {
    const auto lower = core::utf8::ascii_lower(arg);
    return std::ranges::any_of(BLOCKED_FLAGS, [&](std::string_view flag) {
        return lower == flag || (lower.size() > flag.size() && lower.starts_with(flag) && lower[flag.size()] == '=');
    });
}

}  // namespace

// The running server process: its own process group, standard error drained line by line to the
// debug log by a thread of its own, standard output and input on /dev/null. It ends with this
// process however that ends: the guard holds it where one runs, a parent-death signal elsewhere.
class ServerChild {
public:
    static std::expected<std::unique_ptr<ServerChild>, std::string> spawn(const std::vector<std::string>& argv_text) {
        auto fail = [](int err) { return std::unexpected(std::error_code(err, std::generic_category()).message()); };
        int err_pipe[2];
        if (::pipe2(err_pipe, O_CLOEXEC) != 0) return fail(errno);
        core::UniqueFd err_read(err_pipe[0]), err_write(err_pipe[1]);
        core::child_guard::ChildSpec spec{.path = argv_text.at(0), .argv = argv_text, .dies_with_this_process = true};
        for (char** e = environ; e && *e; ++e) spec.env.emplace_back(*e);
        spec.fds[2] = err_write.get();
        auto started = [&spec] {
            auto direct = core::child_guard::start_child(spec);
            if (direct || direct.error() != ENOEXEC) return direct;
            // A file the kernel cannot execute directly (a llamafile's polyglot header) runs
            // under /bin/sh with the same arguments, as execvp would.
            spec.path = "/bin/sh";
            spec.argv.insert(spec.argv.begin(), "/bin/sh");
            return core::child_guard::start_child(spec);
        }();
        if (!started) return fail(started.error());
        err_write.reset();
        return std::unique_ptr<ServerChild>(new ServerChild(std::move(*started), std::move(err_read)));
    }

    ~ServerChild() {
        kill_and_wait();
        if (stop_fd_) {
            std::uint64_t one = 1;
            [[maybe_unused]] auto n = ::write(stop_fd_.get(), &one, sizeof one);
        }
        if (drainer_.joinable()) drainer_.join();
    }

    int pid() const { return child_.pid(); }

    // Without blocking: set once the process has ended, holding its exit code (none when a
    // signal ended it).
    std::optional<std::optional<int>> try_wait() {
        const auto status = child_.try_reap();
        if (!status) return std::nullopt;
        return WIFEXITED(*status) ? std::optional<int>(WEXITSTATUS(*status)) : std::nullopt;
    }

    void kill_and_wait() {
        (void)child_.kill();
        (void)child_.reap();
    }

private:
    ServerChild(core::child_guard::StartedChild child, core::UniqueFd errors)
        : child_(std::move(child)), stop_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        drainer_ = std::thread([fd = std::move(errors), stop = stop_fd_.get(), pid = child_.pid()]() mutable { drain(fd, stop, pid); });
    }

    static void drain(core::UniqueFd& fd, int stop, int pid) {
        std::string line;
        char buf[4096];
        for (;;) {
            pollfd fds[2] = {{fd.get(), POLLIN, 0}, {stop, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents) return;
            const ssize_t n = ::read(fd.get(), buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            for (ssize_t i = 0; i < n; ++i) {
                if (buf[i] == '\n') {
                    log::emit(log::Level::Debug, LLAMAFILE_TARGET, "llamafile stderr",
                              {{"pid", std::to_string(pid)}, {"line", core::utf8_lossy(line)}});
                    line.clear();
                } else if (line.size() < STDERR_LINE_LIMIT) {
                    line += buf[i];
                }
            }
        }
        if (!line.empty())
            log::emit(log::Level::Debug, LLAMAFILE_TARGET, "llamafile stderr", {{"pid", std::to_string(pid)}, {"line", core::utf8_lossy(line)}});
    }

    core::child_guard::StartedChild child_;
    core::UniqueFd stop_fd_;
    std::thread drainer_;
};

bool is_safe_arg_value(std::string_view arg) {
    const auto eq = arg.find('=');
    if (eq == std::string_view::npos || eq + 1 == arg.size()) return true;
    return std::ranges::all_of(arg.substr(eq + 1), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    });
}

std::vector<std::string> vet_extra_args(const std::vector<std::string>& args) {
    std::vector<std::string> kept;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const auto& arg = args[i];
        if (blocked(arg)) {
            log::emit(log::Level::Warn, LLAMAFILE_TARGET, "Blocked extra_arg that overrides security-critical setting", {{"arg", arg}});
            // "--host 0.0.0.0" as two entries: the value goes with its flag.
            if (arg.find('=') == std::string::npos && i + 1 < args.size() && !args[i + 1].starts_with('-')) {
                log::emit(log::Level::Warn, LLAMAFILE_TARGET, "Blocked extra_arg that overrides security-critical setting",
                          {{"arg", args[i + 1]}});
                ++i;
            }
            continue;
        }
        if (!is_safe_arg_value(arg)) {
            log::emit(log::Level::Warn, LLAMAFILE_TARGET, "Blocked extra_arg with unsafe value characters", {{"arg", arg}});
            continue;
        }
        kept.push_back(arg);
    }
    return kept;
}

bool is_llamafile_name(std::string_view name) {
    return (name.size() >= 10 && name.ends_with(".llamafile")) || name.ends_with(".llamafile.exe");
}

std::vector<std::string> list_llamafiles(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        auto name = core::utf8_lossy(it->path().filename().string());
        if (is_llamafile_name(name)) out.push_back(std::move(name));
    }
    return out;
}

LlamafileManager::LlamafileManager(LlamafileConfig config, LlamafileTimings timings)
    : config_(std::move(config)), timings_(timings), http_(net::HttpClientOptions{}) {}

LlamafileManager::~LlamafileManager() {
    std::lock_guard lock(child_mu_);
    child_.reset();
}

std::filesystem::path LlamafileManager::resolve_dir() const { return expand_tilde(config_.dir); }

std::string LlamafileManager::api_base_url() const { return fmt::format("http://{}:{}/v1", config_.host, config_.port); }

std::vector<std::string> LlamafileManager::command_line(std::string_view file) const {
    std::vector<std::string> argv{(resolve_dir() / std::filesystem::path(file)).string(),
                                  "--server",
                                  "--host",
                                  config_.host,
                                  "--port",
                                  std::to_string(config_.port),
                                  "-ngl",
                                  std::to_string(config_.gpu_layers),
                                  "-c",
                                  std::to_string(config_.context_size)};
    for (auto& a : vet_extra_args(config_.extra_args)) argv.push_back(std::move(a));
    return argv;
}

ServerState LlamafileManager::state() const {
    std::lock_guard child_lock(child_mu_);
    std::lock_guard lock(state_mu_);
    if (state_ == ServerState::Running) {
        const auto ended = child_ ? child_->try_wait() : std::optional<std::optional<int>>(std::nullopt);
        if (!child_ || ended) {
            state_ = ServerState::Failed;
            log::emit(log::Level::Warn, LLAMAFILE_TARGET, "llamafile server exited",
                      {{"exit_code", ended && *ended ? std::to_string(**ended) : std::string("none")}});
        }
    }
    return state_;
}

void LlamafileManager::set_state(ServerState s) {
    std::lock_guard lock(state_mu_);
    state_ = s;
}

std::optional<int> LlamafileManager::child_pid() const {
    std::lock_guard lock(child_mu_);
    if (!child_) return std::nullopt;
    return child_->pid();
}

// Only a llamafile of the directory runs: the name passes before it is joined, and the joined
// path, symbolic links resolved, must be a regular file inside the directory.
std::optional<std::filesystem::path> LlamafileManager::vetted_path(const std::string& name, InferenceError& refusal) {
    const auto invalid = [&] {
        refusal = InferenceError::config(fmt::format("Invalid llamafile name: {}", name));
        return std::nullopt;
    };
    if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos || name.find("..") != std::string::npos ||
        name.find('\0') != std::string::npos || !is_llamafile_name(name))
        return invalid();
    const auto dir = resolve_dir();
    const auto path = dir / name;
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
        refusal = InferenceError::model_not_found(fmt::format("llamafile not found: {}", path.string()));
        return std::nullopt;
    }
    const auto real = std::filesystem::canonical(path, ec);
    if (ec) return invalid();
    const auto real_dir = std::filesystem::canonical(dir, ec);
    if (ec || real.parent_path() != real_dir || !std::filesystem::is_regular_file(real, ec)) return invalid();
    return path;
}

boost::asio::awaitable<InferenceResult<void>> LlamafileManager::start(std::optional<std::string> file) {
    using Done = InferenceResult<void>;
    // A start that finds another under way waits for it, and then finds its server running.
    auto turn = co_await core::Turn::take(launching_);
    if (state() == ServerState::Running) co_return Done{};
    set_state(ServerState::Starting);
    if (!file) file = config_.default_file;
    if (!file) co_return Done(std::unexpected(InferenceError::config("No llamafile specified")));

    InferenceError refusal = InferenceError::other("");
    const auto path = vetted_path(*file, refusal);
    if (!path) {
        set_state(ServerState::Failed);
        co_return Done(std::unexpected(std::move(refusal)));
    }
    (void)core::platform::set_executable(*path);
    log::emit(log::Level::Info, LLAMAFILE_TARGET, "Starting llamafile server",
              {{"file", *file}, {"port", std::to_string(config_.port)}, {"gpu_layers", std::to_string(config_.gpu_layers)}});

    auto spawned = ServerChild::spawn(command_line(*file));
    if (!spawned)
        co_return Done(std::unexpected(InferenceError::generation_failed(fmt::format("Failed to spawn llamafile: {}", spawned.error()))));
    {
        std::unique_ptr<ServerChild> old;
        std::lock_guard lock(child_mu_);
        old = std::exchange(child_, std::move(*spawned));
    }

    const auto health = fmt::format("http://{}:{}/health", config_.host, config_.port);
    const auto began = std::chrono::steady_clock::now();
    bool ready = false;
    while (std::chrono::steady_clock::now() - began < timings_.ready_limit) {
        co_await core::sleep_for(timings_.poll_interval, {});
        bool exited = false;
        {
            std::lock_guard lock(child_mu_);
            if (child_) {
                if (auto code = child_->try_wait()) {
                    exited = true;
                    log::emit(log::Level::Warn, LLAMAFILE_TARGET, "llamafile exited prematurely",
                              {{"exit_code", *code ? std::to_string(**code) : std::string("none")}});
                }
            }
        }
        if (exited) break;
        net::ClientRequest probe("GET", health);
        probe.timeout = timings_.probe_timeout;
        probe.connect_timeout = timings_.probe_timeout;
        auto answer = co_await http_.request(std::move(probe));
        if (answer && answer->ok()) {
            ready = true;
            break;
        }
    }
    if (ready) {
        set_state(ServerState::Running);
        log::emit(log::Level::Info, LLAMAFILE_TARGET, "llamafile server ready", {{"port", std::to_string(config_.port)}});
        co_return Done{};
    }
    set_state(ServerState::Failed);
    stop();
    co_return Done(std::unexpected(InferenceError::generation_failed(std::string(NOT_READY))));
}

boost::asio::awaitable<bool> LlamafileManager::is_healthy() {
    if (state() != ServerState::Running) co_return false;
    net::ClientRequest probe("GET", fmt::format("http://{}:{}/health", config_.host, config_.port));
    probe.timeout = timings_.probe_timeout;
    probe.connect_timeout = timings_.probe_timeout;
    auto answer = co_await http_.request(std::move(probe));
    co_return answer && answer->ok();
}

void LlamafileManager::stop() {
    std::unique_ptr<ServerChild> gone;
    std::lock_guard lock(child_mu_);
    if (child_) {
        child_->kill_and_wait();
        gone = std::move(child_);
        log::emit(log::Level::Info, LLAMAFILE_TARGET, "llamafile server stopped");
    }
    set_state(ServerState::Stopped);
}

}  // namespace vellomar::inference
