/*
 * Sends one question to the Anthropic Messages API and turns the answer into text, usage and cost,
 * or into a typed failure. try_direct_api hands the account walk an attempt that takes one key;
 * the attempt builds the JSON body, posts it through post_messages and reads the reply with
 * parse_response. Attempts share the context's Endpoint, which settles the base address when it is
 * constructed and builds its HTTP client on first use. Failures travel up as ModelError values, so
 * the outcome, a retry delay and any billed usage reach the walk.
 */
#include "gateway/model/direct_api.hpp"

#include "core/async.hpp"
#include "core/json_member.hpp"
#include "gateway/model/accounts.hpp"
#include "gateway/model/model_context.hpp"
#include "gateway/model/rotation.hpp"

#include "net/base_address.hpp"
#include "net/http.hpp"
#include "net/http_client.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <mutex>

namespace vellomar::gateway::model {

namespace {

constexpr std::string_view DIRECT_API_TARGET = "vellomar_gateway::direct_api";

// "400 Bad Request"; a code without a standard phrase gets the placeholder.
std::string status_text(int code) {
    const auto reason = net::reason_phrase(code);
    return fmt::format("{} {}", code, reason.empty() ? std::string_view("<unknown status code>") : reason);
}

// Strict on type: a negative number, a fraction or a number in quotes counts as absent, the same
// as a missing key. The caller decides whether absence is an error or a zero.
std::optional<std::uint64_t> u64_member(const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<std::uint64_t>();
}

// The 2xx body: content blocks (type required, text optional) and optional usage.
std::expected<DirectAnswer, std::string> parse_response(const std::string& body) {
    // With exceptions turned off, malformed text gives a discarded value instead of a throw, so it
    // has to be tested before anything else is asked of the document.
    auto doc = nlohmann::json::parse(body, nullptr, false);
    if (doc.is_discarded()) return std::unexpected(std::string("invalid JSON"));
    if (!doc.is_object()) return std::unexpected(std::string("expected an object"));
    auto content = doc.find("content");
    if (content == doc.end()) return std::unexpected(std::string("missing field `content`"));
    if (!content->is_array()) return std::unexpected(std::string("`content` is not an array"));
    DirectAnswer out;
    for (const auto& block : *content) {
        const auto* type = core::text_member(block, "type");
        if (type == nullptr) return std::unexpected(std::string("missing field `type` in content block"));
        // Blocks of other types are passed over, and text blocks are joined with nothing between
        // them: "Hel", a tool_use block and "lo" give "Hello". An answer without text blocks is
        // still a success here, with empty text; try_direct_api turns that into a failure.
        if (*type != "text") continue;
        if (const auto* text = core::text_member(block, "text")) out.text += *text;
    }
    // Missing or null usage leaves the answer without usage, but usage that is present and
    // malformed fails the whole answer.
    if (auto usage = doc.find("usage"); usage != doc.end() && !usage->is_null()) {
        if (!usage->is_object()) return std::unexpected(std::string("`usage` is not an object"));
        auto input = u64_member(*usage, "input_tokens");
        auto output = u64_member(*usage, "output_tokens");
        if (!input || !output) return std::unexpected(std::string("usage needs input_tokens and output_tokens"));
        stores::TokenUsage u;
        u.input_tokens = *input;
        u.output_tokens = *output;
        // The cache counts are optional, unlike the two above: an answer that does not mention
        // them counts as zero cached tokens.
        u.cache_creation_input_tokens = u64_member(*usage, "cache_creation_input_tokens").value_or(0);
        u.cache_read_input_tokens = u64_member(*usage, "cache_read_input_tokens").value_or(0);
        out.usage = u;
    }
    return out;
}

}  // namespace

std::optional<std::chrono::milliseconds> retry_after_of(std::string_view value) {
    // The service sends whole seconds; a date, which HTTP also allows, is left to the fixed
    // cool-down.
    value = core::utf8::trim(value);
    // Nine digits at most keeps the arithmetic far from overflow: 999999999 seconds is
    // 999999999000 ms, well within 64 bits.
    if (value.empty() || value.size() > 9) return std::nullopt;
    std::int64_t seconds = 0;
    for (char c : value) {
        // Digits only, so "-5", "1.5" and a date all give none. "30" passes: 3, then 3 * 10 + 0 =
        // 30, returned as 30000 ms.
        if (c < '0' || c > '9') return std::nullopt;
        seconds = seconds * 10 + (c - '0');
    }
    return std::chrono::milliseconds(seconds * 1000);
}

namespace {

void log_cache_metrics(const stores::TokenUsage& u) {
    const auto total = u.total_input();
    // A request that reports no input would divide by zero, so it shows 0.0%. With 900 tokens read
    // from the cache out of a total input of 1000, the text is "90.0%".
    const double eff = total == 0 ? 0.0 : static_cast<double>(u.cache_read_input_tokens) / static_cast<double>(total) * 100.0;
    const auto eff_text = fmt::format("{:.1f}%", eff);
    log::emit(log::Level::Info, DIRECT_API_TARGET, "Direct API call completed",
              {{"input", std::to_string(u.input_tokens)},
               {"cache_read", std::to_string(u.cache_read_input_tokens)},
               {"cache_write", std::to_string(u.cache_creation_input_tokens)},
               {"output", std::to_string(u.output_tokens)},
               {"cache_eff", eff_text}});
    if (total > 0)
        log::emit(log::Level::Debug, DIRECT_API_TARGET, "Anthropic API cache metrics",
                  {{"cache_efficiency", eff_text},
                   {"cache_read", std::to_string(u.cache_read_input_tokens)},
                   {"cache_creation", std::to_string(u.cache_creation_input_tokens)},
                   {"input", std::to_string(u.input_tokens)}});
}

}  // namespace

// An address given by the caller is taken as it is and the environment is not consulted. When the
// environment's address is refused, base_url_ stays empty and base_error_ says why, so
// base_error() must be checked before the address is used, as post_messages does.
Endpoint::Endpoint(std::string base_url) : base_url_(std::move(base_url)) {
    if (!base_url_.empty()) return;
    // Like every other route: ANTHROPIC_BASE_URL under the base-address rule, else the real host.
    auto from_env = net::env_base("ANTHROPIC_BASE_URL", DEFAULT_BASE_URL);
    if (from_env) base_url_ = std::move(*from_env);
    else base_error_ = std::move(from_env.error());
}

// Defined here, where net::HttpClient is a complete type: the header only forward-declares it, and
// the unique_ptr could not delete it there.
Endpoint::~Endpoint() = default;

std::expected<const net::HttpClient*, std::string> Endpoint::http_client() const {
    // Concurrent first callers wait for one build. The exception is caught inside the lambda
    // because one that escaped would leave the flag unset, and the next call would build again
    // instead of repeating the same failure.
    std::call_once(built_, [this] {
        try {
            client_ = std::make_unique<net::HttpClient>(net::HttpClientOptions{});
        } catch (const std::exception& e) {
            log::error(DIRECT_API_TARGET, "Failed to build HTTP client: {}", e.what());
        }
    });
    if (!client_) return std::unexpected(std::string("Failed to build HTTP client"));
    // The Endpoint keeps ownership; the pointer is good only as long as the Endpoint lives.
    return client_.get();
}

// A text line writes the newline that ends the line before it, and only the first blank line of a
// run writes one of its own. "a\n\n\nb" grows as "a", "a\n", unchanged, "a\n\nb", and ends as
// "a\n\nb\n". Blank lines at the end collapse into the final newline, and empty input gives "\n".
std::string normalize_system_prompt(std::string_view text) {
    std::string out;
    std::size_t blank_run = 0;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        auto line = text.substr(0, nl);
        // The last line may have no newline. npos + 1 would wrap to 0, remove nothing and loop
        // forever, so that case consumes all that is left.
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        line = core::utf8::trim_end(line);
        if (line.empty()) {
            if (++blank_run == 1) out += '\n';
            continue;
        }
        if (!out.empty()) out += '\n';
        out.append(line);
        blank_run = 0;
    }
    if (out.empty() || out.back() != '\n') out += '\n';
    return out;
}

