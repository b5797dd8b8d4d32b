#include "container/model_relay.hpp"

#include "container/one_shot.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "net/base_address.hpp"
#include "net/http_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <thread>

#include <unistd.h>

namespace vellomar::container {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

using Local = asio::local::stream_protocol;
using RelayStream = beast::basic_stream<Local, asio::any_io_executor, beast::unlimited_rate_policy>;

constexpr std::string_view RELAY_TARGET = "vellomar_container::model_relay";
constexpr std::size_t REQUEST_HEADER_LIMIT = 64 * 1024;
// The most one read of the parser takes from the socket (Beast's read size for a flat buffer).
constexpr std::size_t READ_SIZE = 64 * 1024;
constexpr auto CONNECT_LIMIT = std::chrono::seconds(10);
constexpr auto relay_awaitable = asio::as_tuple(asio::use_awaitable);

// Headers of one hop, which this relay sets itself.
bool hop_by_hop(std::string_view name) {
    for (std::string_view hop : {"host", "connection", "keep-alive", "proxy-connection", "proxy-authorization", "proxy-authenticate", "te",
                                 "trailer", "transfer-encoding", "upgrade", "content-length"})
        if (core::utf8::iequals_ascii(name, hop)) return true;
    return false;
}

// The credentials a request arrives with: the relay's key goes in their place.
bool credential(std::string_view name) {
    return core::utf8::iequals_ascii(name, "x-api-key") || core::utf8::iequals_ascii(name, "authorization");
}

// The program reports an answer like this at once instead of retrying for minutes.
std::string refusal(int status, std::string_view reason, std::string_view message) {
    const auto body = nlohmann::json{{"type", "error"}, {"error", {{"type", "api_error"}, {"message", message}}}}.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace);
    return fmt::format("HTTP/1.1 {} {}\r\ncontent-type: application/json\r\nx-should-retry: false\r\nconnection: close\r\n"
                       "content-length: {}\r\n\r\n{}",
                       status, reason, body.size(), body);
}

// The requests `claude` makes of the Messages API, the only ones the run's key is put on: the
// turn and its token count, by POST, each with its query string. The path is compared as it was
// sent, so a dot segment or an encoded byte names no other path here and none upstream either.
bool messages_request(std::string_view method, std::string_view target) {
    if (method != "POST") return false;
    const auto query = target.find('?');
    const auto path = target.substr(0, query);
    if (path != "/v1/messages" && path != "/v1/messages/count_tokens") return false;
    if (query == std::string_view::npos) return true;
    // A query's own characters only: nothing that ends it into a fragment or escapes the line.
    const auto allowed = [](unsigned char c) {
        return std::isalnum(c) || std::string_view("-._~!$&'()*+,;=:@/?%").find(static_cast<char>(c)) != std::string_view::npos;
    };
    return std::ranges::all_of(target.substr(query + 1), allowed);
}

}  // namespace

struct ModelRelay::State {
    std::filesystem::path socket;
    std::string base;
    std::string key;
    std::chrono::milliseconds limit{0};
    std::chrono::milliseconds read_limit{0};
    RateLimitSeen on_rate_limited;
    net::HttpClient client;
    std::atomic<std::size_t> exchanges{0};
    // Request bytes the connections hold; changed on the relay's thread only.
    std::atomic<std::size_t> buffered{0};
    // Connections being served; touched on the relay's thread only.
    std::size_t open = 0;
    std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>(1);
    std::unique_ptr<Local::acceptor> acceptor;
    std::thread thread;
};

namespace {

// Writes on the connection's socket while the answer streams in: the relay's one thread waits on
// the program reading, which it does for every connection it has open.
bool write_now(Local::socket& socket, std::string_view bytes) {
    boost::system::error_code ec;
    asio::write(socket, asio::buffer(bytes.data(), bytes.size()), ec);
    return !ec;
}

// Takes a connection off the open count (it went on when accepted) as it ends: declared after
// the stream, so the count is down before the program sees the close.
class OpenConnection {
public:
    explicit OpenConnection(std::size_t& open) : open_(open) {}
    OpenConnection(const OpenConnection&) = delete;
    OpenConnection& operator=(const OpenConnection&) = delete;
    ~OpenConnection() { --open_; }

private:
    std::size_t& open_;
};

// The request bytes one connection holds, given back to the run's budget when it ends: declared
// before the request it counts, so the bytes are freed first.
class BufferCharge {
public:
    explicit BufferCharge(std::atomic<std::size_t>& buffered) : buffered_(buffered) {}
    BufferCharge(const BufferCharge&) = delete;
    BufferCharge& operator=(const BufferCharge&) = delete;
    ~BufferCharge() { buffered_ -= held_; }

