/*
 * Plays the other end of a federation link: an HTTPS server on loopback, run by coroutines, that
 * answers from a scripted list and records what it was sent. The accept coroutine starts one
 * exchange per connection, and each exchange handles a single request and then closes. The test's
 * thread and the coroutines meet in a shared State, whose mutex guards the script and the records.
 */
#include "fakes/federation_peer.hpp"

#include "core/runtime.hpp"
#include "support/self_signed.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <nlohmann/json.hpp>

#include <array>
#include <cctype>
#include <mutex>

namespace vellomar::test {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// The coroutines hold it by shared_ptr, so it lasts as long as any of them. The TLS context,
// certificate and port are set before the accept coroutine starts and are not changed later.
struct FederationPeer::State {
    asio::ssl::context tls{asio::ssl::context::tls_server};
    std::string ca;
    std::uint16_t port = 0;
    std::mutex mu;
    std::vector<Reply> replies;
    std::size_t next = 0;
    std::vector<Seen> seen;
};

namespace {

using PeerState = FederationPeer::State;

// Replies are used in order and the last one repeats: with three scripted, the fifth request gets
// the third. With none, a default Reply is used.
FederationPeer::Reply next_reply(PeerState& st, const std::string& body) {
    std::lock_guard lock(st.mu);
    FederationPeer::Reply r = st.replies.empty() ? FederationPeer::Reply{} : st.replies[std::min(st.next, st.replies.size() - 1)];
    ++st.next;
    // A success without a body is filled in with an acknowledgement that counts the request's
    // updates; two give applied 2 and received 2. r is a copy, so the script itself stays as it
    // was.
    if (r.body.empty() && r.status >= 200 && r.status < 300) {
        // Parsing without exceptions: invalid JSON yields a value that is no object, and the count
        // is 0.
        auto doc = nlohmann::json::parse(body, nullptr, false);
        const auto n = doc.is_object() && doc.contains("updates") && doc["updates"].is_array() ? doc["updates"].size() : 0;
        r.body = nlohmann::json{{"applied", n}, {"received", n}}.dump();
    }
    return r;
}

// The parameters are taken by value so that the coroutine's frame owns them while it is suspended.
asio::awaitable<void> peer_exchange(tcp::socket socket, std::shared_ptr<PeerState> st) {
    try {
        asio::ssl::stream<tcp::socket> stream(std::move(socket), st->tls);
        co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
        http::request_parser<http::string_body> parser;
        // Raises Beast's default limit for request bodies, which is 1 MiB; a body above 64 MiB
        // ends the exchange without an answer.
        parser.body_limit(64 * 1024 * 1024);
        std::string pending;
        std::array<char, 16384> chunk;
        while (!parser.is_done()) {
            auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
            // A client that leaves before its request is complete is not recorded.
            if (ec) co_return;
            pending.append(chunk.data(), n);
            boost::system::error_code perr;
            // put stops after the header by default, so it is called again for body bytes that
            // have already arrived. need_more means the rest has to wait for the next read.
            while (!pending.empty() && !parser.is_done()) {
                pending.erase(0, parser.put(asio::buffer(pending), perr));
                if (perr == http::error::need_more) break;
                if (perr) co_return;
            }
        }
        auto& req = parser.get();
        FederationPeer::Seen seen{std::string(req.target()), {}, req.body()};
        for (const auto& f : req) {
            std::string name(f.name_string());
            // Lowered so that tests can look a header up by one spelling; a repeated name keeps
            // its last value.
            for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            seen.headers[name] = std::string(f.value());
        }
        // Called outside the block below, because it takes the same mutex, which is not recursive.
        // The request is recorded before the answer is written, so a client that has its answer
        // finds it in seen().
        const auto reply = next_reply(*st, seen.body);
        {
            std::lock_guard lock(st->mu);
            st->seen.push_back(std::move(seen));
        }
        // Kept in a local because async_write only refers to the bytes and the coroutine is
        // suspended meanwhile.
        const std::string wire = "HTTP/1.1 " + std::to_string(reply.status) + " Peer\r\nContent-Type: application/json\r\nContent-Length: " +
                                 std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" + reply.body;
        co_await asio::async_write(stream, asio::buffer(wire), asio::use_awaitable);
        boost::system::error_code ignored;
        (void)stream.shutdown(ignored);
    } catch (const std::exception&) {
        // The client went away; the test looks at what was recorded.
    }
}

asio::awaitable<void> peer_accept(tcp::acceptor acceptor, std::shared_ptr<PeerState> st) {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        // Detached, so a slow exchange does not keep the next client from being accepted.
        asio::co_spawn(acceptor.get_executor(), peer_exchange(std::move(socket), st), asio::detached);
    }
}

}  // namespace

FederationPeer::FederationPeer() : state_(std::make_shared<State>()), rt_(std::make_unique<core::Runtime>(1)) {
    // The name has to match the host in url(), or a client that checks it would refuse the
    // connection.
    auto cert = make_self_signed("localhost");
    state_->ca = cert.cert_pem;
    state_->tls.use_certificate_chain(asio::buffer(cert.cert_pem));
    state_->tls.use_private_key(asio::buffer(cert.key_pem), asio::ssl::context::pem);
    tcp::acceptor acceptor(rt_->io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // Read before the acceptor is moved into the coroutine. It is listening by now, so clients can
    // connect once the constructor returns.
    state_->port = acceptor.local_endpoint().port();
    asio::co_spawn(rt_->io(), peer_accept(std::move(acceptor), state_), asio::detached);
}

FederationPeer::~FederationPeer() = default;

// Starts again at the first reply; requests already recorded are kept.
void FederationPeer::script(std::vector<Reply> replies) {
    std::lock_guard lock(state_->mu);
    state_->replies = std::move(replies);
    state_->next = 0;
}

std::string FederationPeer::url() const { return "https://localhost:" + std::to_string(state_->port); }
const std::string& FederationPeer::ca_pem() const { return state_->ca; }

// Returns a copy made under the lock, so later requests do not change it.
std::vector<FederationPeer::Seen> FederationPeer::seen() const {
    std::lock_guard lock(state_->mu);
    return state_->seen;
}

}  // namespace vellomar::test