std::string build_request_body(std::string_view model, std::string_view system_prompt,
                               const std::optional<std::string>& dynamic_text, const std::vector<PriorMessage>& prior,
                               std::string_view user_message) {
    using ojson = nlohmann::ordered_json;
    // An ordered_json keeps members in the order they are inserted; the plain json type would sort
    // them by name.
    const ojson ephemeral = {{"type", "ephemeral"}};
    ojson system = ojson::array();
    system.push_back({{"type", "text"}, {"text", normalize_system_prompt(system_prompt)}, {"cache_control", ephemeral}});
    // The dynamic text follows the cache-marked block, so a change in it leaves the cached prefix
    // before it intact. Text that is only white space adds no block.
    if (dynamic_text && !core::utf8::trim(*dynamic_text).empty()) system.push_back({{"type", "text"}, {"text", *dynamic_text}});
    ojson messages = ojson::array();
    const auto marked = prior.size() >= 4 ? std::optional<std::size_t>(prior.size() - 4) : std::nullopt;
    for (std::size_t i = 0; i < prior.size(); ++i) {
        ojson m = {{"role", prior[i].first}, {"content", prior[i].second}};
        if (marked == i) m["cache_control"] = ephemeral;
        messages.push_back(std::move(m));
    }
    messages.push_back({{"role", "user"}, {"content", user_message}});
    ojson body = {{"model", model}, {"max_tokens", MAX_TOKENS}, {"system", std::move(system)}, {"messages", std::move(messages)}};
    // Prompts can carry bytes that are not valid UTF-8. The replace handler writes U+FFFD for
    // them, where the default handler would throw.
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

boost::asio::awaitable<std::expected<std::string, MessagesFailure>> post_messages(const Endpoint& endpoint, std::string api_key,
                                                                                  std::string_view beta, std::string body) {
    // For failures without an HTTP answer: status stays 0 and the body empty, which is how a
    // caller tells them from a refusal by the API.
    auto failed = [](std::string text) { return std::unexpected(MessagesFailure{ModelError(std::move(text), CallOutcome::Transport)}); };
    if (!endpoint.base_error().empty()) co_return failed(endpoint.base_error());
    auto client = endpoint.http_client();
    if (!client) co_return failed(client.error());

    net::ClientRequest request("POST", endpoint.base_url() + "/v1/messages");
    request.headers = {{"x-api-key", std::move(api_key)},
                       {"anthropic-version", "2023-06-01"},
                       {"anthropic-beta", std::string(beta)},
                       {"content-type", "application/json"}};
    request.body = std::move(body);
    request.timeout = std::chrono::seconds(120);
    request.connect_timeout = std::chrono::seconds(10);

    auto response = co_await (*client)->request(std::move(request));
    if (!response) co_return failed(fmt::format("HTTP request failed: {}", response.error().to_string()));
    if (response->ok()) co_return std::move(response->body);

    // An error body may come from something other than the API, such as a proxy's HTML page.
    // Invalid bytes are replaced, and a body that is not a JSON object simply leaves `detail`
    // null.
    const auto text = core::utf8_lossy(response->body);
    auto err = nlohmann::json::parse(text, nullptr, false);
    // `detail`, `type` and `message` point into `err`, so `err` must stay alive and unchanged
    // until the error is worded.
    const nlohmann::json* detail = nullptr;
    if (err.is_object())
        if (auto it = err.find("error"); it != err.end() && it->is_object()) detail = &*it;
    const auto* type = detail ? core::text_member(*detail, "type") : nullptr;
    const auto* message = detail ? core::text_member(*detail, "message") : nullptr;
    const auto outcome = agent::classify_api_status(response->status, type ? std::string_view(*type) : std::string_view{},
                                                    message ? std::string_view(*message) : std::string_view{});
    // With both type and message the text reads like "Anthropic API error (400 Bad Request):
    // invalid_request_error - ..."; if either is missing, the start of the raw body stands in, cut
    // to 200 bytes.
    auto worded = type != nullptr && message != nullptr
                      ? fmt::format("Anthropic API error ({}): {} - {}", status_text(response->status), *type, *message)
                      : fmt::format("Anthropic API error ({}): {}", status_text(response->status), core::truncate_bytes(text, 200));
    ModelError error(std::move(worded), outcome);
    // A header that is not whole seconds yields none, so the error then carries no delay.
    if (auto after = response->header("retry-after")) error.retry_after = retry_after_of(*after);
    co_return std::unexpected(MessagesFailure{std::move(error), response->status, std::move(response->body)});
}

boost::asio::awaitable<std::expected<DirectAnswer, agent::ModelError>> call_direct_api_with_dynamic(
    const Endpoint& endpoint, std::string api_key, std::string model, std::string system_prompt,
    std::optional<std::string> dynamic_text, std::vector<PriorMessage> prior, std::string user_message) {
    auto posted = co_await post_messages(endpoint, std::move(api_key), "prompt-caching-2024-07-31",
                                         build_request_body(model, system_prompt, dynamic_text, prior, user_message));
    // The caller gets the ModelError alone; the HTTP status and body are dropped here. Code that
    // needs them calls post_messages itself.
    if (!posted) co_return std::unexpected(std::move(posted.error().error));
    auto answer = parse_response(core::utf8_lossy(*posted));
    // A 2xx body that cannot be read is reported as a transport failure, with no usage attached.
    if (!answer) co_return std::unexpected(ModelError(fmt::format("Failed to parse API response: {}", answer.error()), CallOutcome::Transport));
    if (answer->usage) log_cache_metrics(*answer->usage);
    co_return std::move(*answer);
}

}  // namespace vellomar::gateway::model

