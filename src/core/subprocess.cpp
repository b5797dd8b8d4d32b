/*
 * Runs a child process from a Command and returns its captured output and exit status. A run goes
 * through spawn_child, which resolves the program, builds the environment and wires the pipes, and
 * then through wait_for_exit, one poll loop that writes input, reads output and watches for exit,
 * a stop request and the time limits. Both public entry points share this path and differ only in
 * where stdout goes: a string or a line callback. Errors are returned only for a failed start; a
 * child that was killed still yields a ProcessOutput with its flag set.
 */
#include "core/subprocess.hpp"

#include "core/subprocess_guard.hpp"
#include "core/subprocess_internal.hpp"
#include "core/unique_fd.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fmt/core.h>

extern char** environ;

namespace vellomar::core {

namespace {

using Clock = std::chrono::steady_clock;

// How often to look for the child's exit when the kernel offers no process descriptor.
constexpr int EXIT_POLL_MS = 20;

struct Pipe {
    UniqueFd read, write;
};

// O_CLOEXEC is set in the same call that makes the pipe, so a child started by another thread in
// between cannot inherit an end; a stray write end would hold back end of file. On failure errno
// is left for the caller to report.
std::optional<Pipe> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

Error start_error(const Command& c, int err) {
    return Error::io(fmt::format("failed to start {}: {}", c.program, std::error_code(err, std::generic_category()).message()));
}

std::string_view env_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

bool contains(const std::vector<std::string>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Inherited entries are filtered first and env_set is applied last, so a set name wins over
// env_remove and needs no place in env_allow. The allow list counts only with clear_env: allowing
// HOME and setting PATH then gives a child with just those two.
std::vector<std::string> child_environment(const Command& c) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        if (entry.find('=') == std::string_view::npos) continue;
        auto name = env_name(entry);
        if (c.clear_env && !contains(c.env_allow, name)) continue;
        if (contains(c.env_remove, name)) continue;
        env.emplace_back(entry);
    }
    for (const auto& [name, value] : c.env_set) {
        std::erase_if(env, [&](const std::string& e) { return env_name(e) == name; });
        env.push_back(name + "=" + value);
    }
    return env;
}

bool edits_path(const Command& c) {
    if (c.clear_env || contains(c.env_remove, "PATH")) return true;
    return std::any_of(c.env_set.begin(), c.env_set.end(), [](const auto& kv) { return kv.first == "PATH"; });
}

// A program name is looked up on the child's PATH when the edits changed it, as a reader of
// the command expects; otherwise posix_spawnp searches the parent's.
std::optional<std::string> search_path(const std::string& program, const std::vector<std::string>& env) {
    // Used when the child's environment has no PATH, as after clear_env without it in env_allow.
    // Otherwise substr(5) skips "PATH=", so "PATH=/opt/bin:/bin" gives "/opt/bin:/bin".
    std::string_view path = "/bin:/usr/bin";
    for (const auto& e : env)
        if (env_name(e) == "PATH") path = std::string_view(e).substr(5);
    return find_on_path(program, path);
}

}  // namespace

namespace detail {

// With SIGPIPE blocked on this thread, a write to a pipe nobody reads fails with EPIPE instead of
// ending the process. Whether one was already pending is noted first, so the destructor can tell
// it from one raised here.
SigpipeBlock::SigpipeBlock() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &set, &old_);
}

