// A whole gateway (`vellomar gateway`, this build's) answering Telegram chats through a Bot API
// fake on 127.0.0.1, its `claude` a stamping stand-in (claude_stamp.c) that runs either the fake
// `claude` or the real program against the streaming Messages API fake, and stamps when it was
// started and when the program it ran had exited. Per reply: the offer (the moment the fake hands
// the update out in a getUpdates answer), the program's start, its end and the answer's
// sendMessage. The gateway's own time per reply is offer-to-start plus end-to-answer; the total
// (offer to answer) and the program's own run are reported beside it.
//
//   BM_ReplyFakeClaude   200 replies one after another against the fake `claude`
//   BM_ReplyRealClaude    50 replies one after another against the real program
//   BM_GatewayMemory     10,000 turns over 2,000 chats, 8 in flight, against the fake `claude`:
//                        the gateway's resident set at the start and after 1,000, 2,000, 5,000
//                        and 10,000 turns
//   BM_GatewayMemoryNewChats  the same readings over 10,000 turns, each from a new chat, offered
//                        in waves of 500 at once
//
// Counters in milliseconds (p50_/p99_): own = offer-to-start + end-to-answer, to_exec, after_exit,
// total, program, and alone (the program run as often on its own, so total minus alone is the
// other way to read the gateway's share); and rss_mb_at_<turns> for the memory runs (read once the
// gateway is quiet; rss_mb_busy_at_<turns> just after the turn), with threads_at_<turns>, the
// gateway's threads.
// VELLOMAR_BENCH_REPLIES sets another number of replies for the two reply runs, VELLOMAR_BENCH_TURNS and VELLOMAR_BENCH_CHATS another number of turns and chats,
// VELLOMAR_BENCH_TIMELINE names a file for each reply's four moments (monotonic nanoseconds),
// VELLOMAR_BENCH_VELLOMAR another `vellomar` binary (for alternated pairs), VELLOMAR_BENCH_GAP_MS a
// pause between one reply's run and the next message, VELLOMAR_BENCH_CONFIG
// lines added to config.toml; MALLOC_ARENA_MAX, GLIBC_TUNABLES and VELLOMAR_BLOCKING_THREADS are
// passed on to the gateway.
#include "fakes/fake_http_server.hpp"
#include "fakes/messages_stream_fake.hpp"
#include "temp_dir.hpp"

#include <benchmark/benchmark.h>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using vellomar::test::FakeHttpServer;
using vellomar::test::FakeResponse;
using vellomar::test::SeenRequest;

constexpr const char* TOKEN = "T0K";

int env_int(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::atoi(v) : fallback;
}

