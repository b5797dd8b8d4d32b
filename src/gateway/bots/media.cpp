/*
 * Turns media bytes into an attachment that a chat message can point to: the type is read from the
 * leading bytes, the bytes go to a new file under the home directory, and a bracketed reference
 * names that file. The functions share no state, so a caller chains them through their plain
 * arguments and results. Disk work goes to the blocking pool, and failures of a download or save
 * come back as error text.
 */
#include "gateway/bots/media.hpp"

#include "core/async.hpp"
#include "core/utf8.hpp"

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace vellomar::gateway::bots {

namespace {

bool starts_with_bytes(std::string_view bytes, std::string_view prefix) { return bytes.starts_with(prefix); }

struct KindText {
    std::string_view symbol, label;
};

KindText kind_text(MediaType kind) {
    switch (kind) {
    case MediaType::Image: return {"\xF0\x9F\x96\xBC\xEF\xB8\x8F", "image"};
    case MediaType::Audio: return {"\xF0\x9F\x8E\xB5", "audio"};
    case MediaType::Video: return {"\xF0\x9F\x8E\xAC", "video"};
    case MediaType::File: break;
    }
    return {"\xF0\x9F\x93\x8E", "file"};
}

std::uint64_t now_millis() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 gives a negative count, which the unsigned cast would turn into a
    // huge number.
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// Writes the whole buffer to a file that did not exist before; EEXIST is reported as such so the
// caller can pick another name.
std::error_code write_new_file(const std::filesystem::path& path, std::string_view bytes) {
    // O_EXCL makes the existence check and the creation one step, so two saves racing for one name
    // cannot both get it.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return {errno, std::generic_category()};
    std::size_t done = 0;
    // write may take only part of the buffer: if it accepts 6 of 10 bytes, the next round offers
    // the remaining 4.
    while (done < bytes.size()) {
        const auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            // errno is copied first because close and unlink can overwrite it. The unlink is there
            // so that a half-written file does not stay under the name.
            const std::error_code ec(errno, std::generic_category());
            ::close(fd);
            ::unlink(path.c_str());
            return ec;
        }
        done += static_cast<std::size_t>(n);
    }
    // Some file systems report a write error only at close, so its result counts too.
    if (::close(fd) != 0) return {errno, std::generic_category()};
    return {};
}

// Each file call here may block, so this runs on a pool thread. The timestamp is taken once, and
// retries differ only in the attempt number: 1700000000000_a.png, then 1700000000000_1_a.png.
std::expected<std::filesystem::path, std::string> save_blocking(const std::filesystem::path& home, std::string_view bytes,
                                                                std::string_view file_name) {
    const auto dir = home / "attachments";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(fmt::format("Failed to create attachments dir: {}", ec.message()));
    const auto millis = now_millis();
    const auto safe = safe_attachment_name(file_name);
    for (unsigned attempt = 0;; ++attempt) {
        const auto name = attempt == 0 ? fmt::format("{}_{}", millis, safe) : fmt::format("{}_{}_{}", millis, attempt, safe);
        const auto path = dir / name;
        const auto written = write_new_file(path, bytes);
        if (!written) return path;
        // Only a taken name is worth another try; other errors end the save at once. Attempt 1000
        // is the last, which bounds the loop.
        if (written != std::errc::file_exists || attempt >= 1000)
            return std::unexpected(fmt::format("Failed to write attachment: {}", written.message()));
    }
}

}  // namespace

std::string detect_mime(std::string_view b) {
    if (b.size() < 4) return "application/octet-stream";
    if (starts_with_bytes(b, "GIF8")) return "image/gif";
    if (starts_with_bytes(b, "ID3")) return "audio/mpeg";
    if (starts_with_bytes(b, "OggS")) return "audio/ogg";
    // RIFF is a container shared by several formats, and bytes 8 to 11 name the one inside.
    // Shorter input or another name there leaves the type unknown.
    if (starts_with_bytes(b, "RIFF")) {
        if (b.size() >= 12 && b.substr(8, 4) == "WAVE") return "audio/wav";
        if (b.size() >= 12 && b.substr(8, 4) == "WEBP") return "image/webp";
        return "application/octet-stream";
    }
    if (starts_with_bytes(b, "\x89PNG")) return "image/png";
    if (starts_with_bytes(b, "\xFF\xF2") || starts_with_bytes(b, "\xFF\xF3") || starts_with_bytes(b, "\xFF\xFB"))
        return "audio/mpeg";
    if (starts_with_bytes(b, "\xFF\xD8\xFF")) return "image/jpeg";
    return "application/octet-stream";
}

