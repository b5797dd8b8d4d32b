// A small client of the container engine's HTTP API on the local Unix socket: one request per
// connection, the API version in front of every path, a time limit on each request, and the
// multiplexed log stream decoded into standard output and standard error as it arrives. Beast
// stays in the .cpp file.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <utility>

namespace vellomar::container {

inline constexpr std::string_view ENGINE_API_VERSION = "/v1.47";
inline constexpr std::chrono::seconds ENGINE_REQUEST_LIMIT{120};

struct EngineAnswer {
    unsigned status = 0;
    std::string body;

    bool ok() const { return status >= 200 && status < 300; }
};

struct EngineFailure {
    std::string message;
    // The request's time limit passed before the answer was complete.
    bool timed_out = false;
};

template <class T>
using EngineResult = std::expected<T, EngineFailure>;

enum class LogStream : std::uint8_t { Stdin = 0, Stdout = 1, Stderr = 2, Other = 3 };

// Receives each decoded piece of output; returns false to stop reading.
using LogSink = std::function<bool(LogStream stream, std::string_view bytes)>;

// Splits the engine's multiplexed stream (an 8-byte header per frame: stream, three zero bytes,
// a big-endian length) into frames, however the bytes are cut on the way.
class LogDemux {
public:
    explicit LogDemux(LogSink sink) : sink_(std::move(sink)) {}
    // False once the sink asked to stop.
    bool feed(std::string_view bytes);

private:
    LogSink sink_;
    unsigned char header_[8]{};
    std::size_t header_have_ = 0;
    std::uint32_t remaining_ = 0;
    LogStream stream_ = LogStream::Other;
    std::string frame_;
};

class EngineClient {
public:
    explicit EngineClient(std::filesystem::path socket, std::chrono::milliseconds limit = ENGINE_REQUEST_LIMIT)
        : socket_(std::move(socket)), limit_(limit) {}

    // The daemon's socket from DOCKER_HOST ("unix://" addresses only; any other address means the
    // standard socket) or the standard one, which must exist. No request is sent.
    static std::expected<EngineClient, std::string> local();

    const std::filesystem::path& socket() const { return socket_; }

    // `target` is the path and query after the version, e.g. "/containers/create?name=x". A body
    // is sent as JSON. `limit` replaces the client's limit for this request; none means no limit.
    boost::asio::awaitable<EngineResult<EngineAnswer>> request(std::string method, std::string target,
                                                               std::optional<std::string> json_body = std::nullopt);
    boost::asio::awaitable<EngineResult<EngineAnswer>> request_within(std::string method, std::string target,
                                                                      std::optional<std::string> json_body,
                                                                      std::optional<std::chrono::milliseconds> limit);

    // GET of a log target; the output goes to the sink as it arrives (a TTY container's raw
    // stream counts as standard output). An error answer fails with its message. `limit` replaces
    // the client's limit (a followed log lasts as long as its program); none means no limit.
    boost::asio::awaitable<EngineResult<void>> stream_logs(std::string target, LogSink sink);
    boost::asio::awaitable<EngineResult<void>> stream_logs_within(std::string target, LogSink sink,
                                                                  std::optional<std::chrono::milliseconds> limit);

    // A request with a body of its own type (a build context is "application/x-tar") whose
    // answer is read as it arrives: the status, then each piece of the body to `sink` (false stops
    // reading). No time limit: a build takes as long as it takes.
    boost::asio::awaitable<EngineResult<unsigned>> stream_request(std::string method, std::string target, std::string body,
                                                                  std::string content_type,
                                                                  std::function<bool(std::string_view)> sink);

    // Runs `argv` in a running container (no terminal, no input) within the client's limit: the
    // output goes to the sink as it arrives; the result is the program's exit status (none when
    // the engine gives none).
    boost::asio::awaitable<EngineResult<std::optional<std::int64_t>>> exec(std::string container, std::vector<std::string> argv,
                                                                           LogSink sink);

private:
    std::filesystem::path socket_;
    std::chrono::milliseconds limit_;
};

// The engine's own message of an error answer ("message" of its JSON body) with the status, or
// the status alone.
std::string describe_answer(const EngineAnswer& answer);

}  // namespace vellomar::container
