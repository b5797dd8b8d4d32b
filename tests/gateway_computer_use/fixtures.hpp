// Stand-ins for what a computer-use session drives: a chat that records what it is sent, a
// clock whose waits only move its own time on, and a program runner that records every
// argument list and answers from a table.
#pragma once

#include "core/runtime.hpp"
#include "gateway/channels/channel_sender.hpp"
#include "gateway/computer_use/desktop.hpp"
#include "gateway/computer_use/image.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace vellomar::test::computer_use {

namespace cu = gateway::computer_use;
namespace ch = gateway::channels;

// All kinds of event share one list, so a test can check their order across texts, photos and
// questions. The send methods are const in the interface, which is why the lists and the mutex are
// mutable.
class RecordingSender final : public ch::ChannelSender {
public:
    // Each entry: "text: ...", "photo: <caption>" or "ask: <question>".
    std::vector<std::string> events() const {
        // Readers get a copy made under the lock, so they can walk it while the session goes on
        // recording.
        std::lock_guard lock(mu_);
        return events_;
    }
    // Gives the texts without their six-character "text: " prefix.
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const auto& e : events())
            if (e.starts_with("text: ")) out.push_back(e.substr(6));
        return out;
    }
    // Compares whole entries, prefix included: "text: two" matches only that exact message, not a
    // longer one that contains it.
    std::size_t count(std::string_view event) const {
        std::size_t n = 0;
        for (const auto& e : events()) n += e == event;
        return n;
    }
    // The image bytes, in the order sent; the captions are in events().
    std::vector<std::string> photos() const {
        std::lock_guard lock(mu_);
        return photos_;
    }
    // The answer to every confirmation. It is read without the lock, so set it before the session
    // starts.
    bool approve = false;

    boost::asio::awaitable<ch::SendResult> send_text(std::string text) const override {
        record("text: " + text);
        co_return ch::SendResult{};
    }
    boost::asio::awaitable<ch::SendResult> send_photo(std::string image, std::string caption) const override {
        // record() takes and releases the mutex itself. Locking before this call would deadlock,
        // because std::mutex cannot be locked twice by one thread.
        record("photo: " + caption);
        std::lock_guard lock(mu_);
        photos_.push_back(std::move(image));
        co_return ch::SendResult{};
    }
    // Answers at once, ignoring the other two arguments, and records the question whether or not
    // it is approved.
    boost::asio::awaitable<ch::ConfirmResult> request_confirmation(std::string prompt, std::optional<std::string>,
                                                                   std::uint64_t) const override {
        record("ask: " + prompt);
        co_return approve;
    }
    std::string_view channel_type() const override { return "test"; }

private:
    void record(std::string e) const {
        std::lock_guard lock(mu_);
        events_.push_back(std::move(e));
    }
    mutable std::mutex mu_;
    mutable std::vector<std::string> events_;
    mutable std::vector<std::string> photos_;
};

// Time stands still between waits, so a test of a limit of minutes finishes at once and sees the
// same times in each run.
class FakeClock final : public cu::Clock {
public:
    std::chrono::steady_clock::time_point now() override {
        std::lock_guard lock(mu_);
        return now_;
    }
    // Finishes without suspending: three waits of 500 ms move now() on by 1.5 s and take no real
    // time.
    boost::asio::awaitable<void> sleep(std::chrono::milliseconds d) override {
        std::function<void()> hook;
        {
            std::lock_guard lock(mu_);
            now_ += d;
            sleeps_.push_back(d);
            // Copied under the lock but called after it is released, so the hook may call now() or
            // sleeps() without deadlocking.
            hook = on_sleep;
        }
        // An empty std::function throws when called, hence the test. By now the time has moved and
        // the wait is recorded, so the hook sees both.
        if (hook) hook();
        co_return;
    }
    std::vector<std::chrono::milliseconds> sleeps() const {
        std::lock_guard lock(mu_);
        return sleeps_;
    }
    // Takes no lock of its own, because sleeps() does.
    std::chrono::milliseconds slept() const {
        std::chrono::milliseconds total{0};
        for (auto d : sleeps()) total += d;
        return total;
    }
    // Runs after every wait.
    std::function<void()> on_sleep;

private:
    mutable std::mutex mu_;
    std::chrono::steady_clock::time_point now_{std::chrono::hours(1000)};
    std::vector<std::chrono::milliseconds> sleeps_;
};

struct Ran {
    std::string program;
    std::vector<std::string> args;
    // Joins with single spaces and no quoting, so one argument "a b" and two arguments "a" and "b"
    // give the same line. Compare args where that matters.
    std::string line() const {
        std::string out = program;
        for (const auto& a : args) out += " " + a;
        return out;
    }
};

// Answers: the first rule whose `match` holds decides; with none, success and no output. It is
// the desktop engine too, recording its calls as the engine's command line words them ("docker
// exec <container> <program> ...", "docker run <name> <image>", "docker rm -f <name>").
class FakeRunner final : public cu::CommandRunner, public cu::DesktopEngine {
public:
    using Answer = std::expected<cu::RunOutput, std::string>;
    struct Rule {
        std::function<bool(const Ran&)> match;
        std::function<Answer(const Ran&)> answer;
    };
    // New rules go to the front, so the latest one that matches wins. A test can thus override a
    // default its fixture has already set for the same word.
    void when(std::function<bool(const Ran&)> match, std::function<Answer(const Ran&)> answer) {
        std::lock_guard lock(mu_);
        rules_.insert(rules_.begin(), Rule{std::move(match), std::move(answer)});
    }
    // Rules keyed by a word of the argument list.
    void when_arg(std::string word, std::function<Answer(const Ran&)> answer) {
        // Matches one whole argument, never part of one and never the program name. Programs run
        // inside the container still match, because exec() passes them as arguments of docker. The
        // word is captured by value because the rule outlives this call.
        when([word](const Ran& r) { return std::find(r.args.begin(), r.args.end(), word) != r.args.end(); }, std::move(answer));
    }
    static Answer ok(std::string out = {}) { return cu::RunOutput{0, std::move(out), {}}; }
    // A program that ran and failed is still a value, with a non-zero code. For one that could not
    // be run at all, a rule returns std::unexpected instead.
    static Answer fail(std::string err, int code = 1) { return cu::RunOutput{code, {}, std::move(err)}; }

