// An interactive fake `claude` for the terminal-session tests. It draws the real program's
// screens, recorded from it (tests/data/claude_tui), and records each turn in the session's
// transcript as the real program does (<config dir>/projects/<folder>/<--session-id>.jsonl, the
// config dir being CLAUDE_CONFIG_DIR or $HOME/.claude). Its behaviour comes from the environment:
//   FAKE_TUI_MODE   answer (default) | empty (empty answer unless the prompt carries the retry
//                   reminder) | always_empty | silent (never finishes a turn) | die | permission
//                   (draws the auto-mode permission dialog instead of finishing the turn) |
//                   logged_out (records the program's error answer for a refused login)
//   FAKE_TUI_TRUST  1: draw the folder-trust dialog first ("No, exit" selected) and answer the
//                   arrow keys and Enter as the real one does
//   FAKE_TUI_REFUSE_ONCE  a file: while it exists the next turn records the service's rate-limit
//                   error answer instead, and the file is removed
//   FAKE_TUI_DELAY_MS  pause before each answer
//   FAKE_TUI_GATE   a file: each answer waits until it exists
//   FAKE_TUI_LOG    file that receives one line per event (argv, trust, paste, submit)
// With -p/--print it answers its last argument once and exits, like a print-mode run.
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

std::string env(const char* name, const char* fallback = "") {
    const char* v = std::getenv(name);
    return v ? v : fallback;
}

void log_event(const std::string& line) {
    const std::string path = env("FAKE_TUI_LOG");
    if (path.empty()) return;
    std::ofstream out(path, std::ios::app);
    out << line << "\n";
}

void put(std::string_view s) {
    while (!s.empty()) {
        const ssize_t n = ::write(STDOUT_FILENO, s.data(), s.size());
        if (n <= 0) return;
        s.remove_prefix(static_cast<std::size_t>(n));
    }
}

