// Media a chat user sends, as the channel bots keep it: the kind recognised from the first bytes,
// the bytes stored under <home>/attachments, and a one-line reference put into the message text
// in place of the media.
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

namespace vellomar::gateway::bots {

enum class MediaType { Image, Audio, Video, File };

inline constexpr std::uint64_t MAX_MEDIA_BYTES = 20 * 1024 * 1024;

// The MIME type the content's first bytes show; "application/octet-stream" when none.
std::string detect_mime(std::string_view bytes);
// The extension (without dot) of an exact MIME text; "bin" for any other.
std::string_view extension_from_mime(std::string_view mime);
// By prefix: "image/", "audio/", "video/"; anything else is File.
MediaType media_type_from_mime(std::string_view mime);
// "[<symbol> <name> (<label>)](<path>)".
std::string format_attachment_ref(MediaType kind, std::string_view name, const std::filesystem::path& path);

// Stores the bytes as <home>/attachments/<millis>_<safe name> and returns the path. The file is
// created exclusively: a name already taken (two saves in one millisecond) gets a numbered
// suffix rather than replacing the earlier attachment.
boost::asio::awaitable<std::expected<std::filesystem::path, std::string>> save_attachment_to_disk(
    std::filesystem::path home, std::string bytes, std::string file_name);

// The caller's name with every character outside [A-Za-z0-9._-] replaced by "_".
std::string safe_attachment_name(std::string_view name);

// GETs the URL with an optional header. A status outside 200-299 is a failed download (an error
// page is not content), as is a body above `max_bytes`. `allow_address`, when given, is handed to
// the request (see ClientRequest::allow_address).
boost::asio::awaitable<std::expected<std::string, std::string>> download_url(
    const net::HttpClient& client, std::string url, std::optional<std::pair<std::string, std::string>> header,
    std::uint64_t max_bytes, std::function<bool(std::string_view)> allow_address = {});

// True for an address a URL from outside may make the gateway fetch: not loopback, private
// (10/8, 172.16/12, 192.168/16, fc00::/7, 100.64/10), link-local, unspecified, multicast or
// otherwise reserved; an IPv4 address mapped into IPv6 is judged as IPv4.
bool is_public_address(std::string_view ip);

}  // namespace vellomar::gateway::bots
