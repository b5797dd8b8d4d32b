#include "gateway/channels/line/line_messages.hpp"

#include "core/base64.hpp"
#include "core/digest.hpp"
#include "core/json_tree.hpp"
#include "core/record_io.hpp"

namespace vellomar::core::record {

template <>
struct Schema<gateway::line::LineContentProvider> {
    using R = gateway::line::LineContentProvider;
    static constexpr std::string_view name = "struct LineContentProvider";
    static constexpr FieldInfo fields[] = {req<&R::type>("type"), opt<&R::original_content_url>("originalContentUrl")};
};

template <>
struct Schema<gateway::line::LineMessage> {
    using R = gateway::line::LineMessage;
    static constexpr std::string_view name = "struct LineMessage";
    static constexpr FieldInfo fields[] = {
        req<&R::type>("type"),         opt<&R::id>("id"),
        opt<&R::text>("text"),         opt<&R::file_name>("fileName"),
        opt<&R::file_size>("fileSize"), opt<&R::content_provider>("contentProvider"),
    };
};

template <>
struct Schema<gateway::line::LineSource> {
    using R = gateway::line::LineSource;
    static constexpr std::string_view name = "struct LineSource";
    static constexpr FieldInfo fields[] = {opt<&R::type>("type"), opt<&R::user_id>("userId"), opt<&R::group_id>("groupId"),
                                           opt<&R::room_id>("roomId")};
};

template <>
struct Schema<gateway::line::LineEvent> {
    using R = gateway::line::LineEvent;
    static constexpr std::string_view name = "struct LineEvent";
    static constexpr FieldInfo fields[] = {req<&R::type>("type"), opt<&R::reply_token>("replyToken"),
                                           opt<&R::source>("source"), opt<&R::message>("message")};
};

template <>
struct Schema<gateway::line::LineWebhookBody> {
    using R = gateway::line::LineWebhookBody;
    static constexpr std::string_view name = "struct LineWebhookBody";
    static constexpr FieldInfo fields[] = {req<&R::events>("events")};
};

template <>
struct Schema<gateway::line::LineBotInfo> {
    using R = gateway::line::LineBotInfo;
    static constexpr std::string_view name = "struct LineBotInfo";
    static constexpr FieldInfo fields[] = {opt<&R::display_name>("displayName")};
};

}  // namespace vellomar::core::record

namespace vellomar::gateway::line {

namespace {

template <class R>
std::expected<R, std::string> read_json_record(std::string_view text) {
    auto tree = core::json_tree::parse(text);
    if (!tree) return std::unexpected(tree.error().detail());
    return core::record::read<R>(*tree);
}

}  // namespace

bool verify_signature(std::string_view channel_secret, std::string_view body, std::string_view signature) {
    if (channel_secret.empty()) return false;
    const auto mac = core::hmac_sha256(channel_secret, body);
    const auto expected = core::base64_encode(std::span<const std::uint8_t>(mac));
    if (signature.size() != expected.size()) return false;
    return core::constant_time_equal(signature, expected);
}

std::expected<LineWebhookBody, std::string> read_webhook_body(std::string_view body) {
    return read_json_record<LineWebhookBody>(body);
}

std::expected<LineBotInfo, std::string> read_bot_info(std::string_view body) { return read_json_record<LineBotInfo>(body); }

}  // namespace vellomar::gateway::line
