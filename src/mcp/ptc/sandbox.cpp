#include "mcp/ptc/sandbox.hpp"

#include "container/docker.hpp"
#include "container/one_shot.hpp"
#include "container/runtime_backend.hpp"
#include "core/env.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/subprocess.hpp"
#include "core/subprocess_guard.hpp"
#include "core/unique_fd.hpp"
#include "core/utf8.hpp"
#include "core/uuid.hpp"
#include "mcp/ptc/client_stubs.hpp"
#include "mcp/ptc/rpc_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sys/stat.h>

namespace vellomar::mcp::ptc {

namespace {

constexpr std::string_view PTC_SANDBOX_TARGET = "vellomar_mcp::ptc::sandbox";

constexpr std::string_view SANDBOX_PATH = "/usr/local/bin:/usr/bin:/bin";
constexpr std::string_view WORKSPACE = "/workspace";
constexpr std::string_view SOCKET_NAME = "ptc.sock";
constexpr std::string_view PRLIMIT = "/usr/bin/prlimit";
constexpr std::string_view TMP_SIZE = "67108864";  // 64 MiB
// A root server runs each program as a user id of its own, picked from this range and checked
// unused by any process: a shared id (nobody's) would let every process of that user read the
// program's files and reach its tool-call socket.
constexpr unsigned RUN_UID_BASE = 0x60000000;
constexpr unsigned RUN_UID_SPAN = 1U << 24;
constexpr std::string_view TOKEN_NAME = "ptc.token";
// Each output pipe keeps this much beyond the limit, so the cut can still find a character boundary.
constexpr std::size_t PIPE_SLACK = 1024;
constexpr auto PROBE_LIMIT = std::chrono::seconds(30);

using Clock = std::chrono::steady_clock;

core::Error agent(std::string text) { return core::Error::agent(std::move(text)); }
std::string sandbox_os_error(int err) { return std::error_code(err, std::generic_category()).message(); }

struct Language {
    std::string_view script;
    std::string_view stub_name;  // empty: no stub
    std::string_view stub;
    std::string SandboxOptions::*interpreter;
};

Language language_of(ScriptKind kind) {
    switch (kind) {
        case ScriptKind::Shell: return {"script.sh", PTC_CLIENT_SH_NAME, PTC_CLIENT_SH, &SandboxOptions::bash};
        case ScriptKind::JavaScript: return {"script.js", {}, {}, &SandboxOptions::node};
        case ScriptKind::Python: break;
    }
    return {"script.py", PTC_CLIENT_PY_NAME, PTC_CLIENT_PY, &SandboxOptions::python};
}

bool running_as_root() { return ::geteuid() == 0; }

// bubblewrap's view of the machine: namespaces of its own for everything (so no network and no
// other process), a session of its own (no terminal to inject into), the system's programs and
// libraries read-only, a private /tmp, and nothing else of the host: not the home, not the
// server's directory, not /etc beyond the alternatives links that programs in /usr point through.
// The root and /dev that bubblewrap builds are memory file systems without a size: both are made
// read-only once everything is mounted, so the sized /tmp is the one place a program can fill.
std::vector<std::string> isolation_args(std::vector<std::string> mounts = {}) {
    std::vector<std::string> args{"--unshare-all", "--die-with-parent", "--new-session",
                                  "--ro-bind", "/usr", "/usr",
                                  "--ro-bind-try", "/etc/alternatives", "/etc/alternatives",
                                  "--symlink", "usr/bin", "/bin",
                                  "--symlink", "usr/sbin", "/sbin",
                                  "--symlink", "usr/lib", "/lib",
                                  "--symlink", "usr/lib64", "/lib64",
                                  "--size", std::string(TMP_SIZE), "--tmpfs", "/tmp",
                                  "--proc", "/proc", "--dev", "/dev"};
    std::ranges::move(mounts, std::back_inserter(args));
    args.insert(args.end(), {"--remount-ro", "/dev", "--remount-ro", "/"});
    return args;
}

// The program runs as the child of a small Perl (in every Debian system) that reports a death by
// signal after a per-run marker on standard error, which the sandbox takes off again: whatever
// runs it (bubblewrap's init, a container engine) hands on only 128 + the signal, which a program
// can also exit with.
constexpr std::string_view SIGNAL_REPORTER =
    "my $m = shift; my $pid = fork; exit 126 unless defined $pid;"
    "if ($pid == 0) { exec { $ARGV[0] } @ARGV; exit 127 }"
    "waitpid($pid, 0); my $s = $?;"
    "if ($s & 127) { print STDERR \"\\n$m\" . ($s & 127) . \"\\n\"; exit 128 + ($s & 127) }"
    "exit($s >> 8);";

std::vector<std::string> reported(std::string_view perl, const std::string& marker, std::vector<std::string> program) {
    std::vector<std::string> argv{std::string(perl), "-e", std::string(SIGNAL_REPORTER), marker};
    std::ranges::move(program, std::back_inserter(argv));
    return argv;
}

// The signal the reporter named, taken off the end of standard error.
std::optional<int> take_signal_report(std::string& stderr_text, const std::string& marker) {
    const auto at = stderr_text.rfind("\n" + marker);
    if (at == std::string::npos) return std::nullopt;
    const std::string_view tail = std::string_view(stderr_text).substr(at + 1 + marker.size());
    int sig = 0;
    const auto [end, ec] = std::from_chars(tail.data(), tail.data() + tail.size(), sig);
    if (ec != std::errc() || std::string_view(end, tail.data() + tail.size() - end) != "\n") return std::nullopt;
    stderr_text.resize(at);
    return sig;
}

// The programs in front of the sandbox's own arguments. A root server drops to the run's own user
// first: root passes the process limit unchecked, and a user namespace made by root maps back to
// root.
std::expected<std::vector<std::string>, std::string> launcher(const std::string& bwrap, unsigned uid) {
    const auto server_path = core::env::text("PATH").value_or("/usr/bin:/bin");
    auto found = bwrap.find('/') == std::string::npos ? core::find_on_path(bwrap, server_path) : std::optional(bwrap);
    if (!found) return std::unexpected(fmt::format("{} not found on PATH", bwrap));
    std::vector<std::string> argv;
    if (running_as_root()) {
        auto setpriv = core::find_on_path("setpriv", server_path);
        if (!setpriv) return std::unexpected(std::string("setpriv not found on PATH"));
        argv = {*setpriv, fmt::format("--reuid={}", uid), fmt::format("--regid={}", uid), "--clear-groups", "--"};
    }
    argv.push_back(std::move(*found));
    return argv;
}

// Whether any process has `id` as one of its user or group ids (real, effective, saved, file
// system). An unreadable entry counts as a user of it.
bool id_in_use(unsigned id) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const auto name = entry.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
        auto status = core::read_file(entry.path() / "status", 64 * 1024);
        if (!status) continue;  // gone meanwhile
        std::istringstream lines(*status);
        for (std::string line; std::getline(lines, line);) {
            if (!line.starts_with("Uid:") && !line.starts_with("Gid:")) continue;
            std::istringstream ids(line.substr(4));
            for (unsigned n = 0; ids >> n;)
                if (n == id) return true;
        }
    }
    return false;
}

