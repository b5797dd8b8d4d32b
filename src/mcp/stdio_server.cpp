#include "mcp/stdio_server.hpp"

#include "container/one_shot.hpp"
#include "core/agent_config/agent_config.hpp"
#include "core/agent_id.hpp"
#include "core/config_file.hpp"
#include "core/env.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "mcp/catalogue.hpp"
#include "mcp/dispatch.hpp"
#include "mcp/redact.hpp"
#include "net/jsonrpc.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <stop_token>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace vellomar::mcp {

namespace {

constexpr std::string_view STDIO_SERVER_TARGET = "vellomar_mcp::stdio_server";

using nlohmann::json;
namespace rpc = net;

core::Error gateway(std::string text) { return core::Error::gateway(std::move(text)); }

// The one namespace every keyless local server used before each agent had its own.
constexpr std::string_view EARLIER_LOCAL_NS = "internal/default";

bool is_main_agent(const std::filesystem::path& home, const std::string& agent) {
    if (!core::is_valid_agent_id(agent)) return false;
    auto text = core::read_bytes(home / "agents" / agent / "agent.toml", core::AGENT_FILE_READ_LIMIT);
    if (!text || !core::is_valid_utf8(*text)) return false;
    auto config = core::AgentConfig::parse(*text);
    return config && config->agent.role == core::AgentRole::Main;
}

constexpr std::string_view CANCELLED_METHOD = "notifications/cancelled";
// Cancellations of calls not yet come kept at once; past it the oldest is forgotten.
constexpr std::size_t CANCELLED_KEPT = 256;

// The id a cancellation names (its JSON text), when it names one a request can have.
std::optional<std::string> cancelled_id(const json* params) {
    if (!params || !params->is_object()) return std::nullopt;
    const auto id = params->find("requestId");
    if (id == params->end() || !(id->is_string() || id->is_number_integer())) return std::nullopt;
    return rpc::dump(*id);
}

// The answer as it is when it names no key, which is nearly always.
std::string masked(std::string answer) {
    if (answer.find("vlm_") == std::string::npos) return answer;
    return mask_api_keys(answer);
}

}  // namespace

// The call running now and what was cancelled, shared by the thread that serves the calls and
// the ones that read the input and take the signals.
struct StdioServer::Calls {
    mutable std::mutex mu;
    std::optional<std::string> running;  // the running call's id
    std::stop_source stop;               // the running call's
    bool running_cancelled = false;
    std::deque<std::string> cancelled;  // ids cancelled before their call came
    bool ended = false;                 // every call from now on is cut short
};

namespace {

// One call from its start to its end, as the cancellations see it.
class CallScope {
public:
    CallScope(StdioServer::Calls& calls, std::string id) : calls_(calls) {
        std::lock_guard lock(calls_.mu);
        if (auto it = std::ranges::find(calls_.cancelled, id); it != calls_.cancelled.end()) {
            calls_.cancelled.erase(it);
            skip_ = true;
            return;
        }
        calls_.running = std::move(id);
        calls_.stop = std::stop_source();
        calls_.running_cancelled = false;
        if (calls_.ended) calls_.stop.request_stop();
        token_ = calls_.stop.get_token();
    }
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;
    ~CallScope() {
        if (skip_) return;
        std::lock_guard lock(calls_.mu);
        calls_.running.reset();
    }
    // Cancelled before it began: it is not run.
    bool skipped() const { return skip_; }
    std::stop_token token() const { return token_; }
    bool cancelled() const {
        std::lock_guard lock(calls_.mu);
        return skip_ || calls_.running_cancelled;
    }

private:
    StdioServer::Calls& calls_;
    bool skip_ = false;
    std::stop_token token_;
};

}  // namespace

