// A model server that speaks the OpenAI-compatible chat-completions protocol: the server named by
// [openai_compat] of inference.toml, or the one the inference manager found. Each generation is
// one HTTP exchange; the only state is the record of the model last loaded.
#pragma once

#include "inference/backend.hpp"
#include "inference/config.hpp"
#include "net/http_client.hpp"

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

namespace vellomar::inference {

inline constexpr std::chrono::seconds OPENAI_COMPAT_TIMEOUT{300};

class OpenAiCompatBackend final : public InferenceBackend {
public:
    explicit OpenAiCompatBackend(OpenAiCompatConfig config, net::HttpClient client = net::HttpClient());

    std::string_view name() const override { return "openai-compat"; }
    boost::asio::awaitable<InferenceResult<ModelInfo>> load_model(std::string path, GenerationParams params) override;
    boost::asio::awaitable<InferenceResult<void>> unload_model() override;
    boost::asio::awaitable<std::optional<ModelInfo>> loaded_model() override;
    boost::asio::awaitable<InferenceResult<InferenceResponse>> generate(const InferenceRequest& request) override;
    boost::asio::awaitable<bool> is_available() override;
    bool requires_local_file() const override { return false; }

    const std::string& chat_url() const { return chat_url_; }
    const std::string& models_url() const { return models_url_; }

    // The JSON body of one chat-completion request, keys in the protocol's order.
    static std::string chat_body(const InferenceRequest& request, std::string_view model);

private:
    net::ClientHeaders auth_headers() const;

    OpenAiCompatConfig config_;
    std::string chat_url_;
    std::string models_url_;
    net::HttpClient client_;
    std::mutex loaded_mu_;
    std::optional<ModelInfo> loaded_;
};

}  // namespace vellomar::inference