// The user id of one run, reserved in this process while it lasts; a non-root server's own.
class RunUser {
public:
    static std::expected<RunUser, std::string> pick() {
        if (!running_as_root()) return RunUser(::geteuid(), false);
        std::random_device seed;
        std::uniform_int_distribution<unsigned> offset(0, RUN_UID_SPAN - 1);
        for (int attempt = 0; attempt < 64; ++attempt) {
            const unsigned uid = RUN_UID_BASE + offset(seed);
            {
                std::lock_guard lock(reserved_mutex());
                if (!reserved().insert(uid).second) continue;
            }
            if (!id_in_use(uid)) return RunUser(uid, true);
            std::lock_guard lock(reserved_mutex());
            reserved().erase(uid);
        }
        return std::unexpected(std::string("no free user id for the program"));
    }
    RunUser(RunUser&& other) noexcept : uid_(other.uid_), owned_(std::exchange(other.owned_, false)) {}
    RunUser(const RunUser&) = delete;
    RunUser& operator=(const RunUser&) = delete;
    RunUser& operator=(RunUser&&) = delete;
    ~RunUser() {
        if (!owned_) return;
        std::lock_guard lock(reserved_mutex());
        reserved().erase(uid_);
    }
    unsigned uid() const { return uid_; }

private:
    RunUser(unsigned uid, bool owned) : uid_(uid), owned_(owned) {}
    static std::mutex& reserved_mutex() {
        static std::mutex mutex;
        return mutex;
    }
    static std::set<unsigned>& reserved() {
        static std::set<unsigned> ids;
        return ids;
    }
    unsigned uid_;
    bool owned_;
};

