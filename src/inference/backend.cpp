#include "inference/backend.hpp"

namespace vellomar::inference {

std::uint64_t InferenceBackend::estimate_memory_mb(std::uint64_t file_size_bytes) const {
    return file_size_bytes / 1'048'576 * 11 / 10;
}

}  // namespace vellomar::inference
