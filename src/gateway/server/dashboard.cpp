#include "gateway/server/dashboard.hpp"

#include "core/utf8.hpp"

#include <zlib.h>

#include <memory>
#include <mutex>

namespace vellomar::gateway::server {

namespace {

struct Inflated {
    std::once_flag once;
    std::string bytes;
    std::once_flag gzip_once;
    std::string gzip;
};

Inflated* inflated_table() {
    static std::unique_ptr<Inflated[]> table(new Inflated[detail::EMBEDDED_FILE_COUNT]);
    return table.get();
}

void put_le32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// A gzip member around the stored stream: fixed header (no name, no time, unknown OS), the DEFLATE
// bytes as they are, then CRC-32 and the length modulo 2^32.
std::string gzip_member(const detail::EmbeddedFile& f) {
    static constexpr unsigned char HEADER[] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 2, 0xff};
    std::string out(reinterpret_cast<const char*>(HEADER), sizeof HEADER);
    out.append(reinterpret_cast<const char*>(f.deflated), f.deflated_size);
    put_le32(out, f.crc32);
    put_le32(out, static_cast<std::uint32_t>(f.size));
    return out;
}

std::string inflate_raw(const detail::EmbeddedFile& f) {
    std::string out(f.size, '\0');
    z_stream zs{};
    if (inflateInit2(&zs, -15) != Z_OK) return {};
    zs.next_in = const_cast<Bytef*>(f.deflated);
    zs.avail_in = static_cast<uInt>(f.deflated_size);
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    int rc = inflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    inflateEnd(&zs);
    return rc == Z_STREAM_END ? out : std::string();
}

constexpr std::string_view SECURITY_HEADERS[][2] = {
    {"X-Content-Type-Options", "nosniff"},
    {"X-Frame-Options", "DENY"},
    {"X-XSS-Protection", "1; mode=block"},
    {"Referrer-Policy", "strict-origin-when-cross-origin"},
    // Nothing inline runs and nothing loads from another host.
    {"Content-Security-Policy",
     "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; connect-src 'self' ws: wss:; img-src 'self' data:;"},
};

net::Headers security_headers() {
    net::Headers h;
    for (auto& [k, v] : SECURITY_HEADERS) h.emplace_back(std::string(k), std::string(v));
    return h;
}

std::string content_type_for(std::string_view path) {
    auto slash = path.rfind('/');
    auto name = path.substr(slash == std::string_view::npos ? 0 : slash + 1);
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return "application/octet-stream";
    auto ext = name.substr(dot + 1);
    if (ext == "js" || ext == "mjs") return "text/javascript";
    if (ext == "css") return "text/css";
    if (ext == "html" || ext == "htm") return "text/html";
    if (ext == "json") return "application/json";
    if (ext == "svg") return "image/svg+xml";
    if (ext == "png") return "image/png";
    if (ext == "ico") return "image/x-icon";
    if (ext == "woff2") return "font/woff2";
    return "application/octet-stream";
}

}  // namespace

std::optional<Asset> Asset::get(std::string_view path) {
    std::string p(path);
    std::replace(p.begin(), p.end(), '\\', '/');
    const auto* begin = detail::EMBEDDED_FILES;
    const auto* end = begin + detail::EMBEDDED_FILE_COUNT;
    auto it = std::lower_bound(begin, end, p, [](const detail::EmbeddedFile& f, const std::string& key) {
        return std::string_view(f.path) < key;
    });
    if (it == end || std::string_view(it->path) != p) return std::nullopt;
    return Asset{static_cast<std::size_t>(it - begin)};
}

const std::string& Asset::data() const {
    auto& slot = inflated_table()[index];
    std::call_once(slot.once, [&] { slot.bytes = inflate_raw(detail::EMBEDDED_FILES[index]); });
    return slot.bytes;
}

const std::string& Asset::gzip() const {
    auto& slot = inflated_table()[index];
    std::call_once(slot.gzip_once, [&] { slot.gzip = gzip_member(detail::EMBEDDED_FILES[index]); });
    return slot.gzip;
}

bool accepts_gzip(std::string_view value) {
    while (!value.empty()) {
        auto comma = value.find(',');
        auto item = value.substr(0, comma);
        value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
        auto semi = item.find(';');
        auto coding = core::utf8::trim(item.substr(0, semi));
        if (!core::utf8::iequals_ascii(coding, "gzip") && coding != "*") continue;
        if (semi == std::string_view::npos) return true;
        auto param = core::utf8::trim(item.substr(semi + 1));
        if (!(param.starts_with("q=") || param.starts_with("Q="))) return true;
        // q=0, q=0.0, q=0.000 refuse the coding; any other weight accepts it.
        auto weight = param.substr(2);
        if (weight.find_first_not_of("0.") != std::string_view::npos) return true;
    }
    return false;
}

std::string_view Asset::path() const { return detail::EMBEDDED_FILES[index].path; }

std::vector<std::string> asset_paths() {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < detail::EMBEDDED_FILE_COUNT; ++i) out.emplace_back(detail::EMBEDDED_FILES[i].path);
    return out;
}

net::Router dashboard_router() {
    net::Router r;
    r.get("/assets/{*path}", [](const net::HttpRequest& req, net::RequestContext&) -> boost::asio::awaitable<net::HttpResponse> {
        auto lookup = "assets/" + std::string(req.param("path").value_or(""));
        auto asset = Asset::get(lookup);
        if (!asset) co_return net::HttpResponse(404, {}, "Not found");
        auto headers = security_headers();
        headers.emplace_back("Content-Type", content_type_for(lookup));
        headers.emplace_back("cache-control", "public, max-age=31536000, immutable");
        headers.emplace_back("Vary", "Accept-Encoding");
        if (auto accept = req.header("accept-encoding"); accept && accepts_gzip(*accept)) {
            headers.emplace_back("Content-Encoding", "gzip");
            co_return net::HttpResponse(200, std::move(headers), asset->gzip());
        }
        co_return net::HttpResponse(200, std::move(headers), asset->data());
    });
    r.fallback([](const net::HttpRequest&, net::RequestContext&) -> boost::asio::awaitable<net::HttpResponse> {
        auto page = Asset::get("index.html");
        if (!page) co_return net::HttpResponse(404, {}, "Dashboard not built");
        auto headers = security_headers();
        headers.emplace_back("Content-Type", "text/html; charset=utf-8");
        const auto& bytes = page->data();
        co_return net::HttpResponse(200, std::move(headers), core::is_valid_utf8(bytes) ? bytes : std::string());
    });
    return r;
}

}  // namespace vellomar::gateway::server
