// A stand-in for the `claude` program, built as <build>/tests/fakes/claude. Tests put that
// directory first on PATH (or pass the path) and steer it through the environment:
//
//   FAKE_CLAUDE_LOG     file to which every run appends one JSON line, written with one write():
//                       {"argv":["claude",...],"env":{"NAME":"value",...},"cwd":"/...",
//                        "pid":N,"ppid":N,"nice":N,"fds":["socket:[9]",...],"prompt_file":{"mode":"600","text":"..."}}
//                       argv includes argv[0]; env is the whole environment, in its order;
//                       fds are the targets of the descriptors above 2 the run inherited;
//                       prompt_file (only with --system-prompt-file) is that file as the run saw it;
//                       stdin (only in print mode without "--") is the prompt read from standard input.
//   FAKE_CLAUDE_STREAM  file whose content is the run's stream-JSON (see "Stream files" below).
//                       Unset: the real program's init, assistant and result events of a turn
//                       whose answer is "ok".
//   FAKE_CLAUDE_AUTH    answer to `claude auth status [...]` (with or without --json): the file's
//                       content on standard output. Unset: what the real program answers for the
//                       login of its environment (tests/data/claude/auth_*.json): "api_key" with
//                       ANTHROPIC_API_KEY, "oauth_token" with CLAUDE_CODE_OAUTH_TOKEN, else
//                       `"loggedIn": false` and exit code 1.
//   FAKE_CLAUDE_FIXTURE name of a recording of the real program in tests/data/claude/ (for example
//                       "api_error_429", "max_turns"): played as a stream file, with its exit code.
//   FAKE_CLAUDE_EXIT    exit code of the run (default 0).
//   FAKE_CLAUDE_SLEEP   seconds, fractions allowed, to sleep after logging and before printing
//                       anything (for time-limit tests).
//   FAKE_CLAUDE_ACCOUNTS  directory of per-account answers (below).
//
// Accounts: like the real program, the fake answers for the login it runs under. Its account
// directory is CLAUDE_CONFIG_DIR when set (an OAuth profile directory); else, with
// FAKE_CLAUDE_ACCOUNTS set, FAKE_CLAUDE_ACCOUNTS/<ANTHROPIC_API_KEY or CLAUDE_CODE_OAUTH_TOKEN>
// (the first non-empty one); else HOME/.claude. Files found there take the place of the variables
// above: fake-stream.jsonl (FAKE_CLAUDE_STREAM), fake-exit (FAKE_CLAUDE_EXIT, a number) and
// fake-auth.json (FAKE_CLAUDE_AUTH). So one test can make each account fail in its own way.
//
// Stream files are printed line by line as written, except lines that start with "#", which are
// directives and never printed:
//   #sleep S       sleep S seconds (fractions allowed) with the output open
//   #stderr TEXT   TEXT and a newline on standard error
//   #close         close standard output and standard error, and go on (a child that ends its
//                  output and lives on: follow with #sleep)
//   #repeat N      print the next line N times (a large stream from a small file)
//   #exit N        the run's exit code, unless FAKE_CLAUDE_EXIT or fake-exit names one
//   #detach FILE   start two `sleep 600` in sessions of their own, as the real program's Bash tool
//                  runs a command: one its own child, one whose parent has ended (an orphan); their
//                  pids are appended to FILE, a line each
//   #sh COMMAND    run `/bin/sh -c COMMAND` in a session of its own, its streams on /dev/null, as
//                  the real program's Bash tool runs a command, and wait for it
//
// A file named by a variable that cannot be read makes the run exit 97 with a message on
// standard error, so a broken fixture never passes for a working one.

// Only the header-only decoder of core: the fake links nothing of ours.
#include "core/utf8.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

extern char** environ;

