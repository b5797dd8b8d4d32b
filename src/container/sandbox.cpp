#include "container/sandbox.hpp"

#include "agent/claude_args.hpp"
#include "container/docker.hpp"
#include "container/engine_client.hpp"
#include "container/engine_paths.hpp"
#include "container/model_relay.hpp"
#include "container/one_shot.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "core/uuid.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stop_token>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vellomar::container {

namespace {

constexpr std::string_view WORKSPACE = "/workspace";
constexpr std::string_view WORKSPACE_TMPFS = "rw,noexec,nosuid,nodev,size=256m";
// Longer than this is no limit at all (and could not be added to the clock).
constexpr auto UNLIMITED = std::chrono::hours(24 * 365 * 10);

// A new owner-only directory holding the run's secret files, named after the process that made
// it so that a later start can remove what a killed process left; removed with them on every
// path out of the run.
std::expected<core::PrivateFolder, std::string> make_secrets_dir(const std::filesystem::path& root) {
    std::error_code ec;
    std::filesystem::path base = root;
    std::string prefix;
    if (base.empty()) {
        base = std::filesystem::temp_directory_path(ec);
        if (ec) return std::unexpected(ec.message());
        prefix = "vellomar-sandbox-";
    } else if (::mkdir(base.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::unexpected(fmt::format("{}: {}", base.string(), std::strerror(errno)));
    }
    auto made = core::PrivateFolder::make(base, fmt::format("{}{}-", prefix, process_owner()));
    if (!made) return std::unexpected(std::string(std::strerror(made.error())));
    return std::move(*made);
}

// Made new (O_EXCL, 0600) before anything is written, so no other process can hold it open. A
// root gateway hands it to the image's user, the only one inside that may read it; the folder
// around it stays root's alone.
std::expected<int, std::string> create_secret_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    if (hands_files_to_image_user() && ::fchown(fd, IMAGE_UID, IMAGE_UID) != 0) {
        const std::string cause = std::strerror(errno);
        ::close(fd);
        return std::unexpected(cause);
    }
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

// One of the run's prompts in a secret file; the error names which.
std::expected<void, std::string> write_prompt_file(const std::filesystem::path& path, std::string_view text, std::string_view what) {
    auto fd = create_secret_file(path);
    if (!fd) return std::unexpected(fmt::format("Failed to create temp {} file: {}", what, fd.error()));
    if (auto wrote = write_and_close(*fd, text); !wrote)
        return std::unexpected(fmt::format("Failed to write {} to temp file: {}", what, wrote.error()));
    return {};
}

std::string bind_entry(const std::filesystem::path& host, std::string_view container) {
    return fmt::format("{}:{}:ro", core::utf8_lossy(host.string()), container);
}

// What a root gateway hands over of an agent's folder, which stays root's alone: its files as
// copies of the image's user, as the secrets are. Links are not followed and other kinds of file
// are left out; past the cap the rest is left out too. What was left out is named for the turn.
constexpr std::uintmax_t AGENT_COPY_LIMIT = 64ULL * 1024 * 1024;
// The turn is told this many of the files left out by name, and how many more.
constexpr std::size_t LEFT_OUT_NAMED = 20;

struct LeftOut {
    std::vector<std::string> named;  // "path (why)"
    std::size_t count = 0;

    void add(const std::filesystem::path& relative, std::string_view why) {
        if (count++ < LEFT_OUT_NAMED) named.push_back(fmt::format("{} ({})", core::utf8_lossy(relative.generic_string()), why));
    }
};

std::expected<LeftOut, std::string> hand_over_agent_dir(const std::filesystem::path& from, const std::filesystem::path& to) {
    namespace fs = std::filesystem;
    auto made = [](const fs::path& dir) -> std::expected<void, std::string> {
        if (::mkdir(dir.c_str(), 0700) != 0 || ::lchown(dir.c_str(), IMAGE_UID, IMAGE_UID) != 0)
            return std::unexpected(fmt::format("{}: {}", dir.string(), std::strerror(errno)));
        return {};
    };
    if (auto ok = made(to); !ok) return std::unexpected(ok.error());
    LeftOut left;
    std::uintmax_t copied = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(from, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const auto kind = it->symlink_status(ec).type();
        if (ec) break;
        // Lexical: the path of a link itself, never where it points.
        const auto relative = it->path().lexically_relative(from);
        const auto target = to / relative;
        if (kind == fs::file_type::directory) {
            if (it->path().filename() == ".git") {
                it.disable_recursion_pending();
                left.add(relative, "the repository is not copied");
                continue;
            }
            if (auto ok = made(target); !ok) return std::unexpected(ok.error());
            continue;
        }
        if (kind != fs::file_type::regular) {
            left.add(relative, kind == fs::file_type::symlink ? "a symbolic link, not followed" : "not a regular file");
            continue;
        }
        const auto size = it->file_size(ec);
        if (ec || copied + size > AGENT_COPY_LIMIT) {
            left.add(relative, ec ? "unreadable" : "past the copy's 64 MiB");
            ec.clear();
            continue;
        }
        const int in = ::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (in < 0) {
            left.add(relative, "unreadable");
            continue;
        }
        auto out = create_secret_file(target);
        if (!out) {
            ::close(in);
            return std::unexpected(fmt::format("{}: {}", target.string(), out.error()));
        }
        std::string text;
        char buffer[65536];
        for (ssize_t n; (n = ::read(in, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
        ::close(in);
        if (auto wrote = write_and_close(*out, text); !wrote) return std::unexpected(fmt::format("{}: {}", target.string(), wrote.error()));
        copied += text.size();
    }
    if (ec) return std::unexpected(fmt::format("{}: {}", from.string(), ec.message()));
    return left;
}

// The system prompt's last words when /agent is a copy that left files out.
std::string left_out_note(LeftOut left) {
    std::ranges::sort(left.named);
    std::string note = "/agent is a copy of your folder that leaves out:";
    for (const auto& entry : left.named) note += "\n- " + entry;
    if (left.count > left.named.size()) note += fmt::format("\n- and {} more", left.count - left.named.size());
    return note;
}

// The variables of the program's environment, the only ones its forwarder passes on.
std::string joined_names(const std::vector<std::string>& env) {
    std::string names;
    for (const auto& entry : env) names += (names.empty() ? "" : ",") + entry.substr(0, entry.find('='));
    return names;
}

}  // namespace

std::vector<std::string> sandbox_command(const std::string& model, const std::vector<std::string>& disallowed_tools, bool with_mcp) {
    std::vector<std::string> cmd{"claude"};
    const auto args = agent::claude_args(
        agent::ClaudeRoute::ContainerSandbox,
        {.model = model,
         .mcp_config = with_mcp ? std::optional<std::filesystem::path>(std::string(SANDBOX_MCP_CONFIG_PATH)) : std::nullopt,
         .system_prompt_file = std::filesystem::path(SANDBOX_SYSTEM_PROMPT_PATH),
         .disallowed_tools = disallowed_tools});
    cmd.insert(cmd.end(), args.begin(), args.end());
    return cmd;
}

OneShotSpec sandbox_one_shot(const SandboxSpec& spec) {
    OneShotSpec shot;
    shot.image = AGENT_IMAGE;
    // Every variable the program reads is set here; none of the image's reaches it.
    // The key is the relay's stand-in: exported, so the program ends the turn at once when the
    // model refuses the real one (a key from a helper it asks for again, for minutes).
    shot.env = {"HOME=/workspace", "PATH=/usr/local/bin:/usr/bin:/bin", "LANG=C.UTF-8",
                fmt::format("ANTHROPIC_API_KEY={}", SANDBOX_KEY_STAND_IN), "DISABLE_AUTOUPDATER=1",
                "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1"};
    for (const auto& [name, value] : spec.env) shot.env.push_back(fmt::format("{}={}", name, value));
    shot.command = {std::string(MODEL_FORWARDER), std::string(SANDBOX_MODEL_SOCKET_PATH), joined_names(shot.env), "--input",
                    std::string(SANDBOX_PROMPT_PATH)};
    if (!spec.exit_marker.empty()) shot.command.insert(shot.command.end(), {"--exit-marker", spec.exit_marker});
    shot.exit_marker = spec.exit_marker;
    shot.command.emplace_back("--");
    shot.command.insert(shot.command.end(), spec.command.begin(), spec.command.end());
    shot.binds = {bind_entry(spec.agent_dir, "/agent"), bind_entry(spec.system_prompt_file, SANDBOX_SYSTEM_PROMPT_PATH),
                  bind_entry(spec.prompt_file, SANDBOX_PROMPT_PATH)};
    if (!spec.model_socket.empty()) shot.binds.push_back(bind_entry(spec.model_socket, SANDBOX_MODEL_SOCKET_PATH));
    for (const auto& [host, inside] : spec.extra_binds) shot.binds.push_back(bind_entry(host, inside));
    shot.allow_network = spec.allow_network;
    shot.tmpfs = {{std::string(WORKSPACE), std::string(WORKSPACE_TMPFS)}};
    shot.working_dir = WORKSPACE;
    shot.user = spec.user;
    shot.labels = {{"managed-by", "vellomar-sandbox"}};
    if (!spec.turn.empty()) shot.labels[std::string(TURN_LABEL)] = spec.turn;
    // The answer does not wait for the engine to delete the container's files.
    shot.remove_after_result = true;
    return shot;
}

std::string sandbox_create_body(const SandboxSpec& spec) { return one_shot_create_body(sandbox_one_shot(spec)); }

boost::asio::awaitable<std::expected<SandboxResult, std::string>> run_sandboxed_with_env(
    std::filesystem::path agent_dir, std::string prompt, std::string model, std::string system_prompt, std::string api_key,
    std::vector<std::pair<std::string, std::string>> env, std::vector<std::string> disallowed_tools, bool allow_network,
    std::chrono::milliseconds timeout, SandboxOptions options) {
    // The limit is the call's: the secrets, the relays and the container's creation count.
    const auto called = std::chrono::steady_clock::now();
    auto connected = EngineClient::local();
    if (!connected) co_return std::unexpected(fmt::format("Docker connect failed: {}", connected.error()));
    EngineClient& client = *connected;

    auto dir = make_secrets_dir(options.secrets_root);
    if (!dir) co_return std::unexpected(fmt::format("Failed to create the sandbox's secrets folder: {}", dir.error()));
    SandboxSpec spec;
    spec.agent_dir = std::move(agent_dir);
    if (auto ok = check_bind(core::utf8_lossy(spec.agent_dir.string()), "/agent", true); !ok)
        co_return std::unexpected(fmt::format("Create container failed: {}", ok.error()));
    if (hands_files_to_image_user()) {
        const auto copy = dir->path() / "agent";
        auto handed = hand_over_agent_dir(spec.agent_dir, copy);
        if (!handed) co_return std::unexpected(fmt::format("Failed to hand the agent's files to the sandbox: {}", handed.error()));
        if (handed->count > 0) system_prompt += (system_prompt.empty() ? "" : "\n\n---\n\n") + left_out_note(*handed);
        spec.agent_dir = copy;
    }
    spec.system_prompt_file = dir->path() / "system_prompt";
    if (auto wrote = write_prompt_file(spec.system_prompt_file, system_prompt, "system prompt"); !wrote)
        co_return std::unexpected(std::move(wrote.error()));
    spec.prompt_file = dir->path() / "prompt";
    if (auto wrote = write_prompt_file(spec.prompt_file, prompt, "prompt"); !wrote) co_return std::unexpected(std::move(wrote.error()));

    auto base = model_base_address();
    if (!base) co_return std::unexpected(fmt::format("Sandbox model endpoint: {}", base.error()));
    spec.model_socket = dir->path() / "model.sock";
    const auto exchange_limit = timeout < UNLIMITED ? timeout : std::chrono::duration_cast<std::chrono::milliseconds>(UNLIMITED);
    // The first 429 the model gives ends the run: the program would wait out the service's
    // `retry-after` and try again, where the caller moves on to another key now.
    struct RateLimitSight {
        std::mutex mu;
        bool seen = false;
        std::optional<std::chrono::milliseconds> retry_after;
    };
    auto sight = std::make_shared<RateLimitSight>();
    std::stop_source ended;
    const std::stop_callback caller_stop(options.stop, [ended]() mutable { ended.request_stop(); });
    auto on_rate_limited = [sight, ended](std::optional<std::chrono::milliseconds> after) mutable {
        {
            std::lock_guard lock(sight->mu);
            if (sight->seen) return;
            sight->seen = true;
            sight->retry_after = after;
        }
        ended.request_stop();
    };
    auto relay = ModelRelay::start(spec.model_socket, std::move(*base), std::move(api_key), exchange_limit, MODEL_REQUEST_READ_LIMIT,
                                   std::move(on_rate_limited));
    if (!relay) co_return std::unexpected(fmt::format("Sandbox model endpoint: {}", relay.error()));

    if (auto ok = check_bind(core::utf8_lossy(dir->path().string()), "/run/secrets", true); !ok)
        co_return std::unexpected(fmt::format("Create container failed: {}", ok.error()));
    // Each MCP server of the agent on a socket of its own, named for the container by a config
    // that starts the forwarder's stdio mode in place of the server.
    std::vector<std::unique_ptr<StdioRelay>> mcp_relays;
    if (!options.mcp_servers.empty()) {
        nlohmann::json servers = nlohmann::json::object();
        for (std::size_t i = 0; i < options.mcp_servers.size(); ++i) {
            const auto socket_name = fmt::format("mcp-{}.sock", i);
            auto relay = StdioRelay::start(dir->path() / socket_name, std::move(options.mcp_servers[i].second), exchange_limit);
            if (!relay) co_return std::unexpected(fmt::format("Sandbox MCP endpoint: {}", relay.error()));
            mcp_relays.push_back(std::move(*relay));
            const auto inside = fmt::format("/run/secrets/{}", socket_name);
            spec.extra_binds.emplace_back(dir->path() / socket_name, inside);
            servers[options.mcp_servers[i].first] = {{"command", std::string(MODEL_FORWARDER)}, {"args", {"--stdio", inside}}};
        }
        const auto config_file = dir->path() / "mcp.json";
        auto config_fd = create_secret_file(config_file);
        if (!config_fd) co_return std::unexpected(fmt::format("Sandbox MCP endpoint: {}", config_fd.error()));
        const auto text = nlohmann::json{{"mcpServers", std::move(servers)}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        if (auto wrote = write_and_close(*config_fd, text); !wrote) co_return std::unexpected(fmt::format("Sandbox MCP endpoint: {}", wrote.error()));
        spec.extra_binds.emplace_back(config_file, std::string(SANDBOX_MCP_CONFIG_PATH));
    }
    spec.command = sandbox_command(model, disallowed_tools, !mcp_relays.empty());
    spec.env = std::move(env);
    spec.allow_network = allow_network;
    if (co_await agent_image_is_older(client)) co_return std::unexpected(std::string(OLD_AGENT_IMAGE_TEXT));
    spec.user = co_await container_user(client);
    spec.turn = std::move(options.turn);
    spec.exit_marker = fmt::format("vellomar-exit-{}:", core::uuid_v4());

    auto shot = sandbox_one_shot(spec);
    shot.name = fmt::format("vellomar-sandbox-{}", core::uuid_v4());
    if (timeout < UNLIMITED) {
        shot.limit = timeout;
        shot.limit_from = called;
    }
    auto ran = co_await run_one_shot(client, std::move(shot), ended.get_token());
    if (!ran) {
        const auto* step = ran.error().step == OneShotStep::Create ? "Create" : "Start";
        co_return std::unexpected(fmt::format("{} container failed: {}", step, ran.error().cause));
    }
    // The forwarder of an image built before it took the marker refuses the command line.
    if (ran->exit_code == 2 && ran->stderr_text.starts_with("usage: vellomar-model-forwarder"))
        co_return std::unexpected(std::string(OLD_AGENT_IMAGE_TEXT));
    SandboxResult result;
    result.stdout_text = std::move(ran->stdout_text);
    result.stderr_text = std::move(ran->stderr_text);
    result.exit_code = ran->exit_code;
    if (ran->error) {
        result.stdout_text = fmt::format("Container error: {}", *ran->error);
        result.exit_code = 1;
    }
    result.timed_out = ran->timed_out;
    result.cancelled = ran->cancelled;
    {
        std::lock_guard lock(sight->mu);
        if (sight->seen && !options.stop.stop_requested()) {
            result.rate_limited = true;
            result.retry_after = sight->retry_after;
            result.cancelled = false;
        }
    }
    co_return result;
}

}  // namespace vellomar::container
