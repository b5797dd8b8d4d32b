/*
 * Brings attachments in and files them: download_url fetches bytes under a size limit, detect_mime
 * and its companions derive a type, extension and kind, and save_attachment_to_disk writes the
 * bytes under the home's attachments directory. format_attachment_ref then renders a stored path
 * as a link for a message. is_public_address is a separate test on address literals, of the shape
 * download_url accepts as its address filter. Failures come back as text in std::expected.
 */
#include "gateway/channels/line/line_attachments.hpp"

#include "core/async.hpp"

#include <boost/asio/ip/address.hpp>
#include <fmt/core.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <charconv>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

namespace vellomar::gateway::line {

namespace {

bool starts_with_bytes(std::string_view bytes, std::initializer_list<unsigned char> prefix) {
    if (bytes.size() < prefix.size()) return false;
    std::size_t i = 0;
    for (auto b : prefix)
        if (static_cast<unsigned char>(bytes[i++]) != b) return false;
    return true;
}

struct MimeExtension {
    std::string_view mime;
    std::string_view extension;
};

constexpr std::array MIME_EXTENSIONS{
    MimeExtension{"image/jpeg", "jpg"}, MimeExtension{"image/png", "png"},   MimeExtension{"image/gif", "gif"},
    MimeExtension{"image/webp", "webp"}, MimeExtension{"audio/mpeg", "mp3"}, MimeExtension{"audio/ogg", "ogg"},
    MimeExtension{"audio/wav", "wav"},  MimeExtension{"audio/aac", "aac"},   MimeExtension{"video/mp4", "mp4"},
    MimeExtension{"video/webm", "webm"}, MimeExtension{"application/pdf", "pdf"},
};

std::uint64_t epoch_millis() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// Writes the bytes to a new file and returns its path. The name joins the time in milliseconds to
// the cleaned file name; when it is taken, an attempt number is added: 1700_a.png, then
// 1700-1_a.png.
std::expected<std::filesystem::path, std::string> store_exclusively(const std::filesystem::path& home, const std::string& bytes,
                                                                    const std::string& file_name) {
    const auto dir = home / "attachments";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(fmt::format("Failed to create attachments dir: {}", ec.message()));
    const auto safe = safe_attachment_name(file_name);
    const auto millis = epoch_millis();
    for (unsigned attempt = 0;; ++attempt) {
        const auto name = attempt == 0 ? fmt::format("{}_{}", millis, safe) : fmt::format("{}-{}_{}", millis, attempt, safe);
        const auto path = dir / name;
        // O_EXCL makes creation fail when the name exists, so two saves in the same millisecond
        // cannot overwrite each other. A separate existence check would leave a gap between check
        // and open.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            // Only a taken name is worth another try; other errors would repeat. Attempts run from
            // 0 to 1000, and the last one returns its error.
            if (errno == EEXIST && attempt < 1000) continue;
            return std::unexpected(fmt::format("Failed to write attachment: {}", std::strerror(errno)));
        }
        std::size_t written = 0;
        // write may take only part of the bytes, so the loop goes on from the count so far. An
        // interrupted call is repeated, and empty input leaves an empty file.
        while (written < bytes.size()) {
            const auto n = ::write(fd, bytes.data() + written, bytes.size() - written);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // Copied before close and unlink, which may change errno. The partial file is
                // removed so that no truncated attachment stays behind.
                const std::string why = std::strerror(errno);
                ::close(fd);
                ::unlink(path.c_str());
                return std::unexpected(fmt::format("Failed to write attachment: {}", why));
            }
            written += static_cast<std::size_t>(n);
        }
        // Some file systems report a failed write only at close, so a failure here also discards
        // the file.
        if (::close(fd) != 0) {
            const std::string why = std::strerror(errno);
            ::unlink(path.c_str());
            return std::unexpected(fmt::format("Failed to write attachment: {}", why));
        }
        return path;
    }
}

}  // namespace

