#include "container/docker.hpp"

#include "container/engine_paths.hpp"
#include "container/one_shot.hpp"
#include "core/log.hpp"
#include "core/platform.hpp"
#include "core/uuid.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <cstdlib>

namespace vellomar::container {

namespace {

constexpr std::string_view DOCKER_TARGET = "vellomar_container::docker";

std::filesystem::path resolved(const std::filesystem::path& path) {
    std::error_code ec;
    auto canonical = std::filesystem::weakly_canonical(path, ec);
    return ec ? path.lexically_normal() : canonical;
}

std::string without_trailing_slash(std::string text) {
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

// The directories no container may write as a whole: the program's home and the user's.
std::vector<std::filesystem::path> protected_dirs() {
    std::vector<std::filesystem::path> dirs;
    const auto user_home = core::platform::home_dir();
    if (const char* v = std::getenv("VELLOMAR_HOME"); v && *v) dirs.emplace_back(v);
    else if (!user_home.empty()) dirs.push_back(user_home / ".vellomar");
    if (!user_home.empty()) dirs.push_back(user_home);
    dirs.emplace_back("/");
    return dirs;
}

}  // namespace

std::expected<void, std::string> check_bind(const std::string& host, const std::string& container, bool readonly) {
    const auto plain = [](const std::string& p) { return p.starts_with('/') && p.find_first_of(":,") == std::string::npos; };
    if (!plain(host) || !plain(container))
        return std::unexpected(fmt::format("refusing mount of {} at {}: paths must be absolute and hold no ':' or ','", host, container));
    if (readonly) return {};
    const auto mount = without_trailing_slash(resolved(host).string());
    for (const auto& dir : protected_dirs()) {
        const auto guarded = without_trailing_slash(resolved(dir).string());
        if (mount == "/" || guarded == mount || guarded.starts_with(mount + "/"))
            return std::unexpected(fmt::format("refusing writable mount of {}", host));
    }
    return {};
}

std::string docker_create_body(const core::ContainerConfig& config, const std::string& user, const std::vector<std::string>& command) {
    nlohmann::ordered_json host = nlohmann::ordered_json::object();
    if (!config.additional_mounts.empty()) {
        auto binds = nlohmann::ordered_json::array();
        for (const auto& m : config.additional_mounts) binds.push_back(fmt::format("{}:{}:{}", m.host, m.container, m.readonly ? "ro" : "rw"));
        host["Binds"] = std::move(binds);
    }
    if (config.readonly_project) host["ReadonlyRootfs"] = true;
    if (!config.network_access) host["NetworkMode"] = "none";
    add_hardening(host);
    nlohmann::ordered_json body;
    body["Image"] = AGENT_IMAGE;
    body["Entrypoint"] = no_entrypoint();
    if (!command.empty()) body["Cmd"] = command;
    body["User"] = user;
    body["Labels"] = {{"managed-by", "vellomar"}, {std::string(OWNER_LABEL), process_owner()}};
    body["StopTimeout"] = config.timeout_ms / 1000;
    body["HostConfig"] = std::move(host);
    // Mount paths are the caller's bytes: invalid UTF-8 is replaced rather than thrown on.
    return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<DockerRuntime> DockerRuntime::connect() {
    auto client = EngineClient::local();
    if (!client) return core::fail(Error::container(fmt::format("Failed to connect to Docker daemon: {}", client.error())));
    return DockerRuntime(std::move(*client));
}

boost::asio::awaitable<Result<std::string>> DockerRuntime::create(core::ContainerConfig config) {
    const auto name = fmt::format("vellomar-{}", core::uuid_v4());
    for (const auto& m : config.additional_mounts) {
        if (auto ok = check_bind(m.host, m.container, m.readonly); !ok)
            co_return core::fail(Error::container(fmt::format("Failed to create container: {}", ok.error())));
    }
    // Never pulled: a name the local store lacks must not fetch code from a registry.
    const auto user = co_await container_user(client_);
    // The image's entry point is cleared, which clears its default command too: that is asked of
    // the image and given again.
    std::vector<std::string> command;
    if (auto image = co_await client_.request("GET", fmt::format("/images/{}/json", path_segment(AGENT_IMAGE))); image && image->ok()) {
        const auto doc = nlohmann::json::parse(image->body, nullptr, false);
        const auto cfg = doc.is_object() ? doc.find("Config") : doc.end();
        if (doc.is_object() && cfg != doc.end() && cfg->is_object())
            if (auto cmd = cfg->find("Cmd"); cmd != cfg->end() && cmd->is_array())
                for (const auto& word : *cmd)
                    if (word.is_string()) command.push_back(word.get<std::string>());
    }
    auto answer = co_await client_.request("POST", fmt::format("/containers/create?name={}", name), docker_create_body(config, user, command));
    if (!answer) co_return core::fail(Error::container(fmt::format("Failed to create container: {}", answer.error().message)));
    if (!answer->ok()) co_return core::fail(Error::container(fmt::format("Failed to create container: {}", describe_answer(*answer))));
    auto parsed = nlohmann::json::parse(answer->body, nullptr, false);
    const auto id = parsed.is_object() ? parsed.find("Id") : parsed.end();
    if (!parsed.is_object() || id == parsed.end() || !id->is_string() || id->get_ref<const std::string&>().empty())
        co_return core::fail(Error::container("Failed to create container: the engine's answer names no container"));
    auto engine_id = id->get<std::string>();
    log::emit(log::Level::Info, DOCKER_TARGET, "Container created", {{"id", engine_id}, {"name", name}});
    co_return engine_id;
}

boost::asio::awaitable<Result<void>> DockerRuntime::start(std::string id) {
    auto answer = co_await client_.request("POST", fmt::format("/containers/{}/start", path_segment(id)));
    if (!answer) co_return core::fail(Error::container(fmt::format("Failed to start container: {}", answer.error().message)));
    if (!answer->ok()) co_return core::fail(Error::container(fmt::format("Failed to start container: {}", describe_answer(*answer))));
    log::emit(log::Level::Info, DOCKER_TARGET, "Container started", {{"id", id}});
    co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> DockerRuntime::stop(std::string id, std::chrono::milliseconds timeout) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
    auto answer = co_await client_.request("POST", stop_target(id, seconds));
    if (!answer) co_return core::fail(Error::container(fmt::format("Failed to stop container: {}", answer.error().message)));
    // 304: already stopped, which is what was asked.
    if (!answer->ok() && answer->status != 304)
        co_return core::fail(Error::container(fmt::format("Failed to stop container: {}", describe_answer(*answer))));
    log::emit(log::Level::Info, DOCKER_TARGET, "Container stopped", {{"id", id}});
    co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> DockerRuntime::remove(std::string id) {
    auto answer = co_await client_.request("DELETE", removal_target(id));
    if (!answer) co_return core::fail(Error::container(fmt::format("Failed to remove container: {}", answer.error().message)));
    if (!answer->ok()) co_return core::fail(Error::container(fmt::format("Failed to remove container: {}", describe_answer(*answer))));
    log::emit(log::Level::Info, DOCKER_TARGET, "Container removed", {{"id", id}});
    co_return Result<void>{};
}

boost::asio::awaitable<Result<std::string>> DockerRuntime::logs(std::string id) {
    CappedText text(LOG_CAPTURE_LIMIT);
    auto sink = [&text](LogStream stream, std::string_view bytes) {
        if (stream == LogStream::Stdout || stream == LogStream::Stderr) text.append(bytes);
        return !text.full();
    };
    auto read = co_await client_.stream_logs(fmt::format("/containers/{}/logs?{}", path_segment(id), LOG_QUERY), sink);
    if (!read)
        log::emit(log::Level::Warn, DOCKER_TARGET, "Error reading container logs", {{"id", id}, {"error", read.error().message}});
    co_return text.take();
}

}  // namespace vellomar::container
