// Loading, unloading and listing models through the engine's active backend.
#include "inference/engine.hpp"

#include "core/utf8.hpp"

namespace vellomar::inference {

// Turns the name into a path if the backend serves files, loads it with the configured generation
// settings and records the result in the catalogue.
boost::asio::awaitable<InferenceResult<ModelInfo>> InferenceEngine::load_model(std::string name) {
    auto backend = get_backend();
    if (!backend) co_return std::unexpected(std::move(backend.error()));
    std::string path = name;
    // A remote server resolves model names itself; only a file-serving backend needs a file.
    if ((*backend)->requires_local_file()) {
        auto resolved = co_await model_manager_->resolve_path(name);
        if (!resolved) co_return std::unexpected(std::move(resolved.error()));
        path = core::utf8_lossy(resolved->native());
    }
    auto loaded = co_await (*backend)->load_model(std::move(path), config_.generation);
    if (!loaded) co_return loaded;
    // Recorded only after success, under the name the backend reports rather than the one asked
    // for. generate compares request.model with this record to decide on a reload.
    model_manager_->set_loaded(loaded->name, loaded->context_length);
    co_return loaded;
}

boost::asio::awaitable<InferenceResult<void>> InferenceEngine::unload_model() {
    auto backend = get_backend();
    if (!backend) co_return std::unexpected(std::move(backend.error()));
    auto unloaded = co_await (*backend)->unload_model();
    // A failed unload leaves the catalogue's record untouched, so it still names the loaded model.
    if (!unloaded) co_return unloaded;
    model_manager_->set_unloaded();
    co_return InferenceResult<void>{};
}

// Answered from the catalogue alone, so it works without a backend.
boost::asio::awaitable<std::vector<ModelInfo>> InferenceEngine::list_models() { co_return co_await model_manager_->list(); }

}  // namespace vellomar::inference
