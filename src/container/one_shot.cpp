#include "container/one_shot.hpp"

#include "container/engine_paths.hpp"
#include "core/docker_probe.hpp"
#include "core/image_version.hpp"
#include "core/log.hpp"
#include "container/docker.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vellomar::container {

namespace {

constexpr std::string_view ONE_SHOT_TARGET = "vellomar_container::sandbox";
constexpr auto CLEANUP_LIMIT = std::chrono::seconds(10);
// Both streams from the start, as they are written, until the container ends.
constexpr std::string_view FOLLOW_QUERY = "follow=true&stdout=true&stderr=true&timestamps=false&tail=all";
// The most bytes an exit status line holds after its marker ("137\n" and room).
constexpr std::size_t STATUS_LINE_BYTES = 24;

// One output stream of a run that ends with "<marker><status>\n": what came before the marker is
// the program's output (up to the capture limit); the marker ends the stream.
class MarkedStream {
public:
    explicit MarkedStream(std::string_view marker) : marker_(marker) {}

    void feed(std::string_view bytes) {
        if (status_) return;
        pending_.append(bytes);
        const auto at = pending_.find(marker_);
        if (at == std::string::npos) {
            // Held back: the start of a marker that the next piece completes.
            keep(pending_.size() - std::min(pending_.size(), marker_.size() - 1));
            return;
        }
        const auto line = at + marker_.size();
        const auto end = pending_.find('\n', line);
        if (end == std::string::npos) {
            // The status line's end may be in the next piece; past its room there is none.
            keep(pending_.size() - line <= STATUS_LINE_BYTES ? at : pending_.size());
            return;
        }
        std::int64_t status = 0;
        const auto* first = pending_.data() + line;
        const auto [ptr, ec] = std::from_chars(first, pending_.data() + end, status);
        if (ec != std::errc() || ptr != pending_.data() + end) {
            keep(end + 1);
            return;
        }
        keep(at);
        pending_.clear();
        status_ = status;
    }
    const std::optional<std::int64_t>& status() const { return status_; }
    std::string take() {
        keep(pending_.size());
        CappedText text(LOG_CAPTURE_LIMIT);
        text.append(kept_);
        return text.take();
    }

private:
    // Moves the first `n` pending bytes to the output, which holds a byte past the limit at most
    // (enough for the text to say it was cut).
    void keep(std::size_t n) {
        const auto room = LOG_CAPTURE_LIMIT + 1 - std::min(kept_.size(), LOG_CAPTURE_LIMIT + 1);
        kept_.append(pending_, 0, std::min(n, room));
        pending_.erase(0, n);
    }

    std::string marker_;
    std::string pending_, kept_;
    std::optional<std::int64_t> status_;
};

}  // namespace

std::string removal_target(const std::string& id) {
    return fmt::format("/containers/{}?v=false&force=true&link=false", path_segment(id));
}

std::string kill_target(const std::string& id) { return fmt::format("/containers/{}/kill?signal=KILL", path_segment(id)); }

std::string stop_target(const std::string& id, long long grace_seconds) {
    return fmt::format("/containers/{}/stop?t={}", path_segment(id), grace_seconds);
}

bool remove_container_now(const std::filesystem::path& socket, const std::string& id) {
    (void)core::docker_request_status(core::DockerEndpoint{socket}, "POST", fmt::format("{}{}", ENGINE_API_VERSION, kill_target(id)),
                                      CLEANUP_LIMIT);
    auto status = core::docker_request_status(core::DockerEndpoint{socket}, "DELETE",
                                              fmt::format("{}{}", ENGINE_API_VERSION, removal_target(id)), CLEANUP_LIMIT);
    return status && (*status < 300 || *status == 404);
}

namespace {

// The removals handed over and not yet done. Never destroyed: a removal may still run while the
// process exits (what it leaves, the next start's sweep removes).
struct Removals {
    std::mutex mutex;
    std::condition_variable done;
    std::size_t pending = 0;
};

Removals& removals() {
    static auto* state = new Removals;
    return *state;
}

void remove_later(std::filesystem::path socket, std::string id) {
    auto& state = removals();
    {
        std::lock_guard lock(state.mutex);
        ++state.pending;
    }
    std::thread([socket = std::move(socket), id = std::move(id), &state] {
        if (remove_container_now(socket, id)) log::emit(log::Level::Info, ONE_SHOT_TARGET, "Sandbox container cleaned up", {{"id", id}});
        else log::emit(log::Level::Warn, ONE_SHOT_TARGET, "Failed to remove sandbox container", {{"id", id}});
        std::lock_guard lock(state.mutex);
        if (--state.pending == 0) state.done.notify_all();
    }).detach();
}

}  // namespace

