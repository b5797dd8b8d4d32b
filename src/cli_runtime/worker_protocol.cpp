/*
 * Turns worker requests and replies into JSON text and back, and parses the socket addresses
 * written as host and port. Requests are written by to_json and read by parse, so a field added to
 * one must be added to the other under the same key. Replies are built by the two envelope writers
 * and read by read_response_envelope, which sorts failures into the kinds of ClientError. The
 * field readers throw on a wrong type, and the parsers that call them catch it, so bad input comes
 * back as an error value.
 */
#include "cli_runtime/worker_protocol.hpp"

#include "core/log.hpp"
#include "core/utf8.hpp"

#include <nlohmann/json.hpp>

namespace vellomar::cli_runtime {

namespace {

constexpr std::string_view WORKER_PROTOCOL_TARGET = "vellomar_cli_runtime::worker_client";
constexpr std::size_t SNIPPET_BYTES = 400;

using ojson = nlohmann::ordered_json;

// An unset value leaves its key out, while a set but empty string is still written; opt_string
// keeps the two apart on reading.
void put_opt(ojson& o, const char* key, const std::optional<std::string>& v) {
    if (v) o[key] = *v;
}

// A missing key and an explicit null both mean unset; any other non-string is refused rather than
// ignored.
std::optional<std::string> opt_string(const nlohmann::json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) throw std::invalid_argument(std::string("`") + key + "` must be a string");
    return it->get<std::string>();
}

std::string req_string(const nlohmann::json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || !it->is_string()) throw std::invalid_argument(std::string("`") + key + "` must be a string");
    return it->get<std::string>();
}

bool req_bool(const nlohmann::json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || !it->is_boolean()) throw std::invalid_argument(std::string("`") + key + "` must be a boolean");
    return it->get<bool>();
}

}  // namespace

