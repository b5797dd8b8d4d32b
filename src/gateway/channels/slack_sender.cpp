#include "gateway/channels/slack_sender.hpp"


#include <nlohmann/json.hpp>

namespace vellomar::gateway::channels {

namespace asio = boost::asio;
using nlohmann::json;

SlackSender::SlackSender(std::string api_base, std::string upload_prefix, std::string token, std::string channel_id,
                         std::string extra, net::HttpClient client, std::shared_ptr<ConfirmationRegistry> confirmations,
                         std::optional<std::string> thread_ts)
    : ServiceSender(std::move(client), std::move(confirmations)),
      api_base_(std::move(api_base)),
      upload_prefix_(std::move(upload_prefix)),
      token_(std::move(token)),
      channel_id_(std::move(channel_id)),
      extra_(std::move(extra)),
      thread_ts_(std::move(thread_ts)) {}

net::ClientHeaders SlackSender::auth() const { return {{"Authorization", "Bearer " + token_}}; }

asio::awaitable<SendResult> SlackSender::send_text(std::string text) const {
    json body{{"channel", channel_id_}, {"text", std::move(text)}};
    if (thread_ts_) body["thread_ts"] = *thread_ts_;
    auto sent = co_await call_service(client_, json_post(api_base_ + "/api/chat.postMessage", body, auth()), OkField::Checked);
    if (!sent) co_return std::unexpected(send_error("Slack postMessage", sent.error()));
    co_return SendResult{};
}

asio::awaitable<SendResult> SlackSender::send_photo(std::string image, std::string caption) const {
    const json ask{{"filename", "screenshot.png"}, {"length", image.size()}};
    auto answer = co_await call_service(client_, json_post(api_base_ + "/api/files.getUploadURLExternal", ask, auth()),
                                        OkField::Checked);
    if (!answer) co_return std::unexpected(send_error("Slack getUploadURL", answer.error()));
    const auto granted = json::parse(answer->body, nullptr, false);
    if (granted.is_discarded()) co_return std::unexpected(send_error("Slack getUploadURL parse", "the answer is not JSON"));
    auto text_member = [&](const char* name) -> std::optional<std::string> {
        if (!granted.is_object()) return std::nullopt;
        auto it = granted.find(name);
        if (it == granted.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    const auto upload_url = text_member("upload_url");
    if (!upload_url) co_return std::unexpected(ChannelSendError{"Slack: no upload_url in response"});
    const auto file_id = text_member("file_id");
    if (!file_id) co_return std::unexpected(ChannelSendError{"Slack: no file_id in response"});
    // The address comes from the answer: the image (and nothing else) goes only to Slack's own
    // file host, never wherever an answer points.
    if (!upload_url->starts_with(upload_prefix_))
        co_return std::unexpected(send_error("Slack upload URL domain mismatch (possible SSRF)", *upload_url));

    net::ClientRequest put("PUT", *upload_url);
    put.body = std::move(image);
    auto uploaded = co_await call_service(client_, std::move(put), OkField::Absent);
    if (!uploaded) co_return std::unexpected(send_error("Slack file upload", uploaded.error()));

    const json complete{{"files", json::array({json{{"id", *file_id}, {"title", caption}}})},
                        {"channel_id", channel_id_},
                        {"initial_comment", caption}};
    auto shared = co_await call_service(client_, json_post(api_base_ + "/api/files.completeUploadExternal", complete, auth()),
                                        OkField::Checked);
    if (!shared) co_return std::unexpected(send_error("Slack completeUpload", shared.error()));
    co_return SendResult{};
}

std::string SlackSender::confirmation_key() const { return extra_.empty() ? channel_id_ : extra_; }

}  // namespace vellomar::gateway::channels
