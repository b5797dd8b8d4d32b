// What the HTTP senders share: building their requests, and judging an answer so that a refused
// send is reported rather than taken for success.
#pragma once

#include "gateway/channels/channel_sender.hpp"
#include "net/http_client.hpp"

#include <nlohmann/json_fwd.hpp>

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

namespace vellomar::gateway::channels {

// A sender that speaks to its service over the shared HTTP client and asks a question by
// sending it (with the image, if any, carrying it as the caption) and then waiting under its
// conversation's key.
class ServiceSender : public ChannelSender {
public:
    boost::asio::awaitable<ConfirmResult> request_confirmation(std::string prompt, std::optional<std::string> image,
                                                               std::uint64_t timeout_secs) const override;

protected:
    ServiceSender(net::HttpClient client, std::shared_ptr<ConfirmationRegistry> confirmations)
        : client_(std::move(client)), confirmations_(std::move(confirmations)) {}
    virtual std::string confirmation_key() const = 0;

    net::HttpClient client_;
    std::shared_ptr<ConfirmationRegistry> confirmations_;
};

// How a service says no besides its status: Telegram and Slack answer `"ok": false`.
enum class OkField { Absent, Checked };

// Why a call failed: `text` names the status and the service's own description (or the
// transport error), never the request address; `description` is the service's words alone.
struct CallFailure {
    std::string text;
    std::string description;
    int status = 0;  // 0: no answer came
};

// Sends the request. A transport failure, a status outside 200-299 or, where checked,
// `"ok": false` is a failure.
boost::asio::awaitable<std::expected<net::ClientResponse, CallFailure>> call_service(const net::HttpClient& client,
                                                                                     net::ClientRequest request,
                                                                                     OkField ok);

// "<prefix>: <why>"
ChannelSendError send_error(std::string_view prefix, const CallFailure& failure);
ChannelSendError send_error(std::string_view prefix, std::string_view why);

// A POST of the value as compact JSON with sorted keys.
net::ClientRequest json_post(std::string url, const nlohmann::json& body, net::ClientHeaders headers = {});
// A POST of a multipart form.
net::ClientRequest form_post(std::string url, const std::vector<net::FormPart>& parts, net::ClientHeaders headers = {});

// Compact JSON text with sorted keys; broken UTF-8 is replaced rather than refused.
std::string compact_json(const nlohmann::json& value);

// One path segment with everything but unreserved characters and ":@" percent-encoded, so an id
// from a conversation cannot reach another path or add a query.
std::string path_segment(std::string_view text);

// The file part every sender uploads an image as.
net::FormPart screenshot_part(std::string field, std::string image);

}  // namespace vellomar::gateway::channels
