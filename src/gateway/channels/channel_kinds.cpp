/*
 * Joins each chat service's facts to the function that builds its sender, in one constant table
 * whose order is checked at compile time. A lookup by type gives a row, and the row's make turns a
 * SenderParts into a ChannelSender. The makers differ mainly in which parts of the target they
 * pass on and in what order. Where an address is refused, a sender that fails every operation
 * takes the real one's place, so the caller still holds a ChannelSender and meets the reason when
 * it sends.
 */
#include "gateway/channels/channel_kinds.hpp"

#include "core/log.hpp"
#include "gateway/channels/discord_sender.hpp"
#include "gateway/channels/feishu_sender.hpp"
#include "gateway/channels/line_sender.hpp"
#include "gateway/channels/service_bases.hpp"
#include "gateway/channels/slack_sender.hpp"
#include "gateway/channels/telegram_sender.hpp"
#include "gateway/channels/webchat_sender.hpp"
#include "gateway/channels/whatsapp_sender.hpp"

#include <array>

namespace vellomar::gateway::channels {

namespace asio = boost::asio;

namespace {

constexpr std::string_view CHANNEL_KINDS_TARGET = "vellomar_gateway::channels::sender_factory";

// Each operation copies why_ into its error and leaves the member intact, so repeated calls all
// fail with the same text. channel_type still names the service that was asked for.
class RefusedSender final : public ChannelSender {
public:
    RefusedSender(std::string channel_type, std::string why) : channel_type_(std::move(channel_type)), why_(std::move(why)) {}
    asio::awaitable<SendResult> send_text(std::string) const override { co_return std::unexpected(ChannelSendError{why_}); }
    asio::awaitable<SendResult> send_photo(std::string, std::string) const override {
        co_return std::unexpected(ChannelSendError{why_});
    }
    asio::awaitable<PostResult> send_media_reference(MediaKind, std::string) const override {
        co_return std::unexpected(ChannelSendError{why_});
    }
    asio::awaitable<ConfirmResult> request_confirmation(std::string, std::optional<std::string>, std::uint64_t) const override {
        co_return std::unexpected(ChannelSendError{why_});
    }
    // The view points into this object and must not outlive the sender.
    std::string_view channel_type() const override { return channel_type_; }

private:
    std::string channel_type_;
    std::string why_;
};

// A missing extra becomes an empty string, so the makers that use it cannot tell the two apart.
std::string extra_of(const ChannelTarget& t) { return t.extra.value_or(""); }

// The parts arrive by value, so the address, client and registry can be moved on; target is a
// const reference, cannot be moved from, and must live until the maker returns.
std::unique_ptr<ChannelSender> make_telegram(SenderParts p) {
    return std::make_unique<TelegramSender>(std::move(p.api_base), p.target.token, p.target.target_id, std::move(p.client),
                                            std::move(p.confirmations), extra_of(p.target),
                                            TelegramPost{p.target.thread_id, p.target.markdown});
}

// With target_id "100" and thread_id "200" the sender is given "200"; without a thread it is given
// "100".
std::unique_ptr<ChannelSender> make_discord(SenderParts p) {
    // A thread is a channel of its own to the REST API.
    return std::make_unique<DiscordSender>(std::move(p.api_base), p.target.token, p.target.thread_id.value_or(p.target.target_id),
                                           extra_of(p.target), std::move(p.client), std::move(p.confirmations));
}

std::unique_ptr<ChannelSender> make_line(SenderParts p) {
    // LINE needs a second address besides api_base, and it is looked up here because SenderParts
    // carries only one.
    auto data = service_base(ChatService::LineData);
    if (!data) return refused_sender(p.target.channel_type, data.error());
    return std::make_unique<LineSender>(std::move(p.api_base), std::move(*data), p.target.token, p.target.target_id,
                                        std::move(p.client), std::move(p.confirmations));
}

std::unique_ptr<ChannelSender> make_slack(SenderParts p) {
    // Must run before the next statement, which moves api_base away.
    auto upload_prefix = slack_upload_prefix(p.api_base);
    return std::make_unique<SlackSender>(std::move(p.api_base), std::move(upload_prefix), p.target.token, p.target.target_id,
                                         extra_of(p.target), std::move(p.client), std::move(p.confirmations), p.target.thread_id);
}

std::unique_ptr<ChannelSender> make_feishu(SenderParts p) {
    return std::make_unique<FeishuSender>(std::move(p.api_base), p.target.token, p.target.target_id, std::move(p.client),
                                          std::move(p.confirmations));
}

// Here extra goes before target_id, the reverse of the Discord and Telegram makers, so check the
// order when copying from one of them.
std::unique_ptr<ChannelSender> make_whatsapp(SenderParts p) {
    return std::make_unique<WhatsAppSender>(std::move(p.api_base), p.target.token, extra_of(p.target), p.target.target_id,
                                            std::move(p.client), std::move(p.confirmations));
}

// Takes only the target id and the confirmations; api_base and client go unused, and a null stands
// in the second argument.
std::unique_ptr<ChannelSender> make_webchat(SenderParts p) {
    log::warn(CHANNEL_KINDS_TARGET,
              "WebChat sender created via generic factory — use create_webchat_sender() with event_tx for full functionality");
    return std::make_unique<WebChatSender>(p.target.target_id, nullptr, std::move(p.confirmations));
}

// Runs while KINDS is built at compile time, so a type without a facts row breaks the build rather
// than a lookup at run time.
constexpr ChannelKind with_maker(std::string_view type, MakeSender make) { return {*core::chat_service(type), make}; }

// The makers keyed by type, in the facts table's order.
constexpr std::array KINDS{
    with_maker("discord", make_discord),   with_maker("telegram", make_telegram), with_maker("line", make_line),
    with_maker("slack", make_slack),       with_maker("whatsapp", make_whatsapp), with_maker("feishu", make_feishu),
    with_maker("webchat", make_webchat),
};
// Swapping the "line" and "slack" entries above, or adding a facts row without a maker, stops the
// build here.
static_assert(
    [] {
        // Equal sizes are settled first, so the loop's index is valid in both tables.
        if (KINDS.size() != std::size(core::CHAT_SERVICES)) return false;
        for (std::size_t i = 0; i < KINDS.size(); ++i)
            if (KINDS[i].type != core::CHAT_SERVICES[i].type) return false;
        return true;
    }(),
    "every chat service needs its sender's maker, in the facts table's order");

}  // namespace

std::span<const ChannelKind> channel_kinds() { return KINDS; }

// The pointer leads into the constant table, so it stays valid for the whole run and is not the
// caller's to free.
const ChannelKind* channel_kind(std::string_view type) {
    for (const auto& kind : KINDS)
        if (kind.type == type) return &kind;
    return nullptr;
}

const ChannelKind* channel_kind(std::string_view type, unsigned use) {
    const auto* kind = channel_kind(type);
    // One shared bit is enough: an offered_to of 0b0110 matches a use of 0b0100 but not 0b0001,
    // and a use of 0 matches no row. Null does not tell an unknown type from one not offered.
    return kind && (kind->offered_to & use) ? kind : nullptr;
}

std::expected<std::string, std::string> service_base(const ChannelKind& kind) {
    return net::env_base(kind.base_variable, kind.default_base);
}

// RefusedSender is private to this file, so this is how other code obtains one.
std::unique_ptr<ChannelSender> refused_sender(std::string channel_type, std::string why) {
    return std::make_unique<RefusedSender>(std::move(channel_type), std::move(why));
}

}  // namespace vellomar::gateway::channels