// The whole text must match, case included: "image/png" gives "png", but "IMAGE/PNG" gives "bin".
// The views point at string literals and stay valid after the call.
std::string_view extension_from_mime(std::string_view mime) {
    static constexpr std::pair<std::string_view, std::string_view> table[] = {
        {"image/jpeg", "jpg"}, {"image/png", "png"},  {"image/gif", "gif"},  {"image/webp", "webp"},
        {"audio/mpeg", "mp3"}, {"audio/ogg", "ogg"},  {"audio/wav", "wav"},  {"audio/aac", "aac"},
        {"video/mp4", "mp4"},  {"video/webm", "webm"}, {"application/pdf", "pdf"},
    };
    for (const auto& [m, ext] : table)
        if (m == mime) return ext;
    return "bin";
}

MediaType media_type_from_mime(std::string_view mime) {
    if (mime.size() < 6) return MediaType::File;
    if (mime.starts_with("image/")) return MediaType::Image;
    if (mime.starts_with("audio/")) return MediaType::Audio;
    if (mime.starts_with("video/")) return MediaType::Video;
    return MediaType::File;
}

std::string format_attachment_ref(MediaType kind, std::string_view name, const std::filesystem::path& path) {
    const auto text = kind_text(kind);
    return fmt::format("[{} {} ({})]({})", text.symbol, name, text.label, path.string());
}

// A slash becomes "_", so the result holds no directory part, while dots stay and keep the
// extension: "a/b c.png" turns into "a_b_c.png". An empty name stays empty, and the saved file is
// then called by its timestamp and "_".
std::string safe_attachment_name(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size();) {
        const auto c = static_cast<unsigned char>(name[i]);
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '_';
        if (plain) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        // One "_" per character, whatever its UTF-8 length.
        const auto taken = core::utf8::decode_at(name, i).length;
        out += '_';
        i += taken;
    }
    return out;
}

boost::asio::awaitable<std::expected<std::filesystem::path, std::string>> save_attachment_to_disk(
    std::filesystem::path home, std::string bytes, std::string file_name) {
    // The lambda refers to the parameters, which were taken by value and live in this coroutine's
    // frame until the awaited work is done.
    auto work = [&] { return save_blocking(home, bytes, file_name); };
    co_return co_await core::on_blocking_pool(work);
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
        // The client has a limit of its own and reports it only as text, so this branch depends on
        // the exact ending of that message.
        if (why.ends_with("response body too large"))
            co_return std::unexpected(fmt::format("File too large: over the client's limit (max {})", max_bytes));
        co_return std::unexpected(fmt::format("Download failed: {}", why));
    }
    // The announced length only allows an early refusal. A value that is not a plain number, or
    // overflows 64 bits, leaves the decision to the check of the real body size below.
    if (auto announced = response->header("content-length")) {
        std::uint64_t length = 0;
        const auto* end = announced->data() + announced->size();
        if (std::from_chars(announced->data(), end, length).ptr == end && length > max_bytes)
            co_return std::unexpected(fmt::format("File too large: {} bytes (max {})", length, max_bytes));
    }
    if (!response->ok()) co_return std::unexpected(fmt::format("Download failed: HTTP {}", response->status));
    if (response->body.size() > max_bytes)
        co_return std::unexpected(fmt::format("File too large: {} bytes (max {})", response->body.size(), max_bytes));
    co_return std::move(response->body);
}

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
            // These addresses carry an IPv4 address in their last bytes, so a translator could
            // lead them to a private host.
            if (bytes[0] == 0x00 && bytes[1] == 0x64 && bytes[2] == 0xFF && bytes[3] == 0x9B) return false;  // NAT64
            return true;
        }
    }
    const auto b = address.to_v4().to_bytes();
    if (b[0] == 0 || b[0] == 10 || b[0] == 127 || b[0] >= 224) return false;          // this net, private, loopback, multicast/reserved
    if (b[0] == 169 && b[1] == 254) return false;                                      // link-local
    // The mask keeps the top four bits: 172.16 to 172.31 give 16 and are refused, while 172.32
    // gives 32 and passes.
    if (b[0] == 172 && (b[1] & 0xF0) == 16) return false;                              // private
    if (b[0] == 192 && b[1] == 168) return false;                                      // private
    if (b[0] == 100 && (b[1] & 0xC0) == 64) return false;                              // carrier-grade NAT
    if (b[0] == 192 && b[1] == 0 && (b[2] == 0 || b[2] == 2)) return false;            // IETF, documentation
    if (b[0] == 198 && ((b[1] & 0xFE) == 18 || (b[1] == 51 && b[2] == 100))) return false;  // benchmarking, documentation
    if (b[0] == 203 && b[1] == 0 && b[2] == 113) return false;                         // documentation
    return true;
}

}  // namespace vellomar::gateway::bots