    std::vector<Ran> runs() const {
        std::lock_guard lock(mu_);
        return runs_;
    }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const auto& r : runs()) out.push_back(r.line());
        return out;
    }
    // Counts runs, not occurrences: a run that has the word twice adds one. Detached runs are not
    // included.
    std::size_t count_with(std::string_view word) const {
        std::size_t n = 0;
        for (const auto& r : runs()) n += std::find(r.args.begin(), r.args.end(), word) != r.args.end();
        return n;
    }
    std::vector<Ran> detached() const {
        std::lock_guard lock(mu_);
        return detached_;
    }

    // The limits are ignored. Each run is recorded before its answer is worked out, so failed runs
    // show up in runs() too.
    boost::asio::awaitable<Answer> run(std::string program, std::vector<std::string> args, cu::RunLimits) override {
        Ran r{std::move(program), std::move(args)};
        std::function<Answer(const Ran&)> answer;
        {
            std::lock_guard lock(mu_);
            runs_.push_back(r);
            // The match functions are called with the lock held, so they must not call back into
            // this runner. The answer is copied out and called after the lock is released, so it
            // may.
            for (const auto& rule : rules_)
                if (rule.match(r)) {
                    answer = rule.answer;
                    break;
                }
        }
        co_return answer ? answer(r) : ok();
    }
    // Only recorded: no rule is consulted and no result comes back.
    void run_detached(std::string program, std::vector<std::string> args, cu::RunLimits) override {
        std::lock_guard lock(mu_);
        detached_.push_back(Ran{std::move(program), std::move(args)});
    }

    // The whole request is kept for started(), since only the name and image reach the command
    // line. The lock ends before run(), which takes it again.
    boost::asio::awaitable<std::expected<void, std::string>> start(cu::DesktopStart desktop) override {
        {
            std::lock_guard lock(mu_);
            started_.push_back(desktop);
        }
        auto ran = co_await run("docker", {"run", desktop.name, desktop.image}, {});
        // Both kinds of failure become the error text: docker not running at all, and docker
        // ending with a non-zero code.
        if (!ran) co_return std::unexpected(ran.error());
        if (!ran->success()) co_return std::unexpected(ran->stderr_text);
        co_return std::expected<void, std::string>{};
    }
    boost::asio::awaitable<Answer> exec(std::string container, std::vector<std::string> argv, cu::RunLimits limits) override {
        // Puts two words in front, so {"xdotool", "click"} is recorded as "docker exec <container>
        // xdotool click".
        argv.insert(argv.begin(), {"exec", std::move(container)});
        co_return co_await run("docker", std::move(argv), limits);
    }
    // Drops the result, so a failing rule for "rm" goes unnoticed by the caller. This removal
    // appears in runs(), while remove_detached() appears only in detached(), which lets a test
    // tell the two apart.
    boost::asio::awaitable<void> remove(std::string container) override { (void)co_await run("docker", {"rm", "-f", std::move(container)}, {}); }
    void remove_detached(std::string container) override { run_detached("docker", {"rm", "-f", std::move(container)}, {}); }
    std::vector<cu::DesktopStart> started() const {
        std::lock_guard lock(mu_);
        return started_;
    }

private:
    mutable std::mutex mu_;
    std::vector<Rule> rules_;
    std::vector<Ran> runs_;
    std::vector<Ran> detached_;
    std::vector<cu::DesktopStart> started_;
};

// The word of the exec that reads the desktop container's active window, and what it prints:
// the window's WM_CLASS as xprop gives it, whether its program holds a terminal, its title.
inline const std::string ACTIVE_WINDOW = "vellomar-active-window";
// With only the title "Notes" it prints "class=WM_CLASS:  not found.", "terminal=unknown" and
// "title=Notes", a line each. The class is put in as given, so the caller supplies the quotes
// xprop prints, as in "xterm", "XTerm".
inline FakeRunner::Answer desktop_window(std::string_view title, std::string_view wm_class = "", std::string_view terminal = "unknown") {
    const std::string class_line = wm_class.empty() ? "WM_CLASS:  not found." : "WM_CLASS = " + std::string(wm_class);
    return FakeRunner::ok("class=" + class_line + "\nterminal=" + std::string(terminal) + "\ntitle=" + std::string(title) + "\n");
}

// A solid picture of that size, as PNG bytes.
inline std::string png_of(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 3> rgb = {200, 200, 200}) {
    // Four bytes a pixel, so 64 by 40 takes 10240. Widening w first keeps the product from
    // overflowing 32 bits.
    cu::RgbaImage image{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
    for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
        image.pixels[i] = rgb[0];
        image.pixels[i + 1] = rgb[1];
        image.pixels[i + 2] = rgb[2];
        // Fully opaque; the buffer starts as zeros, which would leave the picture transparent.
        image.pixels[i + 3] = 255;
    }
    return cu::encode_png(image).value();
}

// Each call builds its own runtime and blocks until the work is done, so anything the work refers
// to only has to outlive this call.
template <class T>
T run_on_runtime(boost::asio::awaitable<T> work) {
    core::Runtime rt(2);
    return rt.block_on(std::move(work));
}

}  // namespace vellomar::test::computer_use
