// LLMLingua-2 prompt compression in a child `python3`: the request goes in as JSON on standard
// input, the compressed text comes back on standard output. Lossy. The availability probe (one
// import) is bounded to 30 s and a compression to 60 s; on either limit the child's process group
// is killed, and at most 64 KiB of its standard error is kept.
#pragma once

#include "inference/compression/stats.hpp"
#include "inference/config.hpp"
#include "inference/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

namespace vellomar::inference::compression {

struct LlmLinguaLimits {
    std::chrono::milliseconds probe{30'000};
    std::chrono::milliseconds compress{60'000};
    // The end of the caller's work (its server stopping, say): a child still running then is
    // killed at once rather than left to its limit.
    std::stop_token stop{};
};

inline constexpr std::size_t LLMLINGUA_STDERR_LIMIT = 64 * 1024;
inline constexpr std::string_view LLMLINGUA_PROBE = "from llmlingua import PromptCompressor; print('ok')";

class LlmLinguaCompressor {
public:
    explicit LlmLinguaCompressor(LlmLinguaConfig config, LlmLinguaLimits limits = {});

    // "python", "python3", or an absolute path whose last component is one of them.
    static bool validate_python(std::string_view python);
    // The request the script reads: {"force_tokens","model","ratio","text"}, compact.
    static std::string request(const LlmLinguaConfig& config, std::string_view text);
    static std::string_view script();

    // Worked out once per compressor; callers that arrive meanwhile wait for that answer.
    boost::asio::awaitable<bool> is_available();
    boost::asio::awaitable<InferenceResult<std::pair<std::string, CompressionStats>>> compress(std::string text);

    const LlmLinguaConfig& config() const { return config_; }

private:
    boost::asio::awaitable<bool> probe();

    LlmLinguaConfig config_;
    LlmLinguaLimits limits_;
    std::mutex mu_;
    std::optional<bool> available_;
    bool probing_ = false;
};

}  // namespace vellomar::inference::compression
