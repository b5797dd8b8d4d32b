#include "cli_runtime/worker_supervisor.hpp"
#include "core/env.hpp"

#include "cli_runtime/pty_runtime.hpp"
#include "cli_runtime/worker_token.hpp"
#include "core/config_file.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/metrics.hpp"
#include "core/runtime.hpp"
#include "core/subprocess_guard.hpp"
#include "core/utf8.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stop_token>
#include <thread>

extern char** environ;

namespace vellomar::cli_runtime {

namespace {

constexpr std::string_view WORKER_SUPERVISOR_TARGET = "vellomar_cli_runtime::worker_supervisor";

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto BOOT_PROBE_TIMEOUT = 2s;
constexpr auto HEALTH_PROBE_TIMEOUT = 3s;
constexpr std::uint32_t MAX_RESTART_FAILURES = 5;
constexpr std::size_t MAX_LOG_LINE_CHARS = 4096;
constexpr auto REAP_POLL = 20ms;
// The program's own log filter variable.
constexpr const char* LOG_FILTER_VARIABLE = "VELLOMAR_LOG";
constexpr const char* WORKER_NAME = "vellomar-cli-worker";
constexpr std::array<const char*, 10> PASSED_ENV = {"PATH", "HOME",     "LANG", "LC_ALL",  "LC_CTYPE",
                                                    "TERM", "TERMINFO", "USER", "LOGNAME", "__CF_USER_TEXT_ENCODING"};

void warn(std::string_view message, std::initializer_list<log::Field> fields = {}) {
    log::emit(log::Level::Warn, WORKER_SUPERVISOR_TARGET, message, fields);
}
void info(std::string_view message, std::initializer_list<log::Field> fields = {}) {
    log::emit(log::Level::Info, WORKER_SUPERVISOR_TARGET, message, fields);
}
void debug(std::string_view message, std::initializer_list<log::Field> fields = {}) {
    log::emit(log::Level::Debug, WORKER_SUPERVISOR_TARGET, message, fields);
}

bool path_exists(const std::filesystem::path& p) {
    std::error_code ec;
    (void)std::filesystem::status(p, ec);
    return !ec;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t p = text.find(from); p != std::string::npos; p = text.find(from, p + to.size()))
        text.replace(p, from.size(), to);
    return text;
}

// The worker process. Dropped while it still runs, it is killed.
class WorkerChild {
public:
    explicit WorkerChild(core::child_guard::StartedChild child) : child_(std::move(child)) {}
    WorkerChild(const WorkerChild&) = delete;
    WorkerChild& operator=(const WorkerChild&) = delete;

