/*
 * Runs a small HTTP/1.1 server on plain threads: one thread accepts, and each connection gets its
 * own thread that reads a request, records it, picks an answer and writes it, until either side
 * ends the connection. The scripting methods edit tables in a shared State whose mutex guards the
 * rules, the fallback, the recorded requests and the connection list, so a test may change answers
 * while connections are open. The constructors return with the socket already listening, so a
 * client can connect at once. Destruction stops the acceptor first and the connections after it,
 * so no new thread appears while the others are joined.
 */
#include "fakes/fake_http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace vellomar::test {

namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char above 127 can be.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// The value of `key="..."` (or key=token) inside a header value such as Content-Disposition.
std::optional<std::string> header_param(std::string_view value, std::string_view key) {
    // A hit counts only at the start or after a space or semicolon, and with '=' behind it.
    // Looking for name in `form-data; filename="a.png"; name="f"` first hits inside filename,
    // where the character before is 'e', so the search moves on and returns f.
    for (std::size_t at = 0; (at = value.find(key, at)) != std::string_view::npos; at += key.size()) {
        if (at > 0 && value[at - 1] != ' ' && value[at - 1] != ';') continue;
        auto rest = value.substr(at + key.size());
        if (!rest.starts_with('=')) continue;
        rest.remove_prefix(1);
        if (rest.starts_with('"')) {
            const auto close = rest.find('"', 1);
            // The length leaves out both quotes: for `"f"` close is 2 and one character is taken.
            // With no closing quote the rest of the value is returned.
            return std::string(rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
        }
        return std::string(rest.substr(0, rest.find(';')));
    }
    return std::nullopt;
}

// A connection's byte stream, plain or TLS.
struct Stream {
    // Neither handle is owned here: converse frees the SSL object and serve closes the descriptor.
    int fd = -1;
    SSL* ssl = nullptr;
    // Both kinds return zero or less when the stream has ended or failed, so callers need one
    // test, n <= 0.
    long read(char* buf, std::size_t n) {
        if (ssl) return SSL_read(ssl, buf, static_cast<int>(n));
        return ::recv(fd, buf, n, 0);
    }
    // send may take fewer bytes than offered, so the loop resumes at the offset until all are out.
    // On the plain path MSG_NOSIGNAL turns a vanished peer into an error return instead of a
    // signal that would end the test process.
    bool write_all(std::string_view data) {
        for (std::size_t off = 0; off < data.size();) {
            const long n = ssl ? SSL_write(ssl, data.data() + off, static_cast<int>(data.size() - off))
                               : ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return false;
            off += static_cast<std::size_t>(n);
        }
        return true;
    }
};

}  // namespace

// Without a '?' find gives npos, and substr then keeps the whole target.
std::string SeenRequest::path() const { return target.substr(0, target.find('?')); }

// Only the wanted name is lowered, because read_request stores the header names in lower case
// already.
std::optional<std::string> SeenRequest::header(std::string_view name) const {
    const auto want = lower(std::string(name));
    for (const auto& [n, v] : headers)
        if (n == want) return v;
    return std::nullopt;
}

// Walks the body from delimiter to delimiter; boundary b gives the delimiter "--b". A malformed or
// unfinished part ends the walk, and the parts found before it are still returned.
std::vector<FormField> SeenRequest::parts() const {
    const auto type = header("content-type");
    if (!type || !lower(*type).starts_with("multipart/form-data")) return {};
    const auto boundary = header_param(*type, "boundary");
    if (!boundary) return {};
    const std::string delimiter = "--" + *boundary;
    std::vector<FormField> out;
    auto at = body.find(delimiter);
    while (at != std::string::npos) {
        auto start = at + delimiter.size();
        if (body.compare(start, 2, "--") == 0) break;  // the closing delimiter
        start += 2;                                     // CRLF after the delimiter
        // The CRLF in front of a delimiter belongs to the delimiter, so it is part of the search
        // and stays out of the part's body.
        const auto next = body.find("\r\n" + delimiter, start);
        if (next == std::string::npos) break;
        const std::string_view part(body.data() + start, next - start);
        const auto head_end = part.find("\r\n\r\n");
        if (head_end == std::string_view::npos) break;
        FormField field;
        field.body = std::string(part.substr(head_end + 4));
        // The last header line ends at head_end, so pos then steps past it and the loop stops
        // before the blank line.
        for (std::size_t pos = 0; pos < head_end;) {
            auto end = part.find("\r\n", pos);
            if (end == std::string_view::npos || end > head_end) end = head_end;
            const auto line = part.substr(pos, end - pos);
            const auto colon = line.find(':');
            const auto name = lower(std::string(line.substr(0, colon)));
            auto value = colon == std::string_view::npos ? std::string_view{} : line.substr(colon + 1);
            while (value.starts_with(' ')) value.remove_prefix(1);
            if (name == "content-disposition") {
                field.name = header_param(value, "name").value_or("");
                // Stays unset when the parameter is missing, which is how a test tells a plain
                // field from a file.
                field.filename = header_param(value, "filename");
            } else if (name == "content-type") {
                field.content_type = std::string(value);
            }
            pos = end + 2;
        }
        out.push_back(std::move(field));
        // Skips the CRLF so that at stands on the delimiter itself, as the top of the loop
        // expects.
        at = next + 2;
    }
    return out;
}