    bool fits(std::size_t bytes) const { return bytes <= MODEL_RELAY_BUFFER_BUDGET - std::min(buffered_.load(), MODEL_RELAY_BUFFER_BUDGET); }
    void take(std::size_t bytes) {
        buffered_ += bytes;
        held_ += bytes;
    }

private:
    std::atomic<std::size_t>& buffered_;
    std::size_t held_ = 0;
};

enum class Arrival { Whole, Gone, TooLarge, OverBudget, TooSlow };

using RequestParser = http::request_parser<http::string_body>;

// Reads one request within the body limit and the run's budget. A declared length is counted
// before the parser sets that much aside; a chunked body is given its room (doubling, up to the
// limit) before the parser needs it, so the parser never grows it uncounted.
asio::awaitable<Arrival> read_request(RelayStream& stream, beast::flat_buffer& buffer, RequestParser& parser, BufferCharge& charge) {
    const auto arrival_of = [](const boost::system::error_code& ec) {
        if (ec == beast::error::timeout) return Arrival::TooSlow;
        if (ec == http::error::body_limit) return Arrival::TooLarge;
        return Arrival::Gone;
    };
    if (auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, relay_awaitable); ec) co_return arrival_of(ec);
    const auto declared = parser.content_length();
    if (declared) {
        if (*declared > MODEL_REQUEST_BODY_LIMIT) co_return Arrival::TooLarge;
        if (!charge.fits(*declared)) co_return Arrival::OverBudget;
        charge.take(*declared);
    }
    while (!parser.is_done()) {
        if (!declared) {
            auto& body = parser.get().body();
            const std::size_t need = std::min(body.size() + buffer.size() + READ_SIZE, MODEL_REQUEST_BODY_LIMIT);
            if (const auto had = body.capacity(); need > had) {
                const std::size_t want = std::min(std::bit_ceil(std::max(need, 2 * had)), MODEL_REQUEST_BODY_LIMIT);
                if (!charge.fits(want - had)) co_return Arrival::OverBudget;
                body.reserve(want);
                charge.take(body.capacity() - had);
            }
        }
        if (auto [ec, n] = co_await http::async_read_some(stream, buffer, parser, relay_awaitable); ec) co_return arrival_of(ec);
    }
    co_return Arrival::Whole;
}

asio::awaitable<void> serve_one(std::shared_ptr<ModelRelay::State> state, Local::socket socket) {
    RelayStream stream(std::move(socket));
    const OpenConnection counted(state->open);
    BufferCharge charge(state->buffered);
    beast::flat_buffer buffer;
    RequestParser parser;
    parser.header_limit(REQUEST_HEADER_LIMIT);
    parser.body_limit(MODEL_REQUEST_BODY_LIMIT);
    stream.expires_after(std::min(state->limit, state->read_limit));
    const auto arrival = co_await read_request(stream, buffer, parser, charge);
    stream.expires_never();
    Local::socket& out = stream.socket();
    if (arrival == Arrival::Gone) co_return;
    ++state->exchanges;
    switch (arrival) {
        case Arrival::TooLarge:
            (void)write_now(out, refusal(413, "Payload Too Large",
                                         fmt::format("the sandbox's model endpoint takes request bodies of at most {} bytes", MODEL_REQUEST_BODY_LIMIT)));
            co_return;
        case Arrival::OverBudget:
            (void)write_now(out, refusal(503, "Service Unavailable",
                                         fmt::format("the sandbox's model endpoint holds at most {} bytes of requests at once", MODEL_RELAY_BUFFER_BUDGET)));
            co_return;
        case Arrival::TooSlow:
            // The stream's deadline has closed the connection already: the sender hears it so.
            log::emit(log::Level::Warn, RELAY_TARGET, "A sandbox's model request did not arrive in time; its connection is closed",
                      {{"limit_ms", std::to_string(std::min(state->limit, state->read_limit).count())}});
            co_return;
        case Arrival::Gone:
        case Arrival::Whole: break;
    }
    auto& req = parser.get();
    const std::string target(req.target());
    // Only a path of the model's address: never another host, whatever the request names.
    if (!target.starts_with('/') || target.starts_with("//")) {
        (void)write_now(out, refusal(400, "Bad Request", "the sandbox's model endpoint takes paths only"));
        co_return;
    }
    if (!messages_request(req.method_string(), target)) {
        log::emit(log::Level::Warn, RELAY_TARGET, "A sandbox's request outside the Messages API was refused",
                  {{"method", core::utf8::debug_quoted(req.method_string().substr(0, 32))}, {"target", core::utf8::debug_quoted(std::string_view(target).substr(0, 256))}});
        (void)write_now(out, refusal(403, "Forbidden", "the sandbox's model endpoint takes only POST /v1/messages and /v1/messages/count_tokens"));
        co_return;
    }
    net::ClientRequest forward(std::string(req.method_string()), state->base + target);
    for (const auto& field : req)
        if (!hop_by_hop(field.name_string()) && !credential(field.name_string()))
            forward.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    forward.headers.emplace_back("x-api-key", state->key);
    // Moved, not copied: the request is held once, as the budget counts it.
    forward.body = std::move(req.body());
    forward.connect_timeout = CONNECT_LIMIT;
    forward.timeout = state->limit;
    bool head_sent = false, written = true;
    net::StreamHandlers handlers;
    handlers.on_head = [&](const net::StreamHead& head) {
        // The run's caller ends it here rather than wait out the program's own retries.
        if (head.status == 429 && state->on_rate_limited) {
            const auto after = head.header("retry-after");
            state->on_rate_limited(after ? retry_after_seconds(*after) : std::nullopt);
        }
        std::string text = fmt::format("HTTP/1.1 {} {}\r\n", head.status, http::obsolete_reason(static_cast<http::status>(head.status)));
        for (const auto& [name, value] : head.headers)
            if (!hop_by_hop(name)) text += fmt::format("{}: {}\r\n", name, value);
        text += "transfer-encoding: chunked\r\nconnection: close\r\n\r\n";
        head_sent = true;
        return written = write_now(out, text);
    };
    handlers.on_chunk = [&](std::string_view chunk) {
        if (chunk.empty()) return true;
        return written = write_now(out, fmt::format("{:x}\r\n", chunk.size())) && write_now(out, chunk) && write_now(out, "\r\n");
    };
    auto ended = co_await state->client.stream(std::move(forward), std::move(handlers));
    if (!ended) {
        if (head_sent) co_return;  // cut mid-answer: closing tells the program so
        const auto cause = ended.error().to_string();
        log::emit(log::Level::Warn, RELAY_TARGET, fmt::format("The sandbox's model request failed: {}", cause), {{"base", state->base}});
        (void)write_now(out, refusal(502, "Bad Gateway", fmt::format("the gateway could not reach the model at {}: {}", state->base, cause)));
        co_return;
    }
    if (written && ended->body_complete) (void)write_now(out, "0\r\n\r\n");
}

