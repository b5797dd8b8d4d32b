// The catalogue of the GGUF model files in one models directory: a scan groups the shards of a
// split model into one entry and reads family, size and quantisation from the file names; the
// catalogue also remembers which model the engine loaded and turns a model name into its file.
#pragma once

#include "inference/error.hpp"
#include "inference/types.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::inference {

class ModelManager {
public:
    explicit ModelManager(std::filesystem::path models_dir) : models_dir_(std::move(models_dir)) {}

    // Re-reads the directory (creating it when missing: then an empty list and the catalogue as
    // it was) and replaces the catalogue.
    boost::asio::awaitable<InferenceResult<std::vector<ModelInfo>>> scan();
    // The catalogue with the loaded model marked; scans when the catalogue is empty.
    boost::asio::awaitable<std::vector<ModelInfo>> list();
    // The file to load for a name: <name>.gguf, the name itself, or the first shard of a split
    // model. A name with "/", "\" or ".." is not looked up.
    boost::asio::awaitable<InferenceResult<std::filesystem::path>> resolve_path(std::string name);
    void set_loaded(const std::string& name, std::uint32_t context_length);
    void set_unloaded();
    std::optional<std::string> loaded_name() const;

    const std::filesystem::path& models_dir() const { return models_dir_; }

    static std::string extract_param_count(std::string_view name);
    static std::string extract_architecture(std::string_view name);
    static std::string extract_quantization(std::string_view name);

private:
    std::filesystem::path models_dir_;
    mutable std::shared_mutex catalogue_mu_;
    std::map<std::string, ModelInfo> catalogue_;
    mutable std::shared_mutex loaded_mu_;
    std::optional<std::string> loaded_;
};

// True when a file stem ends in a shard suffix, "-" five digits "-of-" five digits; the length
// of the suffix then.
std::optional<std::size_t> shard_suffix_length(std::string_view stem);

}  // namespace vellomar::inference
