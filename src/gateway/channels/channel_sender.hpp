// The one outbound interface to a chat conversation: post a text, post an image with a caption,
// or ask a yes-or-no question and wait for the answer, whatever service is behind it. Computer
// use and the scheduler hold senders built by create_sender (sender_factory.hpp); pending
// questions wait in a ConfirmationRegistry.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vellomar::gateway::channels {

// What went wrong, in the words of the sender that failed ("Telegram sendMessage: ...").
struct ChannelSendError {
    std::string message;
    // The service's HTTP status when it answered with a refusal; 0 when no answer came (then
    // `transport` holds the client's words) or nothing was sent.
    int status = 0;
    std::string transport;

    // "channel send error: {}"
    std::string to_string() const;
    friend bool operator==(const ChannelSendError&, const ChannelSendError&) = default;
};

using SendResult = std::expected<void, ChannelSendError>;
using ConfirmResult = std::expected<bool, ChannelSendError>;
// The HTTP status the service answered a post with.
using PostResult = std::expected<int, ChannelSendError>;

// What a post by reference shows.
enum class MediaKind { Photo, Sticker };

// One destination, filled by the caller from the conversation and the configuration.
struct ChannelTarget {
    std::string channel_type;  // compared exactly: "telegram", "discord", "line", ...
    std::string target_id;     // chat, channel, user or group id, recipient number, web chat session
    std::string token;         // may be empty
    // WhatsApp: the sending phone number id. Discord and Slack: the confirmation key used in
    // place of the target id when present and not empty.
    std::optional<std::string> extra;
    // The topic or thread inside the chat where the service has them: a Telegram topic, a
    // Discord thread (posted to as its own channel), a Slack thread. Other services ignore it.
    std::optional<std::string> thread_id;
    // Telegram: texts go with their Markdown as Telegram HTML, and once more as written when
    // refused; false sends plain text only.
    bool markdown = true;
};

// Senders are immutable once made; any number of operations may run on one at the same time.
// Arguments are taken by value: they outlive the caller's frame inside the coroutine.
class ChannelSender {
public:
    virtual ~ChannelSender() = default;
    virtual boost::asio::awaitable<SendResult> send_text(std::string text) const = 0;
    // `image` holds the bytes; they go out as "screenshot.png", image/png.
    virtual boost::asio::awaitable<SendResult> send_photo(std::string image, std::string caption) const = 0;
    // A picture or sticker by reference: an address or an id the service already holds, sent
    // as given; nothing is read or uploaded. A service without that form refuses it.
    virtual boost::asio::awaitable<PostResult> send_media_reference(MediaKind kind, std::string reference) const;
    // Yes or no; no at the time-out or when a newer question under the same key replaces it.
    virtual boost::asio::awaitable<ConfirmResult> request_confirmation(std::string prompt, std::optional<std::string> image,
                                                                       std::uint64_t timeout_secs) const = 0;
    virtual std::string_view channel_type() const = 0;
};

// Questions waiting for their yes or no, one per key (the conversation asked). A newer question
// under a key answers the older one no at once.
class ConfirmationRegistry {
public:
    // `second` is how long one second of a time-out lasts: tests shorten it.
    explicit ConfirmationRegistry(std::chrono::steady_clock::duration second = std::chrono::seconds(1));
    ~ConfirmationRegistry();
    ConfirmationRegistry(const ConfirmationRegistry&) = delete;
    ConfirmationRegistry& operator=(const ConfirmationRegistry&) = delete;

    // Waits under the key for at most the time-out (0 ends at once; a time-out too large to
    // represent waits without limit). No at the time-out, on replacement, or on a no.
    boost::asio::awaitable<bool> wait(std::string key, std::uint64_t timeout_secs);

    // Hands the question waiting under the key its answer; false when none waits.
    bool answer(std::string_view key, bool yes);

    std::size_t pending() const;

private:
    struct Waiter;
    void close(const std::shared_ptr<Waiter>& waiter, std::optional<bool> value);

    std::chrono::steady_clock::duration second_;
    mutable std::mutex mu_;
    // Held weakly: a waiter (and its timer) belongs to its wait, so an abandoned wait cannot
    // leave a timer here to outlive the runtime it was made on.
    std::map<std::string, std::weak_ptr<Waiter>, std::less<>> waiting_;
};


// The flow most senders share: send the image with the prompt as its caption (or the prompt
// alone), then wait under the key; a failed send is returned and nothing waits.
boost::asio::awaitable<ConfirmResult> send_then_wait(const ChannelSender& sender, ConfirmationRegistry& registry,
                                                     std::string key, std::string prompt,
                                                     std::optional<std::string> image, std::uint64_t timeout_secs);

// Accepts everything and sends nothing; every question is answered no at once.
class NullSender final : public ChannelSender {
public:
    boost::asio::awaitable<SendResult> send_text(std::string text) const override;
    boost::asio::awaitable<SendResult> send_photo(std::string image, std::string caption) const override;
    boost::asio::awaitable<ConfirmResult> request_confirmation(std::string prompt, std::optional<std::string> image,
                                                               std::uint64_t timeout_secs) const override;
    std::string_view channel_type() const override { return "null"; }
};

}  // namespace vellomar::gateway::channels