double ms_between(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

// The Bot API as the bot uses it, stamping when each update is handed out and when each chat's
// answer (a message replying to the chat's message) arrives.
class BotApi {
public:
    BotApi() {
        http.respond(200, R"({"ok":true,"result":true})");
        http.on(path("getMe"), FakeResponse{200, R"({"ok":true,"result":{"id":1,"username":"vbot"}})"});
        http.on(path("sendMessage"), [this](const SeenRequest& r) { return sent(r); });
        http.on(path("getUpdates"), [this](const SeenRequest& r) { return poll(r); });
    }
    std::string path(std::string_view method) const { return fmt::format("/bot{}/{}", TOKEN, method); }

    // A text from `chat`; gives the update's id.
    std::int64_t offer(std::int64_t chat, const std::string& text) {
        std::lock_guard lock(mu_);
        const auto id = next_id_++;
        pending_.emplace_back(id, json{{"update_id", id},
                                       {"message",
                                        {{"message_id", id},
                                         {"date", 1700000000},
                                         {"chat", {{"id", chat}, {"type", "private"}}},
                                         {"from", {{"id", chat}, {"is_bot", false}, {"first_name", "Ada"}}},
                                         {"text", text}}}}
                                      .dump());
        waiting_[id] = chat;
        cv_.notify_all();
        return id;
    }
    // Waits for the answer to update `id`; false after `limit`.
    bool wait_answer(std::int64_t id, std::chrono::seconds limit) {
        std::unique_lock lock(mu_);
        return done_cv_.wait_for(lock, limit, [&] { return answered_.contains(id); });
    }
    // Waits until `n` updates have their answers.
    bool wait_answers(std::size_t n, std::chrono::seconds limit) {
        std::unique_lock lock(mu_);
        return done_cv_.wait_for(lock, limit, [&] { return answered_.size() >= n; });
    }
    std::size_t answered() {
        std::lock_guard lock(mu_);
        return answered_.size();
    }
    bool polled() {
        std::lock_guard lock(mu_);
        return polls_ > 0;
    }
    Clock::time_point handed_out(std::int64_t id) {
        std::lock_guard lock(mu_);
        return handed_[id];
    }
    Clock::time_point answered_at(std::int64_t id) {
        std::lock_guard lock(mu_);
        return answered_[id];
    }

    FakeHttpServer http;

private:
    FakeResponse sent(const SeenRequest& r) {
        const auto now = Clock::now();
        const auto body = json::parse(r.body, nullptr, false);
        if (body.is_object() && body.contains("reply_parameters")) {
            const auto to = body["reply_parameters"].value("message_id", std::int64_t{0});
            std::lock_guard lock(mu_);
            if (waiting_.erase(to)) {
                answered_[to] = now;
                done_cv_.notify_all();
            }
        }
        return FakeResponse{200, R"({"ok":true,"result":{"message_id":1}})"};
    }
    FakeResponse poll(const SeenRequest& r) {
        std::int64_t offset = 0;
        if (auto at = r.target.find("offset="); at != std::string::npos) offset = std::atoll(r.target.c_str() + at + 7);
        std::unique_lock lock(mu_);
        ++polls_;
        std::erase_if(pending_, [&](const auto& p) { return p.first < offset; });
        if (pending_.empty()) cv_.wait_for(lock, std::chrono::milliseconds(500));
        std::string result = R"({"ok":true,"result":[)";
        std::size_t n = 0;
        const auto now = Clock::now();
        for (const auto& [id, text] : pending_) {
            result += (n++ ? "," : "") + text;
            handed_.try_emplace(id, now);
        }
        return FakeResponse{200, result + "]}"};
    }

    std::mutex mu_;
    std::condition_variable cv_, done_cv_;
    std::int64_t next_id_ = 1;
    int polls_ = 0;
    std::vector<std::pair<std::int64_t, std::string>> pending_;
    std::map<std::int64_t, std::int64_t> waiting_;  // update -> chat
    std::map<std::int64_t, Clock::time_point> handed_, answered_;
};

struct Stamp {
    Clock::time_point start, end;
    std::string first_arg;
    // A run that may use tools: a reply's, where the background questions after it have none.
    bool tools = false;
};

std::vector<Stamp> read_stamps(const fs::path& file) {
    std::vector<Stamp> out;
    std::ifstream in(file);
    long long s = 0, e = 0;
    int pid = 0;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        Stamp st;
        if (!(fields >> s >> e >> pid)) continue;
        std::string tools;
        fields >> st.first_arg >> tools;
        st.tools = tools == "tools";
        st.start = Clock::time_point(std::chrono::nanoseconds(s));
        st.end = Clock::time_point(std::chrono::nanoseconds(e));
        out.push_back(std::move(st));
    }
    return out;
}

// The process's user and system time so far, in clock ticks.
long cpu_ticks(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/stat", pid));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
    long utime = 0, stime = 0;
    fields >> utime >> stime;
    return utime + stime;
}

// A number field of /proc/<pid>/status ("VmRSS:", "Threads:").
std::size_t status_field(pid_t pid, std::string_view field) {
    std::ifstream in(fmt::format("/proc/{}/status", pid));
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(field)) return std::strtoul(line.c_str() + field.size(), nullptr, 10);
    return 0;
}

std::size_t rss_kb(pid_t pid) { return status_field(pid, "VmRSS:"); }

// A home onboarded by this build, with the bot's token, a breaker that lets every turn through,
// and the stamping `claude` first on PATH; the gateway started over it and polling the fake.
class Gateway {
public:
    enum class Program { Fake, Real };

