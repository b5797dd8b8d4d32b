// The dashboard single-page app, built into the program as raw DEFLATE streams: its script and
// style sheet under /assets/, and its page for every other GET so that client routes load it.
#pragma once

#include "net/router.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vellomar::gateway::server {

namespace detail {
struct EmbeddedFile {
    const char* path;
    const unsigned char* deflated;
    std::size_t deflated_size;
    std::size_t size;
    std::uint32_t crc32;  // of the inflated bytes
};
extern const EmbeddedFile EMBEDDED_FILES[];
extern const std::size_t EMBEDDED_FILE_COUNT;
}  // namespace detail

struct Asset {
    // Backslashes read as slashes; otherwise an exact, case-sensitive name: no "..", no leading
    // slash, no percent-decoding beyond the router's.
    static std::optional<Asset> get(std::string_view path);
    // Inflated once per file on first use, then kept.
    const std::string& data() const;
    // The file as one gzip member, built once from the stored DEFLATE bytes.
    const std::string& gzip() const;
    std::string_view path() const;

    std::size_t index;
};

// True when an Accept-Encoding value lets gzip through: "gzip" or "*" listed without q=0.
bool accepts_gzip(std::string_view accept_encoding);

// Paths of the embedded files, sorted (for tests and the page's own references).
std::vector<std::string> asset_paths();

net::Router dashboard_router();

}  // namespace vellomar::gateway::server