namespace {

constexpr int BROKEN_FIXTURE = 97;

// The real program's plain turn (tests/data/claude/plain_turn.jsonl) with its lists cut to one
// entry, its ids fixed and the answer "ok"; a test holds the two to the same shape.
constexpr std::string_view DEFAULT_STREAM =
    "{\"additional_directories\":[],\"agents\":[\"claude\"],\"analytics_disabled\":true,\"apiKeySource\":\"ANTHROPIC_API_KEY\",\"capabilities\":[\"interrupt_receipt_v1\"],\"claude_code_version\":\"2.1.358\",\"cwd\":\"/\",\"fast_mode_disabled_reason\":\"sdk_opt_in_required\",\"fast_mode_state\":\"off\",\"mcp_servers\":[],\"memory_paths\":{\"auto\":\"/\"},\"messaging_socket_path\":\"/tmp/cc-socks/1.sock\",\"model\":\"claude-opus-5-6\",\"original_cwd\":\"/\",\"output_style\":\"default\",\"per_turn_effort_active\":true,\"permissionMode\":\"default\",\"plugins\":[{\"name\":\"cc-plugin-agents-md\",\"path\":\"builtin\",\"source\":\"cc-plugin-agents-md@builtin\"}],\"product_feedback_disabled\":true,\"sandbox_enabled\":false,\"served_by_anthropic\":false,\"session_id\":\"fake-session-1\",\"skills\":[\"deep-research\"],\"slash_commands\":[\"compact\"],\"subtype\":\"init\",\"terminal_slash_commands\":[\"doctor\"],\"tools\":[\"Task\"],\"type\":\"system\",\"ultrathink_available\":false,\"ultrathink_typed_raises\":false,\"uuid\":\"00000000-0000-4000-8000-000000000001\",\"view_mode\":\"default\",\"written_at\":\"2026-01-01T00:00:00.000Z\"}\n"
    "{\"message\":{\"content\":[{\"text\":\"ok\",\"type\":\"text\"}],\"context_management\":null,\"id\":\"msg_fake_1\",\"model\":\"claude-opus-5-6\",\"role\":\"assistant\",\"stop_reason\":null,\"stop_sequence\":null,\"type\":\"message\",\"usage\":{\"cache_creation_input_tokens\":0,\"cache_read_input_tokens\":0,\"input_tokens\":1,\"output_tokens\":1}},\"parent_tool_use_id\":null,\"request_id\":\"req_vm_fake\",\"session_id\":\"fake-session-1\",\"timestamp\":\"2026-01-01T00:00:00.000Z\",\"type\":\"assistant\",\"uuid\":\"00000000-0000-4000-8000-000000000002\"}\n"
    "{\"api_error_status\":null,\"duration_api_ms\":0,\"duration_ms\":0,\"fast_mode_disabled_reason\":\"sdk_opt_in_required\",\"fast_mode_state\":\"off\",\"first_content_frame_ms\":709,\"is_error\":false,\"modelUsage\":{\"claude-opus-5-6\":{\"cacheCreationEphemeral1hInputTokens\":0,\"cacheCreationEphemeral5mInputTokens\":0,\"cacheCreationInputTokens\":0,\"cacheReadInputTokens\":0,\"canonicalModel\":\"claude-opus-5-6\",\"contextWindow\":1000000,\"costBasis\":\"list\",\"costUSD\":0,\"inputTokens\":1,\"maxOutputTokens\":128000,\"outputTokens\":1,\"provider\":\"firstParty\",\"thinkingTokens\":0,\"webSearchRequests\":0}},\"model_usage_since_last_result\":{\"claude-opus-5-6\":{\"cacheCreationEphemeral1hInputTokens\":0,\"cacheCreationEphemeral5mInputTokens\":0,\"cacheCreationInputTokens\":0,\"cacheReadInputTokens\":0,\"canonicalModel\":\"claude-opus-5-6\",\"contextWindow\":1000000,\"costBasis\":\"list\",\"costUSD\":0,\"inputTokens\":1,\"maxOutputTokens\":128000,\"outputTokens\":1,\"provider\":\"firstParty\",\"thinkingTokens\":0,\"webSearchRequests\":0}},\"num_turns\":1,\"permission_denials\":[],\"queued_turn_count\":0,\"result\":\"ok\",\"result_index\":0,\"safety_stops\":0,\"session_id\":\"fake-session-1\",\"stop_reason\":\"end_turn\",\"subagent_stats\":{\"by_type\":{},\"completed\":0,\"failed\":0,\"killed\":{\"parent\":0,\"system\":0,\"user\":0},\"max_depth\":0,\"refused\":{\"budget\":0,\"concurrency_limit\":0,\"depth_limit\":0},\"requested\":{\"background\":0,\"foreground\":0,\"unset\":0},\"spawned\":0,\"spawned_by_subagents\":0,\"started_in_background\":0},\"subtype\":\"success\",\"terminal_reason\":\"completed\",\"time_to_request_ms\":406,\"total_cost_usd\":0,\"ttft_ms\":710,\"ttft_stream_ms\":703,\"type\":\"result\",\"usage\":{\"cache_creation\":{\"ephemeral_1h_input_tokens\":0,\"ephemeral_5m_input_tokens\":0},\"cache_creation_input_tokens\":0,\"cache_read_input_tokens\":0,\"fallback_credit\":null,\"inference_geo\":\"\",\"input_tokens\":1,\"iterations\":[],\"output_tokens\":1,\"output_tokens_details\":{\"thinking_tokens\":0},\"server_tool_use\":{\"web_fetch_requests\":0,\"web_search_requests\":0},\"service_tier\":\"standard\",\"speed\":\"standard\"},\"uuid\":\"00000000-0000-4000-8000-000000000003\",\"written_at\":\"2026-01-01T00:00:00.000Z\"}\n";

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

// The file a --system-prompt-file option names, as the run saw it: its mode and its text.
void append_prompt_file(std::string& line, int argc, char** argv) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--system-prompt-file") != 0) continue;
        struct stat st{};
        std::string text;
        const bool ok = ::stat(argv[i + 1], &st) == 0 && read_file(argv[i + 1], text);
        char mode[8];
        std::snprintf(mode, sizeof mode, "%o", ok ? st.st_mode & 07777 : 0);
        line += ",\"prompt_file\":{\"mode\":";
        append_json(line, ok ? mode : "missing");
        line += ",\"text\":";
        append_json(line, text);
        line += '}';
        return;
    }
}