    pid_t pid() const { return child_.pid(); }
    void send(int sig) { child_.send(sig); }
    bool try_reap() { return child_.try_reap().has_value(); }

private:
    core::child_guard::StartedChild child_;
};

// Reads one output stream of the worker to its end. Lines are decoded lossily, so bytes that are
// not UTF-8 can neither stop the reading nor leave the worker blocked on a full pipe.
void forward_stream(int fd, std::string name) {
    std::string pending;
    char block[8192];
    auto emit_line = [&](std::string_view line) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        debug("worker stream", {{"stream", name}, {"line", sanitize_worker_log_line(core::utf8_lossy(line))}});
    };
    for (;;) {
        const ssize_t n = ::read(fd, block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            warn("worker stream read failed", {{"stream", name}, {"error", std::strerror(errno)}});
            break;
        }
        if (n == 0) {
            if (!pending.empty()) emit_line(pending);
            break;
        }
        pending.append(block, static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (std::size_t nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n', start)) {
            emit_line(std::string_view(pending).substr(start, nl - start));
            start = nl + 1;
        }
        pending.erase(0, start);
    }
    ::close(fd);
}

std::expected<std::unique_ptr<WorkerChild>, SupervisorError> spawn_child(const SupervisorConfig& config,
                                                                        const std::filesystem::path& binary,
                                                                        const std::string& token) {
    std::vector<std::string> env;
    for (const char* name : PASSED_ENV)
        if (auto v = core::env::text(name)) env.push_back(std::string(name) + "=" + *v);
    if (auto v = core::env::text(LOG_FILTER_VARIABLE))
        env.push_back(std::string(LOG_FILTER_VARIABLE) + "=" + cap_log_filter_verbosity(*v));
    env.push_back("VELLOMAR_WORKER_TOKEN=" + token);
    core::child_guard::ChildSpec spec;
    spec.path = binary.string();
    spec.argv = {binary.string(), "--bind", config.bind.text(), "--home-dir", config.home.string()};
    spec.env = std::move(env);

    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(SupervisorError{SupervisorError::Kind::Spawn, std::strerror(errno), {}});
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return std::unexpected(SupervisorError{SupervisorError::Kind::Spawn, std::strerror(errno), {}});
    }
    spec.fds[1] = out[1];
    spec.fds[2] = err[1];
    // In a group of its own; it goes with the gateway, however that ends.
    auto started = core::child_guard::start_child(spec);
    ::close(out[1]);
    ::close(err[1]);
    if (!started) {
        ::close(out[0]);
        ::close(err[0]);
        return std::unexpected(SupervisorError{SupervisorError::Kind::Spawn, std::strerror(started.error()), {}});
    }
    std::thread(forward_stream, out[0], std::string("worker.stdout")).detach();
    std::thread(forward_stream, err[0], std::string("worker.stderr")).detach();
    return std::make_unique<WorkerChild>(std::move(*started));
}

asio::awaitable<void> kill_child_gracefully(std::unique_ptr<WorkerChild> child, Duration grace) {
    if (!child->try_reap()) {
        child->send(SIGTERM);
        const auto until = Clock::now() + grace;
        while (!child->try_reap() && Clock::now() < until) co_await core::sleep_for(REAP_POLL, {});
    }
    if (!child->try_reap()) child->send(SIGKILL);
    while (!child->try_reap()) co_await core::sleep_for(REAP_POLL, {});
}

asio::awaitable<std::expected<void, SupervisorError>> wait_for_healthy(const WorkerClient& client, Duration timeout,
                                                                       Duration period, std::optional<std::stop_token> stop) {
    const SupervisorError timed_out{SupervisorError::Kind::BootTimeout, {}, timeout};
    const auto deadline = Clock::now() + timeout;
    auto next = Clock::now();
    for (;;) {
        if (stop && stop->stop_requested()) {
            debug("worker_supervisor: wait_for_healthy cancelled by shutdown");
            co_return std::unexpected(timed_out);
        }
        if (Clock::now() > deadline) co_return std::unexpected(timed_out);
        auto probe = co_await client.healthz(BOOT_PROBE_TIMEOUT);
        if (probe) co_return std::expected<void, SupervisorError>{};
        debug("worker_supervisor: healthz pending, retrying", {{"error", probe.error().message()}});
        next += period;
        if (const auto now = Clock::now(); next > now) co_await core::sleep_for(next - now, stop.value_or(std::stop_token{}));
        if (stop && stop->stop_requested()) co_return std::unexpected(timed_out);
    }
}

}  // namespace

struct WorkerSupervisorHandle::Inner {
    Inner(SupervisorConfig c, std::filesystem::path b, WorkerClient cl, std::string t, std::unique_ptr<WorkerChild> ch)
        : config(std::move(c)), binary(std::move(b)), client(std::move(cl)), token(std::move(t)), child(std::move(ch)) {}

    SupervisorConfig config;
    std::filesystem::path binary;
    WorkerClient client;
    std::string token;
    std::stop_source stop;
    std::mutex child_mu;  // never held across a wait
    std::unique_ptr<WorkerChild> child;
    std::atomic<std::uint64_t> health_misses{0};
    std::atomic<std::uint64_t> restarts{0};

