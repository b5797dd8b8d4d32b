#include "container/engine_client.hpp"
#include "container/engine_paths.hpp"

#include "core/docker_probe.hpp"
#include "core/utf8.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <cstring>

namespace vellomar::container {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

using Local = asio::local::stream_protocol;
using EngineStream = beast::basic_stream<Local, asio::any_io_executor, beast::unlimited_rate_policy>;

constexpr std::string_view STANDARD_SOCKET = "/var/run/docker.sock";
// Answers other than log streams are small JSON documents; an engine that sends more is broken.
constexpr std::size_t ANSWER_LIMIT = 16 * 1024 * 1024;
// What an error answer of a log request keeps of its body.
constexpr std::size_t ERROR_BODY_LIMIT = 64 * 1024;
constexpr std::size_t DESCRIBE_BODY_BYTES = 300;

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// The stream reports its expiry as a time-out, or, when the timer's cancellation meets an
// operation between its steps, as an aborted operation; past the deadline both are time-outs.
EngineFailure failure(std::string_view step, const boost::system::error_code& ec, const std::filesystem::path& socket,
                      const Deadline& deadline = std::nullopt) {
    if (ec == beast::error::timeout || (deadline && std::chrono::steady_clock::now() >= *deadline))
        return EngineFailure{fmt::format("no answer from {} within the time limit ({})", socket.string(), step), true};
    return EngineFailure{fmt::format("{} {}: {}", step, socket.string(), ec.message()), false};
}

// Connects and sends one request; the stream's deadline covers everything after it.
asio::awaitable<EngineResult<void>> send_request(EngineStream& stream, const std::filesystem::path& socket, std::string_view method,
                                                 const std::string& target, const std::optional<std::string>& json_body,
                                                 const Deadline& deadline, std::string_view content_type = "application/json") {
    if (deadline) stream.expires_at(*deadline);
    else stream.expires_never();
    const auto verb = http::string_to_verb(method);
    if (verb == http::verb::unknown) co_return std::unexpected(EngineFailure{fmt::format("unknown method {}", method), false});
    auto [cec] = co_await stream.async_connect(Local::endpoint(socket.string()), tuple_awaitable);
    if (cec) co_return std::unexpected(failure("cannot connect to", cec, socket, deadline));

    http::request<http::string_body> req{verb, std::string(ENGINE_API_VERSION) + target, 11};
    req.set(http::field::host, "docker");
    req.set(http::field::connection, "close");
    if (json_body) {
        req.set(http::field::content_type, content_type);
        req.body() = *json_body;
    }
    req.prepare_payload();
    auto [wec, written] = co_await http::async_write(stream, req, tuple_awaitable);
    (void)written;
    if (wec) co_return std::unexpected(failure("cannot send to", wec, socket, deadline));
    co_return EngineResult<void>{};
}

using PieceParser = http::response_parser<http::buffer_body>;

// Reads the rest of the body piece by piece, each as it arrives (a followed log, a build's
// progress); `each` gets every piece that is not empty and returns false to stop. The error of
// the read that failed, if one did.
asio::awaitable<boost::system::error_code> read_pieces(EngineStream& stream, beast::flat_buffer& buffer, PieceParser& parser,
                                                       const std::function<bool(std::string_view)>& each) {
    char chunk[64 * 1024];
    while (!parser.is_done()) {
        parser.get().body().data = chunk;
        parser.get().body().size = sizeof chunk;
        // Some: a whole read would wait for the piece's buffer to fill or the answer to end.
        auto [ec, n] = co_await http::async_read_some(stream, buffer, parser, tuple_awaitable);
        (void)n;
        if (ec == http::error::need_buffer) ec = {};
        if (ec) co_return ec;
        const std::string_view got(chunk, sizeof chunk - parser.get().body().size);
        if (!got.empty() && !each(got)) break;
    }
    co_return boost::system::error_code{};
}

// Sends the request and reads the head of an answer whose body is then read piece by piece
// (read_pieces): its status.
asio::awaitable<EngineResult<unsigned>> open_streamed_answer(EngineStream& stream, const std::filesystem::path& socket,
                                                             std::string_view method, const std::string& target,
                                                             const std::optional<std::string>& body, const Deadline& deadline,
                                                             std::string_view content_type, beast::flat_buffer& buffer,
                                                             PieceParser& parser) {
    auto sent = co_await send_request(stream, socket, method, target, body, deadline, content_type);
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    parser.body_limit(boost::none);
    auto [hec, head] = co_await http::async_read_header(stream, buffer, parser, tuple_awaitable);
    (void)head;
    if (hec) co_return std::unexpected(failure("no answer from", hec, socket, deadline));
    co_return parser.get().result_int();
}

}  // namespace