    explicit Gateway(Program program) {
        fs::create_directories(bin_);
        fs::create_directories(home());
        fs::copy_file(CLAUDE_STAMP_BIN, bin_ / "claude");
        target_ = program == Program::Fake ? FAKE_CLAUDE_BIN : REAL_CLAUDE;
        std::ofstream(bin_ / "target") << target_ << "\n";
        std::ofstream(home() / ".claude.json") << R"({"hasCompletedOnboarding": true})";
        std::ofstream(home() / "stream.jsonl")
            << R"({"type":"system","subtype":"init","session_id":"s"})" "\n"
            << R"({"type":"assistant","message":{"content":[{"type":"text","text":"Here is the answer."}]}})" "\n"
            << R"({"type":"result","subtype":"success","is_error":false,"result":"Here is the answer.","total_cost_usd":0.001,"usage":{"input_tokens":1200,"output_tokens":80}})" "\n";
        model_.otherwise(vellomar::test::StreamScript::say("Here is the answer."));

        const char* path = std::getenv("PATH");
        env_ = {{"PATH", bin_.string() + ":" + (path ? path : "/usr/bin:/bin")},
                {"HOME", home().string()},
                {"VELLOMAR_HOME", home().string()},
                {"VELLOMAR_LOG", "warn"},
                {"VELLOMAR_UPDATE_CHECK", "off"},
                {"NO_COLOR", "1"},
                {"LANG", "C.UTF-8"},
                {"ANTHROPIC_API_KEY", "sk-ant-bench"},
                {"ANTHROPIC_BASE_URL", model_.base_url()},
                {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
                {"DISABLE_AUTOUPDATER", "1"},
                {"FAKE_CLAUDE_STREAM", (home() / "stream.jsonl").string()},
                {"VELLOMAR_TELEGRAM_API_BASE", api.http.base_url()},
                {"VELLOMAR_PORT", std::to_string(free_port())}};
        // The real program refuses to skip permissions as root without it; this benchmark's
        // machine is a sandbox. Vellomar itself never sets it.
        if (::geteuid() == 0) env_["IS_SANDBOX"] = "1";
        for (const char* passed : {"MALLOC_ARENA_MAX", "GLIBC_TUNABLES", "VELLOMAR_BLOCKING_THREADS"})
            if (const char* v = std::getenv(passed)) env_[passed] = v;

        if (const char* other = std::getenv("VELLOMAR_BENCH_VELLOMAR")) vellomar_ = other;
        if (run({vellomar_, "onboard", "--yes"}) != 0) throw std::runtime_error("onboard failed: " + log());
        std::ofstream(home() / "config.toml", std::ios::app) << fmt::format("\n[channels]\ntelegram_bot_token = \"{}\"\n", TOKEN);
        if (const char* extra = std::getenv("VELLOMAR_BENCH_CONFIG")) std::ofstream(home() / "config.toml", std::ios::app) << "\n" << extra << "\n";
        std::ofstream(home() / "KILLSWITCH.toml") << "[circuit_breaker]\nfrequency_max_replies = 100000000\nsimilarity_threshold = 1.0\n";
        pid_ = spawn({vellomar_, "gateway"});
        const auto until = Clock::now() + std::chrono::seconds(60);
        while (!api.polled() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!api.polled()) throw std::runtime_error("the gateway never polled: " + log());
    }
    ~Gateway() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    Gateway(const Gateway&) = delete;
    Gateway& operator=(const Gateway&) = delete;

    fs::path home() const { return dir_.path / "home"; }
    pid_t pid() const { return pid_; }
    std::vector<Stamp> stamps() const { return read_stamps(bin_ / "stamps"); }
    std::string log() const {
        std::ifstream in(dir_.path / "gateway.err");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // The program alone: a print turn of one message in the gateway's environment, started and
    // awaited here; its time in milliseconds, none when it failed.
    std::optional<double> program_alone_ms() {
        const auto start = Clock::now();
        if (run({target_, "-p", "What is the answer?", "--output-format", "stream-json", "--verbose", "--no-session-persistence",
                 "--dangerously-skip-permissions"}) != 0)
            return std::nullopt;
        return ms_between(start, Clock::now());
    }

    BotApi api;

private:
    static std::uint16_t free_port() {
        FakeHttpServer probe;
        return probe.port();
    }
    std::vector<std::string> environment() const {
        std::vector<std::string> out;
        for (const auto& [k, v] : env_) out.push_back(k + "=" + v);
        return out;
    }
    pid_t spawn(const std::vector<std::string>& argv) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (dir_.path / "gateway.out").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (dir_.path / "gateway.err").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        std::vector<char*> args, envp;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        const auto env = environment();
        for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        pid_t pid = -1;
        const int rc = ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
        return pid;
    }
    int run(const std::vector<std::string>& argv) {
        const pid_t pid = spawn(argv);
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    }

    bench_tmp::Dir dir_{"gateway-reply-bench"};
    fs::path bin_ = dir_.path / "bin";
    vellomar::test::MessagesStreamFake model_;
    std::map<std::string, std::string> env_;
    std::string vellomar_ = VELLOMAR_BIN;
    std::string target_;
    pid_t pid_ = -1;
};

void report(benchmark::State& state, const char* name, std::vector<double> ms) {
    if (ms.empty()) return;
    std::sort(ms.begin(), ms.end());
    state.counters[fmt::format("p50_{}", name)] = ms[ms.size() / 2];
    state.counters[fmt::format("p99_{}", name)] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    state.counters[fmt::format("max_{}", name)] = ms.back();
}

// Replies one after another, each in a chat of its own among 20 (so most chats return), the
// next offered once the last is answered and the program it ran has exited.
void replies(benchmark::State& state, Gateway::Program program, int count) {
    Gateway gw(program);
    // A first reply warms what a gateway's first turn sets up once.
    const auto warm = gw.api.offer(9000, "hello, a first message");
    if (!gw.api.wait_answer(warm, std::chrono::seconds(180))) return state.SkipWithError(("no first answer: " + gw.log()).c_str());
    std::vector<double> own, to_exec, after_exit, total, prog;
    // Each reply's offer, program start, program end and answer (monotonic ns), when asked for.
    std::ofstream timeline;
    if (const char* file = std::getenv("VELLOMAR_BENCH_TIMELINE")) timeline.open(file);
    for (auto _ : state) {
        for (int i = 0; i < count; ++i) {
            const auto before = gw.stamps().size();
            const auto id = gw.api.offer(1000 + i % 20, fmt::format("question number {} about order {}", i, i * 7));
            if (!gw.api.wait_answer(id, std::chrono::seconds(180))) return state.SkipWithError(("no answer: " + gw.log()).c_str());
            // The run's stamp is written when it has exited, which may be after the answer. The
            // reply's run is the first with tools started after the offer: the background questions
            // of the reply before (key facts, instructions) may start after it too.
            const auto offered = gw.api.handed_out(id), answered = gw.api.answered_at(id);
            const auto reply_run = [&](const std::vector<Stamp>& stamps) -> const Stamp* {
                for (std::size_t s = before; s < stamps.size(); ++s)
                    if (stamps[s].start >= offered && stamps[s].tools) return &stamps[s];
                return nullptr;
            };
            std::vector<Stamp> stamps;
            const auto until = Clock::now() + std::chrono::seconds(30);
            while (!reply_run(stamps = gw.stamps()) && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            const Stamp* run = reply_run(stamps);
            if (!run) {
                std::string seen;
                for (const auto& st : stamps) seen += st.first_arg + " ";
                return state.SkipWithError(fmt::format("no program run for reply {} (runs seen: {}): {}", i, seen, gw.log()).c_str());
            }
            to_exec.push_back(ms_between(offered, run->start));
            after_exit.push_back(ms_between(run->end, answered));
            own.push_back(to_exec.back() + std::max(0.0, after_exit.back()));
            total.push_back(ms_between(offered, answered));
            if (timeline) timeline << offered.time_since_epoch().count() << ' ' << run->start.time_since_epoch().count() << ' '
                                   << run->end.time_since_epoch().count() << ' ' << answered.time_since_epoch().count() << '\n';
            prog.push_back(ms_between(run->start, run->end));
            if (const int gap = env_int("VELLOMAR_BENCH_GAP_MS", 0); gap > 0) std::this_thread::sleep_for(std::chrono::milliseconds(gap));
        }
    }
    report(state, "own", own);
    report(state, "to_exec", to_exec);
    report(state, "after_exit", after_exit);
    report(state, "total", total);
    report(state, "program", prog);
    // The same number of runs of the program alone, for the total minus the program's own run.
    std::vector<double> alone;
    for (int i = 0; i < count; ++i) {
        const auto ms = gw.program_alone_ms();
        if (!ms) return state.SkipWithError(("the program alone failed: " + gw.log()).c_str());
        alone.push_back(*ms);
    }
    report(state, "alone", alone);
}

void BM_ReplyFakeClaude(benchmark::State& state) { replies(state, Gateway::Program::Fake, env_int("VELLOMAR_BENCH_REPLIES", 200)); }
BENCHMARK(BM_ReplyFakeClaude)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ReplyRealClaude(benchmark::State& state) { replies(state, Gateway::Program::Real, env_int("VELLOMAR_BENCH_REPLIES", 50)); }
BENCHMARK(BM_ReplyRealClaude)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// What the turns keep, not what their after-work holds while it runs: the resident set read once
// the gateway has been quiet (no program started, under 20 ms of CPU) for a second, beside the
// reading just after the turn and the gateway's threads.
void read_memory(benchmark::State& state, Gateway& gw, int done) {
    const auto rss_now = static_cast<double>(rss_kb(gw.pid())) / 1024.0;
    const auto until = Clock::now() + std::chrono::seconds(300);
    for (;;) {
        const auto runs = gw.stamps().size();
        const auto ticks = cpu_ticks(gw.pid());
        std::this_thread::sleep_for(std::chrono::seconds(1));
        if ((gw.stamps().size() == runs && cpu_ticks(gw.pid()) - ticks <= 2) || Clock::now() > until) break;
    }
    state.counters[fmt::format("rss_mb_busy_at_{}", done)] = rss_now;
    state.counters[fmt::format("rss_mb_at_{}", done)] = static_cast<double>(rss_kb(gw.pid())) / 1024.0;
    state.counters[fmt::format("threads_at_{}", done)] = static_cast<double>(status_field(gw.pid(), "Threads:"));
}

const std::vector<int> MEMORY_MARKS = {1'000, 2'000, 5'000, 10'000, 20'000};

// A first turn answered, and the resident set read then.
bool warmed_up(benchmark::State& state, Gateway& gw) {
    const auto warm = gw.api.offer(1, "hello");
    if (!gw.api.wait_answer(warm, std::chrono::seconds(60))) {
        state.SkipWithError(("no first answer: " + gw.log()).c_str());
        return false;
    }
    state.counters["rss_mb_at_0"] = static_cast<double>(rss_kb(gw.pid())) / 1024.0;
    return true;
}

void BM_GatewayMemory(benchmark::State& state) {
    const int turns = env_int("VELLOMAR_BENCH_TURNS", 10'000);
    const int CHATS = env_int("VELLOMAR_BENCH_CHATS", 2'000);
    constexpr int IN_FLIGHT = 8;
    Gateway gw(Gateway::Program::Fake);
    if (!warmed_up(state, gw)) return;
    for (auto _ : state) {
        int offered = 0;
        for (; offered < std::min(IN_FLIGHT, turns); ++offered)
            gw.api.offer(10'000 + offered % CHATS, fmt::format("turn {} of chat {}", offered, offered % CHATS));
        for (int done = 1; done <= turns; ++done) {
            if (!gw.api.wait_answers(static_cast<std::size_t>(done) + 1, std::chrono::seconds(60)))
                return state.SkipWithError(fmt::format("stuck after {} turns: {}", done - 1, gw.log()).c_str());
            if (offered < turns) {
                gw.api.offer(10'000 + offered % CHATS, fmt::format("turn {} of chat {}", offered, offered % CHATS));
                ++offered;
            }
            if (std::find(MEMORY_MARKS.begin(), MEMORY_MARKS.end(), done) != MEMORY_MARKS.end()) read_memory(state, gw, done);
        }
    }
}
BENCHMARK(BM_GatewayMemory)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// Every turn from a chat never seen before, offered in waves of 500 at once: what the gateway
// keeps per chat shows as growth from 1,000 turns on.
void BM_GatewayMemoryNewChats(benchmark::State& state) {
    const int turns = env_int("VELLOMAR_BENCH_TURNS", 10'000);
    constexpr int WAVE = 500;
    Gateway gw(Gateway::Program::Fake);
    if (!warmed_up(state, gw)) return;
    for (auto _ : state) {
        for (int done = 0; done < turns;) {
            const int wave = std::min(WAVE, turns - done);
            for (int i = 0; i < wave; ++i) gw.api.offer(100'000 + done + i, fmt::format("turn {} from a new chat", done + i));
            done += wave;
            if (!gw.api.wait_answers(static_cast<std::size_t>(done) + 1, std::chrono::seconds(300)))
                return state.SkipWithError(fmt::format("stuck before {} turns: {}", done, gw.log()).c_str());
            if (std::find(MEMORY_MARKS.begin(), MEMORY_MARKS.end(), done) != MEMORY_MARKS.end()) read_memory(state, gw, done);
        }
    }
}
BENCHMARK(BM_GatewayMemoryNewChats)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
