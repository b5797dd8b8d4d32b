/*
 * Maps LINE's JSON to the Line* records and back, and checks the signature of a webhook body. Each
 * Schema lists a record's keys as required (req) or optional (opt), and read_json_record parses
 * the text into a tree and reads it by that list. write_event goes the other way by hand, so its
 * key names have to match those in the schemas for read_event to get the same event back.
 */
#include "gateway/bots/line/line_messages.hpp"

#include "core/base64.hpp"
#include "core/digest.hpp"
#include "core/json_tree.hpp"
#include "core/record_io.hpp"

#include <nlohmann/json.hpp>

namespace vellomar::core::record {

template <>
struct Schema<gateway::bots::line::LineContentProvider> {
    using R = gateway::bots::line::LineContentProvider;
    static constexpr std::string_view name = "struct LineContentProvider";
    static constexpr FieldInfo fields[] = {req<&R::type>("type"), opt<&R::original_content_url>("originalContentUrl")};
};

// Which other keys are present depends on the type, so only type is required. Users of the record
// test the rest: handle_event checks id before it fetches content.
template <>
struct Schema<gateway::bots::line::LineMessage> {
    using R = gateway::bots::line::LineMessage;
    static constexpr std::string_view name = "struct LineMessage";
    static constexpr FieldInfo fields[] = {
        req<&R::type>("type"),         opt<&R::id>("id"),
        opt<&R::text>("text"),         opt<&R::file_name>("fileName"),
        opt<&R::file_size>("fileSize"), opt<&R::content_provider>("contentProvider"),
    };
};

// A source with none of these keys still reads; place_of supplies "user", "unknown" and "global"
// for what is absent.
template <>
struct Schema<gateway::bots::line::LineSource> {
    using R = gateway::bots::line::LineSource;
    static constexpr std::string_view name = "struct LineSource";
    static constexpr FieldInfo fields[] = {opt<&R::type>("type"), opt<&R::user_id>("userId"), opt<&R::group_id>("groupId"),
                                           opt<&R::room_id>("roomId")};
};

template <>
struct Schema<gateway::bots::line::LineDeliveryContext> {
    using R = gateway::bots::line::LineDeliveryContext;
    static constexpr std::string_view name = "struct LineDeliveryContext";
    static constexpr FieldInfo fields[] = {opt<&R::is_redelivery>("isRedelivery")};
};

// A missing replyToken or message is no read error, since a fault in one event would reject the
// whole body. Such an event reads normally and answerable then passes over it.
template <>
struct Schema<gateway::bots::line::LineEvent> {
    using R = gateway::bots::line::LineEvent;
    static constexpr std::string_view name = "struct LineEvent";
    static constexpr FieldInfo fields[] = {
        req<&R::type>("type"),
        opt<&R::reply_token>("replyToken"),
        opt<&R::source>("source"),
        opt<&R::message>("message"),
        opt<&R::webhook_event_id>("webhookEventId"),
        opt<&R::timestamp>("timestamp"),
        opt<&R::delivery_context>("deliveryContext"),
    };
};

// A body without events is an error, but an empty array is not: the webhook handler takes nothing
// from it and answers 200.
template <>
struct Schema<gateway::bots::line::LineWebhookBody> {
    using R = gateway::bots::line::LineWebhookBody;
    static constexpr std::string_view name = "struct LineWebhookBody";
    static constexpr FieldInfo fields[] = {req<&R::events>("events")};
};

template <>
struct Schema<gateway::bots::line::LineBotInfo> {
    using R = gateway::bots::line::LineBotInfo;
    static constexpr std::string_view name = "struct LineBotInfo";
    static constexpr FieldInfo fields[] = {opt<&R::display_name>("displayName")};
};

}  // namespace vellomar::core::record

namespace vellomar::gateway::bots::line {

namespace {

template <class R>
std::expected<R, std::string> read_json_record(std::string_view text) {
    auto tree = core::json_tree::parse(text);
    if (!tree) return std::unexpected(tree.error().detail());
    return core::record::read<R>(*tree);
}

}  // namespace

bool verify_signature(std::string_view channel_secret, std::string_view body, std::string_view signature) {
    // An HMAC can be computed with an empty key too, so an unset secret has to be refused before
    // the comparison.
    if (channel_secret.empty()) return false;
    const auto mac = core::hmac_sha256(channel_secret, body);
    const auto expected = core::base64_encode(std::span<const std::uint8_t>(mac));
    // An HMAC-SHA256 is 32 bytes, which padded Base64 turns into 44 characters; a signature of
    // another length is refused here, so the comparison below gets texts of equal length.
    if (signature.size() != expected.size()) return false;
    return core::constant_time_equal(signature, expected);
}

std::expected<LineWebhookBody, std::string> read_webhook_body(std::string_view body) {
    return read_json_record<LineWebhookBody>(body);
}

std::expected<LineBotInfo, std::string> read_bot_info(std::string_view body) { return read_json_record<LineBotInfo>(body); }

namespace {

// Leaves the key out for an empty optional instead of writing null, so that read_event finds it
// absent and yields an empty optional again.
template <class T>
void put(nlohmann::json& out, const char* key, const std::optional<T>& value) {
    if (value) out[key] = *value;
}

}  // namespace

std::string write_event(const LineEvent& event) {
    nlohmann::json out{{"type", event.type}};
    put(out, "replyToken", event.reply_token);
    if (event.source) {
        // Starts as an object, so a source without ids is written as {} and reads back as present
        // but empty.
        nlohmann::json source = nlohmann::json::object();
        put(source, "type", event.source->type);
        put(source, "userId", event.source->user_id);
        put(source, "groupId", event.source->group_id);
        put(source, "roomId", event.source->room_id);
        out["source"] = std::move(source);
    }
    if (event.message) {
        const auto& m = *event.message;
        nlohmann::json message{{"type", m.type}};
        put(message, "id", m.id);
        put(message, "text", m.text);
        put(message, "fileName", m.file_name);
        put(message, "fileSize", m.file_size);
        if (m.content_provider) {
            nlohmann::json provider{{"type", m.content_provider->type}};
            put(provider, "originalContentUrl", m.content_provider->original_content_url);
            message["contentProvider"] = std::move(provider);
        }
        out["message"] = std::move(message);
    }
    put(out, "webhookEventId", event.webhook_event_id);
    put(out, "timestamp", event.timestamp);
    if (event.delivery_context) {
        nlohmann::json context = nlohmann::json::object();
        put(context, "isRedelivery", event.delivery_context->is_redelivery);
        out["deliveryContext"] = std::move(context);
    }
    // By default dump throws on invalid UTF-8; with replace, bad bytes become U+FFFD and the event
    // can still be stored.
    return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<LineEvent, std::string> read_event(std::string_view text) { return read_json_record<LineEvent>(text); }

}  // namespace vellomar::gateway::bots::line
