/*
 * Renders an InferenceError as one line of text. Each kind fills at most two strings, and
 * to_string puts them into that kind's sentence.
 */
#include "inference/error.hpp"

#include <fmt/core.h>

namespace vellomar::inference {

// The sizes are stored as decimal text to fit the two string fields: 16000 and 8000 read back as
// "need 16000MB, available 8000MB".
InferenceError InferenceError::out_of_memory(std::uint64_t need_mb, std::uint64_t available_mb) {
    return {Kind::OutOfMemory, std::to_string(need_mb), std::to_string(available_mb)};
}

std::string InferenceError::to_string() const {
    switch (kind_) {
        case Kind::ModelNotFound: return fmt::format("Model not found: {}", first_);
        // Here first_ is the backend's name and second_ the reason; detail() gives only the name.
        case Kind::BackendUnavailable: return fmt::format("Backend unavailable: {} \u2014 {}", first_, second_);
        case Kind::OutOfMemory: return fmt::format("Out of memory: need {}MB, available {}MB", first_, second_);
        case Kind::GenerationFailed: return fmt::format("Generation failed: {}", first_);
        case Kind::ModelAlreadyLoaded: return fmt::format("Model already loaded: {}", first_);
        case Kind::NoModelLoaded: return "No model loaded";
        case Kind::InvalidModelFormat: return fmt::format("Invalid model format: {}", first_);
        case Kind::Config: return fmt::format("Configuration error: {}", first_);
        case Kind::Http: return fmt::format("HTTP backend error: {}", first_);
        case Kind::Io: return fmt::format("IO error: {}", first_);
        case Kind::Other: return first_;
    }
    // Reached only if kind_ holds none of the listed values.
    return first_;
}

}  // namespace vellomar::inference
