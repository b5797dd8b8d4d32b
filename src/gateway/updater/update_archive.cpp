// The release archive is a gzip'd tar. It is decoded in memory as a stream, and only the content of
// the entry we want is kept: nothing from the archive is written to disk, and no name in it is ever
// used as a path.
#include "gateway/updater/updater.hpp"

#include "core/log.hpp"

#include <fmt/core.h>

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

namespace vellomar::gateway::updater {

namespace {

constexpr std::string_view ARCHIVE_TARGET = "vellomar_gateway::updater";
constexpr std::string_view BINARY_NAME = "vellomar";
constexpr std::size_t TAR_BLOCK = 512;
// Inflating the entries we pass over costs only time, but a crafted archive could make that
// time unbounded; a real release holds the executable and a few small files.
constexpr std::uint64_t MAX_INFLATED_BYTES = std::uint64_t{1} << 30;
// GNU long names and pax records describe one path; anything bigger is not an archive of ours.
constexpr std::uint64_t MAX_META_BYTES = 64 * 1024;

class GzipStream {
public:
    explicit GzipStream(std::string_view bytes) {
        ok_ = inflateInit2(&z_, 15 + 16) == Z_OK;  // gzip wrapper only
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
        z_.avail_in = 0;
        input_ = bytes;
    }
    ~GzipStream() {
        if (ok_) inflateEnd(&z_);
    }
    GzipStream(const GzipStream&) = delete;
    GzipStream& operator=(const GzipStream&) = delete;

    // Fills all of `out`; false when the stream ends early, is corrupt or passes the overall cap.
    bool read(char* out, std::size_t n) {
        if (!ok_) return false;
        total_ += n;
        if (total_ > MAX_INFLATED_BYTES) return false;
        z_.next_out = reinterpret_cast<Bytef*>(out);
        while (n > 0) {
            const auto chunk = static_cast<uInt>(std::min<std::size_t>(n, 1u << 30));
            z_.avail_out = chunk;
            while (z_.avail_out > 0) {
                if (z_.avail_in == 0) {
                    const auto take = static_cast<uInt>(std::min<std::size_t>(input_.size(), 1u << 20));
                    if (take == 0) return false;
                    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input_.data()));
                    z_.avail_in = take;
                    input_.remove_prefix(take);
                }
                const int rc = inflate(&z_, Z_NO_FLUSH);
                if (rc == Z_STREAM_END && z_.avail_out > 0) return false;
                if (rc != Z_OK && rc != Z_STREAM_END) return false;
            }
            n -= chunk;
        }
        return true;
    }

    bool skip(std::uint64_t n) {
        std::array<char, 64 * 1024> scratch;
        while (n > 0) {
            const auto step = static_cast<std::size_t>(std::min<std::uint64_t>(n, scratch.size()));
            if (!read(scratch.data(), step)) return false;
            n -= step;
        }
        return true;
    }

private:
    z_stream z_{};
    std::string_view input_;
    std::uint64_t total_ = 0;
    bool ok_ = false;
};

std::uint64_t tar_padded(std::uint64_t size) { return (size + TAR_BLOCK - 1) / TAR_BLOCK * TAR_BLOCK; }

std::string_view tar_field(const char* header, std::size_t offset, std::size_t len) {
    const char* start = header + offset;
    return {start, strnlen(start, len)};
}

// Octal, space or NUL terminated, or GNU base-256 when the high bit of the first byte is set.
std::optional<std::uint64_t> tar_number(const char* header, std::size_t offset, std::size_t len) {
    const auto* p = reinterpret_cast<const unsigned char*>(header + offset);
    std::uint64_t value = 0;
    if (p[0] & 0x80) {
        if (p[0] != 0x80) return std::nullopt;  // negative or wider than we accept
        for (std::size_t i = 1; i < len; ++i) {
            if (value >> 56) return std::nullopt;
            value = (value << 8) | p[i];
        }
        return value;
    }
    std::size_t i = 0;
    while (i < len && p[i] == ' ') ++i;
    bool digits = false;
    for (; i < len && p[i] >= '0' && p[i] <= '7'; ++i) {
        if (value >> 60) return std::nullopt;
        value = value * 8 + (p[i] - '0');
        digits = true;
    }
    for (; i < len; ++i)
        if (p[i] != ' ' && p[i] != '\0') return std::nullopt;
    if (!digits) return std::nullopt;
    return value;
}