// The socket, port, host, path and TLS context are set before the acceptor thread starts and only
// read afterwards, so they need no lock. The data declared after the mutex is reached from several
// threads and does.
struct FakeHttpServer::State {
    int listen_fd = -1;
    std::uint16_t port = 0;
    std::optional<std::string> tls_host;
    std::optional<std::string> unix_path;
    SSL_CTX* tls = nullptr;
    std::atomic<bool> stopping{false};
    std::atomic<std::uint64_t> accepted{0};
    std::thread acceptor;

    mutable std::mutex mu;
    FakeResponse fallback;
    // Keyed by the path without its query, as SeenRequest::path gives it.
    std::map<std::string, std::function<FakeResponse(const SeenRequest&)>> rules;
    std::vector<SeenRequest> seen;
    // fd turns to -1 once serve has closed the socket, and done tells accept_loop that the thread
    // can be joined without a long wait.
    struct Connection {
        int fd;
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    // A connection closes its own socket under the lock, so shutting the open ones down at the
    // end never touches a number the system has handed out again.
    std::vector<Connection> connections;

    // Runs after ~FakeHttpServer has joined the threads, so no connection still uses the context.
    ~State() {
        if (tls) SSL_CTX_free(tls);
    }

    // Recording comes before answering, so a client that holds its answer finds the request in
    // requests(). The rule is copied and called after the lock is released: a handler may call
    // on() or requests() without deadlock, and a slow one holds up no other connection. Handlers
    // can therefore run on several threads at once.
    FakeResponse answer(const SeenRequest& req) {
        std::function<FakeResponse(const SeenRequest&)> rule;
        {
            std::lock_guard lock(mu);
            seen.push_back(req);
            if (auto it = rules.find(req.path()); it != rules.end()) rule = it->second;
            else return fallback;
        }
        return rule(req);
    }

    // Reads one request; false when the peer is gone or sent something unreadable.
    static bool read_request(Stream& s, std::string& pending, SeenRequest& req, bool& keep_alive) {
        // pending carries bytes from call to call, since one read may bring part of a request or
        // several. What follows this request stays there and is looked at before the next read.
        char buf[16384];
        std::size_t head_end;
        while ((head_end = pending.find("\r\n\r\n")) == std::string::npos) {
            const long n = s.read(buf, sizeof buf);
            if (n <= 0) return false;
            pending.append(buf, static_cast<std::size_t>(n));
        }
        const std::string head = pending.substr(0, head_end);
        // A head with no header lines holds no CRLF; find then gives npos and min brings it back
        // to the head's size.
        const auto line_end = std::min(head.find("\r\n"), head.size());
        const auto first = head.substr(0, line_end);
        // The target lies between the first and the last space. In `POST /scripted?x=1 HTTP/1.1`
        // they are at 4 and 18, which gives 13 characters. A line with fewer than two spaces is
        // refused.
        const auto sp1 = first.find(' '), sp2 = first.rfind(' ');
        if (sp1 == std::string::npos || sp2 <= sp1) return false;
        // The caller reuses one object for the whole connection, so the headers of the request
        // before must be dropped.
        req = SeenRequest{};
        req.method = first.substr(0, sp1);
        req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
        std::size_t length = 0;
        // HTTP/1.1 connections persist unless told otherwise, so only "Connection: close" clears
        // this.
        keep_alive = true;
        for (std::size_t pos = line_end + 2; pos < head.size();) {
            auto end = head.find("\r\n", pos);
            if (end == std::string::npos) end = head.size();
            const auto h = head.substr(pos, end - pos);
            const auto colon = h.find(':');
            if (colon != std::string::npos) {
                auto name = lower(h.substr(0, colon));
                // An empty value makes this npos, which substr would throw on, hence the check on
                // the next line.
                const auto start = h.find_first_not_of(' ', colon + 1);
                auto value = start == std::string::npos ? std::string() : h.substr(start);
                if (name == "content-length") length = std::stoul(value);
                if (name == "connection" && lower(value) == "close") keep_alive = false;
                req.headers.emplace_back(std::move(name), std::move(value));
            }
            pos = end + 2;
        }
        // Head, the four bytes of the blank line, and the body. Without a Content-Length the body
        // is empty and nothing more is read.
        const auto need = head_end + 4 + length;
        while (pending.size() < need) {
            const long n = s.read(buf, sizeof buf);
            if (n <= 0) return false;
            pending.append(buf, static_cast<std::size_t>(n));
        }
        req.body = pending.substr(head_end + 4, length);
        pending.erase(0, need);
        return true;
    }

