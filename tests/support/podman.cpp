/*
 * Runs a private Podman engine for tests and fills it with images made from local files.
 * PodmanService::start writes the configuration into a new directory under /tmp, points this
 * process's environment at it, forks `podman system service` and polls its Unix socket until it
 * answers. Other commands go through run_command, those for the engine by way of a wrapper script
 * that sets the same configuration. import_image lays out a root directory, packs it with tar and
 * imports it. The destructor removes the containers while the engine's files are still there, then
 * stops the service, restores the environment and deletes the directory.
 */
#include "support/podman.hpp"

#include "core/image_version.hpp"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vellomar::test {

namespace {

// Returns a copy, as a later setenv may invalidate the pointer getenv gave; an unset variable
// stays distinct from an empty one.
std::optional<std::string> env_value(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}

// A variable that was unset before is removed again, not left behind as an empty string.
void restore_env(const char* name, const std::optional<std::string>& value) {
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
}

bool on_path(const std::string& program) {
    const auto path = env_value("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
    std::stringstream dirs(path);
    for (std::string dir; std::getline(dirs, dir, ':');) {
        // An empty entry in PATH means the current directory.
        const auto candidate = std::filesystem::path(dir.empty() ? "." : dir) / program;
        if (::access(candidate.c_str(), X_OK) == 0) return true;
    }
    return false;
}

// No higher than the hard limit, which a process without CAP_SYS_RESOURCE cannot raise (runc
// sets the container's limits from inside it). Podman's own defaults are far above these, and
// even values under this process's hard limit were refused here past 32768 processes.
unsigned long long limit_within(int resource, unsigned long long wanted) {
    // With 4096 wanted, a hard limit of 1024 gives 1024 and one of 65536 gives 4096. An unlimited
    // or unreadable limit leaves the wanted value.
    rlimit lim{};
    if (::getrlimit(resource, &lim) != 0 || lim.rlim_max == RLIM_INFINITY) return wanted;
    return std::min<unsigned long long>(wanted, lim.rlim_max);
}

// Makes missing parent directories and replaces old content. The mode is set afterwards, so the
// umask has no say in it.
void write_file(const std::filesystem::path& path, const std::string& content, unsigned mode) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    std::filesystem::permissions(path, static_cast<std::filesystem::perms>(mode));
}

// True only when the service answers a request: the socket file can exist before anything is
// listening on it.
bool answers_ping(const std::filesystem::path& socket) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds; with the structure zeroed above, the path
    // stays terminated.
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    bool ok = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        const std::string req = "GET /_ping HTTP/1.1\r\nHost: d\r\nConnection: close\r\n\r\n";
        // MSG_NOSIGNAL turns a connection closed by the other side into an error here; SIGPIPE
        // would by default end the test process.
        if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
            char buf[64] = {};
            const auto n = ::recv(fd, buf, sizeof buf - 1, 0);
            // "HTTP/1.1 200" is 12 bytes long, so a shorter reply, an empty one or a failed read
            // (-1) counts as no answer.
            ok = n > 12 && std::string_view(buf, static_cast<std::size_t>(n)).starts_with("HTTP/1.1 200");
        }
    }
    ::close(fd);
    return ok;
}

// The agent image's `claude`: prints what it was given (the key it holds is the relay's stand-in,
// never the run's); a prompt "run:<script>" runs the script instead.
constexpr std::string_view CLAUDE_STAND_IN = R"SH(#!/bin/sh
model=""; sysfile=""; prompt=""; tools=""
while [ $# -gt 0 ]; do
  case "$1" in
    --model) model="$2"; shift 2 ;;
    --system-prompt-file) sysfile="$2"; shift 2 ;;
    --disallowedTools) tools="$2"; shift 2 ;;
    --output-format) shift 2 ;;
    *) shift ;;
  esac
done
# Print mode's prompt, given no prompt argument: its standard input.
prompt=$(cat)
case "$prompt" in
  run:*) exec sh -c "${prompt#run:}" ;;
esac
echo "answer to: $prompt"
echo "model: $model"
echo "tools: $tools"
echo "key: $ANTHROPIC_API_KEY"
echo "system: $(cat "$sysfile")"
echo "depth: $VELLOMAR_DELEGATION_DEPTH"
)SH";

