// The soul evolution run: generate a change to an agent's SOUL.md, judge and verify it, and
// apply it as a version under observation, feeding each rejection back into the next attempt.
// One loop serves the whole process; it lets at most one run per agent go at a time and skips
// (never queues) a second trigger. The model is whatever the caller hands in.
#pragma once

#include "gateway/gvu/generator.hpp"
#include "gateway/gvu/mistake_notebook.hpp"
#include "gateway/gvu/vocabulary.hpp"
#include "gateway/gvu/updater.hpp"
#include "gateway/gvu/version_store.hpp"
#include "security/crypto_engine.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

namespace vellomar::gateway::gvu {

// Prompt and home directory in; the reply text or an error text out.
using GvuModelCall =
    std::function<boost::asio::awaitable<std::expected<std::string, std::string>>(std::string prompt, std::string home_dir)>;

struct GvuApplied {
    SoulVersion version;
};
struct GvuAbandoned {
    TextGradient last_gradient;
};
struct GvuSkipped {
    std::string reason;
};
struct GvuDeferred {
    std::vector<TextGradient> gradients;
    double retry_after_hours = 24.0;
    std::uint32_t retry_count = 0;
};
struct GvuTimedOut {
    std::vector<TextGradient> gradients;
    std::chrono::nanoseconds elapsed{};
    std::uint32_t generations_completed = 0;
};
using GvuOutcome = std::variant<GvuApplied, GvuAbandoned, GvuSkipped, GvuDeferred, GvuTimedOut>;

inline constexpr std::string_view GVU_ALREADY_RUNNING = "GVU loop already running for this agent";
inline constexpr double DEFERRED_RETRY_HOURS = 24.0;

struct GvuRunArgs {
    std::string agent_id;
    std::filesystem::path agent_dir;
    std::string trigger_context;
    std::vector<std::string> must_not;
    std::vector<std::string> must_always;
    VersionMetrics pre_metrics;
    GvuModelCall call_llm;
    std::string home_dir;
    // The metacognition state's adaptive budget, when the caller has one.
    std::optional<std::uint32_t> adaptive_max_generations;
    std::vector<MistakeEntry> mistakes;
    std::uint32_t retry_count = 0;
    // The gateway's stop: the run ends before its next generation, deferred with its gradients.
    std::stop_token stop;
};

struct GvuLoopOptions {
    std::optional<double> observation_hours;        // 24
    std::optional<std::uint32_t> max_generations;   // 7, when the caller has no metacognition state
    std::optional<security::Key> encryption_key;    // none: rollback texts stored unsealed
    std::optional<std::chrono::nanoseconds> timeout;  // 300 s
    // The run's clock; tests step it to reach the wall-clock budget.
    std::function<std::chrono::steady_clock::time_point()> clock;
};

class GvuLoop {
public:
    GvuLoop(std::filesystem::path db_path, GvuLoopOptions options = {});

    boost::asio::awaitable<GvuOutcome> run_with_context_and_retry(GvuRunArgs args);
    boost::asio::awaitable<GvuOutcome> run_with_context(GvuRunArgs args) {
        args.retry_count = 0;
        return run_with_context_and_retry(std::move(args));
    }

    bool encrypted() const { return key_.has_value(); }
    const std::optional<security::Key>& key() const { return key_; }
    const std::filesystem::path& db_path() const { return db_path_; }
    // Test seam for the updater's file steps.
    void set_updater_hooks(Updater::Hooks hooks) { updater_.set_hooks(std::move(hooks)); }

private:
    friend class AgentRunSlot;
    std::filesystem::path db_path_;
    std::optional<security::Key> key_;
    Updater updater_;
    Generator generator_;
    std::chrono::nanoseconds timeout_;
    std::uint32_t max_generations_;
    std::function<std::chrono::steady_clock::time_point()> clock_;
    std::mutex running_mu_;
    std::set<std::string, std::less<>> running_;
};

}  // namespace vellomar::gateway::gvu