    // Body of a connection's thread. done is raised last, when the socket is closed and the entry
    // marked, because accept_loop drops the entry once it sees the flag.
    void serve(int fd, const std::shared_ptr<std::atomic<bool>>& done) {
        converse(fd);
        std::lock_guard lock(mu);
        ::close(fd);
        for (auto& c : connections)
            if (c.fd == fd && c.done == done) c.fd = -1;
        *done = true;
    }

    // Holds the conversation on one socket and leaves the descriptor open on every way out, for
    // serve to close.
    void converse(int fd) {
        Stream s{fd, nullptr};
        if (tls) {
            s.ssl = SSL_new(tls);
            SSL_set_fd(s.ssl, fd);
            if (SSL_accept(s.ssl) <= 0) {
                SSL_free(s.ssl);
                return;
            }
        }
        std::string pending;
        SeenRequest req;
        bool keep_alive = true;
        // Taken after the handshake, so a failed TLS handshake uses up no number.
        const std::uint64_t connection = ++accepted;
        while (keep_alive && !stopping && read_request(s, pending, req, keep_alive)) {
            req.connection = connection;
            const auto res = answer(req);
            // The request is already recorded here, so a test can see it although the client gets
            // nothing.
            if (res.hang_up) break;
            // The offset is clamped because substr throws past the end, while a length that is too
            // large is simply cut. Offset 4 and length 6 over "0123456789" give "456789". The view
            // points into res, which lives to the end of this round.
            const std::string_view body = res.bytes ? std::string_view(*res.bytes).substr(std::min(res.offset, res.bytes->size()), res.length)
                                                    : std::string_view(res.body);
            std::string head = "HTTP/1.1 " + std::to_string(res.status) + " Fake\r\nContent-Type: " + res.content_type +
                               (res.chunked ? "\r\nTransfer-Encoding: chunked\r\n"
                                            : "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n");
            for (const auto& [name, value] : res.headers) head += name + ": " + value + "\r\n";
            head += keep_alive && !res.close_after ? "\r\n" : "Connection: close\r\n\r\n";
            if (res.chunked) {
                if (!s.write_all(head)) break;
                // Each piece goes out as its size in hex, CRLF, the bytes, CRLF. A body of 20000
                // bytes makes two, headed 4000 and e20.
                constexpr std::size_t PIECE = 16 * 1024;
                bool sent = true;
                for (std::size_t at = 0; sent && at < body.size(); at += PIECE) {
                    const auto piece = body.substr(at, PIECE);
                    char size[32];
                    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
                    sent = s.write_all(std::string(size) + std::string(piece) + "\r\n");
                }
                // The zero-sized chunk ends the body; an empty body consists of it alone.
                if (!sent || !s.write_all("0\r\n\r\n") || !keep_alive) break;
                continue;
            }
            // With close_after 4 and ten bytes, four are sent. A value past the end sends the
            // whole body, and the connection still closes.
            const auto send = res.close_after ? std::min(*res.close_after, body.size()) : body.size();
            // One write for an answer of ordinary size: a head and a body in two small segments
            // would wait on the peer's delayed acknowledgement.
            if (send < (1u << 20)) {
                head.append(body.substr(0, send));
                if (!s.write_all(head) || res.close_after) break;
                continue;
            }
            // A large body is written from its own storage, which spares copying it behind the
            // head.
            if (!s.write_all(head)) break;
            if (!s.write_all(body.substr(0, send)) || res.close_after) break;
        }
        // Tells the client that the TLS stream is over, before serve closes the socket beneath it.
        if (s.ssl) {
            SSL_shutdown(s.ssl);
            SSL_free(s.ssl);
        }
    }

