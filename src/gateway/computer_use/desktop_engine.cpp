/*
 * Runs container-mode desktops through the container engine's HTTP API. A desktop is created from
 * a JSON body, started, given programs to run and removed, and the name it was created with is the
 * handle in all of these calls. No connection is kept in between: the awaited operations look up
 * the local engine anew and open a client with their own time limit, so the class holds no state.
 * Failures to start or run come back as text, while a failed removal is at most logged.
 */
#include "gateway/computer_use/desktop.hpp"

#include "container/engine_client.hpp"
#include "container/engine_paths.hpp"
#include "container/one_shot.hpp"
#include "core/log.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <thread>

namespace vellomar::gateway::computer_use {

namespace {

constexpr std::string_view DESKTOP_TARGET = "vellomar_gateway::computer_use_orchestrator";
constexpr auto START_LIMIT = std::chrono::seconds(120);
constexpr auto REMOVE_LIMIT = std::chrono::seconds(15);
// One CPU, as the desktop was always given.
constexpr std::int64_t DESKTOP_NANO_CPUS = 1'000'000'000;

std::expected<container::EngineClient, std::string> connect(std::chrono::milliseconds limit) {
    auto local = container::EngineClient::local();
    if (!local) return std::unexpected(fmt::format("No container engine: {}", local.error()));
    return container::EngineClient(local->socket(), limit);
}

// The desktop's programs get their TERM and this long to end before the engine kills them.
constexpr int STOP_GRACE_SECONDS = 5;

boost::asio::awaitable<void> remove_with(container::EngineClient& client, const std::string& id) {
    // Stopped, then removed: the removal finds it no longer running and does not wait again.
    (void)co_await client.request("POST", container::stop_target(id, STOP_GRACE_SECONDS));
    auto removed = co_await client.request("DELETE", container::removal_target(id));
    // A 404 means the container is already gone, which is the state wanted here, so it is not
    // logged.
    if (!removed || (!removed->ok() && removed->status != 404))
        log::emit(log::Level::Warn, DESKTOP_TARGET, "Failed to remove the desktop container",
                  {{"container", id}, {"error", removed ? container::describe_answer(*removed) : removed.error().message}});
}

class EngineDesktops final : public DesktopEngine {
public:
    boost::asio::awaitable<std::expected<void, std::string>> start(DesktopStart desktop) override {
        // One client serves the create, the start and, when the start fails, the removal, so that
        // clean-up runs under START_LIMIT and not REMOVE_LIMIT.
        auto client = connect(START_LIMIT);
        if (!client) co_return std::unexpected(client.error());
        auto created = co_await client->request("POST", fmt::format("/containers/create?name={}", container::path_segment(desktop.name)),
                                                desktop_create_body(desktop));
        if (!created) co_return std::unexpected(created.error().message);
        // A refused create returns without a removal: the name may belong to a container that was
        // there before.
        if (!created->ok()) co_return std::unexpected(container::describe_answer(*created));
        auto started = co_await client->request("POST", fmt::format("/containers/{}/start", container::path_segment(desktop.name)));
        if (!started || !started->ok()) {
            // Taken before the removal, so the caller learns why the start failed and not how the
            // clean-up went. Without that removal the created container would stay behind and keep
            // its name.
            const auto cause = started ? container::describe_answer(*started) : started.error().message;
            co_await remove_with(*client, desktop.name);
            co_return std::unexpected(cause);
        }
        co_return std::expected<void, std::string>{};
    }

    boost::asio::awaitable<std::expected<RunOutput, std::string>> exec(std::string name, std::vector<std::string> argv,
                                                                       RunLimits limits) override {
        auto client = connect(limits.timeout);
        if (!client) co_return std::unexpected(client.error());
        // Bytes as they are (a screenshot is binary), each stream up to the cap.
        RunOutput out;
        const auto cap = limits.capture_bytes;
        // Holds `out` by reference, which works because `out` lives in this coroutine's frame
        // until the awaited exec has ended.
        auto sink = [&out, cap](container::LogStream stream, std::string_view bytes) {
            auto& into = stream == container::LogStream::Stderr ? out.stderr_text : out.stdout_text;
            // Takes what still fits: with a cap of 65536 and 65000 bytes held, 536 more go in. A
            // full stream takes 0, and the comparison keeps the unsigned subtraction from
            // wrapping. The two streams are capped separately.
            into.append(bytes.substr(0, cap > into.size() ? cap - into.size() : 0));
            return true;
        };
        auto ran = co_await client->exec(std::move(name), std::move(argv), sink);
        if (!ran) {
            // A time-out is the program's failure, as a killed child's is.
            if (ran.error().timed_out) {
                // What was captured so far is kept and the words go after it. exit_code stays
                // empty, so success() is false although the call returns a value and not an error.
                out.stderr_text += "timed out";
                co_return out;
            }
            co_return std::unexpected(ran.error().message);
        }
        if (*ran) out.exit_code = static_cast<int>(**ran);
        co_return out;
    }

    boost::asio::awaitable<void> remove(std::string name) override {
        auto client = connect(REMOVE_LIMIT);
        if (!client) co_return;
        co_await remove_with(*client, name);
    }

    void remove_detached(std::string name) override {
        auto local = container::EngineClient::local();
        if (!local) return;
        // The thread gets its own socket and name and nothing of this object, which may be
        // destroyed before the removal ends.
        std::thread([socket = local->socket(), name = std::move(name)] { (void)container::remove_container_now(socket, name); }).detach();
    }
};

}  // namespace

std::shared_ptr<DesktopEngine> engine_desktops() { return std::make_shared<EngineDesktops>(); }

std::string desktop_create_body(const DesktopStart& desktop) {
    nlohmann::ordered_json host;
    if (!desktop.network) host["NetworkMode"] = "none";
    // Runs before the CPU and root settings below, so those stand whatever it put under the same
    // keys.
    container::add_hardening(host);
    host["NanoCpus"] = DESKTOP_NANO_CPUS;
    host["ReadonlyRootfs"] = true;
    // The image's user is not root: the one writable place (its display socket goes there) is
    // open to it.
    host["Tmpfs"] = {{"/tmp", "rw,nosuid,nodev,size=256m,mode=1777"}};
    nlohmann::ordered_json body;
    body["Image"] = desktop.image;
    body["Entrypoint"] = container::no_entrypoint();
    body["Cmd"] = {"/usr/local/bin/start-desktop"};
    body["Env"] = desktop.env;
    // The owner label lets a later start remove a desktop a killed gateway left.
    body["Labels"] = {{"managed-by", "vellomar"}, {std::string(container::OWNER_LABEL), container::process_owner()}};
    body["HostConfig"] = std::move(host);
    // Compact output. Bytes that are not valid UTF-8, say in an environment value, become the
    // replacement character; the default handler would throw instead.
    return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace vellomar::gateway::computer_use
