/*
 * Sends one JSON-RPC call to Odoo and turns the reply into a result value or an error text.
 * execute_kw packs the database, user, credential and model call into one argument list and hands
 * it to jsonrpc_call, which posts it. The reply then passes its checks in a fixed order:
 * transport, HTTP status, nesting depth, parsing, credential removal, and only then the error or
 * result member.
 */
#include "odoo/rpc.hpp"

#include "core/log.hpp"
#include "net/http.hpp"

#include <nlohmann/json.hpp>

#include <fmt/core.h>

namespace vellomar::odoo {

namespace {

constexpr std::string_view RPC_TARGET = "vellomar_odoo::rpc";
using nlohmann::json;

// Prefers data.message, where Odoo puts the exception's own text, to the general outer message. A
// missing or non-string value falls through to the next choice.
std::string odoo_error_text(const json& error) {
    if (error.is_object()) {
        if (auto data = error.find("data"); data != error.end() && data->is_object())
            if (auto m = data->find("message"); m != data->end() && m->is_string()) return m->get<std::string>();
        if (auto m = error.find("message"); m != error.end() && m->is_string()) return m->get<std::string>();
    }
    return "Unknown Odoo error";
}

// The secret must not be empty: an empty needle matches everywhere and the loop would insert
// without end. The search resumes behind the inserted marker, so a secret such as "removed", which
// the marker itself contains, is not found again there.
void remove_secret(std::string& text, std::string_view secret) {
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + SECRET_REMOVED.size()))
        text.replace(at, secret.size(), SECRET_REMOVED);
}

// Recurses once per nesting level; jsonrpc_call has already held the depth to MAX_JSON_DEPTH.
void remove_secret(json& value, std::string_view secret) {
    if (value.is_string()) {
        remove_secret(value.get_ref<std::string&>(), secret);
    } else if (value.is_array()) {
        for (auto& item : value) remove_secret(item, secret);
    } else if (value.is_object()) {
        // Keys cannot be changed in place, so the object is rebuilt. Keys that become equal by the
        // replacement collapse into one, the last value staying.
        json out = json::object();
        for (auto& [key, item] : value.items()) {
            std::string name = key;
            remove_secret(name, secret);
            remove_secret(item, secret);
            out[name] = std::move(item);
        }
        value = std::move(out);
    }
}

}  // namespace

// Scans the raw text without parsing it: 128 open brackets pass, the 129th returns true. Brackets
// inside strings do not count.
bool nested_too_deep(std::string_view text) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            // Skips the escaped character, so \" does not end the string.
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // A stray closing bracket at depth 0 is ignored, which keeps the unsigned counter from
            // wrapping; malformed text is left for the parser to refuse.
            if (++depth > MAX_JSON_DEPTH) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

boost::asio::awaitable<CallResult> jsonrpc_call(const net::HttpClient& client, std::string_view url,
                                                std::string_view service, std::string_view method, json args,
                                                Timeouts timeouts, std::string_view secret) {
    const json body = {{"jsonrpc", "2.0"},
                       {"method", "call"},
                       {"params", {{"service", service}, {"method", method}, {"args", std::move(args)}}},
                       {"id", RPC_ID.fetch_add(1)}};
    log::emit(log::Level::Debug, RPC_TARGET, "Odoo JSON-RPC call",
              {{"url", std::string(url)}, {"service", std::string(service)}, {"method", std::string(method)}});

    net::ClientRequest request("POST", fmt::format("{}/jsonrpc", url));
    request.headers.emplace_back("Content-Type", "application/json");
    // With the replace handler, bytes that are not UTF-8 become U+FFFD; the default handler would
    // throw.
    request.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
    request.connect_timeout = timeouts.connect;
    request.timeout = timeouts.request;
    auto response = co_await client.request(std::move(request));
    if (!response) co_return std::unexpected(fmt::format("HTTP error: {}", response.error().detail()));
    if (!response->ok())
        co_return std::unexpected(
            fmt::format("Odoo returned HTTP {} {}", response->status, net::reason_phrase(response->status)));
    if (nested_too_deep(response->body))
        co_return std::unexpected(fmt::format("JSON parse: nesting deeper than {} levels", MAX_JSON_DEPTH));
    json answer = json::parse(response->body, nullptr, false);
    if (answer.is_discarded()) co_return std::unexpected("JSON parse: the answer is not valid JSON");
    if (!answer.is_object()) co_return json(nullptr);
    // Must run before error or result is read, since both leave this function from answer.
    if (!secret.empty()) remove_secret(answer, secret);
    if (auto error = answer.find("error"); error != answer.end())
        co_return std::unexpected(fmt::format("Odoo error: {}", odoo_error_text(*error)));
    if (auto result = answer.find("result"); result != answer.end()) co_return std::move(*result);
    co_return json(nullptr);
}

boost::asio::awaitable<CallResult> execute_kw(const net::HttpClient& client, std::string_view url, std::string_view db,
                                              std::int64_t uid, std::string_view secret, std::string_view model,
                                              std::string_view method, json args, json kwargs, Timeouts timeouts) {
    // The credential goes out as the third argument and is also passed on separately, so that
    // jsonrpc_call can remove it from the reply.
    json call_args = {db, uid, secret, model, method, std::move(args), std::move(kwargs)};
    co_return co_await jsonrpc_call(client, url, "object", "execute_kw", std::move(call_args), timeouts, secret);
}

}  // namespace vellomar::odoo