// Only the parameters of the chosen method are written; stats and health carry no `params` at all.
std::string WorkerRequest::to_json() const {
    ojson o;
    switch (method) {
    case Method::Invoke: {
        o["method"] = "invoke";
        ojson p;
        p["agent_id"] = invoke.agent_id;
        p["cli_kind"] = invoke.cli_kind;
        p["bare_mode"] = invoke.bare_mode;
        p["prompt"] = invoke.prompt;
        p["timeout_ms"] = invoke.timeout_ms;
        put_opt(p, "account_id", invoke.account_id);
        put_opt(p, "model", invoke.model);
        put_opt(p, "work_dir", invoke.work_dir);
        put_opt(p, "system_prompt", invoke.system_prompt);
        o["params"] = std::move(p);
        break;
    }
    case Method::ShutdownSession: {
        o["method"] = "shutdown_session";
        ojson p;
        p["agent_id"] = shutdown.agent_id;
        p["cli_kind"] = shutdown.cli_kind;
        p["bare_mode"] = shutdown.bare_mode;
        put_opt(p, "account_id", shutdown.account_id);
        put_opt(p, "model", shutdown.model);
        o["params"] = std::move(p);
        break;
    }
    case Method::Stats: o["method"] = "stats"; break;
    case Method::Health: o["method"] = "health"; break;
    }
    // The replace handler puts U+FFFD where a string holds invalid UTF-8; with the default
    // handler, dump would throw on such a prompt.
    return o.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Returns a request or the text of the first problem found. Syntax errors and the field readers'
// exceptions both end in the catch below. Unknown keys are ignored, an unknown method is not.
std::expected<WorkerRequest, std::string> WorkerRequest::parse(std::string_view body) {
    try {
        const auto j = nlohmann::json::parse(body);
        if (!j.is_object()) return std::unexpected("request must be a JSON object");
        const std::string method = req_string(j, "method");
        WorkerRequest r;
        if (method == "stats") r.method = Method::Stats;
        else if (method == "health") r.method = Method::Health;
        else if (method == "invoke" || method == "shutdown_session") {
            auto pit = j.find("params");
            if (pit == j.end() || !pit->is_object()) return std::unexpected("`params` must be an object");
            const auto& p = *pit;
            if (method == "invoke") {
                r.method = Method::Invoke;
                r.invoke.agent_id = req_string(p, "agent_id");
                r.invoke.cli_kind = req_string(p, "cli_kind");
                r.invoke.bare_mode = req_bool(p, "bare_mode");
                r.invoke.prompt = req_string(p, "prompt");
                auto t = p.find("timeout_ms");
                // The JSON library types a non-negative integer literal as unsigned, so 180000
                // passes while -1, 1.5 and "180000" are refused.
                if (t == p.end() || !t->is_number_unsigned()) return std::unexpected("`timeout_ms` must be an unsigned integer");
                r.invoke.timeout_ms = t->get<std::uint64_t>();
                r.invoke.account_id = opt_string(p, "account_id");
                r.invoke.model = opt_string(p, "model");
                r.invoke.work_dir = opt_string(p, "work_dir");
                r.invoke.system_prompt = opt_string(p, "system_prompt");
            } else {
                r.method = Method::ShutdownSession;
                r.shutdown.agent_id = req_string(p, "agent_id");
                r.shutdown.cli_kind = req_string(p, "cli_kind");
                r.shutdown.bare_mode = req_bool(p, "bare_mode");
                r.shutdown.account_id = opt_string(p, "account_id");
                r.shutdown.model = opt_string(p, "model");
            }
        } else {
            return std::unexpected("unknown method `" + method + "`");
        }
        return r;
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

std::string ClientError::message() const {
    switch (kind) {
    case Kind::Transport: return "worker HTTP transport: " + text;
    case Kind::Status: return fmt::format("worker returned non-success status {}: {}", status, text);
    case Kind::Worker: return fmt::format("worker error: kind={} message={}", worker_kind, text);
    case Kind::Malformed: return "worker returned malformed JSON: " + text;
    case Kind::MissingData: return "worker indicated success but omitted `data`";
    }
    // Reached only if `kind` holds a value outside the enumerators.
    return text;
}

// The envelope outranks the HTTP status: a 500 whose body is a well-formed error envelope gives a
// Worker error, with the worker's kind and message. The status decides only when the body cannot
// be read as an envelope. Then a 502 with an HTML page becomes a Status error carrying the
// snippet, and a 200 with the same page a Malformed one carrying the decode error.
std::expected<std::string, ClientError> read_response_envelope(int status, std::string_view body) {
    std::string decode_error;
    try {
        const auto j = nlohmann::json::parse(body);
        auto ok = j.is_object() ? j.find("ok") : j.end();
        if (!j.is_object() || ok == j.end() || !ok->is_boolean()) throw std::invalid_argument("missing field `ok`");
        // A null member counts as absent, so a success with `data` null ends as MissingData. The
        // pointer refers into `j` and must not outlive it.
        auto present = [&](const char* key) {
            auto it = j.find(key);
            return it != j.end() && !it->is_null() ? &*it : nullptr;
        };
        if (ok->get<bool>()) {
            if (auto* data = present("data")) return data->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            return std::unexpected(ClientError{ClientError::Kind::MissingData, {}, 0, {}});
        }
        const auto* err = present("error");
        if (!err) return std::unexpected(ClientError{ClientError::Kind::Malformed, "error envelope missing `error` field", 0, {}});
        // A misshapen `error` is thrown, not returned, so that it takes the logged path below and
        // the HTTP status gets its say; a missing one returns Malformed at once.
        if (!err->is_object() || !err->contains("kind") || !(*err)["kind"].is_string() || !err->contains("message") ||
            !(*err)["message"].is_string())
            throw std::invalid_argument("`error` must hold string fields `kind` and `message`");
        return std::unexpected(ClientError{ClientError::Kind::Worker, (*err)["message"].get<std::string>(), 0,
                                           (*err)["kind"].get<std::string>()});
    } catch (const std::exception& e) {
        decode_error = e.what();
    }
    // Also reached by valid JSON of the wrong shape. The cut at 400 bytes can split a multi-byte
    // character, so the conversion to UTF-8 comes after it.
    const std::string snippet = core::utf8_lossy(body.substr(0, std::min(body.size(), SNIPPET_BYTES)));
    log::emit(log::Level::Warn, WORKER_PROTOCOL_TARGET, "worker returned non-JSON body",
              {{"status", std::to_string(status)}, {"snippet", snippet}});
    if (status < 200 || status > 299)
        return std::unexpected(ClientError{ClientError::Kind::Status, snippet, static_cast<std::uint16_t>(status), {}});
    return std::unexpected(ClientError{ClientError::Kind::Malformed, decode_error, 0, {}});
}

// `data_json` is spliced in unchecked and must be one complete JSON value: a plain string needs
// its quotes and escapes already. Passing `null` makes the reader report MissingData.
std::string ok_envelope(std::string_view data_json) {
    return "{\"ok\":true,\"data\":" + std::string(data_json) + "}";
}

std::string error_envelope(std::string_view kind, std::string_view message) {
    nlohmann::ordered_json o;
    o["ok"] = false;
    // A braced list of pairs that each start with a string becomes a JSON object, not an array.
    o["error"] = {{"kind", std::string(kind)}, {"message", std::string(message)}};
    return o.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace vellomar::cli_runtime

#include <boost/asio/ip/address.hpp>

#include <charconv>

namespace vellomar::cli_runtime {

// Accepts a literal IP address and a port, with IPv6 in brackets; host names are refused, since
// make_address resolves nothing. "[::1]:8080" splits at the last colon into "[::1]" and 8080, and
// the host is stored as "::1" without its brackets.
std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    const std::string_view port_text = text.substr(colon + 1);
    const bool v6 = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (v6) host = host.substr(1, host.size() - 2);
    unsigned port = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // from_chars stops at the first non-digit, so the end check refuses "80x"; 65536 is refused by
    // the range check, and port 0 is accepted.
    if (ec != std::errc() || end != port_text.data() + port_text.size() || port_text.empty() || port > 65535)
        return std::nullopt;
    boost::system::error_code bad;
    const auto addr = boost::asio::ip::make_address(std::string(host), bad);
    if (bad || addr.is_v6() != v6) return std::nullopt;
    return SocketAddress{std::string(host), static_cast<std::uint16_t>(port), v6};
}

// Puts back the brackets that parse removed, so the result can be parsed again.
std::string SocketAddress::text() const { return v6 ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port); }

bool SocketAddress::is_loopback() const {
    boost::system::error_code bad;
    const auto addr = boost::asio::ip::make_address(host, bad);
    return !bad && addr.is_loopback();
}

}  // namespace vellomar::cli_runtime
