#include "mcp/ptc/sandbox.hpp"

#include "core/env.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/subprocess.hpp"
#include "core/unique_fd.hpp"
#include "core/utf8.hpp"
#include "mcp/ptc/client_stubs.hpp"
#include "mcp/ptc/rpc_server.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace vellomar::mcp::ptc {

namespace {

constexpr std::string_view PTC_SANDBOX_TARGET = "vellomar_mcp::ptc::sandbox";

constexpr std::string_view SANDBOX_PATH = "/usr/local/bin:/usr/bin:/bin";
constexpr std::string_view WORKSPACE = "/workspace";
constexpr std::string_view SOCKET_NAME = "ptc.sock";
constexpr std::string_view PRLIMIT = "/usr/bin/prlimit";
constexpr std::string_view TMP_SIZE = "67108864";  // 64 MiB
// What a root server runs the sandbox as.
constexpr unsigned NOBODY = 65534;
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
std::vector<std::string> isolation_args() {
    return {"--unshare-all", "--die-with-parent", "--new-session",
            "--ro-bind", "/usr", "/usr",
            "--ro-bind-try", "/etc/alternatives", "/etc/alternatives",
            "--symlink", "usr/bin", "/bin",
            "--symlink", "usr/sbin", "/sbin",
            "--symlink", "usr/lib", "/lib",
            "--symlink", "usr/lib64", "/lib64",
            "--size", std::string(TMP_SIZE), "--tmpfs", "/tmp",
            "--proc", "/proc", "--dev", "/dev"};
}

// The programs in front of the sandbox's own arguments. A root server drops to nobody first:
// root passes the process limit unchecked, and a user namespace made by root maps back to root.
std::expected<std::vector<std::string>, std::string> launcher(const std::string& bwrap) {
    const auto server_path = core::env::text("PATH").value_or("/usr/bin:/bin");
    auto found = bwrap.find('/') == std::string::npos ? core::find_on_path(bwrap, server_path) : std::optional(bwrap);
    if (!found) return std::unexpected(fmt::format("{} not found on PATH", bwrap));
    std::vector<std::string> argv;
    if (running_as_root()) {
        auto setpriv = core::find_on_path("setpriv", server_path);
        if (!setpriv) return std::unexpected(std::string("setpriv not found on PATH"));
        argv = {*setpriv, fmt::format("--reuid={}", NOBODY), fmt::format("--regid={}", NOBODY), "--clear-groups", "--"};
    }
    argv.push_back(std::move(*found));
    return argv;
}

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
std::expected<std::vector<std::string>, std::string> working_launcher(const std::string& bwrap) {
    static std::mutex mutex;
    static std::vector<std::string> working;
    auto argv = launcher(bwrap);
    if (!argv) return argv;
    std::string key;
    for (const auto& part : *argv) key.append(part).push_back('\0');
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

// The run's private directory: made owner-only by mkdtemp, removed with everything in it on
// every path out of the run.
class RunDir {
public:
    static std::expected<RunDir, int> make(const std::filesystem::path& base) {
        std::string tmpl = (base / fmt::format("vellomar_ptc_{}_XXXXXX", ::getpid())).string();
        if (!::mkdtemp(tmpl.data())) return std::unexpected(errno);
        return RunDir(std::filesystem::path(tmpl));
    }
    RunDir(RunDir&& o) noexcept : path_(std::exchange(o.path_, {})) {}
    RunDir(const RunDir&) = delete;
    RunDir& operator=(const RunDir&) = delete;
    RunDir& operator=(RunDir&&) = delete;
    ~RunDir() {
        if (path_.empty()) return;
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    explicit RunDir(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

std::filesystem::path temp_base(const SandboxOptions& options) {
    if (!options.temp_dir.empty()) return options.temp_dir;
    if (auto tmp = core::env::text("TMPDIR"); tmp && !tmp->empty()) return *tmp;
    return "/tmp";
}

// A root server's sandbox runs as nobody, which must be able to read the run directory and
// connect to the socket. 0 or the errno of the failure.
int hand_to_sandbox_user(const std::filesystem::path& dir) {
    if (!running_as_root()) return 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
        if (::lchown(entry.path().c_str(), NOBODY, NOBODY) != 0) return errno;
    if (ec) return ec.value();
    return ::lchown(dir.c_str(), NOBODY, NOBODY) != 0 ? errno : 0;
}

std::uint64_t ms_since(Clock::time_point start) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

}  // namespace

bool safe_truncate_string(std::string& text, std::size_t limit) {
    if (text.size() <= limit) return false;
    text.resize(core::truncate_bytes(text, limit).size());
    text += TRUNCATION_MARKER;
    return true;
}

core::Result<ScriptResult> PtcSandbox::execute_in_container(const ScriptRequest& request, PtcRpcServer& rpc) const {
    // The container runtime slots in here once one can be detected: create a container with the
    // run directory read-only at /workspace and no network, run the interpreter on the script in
    // it, and fall back to `execute` when it cannot be created or started.
    log::debug(PTC_SANDBOX_TARGET, "No container runtime available, falling back to subprocess");
    return execute(request, rpc);
}

core::Result<ScriptResult> PtcSandbox::execute(const ScriptRequest& request, PtcRpcServer& rpc) const {
    const auto started = Clock::now();
    const Language language = language_of(request.kind);
    const std::string& interpreter_name = options_.*language.interpreter;

    auto argv = working_launcher(options_.bwrap);
    if (!argv) return core::fail(agent(fmt::format("program sandbox unavailable: {}", argv.error())));
    // The sandbox sees /usr as the host does, so the host finds the interpreter it will run.
    auto interpreter = core::find_on_path(interpreter_name, SANDBOX_PATH);
    if (!interpreter) return core::fail(agent(fmt::format("Failed to spawn {}: {}", interpreter_name, sandbox_os_error(ENOENT))));

    auto dir = RunDir::make(temp_base(options_));
    if (!dir) return core::fail(agent(fmt::format("Failed to write script: {}", sandbox_os_error(dir.error()))));
    if (int err = write_new_file(dir->path() / language.script, request.source))
        return core::fail(agent(fmt::format("Failed to write script: {}", sandbox_os_error(err))));
    if (!language.stub_name.empty())
        if (int err = write_new_file(dir->path() / language.stub_name, language.stub))
            return core::fail(agent(fmt::format("Failed to write client stub: {}", sandbox_os_error(err))));
    // Stopped before the directory goes, whatever happens below.
    struct StopServing {
        PtcRpcServer& rpc;
        ~StopServing() { rpc.stop(); }
    } stop_serving{rpc};
    if (auto listening = rpc.listen(dir->path() / SOCKET_NAME); !listening) return core::fail(listening.error());
    if (int err = hand_to_sandbox_user(dir->path()))
        return core::fail(agent(fmt::format("Failed to prepare the sandbox: {}", sandbox_os_error(err))));

    // Inside, prlimit sets the limits before the interpreter starts: processes (counted in the
    // sandbox's own user namespace), data rather than address space (node reserves far more
    // address space than it uses), file size, descriptors, and no core files.
    const std::string workspace(WORKSPACE);
    std::ranges::move(isolation_args(), std::back_inserter(*argv));
    argv->insert(argv->end(), {"--ro-bind", dir->path().string(), workspace, "--chdir", workspace, "--",
                               std::string(PRLIMIT), "--nproc=64", "--data=536870912", "--fsize=67108864",
                               "--nofile=256", "--core=0", "--", *interpreter,
                               fmt::format("{}/{}", workspace, language.script)});
    auto command = sandbox_command(std::move(*argv));
    const std::string home = "/tmp";
    command.set_env("HOME", home)
        .set_env("USERPROFILE", home)
        .set_env("LANG", core::env::text("LANG").value_or(""))
        .set_env("PYTHONUNBUFFERED", "1")
        .set_env("VELLOMAR_PTC_SOCKET", fmt::format("{}/{}", workspace, SOCKET_NAME))
        .set_env("VELLOMAR_PTC_TOKEN", rpc.token());
    command.time_limit(std::chrono::milliseconds(std::min<std::uint64_t>(request.timeout_ms, 1ULL << 40)));
    command.capture_limit = request.max_output_bytes + PIPE_SLACK;

    auto ran = core::run_process(command);
    rpc.stop();
    if (!ran) return core::fail(agent(fmt::format("Failed to spawn {}: {}", options_.bwrap, ran.error().detail())));

    ScriptResult result;
    result.duration_ms = ms_since(started);
    result.tool_calls = rpc.call_count();
    if (ran->status.timed_out) {
        result.exit_code = 124;
        result.stderr_text = "Script execution timed out";
        return result;
    }
    result.exit_code = ran->status.code ? *ran->status.code : -1;
    result.stdout_text = core::utf8_lossy(ran->stdout_text);
    result.truncated = safe_truncate_string(result.stdout_text, request.max_output_bytes);
    result.stderr_text = core::utf8_lossy(ran->stderr_text);
    return result;
}

}  // namespace vellomar::mcp::ptc
