// Trust federation between installations: the wire records, the receiving route
// POST /api/v1/wiki_trust/federation that merges a peer's trust rows into the local trust store,
// and the pusher that sends this installation's changed rows to each configured peer.
//
// The shared secret is a bearer token: read plain or sealed from config.toml, sent only to
// https:// peers, compared in constant time, and never logged.
#pragma once

#include "core/error.hpp"
#include "core/metrics.hpp"
#include "core/time.hpp"
#include "core/tree.hpp"
#include "memory/wiki/trust_store.hpp"
#include "net/http_client.hpp"
#include "net/router.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::gateway::federation {

using memory::wiki::FederatedTrustUpdate;
using memory::wiki::WikiTrustStore;

inline constexpr std::string_view FEDERATION_PATH = "/api/v1/wiki_trust/federation";
inline constexpr std::uint32_t FEDERATION_SCHEMA_VERSION = 1;
inline constexpr std::size_t MAX_FEDERATION_BATCH = 5000;
inline constexpr std::size_t MAX_FEDERATION_BODY = 1024 * 1024;

struct FederationPushBody {
    std::uint32_t schema_version = FEDERATION_SCHEMA_VERSION;
    std::optional<std::string> from;
    std::vector<FederatedTrustUpdate> updates;
};

// One update as its JSON object text: keys in wire order, times in UTC with "Z", trust in the
// shortest form that reads back to the same float (null when not finite).
std::string update_json(const FederatedTrustUpdate& update);
// The body around already written update texts.
std::string push_body_json(std::uint32_t schema_version, const std::optional<std::string>& from, std::span<const std::string> updates);
std::string push_body_json(const FederationPushBody& body);

// Why a body was refused: 400 when it is not JSON, 422 when it is JSON of the wrong shape
// (missing or repeated key, wrong type).
struct BodyError {
    int status = 400;
    std::string message;
};
std::expected<FederationPushBody, BodyError> parse_push_body(std::string_view text);

// Equal only for equal texts; the time taken depends on the lengths alone.
bool constant_time_eq(std::string_view a, std::string_view b);

// What the route holds: the secret read at start (none refuses every push) and the store.
struct FederationServerState {
    std::optional<std::string> shared_secret;
    std::shared_ptr<WikiTrustStore> store;
};

// The merge of one decoded push: bearer check, version and batch checks, then the import on the
// blocking pool. The answer is JSON.
boost::asio::awaitable<net::HttpResponse> handle_federation_push(const FederationServerState& state, const net::Headers& headers,
                                                                 FederationPushBody body);

// The route over a store that may not exist yet: it answers 503 until `store` gives one. The
// router is built before the gateway opens its trust store.
net::Router federation_routes(std::function<std::shared_ptr<WikiTrustStore>()> store, std::optional<std::string> shared_secret);

// [wiki.trust_feedback.federation] of config.toml.
struct FederationConfig {
    bool enabled = false;
    std::uint64_t interval_hours = 24;  // 1 to 720
    std::optional<std::string> shared_secret;
    std::vector<std::string> peers;  // filtered and normalised
    std::optional<std::filesystem::path> state_path;

    // `shared_secret_enc` (sealed with the installation key of `home`) wins over `shared_secret`.
    // Never fails and logs nothing.
    static FederationConfig from_toml(const core::tree::Node& root, const std::filesystem::path& home);
    // Only the secret, as from_toml reads it: what the receiving route needs when the router is
    // composed. Reads the key file only when a sealed value is set.
    static std::optional<std::string> shared_secret_from_toml(const core::tree::Node& root, const std::filesystem::path& home);
    // state_path, else <user home>/.vellomar/wiki_trust_federation.json.
    std::filesystem::path checkpoint_path() const;
};

// A configured peer URL kept (trimmed, trailing slashes removed) or dropped: only lower-case
// http:// and https:// URLs whose host is not loopback, private, link-local or local by name.
std::optional<std::string> filter_peer(std::string_view entry);

// Per peer, when the last push it accepted was made.
class FederationState {
public:
    static FederationState load(const std::filesystem::path& path);  // empty when missing or not valid
    void save(const std::filesystem::path& path) const;               // temp file and rename; failures ignored
    // The recorded time, else seven days before `now`.
    core::Timestamp since(const std::string& peer, core::Timestamp now) const;
    void set(const std::string& peer, core::Timestamp at);
    const std::map<std::string, std::string>& last_pushed() const { return last_pushed_; }

private:
    std::map<std::string, std::string> last_pushed_;
};

struct PushOptions {
    net::HttpClientOptions client;
    std::function<core::Timestamp()> clock;      // default: core::now_utc
    std::chrono::milliseconds timeout{60'000};   // one request, whole exchange
    std::size_t max_updates_per_request = MAX_FEDERATION_BATCH;
    std::size_t max_body_bytes = MAX_FEDERATION_BODY;
    std::optional<std::optional<std::string>> from;  // the sender name; default: this host's name
    std::shared_ptr<core::MetricsRegistry> metrics;  // counts partial pushes; none: not counted
};

// One push cycle over every peer. A peer's checkpoint moves only when every request of its push
// was answered 2xx; a push larger than a receiver takes goes in several requests.
boost::asio::awaitable<core::Result<void>> run_federation_cycle(const FederationConfig& config, std::shared_ptr<WikiTrustStore> store,
                                                                const PushOptions& options = {});

}  // namespace vellomar::gateway::federation
