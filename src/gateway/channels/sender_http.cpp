#include "gateway/channels/sender_http.hpp"

#include "core/utf8.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

namespace vellomar::gateway::channels {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr std::size_t DESCRIPTION_BYTES = 300;

// The service's own words for a refusal, from the field each service uses: Telegram
// "description", Slack "error", the Graph API "error.message", Discord and LINE "message",
// Feishu "msg".
std::string service_description(const json& body) {
    if (!body.is_object()) return {};
    auto text_at = [&](const json& obj, const char* name) -> std::string {
        auto it = obj.find(name);
        return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    for (const char* name : {"description", "error", "message", "msg"}) {
        if (auto text = text_at(body, name); !text.empty()) return text;
    }
    if (auto it = body.find("error"); it != body.end() && it->is_object()) return text_at(*it, "message");
    return {};
}

// One line of plain text, cut to a size fit for a log line or a chat.
std::string description_line(std::string_view text) {
    std::string out(core::truncate_bytes(text, DESCRIPTION_BYTES));
    for (auto& c : out)
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    return out;
}

}  // namespace

asio::awaitable<std::expected<net::ClientResponse, CallFailure>> call_service(const net::HttpClient& client,
                                                                              net::ClientRequest request, OkField ok) {
    auto res = co_await client.request(std::move(request));
    // The client's own texts name the scheme and host only: a token in the path stays out.
    if (!res) co_return std::unexpected(CallFailure{res.error().detail(), {}});
    const auto body = json::parse(res->body, nullptr, false);
    const bool refused_in_body = ok == OkField::Checked && body.is_object() && body.contains("ok") && body.at("ok") == false;
    if (res->ok() && !refused_in_body) co_return std::move(*res);
    auto description = description_line(service_description(body));
    auto text = description.empty() ? fmt::format("status {}", res->status) : fmt::format("status {}: {}", res->status, description);
    co_return std::unexpected(CallFailure{std::move(text), std::move(description), res->status});
}

asio::awaitable<ConfirmResult> ServiceSender::request_confirmation(std::string prompt, std::optional<std::string> image,
                                                                   std::uint64_t timeout_secs) const {
    co_return co_await send_then_wait(*this, *confirmations_, confirmation_key(), std::move(prompt), std::move(image),
                                      timeout_secs);
}

ChannelSendError send_error(std::string_view prefix, const CallFailure& failure) {
    auto error = send_error(prefix, failure.text);
    error.status = failure.status;
    if (failure.status == 0) error.transport = failure.text;
    return error;
}
ChannelSendError send_error(std::string_view prefix, std::string_view why) { return {fmt::format("{}: {}", prefix, why)}; }

std::string compact_json(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

net::ClientRequest json_post(std::string url, const json& body, net::ClientHeaders headers) {
    net::ClientRequest req("POST", std::move(url));
    req.headers = std::move(headers);
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = compact_json(body);
    return req;
}

net::ClientRequest form_post(std::string url, const std::vector<net::FormPart>& parts, net::ClientHeaders headers) {
    auto form = net::write_multipart(parts);
    net::ClientRequest req("POST", std::move(url));
    req.headers = std::move(headers);
    req.headers.emplace_back("Content-Type", std::move(form.content_type));
    req.body = std::move(form.body);
    return req;
}

std::string path_segment(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                          std::string_view("-._~:@").find(static_cast<char>(c)) != std::string_view::npos;
        if (keep) out += static_cast<char>(c);
        else out += fmt::format("%{:02X}", c);
    }
    return out;
}

net::FormPart screenshot_part(std::string field, std::string image) {
    return net::FormPart{std::move(field), std::move(image), "screenshot.png", "image/png"};
}

}  // namespace vellomar::gateway::channels