namespace vellomar::gateway::model {

// The attempt captures the parameters by reference. They are held by value in this coroutine's
// frame, which lives until the walk has been awaited, so the walk must not be detached from it.
boost::asio::awaitable<ModelResult> try_direct_api(ModelContext& runner, std::optional<std::string> dynamic_text,
                                                  std::filesystem::path home, std::string agent_id, std::string prompt, std::string model,
                                                  std::string system_prompt, RequestType request_type) {
    const ModelError no_key{"No API key available for Direct API (OAuth accounts require CLI path)", CallOutcome::NoAccounts};
    // An API-key account's key, then the installation's: a login cannot sign a request of its
    // own.
    auto attempt = [&](std::string key) -> boost::asio::awaitable<ModelResult> {
        // The attempt may run once per account, so only the key is moved; model, prompts and
        // dynamic text are copied for each call. The empty list means no earlier messages: the
        // prompt is the sole user message.
        auto answer = co_await model::call_direct_api_with_dynamic(runner.direct_api, std::move(key), model, system_prompt, dynamic_text, {},
                                                                    prompt);
        if (!answer) co_return std::unexpected(std::move(answer.error()));
        // The Messages API says what a request used, never what it cost. An empty answer is
        // billed all the same, so its failure carries the bill for the walk to book.
        const auto cost_usd = list_cost_usd(answer->usage);
        if (answer->text.empty()) {
            ModelError error{"Empty response from Anthropic API", CallOutcome::EmptyResponse};
            error.usage = answer->usage;
            error.cost_usd = cost_usd;
            co_return std::unexpected(std::move(error));
        }
        co_return ClaudeReply{std::move(answer->text), answer->usage, cost_usd};
    };
    RotationNotices notices;
    // Logs nothing when the rotator is unavailable, unlike the lightweight call, which warns; both
    // return true.
    notices.unavailable = [](const std::string&) { return true; };
    // prompt_bytes counts the prompt alone, without the system prompt or the dynamic text.
    const Booking booking{.agent_id = agent_id, .model = model, .type = request_type, .booked_as = "direct_api", .prompt_bytes = prompt.size()};
    co_return co_await call_over_key_accounts(&runner, home, booking, attempt, no_key, std::move(notices));
}

}  // namespace vellomar::gateway::model