// Like the real program, print mode without a prompt argument reads the prompt from standard input.
bool prompt_on_stdin(int argc, char** argv) {
    bool print = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0) return false;
        if (std::strcmp(argv[i], "-p") == 0) print = true;
    }
    return print;
}

// ,"fds":[...]: what each descriptor above the standard three points at ("socket:[123]", a
// path), so a test sees what the program that started this one let it inherit.
void append_inherited_fds(std::string& line) {
    line += ",\"fds\":[";
    bool first = true;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (const dirent* e = ::readdir(dir)) {
            const int fd = std::atoi(e->d_name);
            if (fd <= 2 || fd == ::dirfd(dir)) continue;
            char target[4096];
            const auto n = ::readlink((std::string("/proc/self/fd/") + e->d_name).c_str(), target, sizeof target - 1);
            if (!first) line += ',';
            first = false;
            append_json(line, n > 0 ? std::string_view(target, static_cast<std::size_t>(n)) : std::string_view("?"));
        }
        ::closedir(dir);
    }
    line += ']';
}

void log_invocation(const char* path, int argc, char** argv, const std::string* stdin_text) {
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
    line += ",\"pid\":" + std::to_string(::getpid()) + ",\"ppid\":" + std::to_string(::getppid());
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, 0);
    line += ",\"nice\":" + std::to_string(errno == 0 ? nice : 0);
    append_inherited_fds(line);
    append_prompt_file(line, argc, argv);
    if (stdin_text != nullptr) {
        line += ",\"stdin\":";
        append_json(line, *stdin_text);
    }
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

