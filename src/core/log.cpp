/*
 * Filters log lines and hands those that pass to stderr, a daily file and registered callbacks. A
 * line that passes is either kept in its thread's own list for a later replay, or formatted and
 * sent out under a shared lock on the one Logger; changes to settings, file or callbacks take that
 * lock exclusively. The file side has its own mutex and a queue, drained by a thread that starts
 * with the first queued line. Stopping the writer drains that queue, so flush_and_stop has to run
 * before the process ends if the last lines are to be written.
 */
#include "core/log.hpp"

#include "core/time.hpp"
#include "core/utf8.hpp"

#include <pthread.h>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace vellomar::log {

namespace {

constexpr size_t FILE_QUEUE_CAPACITY = 128'000;

std::optional<Level> parse_level(std::string_view s) {
    if (s == "error") return Level::Error;
    if (s == "warn") return Level::Warn;
    if (s == "info") return Level::Info;
    if (s == "debug") return Level::Debug;
    if (s == "trace") return Level::Trace;
    if (s == "off") return Level::Off;
    return std::nullopt;
}

using core::utf8::trim;

// The file side: one thread drains a bounded queue into the day's file.
class FileWriter {
public:
    FileWriter(std::filesystem::path dir, std::string prefix) : dir_(std::move(dir)), prefix_(std::move(prefix)) {}
    ~FileWriter() { stop(); }

    std::optional<std::string> open_today() {
        auto date = core::utc_date(core::now_utc());
        return open(date);
    }