core::Command sandbox_command(std::vector<std::string> argv) {
    core::Command command(argv.front());
    command.args.assign(std::make_move_iterator(argv.begin() + 1), std::make_move_iterator(argv.end()));
    // bubblewrap hands its own environment on, so the program's comes through it rather than
    // through --setenv arguments, which any local user could read in the process list.
    command.clear_env_except({});
    command.set_env("PATH", std::string(SANDBOX_PATH));
    command.cwd = "/";
    return command;
}

// Whether bubblewrap can set a sandbox up here at all, tried once per process and program (a
// failure is tried again by the next run), so that a host without it runs nothing rather than
// failing each program with bubblewrap's own message as if the program had written it.
std::expected<std::vector<std::string>, std::string> working_launcher(const std::string& bwrap, unsigned uid) {
    static std::mutex mutex;
    static std::vector<std::string> working;
    auto argv = launcher(bwrap, uid);
    if (!argv) return argv;
    // Every run's user is alike to bubblewrap: the key leaves it out.
    std::string key;
    for (const auto& part : *argv)
        if (!part.starts_with("--reuid=") && !part.starts_with("--regid=")) key.append(part).push_back('\0');
    {
        std::lock_guard lock(mutex);
        if (std::ranges::find(working, key) != working.end()) return argv;
    }
    auto probe_argv = *argv;
    std::ranges::move(isolation_args(), std::back_inserter(probe_argv));
    probe_argv.insert(probe_argv.end(), {"--", "true"});
    auto probe = sandbox_command(std::move(probe_argv));
    probe.time_limit(PROBE_LIMIT);
    auto ran = core::run_process(probe);
    if (!ran) return std::unexpected(ran.error().detail());
    if (!ran->status.success()) {
        const std::string stderr_text = core::utf8_lossy(ran->stderr_text);
        auto said = core::utf8::trim(stderr_text);
        if (auto nl = said.rfind('\n'); nl != std::string_view::npos) said = said.substr(nl + 1);
        return std::unexpected(said.empty() ? fmt::format("{} {}", bwrap, ran->status.describe()) : std::string(said));
    }
    std::lock_guard lock(mutex);
    working.push_back(key);
    return argv;
}

// 0 or the errno of the failure.
int write_new_file(const std::filesystem::path& path, std::string_view content) {
    core::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return errno;
    return core::write_all(fd.get(), content);
}

// Removes the run directory once the server is gone, however it went: a gateway's stop ends its
// `claude` and that program's MCP server with SIGKILL, which leaves the server no time to clean
// up. The helper is a shell in a process group of its own waiting on a pipe only the server
// holds; when the server ends or closes its end, the read returns and the directory goes.
// Best effort: without it a killed server's directory waits for the next run's sweep.
struct Janitor {
    core::UniqueFd pipe;  // the write end
    std::unique_ptr<core::child_guard::StartedChild> child;

    static Janitor watch(const std::filesystem::path& dir) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return {};
        core::UniqueFd read_end(fds[0]), write_end(fds[1]);
        const core::child_guard::ChildSpec spec{
            .path = "/bin/sh",
            .argv = {"/bin/sh", "-c", "read -r _; rm -rf -- \"$1\"", "vellomar-ptc-janitor", dir.string()},
            .env = {"PATH=/usr/bin:/bin"},
            .fds = {read_end.get(), -1, -1},
            // A guard would end it with the server, before it had removed anything.
            .outlives_this_process = true,
        };
        auto started = core::child_guard::start_child(spec);
        if (!started) {
            log::debug(PTC_SANDBOX_TARGET, "No helper watches the run directory: {}", sandbox_os_error(started.error()));
            return {};
        }
        return Janitor{std::move(write_end), std::make_unique<core::child_guard::StartedChild>(std::move(*started))};
    }

    // The directory is gone already: the helper finds nothing and ends.
    void release() {
        pipe.reset();
        if (child) (void)child->reap();
        child.reset();
    }
};