// Judges by the leading bytes alone, not by a name or header. Whatever matches no signature is
// application/octet-stream, which extension_from_mime maps to "bin" and media_type_from_mime to
// File.
std::string detect_mime(std::string_view b) {
    if (b.size() < 4) return "application/octet-stream";
    if (starts_with_bytes(b, {0x47, 0x49, 0x46, 0x38})) return "image/gif";
    if (starts_with_bytes(b, {0x49, 0x44, 0x33})) return "audio/mpeg";
    if (starts_with_bytes(b, {0x4F, 0x67, 0x67, 0x53})) return "audio/ogg";
    if (starts_with_bytes(b, {0x52, 0x49, 0x46, 0x46})) {
        // WAV and WebP share the opening signature, so the four characters at offset 8 decide.
        // That needs 12 bytes; shorter input stays unknown.
        if (b.size() >= 12 && b.substr(8, 4) == "WAVE") return "audio/wav";
        if (b.size() >= 12 && b.substr(8, 4) == "WEBP") return "image/webp";
        return "application/octet-stream";
    }
    if (starts_with_bytes(b, {0x89, 0x50, 0x4E, 0x47})) return "image/png";
    if (starts_with_bytes(b, {0xFF, 0xF2}) || starts_with_bytes(b, {0xFF, 0xF3}) || starts_with_bytes(b, {0xFF, 0xFB}))
        return "audio/mpeg";
    if (starts_with_bytes(b, {0xFF, 0xD8, 0xFF})) return "image/jpeg";
    return "application/octet-stream";
}

// The match is exact: a type with parameters, such as "image/png; q=1", gives "bin".
std::string_view extension_from_mime(std::string_view mime) {
    for (const auto& row : MIME_EXTENSIONS)
        if (row.mime == mime) return row.extension;
    return "bin";
}

// Only the part up to the slash counts, so "image/tiff" is an Image though MIME_EXTENSIONS has no
// row for it, while "application/pdf" is a File.
MediaType media_type_from_mime(std::string_view mime) {
    if (mime.size() < 6) return MediaType::File;
    if (mime.starts_with("image/")) return MediaType::Image;
    if (mime.starts_with("audio/")) return MediaType::Audio;
    if (mime.starts_with("video/")) return MediaType::Video;
    return MediaType::File;
}

std::string format_attachment_ref(MediaType kind, std::string_view name, const std::filesystem::path& path) {
    std::string_view symbol = "📎";
    std::string_view label = "file";
    switch (kind) {
    case MediaType::Image: symbol = "🖼️", label = "image"; break;
    case MediaType::Audio: symbol = "🎵", label = "audio"; break;
    case MediaType::Video: symbol = "🎬", label = "video"; break;
    case MediaType::File: break;
    }
    return fmt::format("[{} {} ({})]({})", symbol, name, label, path.string());
}

// Keeps ASCII letters, digits, "-", "." and "_". A slash becomes "_", so the result is a single
// path component: "a/b c.png" gives "a_b_c.png". Empty input gives an empty string.
std::string safe_attachment_name(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size();) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (c < 0x80) {
            const bool keep = std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_';
            out += keep ? static_cast<char>(c) : '_';
            ++i;
            continue;
        }
        // One "_" for the whole character, however many bytes it takes.
        std::size_t len = (c >= 0xF0) ? 4 : (c >= 0xE0) ? 3 : (c >= 0xC0) ? 2 : 1;
        // Counts the bytes that really continue the character, stopping at the first that does not
        // or at the end of the name. A lead byte followed by a plain "a" thus takes one byte, and
        // "a" is kept in the next round. j starts at 1, so the loop always advances.
        std::size_t j = 1;
        while (j < len && i + j < name.size() && (static_cast<unsigned char>(name[i + j]) & 0xC0) == 0x80) ++j;
        out += '_';
        i += j;
    }
    return out;
}

boost::asio::awaitable<std::expected<std::filesystem::path, std::string>> save_attachment_to_disk(
    std::filesystem::path home, std::string bytes, std::string file_name) {
    // The references point to this coroutine's own parameters, which live in its frame while it is
    // suspended, so the bytes reach the pool thread without a copy. File calls block and would
    // hold up the executor's other work.
    auto job = [&home, &bytes, &file_name] { return store_exclusively(home, bytes, file_name); };
    co_return co_await core::on_blocking_pool(std::move(job));
}