    std::unique_ptr<WorkerChild> take_child() {
        std::lock_guard lock(child_mu);
        return std::move(child);
    }
};

namespace {

asio::awaitable<std::expected<void, SupervisorError>> restart_child(std::shared_ptr<WorkerSupervisorHandle::Inner> inner) {
    warn("worker_supervisor: restarting child");
    if (auto old = inner->take_child()) co_await kill_child_gracefully(std::move(old), inner->config.kill_grace);
    co_await core::sleep_for(inner->config.restart_delay, inner->stop.get_token());
    auto fresh = spawn_child(inner->config, inner->binary, inner->token);
    if (!fresh) co_return std::unexpected(std::move(fresh.error()));
    auto healthy = co_await wait_for_healthy(inner->client, inner->config.boot_deadline, inner->config.boot_probe_period,
                                             inner->stop.get_token());
    if (!healthy) co_return std::unexpected(std::move(healthy.error()));  // the new child is killed with it
    std::lock_guard lock(inner->child_mu);
    // A shutdown that came meanwhile has already stopped the old child: this one goes too.
    if (inner->stop.stop_requested()) co_return std::unexpected(SupervisorError{SupervisorError::Kind::BootTimeout, {}, inner->config.boot_deadline});
    inner->child = std::move(*fresh);
    info("worker_supervisor: child restarted");
    co_return std::expected<void, SupervisorError>{};
}

asio::awaitable<void> health_check_loop(std::shared_ptr<WorkerSupervisorHandle::Inner> inner) {
    const auto stop = inner->stop.get_token();
    const auto& cfg = inner->config;
    std::uint32_t misses = 0, restart_failures = 0;
    auto next = Clock::now();
    for (;;) {
        next += cfg.health_interval;
        if (const auto now = Clock::now(); next > now) co_await core::sleep_for(next - now, stop);
        if (stop.stop_requested()) {
            debug("worker_supervisor: health loop exiting (shutdown)");
            co_return;
        }
        auto probe = co_await inner->client.healthz(HEALTH_PROBE_TIMEOUT);
        if (probe) {
            if (misses != 0 || restart_failures != 0)
                info("worker_supervisor: healthz recovered",
                     {{"prev_misses", std::to_string(misses)}, {"prev_restart_failures", std::to_string(restart_failures)}});
            misses = restart_failures = 0;
            continue;
        }
        ++misses;
        ++inner->health_misses;
        if (cfg.metrics) ++cfg.metrics->worker_health_misses;
        warn("worker_supervisor: healthz failed", {{"misses", std::to_string(misses)},
                                                   {"max", std::to_string(cfg.failure_threshold)},
                                                   {"error", probe.error().message()}});
        if (misses < cfg.failure_threshold) continue;
        auto restarted = co_await restart_child(inner);
        if (restarted) {
            // The process-wide count first: whoever sees the handle's count sees this one too.
            if (cfg.metrics) ++cfg.metrics->worker_restarts;
            ++inner->restarts;
            misses = restart_failures = 0;
            continue;
        }
        if (stop.stop_requested()) co_return;
        if (restart_failures < UINT32_MAX) ++restart_failures;
        log::emit(log::Level::Error, WORKER_SUPERVISOR_TARGET, "worker_supervisor: restart failed",
                  {{"error", restarted.error().message()}, {"consecutive_failures", std::to_string(restart_failures)}});
        if (restart_failures >= MAX_RESTART_FAILURES) {
            log::emit(log::Level::Error, WORKER_SUPERVISOR_TARGET,
                      "worker_supervisor: too many consecutive restart failures — backing off",
                      {{"consecutive_failures", std::to_string(restart_failures)},
                       {"backoff_secs", std::to_string(std::chrono::duration_cast<std::chrono::seconds>(cfg.restart_backoff).count())}});
            co_await core::sleep_for(cfg.restart_backoff, stop);
            if (stop.stop_requested()) co_return;
            misses = restart_failures = 0;
            next = Clock::now();
        }
    }
}

}  // namespace