// Takes back a SIGPIPE raised during the block before the old mask returns, or it would be
// delivered at that moment. The zero timeout makes sigtimedwait return at once when none is left.
// Masks are per thread, so this must run on the constructor's thread.
SigpipeBlock::~SigpipeBlock() {
    if (!was_pending_) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        timespec zero{};
        while (sigtimedwait(&set, nullptr, &zero) > 0) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

// Bytes past the sink's limit are dropped but have still been read, so a talkative child never
// stalls on a full pipe: with 8 of 10 bytes used, a 5-byte chunk adds 2. In line mode a line may
// span reads: "ab\ncd" calls back with "ab" and keeps "cd", and a following "e\n" completes "cde".
void Reader::deliver(std::string_view data) {
    if (sink) {
        if (sink->size() < sink_limit) sink->append(data.substr(0, sink_limit - sink->size()));
        return;
    }
    partial.append(data);
    size_t start = 0;
    for (size_t nl; (nl = partial.find('\n', start)) != std::string::npos; start = nl + 1)
        (*on_line)(std::string_view(partial).substr(start, nl - start));
    // Erased once after the loop, because the views handed to on_line point into this buffer. They
    // are valid only during the callback.
    partial.erase(0, start);
}

// Delivers a last line that had no newline, then closes the descriptor; an empty fd is how
// wait_for_exit knows this stream has ended.
void Reader::finish() {
    if (on_line && !partial.empty()) (*on_line)(partial);
    partial.clear();
    fd.reset();
}

// Drains all that is there now. The descriptor must be nonblocking, or the last read would wait
// and the caller's loop would stop watching its limits. A read error other than EINTR or EAGAIN
// counts as the end of the stream.
void Reader::pump() {
    char buf[READ_CHUNK];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n > 0) {
            deliver(std::string_view(buf, static_cast<size_t>(n)));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        finish();
        return;
    }
}

void set_nonblocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

Result<Spawned> spawn_child(const Command& c) {
    auto env = child_environment(c);

    child_guard::ChildSpec spec;
    spec.path = c.program;
    // A program name is looked up on the child's PATH when the edits changed it, as a reader of
    // the command expects; otherwise on this process's.
    if (c.program.find('/') == std::string::npos) {
        const char* own = std::getenv("PATH");
        auto resolved = edits_path(c) ? search_path(c.program, env) : find_on_path(c.program, own ? own : "/bin:/usr/bin");
        if (!resolved) return fail(start_error(c, ENOENT));
        spec.path = std::move(*resolved);
    }

    std::optional<Pipe> in_pipe, out_pipe, err_pipe;
    if (c.stdin_mode == Command::Input::Text && !(in_pipe = make_pipe())) return fail(start_error(c, errno));
    if (c.stdout_mode == Command::Output::Capture && !(out_pipe = make_pipe())) return fail(start_error(c, errno));
    if (c.stderr_mode == Command::Output::Capture && !(err_pipe = make_pipe())) return fail(start_error(c, errno));

    switch (c.stdin_mode) {
        case Command::Input::Null: break;
        case Command::Input::Text: spec.fds[0] = in_pipe->read.get(); break;
        case Command::Input::Inherit: spec.fds[0] = STDIN_FILENO; break;
        case Command::Input::Descriptor: spec.fds[0] = c.input_fd; break;
    }
    // The pipe is dereferenced only for Capture, the mode for which it was made above.
    auto output_fd = [](Command::Output mode, const std::optional<Pipe>& pipe, int own, int given) {
        switch (mode) {
            case Command::Output::Capture: return pipe->write.get();
            case Command::Output::Inherit: return own;
            case Command::Output::Descriptor: return given;
            case Command::Output::Discard: break;
        }
        return -1;
    };
    spec.fds[1] = output_fd(c.stdout_mode, out_pipe, STDOUT_FILENO, c.output_fd);
    spec.fds[2] = output_fd(c.stderr_mode, err_pipe, STDERR_FILENO, c.error_fd);
    if (c.cwd) spec.cwd = c.cwd->string();
    spec.argv.reserve(c.args.size() + 1);
    // argv[0] stays the name the caller gave, while spec.path is the file found: "ls" may run
    // /usr/bin/ls and still see "ls".
    spec.argv.push_back(c.program);
    spec.argv.insert(spec.argv.end(), c.args.begin(), c.args.end());
    spec.env = std::move(env);
    spec.lower_priority_by = c.lower_priority_by;

    // In a process group of its own, so the time limit can kill grandchildren too.
    auto started_child = child_guard::start_child(spec);
    if (!started_child) return fail(start_error(c, started_child.error()));
    Spawned started{std::move(*started_child), {}, {}, {}};

    // The child holds its own copies now; closing ours lets end of file arrive.
    if (in_pipe) {
        in_pipe->read.reset();
        started.input = std::move(in_pipe->write);
    }
    if (out_pipe) {
        out_pipe->write.reset();
        started.output = std::move(out_pipe->read);
    }
    if (err_pipe) {
        err_pipe->write.reset();
        started.errors = std::move(err_pipe->read);
    }
    return started;
}

}  // namespace detail