    void accept_loop() {
        while (!stopping) {
            // Blocks here between connections; the destructor's shutdown of the listening socket
            // makes it fail and so ends the thread.
            const int fd = ::accept(listen_fd, nullptr, nullptr);
            if (fd < 0) return;
            std::vector<std::thread> finished;
            {
                std::lock_guard lock(mu);
                // The server may have begun to stop while accept was returning; such a connection
                // is closed and gets no thread.
                if (stopping) {
                    ::close(fd);
                    return;
                }
                // Threads of closed connections are joined as new ones come, so a long run of
                // short connections does not pile them up.
                for (auto it = connections.begin(); it != connections.end();) {
                    if (*it->done) {
                        // Moved out so that the join happens after the lock is released, since
                        // other connections need the lock to answer and to finish.
                        finished.push_back(std::move(it->thread));
                        it = connections.erase(it);
                    } else {
                        ++it;
                    }
                }
                // Shared by the thread and its entry, so erasing the entry leaves the thread's
                // flag valid.
                auto done = std::make_shared<std::atomic<bool>>(false);
                // The lock is held until the entry is in the list. A connection that ends at once
                // waits for it in serve and so finds its entry to mark.
                connections.push_back(Connection{fd, std::thread([this, fd, done] { serve(fd, done); }), done});
            }
            for (auto& t : finished) t.join();
        }
    }

    // Chooses the socket family by unix_path, which must be set before the call. The thread starts
    // last because it reads the other fields without a lock, and a failure throws before any
    // thread runs.
    void start(const std::optional<FakeTls>& identity) {
        if (identity) {
            tls = SSL_CTX_new(TLS_server_method());
            BIO* cert_bio = BIO_new_mem_buf(identity->cert_pem.data(), static_cast<int>(identity->cert_pem.size()));
            BIO* key_bio = BIO_new_mem_buf(identity->key_pem.data(), static_cast<int>(identity->key_pem.size()));
            X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
            EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
            // The order of the tests keeps a failed parse away from the context. The context holds
            // its own references, so the local ones are freed whether or not this succeeded.
            const bool ok = cert && key && SSL_CTX_use_certificate(tls, cert) == 1 && SSL_CTX_use_PrivateKey(tls, key) == 1;
            X509_free(cert);
            EVP_PKEY_free(key);
            BIO_free(cert_bio);
            BIO_free(key_bio);
            if (!ok) throw std::runtime_error("fake HTTP server: unusable certificate or key");
            tls_host = identity->host;
        }
        if (unix_path) {
            listen_fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un local{};
            local.sun_family = AF_UNIX;
            // The >= leaves room for the terminating zero: a 108-byte sun_path takes at most 107
            // characters.
            if (unix_path->size() >= sizeof local.sun_path) throw std::runtime_error("fake HTTP server: socket path too long");
            // Copies the terminating zero as well. The unlink that follows clears a socket file
            // left at this path, which would make bind fail.
            std::memcpy(local.sun_path, unix_path->c_str(), unix_path->size() + 1);
            ::unlink(unix_path->c_str());
            if (::bind(listen_fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 || ::listen(listen_fd, 128) != 0) {
                ::close(listen_fd);
                throw std::runtime_error("fake HTTP server: cannot listen on " + *unix_path);
            }
            acceptor = std::thread([this] { accept_loop(); });
            // port stays 0 for a Unix socket.
            return;
        }
        listen_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        const int one = 1;
        ::setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // Zeroed, so the port is 0 and the system picks a free one, which lets several fakes run
        // side by side.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd, 128) != 0) {
            ::close(listen_fd);
            throw std::runtime_error("fake HTTP server: cannot listen on 127.0.0.1");
        }
        // Reads back the port the system chose, for port() and base_url().
        socklen_t len = sizeof addr;
        ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
        acceptor = std::thread([this] { accept_loop(); });
    }
};

FakeHttpServer::FakeHttpServer() : state_(std::make_shared<State>()) { state_->start(std::nullopt); }

FakeHttpServer::FakeHttpServer(FakeTls tls) : state_(std::make_shared<State>()) { state_->start(tls); }

FakeHttpServer::FakeHttpServer(const std::filesystem::path& unix_socket) : state_(std::make_shared<State>()) {
    state_->unix_path = unix_socket.string();
    state_->start(std::nullopt);
}

// stopping is raised before the sockets are shut down, so a thread woken by the shutdown sees it
// and does not go on to another request.
FakeHttpServer::~FakeHttpServer() {
    auto& st = *state_;
    st.stopping = true;
    ::shutdown(st.listen_fd, SHUT_RDWR);
    ::close(st.listen_fd);
    // After this join nothing adds or erases entries, so the list walked below is complete.
    st.acceptor.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(st.mu);
        for (auto& c : st.connections) {
            // Shutdown wakes a thread blocked in a read but leaves the descriptor to serve, which
            // closes it. An fd of -1 is closed already.
            if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
            threads.push_back(std::move(c.thread));
        }
    }
    // Joined without the lock, because serve needs it to finish.
    for (auto& t : threads) t.join();
}

