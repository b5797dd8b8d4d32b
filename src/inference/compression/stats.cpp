/*
 * Derives the ratio once, at construction: 300 bytes down to 100 give 3.0, while a compressed size
 * of 0 gives infinity without dividing, even when both sizes are 0.
 */
#include "inference/compression/stats.hpp"

#include <limits>

namespace vellomar::inference::compression {

CompressionStats::CompressionStats(std::uint64_t uncompressed, std::uint64_t compressed, std::string method_, bool lossless_)
    : method(std::move(method_)),
      uncompressed_size(uncompressed),
      compressed_size(compressed),
      ratio(compressed == 0 ? std::numeric_limits<double>::infinity()
                            : static_cast<double>(uncompressed) / static_cast<double>(compressed)),
      lossless(lossless_) {}

}  // namespace vellomar::inference::compression
