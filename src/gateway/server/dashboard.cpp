#include "gateway/server/dashboard.hpp"

#include <zlib.h>

#include <memory>
#include <mutex>

namespace vellomar::gateway::server {

namespace {

struct Inflated {
    std::once_flag once;
    std::string bytes;
};

Inflated* inflated_table() {
    static std::unique_ptr<Inflated[]> table(new Inflated[detail::EMBEDDED_FILE_COUNT]);
    return table.get();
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