// The image's model forwarder without the forwarding (busybox has no python3): it starts the
// program with the environment as it is, its standard input the file of --input, and ends both
// streams with the --exit-marker line.
constexpr std::string_view FORWARDER_STAND_IN = R"SH(#!/bin/sh
shift 2
input=/dev/null
marker=""
if [ "$1" = --input ]; then input="$2"; shift 2; fi
if [ "$1" = --exit-marker ]; then marker="$2"; shift 2; fi
shift
[ -z "$marker" ] && exec "$@" < "$input"
"$@" < "$input"
code=$?
printf '%s%d\n' "$marker" "$code"
printf '%s%d\n' "$marker" "$code" >&2
exit "$code"
)SH";

}  // namespace

// Runs a program without a shell, so arguments need no quoting, and collects its standard output
// and error in one string. The exit code is filled in only when the child exits by itself; after a
// failed fork or a death by signal it keeps the value CommandRun starts with. A program that
// cannot be executed gives 127.
CommandRun run_command(const std::vector<std::string>& argv) {
    CommandRun out;
    int fds[2];
    // Both ends close on exec, while the copies dup2 makes at 1 and 2 stay open. The program thus
    // holds no stray write end.
    if (argv.empty() || ::pipe2(fds, O_CLOEXEC) != 0) return out;
    std::vector<char*> args;
    // Built before the fork, so the child has nothing to allocate. The pointers refer to the
    // strings in `argv`, which outlive their use.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return out;
    }
    if (pid == 0) {
        // A program that reads its standard input meets the end of file at once instead of waiting
        // on the test's terminal.
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        ::dup2(fds[1], 1);
        ::dup2(fds[1], 2);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    char buf[8192];
    // Reads to the end before waiting for the child: one that fills the pipe blocks until somebody
    // reads, and waiting first would then never return. The end comes when the last holder of the
    // write end closes it, a background process of the child included.
    for (;;) {
        const auto n = ::read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.output.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) out.exit_code = WEXITSTATUS(status);
    return out;
}

// Reports the first obstacle found, or none. start() asks this before it creates anything.
std::optional<std::string> PodmanService::unavailable_reason() {
    // The service is this process's: for a normal user a rootless engine, whose containers map
    // their user to one that cannot read the run's own secrets ("Permission denied"), as the
    // README says of rootless engines.
    if (::geteuid() != 0)
        return "Podman would run rootless here (uid " + std::to_string(::geteuid()) +
               "), and the sandbox's containers need a rootful engine (see the README); they run when the suite runs as root";
    if (!on_path("podman")) return "podman is not installed (scripts/install-deps test installs podman, runc and busybox-static)";
    if (!on_path("runc")) return "runc is not installed (scripts/install-deps test installs it)";
    if (!std::filesystem::exists("/bin/busybox")) return "/bin/busybox is missing (package busybox-static)";
    return std::nullopt;
}