void draw(const char* recorded) {
    std::ifstream in(std::filesystem::path(FAKE_TUI_SCREENS) / (std::string(recorded) + ".screen"), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    put(ss.str());
}

void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::string escape(std::string_view s) {
    std::string out;
    for (char c : s) {
        const auto b = static_cast<unsigned char>(c);
        if (c == '\n') out += "\\n";
        else if (b < 0x20 || b == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", b);
            out += buf;
        } else out += c;
    }
    return out;
}

std::string json_string(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        const auto b = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (b < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", b);
            out += buf;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string first_line(std::string_view s) { return std::string(s.substr(0, s.find('\n'))); }

std::string answer_for(const std::string& prompt, int turn) {
    if (!prompt.empty() && prompt[0] == '!') return "SHELL COMMAND RAN";
    if (!prompt.empty() && prompt[0] == '/') return "SLASH COMMAND RAN";
    if (!prompt.empty() && prompt[0] == '#') return "MEMORY WRITTEN";
    const auto from = prompt.find_first_not_of(' ');
    return "turn " + std::to_string(turn) + ": " + first_line(prompt.substr(from == std::string::npos ? 0 : from));
}

// The transcript file of the session, as the real program names it.
std::filesystem::path transcript_path(const std::string& session_id) {
    std::filesystem::path config = env("CLAUDE_CONFIG_DIR");
    if (config.empty()) config = std::filesystem::path(env("HOME", "/")) / ".claude";
    std::string folder = std::filesystem::current_path().string();
    for (char& c : folder)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
    return config / "projects" / folder / (session_id + ".jsonl");
}

void record(const std::string& session_id, const std::string& line) {
    if (session_id.empty()) return;
    const auto path = transcript_path(session_id);
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::app | std::ios::binary);
    out << line << "\n";
}

void answer(const std::string& session_id, const std::string& prompt, int turn) {
    const std::string mode = env("FAKE_TUI_MODE", "answer");
    record(session_id, R"({"type":"user","message":{"role":"user","content":)" + json_string(prompt) + "}}");
    if (const int delay = std::atoi(env("FAKE_TUI_DELAY_MS", "0").c_str()); delay > 0) pause_ms(delay);
    if (const std::string gate = env("FAKE_TUI_GATE"); !gate.empty())
        while (!std::filesystem::exists(gate)) pause_ms(20);
    if (mode == "silent") return;
    if (mode == "die") std::exit(3);
    if (mode == "permission") return draw("permission");
    if (mode == "logged_out")
        return record(session_id, R"({"type":"assistant","isApiErrorMessage":true,"error":"authentication_failed","message":)"
                                  R"({"id":"e1","role":"assistant","content":[{"type":"text","text":"Not logged in \u00b7 Please run /login"}]}})");
    if (const std::string refuse = env("FAKE_TUI_REFUSE_ONCE"); !refuse.empty() && std::filesystem::remove(refuse)) {
        record(session_id, R"({"type":"assistant","isApiErrorMessage":true,"error":"rate_limit","apiErrorStatus":429,"message":)"
                           R"({"id":"e2","role":"assistant","usage":{"input_tokens":0,"output_tokens":0},)"
                           R"("content":[{"type":"text","text":"API Error: Request rejected (429) \u00b7 rate limited"}]}})");
        return draw("answered");
    }
    std::string body = answer_for(prompt, turn);
    const bool reminded = prompt.find("[VELLOMAR PROTOCOL REMINDER]") != std::string::npos;
    if (mode == "always_empty" || (mode == "empty" && !reminded)) body.clear();
    // The real program records an answer a block at a time under one message id, each record
    // with the request's usage as far as it is known then (the output's count grows).
    const std::string id = "msg_" + std::to_string(turn);
    const std::size_t half = body.size() / 2;
    int output_tokens = 1;
    for (const std::string& part : {body.substr(0, half), body.substr(half)}) {
        const std::string usage = R"({"input_tokens":1000,"cache_read_input_tokens":500,"cache_creation_input_tokens":0,"output_tokens":)" +
                                  std::to_string(output_tokens) + "}";
        record(session_id, R"({"type":"assistant","message":{"id":")" + id + R"(","role":"assistant","usage":)" + usage +
                               R"(,"content":[{"type":"text","text":)" + json_string(part) + "}]}}");
        output_tokens = 20;
    }
    record(session_id, R"({"type":"system","subtype":"turn_duration","durationMs":5})");
    draw("answered");
}

int print_mode(int argc, char** argv) {
    std::string prompt = argc > 1 ? argv[argc - 1] : "";
    put(answer_for(prompt, 1) + "\n");
    return 0;
}

// Enter is a carriage return in raw mode. Bytes that reach the terminal before this program has
// switched it to raw mode (a slow start on a busy machine) were taken in cooked mode, which turns
// the carriage return into a line feed.
bool is_enter(char c) { return c == '\r' || c == '\n'; }

// The trust dialog: "No, exit" is selected first; Down selects "Yes"; Enter confirms.
bool trust_dialog() {
    draw("trust");
    bool yes = false;
    std::string keys;
    char c;
    while (::read(STDIN_FILENO, &c, 1) == 1) {
        keys += c;
        if (keys.ends_with("\x1b[B") && !yes) {
            yes = true;
            draw("trust_yes_selected");
        } else if (is_enter(c)) {
            log_event(yes ? "trust-answered" : "trust-refused");
            return yes;
        }
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    std::string session_id;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-p") == 0 || std::strcmp(argv[i], "--print") == 0) return print_mode(argc, argv);
        if (std::strcmp(argv[i], "--session-id") == 0 && i + 1 < argc) session_id = argv[i + 1];
    }
    {
        std::string args = "argv:";
        for (int i = 1; i < argc; ++i) args += std::string(" [") + argv[i] + "]";
        log_event(args);
        log_event("env NO_COLOR=" + env("NO_COLOR", "<unset>") + " TERM=" + env("TERM", "<unset>") +
                  " FAKE_ACCOUNT=" + env("FAKE_ACCOUNT", "<unset>"));
    }
    termios raw{};
    if (::tcgetattr(STDIN_FILENO, &raw) == 0) {
        ::cfmakeraw(&raw);
        ::tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    }
    if (env("FAKE_TUI_TRUST") == "1") {
        if (!trust_dialog()) {
            put("\r\nClaude Code didn't start because this folder isn't trusted.\r\n");
            return 1;
        }
        draw("ready_after_trust");
    } else {
        draw("ready");
    }

    std::string input;
    bool in_paste = false;
    int turn = 0;
    char c;
    while (::read(STDIN_FILENO, &c, 1) == 1) {
        input += c;
        // The terminal's answers to the queries in the recorded screens (device attributes)
        // are read and dropped, as the real program does.
        if (!in_paste && c == 'c')
            if (const auto at = input.rfind("\x1b[?"); at != std::string::npos) {
                input.erase(at);
                continue;
            }
        // Ctrl-U empties the input line, as the real program's does.
        if (!in_paste && c == '\x15') {
            input.clear();
            continue;
        }
        if (!in_paste && input.ends_with("\x1b[200~")) {
            input.resize(input.size() - 6);
            in_paste = true;
            continue;
        }
        if (in_paste && input.ends_with("\x1b[201~")) {
            input.resize(input.size() - 6);
            in_paste = false;
            log_event("paste:" + escape(input));
            draw("typed");
            continue;
        }
        if (in_paste || !is_enter(c)) continue;
        input.pop_back();
        log_event("submit:" + escape(input));
        answer(session_id, input, ++turn);
        input.clear();
    }
    return 0;
}
