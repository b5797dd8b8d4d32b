// The session summariser: a background loop that keeps a short bullet summary of the older part
// of every long conversation in sessions.db, written by the Haiku model through the reply
// invocation's call for internal jobs. The reply pipeline reads the summary back with
// SessionManager::get_summary when it builds a turn's history.
#pragma once

#include "gateway/model/call_options.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellomar::gateway::chat {
class SessionManager;
struct SummaryCandidate;
}  // namespace vellomar::gateway::chat

namespace vellomar::gateway::chat {

inline constexpr std::chrono::seconds SUMMARIZER_INTERVAL{600};
inline constexpr std::string_view SUMMARY_MODEL = "claude-haiku-4-5";

struct SummarizerConfig {
    std::uint64_t cooldown_secs = 3600;
    std::size_t max_per_tick = 16;
    std::uint32_t min_new_turns = 10;
};

struct SummarizeDecision {
    enum class Kind { TooFewNewTurns, TooRecent, BudgetUsedUp, Summarize };
    Kind kind = Kind::TooFewNewTurns;
    std::uint32_t through_turn = 0;  // Summarize: the first N messages are covered

    bool operator==(const SummarizeDecision&) const = default;
};

// The decision for one candidate when `scheduled` sessions of this pass are already scheduled.
// Summaries leave the last three messages out, so the freshest exchange stays verbatim.
SummarizeDecision decide(const chat::SummaryCandidate& candidate, const SummarizerConfig& config,
                         std::size_t scheduled);

// The (session id, N) pairs a pass summarises, in candidate order.
std::vector<std::pair<std::string, std::uint32_t>> plan_pass(const std::vector<chat::SummaryCandidate>& candidates,
                                                             const SummarizerConfig& config);

// The model's prompt around the transcript ("role: content" lines).
std::string build_prompt(std::string_view transcript);

// Summarises the session's first `through_turn` messages and stores the result; gives the
// summary's byte length, or the failed step's text.
boost::asio::awaitable<std::expected<std::size_t, std::string>> summarize_one(
    chat::SessionManager& sessions, const std::filesystem::path& home, std::string session_id, std::uint32_t through_turn,
    const model::CallOptions& options = {});

// One pass over every session; failures are logged, never thrown. A stop request ends the pass
// between two sessions.
boost::asio::awaitable<void> tick_once(chat::SessionManager& sessions, const std::filesystem::path& home,
                                       const SummarizerConfig& config, const model::CallOptions& options = {},
                                       std::stop_token stop = {});

// Runs a pass every `interval`, the first one interval after the start, until stop is requested.
// Passes never overlap: a pass that falls due while one runs starts as soon as it ends.
boost::asio::awaitable<void> run_summarizer(std::shared_ptr<chat::SessionManager> sessions, std::filesystem::path home,
                                            std::chrono::milliseconds interval, SummarizerConfig config,
                                            std::stop_token stop, model::CallOptions options = {});

}  // namespace vellomar::gateway::chat