const char* non_empty_env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? v : nullptr;
}

// The directory holding this run's per-account answers; empty when there is none.
std::string account_dir() {
    if (const char* dir = non_empty_env("CLAUDE_CONFIG_DIR")) return dir;
    if (const char* accounts = non_empty_env("FAKE_CLAUDE_ACCOUNTS")) {
        const char* credential = non_empty_env("ANTHROPIC_API_KEY");
        if (credential == nullptr) credential = non_empty_env("CLAUDE_CODE_OAUTH_TOKEN");
        if (credential != nullptr && std::strchr(credential, '/') == nullptr) return std::string(accounts) + "/" + credential;
    }
    if (const char* home = non_empty_env("HOME")) return std::string(home) + "/.claude";
    return {};
}

// The account's file when it exists, else the variable's file (empty when neither).
std::string answer_file(const std::string& dir, const char* file, const char* variable) {
    if (!dir.empty()) {
        std::string candidate = dir + "/" + file;
        if (::access(candidate.c_str(), F_OK) == 0) return candidate;
    }
    const char* v = variable != nullptr ? std::getenv(variable) : nullptr;
    return v != nullptr ? v : "";
}

// A `sleep 600` in a session of its own, its streams on /dev/null; its pid. With `orphan` its
// parent is a middle process that ends at once.
pid_t start_detached(bool orphan) {
    int report[2];
    if (::pipe(report) != 0) return -1;
    const pid_t middle = ::fork();
    if (middle == 0) {
        ::close(report[0]);
        ::setsid();
        const int null = ::open("/dev/null", O_RDWR);
        for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
        const pid_t sleeper = orphan ? ::fork() : 0;
        if (sleeper == 0) {
            const pid_t self = ::getpid();
            (void)!::write(report[1], &self, sizeof self);
            ::close(report[1]);
            ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::_exit(0);
    }
    ::close(report[1]);
    pid_t pid = -1;
    if (::read(report[0], &pid, sizeof pid) != sizeof pid) pid = -1;
    ::close(report[0]);
    if (orphan) ::waitpid(middle, nullptr, 0);
    return pid;
}

// `/bin/sh -c command` in a session of its own, waited for.
void run_shell(const std::string& command) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        const int null = ::open("/dev/null", O_RDWR);
        for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
        ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (pid > 0) ::waitpid(pid, nullptr, 0);
}

// Prints the stream, carrying out its directives; gives the code of an #exit line.
std::optional<int> play_stream(std::string_view stream) {
    std::optional<int> exit_code;
    long repeat = 1;
    bool closed = false;
    while (!stream.empty()) {
        const auto nl = stream.find('\n');
        const auto line = stream.substr(0, nl == std::string_view::npos ? stream.size() : nl + 1);
        stream.remove_prefix(line.size());
        if (line.starts_with("#")) {
            std::string directive(line.substr(0, line.find_last_not_of("\r\n") + 1));
            if (directive.starts_with("#sleep ")) {
                sleep_seconds(directive.c_str() + 7);
            } else if (directive.starts_with("#stderr ")) {
                if (!closed) write_all(STDERR_FILENO, directive.substr(8) + "\n");
            } else if (directive == "#close") {
                ::close(STDOUT_FILENO);
                ::close(STDERR_FILENO);
                closed = true;
            } else if (directive.starts_with("#repeat ")) {
                repeat = std::strtol(directive.c_str() + 8, nullptr, 10);
            } else if (directive.starts_with("#exit ")) {
                exit_code = std::atoi(directive.c_str() + 6);
            } else if (directive.starts_with("#detach ")) {
                const std::string file = directive.substr(8);
                std::string pids;
                for (bool orphan : {false, true}) pids += std::to_string(start_detached(orphan)) + "\n";
                const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
                if (fd < 0 || !write_all(fd, pids)) broken("#detach", file.c_str());
                ::close(fd);
            } else if (directive.starts_with("#sh ")) {
                run_shell(directive.substr(4));
            }
            continue;
        }
        if (closed) continue;
        for (; repeat > 0; --repeat) write_all(STDOUT_FILENO, line);
        repeat = 1;
    }
    return exit_code;
}

