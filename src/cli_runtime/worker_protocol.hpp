// The managed worker's wire format: the request object with its two parameter records, and the
// reading of the reply envelope that every `/rpc` call returns. The gateway's client and the
// worker program both use it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vellomar::cli_runtime {

struct InvokeParams {
    std::string agent_id;
    std::string cli_kind;
    bool bare_mode = false;
    std::string prompt;
    std::uint64_t timeout_ms = 0;
    std::optional<std::string> account_id;
    std::optional<std::string> model;
    std::optional<std::string> work_dir;
    // The agent's system prompt, for a session the worker starts for this call.
    std::optional<std::string> system_prompt;
};

struct ShutdownSessionParams {
    std::string agent_id;
    std::string cli_kind;
    bool bare_mode = false;
    std::optional<std::string> account_id;
    std::optional<std::string> model;
};

struct WorkerRequest {
    enum class Method { Invoke, ShutdownSession, Stats, Health };
    Method method = Method::Health;
    InvokeParams invoke;               // Method::Invoke
    ShutdownSessionParams shutdown;    // Method::ShutdownSession

    // Compact JSON, keys in protocol order; absent optional keys are left out, never null.
    std::string to_json() const;
    // What the worker accepts; the text says what was wrong.
    static std::expected<WorkerRequest, std::string> parse(std::string_view body);
};

struct ClientError {
    enum class Kind { Transport, Status, Worker, Malformed, MissingData };
    Kind kind;
    std::string text;  // Transport, Malformed: the cause; Status: the body; Worker: the message
    std::uint16_t status = 0;
    std::string worker_kind;
    std::string message() const;
};

// The reply envelope as the client reads it, before the status: a valid envelope decides alone.
// Success gives the envelope's `data` as JSON text.
std::expected<std::string, ClientError> read_response_envelope(int status, std::string_view body);

// Reply bodies the worker sends.
std::string ok_envelope(std::string_view data_json);
std::string error_envelope(std::string_view kind, std::string_view message);

}  // namespace vellomar::cli_runtime

namespace vellomar::cli_runtime {

// An IP address and a port, "127.0.0.1:9876" or "[::1]:9876"; host names are not addresses.
struct SocketAddress {
    std::string host;  // without brackets
    std::uint16_t port = 0;
    bool v6 = false;

    static std::optional<SocketAddress> parse(std::string_view text);
    std::string text() const;
    // 127.0.0.0/8 or ::1.
    bool is_loopback() const;
};

}  // namespace vellomar::cli_runtime