bool LogDemux::feed(std::string_view bytes) {
    while (!bytes.empty()) {
        if (remaining_ == 0) {
            const auto take = std::min(bytes.size(), sizeof header_ - header_have_);
            std::memcpy(header_ + header_have_, bytes.data(), take);
            header_have_ += take;
            bytes.remove_prefix(take);
            if (header_have_ < sizeof header_) return true;
            header_have_ = 0;
            stream_ = header_[0] <= 2 ? static_cast<LogStream>(header_[0]) : LogStream::Other;
            remaining_ = (std::uint32_t{header_[4]} << 24) | (std::uint32_t{header_[5]} << 16) | (std::uint32_t{header_[6]} << 8) |
                         std::uint32_t{header_[7]};
            frame_.clear();
            continue;
        }
        // A frame goes to the sink whole, so each is decoded on its own as the engine cut it.
        const auto take = std::min<std::size_t>(bytes.size(), remaining_);
        frame_.append(bytes.substr(0, take));
        bytes.remove_prefix(take);
        remaining_ -= static_cast<std::uint32_t>(take);
        if (remaining_ == 0 && !sink_(stream_, frame_)) return false;
    }
    return true;
}

std::expected<EngineClient, std::string> EngineClient::local() {
    core::DockerEndpoint endpoint{std::filesystem::path(STANDARD_SOCKET)};
    const char* host = std::getenv("DOCKER_HOST");
    if (host && std::string_view(host).starts_with("unix://")) {
        auto chosen = core::docker_connect_with_local_defaults();
        if (!chosen) return std::unexpected(std::move(chosen.error()));
        endpoint = std::move(*chosen);
    }
    std::error_code ec;
    if (!std::filesystem::exists(endpoint.socket, ec))
        return std::unexpected(fmt::format("no socket at {}", endpoint.socket.string()));
    return EngineClient(std::move(endpoint.socket));
}

asio::awaitable<EngineResult<EngineAnswer>> EngineClient::request(std::string method, std::string target,
                                                                  std::optional<std::string> json_body) {
    co_return co_await request_within(std::move(method), std::move(target), std::move(json_body), limit_);
}

asio::awaitable<EngineResult<EngineAnswer>> EngineClient::request_within(std::string method, std::string target,
                                                                         std::optional<std::string> json_body,
                                                                         std::optional<std::chrono::milliseconds> limit) {
    // On a strand of its own: the stream's timer closes the socket while an operation may run.
    EngineStream stream(asio::make_strand(co_await asio::this_coro::executor));
    const Deadline deadline = limit ? Deadline(std::chrono::steady_clock::now() + *limit) : std::nullopt;
    auto sent = co_await send_request(stream, socket_, method, target, json_body, deadline);
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(ANSWER_LIMIT);
    auto [rec, read] = co_await http::async_read(stream, buffer, parser, tuple_awaitable);
    (void)read;
    if (rec) co_return std::unexpected(failure("no answer from", rec, socket_, deadline));
    auto& res = parser.get();
    co_return EngineAnswer{res.result_int(), std::move(res.body())};
}

asio::awaitable<EngineResult<void>> EngineClient::stream_logs(std::string target, LogSink sink) {
    co_return co_await stream_logs_within(std::move(target), std::move(sink), limit_);
}

asio::awaitable<EngineResult<void>> EngineClient::stream_logs_within(std::string target, LogSink sink,
                                                                     std::optional<std::chrono::milliseconds> limit) {
    // On a strand of its own: the stream's timer closes the socket while an operation may run.
    EngineStream stream(asio::make_strand(co_await asio::this_coro::executor));
    const Deadline deadline = limit ? Deadline(std::chrono::steady_clock::now() + *limit) : std::nullopt;
    beast::flat_buffer buffer;
    PieceParser parser;
    auto opened = co_await open_streamed_answer(stream, socket_, "GET", target, std::nullopt, deadline, "application/json", buffer, parser);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    const unsigned status = *opened;
    const bool ok = status >= 200 && status < 300;
    const bool raw = parser.get()[http::field::content_type] == "application/vnd.docker.raw-stream";
    LogDemux demux(sink);
    std::string error_body;
    auto each = [&](std::string_view got) {
        if (!ok) {
            error_body.append(got.substr(0, std::min(got.size(), ERROR_BODY_LIMIT - std::min(error_body.size(), ERROR_BODY_LIMIT))));
            return true;
        }
        return raw ? sink(LogStream::Stdout, got) : demux.feed(got);
    };
    if (auto ec = co_await read_pieces(stream, buffer, parser, each))
        co_return std::unexpected(failure("log stream from", ec, socket_, deadline));
    if (!ok) co_return std::unexpected(EngineFailure{describe_answer(EngineAnswer{status, std::move(error_body)}), false});
    co_return EngineResult<void>{};
}

