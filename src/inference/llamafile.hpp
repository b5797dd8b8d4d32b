// The managed llamafile server: at most one child process per manager, started from a file in
// the llamafile directory with vetted extra arguments, polled on /health until it answers, and
// killed (its whole process group) when the manager stops it or is released. The child also gets
// SIGKILL when this program dies, so a server never outlives the program that started it.
#pragma once

#include "inference/config.hpp"
#include "inference/error.hpp"
#include "inference/manager.hpp"
#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::inference {

struct LlamafileTimings {
    std::chrono::milliseconds ready_limit{30'000};
    std::chrono::milliseconds poll_interval{500};
    std::chrono::milliseconds probe_timeout{5'000};
};

enum class ServerState : std::uint8_t { Stopped, Starting, Running, Failed };

// Whether the part after the first "=" holds only ASCII letters, digits, "-", "." and "_" (an
// argument without one, or ending in it, is safe).
bool is_safe_arg_value(std::string_view arg);
// The extra arguments that pass: a flag that would override the host, port, API key or logging
// is dropped (with its value, when that is the next entry and no flag itself), and so is one
// whose value holds other characters. Each drop is logged.
std::vector<std::string> vet_extra_args(const std::vector<std::string>& args);
// The listing rule: at least 10 bytes ending in ".llamafile", or ending in ".llamafile.exe".
bool is_llamafile_name(std::string_view name);
// The llamafiles of a directory in the order it is read; none when it cannot be read.
std::vector<std::string> list_llamafiles(const std::filesystem::path& dir);

class ServerChild;

class LlamafileManager final : public LlamafileServer {
public:
    explicit LlamafileManager(LlamafileConfig config, LlamafileTimings timings = {});
    ~LlamafileManager() override;
    LlamafileManager(const LlamafileManager&) = delete;
    LlamafileManager& operator=(const LlamafileManager&) = delete;

    const LlamafileConfig& config() const override { return config_; }
    std::filesystem::path resolve_dir() const;
    std::string api_base_url() const override;
    // Program and arguments for a llamafile of the directory.
    std::vector<std::string> command_line(std::string_view file) const;

    boost::asio::awaitable<InferenceResult<void>> start() override { return start(std::nullopt); }
    // The named file, else `default_file`; success at once when a server is running. Starts run
    // one at a time, so calls that overlap launch one server, not one each.
    boost::asio::awaitable<InferenceResult<void>> start(std::optional<std::string> file);
    boost::asio::awaitable<bool> is_healthy() override;
    // Kills and reaps the child this manager holds, if any; never fails.
    void stop();

    // Read from the process: a server that was running and has since exited is Failed.
    ServerState state() const;
    // The child's process id while the manager holds one.
    std::optional<int> child_pid() const;

private:
    void set_state(ServerState s);
    std::optional<std::filesystem::path> vetted_path(const std::string& name, InferenceError& refusal);

    LlamafileConfig config_;
    LlamafileTimings timings_;
    net::HttpClient http_;
    mutable std::mutex child_mu_;  // taken before state_mu_ when both are held
    std::unique_ptr<ServerChild> child_;
    mutable std::mutex state_mu_;
    mutable ServerState state_ = ServerState::Stopped;
    std::atomic<bool> launching_{false};
};

}  // namespace vellomar::inference
