#include "inference/compression/llmlingua.hpp"

#include "core/async.hpp"
#include "core/log.hpp"
#include "core/subprocess_async.hpp"
#include "core/utf8.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>

namespace vellomar::inference::compression {

namespace {

constexpr std::string_view LLMLINGUA_TARGET = "vellomar_inference::compression::llmlingua";
constexpr std::string_view METHOD = "llmlingua-2";
constexpr std::size_t STDERR_SHOWN = 300;
// The compressed text is never larger than what went in by much; this only bounds a runaway.
constexpr std::size_t STDOUT_LIMIT = 64 * 1024 * 1024;

constexpr std::string_view SCRIPT = R"(
import sys, json
data = json.load(sys.stdin)

from llmlingua import PromptCompressor

compressor = PromptCompressor(
    model_name=data["model"],
    use_llmlingua2=True,
)

result = compressor.compress_prompt(
    context=[data["text"]],
    rate=data.get("ratio", 0.5),
    force_tokens=[],
    force_reserve_digit=data.get("force_tokens", True),
)

print(result["compressed_prompt"])
)";

// The ratio as the shortest decimal of the 32-bit value ("0.3", not 0.30000001192092896).
double ratio_number(float r) { return std::strtod(fmt::format("{}", r).c_str(), nullptr); }

std::string first_chars(const std::string& text, std::size_t count) {
    std::size_t at = 0;
    for (std::size_t n = 0; n < count && at < text.size(); ++n) core::utf8::next(text, at);
    return text.substr(0, at);
}

}  // namespace

LlmLinguaCompressor::LlmLinguaCompressor(LlmLinguaConfig config, LlmLinguaLimits limits)
    : config_(std::move(config)), limits_(limits) {}

bool LlmLinguaCompressor::validate_python(std::string_view python) {
    if (python == "python" || python == "python3") return true;
    const std::filesystem::path p(python);
    if (!p.is_absolute()) return false;
    const auto name = p.filename().string();
    return name == "python" || name == "python3";
}

std::string LlmLinguaCompressor::request(const LlmLinguaConfig& config, std::string_view text) {
    nlohmann::json body = {{"force_tokens", config.force_tokens},
                           {"model", config.model},
                           {"ratio", ratio_number(config.target_ratio)},
                           {"text", std::string(text)}};
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string_view LlmLinguaCompressor::script() { return SCRIPT; }

boost::asio::awaitable<bool> LlmLinguaCompressor::probe() {
    if (!config_.enabled || !validate_python(config_.python)) co_return false;
    auto command = core::async_command_for(config_.python);
    command.args = {"-c", std::string(LLMLINGUA_PROBE)};
    command.stdout_mode = core::Command::Output::Discard;
    command.capture_limit = LLMLINGUA_STDERR_LIMIT;
    command.time_limit(limits_.probe);
    command.stop = limits_.stop;
    auto run = co_await core::async_run_process(std::move(command));
    if (!run) co_return false;
    if (run->status.timed_out)
        log::emit(log::Level::Warn, LLMLINGUA_TARGET, "LLMLingua availability check timed out",
                  {{"limit_ms", std::to_string(limits_.probe.count())}});
    co_return run->status.success();
}

boost::asio::awaitable<bool> LlmLinguaCompressor::is_available() {
    for (;;) {
        {
            std::lock_guard lock(mu_);
            if (available_) co_return *available_;
            if (!probing_) {
                probing_ = true;
                break;
            }
        }
        co_await core::sleep_for(std::chrono::milliseconds(10), {});
    }
    // Cleared even when this task is abandoned mid-probe, so a waiter takes over.
    struct Release {
        LlmLinguaCompressor* self;
        ~Release() {
            std::lock_guard lock(self->mu_);
            self->probing_ = false;
        }
    } release{this};
    const bool answer = co_await probe();
    std::lock_guard lock(mu_);
    available_ = answer;
    co_return answer;
}

boost::asio::awaitable<InferenceResult<std::pair<std::string, CompressionStats>>> LlmLinguaCompressor::compress(std::string text) {
    using Out = InferenceResult<std::pair<std::string, CompressionStats>>;
    const auto n = text.size();
    if (n < config_.min_length) {
        auto stats = CompressionStats(n, n, std::string(METHOD), false);
        co_return Out(std::pair{std::move(text), std::move(stats)});
    }
    if (!validate_python(config_.python))
        co_return Out(std::unexpected(InferenceError::config(fmt::format("Invalid python path: {}", config_.python))));

    auto command = core::async_command_for(config_.python);
    command.args = {"-c", std::string(SCRIPT)};
    command.input(request(config_, text));
    command.capture_limit = STDOUT_LIMIT;
    command.stderr_capture_limit = LLMLINGUA_STDERR_LIMIT;
    command.time_limit(limits_.compress);
    command.stop = limits_.stop;
    auto run = co_await core::async_run_process(std::move(command));
    if (!run) co_return Out(std::unexpected(InferenceError::generation_failed(fmt::format("LLMLingua spawn error: {}", run.error().to_string()))));
    if (run->status.cancelled) co_return Out(std::unexpected(InferenceError::generation_failed("LLMLingua stopped: the call was ended")));
    if (run->status.timed_out) co_return Out(std::unexpected(InferenceError::generation_failed("LLMLingua timeout (60s)")));
    if (!run->status.success())
        co_return Out(std::unexpected(InferenceError::generation_failed(
            fmt::format("LLMLingua error: {}", first_chars(core::utf8_lossy(run->stderr_text), STDERR_SHOWN)))));
    const std::string out(core::utf8::trim(core::utf8_lossy(run->stdout_text)));
    if (out.empty()) co_return Out(std::unexpected(InferenceError::generation_failed("Empty LLMLingua output")));
    auto stats = CompressionStats(n, out.size(), std::string(METHOD), false);
    co_return Out(std::pair{out, std::move(stats)});
}

}  // namespace vellomar::inference::compression