std::unique_ptr<PodmanService> PodmanService::start(std::string& why) {
    if (auto reason = unavailable_reason()) {
        why = *reason;
        return nullptr;
    }
    // Under /tmp itself: a Unix socket's path must stay short.
    std::string tmpl = "/tmp/vellomar-podman-XXXXXX";
    // Replaces the X's in place with a unique suffix and creates the directory for this user
    // alone.
    if (!::mkdtemp(tmpl.data())) {
        why = std::string("mkdtemp failed: ") + std::strerror(errno);
        return nullptr;
    }
    // From here on each early return destroys `svc`, and the destructor cleans up whatever has
    // been set up by then.
    std::unique_ptr<PodmanService> svc(new PodmanService());
    svc->dir_ = tmpl;
    svc->socket_ = svc->dir_ / "engine.sock";
    const auto& d = svc->dir_;
    std::filesystem::create_directories(d / "tmp");
    const auto nofile = limit_within(RLIMIT_NOFILE, 4096);
    const auto nproc = limit_within(RLIMIT_NPROC, 4096);
    // The event log and temporary files are kept in this service's directory, and locks are files.
    // The nofile and nproc limits apply to the containers by default.
    write_file(d / "containers.conf",
               "[containers]\n"
               "default_ulimits = [\"nofile=" + std::to_string(nofile) + ":" + std::to_string(nofile) + "\", \"nproc=" +
                   std::to_string(nproc) + ":" + std::to_string(nproc) + "\"]\n"
                   "[engine]\n"
                   "runtime = \"runc\"\n"
                   "cgroup_manager = \"cgroupfs\"\n"
                   "events_logger = \"file\"\n"
                   "events_logfile_path = \"" + (d / "events.log").string() + "\"\n"
                   "lock_type = \"file\"\n"
                   "tmp_dir = \"" + (d / "tmp").string() + "\"\n",
               0644);
    // vfs works everywhere; a benchmark may ask for another driver (VELLOMAR_TEST_PODMAN_DRIVER=overlay).
    const auto driver = env_value("VELLOMAR_TEST_PODMAN_DRIVER").value_or("vfs");
    // Images and containers live under the same directory, so they disappear with it and each new
    // service starts with empty storage.
    write_file(d / "storage.conf",
               "[storage]\n"
               "driver = \"" + driver + "\"\n"
               "graphroot = \"" + (d / "storage").string() + "\"\n"
               "runroot = \"" + (d / "run").string() + "\"\n",
               0644);
    // Sets the configuration itself, so a caller with another environment still reaches this
    // storage. The quoted "$@" passes arguments on unchanged.
    write_file(d / "bin" / "docker",
               "#!/bin/sh\n"
               "export CONTAINERS_CONF='" + (d / "containers.conf").string() + "'\n"
               "export CONTAINERS_STORAGE_CONF='" + (d / "storage.conf").string() + "'\n"
               "exec podman \"$@\"\n",
               0755);

    // Saved before the variables are first changed, because the destructor puts these values back.
    svc->old_host_ = env_value("DOCKER_HOST");
    svc->old_conf_ = env_value("CONTAINERS_CONF");
    svc->old_storage_ = env_value("CONTAINERS_STORAGE_CONF");
    ::setenv("CONTAINERS_CONF", (d / "containers.conf").c_str(), 1);
    ::setenv("CONTAINERS_STORAGE_CONF", (d / "storage.conf").c_str(), 1);

    const std::string address = svc->docker_host();
    const std::string log = (d / "service.log").string();
    // The child makes itself leader of a new process group, which lets the destructor signal the
    // service together with its children through the negative pid.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The service ends with the test process, however that ends.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        ::setpgid(0, 0);
        const int null = ::open("/dev/null", O_RDONLY);
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        ::dup2(null, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::execlp("podman", "podman", "system", "service", "--time=0", address.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    svc->pid_ = pid;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (!answers_ping(svc->socket_)) {
        int status = 0;
        // The test for a failed fork has to come first: waitpid with -1 would wait for any child
        // of this process. A match with `pid` means that the service has ended already.
        if (pid < 0 || ::waitpid(pid, &status, WNOHANG) == pid) {
            // The child is reaped or was never made, so the destructor must neither signal nor
            // wait for it.
            svc->pid_ = -1;
            std::ifstream in(log);
            std::stringstream ss;
            ss << in.rdbuf();
            why = "podman system service did not start: " + ss.str();
            return nullptr;
        }
        // Here pid_ stays set, so the destructor stops the service that is still running.
        if (std::chrono::steady_clock::now() > deadline) {
            why = "podman system service did not answer within 90 s";
            return nullptr;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::setenv("DOCKER_HOST", address.c_str(), 1);
    // DOCKER_HOST names the new engine only once it has answered.
    return svc;
}

// The first call starts the service, and later calls return the same one, which lasts until the
// process exits normally. A failed start is not tried again: each later call gets null and the
// same reason. After a success `why` is empty. The service owns the pointer returned, so callers
// must not delete it.
PodmanService* PodmanService::shared(std::string& why) {
    static std::string reason;
    static std::unique_ptr<PodmanService> service = start(reason);
    why = reason;
    return service.get();
}

PodmanService::~PodmanService() {
    if (pid_ > 0) {
        // Comes before the service is stopped and the directory deleted, as the wrapper and the
        // storage it works on lie there. A grace time of 0 kills containers without waiting for
        // them.
        podman({"rm", "--all", "--force", "--time", "0"});
        ::kill(-pid_, SIGTERM);
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // A result of 0 means still running. The service gets 20 seconds to end after SIGTERM;
        // then its whole group is killed and the blocking wait reaps it.
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(-pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    restore_env("DOCKER_HOST", old_host_);
    restore_env("CONTAINERS_CONF", old_conf_);
    restore_env("CONTAINERS_STORAGE_CONF", old_storage_);
    std::error_code ec;
    // The error code form does not throw on a failed removal, which must not leave a destructor.
    std::filesystem::remove_all(dir_, ec);
}

std::string PodmanService::docker_host() const { return "unix://" + socket_.string(); }

// Calls the wrapper by its full path, so neither PATH nor the current environment decides which
// engine is used. The output holds the command's error messages too.
CommandRun PodmanService::podman(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{(bin_dir() / "docker").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_command(argv);
}

bool PodmanService::import_image(const std::string& name, const std::vector<ImageFile>& files, const std::vector<std::string>& changes) const {
    // Gives each call a directory of its own (images/1, images/2 and so on). The steps below rely
    // on that: copying busybox and making the links fail if the target exists.
    static int serial = 0;
    const auto root = dir_ / "images" / std::to_string(++serial);
    std::filesystem::create_directories(root / "bin");
    std::filesystem::create_directories(root / "tmp");
    std::filesystem::create_directories(root / "etc");
    std::filesystem::copy_file("/bin/busybox", root / "bin" / "busybox");
    const auto applets = run_command({"/bin/busybox", "--list"});
    std::stringstream names(applets.output);
    // Each applet becomes a link beside the binary, such as bin/sh to busybox, which picks the
    // applet by the name it is called with. The links are relative, so they hold inside the image.
    // The name "busybox" is left out, as the binary itself has it.
    for (std::string applet; std::getline(names, applet);)
        if (!applet.empty() && applet != "busybox") std::filesystem::create_symlink("busybox", root / "bin" / applet);
    write_file(root / "etc" / "passwd", "root:x:0:0:root:/root:/bin/sh\n", 0644);
    write_file(root / "etc" / "group", "root:x:0:\n", 0644);
    for (const auto& f : files) {
        // Drops the leading slash, so /usr/bin/xev lands in the image's tree. Joined as an
        // absolute path it would replace `root` and name the host's own file.
        const auto target = root / std::filesystem::path(f.path).relative_path();
        std::filesystem::create_directories(target.parent_path());
        if (f.host_source) {
            // A path may occur twice in the list: the later entry replaces the earlier. A source
            // that is a link is copied as the file it points to.
            std::filesystem::copy_file(*f.host_source, target, std::filesystem::copy_options::overwrite_existing);
            std::filesystem::permissions(target, static_cast<std::filesystem::perms>(f.mode));
        } else {
            write_file(target, f.content, f.mode);
        }
    }
    // Lies beside the tree and not in it, so the archive does not take itself in.
    const auto tarball = root.string() + ".tar";
    const auto tar = run_command({"tar", "-C", root.string(), "-cf", tarball, "."});
    if (tar.exit_code != 0) {
        std::fprintf(stderr, "tar of image %s failed: %s\n", name.c_str(), tar.output.c_str());
        return false;
    }
    std::vector<std::string> args{"import"};
    for (const auto& change : changes) args.insert(args.end(), {"--change", change});
    // The archive and the name follow the options: import --change "CMD ..." 1.tar name.
    args.insert(args.end(), {tarball, name});
    const auto imported = podman(args);
    // The caller gets only a bool, so the cause goes to standard error.
    if (imported.exit_code != 0) std::fprintf(stderr, "podman import of %s failed: %s\n", name.c_str(), imported.output.c_str());
    return imported.exit_code == 0;
}

bool PodmanService::import_agent_image() const {
    // Only a success is remembered: a later call returns at once after one, but tries the import
    // again after a failure.
    if (!agent_image_)
        agent_image_ = import_image("vellomar-agent:latest",
                                    {ImageFile{.path = "/usr/local/bin/claude", .content = std::string(CLAUDE_STAND_IN)},
                                     ImageFile{.path = "/usr/local/bin/vellomar-model-forwarder", .content = std::string(FORWARDER_STAND_IN)}},
                                    {R"(CMD ["sleep", "300"])", "LABEL vellomar.version=" + std::string(core::image_version())});
    return agent_image_;
}

std::vector<std::string> PodmanService::container_names() const {
    // --all lists stopped containers as well as running ones.
    const auto listed = podman({"ps", "--all", "--format", "{{.Names}}"});
    std::vector<std::string> out;
    std::stringstream lines(listed.output);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) out.push_back(line);
    return out;
}

}  // namespace vellomar::test
