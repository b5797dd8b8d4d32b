/*
 * Sends each generation as one POST to the chat address and turns the reply into an
 * InferenceResponse; availability is a GET of the models address. A reply passes from bytes to a
 * JSON tree to the wire records described by the schemas, and a failure of transport, status or
 * shape comes back as an http error. Loading and unloading contact no server: they only set or
 * clear a record behind a mutex, which generate does not consult.
 */
#include "inference/openai_compat.hpp"

#include "core/html.hpp"
#include "core/json_tree.hpp"
#include "core/record_io.hpp"
#include "core/utf8.hpp"
#include "net/http.hpp"

#include <cmath>

#include <fmt/core.h>

namespace vellomar::inference {

namespace {

struct WireMessage {
    std::string role;
    std::string content;
};
struct WireChoice {
    WireMessage message;
};
struct WireUsage {
    std::uint32_t prompt_tokens = 0;
    std::uint32_t completion_tokens = 0;
};
// The choices key must be present but its list may be empty, and usage may be missing; generate
// handles both cases.
struct WireResponse {
    std::vector<WireChoice> choices;
    std::optional<WireUsage> usage;
};

}  // namespace
}  // namespace vellomar::inference

namespace vellomar::core::record {

using vellomar::inference::WireChoice;
using vellomar::inference::WireMessage;
using vellomar::inference::WireResponse;
using vellomar::inference::WireUsage;

// Specialisations have to stand in the template's own namespace and be declared before the first
// read<WireResponse>, which is why the inference namespace is closed above and reopened below.
template <>
struct Schema<WireMessage> {
    static constexpr std::string_view name = "ChatMessage";
    static constexpr FieldInfo fields[] = {req<&WireMessage::role>("role"), req<&WireMessage::content>("content")};
};
template <>
struct Schema<WireChoice> {
    static constexpr std::string_view name = "ChatChoice";
    static constexpr FieldInfo fields[] = {req<&WireChoice::message>("message")};
};
template <>
struct Schema<WireUsage> {
    static constexpr std::string_view name = "ChatUsage";
    static constexpr FieldInfo fields[] = {req<&WireUsage::prompt_tokens>("prompt_tokens"),
                                           req<&WireUsage::completion_tokens>("completion_tokens")};
};
template <>
struct Schema<WireResponse> {
    static constexpr std::string_view name = "ChatResponse";
    static constexpr FieldInfo fields[] = {req<&WireResponse::choices>("choices"), opt<&WireResponse::usage>("usage")};
};

}  // namespace vellomar::core::record

