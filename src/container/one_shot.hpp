// One program in a fresh container, start to removal, as the agent sandbox and the program tool
// run theirs: every container all capabilities dropped, no new privileges, a non-root user, the
// memory, process and engine-log limits, no network unless allowed, labelled with the process
// that made it (so a later start can tell a dead owner's leftovers), and removed on every path
// out: a cancelled run and a coroutine destroyed mid-run included.
#pragma once

#include "container/engine_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::container {

// The label every container made here carries: "<pid>.<start time in clock ticks>" of its maker.
inline constexpr std::string_view OWNER_LABEL = "vellomar.owner";
// The engine keeps at most this much of a container's output (then starts its log again).
inline constexpr std::string_view ENGINE_LOG_MAX_SIZE = "8m";
// The image user; the Containerfiles make it, and a root maker hands the run's files to it.
inline constexpr unsigned IMAGE_UID = 10001;

struct OneShotSpec {
    std::string name;  // the container's name
    std::string image;
    std::vector<std::string> command;
    std::vector<std::string> env;    // "NAME=value"
    std::vector<std::string> binds;  // "host:container:ro", checked by the caller
    std::map<std::string, std::string> tmpfs;
    std::map<std::string, std::string> labels;  // OWNER_LABEL is added
    std::string working_dir;
    std::string user;  // "uid:gid"
    bool allow_network = false;
    // The longest wait for the program; none waits as long as it runs.
    std::optional<std::chrono::milliseconds> limit;
    // Where the limit counts from when not the program's start: a caller whose bound covers the
    // container's creation too, which takes a second or more where the engine copies the image.
    std::optional<std::chrono::steady_clock::time_point> limit_from;
    // The container is removed on a thread of its own once its output is read, so the result does
    // not wait on the engine deleting its files (see wait_for_removals).
    bool remove_after_result = false;
    // Told the container's id once it is created, before it starts.
    std::function<void(const std::string& id)> on_created;
    // When set, the program's end is read from its output as it comes: its first process ends
    // both streams with this text and the exit status on a line of their own (the image's
    // forwarder, --exit-marker), and the run answers then, without waiting for the engine to see
    // the container exit (which takes it a few hundred milliseconds more). Without the lines (an
    // older image) the engine's wait decides, as without a marker.
    std::string exit_marker;
};

struct OneShotRun {
    std::string stdout_text;
    std::string stderr_text;
    // The container's exit status; -1 on a time-out, a cancellation or a wait without a status.
    std::int64_t exit_code = -1;
    bool timed_out = false;
    bool cancelled = false;
    // Waiting for the program or reading its output failed (the output read may be partial).
    std::optional<std::string> error;
};

enum class OneShotStep : std::uint8_t { Create, Start };

struct OneShotFailure {
    OneShotStep step;
    std::string cause;
};

// The create request's body (JSON text).
std::string one_shot_create_body(const OneShotSpec& spec);

// Creates, starts and waits for the container (or follows its output to the exit marker), reads
// both streams (each up to LOG_CAPTURE_LIMIT; after a time-out, what was written so far) and
// removes it (before it returns, or after it with `remove_after_result`). At the limit the run
// answers at once with what was written, and the container is killed and removed after the
// answer. A stop request hands the container's kill and removal to a thread of their own at once
// (the stopper does not wait for the engine); the run then ends `cancelled`. Failures before the
// program ran name their step; a failed start has already removed the container.
boost::asio::awaitable<std::expected<OneShotRun, OneShotFailure>> run_one_shot(EngineClient& client, OneShotSpec spec,
                                                                              std::stop_token stop = {});

// Waits until every removal a run handed over (remove_after_result) is done; with a limit, at
// most that long, false when some are still going.
void wait_for_removals();
bool wait_for_removals(std::chrono::milliseconds limit);

// Kills and removes a container without an event loop (a run cancelled from another thread, a
// frame torn down); true when it is gone. Killed first: an engine's forced removal waits out the
// stop time of a first process that ignores TERM.
bool remove_container_now(const std::filesystem::path& socket, const std::string& id);

// The engine's paths that kill a container at once, that stop it (TERM, then KILL after
// `grace_seconds`) and that remove it by force, its volumes kept.
std::string kill_target(const std::string& id);
std::string stop_target(const std::string& id, long long grace_seconds);
std::string removal_target(const std::string& id);

// This process's owner text, and whether the process an owner text names still runs.
std::string process_owner();
bool owner_alive(std::string_view owner);

// What a run on an agent image built by an older vellomar is told: the image may lack what this
// one runs in it (the forwarder's flags, the program tool's wrapper), and no account is to blame.
inline constexpr std::string_view OLD_AGENT_IMAGE_TEXT =
    "The agent image was built by an older vellomar: build it again with `vellomar container build-images`";

// Whether the engine's agent image was built by an older vellomar than this one (its version label
// older, or none). False when the engine cannot say: an image it lacks is told by the create.
boost::asio::awaitable<bool> agent_image_is_older(EngineClient& client);

// The user a container runs as when it must read files this process wrote owner-only: the
// image's user when this process is root (the caller hands the files to IMAGE_UID), this
// process's own ids on an engine with root's rights, and the container's root, which is this
// user, on a rootless engine (asked once per client socket).
boost::asio::awaitable<std::string> container_user(EngineClient& client);
bool hands_files_to_image_user();
// Makes a socket this process made owner-only and, where this process hands the run's files over,
// the image user's; false with errno set when either step fails.
bool hand_socket_to_image_user(const std::filesystem::path& socket);

// What the start-up sweep did with one container left by a process that is gone.
struct Leftover {
    std::string id;
    std::map<std::string, std::string> labels;
    bool was_running = false;
};

// Removes every container labelled as Vellomar's ("managed-by" starting with "vellomar") whose
// owner is not a running process (or that names none), and gives what it removed.
boost::asio::awaitable<std::expected<std::vector<Leftover>, std::string>> remove_leftover_containers(EngineClient& client);

// Removes the directories `<pid>.<start>-*` under `root` whose process is gone.
void remove_orphaned_dirs(const std::filesystem::path& root);

}  // namespace vellomar::container
