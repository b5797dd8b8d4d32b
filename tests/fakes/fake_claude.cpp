// A stand-in for the `claude` program, built as <build>/tests/fakes/claude. Tests put that
// directory first on PATH (or pass the path) and steer it through the environment:
//
//   FAKE_CLAUDE_LOG     file to which every run appends one JSON line, written with one write():
//                       {"argv":["claude",...],"env":{"NAME":"value",...},"cwd":"/..."}
//                       argv includes argv[0]; env is the whole environment, in its order.
//   FAKE_CLAUDE_STREAM  file whose content is printed on standard output, unchanged, as the run's
//                       stream-JSON. Unset: a "system" init line and one successful "result"
//                       line whose result is "ok".
//   FAKE_CLAUDE_AUTH    answer to `claude auth status [...]` (with or without --json): the file's
//                       content on standard output. Unset: nothing printed, exit code 1.
//   FAKE_CLAUDE_EXIT    exit code of the run (default 0).
//   FAKE_CLAUDE_SLEEP   seconds, fractions allowed, to sleep after logging and before printing
//                       anything (for time-limit tests).
//
// A file named by a variable that cannot be read makes the run exit 97 with a message on
// standard error, so a broken fixture never passes for a working one.

// Only the header-only decoder of core: the fake links nothing of ours.
#include "core/utf8.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

extern char** environ;

namespace {

constexpr int BROKEN_FIXTURE = 97;

constexpr std::string_view DEFAULT_STREAM =
    "{\"type\":\"system\",\"subtype\":\"init\",\"session_id\":\"fake-session-1\",\"model\":\"fake-model\",\"tools\":[]}\n"
    "{\"type\":\"result\",\"subtype\":\"success\",\"is_error\":false,\"result\":\"ok\","
    "\"session_id\":\"fake-session-1\",\"num_turns\":1,\"total_cost_usd\":0,"
    "\"usage\":{\"input_tokens\":1,\"output_tokens\":1}}\n";

// A JSON string; bytes that are not UTF-8 become U+FFFD so every reader accepts the line.
void append_json(std::string& out, std::string_view s) {
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else if (c >= 0x80) {
            const std::size_t start = i;
            if (vellomar::core::utf8::next(s, i) == vellomar::core::utf8::REPLACEMENT) {
                out += "\\ufffd";
            } else {
                out.append(s.substr(start, i - start));
            }
            continue;
        } else {
            out += static_cast<char>(c);
        }
        ++i;
    }
    out += '"';
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const auto n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

[[noreturn]] void broken(const char* variable, const char* path) {
    std::fprintf(stderr, "fake claude: cannot use %s=%s: %s\n", variable, path, std::strerror(errno));
    std::exit(BROKEN_FIXTURE);
}

bool read_file(const char* path, std::string& out) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[65536];
    for (;;) {
        const auto n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            return n == 0;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
}

void log_invocation(const char* path, int argc, char** argv) {
    std::string line = "{\"argv\":[";
    for (int i = 0; i < argc; ++i) {
        if (i) line += ',';
        append_json(line, argv[i]);
    }
    line += "],\"env\":{";
    for (char** e = environ; *e; ++e) {
        const std::string_view entry(*e);
        const auto eq = entry.find('=');
        if (e != environ) line += ',';
        append_json(line, entry.substr(0, eq));
        line += ':';
        append_json(line, eq == std::string_view::npos ? std::string_view{} : entry.substr(eq + 1));
    }
    line += "},\"cwd\":";
    char cwd[4096];
    append_json(line, ::getcwd(cwd, sizeof cwd) ? cwd : "");
    line += "}\n";
    // One write() on an O_APPEND descriptor: concurrent runs never interleave their lines.
    const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || !write_all(fd, line)) broken("FAKE_CLAUDE_LOG", path);
    ::close(fd);
}

void sleep_seconds(const char* text) {
    char* end = nullptr;
    const double s = std::strtod(text, &end);
    if (end == text || !(s > 0)) return;
    timespec ts{static_cast<time_t>(s), static_cast<long>((s - static_cast<double>(static_cast<time_t>(s))) * 1e9)};
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (const char* log = std::getenv("FAKE_CLAUDE_LOG")) log_invocation(log, argc, argv);
    if (const char* s = std::getenv("FAKE_CLAUDE_SLEEP")) sleep_seconds(s);
    const char* exit_text = std::getenv("FAKE_CLAUDE_EXIT");
    const int code = exit_text ? std::atoi(exit_text) : 0;

    const bool auth_status = argc >= 3 && std::strcmp(argv[1], "auth") == 0 && std::strcmp(argv[2], "status") == 0;
    std::string out;
    if (auth_status) {
        const char* auth = std::getenv("FAKE_CLAUDE_AUTH");
        if (!auth) return 1;
        if (!read_file(auth, out)) broken("FAKE_CLAUDE_AUTH", auth);
    } else if (const char* stream = std::getenv("FAKE_CLAUDE_STREAM")) {
        if (!read_file(stream, out)) broken("FAKE_CLAUDE_STREAM", stream);
    } else {
        out = DEFAULT_STREAM;
    }
    write_all(STDOUT_FILENO, out);
    return code;
}