boost::asio::awaitable<std::expected<std::string, std::string>> download_url(
    const net::HttpClient& client, std::string url, std::optional<std::pair<std::string, std::string>> header,
    std::uint64_t max_bytes, std::function<bool(std::string_view)> allow_address) {
    net::ClientRequest request("GET", std::move(url));
    if (header) request.headers.push_back(std::move(*header));
    request.allow_address = std::move(allow_address);
    auto response = co_await client.request(std::move(request));
    if (!response) {
        const auto& why = response.error().detail();
        // The oversize case is told apart only by the ending of the client's message; if that
        // wording changes, it is reported as a plain failed download.
        if (why.ends_with("response body too large"))
            co_return std::unexpected(fmt::format("File too large: over the client's limit (max {})", max_bytes));
        co_return std::unexpected(fmt::format("Download failed: {}", why));
    }
    if (!response->ok()) co_return std::unexpected(fmt::format("Download failed: HTTP {}", response->status));
    if (auto announced = response->header("content-length")) {
        std::uint64_t length = 0;
        const auto* end = announced->data() + announced->size();
        // The header counts only if it is a number to its last character. A value too large for 64
        // bits leaves length at 0 and passes, which is why the body's real size is tested as well.
        // A body of exactly max_bytes is accepted.
        if (std::from_chars(announced->data(), end, length).ptr == end && length > max_bytes)
            co_return std::unexpected(fmt::format("File too large: {} bytes (max {})", length, max_bytes));
    }
    if (response->body.size() > max_bytes)
        co_return std::unexpected(fmt::format("File too large: {} bytes (max {})", response->body.size(), max_bytes));
    co_return std::move(response->body);
}

// Takes an address literal, not a host name; text that does not parse is refused. IPv4 goes
// through the range tests at the end, IPv6 through its own.
bool is_public_address(std::string_view ip) {
    boost::system::error_code ec;
    auto address = boost::asio::ip::make_address(std::string(ip), ec);
    if (ec) return false;
    if (address.is_v6()) {
        const auto v6 = address.to_v6();
        if (v6.is_v4_mapped()) {
            address = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6);
        } else {
            const auto bytes = v6.to_bytes();
            if (v6.is_loopback() || v6.is_unspecified() || v6.is_link_local() || v6.is_site_local() || v6.is_multicast())
                return false;
            if ((bytes[0] & 0xFE) == 0xFC) return false;  // unique local fc00::/7
            if (bytes[0] == 0x20 && bytes[1] == 0x01 && bytes[2] == 0x0D && bytes[3] == 0xB8) return false;  // documentation
            // These addresses carry an IPv4 address in their last bytes, which a translator could
            // turn into a private destination.
            if (bytes[0] == 0x00 && bytes[1] == 0x64 && bytes[2] == 0xFF && bytes[3] == 0x9B) return false;  // NAT64
            return true;
        }
    }
    // Bytes are in network order, so b[0] is the first number of the dotted form.
    const auto b = address.to_v4().to_bytes();
    if (b[0] == 0 || b[0] == 10 || b[0] == 127 || b[0] >= 224) return false;          // this net, private, loopback, multicast/reserved
    if (b[0] == 169 && b[1] == 254) return false;                                      // link-local
    if (b[0] == 172 && (b[1] & 0xF0) == 16) return false;                              // private
    if (b[0] == 192 && b[1] == 168) return false;                                      // private
    if (b[0] == 100 && (b[1] & 0xC0) == 64) return false;                              // carrier-grade NAT
    if (b[0] == 192 && b[1] == 0 && (b[2] == 0 || b[2] == 2)) return false;            // IETF, documentation
    if (b[0] == 198 && ((b[1] & 0xFE) == 18 || (b[1] == 51 && b[2] == 100))) return false;  // benchmarking, documentation
    if (b[0] == 203 && b[1] == 0 && b[2] == 113) return false;                         // documentation
    return true;
}

}  // namespace vellomar::gateway::line