namespace {

using namespace detail;

// Feeds the child its input, collects (or streams) its output, and reaps it: when it has exited
// and its output has ended, or when the time limit, the linger limit or the stop token ends it by
// killing its group.
ProcessOutput wait_for_exit(const Command& c, Spawned& started, const LineCallback* on_line) {
    ProcessOutput out;
    // Noted before the descriptor moves into its reader. Later an empty reader means "ended" only
    // if stdout was captured at all; without capture the linger limit never starts.
    const bool output_captured = static_cast<bool>(started.output);

    std::optional<SigpipeBlock> sigpipe;
    UniqueFd in_fd;
    std::string_view pending_input;
    if (started.input) {
        sigpipe.emplace();
        in_fd = std::move(started.input);
        set_nonblocking(in_fd.get());
        pending_input = c.stdin_text;
        // With no text to send, closing at once gives the child end of file on its stdin.
        if (pending_input.empty()) in_fd.reset();
    }
    Reader readers[2];
    if (started.output) {
        readers[0].fd = std::move(started.output);
        if (on_line) readers[0].on_line = on_line;
        else readers[0].sink = &out.stdout_text;
    }
    if (started.errors) {
        readers[1].fd = std::move(started.errors);
        readers[1].sink = &out.stderr_text;
    }
    if (c.capture_limit)
        for (auto& r : readers) r.sink_limit = *c.capture_limit;
    // Limits apply to each stream by itself, and this one can only tighten stderr's: 1000 with 200
    // gives 200, 100 with 200 stays 100.
    if (c.stderr_capture_limit) readers[1].sink_limit = std::min(readers[1].sink_limit, *c.stderr_capture_limit);
    for (auto& r : readers)
        if (r.fd) set_nonblocking(r.fd.get());

    // When there is no process descriptor, or it cannot be duplicated, this stays empty and the
    // loop falls back to try_reap.
    UniqueFd exit_fd(started.child.exit_fd() >= 0 ? ::fcntl(started.child.exit_fd(), F_DUPFD_CLOEXEC, 0) : -1);
    UniqueFd stop_fd;
    // Declared after stop_fd so that it is destroyed first: its destructor waits for a callback
    // running on another thread, which therefore never writes to a closed descriptor.
    std::optional<std::stop_callback<std::function<void()>>> on_stop;
    if (c.stop.stop_possible()) {
        stop_fd = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (stop_fd) {
            int fd = stop_fd.get();
            // Only wakes the poll; the loop acts on stop_requested() at its top. If the stop has
            // already come, the callback runs right here.
            on_stop.emplace(c.stop, std::function<void()>([fd] {
                std::uint64_t one = 1;
                [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
            }));
        }
    }

    constexpr auto NEVER = Clock::time_point::max();
    const auto deadline = c.timeout ? Clock::now() + *c.timeout : NEVER;
    auto linger_deadline = NEVER;
    bool exited = false;
    bool killed = false;
    for (;;) {
        // Both are needed: a grandchild can hold the pipes open after the child exits, and a child
        // can close its output and keep running.
        if (exited && !readers[0].fd && !readers[1].fd) break;
        if (c.stop.stop_requested()) {
            out.status.cancelled = killed = true;
            break;
        }
        // Starts once, on the first pass that finds stdout ended; the NEVER test keeps later
        // passes from pushing it back.
        if (output_captured && !readers[0].fd && c.exit_wait_after_output && linger_deadline == NEVER)
            linger_deadline = Clock::now() + *c.exit_wait_after_output;
        // The nearer limit bounds the poll; reaching either kills the group.
        int wait_ms = -1;
        for (auto [limit, reached] : {std::pair{deadline, &out.status.timed_out}, std::pair{linger_deadline, &out.status.lingered}}) {
            if (limit == NEVER) continue;
            // Rounded up, so 0.4 ms left waits 1 ms rather than spinning on zero-length polls.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(limit - Clock::now()).count();
            if (left <= 0) {
                *reached = killed = true;
                break;
            }
            // The cap keeps the value within int; a longer limit just takes more turns of the
            // loop.
            const int ms = static_cast<int>(std::min<long long>(left, 60'000));
            wait_ms = wait_ms < 0 ? ms : std::min(wait_ms, ms);
        }
        if (killed) break;
        if (!exited && !exit_fd) wait_ms = wait_ms < 0 ? EXIT_POLL_MS : std::min(wait_ms, EXIT_POLL_MS);

        pollfd fds[5];
        int n = 0;
        int in_idx = -1, out_idx[2] = {-1, -1}, exit_idx = -1, stop_idx = -1;
        if (in_fd) fds[in_idx = n++] = {in_fd.get(), POLLOUT, 0};
        for (int i = 0; i < 2; ++i)
            if (readers[i].fd) fds[out_idx[i] = n++] = {readers[i].fd.get(), POLLIN, 0};
        // Left out once the exit is seen: the descriptor stays readable, and every later poll
        // would return at once.
        if (!exited && exit_fd) fds[exit_idx = n++] = {exit_fd.get(), POLLIN, 0};
        if (stop_fd) fds[stop_idx = n++] = {stop_fd.get(), POLLIN, 0};

        int ready = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
        // EINTR falls through to the next turn, which works out the remaining time afresh.
        if (ready < 0 && errno != EINTR) {
            killed = true;
            break;
        }
        if (ready > 0) {
            // Errors land here too: if the child closed its stdin, the write fails and the rest of
            // the input is dropped without failing the run. A short write keeps the remainder, so
            // 65,536 of 100,000 bytes taken leaves 34,464 for later turns.
            if (in_idx >= 0 && fds[in_idx].revents) {
                ssize_t w = ::write(in_fd.get(), pending_input.data(), pending_input.size());
                if (w > 0) pending_input.remove_prefix(static_cast<size_t>(w));
                else if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) pending_input = {};
                if (pending_input.empty()) in_fd.reset();
            }
            for (int i = 0; i < 2; ++i)
                if (out_idx[i] >= 0 && fds[out_idx[i]].revents) readers[i].pump();
            if (exit_idx >= 0 && fds[exit_idx].revents) exited = true;
        }
        if (!exited && !exit_fd && started.child.try_reap()) exited = true;
    }

    if (killed) {
        started.child.kill();
        // What the child wrote before it died is still in the pipes.
        for (auto& r : readers)
            if (r.fd) r.pump();
    }
    for (auto& r : readers)
        if (r.fd) r.finish();
    in_fd.reset();

    // Killed children are reaped as well, so a timed-out run can carry a signal beside its flag.
    int status = started.child.reap();
    if (WIFEXITED(status)) out.status.code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) out.status.signal = WTERMSIG(status);
    return out;
}

Result<ProcessOutput> run(const Command& c, const LineCallback* on_line) {
    if (c.stop.stop_requested()) {
        ProcessOutput out;
        out.status.cancelled = true;
        return out;
    }
    auto started = spawn_child(c);
    if (!started) return fail(std::move(started.error()));
    return wait_for_exit(c, *started, on_line);
}

}  // namespace

// An empty element means the current directory: "/bin::/usr/bin" tries /bin, then ".", then
// /usr/bin. The `<=` lets a trailing colon, or a wholly empty path, count as such an element.
std::optional<std::string> find_on_path(std::string_view program, std::string_view path) {
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string_view::npos) end = path.size();
        std::string dir(path.substr(start, end - start));
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + std::string(program);
        struct stat st{};
        // The regular-file test matters because directories pass the X_OK check too.
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

// The flags come before code and signal, since a child killed at a limit also has a signal, which
// alone would hide the cause.
std::string ExitStatus::describe() const {
    if (timed_out) return "timed out after the time limit";
    if (lingered) return "still running after its output ended";
    if (cancelled) return "cancelled";
    if (code) return fmt::format("exit status: {}", *code);
    if (signal) {
        const char* name = ::sigabbrev_np(*signal);
        return name ? fmt::format("signal: {} (SIG{})", *signal, name) : fmt::format("signal: {}", *signal);
    }
    return "unknown status";
}

Command command_for(std::string program) { return Command(std::move(program)); }

Command async_command_for(std::string program) { return command_for(std::move(program)); }

Result<ProcessOutput> run_process(const Command& command) { return run(command, nullptr); }

// The callback runs on the calling thread, before this returns. stdout_text stays empty, while
// captured stderr is still collected.
Result<ProcessOutput> run_process_streaming(const Command& command, const LineCallback& on_line) {
    return run(command, &on_line);
}


}  // namespace vellomar::core