// The run's private directory, removed with everything in it on every path out of the run, and
// by its janitor when the server is killed during the run.
class RunDir {
public:
    static std::expected<RunDir, int> make(const std::filesystem::path& base, std::string_view kind = "") {
        auto folder = core::PrivateFolder::make(base, fmt::format("vellomar_ptc_{}{}_", kind, ::getpid()));
        if (!folder) return std::unexpected(folder.error());
        RunDir dir{std::move(*folder)};
        dir.janitor_ = Janitor::watch(dir.path());
        return dir;
    }
    RunDir(RunDir&& o) noexcept : folder_(std::move(o.folder_)), janitor_(std::exchange(o.janitor_, {})) {}
    RunDir(const RunDir&) = delete;
    RunDir& operator=(const RunDir&) = delete;
    RunDir& operator=(RunDir&&) = delete;
    // The folder goes first: the janitor, released after, then finds nothing left to remove.
    ~RunDir() {
        if (!folder_) return;
        folder_.reset();
        janitor_.release();
    }
    const std::filesystem::path& path() const { return folder_->path(); }

private:
    explicit RunDir(core::PrivateFolder folder) : folder_(std::move(folder)) {}
    std::optional<core::PrivateFolder> folder_;
    Janitor janitor_;
};

std::filesystem::path temp_base(const SandboxOptions& options) {
    if (!options.temp_dir.empty()) return options.temp_dir;
    if (auto tmp = core::env::text("TMPDIR"); tmp && !tmp->empty()) return *tmp;
    return "/tmp";
}

// A root server's program runs as the run's own user: the files it needs are that user's alone
// (the script, its stub, the token; the socket only it may connect to), and the folder stays
// root's, open to that user's group only. 0 or the errno of the failure.
int hand_to_sandbox_user(const std::filesystem::path& dir, unsigned uid) {
    if (!running_as_root()) return 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
        if (::lchown(entry.path().c_str(), uid, uid) != 0) return errno;
    if (ec) return ec.value();
    if (::lchown(dir.c_str(), 0, uid) != 0) return errno;
    return ::chmod(dir.c_str(), 0750) != 0 ? errno : 0;
}

// Run directories are named "vellomar_ptc_<pid>_" or "vellomar_ptc_container_<pid>_" and
// removed by their run; a server killed mid-run leaves its own behind, which the next run of any
// server removes once that pid is gone.
void remove_orphaned_run_dirs(const std::filesystem::path& base) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(base, ec)) {
        const std::string filename = entry.path().filename().string();
        std::string_view name = filename;
        if (!name.starts_with("vellomar_ptc_")) continue;
        name.remove_prefix(std::string_view("vellomar_ptc_").size());
        if (name.starts_with("container_")) name.remove_prefix(std::string_view("container_").size());
        int pid = 0;
        const auto [end, parsed] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (parsed != std::errc() || end == name.data() + name.size() || *end != '_' || pid <= 0) continue;
        if (pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
        std::error_code ignored;
        if (entry.symlink_status(ignored).type() != std::filesystem::file_type::directory) continue;
        std::filesystem::remove_all(entry.path(), ignored);
        log::debug(PTC_SANDBOX_TARGET, "Removed the run directory of a stopped server: {}", filename);
    }
}

// Stops serving the program's calls when the run ends, before its folder goes.
struct StopServing {
    PtcRpcServer& rpc;
    ~StopServing() { rpc.stop(); }
};