SupervisorConfig SupervisorConfig::defaults(std::filesystem::path home) {
    SupervisorConfig c;
    c.home = std::move(home);
    return c;
}

bool read_worker_managed_flag(const core::tree::Node& config) {
    return core::config_bool(config, "runtime", "worker_managed").value_or(false);
}

bool read_worker_managed_flag(const std::filesystem::path& home) {
    return read_worker_managed_flag(core::read_config_file(home));
}

std::optional<SocketAddress> read_worker_bind(const core::tree::Node& config) {
    auto v = core::config_text(config, "runtime", "worker_bind");
    if (!v) return std::nullopt;
    return SocketAddress::parse(*v);
}

std::optional<SocketAddress> read_worker_bind(const std::filesystem::path& home) {
    return read_worker_bind(core::read_config_file(home));
}

std::optional<std::filesystem::path> read_worker_binary_override(const core::tree::Node& config) {
    auto v = core::config_text(config, "runtime", "worker_bin");
    if (!v) return std::nullopt;
    const std::filesystem::path path(*v);
    if (!path.is_absolute()) {
        warn("worker_supervisor: ignoring `[runtime] worker_bin` because it is not absolute", {{"value", *v}});
        return std::nullopt;
    }
    if (!path_exists(path)) {
        warn("worker_supervisor: ignoring `[runtime] worker_bin` because it does not exist", {{"value", *v}});
        return std::nullopt;
    }
    return path;
}

std::optional<std::filesystem::path> read_worker_binary_override(const std::filesystem::path& home) {
    return read_worker_binary_override(core::read_config_file(home));
}

std::optional<std::filesystem::path> resolve_worker_bin() {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec && self.has_parent_path()) {
        const auto beside = self.parent_path() / WORKER_NAME;
        if (path_exists(beside)) return beside;
    }
    const char* path = std::getenv("PATH");
    if (!path) return std::nullopt;
    std::string_view rest(path);
    for (;;) {
        const auto colon = rest.find(':');
        const auto dir = rest.substr(0, colon);
        const auto candidate = std::filesystem::path(std::string(dir)) / WORKER_NAME;
        if (!dir.empty() && path_exists(candidate)) {
            warn("worker_supervisor: `vellomar-cli-worker` not found beside the gateway binary; falling back to PATH. This "
                 "is hijack-prone — set `[runtime] worker_bin = \"/abs/path\"` in config.toml to lock in the binary "
                 "location.",
                 {{"resolved", candidate.string()}});
            return candidate;
        }
        if (colon == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(colon + 1);
    }
}

std::string cap_log_filter_verbosity(std::string_view value) {
    return replace_all(replace_all(std::string(value), "trace", "debug"), "TRACE", "DEBUG");
}

std::string sanitize_worker_log_line(std::string_view line) {
    std::string out;
    std::size_t i = 0;
    for (std::size_t n = 0; i < line.size() && n < MAX_LOG_LINE_CHARS; ++n) {
        const std::size_t at = i;
        const char32_t c = core::utf8::next(line, i);
        if ((c < 0x20 && c != '\t') || (c >= 0x7F && c <= 0x9F)) out += '?';
        else out.append(line.substr(at, i - at));
    }
    return out;
}

void apply_config_overrides(SupervisorConfig& config, const core::tree::Node& settings) {
    if (auto bind = read_worker_bind(settings)) {
        if (bind->is_loopback()) config.bind = *bind;
        else warn("worker_supervisor: refusing non-loopback worker_bind, falling back to default", {{"bind", bind->text()}});
    }
    if (auto bin = read_worker_binary_override(settings)) {
        info("worker_supervisor: using configured `[runtime] worker_bin` (PATH lookup skipped)", {{"path", bin->string()}});
        config.worker_bin = std::move(bin);
    }
}

void apply_config_overrides(SupervisorConfig& config) { apply_config_overrides(config, core::read_config_file(config.home)); }

