// One request to the Anthropic Messages API with a plain API key: the static system prompt in a
// cache-marked block, the dynamic text in an unmarked one, the answer text and the usage back,
// HTTP failures as fixed error texts. The turn runner uses it when `claude` cannot or should not
// answer; skill synthesis calls it directly with its own model.
#pragma once

#include "gateway/model/claude_reply.hpp"
#include "stores/cost_telemetry.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellomar::net {
class HttpClient;
}

namespace vellomar::gateway::model {

inline constexpr std::string_view DEFAULT_BASE_URL = "https://api.anthropic.com";
inline constexpr std::uint32_t MAX_TOKENS = 4096;

// Where one process's requests go (tests point it at a fake on 127.0.0.1) and the client that
// sends them (120 s per request, 10 s to connect), built on first use.
class Endpoint {
public:
    // Empty: ANTHROPIC_BASE_URL when set (under the base-address rule), else the real address.
    explicit Endpoint(std::string base_url = {});
    ~Endpoint();
    Endpoint(const Endpoint&) = delete;
    Endpoint& operator=(const Endpoint&) = delete;

    const std::string& base_url() const { return base_url_; }
    // Why ANTHROPIC_BASE_URL was refused; empty when the address is usable.
    const std::string& base_error() const { return base_error_; }
    // A failed build is kept as the failure, so every caller gets the same answer: "Failed to
    // build HTTP client".
    std::expected<const net::HttpClient*, std::string> http_client() const;

private:
    std::string base_url_;
    std::string base_error_;
    mutable std::once_flag built_;
    mutable std::unique_ptr<net::HttpClient> client_;
};

// Trailing white space off every line, CRLF to LF, runs of blank lines to one, one final LF.
std::string normalize_system_prompt(std::string_view text);

using PriorMessage = std::pair<std::string, std::string>;  // (role, content)

// The request body, members in the API's documented order.
std::string build_request_body(std::string_view model, std::string_view system_prompt,
                               const std::optional<std::string>& dynamic_text, const std::vector<PriorMessage>& prior,
                               std::string_view user_message);

struct DirectAnswer {
    std::string text;
    std::optional<stores::TokenUsage> usage;
};

// A Messages API request that got no answer in 200-299: the error the direct route words from it,
// with the outcome its status and the API's error say (a 429 is a rate limit, a 529 overload,
// ...), and the answer's status and body; status 0: no answer at all.
struct MessagesFailure {
    agent::ModelError error;
    int status = 0;
    std::string body;
};

// A `retry-after` header's whole seconds; none for a date or anything else.
std::optional<std::chrono::milliseconds> retry_after_of(std::string_view value);

// One POST of `body` to <base>/v1/messages with the key and `beta` as anthropic-beta, 120 s per
// request and 10 s to connect: the answer's body, or the failure. Every Messages API call of the
// gateway goes through it.
boost::asio::awaitable<std::expected<std::string, MessagesFailure>> post_messages(const Endpoint& endpoint, std::string api_key,
                                                                                  std::string_view beta, std::string body);

// The error carries the answer's outcome (a 429 is a rate limit, a 529 overload, ...).
boost::asio::awaitable<std::expected<DirectAnswer, agent::ModelError>> call_direct_api_with_dynamic(
    const Endpoint& endpoint, std::string api_key, std::string model, std::string system_prompt,
    std::optional<std::string> dynamic_text, std::vector<PriorMessage> prior, std::string user_message);

}  // namespace vellomar::gateway::model

namespace vellomar::gateway::model {

struct ModelContext;

// The route over the accounts as every route goes: each API-key account in turn (a login cannot
// sign a Messages API request: OAuth accounts need `claude`), or without accounts the
// installation's key; through the context's endpoint. The answer carries the reported usage and
// its cost at the list price, booked once in the context's cost store.
boost::asio::awaitable<ModelResult> try_direct_api(ModelContext& runner, std::optional<std::string> dynamic_text,
                                                  std::filesystem::path home, std::string agent_id, std::string prompt, std::string model,
                                                  std::string system_prompt, RequestType request_type);

}  // namespace vellomar::gateway::model