// A run's folder: what killed servers left is swept first, then the program and its client stub
// are written into a fresh folder, the call-back socket listens there, and everything is handed
// to the sandbox's user `uid`. The caller stops `rpc` before the folder goes.
core::Result<RunDir> prepare_run_dir(const std::filesystem::path& base, std::string_view kind, const ScriptRequest& request,
                                     std::string_view script, std::string_view stub_name, std::string_view stub, PtcRpcServer& rpc,
                                     unsigned uid) {
    remove_orphaned_run_dirs(base);
    auto dir = RunDir::make(base, kind);
    if (!dir) return core::fail(agent(fmt::format("Failed to write script: {}", sandbox_os_error(dir.error()))));
    if (int err = write_new_file(dir->path() / script, request.source))
        return core::fail(agent(fmt::format("Failed to write script: {}", sandbox_os_error(err))));
    if (!stub_name.empty())
        if (int err = write_new_file(dir->path() / stub_name, stub))
            return core::fail(agent(fmt::format("Failed to write client stub: {}", sandbox_os_error(err))));
    // The token is a file only the program's user reads, never its environment (which other
    // processes of a user can read in /proc).
    if (int err = write_new_file(dir->path() / TOKEN_NAME, rpc.token()))
        return core::fail(agent(fmt::format("Failed to write client stub: {}", sandbox_os_error(err))));
    if (auto listening = rpc.listen(dir->path() / SOCKET_NAME); !listening) return core::fail(listening.error());
    if (int err = hand_to_sandbox_user(dir->path(), uid)) {
        rpc.stop();
        return core::fail(agent(fmt::format("Failed to prepare the sandbox: {}", sandbox_os_error(err))));
    }
    return std::move(*dir);
}

std::string run_marker() { return fmt::format("vellomar-ptc-signal-{}:", core::uuid_v4()); }

std::uint64_t ms_since(Clock::time_point start) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

}  // namespace

void remove_orphaned_run_dirs(const SandboxOptions& options) { remove_orphaned_run_dirs(temp_base(options)); }

bool safe_truncate_string(std::string& text, std::size_t limit) {
    if (text.size() <= limit) return false;
    text.resize(core::truncate_bytes(text, limit).size());
    text += TRUNCATION_MARKER;
    return true;
}

namespace {

// Both ways of running end alike: the output so far cut to its limits, and a run stopped at its
// time limit says so after whatever it wrote to standard error.
void finish_output(ScriptResult& result, const ScriptRequest& request, bool timed_out) {
    result.truncated = safe_truncate_string(result.stdout_text, request.max_output_bytes);
    if (result.stderr_text.size() > request.max_output_bytes + PIPE_SLACK)
        result.stderr_text.resize(core::truncate_bytes(result.stderr_text, request.max_output_bytes + PIPE_SLACK).size());
    if (!timed_out) return;
    if (!result.stderr_text.empty() && !result.stderr_text.ends_with('\n')) result.stderr_text += '\n';
    result.stderr_text += TIMED_OUT_TEXT;
}

}  // namespace

