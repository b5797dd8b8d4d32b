// The model endpoint of one sandboxed run: a Unix socket in the run's secret folder, mounted into
// the container, on which each HTTP request is sent on to the model address this process itself
// uses (ANTHROPIC_BASE_URL under the base-address rule, else the vendor's) and nowhere else. The
// image's forwarder makes it a loopback address for `claude`. The model key is added here and
// nowhere else: the container holds a stand-in the program sends (as it would an exported key,
// whose refusal it reports at once), and every request leaves with the run's key in its place.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vellomar::container {

inline constexpr std::string_view VENDOR_MODEL_BASE = "https://api.anthropic.com";
// What the container's program is given as its key: not a secret, and replaced by the relay.
inline constexpr std::string_view SANDBOX_KEY_STAND_IN = "sk-ant-vellomar-sandbox-relay-sets-the-key";
// A run's `claude` keeps a few connections open at once (the turn, a title, a count of tokens);
// past this many a program that opens them without end is refused at once rather than given a
// coroutine and a model connection each.
inline constexpr std::size_t MODEL_RELAY_CONNECTIONS = 16;
// The largest request body passed on: the Messages API's own request limit (32 MB); a larger one
// is answered 413 here, as the API would.
inline constexpr std::size_t MODEL_REQUEST_BODY_LIMIT = std::size_t{32} << 20;
// Request bytes one run's connections may hold at once, counted as they are set aside (a declared
// length when its head arrives): one request at the limit beside the run's small ones. Past it a
// request is answered 503 and not retried, so a run cannot make the gateway hold its connection
// bound times the body limit.
inline constexpr std::size_t MODEL_RELAY_BUFFER_BUDGET = std::size_t{48} << 20;
// A request that has not arrived whole this long after its connection was taken loses the
// connection: a sender holding back bytes keeps it a minute, not the turn's whole limit.
inline constexpr std::chrono::seconds MODEL_REQUEST_READ_LIMIT{60};

// The address requests go to: ANTHROPIC_BASE_URL when set and allowed, else the vendor's; an
// error text when the variable is set but refused.
std::expected<std::string, std::string> model_base_address();

// A `retry-after` in whole seconds (the Messages API's form); none for another form.
std::optional<std::chrono::milliseconds> retry_after_seconds(std::string_view value);

// The service refused a request for now (429), with its `retry-after` where it gave one in
// whole seconds. Called on the relay's thread, once per refusal.
using RateLimitSeen = std::function<void(std::optional<std::chrono::milliseconds> retry_after)>;

class ModelRelay {
public:
    // Listens on `socket` (owner-only; handed to the image's user where this process hands the
    // run's files over) and serves from a thread of its own until destroyed, at most
    // MODEL_RELAY_CONNECTIONS connections at once (one more is answered 503 and closed), each
    // request sent on with `key` as its x-api-key whatever credentials it carried. Only POST
    // /v1/messages and /v1/messages/count_tokens (with a query string) go on; any other request
    // is answered 403 here. `limit`
    // bounds one exchange, from the request's arrival to the last byte of the answer; `read_limit`
    // the request's arrival (shortened by `limit`). `on_rate_limited`, given, is told of every 429
    // the model answers, as its head arrives.
    static std::expected<std::unique_ptr<ModelRelay>, std::string> start(
        std::filesystem::path socket, std::string base, std::string key, std::chrono::milliseconds limit,
        std::chrono::milliseconds read_limit = MODEL_REQUEST_READ_LIMIT, RateLimitSeen on_rate_limited = {});
    // Stops accepting, ends the exchanges in progress and removes the socket.
    ~ModelRelay();
    ModelRelay(const ModelRelay&) = delete;
    ModelRelay& operator=(const ModelRelay&) = delete;

    // Exchanges served so far (answered by the model or refused here).
    std::size_t exchanges() const;
    // Request bytes the run's connections hold now, out of MODEL_RELAY_BUFFER_BUDGET.
    std::size_t buffered() const;

    struct State;

private:
    explicit ModelRelay(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

}  // namespace vellomar::container
