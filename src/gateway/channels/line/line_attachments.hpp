// Media a LINE user sends, turned into a stored attachment file and the one-line reference the
// agent reads in its place. The attachment store shared with the Telegram bot lands separately;
// until then the webhook reaches storing and fetching only through these functions.
#pragma once

#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vellomar::gateway::line {

enum class MediaType { Image, Audio, Video, File };

// Recognised from the first bytes (GIF, MP3, Ogg, WAV, WebP, PNG, JPEG); else
// "application/octet-stream".
std::string detect_mime(std::string_view bytes);
// "jpg" for "image/jpeg" and the like, compared exactly; "bin" for anything else.
std::string_view extension_from_mime(std::string_view mime);
// By the "image/", "audio/", "video/" prefix; File otherwise.
MediaType media_type_from_mime(std::string_view mime);
// "[🖼️ photo.jpg (image)](/home/attachments/1718000000000_photo.jpg)".
std::string format_attachment_ref(MediaType kind, std::string_view name, const std::filesystem::path& path);

// The name a file is stored under after "<milliseconds>_": every character other than ASCII
// letters, digits, "-", "." and "_" becomes one "_", so no name leaves the directory.
std::string safe_attachment_name(std::string_view name);

// Stores the bytes as <home>/attachments/<ms>_<safe name>. The file is created exclusively: a
// name already taken (two saves in one millisecond) gets "-1", "-2", ... after the milliseconds,
// so no earlier attachment is replaced. Errors: "Failed to create attachments dir: {}",
// "Failed to write attachment: {}".
boost::asio::awaitable<std::expected<std::filesystem::path, std::string>> save_attachment_to_disk(
    std::filesystem::path home, std::string bytes, std::string file_name);

// GET with one optional header and a size cap; a non-2xx answer is a failed download. Errors:
// "Download failed: {}", "Download failed: HTTP {}", "File too large: {} bytes (max {})" (or,
// when the client's own body limit stopped the read, "File too large: over the client's limit").
// `allow_address`, when given, is handed to the request (see ClientRequest::allow_address).
boost::asio::awaitable<std::expected<std::string, std::string>> download_url(
    const net::HttpClient& client, std::string url, std::optional<std::pair<std::string, std::string>> header,
    std::uint64_t max_bytes, std::function<bool(std::string_view)> allow_address = {});

// True for an address a URL from outside may make the gateway fetch: not loopback, private
// (10/8, 172.16/12, 192.168/16, fc00::/7, 100.64/10), link-local, unspecified, multicast or
// otherwise reserved; an IPv4 address mapped into IPv6 is judged as IPv4.
bool is_public_address(std::string_view ip);

}  // namespace vellomar::gateway::line
