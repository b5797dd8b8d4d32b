// The Discord gateway's wire format as this program speaks it: the frame it reads, the frames it
// sends, the gateway information document of the REST API, close-code outcomes and the timing
// rules of the session.
#pragma once

#include "core/tree.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vellomar::gateway::bots::discord {

inline constexpr std::uint64_t GATEWAY_INTENTS = 39425;
inline constexpr std::uint64_t DEFAULT_HEARTBEAT_MS = 41250;
inline constexpr std::uint32_t MAX_FAILED_ATTEMPTS = 10;
inline constexpr std::uint32_t RATE_LIMIT_STREAK_LIMIT = 5;
inline constexpr std::size_t INVALID_SESSION_THRESHOLD = 5;
// Discord's own bounds on a message: what goes past them is not a message Discord sent.
inline constexpr std::size_t MAX_CONTENT_CHARS = 4000;
inline constexpr std::size_t MAX_ATTACHMENTS = 10;
// A frame is refused unread above this: a message at Discord's bounds, with its embeds and the
// message it answers, stays well below it.
inline constexpr std::size_t MAX_FRAME_BYTES = 1024 * 1024;

namespace op {
inline constexpr std::uint8_t DISPATCH = 0;
inline constexpr std::uint8_t HEARTBEAT = 1;
inline constexpr std::uint8_t IDENTIFY = 2;
inline constexpr std::uint8_t RESUME = 6;
inline constexpr std::uint8_t RECONNECT = 7;
inline constexpr std::uint8_t INVALID_SESSION = 9;
inline constexpr std::uint8_t HELLO = 10;
inline constexpr std::uint8_t HEARTBEAT_ACK = 11;
}  // namespace op

// One received frame. `d` stays a value tree; handlers get it as JSON (to_json).
struct GatewayPayload {
    std::uint8_t op = 0;
    std::optional<core::tree::Node> d;
    std::optional<std::uint64_t> s;
    std::optional<std::string> t;
};

// Fails on a missing `op`, a repeated key anywhere, or a value of the wrong type.
std::expected<GatewayPayload, std::string> parse_payload(std::string_view text);

// The reply of GET /gateway/bot; only `url` is read.
struct GatewayInfo {
    std::optional<std::string> url;
};

std::expected<GatewayInfo, std::string> parse_gateway_info(std::string_view text);

// A value tree back as JSON, for the handlers.
nlohmann::json to_json(const core::tree::Node& node);

std::string identify_frame(std::string_view token);
std::string resume_frame(std::string_view token, std::string_view session_id, std::uint64_t seq);
std::string heartbeat_frame(std::optional<std::uint64_t> last_seq);

enum class Outcome { Resume, Fresh, Stop };

// What a close frame with this code (none: no code) means for the session.
Outcome close_outcome(std::optional<std::uint16_t> code);

// max(2 x whole seconds of the interval, 60) seconds.
std::chrono::seconds stall_timeout(std::uint64_t heartbeat_ms);
// min(5 x 2^min(n, 4), 60) seconds for failed attempts n >= 1.
std::chrono::seconds reconnect_delay(std::uint32_t failed_attempts);
// The wait before replacing a connection Discord had accepted: 1 s after the first such end,
// doubling with each that follows to 60 s; `quick_ends` counts them since the last connection
// that stayed up a minute.
std::chrono::seconds accepted_reconnect_delay(std::uint32_t quick_ends);
inline constexpr std::chrono::seconds STABLE_CONNECTION{60};
// min(60 x 2^(streak - 1), 900), a streak of 0 counting as 1.
std::uint64_t token_check_backoff_secs(std::uint32_t streak);
// A Retry-After header as seconds: visible ASCII or tab only, a decimal number.
std::optional<double> parse_retry_after(std::string_view header);
// The ceiling in whole seconds, negatives as 0, saturating.
std::uint64_t retry_after_wait_secs(double retry_after);

// Ids that go into REST paths: ASCII digits only, 1 to 20 of them.
bool is_snowflake(std::string_view id);

// Only wss:// (or ws:// for a loopback host, for local fakes) is accepted as a gateway address.
bool acceptable_gateway_url(std::string_view url);

}  // namespace vellomar::gateway::bots::discord