namespace {

constexpr std::string_view CONTAINER_TMP = "rw,noexec,nosuid,nodev,size=64m";

// What a container run found out before or instead of running the program.
struct ContainerOutcome {
    std::optional<ScriptResult> result;   // the program ran (or timed out, or was cancelled)
    std::optional<std::string> fallback;  // why the run goes to bubblewrap instead
    std::optional<std::string> refused;   // why it runs nowhere: the user has a thing to mend first
};

boost::asio::awaitable<ContainerOutcome> run_in_container(container::EngineClient& client, const ScriptRequest& request,
                                                          PtcRpcServer& rpc, const SandboxOptions& options,
                                                          const std::filesystem::path& run_dir, const Language& language,
                                                          std::chrono::steady_clock::time_point started, unsigned uid) {
    const std::string workspace(WORKSPACE);
    const auto dir_text = core::utf8_lossy(run_dir.string());
    if (auto plain = container::check_bind(dir_text, workspace, true); !plain) {
        log::debug(PTC_SANDBOX_TARGET, "Container creation failed: {}, falling back to subprocess", plain.error());
        co_return ContainerOutcome{.fallback = plain.error()};
    }
    // The image of an older vellomar is told as such, as the sandboxed turn tells it, rather than
    // run in the other sandbox where the user would never learn to build it again.
    if (co_await container::agent_image_is_older(client)) {
        log::warn(PTC_SANDBOX_TARGET, "{}", container::OLD_AGENT_IMAGE_TEXT);
        co_return ContainerOutcome{.refused = std::string(container::OLD_AGENT_IMAGE_TEXT)};
    }
    const std::string marker = run_marker();
    container::OneShotSpec spec;
    spec.name = fmt::format("vellomar-ptc-{}", core::uuid_v4());
    spec.image = container::AGENT_IMAGE;
    spec.command = reported("perl", marker, {options.*language.interpreter, fmt::format("{}/{}", workspace, language.script)});
    spec.env = {fmt::format("PATH={}", SANDBOX_PATH),
                "HOME=/tmp",
                "USERPROFILE=/tmp",
                fmt::format("LANG={}", core::env::text("LANG").value_or("")),
                "PYTHONUNBUFFERED=1",
                fmt::format("VELLOMAR_PTC_SOCKET={}/{}", workspace, SOCKET_NAME),
                fmt::format("VELLOMAR_PTC_TOKEN_FILE={}/{}", workspace, TOKEN_NAME)};
    spec.binds = {fmt::format("{}:{}:ro", dir_text, workspace)};
    spec.tmpfs = {{"/tmp", std::string(CONTAINER_TMP)}};
    spec.working_dir = workspace;
    // A root server's program runs as its run's own user, to whom its files were handed.
    spec.user = running_as_root() ? fmt::format("{}:{}", uid, uid) : co_await container::container_user(client);
    spec.labels = {{"managed-by", "vellomar-ptc"}};
    spec.limit = std::chrono::milliseconds(std::min<std::uint64_t>(request.timeout_ms, 1ULL << 40));
    // The program's bound is the call's: the container's creation counts, and its removal comes
    // after the answer.
    spec.limit_from = started;
    spec.remove_after_result = true;
    spec.on_created = [socket = core::utf8_lossy((run_dir / SOCKET_NAME).string())](const std::string& id) {
        log::emit(log::Level::Info, PTC_SANDBOX_TARGET, "PTC container sandbox created", {{"container", id}, {"socket", socket}, {"network", "none"}});
    };
    auto ran = co_await container::run_one_shot(client, std::move(spec), request.stop);
    if (!ran) {
        const bool creating = ran.error().step == container::OneShotStep::Create;
        const auto text = fmt::format("{}: {}, falling back to subprocess", creating ? "Container creation failed" : "Container start failed",
                                      ran.error().cause);
        if (creating) log::debug(PTC_SANDBOX_TARGET, "{}", text);
        else log::warn(PTC_SANDBOX_TARGET, "{}", text);
        co_return ContainerOutcome{.fallback = ran.error().cause};
    }
    ScriptResult result;
    result.duration_ms = ms_since(started);
    if (ran->cancelled) {
        result.exit_code = -1;
        result.stderr_text = "Script execution cancelled";
        co_return ContainerOutcome{.result = std::move(result)};
    }
    if (ran->error && !ran->timed_out) {
        result.exit_code = 1;
        result.stdout_text = fmt::format("Container error: {}", *ran->error);
        result.truncated = safe_truncate_string(result.stdout_text, request.max_output_bytes);
        co_return ContainerOutcome{.result = std::move(result)};
    }
    result.stdout_text = std::move(ran->stdout_text);
    result.stderr_text = std::move(ran->stderr_text);
    const bool signalled = take_signal_report(result.stderr_text, marker).has_value();
    result.exit_code = ran->timed_out ? 124 : signalled ? -1 : static_cast<std::int32_t>(ran->exit_code);
    finish_output(result, request, ran->timed_out);
    co_return ContainerOutcome{.result = std::move(result)};
}

}  // namespace

core::Result<ScriptResult> PtcSandbox::execute_in_container(const ScriptRequest& request, PtcRpcServer& rpc) const {
    const auto started = Clock::now();
    auto backend = container::RuntimeBackend::detect();
    container::DockerRuntime* docker = backend ? backend->docker() : nullptr;
    if (!docker) {
        log::debug(PTC_SANDBOX_TARGET, "No container runtime available, falling back to subprocess");
        return execute(request, rpc);
    }
    const Language language = language_of(request.kind);
    std::optional<ContainerOutcome> outcome;
    {
        // A shell program in a container finds its stub beside it too. Readable by the container's
        // user only: a root server hands the files to the image's user.
        const auto stub_name = request.kind == ScriptKind::Shell ? PTC_CLIENT_SH_NAME : language.stub_name;
        const auto stub = request.kind == ScriptKind::Shell ? PTC_CLIENT_SH : language.stub;
        auto user = RunUser::pick();
        if (!user) return core::fail(agent(fmt::format("program sandbox unavailable: {}", user.error())));
        auto dir = prepare_run_dir(temp_base(options_), "container_", request, language.script, stub_name, stub, rpc, user->uid());
        if (!dir) return std::unexpected(std::move(dir.error()));
        StopServing stop_serving{rpc};
        boost::asio::io_context io;
        auto future = boost::asio::co_spawn(io, run_in_container(docker->client(), request, rpc, options_, dir->path(), language, started, user->uid()),
                                            boost::asio::use_future);
        io.run();
        outcome = future.get();
        if (outcome->result) outcome->result->tool_calls = rpc.call_count();
    }
    if (outcome->result) return std::move(*outcome->result);
    if (outcome->refused) return core::fail(agent(std::move(*outcome->refused)));
    return execute(request, rpc);
}