namespace vellomar::inference {

namespace {

std::string trimmed_base(std::string_view base) {
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    return std::string(base);
}


// The shortest decimal that reads back as the same 32-bit value: 0.7 stays 0.7.
void append_f32(std::string& out, float v) {
    // JSON has no notation for NaN or infinity, and writing fmt's "nan" or "inf" would make the
    // whole body invalid.
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    out += fmt::format("{}", v);
}

// A body read as text: a byte-order mark dropped, bad sequences replaced.
std::string body_text(std::string_view body) {
    if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
    return core::utf8_lossy(body);
}

// Gives the number with its phrase, as in "404 Not Found", or the number alone when there is no
// phrase for it.
std::string status_text(int status) {
    const auto phrase = net::reason_phrase(status);
    return phrase.empty() ? std::to_string(status) : fmt::format("{} {}", status, phrase);
}

}  // namespace

OpenAiCompatBackend::OpenAiCompatBackend(OpenAiCompatConfig config, net::HttpClient client)
    : config_(std::move(config)), client_(std::move(client)) {
    // Reads config_ and not the parameter, which has already been moved from.
    const auto base = trimmed_base(config_.base_url);
    chat_url_ = fmt::format("{}/chat/completions", base);
    models_url_ = fmt::format("{}/models", base);
}

net::ClientHeaders OpenAiCompatBackend::auth_headers() const {
    // Without a key no Authorization header is sent at all.
    if (!config_.api_key) return {};
    return {{"Authorization", fmt::format("Bearer {}", *config_.api_key)}};
}

// Builds the text by hand, passing each string through append_json_string for quoting. With model
// "m", prompt "hi", 64 tokens, temperature 0.7, top_p 0.5 and nothing else set, it gives
// {"model":"m","messages":[{"role":"user","content":"hi"}],"max_tokens":64,"temperature":0.7,"top_p":0.5}.
std::string OpenAiCompatBackend::chat_body(const InferenceRequest& request, std::string_view model) {
    std::string out;
    // Only a size hint: 160 leaves room for the fixed text, and the string still grows when
    // escapes or stop texts need more.
    out.reserve(request.system_prompt.size() + request.prompt.size() + model.size() + 160);
    out += "{\"model\":";
    core::append_json_string(out, model);
    out += ",\"messages\":[";
    // An empty system prompt leaves its message out. The comma belongs to this block because the
    // user message always follows.
    if (!request.system_prompt.empty()) {
        out += "{\"role\":\"system\",\"content\":";
        core::append_json_string(out, request.system_prompt);
        out += "},";
    }
    out += "{\"role\":\"user\",\"content\":";
    core::append_json_string(out, request.prompt);
    out += "}],\"max_tokens\":";
    out += std::to_string(request.params.max_tokens);
    out += ",\"temperature\":";
    append_f32(out, request.params.temperature);
    out += ",\"top_p\":";
    append_f32(out, request.params.top_p);
    // With no stop texts the key is omitted rather than sent as an empty list.
    if (!request.params.stop.empty()) {
        out += ",\"stop\":[";
        for (std::size_t i = 0; i < request.params.stop.size(); ++i) {
            if (i > 0) out += ',';
            core::append_json_string(out, request.params.stop[i]);
        }
        out += ']';
    }
    out += '}';
    return out;
}

// Both arguments are ignored: the model is the one named in the configuration, and the path field
// carries the server's base address. The context length is a fixed figure, not one asked of the
// server.
boost::asio::awaitable<InferenceResult<ModelInfo>> OpenAiCompatBackend::load_model(std::string, GenerationParams) {
    ModelInfo info;
    info.name = config_.model;
    info.path = config_.base_url;
    info.architecture = "remote";
    info.param_count = "unknown";
    info.quantization = "unknown";
    info.context_length = 4096;
    info.loaded = true;
    {
        // The inner scope releases the lock before the coroutine returns, so the mutex is never
        // held across a suspension.
        std::lock_guard lock(loaded_mu_);
        loaded_ = info;
    }
    co_return info;
}

boost::asio::awaitable<InferenceResult<void>> OpenAiCompatBackend::unload_model() {
    {
        std::lock_guard lock(loaded_mu_);
        loaded_.reset();
    }
    co_return InferenceResult<void>{};
}

boost::asio::awaitable<std::optional<ModelInfo>> OpenAiCompatBackend::loaded_model() {
    // The record is copied under the lock, so the caller holds a snapshot that later loads and
    // unloads do not change.
    std::optional<ModelInfo> copy;
    {
        std::lock_guard lock(loaded_mu_);
        copy = loaded_;
    }
    co_return copy;
}

// The request is taken by reference into a coroutine, so it must stay alive until the call has
// been awaited. The clock starts before the body is built, so elapsed time covers building, the
// exchange and parsing.
boost::asio::awaitable<InferenceResult<InferenceResponse>> OpenAiCompatBackend::generate(const InferenceRequest& request) {
    const auto start = std::chrono::steady_clock::now();
    // A model named in the request wins over the configured one. The copy is used for the body and
    // again for the response.
    const std::string model = request.model ? *request.model : config_.model;
    net::ClientRequest http("POST", chat_url_);
    http.headers = auth_headers();
    http.headers.emplace_back("Content-Type", "application/json");
    http.body = chat_body(request, model);
    http.timeout = OPENAI_COMPAT_TIMEOUT;
    auto reply = co_await client_.request(std::move(http));
    if (!reply) co_return std::unexpected(InferenceError::http(reply.error().detail()));
    if (!reply->ok()) {
        // The body is made valid text before it is cut, and the cut counts characters, so the
        // message holds at most 200 of them and no broken sequence.
        const auto text = body_text(reply->body);
        co_return std::unexpected(InferenceError::http(
            fmt::format("HTTP {}: {}", status_text(reply->status), core::utf8::first_chars(text, 200))));
    }
    auto tree = core::json_tree::parse(reply->body);
    if (!tree)
        co_return std::unexpected(InferenceError::http(fmt::format("Failed to parse response: {}", tree.error().detail())));
    auto parsed = core::record::read<WireResponse>(*tree);
    if (!parsed) co_return std::unexpected(InferenceError::http(fmt::format("Failed to parse response: {}", parsed.error())));

    InferenceResponse response;
    // Only the first choice is used. An empty list is no error: the response then succeeds with
    // its text left at the default.
    if (!parsed->choices.empty()) response.text = std::move(parsed->choices.front().message.content);
    if (parsed->usage) {
        response.prompt_tokens = parsed->usage->prompt_tokens;
        response.completion_tokens = parsed->usage->completion_tokens;
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    response.elapsed_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    const double seconds = std::chrono::duration<double>(elapsed).count();
    // An exchange under one millisecond reports a rate of 0 instead of dividing by a tiny time.
    // Otherwise 120 completion tokens in 2.0 seconds give 60.
    response.tokens_per_second = response.elapsed_ms == 0 ? 0.0 : response.completion_tokens / seconds;
    response.model = model;
    response.backend = BackendType::OpenAiCompat;
    co_return response;
}

// A transport failure and a status that is not ok both give false, without telling them apart. The
// time limit is the one generate uses, so a silent server can hold this call for up to 300
// seconds.
boost::asio::awaitable<bool> OpenAiCompatBackend::is_available() {
    net::ClientRequest http("GET", models_url_);
    http.headers = auth_headers();
    http.timeout = OPENAI_COMPAT_TIMEOUT;
    auto reply = co_await client_.request(std::move(http));
    co_return reply && reply->ok();
}

}  // namespace vellomar::inference