    void push(std::string line) {
        std::lock_guard lock(mu_);
        if (stopping_) return;
        // A full queue drops the new line and counts it, rather than make the logging thread wait
        // for a slow disk.
        if (queue_.size() >= FILE_QUEUE_CAPACITY) {
            dropped_.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        // Held back from making its thread, the writer takes the line here (and the thread that
        // logs it waits for the write): no thread of its own writes meanwhile, so none is beside it.
        if (in_caller_ && !thread_.joinable()) {
            // Reached only while there is no thread; once one runs, lines keep going through the
            // queue. mu_ stays locked over the write, which guards fd_ and date_ against a second
            // caller.
            write_text(line);
            return;
        }
        queue_.push_back(std::move(line));
        // The thread starts with the first line: most short commands log nothing, and every agent
        // tool call starts one of them.
        if (!thread_.joinable()) {
            try {
                thread_ = std::thread([this] {
                    // Its own name: a thread otherwise takes the name of the one that made it.
                    ::pthread_setname_np(::pthread_self(), "vellomar-log");
                    run();
                });
            } catch (const std::system_error&) {
                // No thread: the queue fills and further lines are dropped, as when the disk lags.
            }
        }
        cv_.notify_one();
    }

    // The order matters: once stopping_ is set push takes no more lines, the join waits until the
    // thread has worked off the queue, and only then is the descriptor closed. A second call
    // returns at once, so the destructor may follow an explicit stop.
    void stop() {
        {
            std::lock_guard lock(mu_);
            if (stopping_) return;
            stopping_ = true;
            cv_.notify_one();
        }
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

    void write_in_caller(bool on) {
        std::lock_guard lock(mu_);
        in_caller_ = on;
    }

private:
    std::optional<std::string> open(const std::string& date) {
        auto path = dir_ / (prefix_ + "." + date);
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        // Returns before the old descriptor is touched, so after a failure lines go on into the
        // earlier file.
        if (fd < 0) return fmt::format("cannot open log file {}: {}", path.string(), std::strerror(errno));
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
        date_ = date;
        return std::nullopt;
    }

    void run() {
        std::unique_lock lock(mu_);
        for (;;) {
            cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            std::deque<std::string> batch;
            batch.swap(queue_);
            // Read under the same lock as the swap: if the stop comes during the write, last is
            // still false and one more round picks up the lines queued meanwhile.
            const bool last = stopping_;
            lock.unlock();
            write_batch(batch);
            lock.lock();
            if (last && queue_.empty()) return;
        }
    }

    void write_batch(std::deque<std::string>& batch) {
        if (batch.empty()) return;
        std::string buf;
        for (auto& l : batch) buf += l;
        write_text(buf);
    }

    void write_text(std::string_view buf) {
        auto date = core::utc_date(core::now_utc());
        // Checked at each write, so the first write after midnight UTC changes files, and lines
        // queued before midnight can land in the new day's file.
        if (date != date_) {
            // Straight to stderr, as a log line from here would come back to this writer, whose
            // mutex this thread may hold. date_ stays old on failure, so the next write tries
            // again.
            if (auto err = open(date)) std::fprintf(stderr, "[vellomar] log rotation failed: %s\n", err->c_str());
        }
        size_t off = 0;
        // A partial write goes on from where it stopped; an error other than an interruption gives
        // up the rest of the buffer.
        while (off < buf.size() && fd_ >= 0) {
            ssize_t n = ::write(fd_, buf.data() + off, buf.size() - off);
            if (n < 0) {
                if (errno == EINTR) continue;
                break;
            }
            off += static_cast<size_t>(n);
        }
    }

    std::filesystem::path dir_;
    std::string prefix_;
    std::string date_;
    int fd_ = -1;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::string> queue_;
    bool stopping_ = false;
    bool in_caller_ = false;
    std::thread thread_;
    std::atomic<std::uint64_t> dropped_{0};
};

struct Logger {
    std::shared_mutex mu;
    Filter filter;
    // Fast path, read without the lock (a line filtered out costs no lock): nothing above this
    // passes for any target; the filter itself is read under the lock.
    std::atomic<Level> max_level{Level::Warn};
    bool colour = false;
    // A count, so that overlapping QuietTerminal objects keep stderr silent until the last one is
    // gone.
    int quiet_terminals = 0;
    std::unique_ptr<FileWriter> file;
    std::map<int, Tap> taps;
    int next_tap = 1;
};

Logger& logger() {
    static Logger* l = new Logger();  // never destroyed: logging may run during static teardown
    return *l;
}

std::string_view colour_of(Level level) {
    switch (level) {
        case Level::Error: return "\x1b[31m";
        case Level::Warn: return "\x1b[33m";
        case Level::Info: return "\x1b[32m";
        case Level::Debug: return "\x1b[34m";
        case Level::Trace: return "\x1b[35m";
        case Level::Off: break;
    }
    return "";
}

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
        case Level::Off: return "OFF";
    }
    return "";
}

std::optional<Filter> Filter::parse(std::string_view text) {
    Filter f;
    // Stands when the text names only targets: "net=debug" leaves the others at error. Of several
    // bare levels the last wins, and one bad part rejects the whole text.
    f.default_level = Level::Error;
    bool saw_default = false;
    while (true) {
        auto comma = text.find(',');
        auto part = trim(text.substr(0, comma));
        if (!part.empty()) {
            auto eq = part.find('=');
            if (eq == std::string_view::npos) {
                auto level = parse_level(part);
                if (!level) return std::nullopt;
                f.default_level = *level;
                saw_default = true;
            } else {
                auto target = trim(part.substr(0, eq));
                auto level = parse_level(trim(part.substr(eq + 1)));
                if (!level || target.empty()) return std::nullopt;
                f.directives.emplace_back(std::string(target), *level);
            }
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    (void)saw_default;
    return f;
}

Level Filter::level_for(std::string_view target) const {
    // The longest matching prefix wins, so "a=info,a::b=debug" is read the way it reads.
    Level level = default_level;
    size_t best = 0;
    for (const auto& [prefix, l] : directives) {
        // A plain text prefix, so "net" also covers "network"; >= lets the later of two equal
        // prefixes win.
        if (target.starts_with(prefix) && prefix.size() >= best) {
            best = prefix.size();
            level = l;
        }
    }
    return level;
}

void set_filter(Filter filter) {
    auto& l = logger();
    std::unique_lock lock(l.mu);
    // An upper bound on what level_for can return, which is what lets enabled refuse a line
    // without the lock.
    Level max = filter.default_level;
    for (auto& d : filter.directives) max = std::max(max, d.second);
    l.filter = std::move(filter);
    l.max_level.store(max, std::memory_order_relaxed);
}

QuietTerminal::QuietTerminal() {
    auto& l = logger();
    std::unique_lock lock(l.mu);
    ++l.quiet_terminals;
}

QuietTerminal::~QuietTerminal() {
    auto& l = logger();
    std::unique_lock lock(l.mu);
    --l.quiet_terminals;
}

void set_stderr_colour(bool colour) {
    auto& l = logger();
    std::unique_lock lock(l.mu);
    l.colour = colour;
}

std::optional<std::string> start_file_writer(const std::filesystem::path& dir, std::string prefix) {
    auto writer = std::make_unique<FileWriter>(dir, std::move(prefix));
    if (auto err = writer->open_today()) return err;
    auto& l = logger();
    std::unique_lock lock(l.mu);
    if (l.file) l.file->stop();
    l.file = std::move(writer);
    return std::nullopt;
}

// A shared lock is enough: the pointer is only read, and the writer guards its flag with its own
// mutex. Without a file writer the call does nothing, and a writer started later does not inherit
// the setting.
void hold_file_thread(bool held) {
    auto& l = logger();
    std::shared_lock lock(l.mu);
    if (l.file) l.file->write_in_caller(held);
}

void flush_and_stop() {
    auto& l = logger();
    // Moved out under the lock and stopped after it, so draining the queue does not hold up other
    // threads; lines logged from then on skip the file.
    std::unique_ptr<FileWriter> file;
    {
        std::unique_lock lock(l.mu);
        file = std::move(l.file);
    }
    if (file) file->stop();
}

std::uint64_t dropped_lines() {
    auto& l = logger();
    std::shared_lock lock(l.mu);
    return l.file ? l.file->dropped() : 0;
}

Level once_per_cause(Level level, std::string_view what, std::string_view cause) {
    constexpr std::size_t MAX_CAUSES = 4096;
    static std::mutex mu;
    static std::set<std::string, std::less<>> seen;
    // The separator keeps apart pairs that would join to the same text, such as "ab" with "c" and
    // "a" with "bc".
    std::string key = std::string(what) + '\x1f' + std::string(cause);
    std::lock_guard lock(mu);
    if (seen.contains(key)) return Level::Debug;
    // Past the bound every cause is said again rather than kept for ever.
    if (seen.size() >= MAX_CAUSES) seen.clear();
    seen.insert(std::move(key));
    return level;
}

bool enabled(Level level, std::string_view target) {
    auto& l = logger();
    if (level > l.max_level.load(std::memory_order_relaxed)) return false;
    std::shared_lock lock(l.mu);
    return level <= l.filter.level_for(target);
}

namespace {
// Per thread, so a Hold catches just the lines of the thread that made it; null lets lines go out
// directly.
thread_local std::vector<HeldLine>* held_lines = nullptr;
}  // namespace

// Remembers the list it replaces, so holds nest. They must end in reverse order on the thread that
// made them, or held_lines would point at a list that is gone.
Hold::Hold() : previous_(held_lines) { held_lines = &lines_; }

Hold::~Hold() {
    if (active_) held_lines = previous_;
}

std::vector<HeldLine> Hold::release() {
    // Restored here so that replaying the returned lines does not put them back in this list;
    // active_ then keeps the destructor from restoring a second time.
    if (active_) held_lines = previous_;
    active_ = false;
    return std::move(lines_);
}

void replay(const std::vector<HeldLine>& lines) {
    // The fields are already part of the text. Each line passes the filter again, gets the time of
    // the replay, and lands in an outer Hold if there is one.
    for (const auto& line : lines) emit(line.level, line.target, line.text);
}

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
    if (!enabled(level, target)) return;
    if (held_lines != nullptr) {
        std::string text(message);
        for (const auto& f : fields) {
            text += ' ';
            text += f.name;
            text += '=';
            text += f.value;
        }
        held_lines->push_back({level, std::string(target), std::move(text)});
        return;
    }
    auto stamp = core::to_rfc3339(core::now_utc(), core::SecondsFormat::Micros, true);
    std::string rest = fmt::format("{}: {}", target, message);
    for (const auto& f : fields) {
        rest += ' ';
        rest += f.name;
        rest += '=';
        rest += f.value;
    }
    rest += '\n';
    auto name = level_name(level);
    std::string plain = fmt::format("{} {:>5} {}", stamp, name, rest);

    auto& l = logger();
    std::shared_lock lock(l.mu);
    if (l.quiet_terminals > 0) {
    } else if (l.colour) {
        std::string coloured = fmt::format("\x1b[2m{}\x1b[0m {}{:>5}\x1b[0m {}", stamp, colour_of(level), name, rest);
        std::fwrite(coloured.data(), 1, coloured.size(), stderr);
    } else {
        std::fwrite(plain.data(), 1, plain.size(), stderr);
    }
    if (l.file) l.file->push(plain);
    // Taps get the line without its line feed and run under the shared lock: a tap must not add or
    // remove taps, which need that lock exclusively, and several threads may run the same tap at
    // once.
    for (auto& [id, tap] : l.taps) tap(level, target, std::string_view(plain).substr(0, plain.size() - 1));
}

int add_tap(Tap tap) {
    auto& l = logger();
    std::unique_lock lock(l.mu);
    int id = l.next_tap++;
    l.taps.emplace(id, std::move(tap));
    return id;
}

void remove_tap(int id) {
    auto& l = logger();
    std::unique_lock lock(l.mu);
    l.taps.erase(id);
}

// Shared by pointer with the tap, which runs on whichever thread logs, hence a mutex of its own.
struct Capture::State {
    mutable std::mutex mu;
    std::vector<std::string> lines;
};

Capture::Capture() : state_(new State) {
    tap_id_ = add_tap([s = state_](Level, std::string_view, std::string_view line) {
        std::lock_guard lock(s->mu);
        s->lines.emplace_back(line);
    });
}

Capture::~Capture() {
    // The tap goes first: remove_tap waits for the exclusive lock, so no emit is still using the
    // state when it is deleted.
    remove_tap(tap_id_);
    delete state_;
}

std::vector<std::string> Capture::lines() const {
    std::lock_guard lock(state_->mu);
    return state_->lines;
}

std::size_t Capture::count(std::string_view text) const {
    std::lock_guard lock(state_->mu);
    std::size_t n = 0;
    for (auto& l : state_->lines)
        if (l.find(text) != std::string::npos) ++n;
    return n;
}

bool Capture::contains(std::string_view text) const {
    std::lock_guard lock(state_->mu);
    for (auto& l : state_->lines)
        if (l.find(text) != std::string::npos) return true;
    return false;
}

}  // namespace vellomar::log