bool tar_checksum_matches(const char* header) {
    const auto stored = tar_number(header, 148, 8);
    if (!stored) return false;
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < TAR_BLOCK; ++i)
        sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(header[i]);
    return sum == *stored;
}

// The "path" record of a pax extended header ("<len> path=<value>\n" records).
std::optional<std::string> pax_path(std::string_view records) {
    std::optional<std::string> path;
    while (!records.empty()) {
        const auto space = records.find(' ');
        if (space == std::string_view::npos) break;
        std::size_t len = 0;
        for (char c : records.substr(0, space)) {
            if (c < '0' || c > '9') return path;
            len = len * 10 + static_cast<std::size_t>(c - '0');
        }
        if (len <= space + 1 || len > records.size()) return path;
        auto record = records.substr(space + 1, len - space - 1);
        if (record.ends_with('\n')) record.remove_suffix(1);
        if (record.starts_with("path=")) path = std::string(record.substr(5));
        records.remove_prefix(len);
    }
    return path;
}

// Absolute, or with a ".." component: never a name we would take, whatever its last part.
bool unsafe_entry_path(std::string_view path) {
    if (path.starts_with('/')) return true;
    for (std::size_t start = 0; start <= path.size();) {
        const auto end = std::min(path.find('/', start), path.size());
        if (path.substr(start, end - start) == "..") return true;
        start = end + 1;
    }
    return false;
}

std::string_view last_path_component(std::string_view path) {
    while (path.ends_with('/')) path.remove_suffix(1);
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::optional<std::string> find_binary(std::string_view archive) {
    GzipStream gz(archive);
    std::array<char, TAR_BLOCK> header;
    std::optional<std::string> long_name;  // from a GNU 'L' or pax 'x' entry, for the next entry
    for (;;) {
        if (!gz.read(header.data(), header.size())) return std::nullopt;
        if (std::all_of(header.begin(), header.end(), [](char c) { return c == 0; })) return std::nullopt;
        if (!tar_checksum_matches(header.data())) return std::nullopt;
        const auto size = tar_number(header.data(), 124, 12);
        if (!size) return std::nullopt;
        const char type = header[156];

        if (type == 'L' || type == 'x') {
            if (*size > MAX_META_BYTES) return std::nullopt;
            std::string meta(static_cast<std::size_t>(tar_padded(*size)), '\0');
            if (!gz.read(meta.data(), meta.size())) return std::nullopt;
            meta.resize(static_cast<std::size_t>(*size));
            if (type == 'L') long_name = std::string(meta.c_str());
            else if (auto p = pax_path(meta)) long_name = std::move(*p);
            continue;
        }

        std::string path;
        if (long_name) {
            path = std::move(*long_name);
            long_name.reset();
        } else {
            const auto prefix = tar_field(header.data(), 345, 155);
            // POSIX ustar splits long names into a prefix; old GNU headers ("ustar  ") keep other
            // data there and use 'L' entries instead.
            const bool ustar = tar_field(header.data(), 257, 6) == "ustar";
            path = (ustar && !prefix.empty()) ? std::string(prefix) + "/" + std::string(tar_field(header.data(), 0, 100))
                                              : std::string(tar_field(header.data(), 0, 100));
        }

        if (type == '1' || type == '2') {
            log::emit(log::Level::Warn, ARCHIVE_TARGET, "Skipping symlink/hardlink entry in archive", {{"path", path}});
        } else if (unsafe_entry_path(path)) {
            log::emit(log::Level::Warn, ARCHIVE_TARGET, "Skipping unsafe archive entry", {{"path", path}});
        } else if ((type == '0' || type == '\0' || type == '7') && last_path_component(path) == BINARY_NAME) {
            if (*size >= MAX_UPDATE_BYTES) return std::nullopt;
            std::string content(static_cast<std::size_t>(*size), '\0');
            if (!gz.read(content.data(), content.size())) return std::nullopt;
            return content;
        }
        if (!gz.skip(tar_padded(*size))) return std::nullopt;
    }
}

}  // namespace

std::expected<std::string, std::string> extract_binary_from_archive(std::string_view archive) {
    if (auto content = find_binary(archive)) return std::move(*content);
    return std::unexpected(fmt::format("Binary '{}' not found in archive", BINARY_NAME));
}

}  // namespace vellomar::gateway::updater
