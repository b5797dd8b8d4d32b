#include "gateway/channels/line_sender.hpp"


#include <fmt/core.h>
#include <nlohmann/json.hpp>

namespace vellomar::gateway::channels {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr std::string_view LINE_PUSH_PATH = "/v2/bot/message/push";
constexpr std::string_view LINE_UPLOAD_PATH = "/v2/bot/message/content/upload";
constexpr std::string_view LINE_CONFIRM_YES = "確認";
constexpr std::string_view LINE_CONFIRM_NO = "取消";

std::string line_fallback_text(std::string_view caption, std::size_t image_bytes) {
    return fmt::format("{}\n(📸 截圖已擷取，共 {} KB — 需設定 LINE Blob Upload API 才能顯示圖片)", caption, image_bytes / 1024);
}

}  // namespace

LineSender::LineSender(std::string api_base, std::string data_base, std::string token, std::string target_id,
                       net::HttpClient client, std::shared_ptr<ConfirmationRegistry> confirmations)
    : ServiceSender(std::move(client), std::move(confirmations)),
      api_base_(std::move(api_base)),
      data_base_(std::move(data_base)),
      token_(std::move(token)),
      target_id_(std::move(target_id)) {}

net::ClientHeaders LineSender::auth() const { return {{"Authorization", "Bearer " + token_}}; }

asio::awaitable<SendResult> LineSender::send_text(std::string text) const {
    const json body{{"messages", json::array({json{{"type", "text"}, {"text", std::move(text)}}})}, {"to", target_id_}};
    auto sent = co_await call_service(client_, json_post(api_base_ + std::string(LINE_PUSH_PATH), body, auth()), OkField::Absent);
    if (!sent) co_return std::unexpected(send_error("LINE push", sent.error()));
    co_return SendResult{};
}

asio::awaitable<SendResult> LineSender::send_photo(std::string image, std::string caption) const {
    net::ClientRequest upload("POST", data_base_ + std::string(LINE_UPLOAD_PATH));
    upload.headers = auth();
    upload.headers.emplace_back("Content-Type", "image/png");
    upload.body = image;
    // Without a usable content address the image cannot be shown: the chat is told in words.
    std::string url;
    if (auto stored = co_await call_service(client_, std::move(upload), OkField::Absent)) {
        const auto answer = json::parse(stored->body, nullptr, false);
        if (answer.is_object()) {
            if (auto it = answer.find("contentUrl"); it != answer.end() && it->is_string()) url = it->get<std::string>();
        }
    }
    if (url.empty()) co_return co_await send_text(line_fallback_text(caption, image.size()));

    const json image_message{{"type", "image"}, {"originalContentUrl", url}, {"previewImageUrl", url}};
    const json body{{"messages", json::array({image_message})}, {"to", target_id_}};
    auto pushed = co_await call_service(client_, json_post(api_base_ + std::string(LINE_PUSH_PATH), body, auth()), OkField::Absent);
    if (!pushed) co_return std::unexpected(send_error("LINE sendImage", pushed.error()));
    if (caption.empty()) co_return SendResult{};
    co_return co_await send_text(std::move(caption));
}

asio::awaitable<ConfirmResult> LineSender::request_confirmation(std::string prompt, std::optional<std::string> image,
                                                                std::uint64_t timeout_secs) const {
    auto action = [](std::string_view label) { return json{{"type", "message"}, {"label", label}, {"text", label}}; };
    const json template_message{
        {"type", "template"},
        {"altText", prompt},
        {"template",
         {{"type", "confirm"}, {"text", prompt}, {"actions", json::array({action(LINE_CONFIRM_YES), action(LINE_CONFIRM_NO)})}}}};
    const json body{{"messages", json::array({template_message})}, {"to", target_id_}};
    auto pushed = co_await call_service(client_, json_post(api_base_ + std::string(LINE_PUSH_PATH), body, auth()), OkField::Absent);
    if (!pushed) co_return std::unexpected(send_error("LINE confirm", pushed.error()));
    if (image) {
        auto sent = co_await send_photo(std::move(*image), std::string());
        if (!sent) co_return std::unexpected(std::move(sent.error()));
    }
    co_return co_await confirmations_->wait(confirmation_key(), timeout_secs);
}

}  // namespace vellomar::gateway::channels