void StdioServer::cancel(std::string_view id_text) {
    std::stop_source stop;
    {
        std::lock_guard lock(calls_->mu);
        if (calls_->running && *calls_->running == id_text) {
            calls_->running_cancelled = true;
            stop = calls_->stop;
        } else if (std::ranges::find(calls_->cancelled, id_text) == calls_->cancelled.end()) {
            calls_->cancelled.emplace_back(id_text);
            if (calls_->cancelled.size() > CANCELLED_KEPT) calls_->cancelled.pop_front();
            return;
        } else {
            return;
        }
    }
    log::emit(log::Level::Info, STDIO_SERVER_TARGET, "MCP server: the client cancelled a running call", {{"id", std::string(id_text)}});
    // Outside the lock: the stop ends the program on this thread's time.
    stop.request_stop();
}

void StdioServer::end_calls() {
    std::stop_source stop;
    {
        std::lock_guard lock(calls_->mu);
        calls_->ended = true;
        if (calls_->running) stop = calls_->stop;
    }
    stop.request_stop();
}

bool StdioServer::busy() const {
    std::lock_guard lock(calls_->mu);
    return calls_->running.has_value();
}

StdioServer::StdioServer(std::unique_ptr<McpDispatcher> dispatcher, Principal principal, NamespaceContext ns,
                         std::unique_ptr<McpRedactionLayer> redaction, std::string version)
    : dispatcher_(std::move(dispatcher)),
      principal_(std::move(principal)),
      ns_(std::move(ns)),
      redaction_(std::move(redaction)),
      version_(std::move(version)),
      request_(std::make_unique<json>()),
      calls_(std::make_unique<Calls>()) {}

StdioServer::~StdioServer() = default;

core::Result<std::unique_ptr<StdioServer>> StdioServer::start(const std::filesystem::path& home, std::string version) {
    log::info(STDIO_SERVER_TARGET, "Starting Vellomar MCP server");
    auto agent = get_default_agent(home);
    // Every agent's `claude` starts its own server with only its agent id set: without a key, the
    // agent id is the client id, so each agent's memories stay its own.
    const bool keyless = !core::env::text("VELLOMAR_MCP_API_KEY");
    auto principal = authenticate_from_env(home, core::is_valid_agent_id(agent) ? agent : std::string("default"));
    if (!principal) return core::fail(gateway(fmt::format("MCP authentication failed: {}", principal.error().to_string())));
    auto ns = resolve(*principal);
    if (!ns) return core::fail(gateway(fmt::format("MCP namespace resolution failed: {}", ns.error().to_string())));
    if (keyless && ns->ns != EARLIER_LOCAL_NS && is_main_agent(home, agent)) ns->earlier = std::string(EARLIER_LOCAL_NS);
    log::emit(log::Level::Info, STDIO_SERVER_TARGET, "MCP server authenticated",
              {{"client_id", principal->client_id},
               {"caller_agent", agent},
               {"namespace", ns->ns},
               {"is_external", principal->is_external ? "true" : "false"}});

    auto dispatcher = std::make_unique<McpDispatcher>(home, agent);
    std::unique_ptr<McpRedactionLayer> layer;
    std::optional<std::string> redaction_failure;
    if (auto made = McpRedactionLayer::try_init(home, core::read_config_file(home), agent); !made) {
        log::emit(log::Level::Error, STDIO_SERVER_TARGET,
                  "MCP redaction layer failed to init \u2014 continuing WITHOUT redaction", {{"error", made.error()}});
        redaction_failure = std::move(made.error());
    } else if (*made) {
        log::emit(log::Level::Info, STDIO_SERVER_TARGET, "MCP redaction layer enabled", {{"agent", agent}});
        layer = std::move(*made);
    }
    auto server = std::make_unique<StdioServer>(std::move(dispatcher), std::move(*principal), std::move(*ns),
                                                std::move(layer), std::move(version));
    // Whoever switched redaction on relies on it: the server keeps answering the protocol, but
    // no tool runs whose result would reach the model unredacted.
    if (redaction_failure) server->refuse_tool_calls(std::move(*redaction_failure));
    return server;
}

