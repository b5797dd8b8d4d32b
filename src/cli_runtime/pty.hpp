// One child program on a pseudo-terminal: what it prints becomes a buffered text stream that
// callers wait on with a time limit, and bytes can be typed into it. The sessions, the pool and
// the one-shot runs are built on it. The plain waits block the calling thread; async_read_some
// waits on the caller's event loop and holds no thread.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::cli_runtime {

using Duration = std::chrono::steady_clock::duration;

// "30s", "1.5s": how the error texts write a duration.
std::string format_secs(Duration d);

// What is left of a budget counted from `start`, never below zero.
inline Duration time_left(std::chrono::steady_clock::time_point start, Duration budget) {
    const auto used = std::chrono::steady_clock::now() - start;
    return used >= budget ? Duration::zero() : budget - used;
}

struct PtyCommand {
    explicit PtyCommand(std::string program_) : program(std::move(program_)) {}

    std::string program;
    std::vector<std::string> args;
    std::optional<std::filesystem::path> cwd;
    std::map<std::string, std::string> env;
    std::uint16_t rows = 24;
    std::uint16_t cols = 200;
    bool env_clear = false;
    // The terminal's own echo of typed input. Off for programs that take framed requests: an
    // echoed request would carry the response sentinels of its own template.
    bool echo = true;
    // When set, the child's standard input is this descriptor (a file holding its input) rather
    // than the terminal; the caller keeps and closes it.
    int stdin_fd = -1;

    PtyCommand& with_args(std::vector<std::string> more) {
        for (auto& a : more) args.push_back(std::move(a));
        return *this;
    }
    PtyCommand& with_cwd(std::filesystem::path dir) {
        cwd = std::move(dir);
        return *this;
    }
};

struct PtyError {
    enum class Kind { OpenPty, SpawnChild, Io, Closed, ReadTimeout, WriteTimeout, TaskPanicked };
    Kind kind = Kind::Io;
    std::string text;     // OpenPty, Io, TaskPanicked: the cause; SpawnChild: the cause
    std::string program;  // SpawnChild
    Duration timeout{};   // ReadTimeout, WriteTimeout

    static PtyError closed() { return {Kind::Closed, {}, {}, {}}; }
    static PtyError read_timeout(Duration d) { return {Kind::ReadTimeout, {}, {}, d}; }
    static PtyError io(std::string t) { return {Kind::Io, std::move(t), {}, {}}; }
    std::string message() const;
};

template <class T>
using PtyResult = std::expected<T, PtyError>;

struct ChildGroup;

class PtyHandle {
public:
    static PtyResult<PtyHandle> spawn(const PtyCommand& command);

    // Waits until the output holds `needle`; returns the text before it and consumes through its
    // end. What follows stays buffered for the next reader. One reader at a time.
    PtyResult<std::string> read_until(std::string_view needle, Duration timeout) const;
    // Writes every byte to the terminal; Closed once the handle has been shut down or the child
    // has gone.
    PtyResult<void> write_all(std::string_view bytes) const;
    std::string drain_buffer() const;
    // Waits until the child has printed something and takes all of it; ReadTimeout when nothing
    // came, Closed once the output has ended and been read.
    PtyResult<std::string> read_some(Duration timeout) const;
    // The same, awaited on the event loop: nothing but the handle's own reader waits on the
    // terminal. One reader at a time, as with the others.
    boost::asio::awaitable<PtyResult<std::string>> async_read_some(Duration timeout) const;
    bool is_alive() const;
    // Stops writes, kills the child's process group and reaps the child; reads end as Closed
    // once what was read is taken.
    void shutdown() const;
    std::optional<std::uint32_t> pid() const;
    // What signals the child's process group while the child is this handle's.
    ChildGroup child_group() const;

    // The state the handle's copies and its reader thread share (pty.cpp).
    struct Inner;

private:
    explicit PtyHandle(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
    std::shared_ptr<Inner> inner_;
};

// A child that leads its own process group (the terminal's session leader).
struct ChildGroup {
    std::uint32_t pid;
    // The child itself, signalled through what cannot be reused; none: nothing is signalled.
    std::weak_ptr<PtyHandle::Inner> child;
    // SIGTERM to the group, else to the child alone, while the child has not been reaped; does not
    // wait.
    void terminate() const;
};

}  // namespace vellomar::cli_runtime