core::Result<ScriptResult> PtcSandbox::execute(const ScriptRequest& request, PtcRpcServer& rpc) const {
    const auto started = Clock::now();
    const Language language = language_of(request.kind);
    const std::string& interpreter_name = options_.*language.interpreter;

    auto user = RunUser::pick();
    if (!user) return core::fail(agent(fmt::format("program sandbox unavailable: {}", user.error())));
    auto argv = working_launcher(options_.bwrap, user->uid());
    if (!argv) return core::fail(agent(fmt::format("program sandbox unavailable: {}", argv.error())));
    // The sandbox sees /usr as the host does, so the host finds the interpreter it will run.
    auto interpreter = core::find_on_path(interpreter_name, SANDBOX_PATH);
    if (!interpreter) return core::fail(agent(fmt::format("Failed to spawn {}: {}", interpreter_name, sandbox_os_error(ENOENT))));
    auto perl = core::find_on_path("perl", SANDBOX_PATH);
    if (!perl) return core::fail(agent(fmt::format("Failed to spawn perl: {}", sandbox_os_error(ENOENT))));

    auto dir = prepare_run_dir(temp_base(options_), "", request, language.script, language.stub_name, language.stub, rpc, user->uid());
    if (!dir) return std::unexpected(std::move(dir.error()));
    // Stopped before the directory goes, whatever happens below.
    StopServing stop_serving{rpc};

    // Inside, prlimit sets the limits before the interpreter starts: processes (counted in the
    // sandbox's own user namespace), data rather than address space (node reserves far more
    // address space than it uses), file size, descriptors, and no core files.
    const std::string workspace(WORKSPACE);
    const std::string marker = run_marker();
    std::ranges::move(isolation_args({"--ro-bind", dir->path().string(), workspace}), std::back_inserter(*argv));
    argv->insert(argv->end(), {"--chdir", workspace, "--", std::string(PRLIMIT), "--nproc=64", "--data=536870912",
                               "--fsize=67108864", "--nofile=256", "--core=0", "--"});
    std::ranges::move(reported(*perl, marker, {*interpreter, fmt::format("{}/{}", workspace, language.script)}), std::back_inserter(*argv));
    auto command = sandbox_command(std::move(*argv));
    const std::string home = "/tmp";
    command.set_env("HOME", home)
        .set_env("USERPROFILE", home)
        .set_env("LANG", core::env::text("LANG").value_or(""))
        .set_env("PYTHONUNBUFFERED", "1")
        .set_env("VELLOMAR_PTC_SOCKET", fmt::format("{}/{}", workspace, SOCKET_NAME))
        .set_env("VELLOMAR_PTC_TOKEN_FILE", fmt::format("{}/{}", workspace, TOKEN_NAME));
    command.time_limit(std::chrono::milliseconds(std::min<std::uint64_t>(request.timeout_ms, 1ULL << 40)));
    command.capture_limit = request.max_output_bytes + PIPE_SLACK;
    command.stop = request.stop;

    auto ran = core::run_process(command);
    rpc.stop();
    if (!ran) return core::fail(agent(fmt::format("Failed to spawn {}: {}", options_.bwrap, ran.error().detail())));

    ScriptResult result;
    result.duration_ms = ms_since(started);
    result.tool_calls = rpc.call_count();
    result.stdout_text = core::utf8_lossy(ran->stdout_text);
    result.stderr_text = core::utf8_lossy(ran->stderr_text);
    const bool signalled = take_signal_report(result.stderr_text, marker).has_value();
    result.exit_code = ran->status.timed_out ? 124 : signalled || !ran->status.code ? -1 : *ran->status.code;
    finish_output(result, request, ran->status.timed_out);
    return result;
}

}  // namespace vellomar::mcp::ptc