asio::awaitable<EngineResult<unsigned>> EngineClient::stream_request(std::string method, std::string target, std::string body,
                                                                     std::string content_type, std::function<bool(std::string_view)> sink) {
    EngineStream stream(asio::make_strand(co_await asio::this_coro::executor));
    beast::flat_buffer buffer;
    PieceParser parser;
    auto opened = co_await open_streamed_answer(stream, socket_, method, target, std::optional<std::string>(std::move(body)), std::nullopt,
                                                content_type, buffer, parser);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    const unsigned status = *opened;
    if (auto ec = co_await read_pieces(stream, buffer, parser, sink)) co_return std::unexpected(failure("answer from", ec, socket_));
    co_return status;
}

asio::awaitable<EngineResult<std::optional<std::int64_t>>> EngineClient::exec(std::string container, std::vector<std::string> argv,
                                                                             LogSink sink) {
    const auto create = nlohmann::json{{"AttachStdin", false}, {"AttachStdout", true}, {"AttachStderr", true}, {"Tty", false}, {"Cmd", argv}};
    auto made = co_await request("POST", fmt::format("/containers/{}/exec", path_segment(container)),
                                 create.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    if (!made) co_return std::unexpected(std::move(made.error()));
    if (!made->ok()) co_return std::unexpected(EngineFailure{describe_answer(*made), false});
    const auto parsed = nlohmann::json::parse(made->body, nullptr, false);
    const auto id_at = parsed.is_object() ? parsed.find("Id") : parsed.end();
    if (!parsed.is_object() || id_at == parsed.end() || !id_at->is_string())
        co_return std::unexpected(EngineFailure{"the engine's answer names no exec instance", false});
    const auto id = path_segment(id_at->get<std::string>());

    EngineStream stream(asio::make_strand(co_await asio::this_coro::executor));
    const Deadline deadline = std::chrono::steady_clock::now() + limit_;
    beast::flat_buffer buffer;
    PieceParser parser;
    auto opened = co_await open_streamed_answer(stream, socket_, "POST", fmt::format("/exec/{}/start", id),
                                                std::optional<std::string>(R"({"Detach":false,"Tty":false})"), deadline, "application/json",
                                                buffer, parser);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    const bool ok = *opened >= 200 && *opened < 300;
    LogDemux demux(sink);
    std::string error_body;
    auto each = [&](std::string_view got) {
        if (!ok) {
            if (error_body.size() < ERROR_BODY_LIMIT) error_body.append(got.substr(0, ERROR_BODY_LIMIT - error_body.size()));
            return true;
        }
        return demux.feed(got);
    };
    if (auto ec = co_await read_pieces(stream, buffer, parser, each)) co_return std::unexpected(failure("exec stream from", ec, socket_, deadline));
    if (!ok) co_return std::unexpected(EngineFailure{describe_answer(EngineAnswer{*opened, std::move(error_body)}), false});

    auto inspected = co_await request("GET", fmt::format("/exec/{}/json", id));
    if (!inspected) co_return std::unexpected(std::move(inspected.error()));
    if (!inspected->ok()) co_return std::unexpected(EngineFailure{describe_answer(*inspected), false});
    const auto state = nlohmann::json::parse(inspected->body, nullptr, false);
    const auto code = state.is_object() ? state.find("ExitCode") : state.end();
    if (!state.is_object() || code == state.end() || !code->is_number_integer()) co_return std::optional<std::int64_t>{};
    co_return std::optional<std::int64_t>(code->get<std::int64_t>());
}

std::string describe_answer(const EngineAnswer& answer) {
    auto parsed = nlohmann::json::parse(answer.body, nullptr, false);
    if (parsed.is_object()) {
        const auto it = parsed.find("message");
        if (it != parsed.end() && it->is_string()) return fmt::format("{} (HTTP {})", it->get<std::string>(), answer.status);
    }
    const auto text = core::utf8::trim(core::truncate_bytes(answer.body, DESCRIBE_BODY_BYTES));
    if (text.empty()) return fmt::format("HTTP {}", answer.status);
    return fmt::format("{} (HTTP {})", core::utf8_lossy(text), answer.status);
}

}  // namespace vellomar::container

namespace vellomar::container {

std::string path_segment(std::string_view id) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(id.size());
    for (const char c : id) {
        const auto u = static_cast<unsigned char>(c);
        if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '-' || u == '_' || u == '.' || u == '~') {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(HEX[u >> 4]);
            out.push_back(HEX[u & 15]);
        }
    }
    return out;
}

void CappedText::append(std::string_view bytes) {
    if (truncated_) return;
    auto decoded = core::utf8_lossy(bytes);
    if (text_.size() + decoded.size() <= cap_) {
        text_ += decoded;
        return;
    }
    text_ += core::truncate_bytes(decoded, cap_ - text_.size());
    truncated_ = true;
}

std::string CappedText::take() {
    std::string out = std::move(text_);
    if (truncated_) out += TRUNCATION_NOTE;
    text_.clear();
    truncated_ = false;
    return out;
}

}  // namespace vellomar::container
