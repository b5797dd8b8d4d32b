#include "inference/whisper.hpp"

#include "core/env.hpp"
#include "net/http_client.hpp"

#include <boost/beast/http/status.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vellomar::inference {

namespace {

constexpr auto STT_TIMEOUT = std::chrono::seconds(60);

// One client for the process, made on first use.
const net::HttpClient& stt_client() {
    static const net::HttpClient client{net::HttpClientOptions{}};
    return client;
}

bool loopback_host(std::string_view host) {
    return host == "localhost" || host.starts_with("127.") || host == "[::1]" || host == "::1";
}

// The endpoint's host without a trailing slash; http:// only for a loopback host, so a stray
// setting cannot send the key in the clear.
std::expected<std::string, std::string> stt_base() {
    auto value = core::env::text(STT_BASE_VARIABLE).value_or("");
    if (value.empty()) return std::string(STT_DEFAULT_BASE);
    while (value.ends_with('/')) value.pop_back();
    auto parsed = boost::urls::parse_uri(value);
    const bool https = parsed && parsed->scheme() == "https";
    const bool local_http = parsed && parsed->scheme() == "http" && loopback_host(parsed->host());
    if (!https && !local_http)
        return std::unexpected(fmt::format("{} must be an https:// address (http:// only for a loopback host)",
                                           STT_BASE_VARIABLE));
    return value;
}

}  // namespace

AudioUpload audio_upload_for(std::string_view a) {
    if (a.starts_with("OggS")) return {"audio.ogg", "audio/ogg"};
    if (a.starts_with("\xFF\xFB") || a.starts_with("\xFF\xF3")) return {"audio.mp3", "audio/mpeg"};
    if (a.starts_with("ID3")) return {"audio.mp3", "audio/mpeg"};
    if (a.starts_with("RIFF")) return {"audio.wav", "audio/wav"};
    if (a.starts_with("fLaC")) return {"audio.flac", "audio/flac"};
    return {"audio.ogg", "audio/ogg"};
}

boost::asio::awaitable<std::expected<std::string, std::string>> transcribe_api(std::string audio,
                                                                              std::optional<std::string> language) {
    const auto key = core::env::text("OPENAI_API_KEY");
    if (!key) co_return std::unexpected(std::string("OPENAI_API_KEY not set"));
    auto base = stt_base();
    if (!base) co_return std::unexpected(fmt::format("Whisper API: {}", base.error()));
    const auto upload = audio_upload_for(audio);
    const auto form = net::write_multipart({
        {"model", "whisper-1", std::nullopt, std::nullopt},
        {"language", language.value_or("zh"), std::nullopt, std::nullopt},
        {"file", std::move(audio), std::string(upload.file_name), std::string(upload.content_type)},
    });
    net::ClientRequest request("POST", *base + "/v1/audio/transcriptions");
    request.headers = {{"Authorization", fmt::format("Bearer {}", *key)}, {"Content-Type", form.content_type}};
    request.body = form.body;
    request.timeout = STT_TIMEOUT;
    auto response = co_await stt_client().request(std::move(request));
    if (!response) co_return std::unexpected(fmt::format("Whisper API: {}", response.error().detail()));
    if (!response->ok()) {
        const auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(response->status));
        co_return std::unexpected(fmt::format("Whisper API {} {}", response->status, std::string_view(reason.data(), reason.size())));
    }
    const auto json = nlohmann::json::parse(response->body, nullptr, false);
    if (json.is_discarded()) co_return std::unexpected(std::string("invalid JSON in the transcription answer"));
    if (!json.is_object() || !json.contains("text") || !json["text"].is_string())
        co_return std::unexpected(std::string("No text"));
    co_return json["text"].get<std::string>();
}

}  // namespace vellomar::inference
