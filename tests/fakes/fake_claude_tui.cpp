// An interactive fake `claude` for the terminal-session tests: it draws a prompt, echoes what is
// typed like a full-screen interface, and answers between the protocol markers. Its behaviour
// comes from the environment:
//   FAKE_TUI_MODE   answer (default) | empty (empty block unless the prompt carries the protocol
//                   reminder) | always_empty | silent | die | split_utf8 | nomarker
//   FAKE_TUI_TRUST  1: show the folder-trust prompt first and wait for a carriage return
//   FAKE_TUI_DELAY_MS  pause before each answer
//   FAKE_TUI_LOG    file that receives one line per event (argv, trust, paste, submit)
// With -p/--print it answers its last argument once and exits, like a print-mode run.
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr std::string_view MARK = "=====VELLOMAR.MARK=====";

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

std::string first_line(std::string_view s) { return std::string(s.substr(0, s.find('\n'))); }

void draw_prompt() {
    put("\r\n\x1b[2m────────────────────────────────────────\x1b[0m\r\n");
    put("\x1b[1m❯\x1b[0m \r\n");
    put("  ?\x1b[1Cfor\x1b[1Cshortcuts\r\n");
}

std::string answer_for(const std::string& prompt, int turn) {
    if (!prompt.empty() && prompt[0] == '!') return "SHELL COMMAND RAN";
    if (!prompt.empty() && prompt[0] == '/') return "SLASH COMMAND RAN";
    if (!prompt.empty() && prompt[0] == '#') return "MEMORY WRITTEN";
    return "turn " + std::to_string(turn) + ": " + first_line(prompt.substr(prompt.find_first_not_of(' ') == std::string::npos ? 0 : prompt.find_first_not_of(' ')));
}

void answer(const std::string& prompt, int turn) {
    const std::string mode = env("FAKE_TUI_MODE", "answer");
    if (const int delay = std::atoi(env("FAKE_TUI_DELAY_MS", "0").c_str()); delay > 0) pause_ms(delay);
    put("\r\n\x1b[2K✻ Thinking…\r");
    if (mode == "silent") return;
    if (mode == "die") std::exit(3);
    std::string body = answer_for(prompt, turn);
    const bool reminded = prompt.find("[VELLOMAR PROTOCOL REMINDER]") != std::string::npos;
    if (mode == "always_empty" || (mode == "empty" && !reminded)) body.clear();
    if (mode == "nomarker") {
        put("\x1b[2K⏺ " + body + "\r\n");
        return draw_prompt();
    }
    const std::string block = "\x1b[2K⏺ " + std::string(MARK) + "\r\n" + body + "\r\n" + std::string(MARK) + "\r\n";
    if (mode == "split_utf8") {
        // Every write ends inside a multi-byte character, and the pauses keep them apart.
        const std::string text = "\x1b[2K⏺ " + std::string(MARK) + "\r\nh\xC3\xA9llo w\xC3\xB6rld \xE2\x9C\x93 " +
                                 std::to_string(turn) + "\r\n" + std::string(MARK) + "\r\n";
        const std::size_t cut1 = text.find("\xC3\xA9") + 1, cut2 = text.find("\xE2\x9C\x93") + 2;
        put(text.substr(0, cut1));
        pause_ms(60);
        put(text.substr(cut1, cut2 - cut1));
        pause_ms(60);
        put(text.substr(cut2));
    } else {
        put(block);
    }
    draw_prompt();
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

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "-p") == 0 || std::strcmp(argv[i], "--print") == 0) return print_mode(argc, argv);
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
    char c;
    if (env("FAKE_TUI_TRUST") == "1") {
        put("\x1b[1mQuick safety check\x1b[0m\r\nDo you trust the files in this folder?\r\n");
        put("\x1b[36m❯ 1. Yes, I trust this folder\x1b[0m\r\n  2. No, exit\r\n");
        while (::read(STDIN_FILENO, &c, 1) == 1)
            if (is_enter(c)) break;
        log_event("trust-answered");
    }
    put("\x1b[1m✻ Welcome to the fake CLI\x1b[0m\r\n");
    draw_prompt();

    std::string input;
    bool in_paste = false;
    int turn = 0;
    while (::read(STDIN_FILENO, &c, 1) == 1) {
        input += c;
        if (!in_paste && input.ends_with("\x1b[200~")) {
            input.resize(input.size() - 6);
            in_paste = true;
            continue;
        }
        if (in_paste && input.ends_with("\x1b[201~")) {
            input.resize(input.size() - 6);
            in_paste = false;
            log_event("paste:" + escape(input));
            continue;
        }
        if (in_paste || !is_enter(c)) continue;
        input.pop_back();
        log_event("submit:" + escape(input));
        // The interface echoes the submitted text above the answer.
        std::string echo = "\x1b[2K> ";
        for (char ch : input) echo += ch == '\n' ? std::string("\r\n  ") : std::string(1, ch);
        put(echo + "\r\n");
        answer(input, ++turn);
        input.clear();
    }
    return 0;
}
