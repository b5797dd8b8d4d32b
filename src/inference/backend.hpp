// The interface of a model server as the engine uses it. The engine holds its backend through a
// shared handle; implementations are safe to call from several tasks at once.
#pragma once

#include "inference/error.hpp"
#include "inference/types.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vellomar::inference {

class InferenceBackend {
public:
    virtual ~InferenceBackend() = default;

    virtual std::string_view name() const = 0;
    // The path of a model file, or for a backend that serves no local files the model's name.
    virtual boost::asio::awaitable<InferenceResult<ModelInfo>> load_model(std::string path, GenerationParams params) = 0;
    virtual boost::asio::awaitable<InferenceResult<void>> unload_model() = 0;
    virtual boost::asio::awaitable<std::optional<ModelInfo>> loaded_model() = 0;
    virtual boost::asio::awaitable<InferenceResult<InferenceResponse>> generate(const InferenceRequest& request) = 0;
    virtual boost::asio::awaitable<bool> is_available() = 0;
    virtual bool requires_local_file() const = 0;
    // The file size plus ten per cent, in whole megabytes.
    virtual std::uint64_t estimate_memory_mb(std::uint64_t file_size_bytes) const;
};

}  // namespace vellomar::inference