void StdioServer::refuse_tool_calls(std::string redaction_error) {
    refusal_ = fmt::format("Tool calls are refused: redaction is enabled in config.toml but could not start ({}). Fix "
                           "the [redaction] settings or switch redaction off, then restart the MCP server.",
                           redaction_error);
}

std::optional<std::string> StdioServer::handle_line(std::string_view line) { return handle_line(line, nullptr); }

std::optional<std::string> StdioServer::handle_line(std::string_view line, const std::function<void()>* read_on) {
    // Bytes that are not UTF-8 cannot be JSON: such a line is answered like any other that does
    // not parse, so one stray byte of relayed text never costs the agent its tool session.
    const bool utf8 = core::is_valid_utf8(line);
    if (utf8) line = core::utf8::trim(line);
    if (line.empty()) return std::nullopt;
    rpc::Fault fault;
    if (!utf8) fault.message = "stream did not contain valid UTF-8";
    // A large request is not kept for the next: its texts' room would stay taken.
    constexpr std::size_t KEPT_REQUEST_BYTES = 64 * 1024;
    struct Release {
        std::unique_ptr<json>& request;
        bool large;
        ~Release() {
            if (large) *request = nullptr;
        }
    } release{request_, line.size() > KEPT_REQUEST_BYTES};
    const json* request = utf8 && rpc::parse_into(line, *request_, fault) ? request_.get() : nullptr;
    if (!request) {
        // The fault and the size only: a line that does not parse may carry anything (a secret
        // the masks do not know, megabytes of relayed text), and none of it belongs in the log.
        // A repeated key is named in the answer to the client, never in the log.
        const std::string_view what = fault.code == rpc::PARSE_ERROR ? "invalid JSON" : "invalid request";
        const auto reason = core::utf8::trim(std::string_view(fault.message).substr(0, fault.message.find('`')));
        log::emit(log::Level::Warn, STDIO_SERVER_TARGET, fmt::format("MCP server: {}: {}", what, reason),
                  {{"length", std::to_string(line.size())}});
        return mask_api_keys(rpc::dump(rpc::refusal(fault)));
    }
    auto req = rpc::view(*request);
    auto id_text = [&] { return req.id ? rpc::dump(*req.id) : std::string("null"); };
    if (req.method == "initialize") return initialize_response(id_text(), version_);
    if (req.method == "tools/list") return tools_list_response(id_text(), principal_.is_external);
    if (req.method == "ping") return rpc::dump(rpc::response(req.id, json::object()));
    if (req.method == "notifications/initialized") return std::nullopt;
    if (req.method == CANCELLED_METHOD) {
        if (auto id = cancelled_id(req.params)) cancel(*id);
        return std::nullopt;
    }
    if (req.method != "tools/call")
        return mask_api_keys(rpc::dump(rpc::error(req.id, rpc::METHOD_NOT_FOUND, fmt::format("Method not found: {}", req.method))));
    if (refusal_) return mask_api_keys(rpc::dump(rpc::error(req.id, rpc::INTERNAL_ERROR, *refusal_)));

    const CallScope scope(*calls_, id_text());
    if (scope.skipped()) return std::nullopt;

    // The request's own params, unless the redaction layer may rewrite the arguments first.
    const json* params = req.params;
    std::optional<json> rewritten;
    const auto call = identify_tool_call(params);
    if (read_on && call.tool && call.tool->waits != ToolWait::None) (*read_on)();
    if (redaction_ && params && params->is_object())
        if (auto found = params->find("arguments"); found != params->end() && args_contain_tokens(*found)) {
            params = &rewritten.emplace(*params);
            auto args = rewritten->find("arguments");
            auto decision = redaction_->decide_tool_args(call.name, *args);
            if (decision.kind == EgressDecision::Kind::Deny)
                return mask_api_keys(
                    rpc::dump(egress_deny_response(req.id, call.name, decision.reason, decision.tokens_seen)));
        }
    // Redaction rewrites the result's strings in the tree; without it the answer is written
    // straight from the tool's result.
    if (!redaction_) {
        auto answer = dispatcher_->dispatch_tool_call_text(principal_, ns_, req.id, params, call, scope.token());
        if (scope.cancelled()) return std::nullopt;
        return masked(std::move(answer));
    }
    json answer = dispatcher_->dispatch_tool_call(principal_, ns_, req.id, params, call, scope.token());
    if (scope.cancelled()) return std::nullopt;
    if (auto result = answer.find("result"); result != answer.end()) redaction_->redact_tool_result(call.name, *result);
    return mask_api_keys(rpc::dump(answer));
}

