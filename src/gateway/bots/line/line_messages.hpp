// What LINE sends the webhook (a signed body of events) and what its /info endpoint answers,
// read by name with every other key skipped, and the check of the body's signature.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::gateway::bots::line {

struct LineContentProvider {
    std::string type;  // "external": hosted at original_content_url; else on LINE's content host
    std::optional<std::string> original_content_url;
};

struct LineMessage {
    std::string type;  // "text", "image", "video", "audio", "file" are handled
    std::optional<std::string> id;
    std::optional<std::string> text;
    std::optional<std::string> file_name;
    std::optional<std::uint64_t> file_size;
    std::optional<LineContentProvider> content_provider;
};

struct LineSource {
    std::optional<std::string> type;  // "user", "group" or "room"
    std::optional<std::string> user_id;
    std::optional<std::string> group_id;
    std::optional<std::string> room_id;
};

struct LineDeliveryContext {
    std::optional<bool> is_redelivery;
};

struct LineEvent {
    std::string type;
    std::optional<std::string> reply_token;
    std::optional<LineSource> source;
    std::optional<LineMessage> message;
    std::optional<std::string> webhook_event_id;  // unique per event, the same on a redelivery
    std::optional<std::int64_t> timestamp;        // milliseconds since the epoch
    std::optional<LineDeliveryContext> delivery_context;
};

struct LineWebhookBody {
    std::vector<LineEvent> events;
};

struct LineBotInfo {
    std::optional<std::string> display_name;
};

// True exactly when the secret is not empty and `signature` is the standard Base64 (padded) of
// HMAC-SHA256 of the body keyed with the secret, compared byte for byte in constant time.
bool verify_signature(std::string_view channel_secret, std::string_view body, std::string_view signature);

// The whole body or the reader's error ("missing field `events`", "invalid type: ..., expected
// struct LineEvent for key `events[0]`", "duplicate key ..."). Any fault rejects every event.
std::expected<LineWebhookBody, std::string> read_webhook_body(std::string_view body);
std::expected<LineBotInfo, std::string> read_bot_info(std::string_view body);

// One event as JSON text with LINE's key names, and back: what the inbox keeps of an event.
std::string write_event(const LineEvent& event);
std::expected<LineEvent, std::string> read_event(std::string_view text);

}  // namespace vellomar::gateway::bots::line
