#include "gateway/bots/telegram/files.hpp"

#include "core/log.hpp"
#include "core/utf8.hpp"
#include "gateway/bots/media.hpp"
#include "gateway/bots/telegram/messages.hpp"
#include "inference/whisper.hpp"

#include <fmt/format.h>

#include <charconv>

namespace vellomar::gateway::bots::telegram {

namespace {

constexpr std::string_view FILES_TARGET = "vellomar_gateway::telegram";

std::size_t char_len(std::string_view text, std::size_t at) { return core::utf8::decode_at(text, at).length; }

bool path_chars_ok(std::string_view path) {
    if (path.find("..") != std::string_view::npos || path.starts_with('/')) return false;
    for (const char c : path) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.' || c == '/' || c == '_';
        if (!ok) return false;
    }
    return true;
}

struct SizeTexts {
    std::string_view announced, read;
};

// getFile, the path checks and the download; `sizes` words the size refusals.
boost::asio::awaitable<std::expected<std::string, std::string>> fetch_file(const net::HttpClient& client, const BotApi& api,
                                                                         std::string file_id, SizeTexts sizes) {
    net::ClientRequest lookup("GET", api.method("getFile") + "?file_id=" + percent_encoded(file_id));
    auto answer = co_await client.request(std::move(lookup));
    if (!answer) co_return std::unexpected(fmt::format("getFile: {}", answer.error().detail()));
    auto file = read_get_file(answer->body);
    if (!file) co_return std::unexpected(fmt::format("getFile parse: {}", file.error()));
    if (!file->result || !file->result->file_path) co_return std::unexpected(std::string("getFile returned no file_path"));
    const auto& path = *file->result->file_path;
    if (!valid_file_path(path)) co_return std::unexpected(std::string("Invalid file_path from Telegram"));
    auto download = co_await client.request(net::ClientRequest("GET", api.file_url(path)));
    if (!download) co_return std::unexpected(fmt::format("Download: {}", download.error().detail()));
    if (auto announced = download->header("content-length")) {
        std::uint64_t length = 0;
        const auto* end = announced->data() + announced->size();
        if (std::from_chars(announced->data(), end, length).ptr == end && length > bots::MAX_MEDIA_BYTES)
            co_return std::unexpected(fmt::format(fmt::runtime(sizes.announced), length, bots::MAX_MEDIA_BYTES));
    }
    // An error page is not the file.
    if (!download->ok()) co_return std::unexpected(fmt::format("Download: HTTP {}", download->status));
    if (download->body.size() > bots::MAX_MEDIA_BYTES)
        co_return std::unexpected(fmt::format(fmt::runtime(sizes.read), download->body.size()));
    co_return std::move(download->body);
}

}  // namespace

std::string percent_encoded(std::string_view text) {
    std::string out;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~')
            out += ch;
        else out += fmt::format("%{:02X}", c);
    }
    return out;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] != '%') {
            const auto len = char_len(text, i);
            out.append(text.substr(i, len));
            i += len;
            continue;
        }
        ++i;
        std::size_t end = i;
        for (int taken = 0; taken < 2 && end < text.size(); ++taken) end += char_len(text, end);
        auto digits = text.substr(i, end - i);
        i = end;
        auto number = digits;
        if (number.starts_with('+')) number.remove_prefix(1);
        unsigned value = 0;
        const auto* last = number.data() + number.size();
        const auto parsed = std::from_chars(number.data(), last, value, 16);
        if (!number.empty() && parsed.ec == std::errc() && parsed.ptr == last && value <= 0xFF) {
            core::utf8::append(out, static_cast<char32_t>(value));
        } else {
            out += '%';
            out.append(digits);
        }
    }
    return out;
}

bool valid_file_path(std::string_view path) { return path_chars_ok(path) && path_chars_ok(percent_decode(path)); }

boost::asio::awaitable<std::expected<std::string, std::string>> download_telegram_file(const net::HttpClient& client,
                                                                                      const BotApi& api,
                                                                                      std::string file_id) {
    const SizeTexts sizes{"File too large: {} bytes (max {})", "File too large: {} bytes"};
    co_return co_await fetch_file(client, api, std::move(file_id), sizes);
}

boost::asio::awaitable<std::expected<std::string, std::string>> transcribe_voice(const net::HttpClient& client,
                                                                                const BotApi& api, std::string file_id) {
    const SizeTexts sizes{"Audio too large: {} bytes (max {})", "Audio too large: {} bytes"};
    auto clip = co_await fetch_file(client, api, std::move(file_id), sizes);
    if (!clip) co_return std::unexpected(std::move(clip.error()));
    log::emit(log::Level::Info, FILES_TARGET, "Voice file downloaded from Telegram", {{"bytes", std::to_string(clip->size())}});
    auto text = co_await inference::transcribe_api(std::move(*clip), std::string("zh"));
    if (!text) co_return std::unexpected(std::string("Voice transcription failed \xE2\x80\x94 please try again"));
    if (core::utf8::trim(*text).empty()) co_return std::unexpected(std::string("Transcription returned empty text"));
    co_return std::move(*text);
}

}  // namespace vellomar::gateway::bots::telegram