asio::awaitable<void> accept_loop(std::shared_ptr<ModelRelay::State> state) {
    for (;;) {
        auto [ec, socket] = co_await state->acceptor->async_accept(relay_awaitable);
        if (ec == asio::error::operation_aborted || !state->acceptor->is_open()) co_return;
        if (ec) continue;
        if (state->open >= MODEL_RELAY_CONNECTIONS) {
            ++state->exchanges;
            (void)write_now(socket, refusal(503, "Service Unavailable",
                                            fmt::format("the sandbox's model endpoint holds at most {} connections open", MODEL_RELAY_CONNECTIONS)));
            continue;
        }
        // Counted here: the coroutine starts later, perhaps after the next accept.
        ++state->open;
        asio::co_spawn(*state->io, serve_one(state, std::move(socket)), asio::detached);
    }
}

}  // namespace

std::expected<std::string, std::string> model_base_address() { return net::env_base("ANTHROPIC_BASE_URL", VENDOR_MODEL_BASE); }

std::optional<std::chrono::milliseconds> retry_after_seconds(std::string_view value) {
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    std::uint32_t seconds = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    if (ec != std::errc() || end != value.data() + value.size() || value.empty()) return std::nullopt;
    return std::chrono::seconds(seconds);
}

std::expected<std::unique_ptr<ModelRelay>, std::string> ModelRelay::start(std::filesystem::path socket, std::string base, std::string key,
                                                                         std::chrono::milliseconds limit,
                                                                         std::chrono::milliseconds read_limit, RateLimitSeen on_rate_limited) {
    auto state = std::make_shared<State>();
    state->on_rate_limited = std::move(on_rate_limited);
    state->socket = std::move(socket);
    state->base = std::move(base);
    state->key = std::move(key);
    state->limit = limit;
    state->read_limit = read_limit;
    try {
        state->acceptor = std::make_unique<Local::acceptor>(*state->io, Local::endpoint(state->socket.string()));
    } catch (const boost::system::system_error& e) {
        return std::unexpected(fmt::format("{}: {}", state->socket.string(), e.code().message()));
    }
    if (!hand_socket_to_image_user(state->socket)) {
        const std::string cause = std::strerror(errno);
        ::unlink(state->socket.c_str());
        return std::unexpected(fmt::format("{}: {}", state->socket.string(), cause));
    }
    asio::co_spawn(*state->io, accept_loop(state), asio::detached);
    state->thread = std::thread([io = state->io.get()] { io->run(); });
    return std::unique_ptr<ModelRelay>(new ModelRelay(std::move(state)));
}

ModelRelay::~ModelRelay() {
    state_->io->stop();
    if (state_->thread.joinable()) state_->thread.join();
    // The coroutines still waiting hold the state; their frames go with the event loop.
    auto io = std::move(state_->io);
    state_->acceptor.reset();
    io.reset();
    ::unlink(state_->socket.c_str());
}

std::size_t ModelRelay::exchanges() const { return state_->exchanges.load(); }

std::size_t ModelRelay::buffered() const { return state_->buffered.load(); }

}  // namespace vellomar::container
