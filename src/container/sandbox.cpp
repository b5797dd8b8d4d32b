#include "container/sandbox.hpp"

#include "container/docker.hpp"
#include "container/engine_client.hpp"
#include "container/engine_paths.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "core/uuid.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace vellomar::container {

namespace {

constexpr std::string_view SANDBOX_TARGET = "vellomar_container::sandbox";
constexpr std::string_view WORKSPACE = "/workspace";
constexpr std::string_view WORKSPACE_TMPFS = "rw,noexec,nosuid,size=256m";
constexpr int STOP_GRACE_SECONDS = 5;
constexpr std::chrono::seconds PING_LIMIT{5};
// Longer than this is no limit at all (and could not be added to the clock).
constexpr auto UNLIMITED = std::chrono::hours(24 * 365 * 10);

// A new owner-only directory holding the run's secret files; removed with them on every path.
class SecretsDir {
public:
    static std::expected<SecretsDir, std::string> make() {
        std::error_code ec;
        const auto base = std::filesystem::temp_directory_path(ec);
        if (ec) return std::unexpected(ec.message());
        std::string pattern = (base / "vellomar-sandbox-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) return std::unexpected(std::string(std::strerror(errno)));
        return SecretsDir(std::filesystem::path(pattern));
    }
    SecretsDir(SecretsDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    SecretsDir& operator=(SecretsDir&&) = delete;
    ~SecretsDir() {
        if (path_.empty()) return;
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    explicit SecretsDir(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

// Made new (O_EXCL, 0600) before anything is written, so no other process can hold it open.
std::expected<int, std::string> create_secret_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    return fd;
}

std::expected<void, std::string> write_and_close(int fd, std::string_view text) {
    while (!text.empty()) {
        const auto n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const std::string cause = n < 0 ? std::strerror(errno) : "nothing written";
            ::close(fd);
            return std::unexpected(cause);
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::close(fd) != 0) return std::unexpected(std::string(std::strerror(errno)));
    return {};
}

std::string bind_entry(const std::filesystem::path& host, std::string_view container) {
    return fmt::format("{}:{}:ro", core::utf8_lossy(host.string()), container);
}

// Removal is forced, so it also ends a container that still runs; a failure is only logged.
boost::asio::awaitable<void> remove_container(EngineClient& client, const std::string& id) {
    auto answer = co_await client.request("DELETE", fmt::format("/containers/{}?v=false&force=true&link=false", path_segment(id)));
    if (answer && answer->ok()) {
        log::emit(log::Level::Info, SANDBOX_TARGET, "Sandbox container cleaned up", {{"id", id}});
        co_return;
    }
    const auto cause = answer ? describe_answer(*answer) : answer.error().message;
    log::emit(log::Level::Warn, SANDBOX_TARGET, fmt::format("Failed to remove sandbox container: {}", cause), {{"id", id}});
}

}  // namespace

std::vector<std::string> sandbox_command(const std::string& prompt, const std::string& model,
                                         const std::vector<std::string>& disallowed_tools) {
    std::vector<std::string> cmd{"claude", "-p", "--model", model, "--output-format", "text", "--system-prompt-file",
                                 std::string(SANDBOX_SYSTEM_PROMPT_PATH)};
    if (!disallowed_tools.empty()) {
        std::string joined;
        for (const auto& tool : disallowed_tools) joined += (joined.empty() ? "" : ",") + tool;
        cmd.push_back("--disallowedTools");
        cmd.push_back(std::move(joined));
    }
    cmd.push_back("--");
    cmd.push_back(prompt);
    return cmd;
}

std::string sandbox_create_body(const SandboxSpec& spec) {
    auto env = nlohmann::ordered_json::array({fmt::format("ANTHROPIC_API_KEY_FILE={}", SANDBOX_KEY_PATH)});
    for (const auto& [name, value] : spec.env) env.push_back(fmt::format("{}={}", name, value));
    nlohmann::ordered_json host;
    host["Binds"] = nlohmann::ordered_json::array({bind_entry(spec.agent_dir, "/agent"), bind_entry(spec.key_file, SANDBOX_KEY_PATH),
                                                  bind_entry(spec.system_prompt_file, SANDBOX_SYSTEM_PROMPT_PATH)});
    if (!spec.allow_network) host["NetworkMode"] = "none";
    host["Memory"] = CONTAINER_MEMORY_BYTES;
    host["PidsLimit"] = CONTAINER_PIDS_LIMIT;
    host["SecurityOpt"] = nlohmann::ordered_json::array({"no-new-privileges"});
    host["Privileged"] = false;
    host["ReadonlyRootfs"] = true;
    host["Tmpfs"] = {{std::string(WORKSPACE), std::string(WORKSPACE_TMPFS)}};
    nlohmann::ordered_json body;
    body["Image"] = AGENT_IMAGE;
    body["Cmd"] = spec.command;
    body["Env"] = std::move(env);
    body["WorkingDir"] = WORKSPACE;
    body["Labels"] = {{"managed-by", "vellomar-sandbox"}};
    body["HostConfig"] = std::move(host);
    // Prompts and names are the user's text: invalid UTF-8 is replaced rather than refused.
    return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

boost::asio::awaitable<std::expected<SandboxResult, std::string>> run_sandboxed_with_env(
    std::filesystem::path agent_dir, std::string prompt, std::string model, std::string system_prompt, std::string api_key,
    std::vector<std::pair<std::string, std::string>> env, std::vector<std::string> disallowed_tools, bool allow_network,
    std::chrono::milliseconds timeout) {
    auto connected = EngineClient::local();
    if (!connected) co_return std::unexpected(fmt::format("Docker connect failed: {}", connected.error()));
    EngineClient& client = *connected;
    const auto name = fmt::format("vellomar-sandbox-{}", core::uuid_v4());

    auto dir = SecretsDir::make();
    if (!dir) co_return std::unexpected(fmt::format("Failed to create temp key file: {}", dir.error()));
    SandboxSpec spec;
    spec.agent_dir = std::move(agent_dir);
    spec.key_file = dir->path() / "api_key";
    spec.system_prompt_file = dir->path() / "system_prompt";
    auto key_fd = create_secret_file(spec.key_file);
    if (!key_fd) co_return std::unexpected(fmt::format("Failed to create temp key file: {}", key_fd.error()));
    if (auto wrote = write_and_close(*key_fd, api_key); !wrote)
        co_return std::unexpected(fmt::format("Failed to write API key to temp file: {}", wrote.error()));
    auto prompt_fd = create_secret_file(spec.system_prompt_file);
    if (!prompt_fd) co_return std::unexpected(fmt::format("Failed to create temp system prompt file: {}", prompt_fd.error()));
    if (auto wrote = write_and_close(*prompt_fd, system_prompt); !wrote)
        co_return std::unexpected(fmt::format("Failed to write system prompt to temp file: {}", wrote.error()));

    const auto agent_text = core::utf8_lossy(spec.agent_dir.string());
    if (auto ok = check_bind(agent_text, "/agent", true); !ok) co_return std::unexpected(fmt::format("Create container failed: {}", ok.error()));
    if (auto ok = check_bind(core::utf8_lossy(dir->path().string()), "/run/secrets", true); !ok)
        co_return std::unexpected(fmt::format("Create container failed: {}", ok.error()));
    spec.command = sandbox_command(prompt, model, disallowed_tools);
    spec.env = std::move(env);
    spec.allow_network = allow_network;

    auto created = co_await client.request("POST", fmt::format("/containers/create?name={}", name), sandbox_create_body(spec));
    if (!created) co_return std::unexpected(fmt::format("Create container failed: {}", created.error().message));
    if (!created->ok()) co_return std::unexpected(fmt::format("Create container failed: {}", describe_answer(*created)));
    auto parsed = nlohmann::json::parse(created->body, nullptr, false);
    const auto id_it = parsed.is_object() ? parsed.find("Id") : parsed.end();
    if (!parsed.is_object() || id_it == parsed.end() || !id_it->is_string() || id_it->get_ref<const std::string&>().empty())
        co_return std::unexpected(std::string("Create container failed: the engine's answer names no container"));
    const std::string id = id_it->get<std::string>();
    log::emit(log::Level::Info, SANDBOX_TARGET, "Sandbox container created", {{"id", id}});

    auto started = co_await client.request("POST", fmt::format("/containers/{}/start", path_segment(id)));
    if (!started || !started->ok()) {
        const auto cause = started ? describe_answer(*started) : started.error().message;
        co_await remove_container(client, id);
        co_return std::unexpected(fmt::format("Start container failed: {}", cause));
    }

    SandboxResult result;
    std::optional<std::chrono::milliseconds> limit;
    if (timeout < UNLIMITED) limit = timeout;
    auto waited = co_await client.request_within("POST", fmt::format("/containers/{}/wait?condition=not-running", path_segment(id)),
                                                 std::nullopt, limit);
    if (waited && waited->ok()) {
        auto status = nlohmann::json::parse(waited->body, nullptr, false);
        const auto code = status.is_object() ? status.find("StatusCode") : status.end();
        if (status.is_object() && code != status.end() && code->is_number_integer()) result.exit_code = code->get<std::int64_t>();
    } else if (!waited && !waited.error().timed_out) {
        log::emit(log::Level::Debug, SANDBOX_TARGET, "Sandbox wait gave no exit status", {{"id", id}, {"error", waited.error().message}});
    } else if (waited) {
        log::emit(log::Level::Debug, SANDBOX_TARGET, "Sandbox wait gave no exit status", {{"id", id}, {"error", describe_answer(*waited)}});
    } else {
        log::emit(log::Level::Warn, SANDBOX_TARGET, "Sandbox execution timed out, killing container", {{"id", id}});
        (void)co_await client.request("POST", fmt::format("/containers/{}/stop?t={}", path_segment(id), STOP_GRACE_SECONDS));
        result.timed_out = true;
    }

    CappedText out(LOG_CAPTURE_LIMIT), err(LOG_CAPTURE_LIMIT);
    auto sink = [&out, &err](LogStream stream, std::string_view bytes) {
        if (stream == LogStream::Stdout) out.append(bytes);
        else if (stream == LogStream::Stderr) err.append(bytes);
        return !(out.full() && err.full());
    };
    (void)co_await client.stream_logs(fmt::format("/containers/{}/logs?{}", path_segment(id), LOG_QUERY), sink);
    result.stdout_text = out.take();
    result.stderr_text = err.take();

    co_await remove_container(client, id);
    co_return result;
}

boost::asio::awaitable<bool> is_sandbox_available() {
    auto client = EngineClient::local();
    if (!client) co_return false;
    auto answer = co_await client->request_within("GET", "/_ping", std::nullopt, std::chrono::milliseconds(PING_LIMIT));
    co_return answer && answer->ok();
}

}  // namespace vellomar::container