std::string SupervisorError::message() const {
    switch (kind) {
    case Kind::BinaryNotFound: return "could not resolve `vellomar-cli-worker` binary on PATH";
    case Kind::Token: return "worker token store: " + text;
    case Kind::Spawn: return "worker subprocess spawn: " + text;
    case Kind::BootTimeout: return "worker boot timed out after " + format_secs(timeout);
    }
    return text;
}

asio::awaitable<std::expected<WorkerSupervisorHandle, SupervisorError>> WorkerSupervisorHandle::spawn(SupervisorConfig config) {
    auto binary = config.worker_bin ? config.worker_bin : resolve_worker_bin();
    if (!binary) co_return std::unexpected(SupervisorError{SupervisorError::Kind::BinaryNotFound, {}, {}});
    auto token = TokenStore(config.home).load_or_generate();
    if (!token) co_return std::unexpected(SupervisorError{SupervisorError::Kind::Token, token.error().message(), {}});
    auto child = spawn_child(config, *binary, *token);
    if (!child) co_return std::unexpected(std::move(child.error()));
    auto client = WorkerClient::create("http://" + config.bind.text(), *token);
    if (!client)
        co_return std::unexpected(SupervisorError{SupervisorError::Kind::Token, "WorkerClient::new: " + client.error().message(), {}});
    auto healthy = co_await wait_for_healthy(*client, config.boot_deadline, config.boot_probe_period, std::nullopt);
    if (!healthy) co_return std::unexpected(std::move(healthy.error()));
    info("worker_supervisor: spawned + healthy", {{"bind", config.bind.text()}, {"binary", binary->string()}});

    auto inner = std::make_shared<Inner>(std::move(config), std::move(*binary), std::move(*client), std::move(*token),
                                         std::move(*child));
    asio::co_spawn(co_await asio::this_coro::executor, health_check_loop(inner), asio::detached);
    co_return WorkerSupervisorHandle(std::move(inner));
}

WorkerClient WorkerSupervisorHandle::client() const { return inner_->client; }

asio::awaitable<void> WorkerSupervisorHandle::shutdown() const {
    if (inner_->stop.stop_requested()) co_return;
    inner_->stop.request_stop();
    if (auto child = inner_->take_child()) {
        co_await kill_child_gracefully(std::move(child), inner_->config.kill_grace);
        info("worker_supervisor: shutdown complete");
    }
}

std::optional<int> WorkerSupervisorHandle::child_pid() const {
    std::lock_guard lock(inner_->child_mu);
    if (!inner_->child) return std::nullopt;
    return inner_->child->pid();
}

std::uint64_t WorkerSupervisorHandle::health_misses() const { return inner_->health_misses; }
std::uint64_t WorkerSupervisorHandle::restarts() const { return inner_->restarts; }

asio::awaitable<std::expected<std::optional<WorkerSupervisorHandle>, SupervisorError>> spawn_if_enabled(
    std::filesystem::path home, std::shared_ptr<const core::tree::Node> settings, std::shared_ptr<core::MetricsRegistry> metrics) {
    using Out = std::expected<std::optional<WorkerSupervisorHandle>, SupervisorError>;
    if (is_pty_pool_disabled_globally()) {
        info("worker_supervisor: VELLOMAR_DISABLE_PTY_POOL=1 — skipping spawn");
        co_return Out(std::nullopt);
    }
    if (!settings) settings = std::make_shared<const core::tree::Node>(core::read_config_file(home));
    if (!read_worker_managed_flag(*settings)) co_return Out(std::nullopt);
    auto config = SupervisorConfig::defaults(std::move(home));
    apply_config_overrides(config, *settings);
    config.metrics = std::move(metrics);
    auto handle = co_await WorkerSupervisorHandle::spawn(std::move(config));
    if (!handle) co_return std::unexpected(std::move(handle.error()));
    co_return Out(std::move(*handle));
}

}  // namespace vellomar::cli_runtime