void wait_for_removals() {
    auto& state = removals();
    std::unique_lock lock(state.mutex);
    state.done.wait(lock, [&] { return state.pending == 0; });
}

bool wait_for_removals(std::chrono::milliseconds limit) {
    auto& state = removals();
    std::unique_lock lock(state.mutex);
    return state.done.wait_for(lock, limit, [&] { return state.pending == 0; });
}

namespace {

// Removes the container when the run's frame goes without having removed it (the coroutine was
// destroyed with its event loop, or an exception passed through).
class RemovalGuard {
public:
    RemovalGuard(std::filesystem::path socket, std::string id) : socket_(std::move(socket)), id_(std::move(id)) {}
    RemovalGuard(const RemovalGuard&) = delete;
    RemovalGuard& operator=(const RemovalGuard&) = delete;
    ~RemovalGuard() {
        if (!armed_) return;
        if (!remove_container_now(socket_, id_))
            log::emit(log::Level::Warn, ONE_SHOT_TARGET, "Failed to remove an abandoned container", {{"id", id_}});
    }
    void disarm() { armed_ = false; }

private:
    std::filesystem::path socket_;
    std::string id_;
    bool armed_ = true;
};

boost::asio::awaitable<void> remove_container(EngineClient& client, const std::string& id) {
    auto answer = co_await client.request("DELETE", removal_target(id));
    if (answer && (answer->ok() || answer->status == 404)) {
        log::emit(log::Level::Info, ONE_SHOT_TARGET, "Sandbox container cleaned up", {{"id", id}});
        co_return;
    }
    const auto cause = answer ? describe_answer(*answer) : answer.error().message;
    log::emit(log::Level::Warn, ONE_SHOT_TARGET, fmt::format("Failed to remove sandbox container: {}", cause), {{"id", id}});
}

// Field 22 of /proc/<pid>/stat: when the process started, in clock ticks since boot. Read after
// the last ')' so that a command name holding spaces or parentheses cannot shift the fields.
std::optional<std::string> start_time_of(const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/stat");
    std::stringstream text;
    text << in.rdbuf();
    const std::string stat = text.str();
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    for (int i = 3; i <= 22; ++i)
        if (!(fields >> field)) return std::nullopt;
    return field;
}

std::string text_of(const nlohmann::json& object, std::string_view key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

void add_hardening(nlohmann::ordered_json& host) {
    host["Memory"] = CONTAINER_MEMORY_BYTES;
    host["PidsLimit"] = CONTAINER_PIDS_LIMIT;
    host["CapDrop"] = nlohmann::ordered_json::array({"ALL"});
    host["SecurityOpt"] = nlohmann::ordered_json::array({"no-new-privileges"});
    host["Privileged"] = false;
    // Docker's json-file and Podman's k8s-file (which Podman also takes under this name) both
    // start the log again at max-size, so a program that floods its output cannot fill the disk.
    host["LogConfig"] = {{"Type", "json-file"}, {"Config", {{"max-size", std::string(ENGINE_LOG_MAX_SIZE)}}}};
}

nlohmann::ordered_json no_entrypoint() { return nlohmann::ordered_json::array({""}); }

std::string one_shot_create_body(const OneShotSpec& spec) {
    nlohmann::ordered_json host;
    host["Binds"] = spec.binds;
    if (!spec.allow_network) host["NetworkMode"] = "none";
    add_hardening(host);
    host["ReadonlyRootfs"] = true;
    host["Tmpfs"] = spec.tmpfs;
    nlohmann::ordered_json body;
    body["Image"] = spec.image;
    // Whatever the image names as its entry point never runs before (or instead of) ours.
    body["Entrypoint"] = no_entrypoint();
    body["Cmd"] = spec.command;
    body["Env"] = spec.env;
    body["WorkingDir"] = spec.working_dir;
    body["User"] = spec.user;
    auto labels = nlohmann::ordered_json::object();
    for (const auto& [name, value] : spec.labels) labels[name] = value;
    labels[std::string(OWNER_LABEL)] = process_owner();
    body["Labels"] = std::move(labels);
    body["HostConfig"] = std::move(host);
    // Prompts and paths are the user's bytes: invalid UTF-8 is replaced rather than refused.
    return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

boost::asio::awaitable<std::expected<OneShotRun, OneShotFailure>> run_one_shot(EngineClient& client, OneShotSpec spec,
                                                                              std::stop_token stop) {
    auto created = co_await client.request("POST", fmt::format("/containers/create?name={}", path_segment(spec.name)),
                                           one_shot_create_body(spec));
    if (!created) co_return std::unexpected(OneShotFailure{OneShotStep::Create, created.error().message});
    if (!created->ok()) co_return std::unexpected(OneShotFailure{OneShotStep::Create, describe_answer(*created)});
    auto parsed = nlohmann::json::parse(created->body, nullptr, false);
    const std::string id = parsed.is_object() ? text_of(parsed, "Id") : std::string();
    if (id.empty()) co_return std::unexpected(OneShotFailure{OneShotStep::Create, "the engine's answer names no container"});
    if (spec.on_created) spec.on_created(id);
    else log::emit(log::Level::Info, ONE_SHOT_TARGET, "Sandbox container created", {{"id", id}});
    RemovalGuard guard(client.socket(), id);

    // A stop hands the container's kill and removal to a thread of their own, which ends the wait
    // below: the one who stops does not wait on the engine (wait_for_removals does).
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    std::stop_callback on_stop(stop, [cancelled, socket = client.socket(), id] {
        if (!cancelled->exchange(true)) remove_later(socket, id);
    });

    auto started = co_await client.request("POST", fmt::format("/containers/{}/start", path_segment(id)));
    OneShotRun result;
    if (!started || !started->ok()) {
        co_await remove_container(client, id);
        guard.disarm();
        // A stop that removed the container under its start: the run was cancelled, and is not
        // one the engine refused (which a caller may try elsewhere).
        if (cancelled->load()) {
            result.cancelled = true;
            log::emit(log::Level::Info, ONE_SHOT_TARGET, "Sandbox run cancelled", {{"id", id}});
            co_return result;
        }
        co_return std::unexpected(OneShotFailure{OneShotStep::Start, started ? describe_answer(*started) : started.error().message});
    }

    auto limit = spec.limit;
    if (limit && spec.limit_from) {
        const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - *spec.limit_from);
        limit = std::max(std::chrono::milliseconds(1), *limit - spent);
    }
    // Whether the output said the exit status, whether it was all read as it came, and the wait's
    // answer (or the followed output's time-out, which stands for it).
    bool status_read = false, output_read = false, waited_already = false;
    EngineResult<EngineAnswer> waited = EngineAnswer{};
    if (!spec.exit_marker.empty()) {
        MarkedStream out(spec.exit_marker), err(spec.exit_marker);
        auto sink = [&out, &err](LogStream stream, std::string_view bytes) {
            if (stream == LogStream::Stdout) out.feed(bytes);
            else if (stream == LogStream::Stderr) err.feed(bytes);
            return !(out.status() && err.status());
        };
        auto followed =
            co_await client.stream_logs_within(fmt::format("/containers/{}/logs?{}", path_segment(id), FOLLOW_QUERY), sink, limit);
        if (out.status() && err.status()) {
            result.exit_code = *out.status();
            status_read = output_read = true;
        } else if (!followed && followed.error().timed_out) {
            waited = std::unexpected(std::move(followed.error()));
            waited_already = output_read = true;
        }
        // Else the stream ended without the lines (an older image, a stop) or failed: the wait
        // and the log read decide, as without a marker.
        if (output_read) {
            result.stdout_text = out.take();
            result.stderr_text = err.take();
        }
    }
    if (!status_read && !waited_already && !cancelled->load())
        waited = co_await client.request_within("POST", fmt::format("/containers/{}/wait?condition=not-running", path_segment(id)),
                                                std::nullopt, limit);
    if (cancelled->load()) {
        result.cancelled = true;
        log::emit(log::Level::Info, ONE_SHOT_TARGET, "Sandbox run cancelled", {{"id", id}});
    } else if (status_read) {
        // Known from the output.
    } else if (waited && waited->ok()) {
        auto status = nlohmann::json::parse(waited->body, nullptr, false);
        const auto code = status.is_object() ? status.find("StatusCode") : status.end();
        if (status.is_object() && code != status.end() && code->is_number_integer()) result.exit_code = code->get<std::int64_t>();
        else result.error = fmt::format("the engine's wait answer gives no exit status: {}", describe_answer(*waited));
    } else if (!waited && waited.error().timed_out) {
        // Killed, not stopped (a program that ignores TERM would hold the run for the whole grace
        // time), after the answer: the engine's kill waits for its own clean-up, seconds past the
        // limit. What the program wrote so far is read below (or came already).
        log::emit(log::Level::Warn, ONE_SHOT_TARGET, "Sandbox execution timed out, killing container", {{"id", id}});
        result.timed_out = true;
    } else {
        result.error = waited ? describe_answer(*waited) : waited.error().message;
        log::emit(log::Level::Warn, ONE_SHOT_TARGET, fmt::format("Waiting for the sandbox container failed: {}", *result.error), {{"id", id}});
    }

    if (!result.cancelled && !output_read) {
        CappedText out(LOG_CAPTURE_LIMIT), err(LOG_CAPTURE_LIMIT);
        auto sink = [&out, &err](LogStream stream, std::string_view bytes) {
            if (stream == LogStream::Stdout) out.append(bytes);
            else if (stream == LogStream::Stderr) err.append(bytes);
            return !(out.full() && err.full());
        };
        auto read = co_await client.stream_logs(fmt::format("/containers/{}/logs?{}", path_segment(id), LOG_QUERY), sink);
        if (!read && !result.error) {
            result.error = read.error().message;
            log::emit(log::Level::Warn, ONE_SHOT_TARGET, fmt::format("Reading the sandbox container's output failed: {}", *result.error),
                      {{"id", id}});
        }
        result.stdout_text = out.take();
        result.stderr_text = err.take();
    }
    if (result.cancelled) {
        // The stop handed its removal over already.
        guard.disarm();
    } else if (spec.remove_after_result || result.timed_out) {
        guard.disarm();
        remove_later(client.socket(), id);
    } else {
        co_await remove_container(client, id);
        guard.disarm();
    }
    co_return result;
}

std::string process_owner() {
    // Kept per pid: a forked child is another owner.
    static std::mutex mutex;
    static pid_t cached_pid = 0;
    static std::string owner;
    std::lock_guard lock(mutex);
    if (cached_pid != ::getpid()) {
        cached_pid = ::getpid();
        const auto pid = std::to_string(cached_pid);
        owner = fmt::format("{}.{}", pid, start_time_of(pid).value_or("0"));
    }
    return owner;
}

bool owner_alive(std::string_view owner) {
    const auto dot = owner.find('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    const std::string pid(owner.substr(0, dot));
    int number = 0;
    const auto [end, ec] = std::from_chars(pid.data(), pid.data() + pid.size(), number);
    if (ec != std::errc() || end != pid.data() + pid.size() || number <= 0) return false;
    if (::kill(number, 0) != 0 && errno == ESRCH) return false;
    // A pid taken again by another process is not the owner: its start time differs.
    const auto started = start_time_of(pid);
    return started && *started == owner.substr(dot + 1);
}

bool hands_files_to_image_user() { return ::geteuid() == 0; }

bool hand_socket_to_image_user(const std::filesystem::path& socket) {
    return ::chmod(socket.c_str(), 0600) == 0 && (!hands_files_to_image_user() || ::lchown(socket.c_str(), IMAGE_UID, IMAGE_UID) == 0);
}

boost::asio::awaitable<bool> agent_image_is_older(EngineClient& client) {
    auto image = co_await client.request("GET", fmt::format("/images/{}/json", path_segment(AGENT_IMAGE)));
    if (!image || !image->ok()) co_return false;
    const auto label = core::image_version_label(image->body);
    co_return label && core::image_built_by_older(*label);
}

boost::asio::awaitable<std::string> container_user(EngineClient& client) {
    if (hands_files_to_image_user()) co_return fmt::format("{}:{}", IMAGE_UID, IMAGE_UID);
    static std::mutex mutex;
    static std::map<std::string, bool> rootless_by_socket;
    const auto key = client.socket().string();
    std::optional<bool> rootless;
    {
        std::lock_guard lock(mutex);
        if (auto it = rootless_by_socket.find(key); it != rootless_by_socket.end()) rootless = it->second;
    }
    if (!rootless) {
        auto info = co_await client.request("GET", "/info");
        bool found = false;
        if (info && info->ok()) {
            auto parsed = nlohmann::json::parse(info->body, nullptr, false);
            const auto options = parsed.is_object() ? parsed.find("SecurityOptions") : parsed.end();
            if (parsed.is_object() && options != parsed.end() && options->is_array())
                for (const auto& option : *options)
                    if (option.is_string() && option.get_ref<const std::string&>().find("name=rootless") != std::string::npos) found = true;
            std::lock_guard lock(mutex);
            rootless_by_socket[key] = found;
        }
        rootless = found;
    }
    // A rootless engine maps this user to the container's root, which has no rights beyond it.
    if (*rootless) co_return std::string("0:0");
    co_return fmt::format("{}:{}", ::geteuid(), ::getegid());
}

boost::asio::awaitable<std::expected<std::vector<Leftover>, std::string>> remove_leftover_containers(EngineClient& client) {
    // filters={"label":["managed-by"]}: every container that carries the label, whatever its value.
    auto listed = co_await client.request("GET", "/containers/json?all=true&filters=%7B%22label%22%3A%5B%22managed-by%22%5D%7D");
    if (!listed) co_return std::unexpected(listed.error().message);
    if (!listed->ok()) co_return std::unexpected(describe_answer(*listed));
    auto parsed = nlohmann::json::parse(listed->body, nullptr, false);
    if (!parsed.is_array()) co_return std::unexpected(std::string("the engine's container list is not a list"));
    std::vector<Leftover> removed;
    for (const auto& entry : parsed) {
        if (!entry.is_object()) continue;
        Leftover left;
        left.id = text_of(entry, "Id");
        if (const auto labels = entry.find("Labels"); labels != entry.end() && labels->is_object())
            for (const auto& [name, value] : labels->items())
                if (value.is_string()) left.labels[name] = value.get<std::string>();
        const auto managed = left.labels.find("managed-by");
        if (left.id.empty() || managed == left.labels.end() || !managed->second.starts_with("vellomar")) continue;
        const auto owner = left.labels.find(std::string(OWNER_LABEL));
        if (owner != left.labels.end() && owner_alive(owner->second)) continue;
        left.was_running = text_of(entry, "State") == "running";
        if (left.was_running) (void)co_await client.request("POST", kill_target(left.id));
        auto answer = co_await client.request("DELETE", removal_target(left.id));
        if (!answer || (!answer->ok() && answer->status != 404)) {
            const auto cause = answer ? describe_answer(*answer) : answer.error().message;
            log::emit(log::Level::Warn, ONE_SHOT_TARGET, fmt::format("Failed to remove a container left by a stopped process: {}", cause),
                      {{"id", left.id}});
            continue;
        }
        log::emit(log::Level::Info, ONE_SHOT_TARGET, "Removed a container left by a stopped process",
                  {{"id", left.id}, {"managed_by", managed->second}, {"was_running", left.was_running ? "true" : "false"}});
        removed.push_back(std::move(left));
    }
    co_return removed;
}

void remove_orphaned_dirs(const std::filesystem::path& root) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(root, ec)) {
        const auto name = entry.path().filename().string();
        const auto dash = name.find('-');
        if (dash == std::string::npos || owner_alive(std::string_view(name).substr(0, dash))) continue;
        std::error_code ignored;
        std::filesystem::remove_all(entry.path(), ignored);
        log::emit(log::Level::Info, ONE_SHOT_TARGET, "Removed secrets left by a stopped process", {{"dir", name}});
    }
}

}  // namespace vellomar::container
