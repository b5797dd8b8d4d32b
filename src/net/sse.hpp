// Server-sent events: a handler that keeps its response open and writes events as they happen.
#pragma once

#include "net/http.hpp"

#include <chrono>
#include <functional>
#include <string_view>

namespace vellomar::net {

class SseWriter {
public:
    virtual ~SseWriter() = default;
    // Answers with an ordinary response instead of a stream; only before the first event.
    virtual asio::awaitable<bool> respond(HttpResponse response) = 0;
    // The first event sends the 200 head (text/event-stream, no-cache) with the extra headers.
    // False once the client has gone; the handler should then return.
    virtual asio::awaitable<bool> send(std::string_view event, std::string_view data, std::string_view id = {}) = 0;
    // A comment line (": ...") that keeps idle proxies from cutting the stream.
    virtual asio::awaitable<bool> comment(std::string_view text) = 0;
    virtual void add_header(std::string name, std::string value) = 0;
    // Sleeps until waker() is called, the time-out passes, the client leaves or the server stops.
    // False once the stream is over (client gone, server stopping); the handler should then return.
    virtual asio::awaitable<bool> wait(std::chrono::milliseconds timeout) = 0;
    // Ends the current or next wait() early. Any thread may call it, also after the stream has
    // ended (it then does nothing), so a producer may keep it.
    virtual std::function<void()> waker() = 0;
};

using SseHandler = std::function<asio::awaitable<void>(const HttpRequest&, RequestContext&, SseWriter&)>;

}  // namespace vellomar::net