// What the real program prints for `auth status --json` without FAKE_CLAUDE_AUTH, by the login
// of its environment; the exit code is 1 when it is not logged in.
int answer_auth_status() {
    const char* dir = non_empty_env("CLAUDE_CONFIG_DIR");
    const char* home = non_empty_env("HOME");
    const std::string config = dir ? std::string(dir) : std::string(home ? home : "") + "/.claude";
    const std::string projects = config + "/projects";
    const char* method = non_empty_env("ANTHROPIC_API_KEY") ? "api_key" : non_empty_env("CLAUDE_CODE_OAUTH_TOKEN") ? "oauth_token" : nullptr;
    std::string out = "{\n  \"loggedIn\": ";
    out += method ? "true" : "false";
    out += ",\n  \"authMethod\": \"";
    out += method ? method : "none";
    out += "\",\n  \"apiProvider\": \"firstParty\",\n  \"analyticsDisabled\": true,\n  \"projectsDirectory\": ";
    append_json(out, projects);
    out += ",\n  \"configDirectory\": ";
    append_json(out, config);
    out += ",\n  \"loginExpiresAt\": null,\n  \"consoleProfileSignInOffered\": true";
    if (method && std::strcmp(method, "api_key") == 0) out += ",\n  \"apiKeySource\": \"ANTHROPIC_API_KEY\"";
    out += "\n}\n";
    write_all(STDOUT_FILENO, out);
    return method ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::string stdin_text;
    const bool read_stdin = prompt_on_stdin(argc, argv);
    if (read_stdin && !read_file("/dev/stdin", stdin_text)) stdin_text.clear();
    if (const char* log = std::getenv("FAKE_CLAUDE_LOG")) log_invocation(log, argc, argv, read_stdin ? &stdin_text : nullptr);
    if (const char* s = std::getenv("FAKE_CLAUDE_SLEEP")) sleep_seconds(s);
    const std::string dir = account_dir();

    std::optional<int> code;
    const std::string exit_file = answer_file(dir, "fake-exit", nullptr);
    if (std::string text; !exit_file.empty() && read_file(exit_file.c_str(), text)) code = std::atoi(text.c_str());
    else if (const char* exit_text = std::getenv("FAKE_CLAUDE_EXIT")) code = std::atoi(exit_text);

    const bool auth_status = argc >= 3 && std::strcmp(argv[1], "auth") == 0 && std::strcmp(argv[2], "status") == 0;
    std::string out;
    if (auth_status) {
        const std::string auth = answer_file(dir, "fake-auth.json", "FAKE_CLAUDE_AUTH");
        if (auth.empty()) {
            const int answered = answer_auth_status();
            return code.value_or(answered);
        }
        if (!read_file(auth.c_str(), out)) broken("FAKE_CLAUDE_AUTH", auth.c_str());
        write_all(STDOUT_FILENO, out);
        return code.value_or(0);
    }
    std::string stream = answer_file(dir, "fake-stream.jsonl", "FAKE_CLAUDE_STREAM");
    const char* variable = "FAKE_CLAUDE_STREAM";
    if (const char* fixture = non_empty_env("FAKE_CLAUDE_FIXTURE"); stream.empty() && fixture) {
        stream = std::string(FIXTURES_DIR) + "/" + fixture + ".jsonl";
        variable = "FAKE_CLAUDE_FIXTURE";
    }
    if (stream.empty()) out = DEFAULT_STREAM;
    else if (!read_file(stream.c_str(), out)) broken(variable, stream.c_str());
    const auto played = play_stream(out);
    return code.value_or(played.value_or(0));
}
