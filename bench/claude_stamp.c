// Stands in for `claude` on a gateway's PATH so a benchmark can tell the gateway's time from the
// program's: it runs the program named in the file `target` beside itself with the same
// arguments and standard streams, and appends one line to `stamps` beside itself per run:
// "<start ns> <end ns> <pid> <first argument> <tools|no-tools>", both on the monotonic clock, the
// start taken first thing and the end when the program has exited; "tools" when the run may use
// tools (it skips permissions: a reply's run, not a background question's). SIGTERM, SIGINT and
// SIGHUP are passed on.
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

static pid_t child = -1;

static void pass_on(int sig) {
    if (child > 0) kill(child, sig);
}

static long long now_ns(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

int main(int argc, char** argv) {
    const long long start = now_ns();
    (void)argc;
    char dir[4096];
    const ssize_t n = readlink("/proc/self/exe", dir, sizeof dir - 64);
    if (n <= 0) return 96;
    dir[n] = '\0';
    *strrchr(dir, '/') = '\0';

    char path[4200], target[4096];
    snprintf(path, sizeof path, "%s/target", dir);
    FILE* f = fopen(path, "r");
    if (!f || !fgets(target, sizeof target, f)) return 96;
    fclose(f);
    target[strcspn(target, "\n")] = '\0';

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = pass_on;
    sigaction(SIGTERM, &sa, NULL);
    sigaction(SIGINT, &sa, NULL);
    sigaction(SIGHUP, &sa, NULL);

    argv[0] = target;
    if (posix_spawn(&child, target, NULL, NULL, argv, environ) != 0) return 96;
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
    }
    const long long end = now_ns();

    snprintf(path, sizeof path, "%s/stamps", dir);
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        char line[512];
        int tools = 0;
        for (char** a = argv + 1; *a; ++a) tools |= strcmp(*a, "--dangerously-skip-permissions") == 0;
        const int len = snprintf(line, sizeof line, "%lld %lld %d %.64s %s\n", start, end, (int)child, argv[1] ? argv[1] : "-",
                                 tools ? "tools" : "no-tools");
        if (write(fd, line, (size_t)len) < 0) {
        }
        close(fd);
    }
    if (WIFSIGNALED(status)) {
        signal(WTERMSIG(status), SIG_DFL);
        raise(WTERMSIG(status));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