namespace {

// Writes one answer line straight to the descriptor: one write per answer, and a client that has
// gone shows at this answer rather than at a later flush.
core::Result<void> write_answer(std::FILE* out, std::string answer) {
    answer.push_back('\n');
    if (std::fflush(out) != 0) return core::fail(gateway(fmt::format("Failed to flush stdout: {}", std::strerror(errno))));
    std::string_view rest = answer;
    while (!rest.empty()) {
        ssize_t n = ::write(::fileno(out), rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            return core::fail(
                gateway(fmt::format("Failed to write to stdout: {}", n == 0 ? "failed to write whole buffer" : std::strerror(errno))));
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// The lines read and not yet served, and which of the server's two threads reads and which
// serves. A line is served by the thread that read it, with no other thread woken, unless a call
// runs still; only a call of a tool that may wait lets the other thread read on meanwhile.
struct LineQueue {
    std::mutex mu;
    std::condition_variable changed;
    std::deque<std::string> lines;
    bool reading = false;
    bool serving = false;
    bool read_on = false;  // the running call may wait: the input is read while it runs
    bool ended = false;
};

}  // namespace

core::Result<void> StdioServer::serve(std::FILE* in, std::FILE* out) {
    // The calls are served one at a time, in order. While a call that may wait runs, the other
    // thread reads on from the same stream, so that what the stream has buffered behind the call
    // (a cancellation in the same read) is read at once, and a cancellation or the input's end
    // reaches the call.
    LineQueue queue;
    std::optional<core::Error> write_failure, read_failure;
    char* buffer = nullptr;
    std::size_t capacity = 0;
    struct Free {
        char*& p;
        ~Free() { std::free(p); }
    } free_buffer{buffer};
    json cancellation;
    // Reads one line (the queue's lock released meanwhile); false at the input's end.
    const auto read_one = [&](std::unique_lock<std::mutex>& lock) {
        queue.reading = true;
        lock.unlock();
        errno = 0;
        const ssize_t n = ::getline(&buffer, &capacity, in);
        if (n < 0) {
            if (std::ferror(in)) read_failure = gateway(fmt::format("Failed to read from stdin: {}", std::strerror(errno)));
            else log::info(STDIO_SERVER_TARGET, "MCP server: stdin closed, shutting down");
            // No client is left to wait for the programs: they end, and what is queued is answered.
            end_calls();
            lock.lock();
            queue.reading = false;
            queue.ended = true;
            queue.changed.notify_all();
            return false;
        }
        std::string_view line(buffer, static_cast<std::size_t>(n));
        // A cancellation acts at once, beside the call it cancels.
        if (line.find(CANCELLED_METHOD) != std::string_view::npos && core::is_valid_utf8(line)) {
            rpc::Fault fault;
            if (rpc::parse_into(core::utf8::trim(line), cancellation, fault) && cancellation.is_object()) {
                const auto request = rpc::view(cancellation);
                if (request.method == CANCELLED_METHOD) {
                    if (auto id = cancelled_id(request.params)) cancel(*id);
                    lock.lock();
                    queue.reading = false;
                    return true;
                }
            }
        }
        lock.lock();
        queue.lines.emplace_back(line);
        queue.reading = false;
        return true;
    };
    // Wakes the other thread to read on, once the call about to run is known to be one that may wait.
    const std::function<void()> read_on = [&queue] {
        const std::lock_guard lock(queue.mu);
        queue.read_on = true;
        if (!queue.reading) queue.changed.notify_one();
    };
    const auto serve_one = [&](std::unique_lock<std::mutex>& lock) {
        std::string line = std::move(queue.lines.front());
        queue.lines.pop_front();
        queue.serving = true;
        lock.unlock();
        // Past a failed write no one hears the answers: the rest is read and dropped.
        if (!write_failure)
            if (auto answer = handle_line(line, &read_on))
                if (auto written = write_answer(out, std::move(*answer)); !written) {
                    write_failure = std::move(written.error());
                    end_calls();
                }
        lock.lock();
        queue.serving = false;
        queue.read_on = false;
    };
    // Each step is taken by the thread that is free for it; the other is woken only where it has
    // one to take that this thread will not: the reading while a call that may wait runs, and
    // the end.
    const auto take_turns = [&] {
        std::unique_lock lock(queue.mu);
        for (;;) {
            if (!queue.serving && !queue.lines.empty()) {
                serve_one(lock);
            } else if (!queue.reading && !queue.ended && (!queue.serving || queue.read_on)) {
                (void)read_one(lock);
            } else if (queue.ended && queue.lines.empty()) {
                queue.changed.notify_all();
                return;
            } else {
                queue.changed.wait(lock);
            }
        }
    };
    std::thread other(take_turns);
    take_turns();
    other.join();
    if (read_failure) return core::fail(std::move(*read_failure));
    if (write_failure) return core::fail(std::move(*write_failure));
    return {};
}

namespace {

// SIGINT and SIGTERM, told to the thread that ends the programs first; a byte of 0 ends it.
int stop_signals[2] = {-1, -1};

extern "C" void on_stop_signal(int sig) {
    const auto saved = errno;
    const unsigned char byte = static_cast<unsigned char>(sig);
    (void)!::write(stop_signals[1], &byte, 1);
    errno = saved;
}

// How long a signal waits for the running program to end and its container to go.
constexpr auto SIGNAL_CLEANUP_LIMIT = std::chrono::seconds(10);

}  // namespace

core::Result<void> run_mcp_server(const std::filesystem::path& home, std::string version) {
    // A client that closes its end must surface as a write error, not end the process silently.
    std::signal(SIGPIPE, SIG_IGN);
    auto server = StdioServer::start(home, std::move(version));
    if (!server) return core::fail(server.error());
    // A signal ends the running program with its container, then the process as the signal would.
    std::thread on_signal;
    if (::pipe2(stop_signals, O_CLOEXEC) == 0) {
        struct sigaction action {};
        action.sa_handler = on_stop_signal;
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGINT, &action, nullptr);
        ::sigaction(SIGTERM, &action, nullptr);
        on_signal = std::thread([&server] {
            unsigned char sig = 0;
            while (::read(stop_signals[0], &sig, 1) < 0 && errno == EINTR) {
            }
            if (sig == 0) return;
            log::emit(log::Level::Info, STDIO_SERVER_TARGET, "MCP server: signal received, ending its running program",
                      {{"signal", std::to_string(sig)}});
            (*server)->end_calls();
            const auto until = std::chrono::steady_clock::now() + SIGNAL_CLEANUP_LIMIT;
            while ((*server)->busy() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            (void)container::wait_for_removals(SIGNAL_CLEANUP_LIMIT);
            std::signal(sig, SIG_DFL);
            ::raise(sig);
        });
    }
    auto served = (*server)->serve(stdin, stdout);
    if (on_signal.joinable()) {
        const unsigned char done = 0;
        (void)!::write(stop_signals[1], &done, 1);
        on_signal.join();
    }
    // The program tool removes its containers after its answers: the process ends once they are gone.
    container::wait_for_removals();
    return served;
}

}  // namespace vellomar::mcp
