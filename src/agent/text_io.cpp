/*
 * Reads a whole file and checks that it is UTF-8, handing errors on as text, and tells whether a
 * path has an entry.
 */
#include "agent/text_io.hpp"

#include "core/fs.hpp"
#include "core/utf8.hpp"

namespace vellomar::agent {

std::expected<std::string, std::string> read_utf8_file(const std::filesystem::path& path, std::size_t limit) {
    auto bytes = core::read_bytes(path, limit);
    if (!bytes) return std::unexpected(bytes.error().message());
    if (!core::is_valid_utf8(*bytes)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
    return std::move(*bytes);
}

bool present(const std::filesystem::path& path) {
    std::error_code ec;
    // symlink_status does not follow a link, and a lookup that fails for a reason other than
    // absence yields another type, so ec can go unread.
    return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found;
}

}  // namespace vellomar::agent