// With TLS the certificate's host name is used so that a client's name check can pass; that name
// has to resolve to the loopback address.
std::string FakeHttpServer::base_url() const {
    if (state_->unix_path) return "unix://" + *state_->unix_path;
    if (state_->tls_host) return "https://" + *state_->tls_host + ":" + std::to_string(state_->port);
    return "http://127.0.0.1:" + std::to_string(state_->port);
}

std::uint16_t FakeHttpServer::port() const { return state_->port; }

// Replaces the whole fallback, so its other fields return to their defaults.
void FakeHttpServer::respond(int status, std::string body, std::string content_type) {
    std::lock_guard lock(state_->mu);
    state_->fallback = FakeResponse{status, std::move(body), std::move(content_type)};
}

// Wraps the fixed answer in a handler, so one table holds both kinds; each request gets a copy.
void FakeHttpServer::on(std::string path, FakeResponse response) {
    on(std::move(path), [response = std::move(response)](const SeenRequest&) { return response; });
}

void FakeHttpServer::on(std::string path, std::function<FakeResponse(const SeenRequest&)> handler) {
    std::lock_guard lock(state_->mu);
    // A request already being answered by the old rule finishes with it, since answer works on a
    // copy.
    state_->rules[std::move(path)] = std::move(handler);
}

// bytes must not be null. It is shared with the answer, not copied.
FakeResponse byte_response(const SeenRequest& request, std::shared_ptr<const std::string> bytes, const ByteServing& serving) {
    FakeResponse res;
    res.content_type = serving.content_type;
    res.close_after = serving.close_after;
    // Taken before the move, which leaves bytes null.
    const std::size_t size = bytes->size();
    res.bytes = std::move(bytes);
    res.length = size;
    const auto range = request.header("range");
    // Only the open-ended form is honoured; "bytes=4-6" and "bytes=-3" get the full 200 answer.
    if (!serving.honour_range || !range || !range->starts_with("bytes=") || !range->ends_with("-")) return res;
    // Drops the six characters of "bytes=" and the final dash: "bytes=4-" has 8, so one is kept,
    // "4".
    const std::string first = range->substr(6, range->size() - 7);
    if (first.empty() || first.find_first_not_of("0123456789") != std::string::npos) return res;
    const auto from = std::stoull(first);
    // Of ten bytes, 9 still gives the last one and 10 is refused. With no bytes at all, every such
    // range is refused.
    if (from >= size) {
        res.status = 416;
        // bytes stays set with a length of 0, so converse sends an empty body and not the default
        // "{}".
        res.length = 0;
        res.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
        return res;
    }
    res.status = 206;
    // From 4 of 10 leaves 6 bytes and the header "bytes 4-9/10".
    res.offset = from;
    res.length = size - from;
    res.headers.emplace_back("Content-Range", "bytes " + first + "-" + std::to_string(size - 1) + "/" + std::to_string(size));
    return res;
}

// A handler and not a fixed answer, because the Range header has to be read anew for each request.
void FakeHttpServer::serve_bytes(std::string path, std::shared_ptr<const std::string> bytes, ByteServing serving) {
    on(std::move(path), [bytes = std::move(bytes), serving = std::move(serving)](const SeenRequest& r) {
        return byte_response(r, bytes, serving);
    });
}

std::vector<SeenRequest> FakeHttpServer::requests() const {
    std::lock_guard lock(state_->mu);
    return state_->seen;
}

void FakeHttpServer::clear() {
    std::lock_guard lock(state_->mu);
    // The connection counter is not reset, so numbers go on rising after a clear.
    state_->seen.clear();
}

}  // namespace vellomar::test
