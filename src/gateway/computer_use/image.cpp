/*
 * Fills, encodes and decodes RGBA pictures held in memory. General pictures go through the stb
 * encoder and decoder; a picture of one colour takes a shorter way that builds the PNG chunks by
 * hand and has zlib compress the same row over and over. Failures come back as short texts in the
 * expected value, and the functions share no state. The stb code is compiled in with internal
 * linkage, with PNG as the one format it reads.
 */
#include "gateway/computer_use/image.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_NO_STDIO
#define STBI_WRITE_NO_STDIO
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Weverything"
#include <stb/stb_image.h>
#include <stb/stb_image_write.h>
#pragma clang diagnostic pop

namespace vellomar::gateway::computer_use {

void fill_region(RgbaImage& image, const Region& region, const std::array<std::uint8_t, 3>& rgb) {
    const std::uint64_t x0 = region[0], y0 = region[1];
    // Added in 64 bits so that a huge region cannot wrap round to a small end. In a picture 100
    // wide, x 90 with width 20 fills columns 90 to 99; a region starting at 100 or beyond fills
    // nothing, as x0 is then not below x1.
    const std::uint64_t x1 = std::min<std::uint64_t>(x0 + region[2], image.width);
    const std::uint64_t y1 = std::min<std::uint64_t>(y0 + region[3], image.height);
    for (std::uint64_t y = y0; y < y1; ++y) {
        auto* row = image.pixels.data() + (y * image.width) * 4;
        for (std::uint64_t x = x0; x < x1; ++x) {
            row[x * 4] = rgb[0];
            row[x * 4 + 1] = rgb[1];
            row[x * 4 + 2] = rgb[2];
            row[x * 4 + 3] = 255;
        }
    }
}

void fill_all(RgbaImage& image, const std::array<std::uint8_t, 3>& rgb) {
    fill_region(image, Region{0, 0, image.width, image.height}, rgb);
}

std::expected<std::string, std::string> encode_png(const RgbaImage& image) {
    // The encoder is given a bare pointer and reads width * height * 4 bytes from it, so a shorter
    // buffer must not get past this check.
    if (image.width == 0 || image.height == 0 || image.pixels.size() != std::size_t{image.width} * image.height * 4)
        return std::unexpected(std::string("image has no pixels"));
    std::string out;
    auto sink = [](void* context, void* data, int size) { static_cast<std::string*>(context)->append(static_cast<const char*>(data), size); };
    const int ok = stbi_write_png_to_func(sink, &out, static_cast<int>(image.width), static_cast<int>(image.height), 4,
                                          image.pixels.data(), static_cast<int>(image.width * 4));
    if (!ok) return std::unexpected(std::string("encoder failed"));
    return out;
}

namespace {

// Most significant byte first, as PNG wants its integers: 258 is written as 00 00 01 02.
void put_u32(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

// The length counts the data alone, while the checksum covers the type and the data, which is why
// the two are joined first.
void put_chunk(std::string& out, std::string_view type, std::string_view data) {
    put_u32(out, static_cast<std::uint32_t>(data.size()));
    std::string body(type);
    body.append(data);
    out += body;
    put_u32(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

}  // namespace

std::expected<std::string, std::string> encode_solid_png(std::uint32_t width, std::uint32_t height, const std::array<std::uint8_t, 3>& rgb) {
    if (width == 0 || height == 0) return std::unexpected(std::string("image has no pixels"));
    // Every row: filter "none", then the colour repeated.
    std::string row(1 + std::size_t{width} * 4, '\0');
    for (std::size_t x = 0; x < width; ++x) {
        row[1 + x * 4] = static_cast<char>(rgb[0]);
        row[2 + x * 4] = static_cast<char>(rgb[1]);
        row[3 + x * 4] = static_cast<char>(rgb[2]);
        row[4 + x * 4] = static_cast<char>(255);
    }
    z_stream z{};
    if (deflateInit(&z, Z_DEFAULT_COMPRESSION) != Z_OK) return std::unexpected(std::string("deflate init failed"));
    std::string idat;
    std::string buffer(64 * 1024, '\0');
    // The input pointer is set back to the one row buffer for each line, so memory does not grow
    // with the height. Z_FINISH goes with the last row alone; a height of 1 finishes at once.
    for (std::uint32_t y = 0; y < height; ++y) {
        z.next_in = reinterpret_cast<Bytef*>(row.data());
        z.avail_in = static_cast<uInt>(row.size());
        const int flush = y + 1 == height ? Z_FINISH : Z_NO_FLUSH;
        int rc = Z_OK;
        // A full output buffer may mean that more is waiting, so deflate is called again. On the
        // last row the loop also goes on until the stream's end is written.
        do {
            z.next_out = reinterpret_cast<Bytef*>(buffer.data());
            z.avail_out = static_cast<uInt>(buffer.size());
            rc = deflate(&z, flush);
            idat.append(buffer.data(), buffer.size() - z.avail_out);
        } while (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
        // Z_BUF_ERROR is not a failure here: it comes back when the extra call after an exactly
        // filled buffer finds nothing left to do.
        if (rc == Z_STREAM_ERROR) {
            deflateEnd(&z);
            return std::unexpected(std::string("deflate failed"));
        }
    }
    deflateEnd(&z);
    std::string out("\x89PNG\r\n\x1a\n", 8);
    std::string ihdr;
    put_u32(ihdr, width);
    put_u32(ihdr, height);
    // The explicit length keeps the zero bytes, at which a conversion from a plain literal would
    // stop.
    ihdr += std::string("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, deflate, adaptive filters, no interlace
    put_chunk(out, "IHDR", ihdr);
    put_chunk(out, "IDAT", idat);
    put_chunk(out, "IEND", {});
    return out;
}

std::expected<RgbaImage, std::string> decode_image(std::string_view bytes) {
    int w = 0, h = 0, channels = 0;
    // The final 4 asks for RGBA whatever the file holds, so the size worked out below fits
    // pictures without alpha too.
    auto* data = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()), static_cast<int>(bytes.size()), &w, &h, &channels, 4);
    if (data == nullptr) return std::unexpected(std::string(stbi_failure_reason() ? stbi_failure_reason() : "unknown format"));
    RgbaImage image;
    image.width = static_cast<std::uint32_t>(w);
    image.height = static_cast<std::uint32_t>(h);
    // Copied because the buffer belongs to stb and must go back through its own free function.
    image.pixels.assign(data, data + std::size_t(w) * h * 4);
    stbi_image_free(data);
    return image;
}

}  // namespace vellomar::gateway::computer_use
