// What every text compressor reports: the method, the sizes before and after (bytes for the
// codecs, estimated tokens for the streaming window), their ratio and whether the text can be
// rebuilt exactly.
#pragma once

#include <cstdint>
#include <string>

namespace vellomar::inference::compression {

struct CompressionStats {
    std::string method;
    std::uint64_t uncompressed_size = 0;
    std::uint64_t compressed_size = 0;
    // uncompressed / compressed; +infinity when nothing is left.
    double ratio = 1.0;
    bool lossless = false;

    CompressionStats() = default;
    CompressionStats(std::uint64_t uncompressed, std::uint64_t compressed, std::string method_, bool lossless_);
};

}  // namespace vellomar::inference::compression
