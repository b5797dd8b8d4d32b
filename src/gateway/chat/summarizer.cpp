/*
 * Turns long stored conversations into short bullet summaries, one pass at a time. The loop sleeps
 * until a pass is due, then the pass lists candidates, fixes its whole schedule with pure decision
 * code, and works through that schedule one session after another. Each session goes from stored
 * transcript to model prompt to stored summary, and a failed step ends only that session. Database
 * calls run on the blocking pool, so the coroutines don't hold up their executor. No state is kept
 * here between passes: progress lives in the session store.
 */
#include "gateway/chat/summarizer.hpp"

#include "core/async.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "gateway/chat/session.hpp"
#include "gateway/model/cli_call.hpp"

#include <exception>

namespace vellomar::gateway::chat {

namespace {

constexpr std::string_view SUMMARIZER_TARGET = "vellomar_gateway::session_summarizer";

using DecisionKind = SummarizeDecision::Kind;

// The messages of a scheduled session that stay out of its summary.
constexpr std::uint32_t KEEP_RECENT_TURNS = 3;

}  // namespace

// The checks run from the candidate's own state to the pass's budget, so BudgetUsedUp is given
// only to a session that otherwise qualified. With the default config, 25 messages summarised
// through 12 give 13 new ones, and once the cooldown is over the result is Summarize through 22.
SummarizeDecision decide(const chat::SummaryCandidate& candidate, const SummarizerConfig& config,
                         std::size_t scheduled) {
    // Both counts are unsigned, so a message count below the summarised mark must become 0 here; a
    // plain subtraction would wrap to a huge number and pass the threshold.
    const std::uint32_t new_turns = candidate.turn_count > candidate.summarized_through_turn
                                        ? candidate.turn_count - candidate.summarized_through_turn
                                        : 0;
    if (new_turns < config.min_new_turns) return {DecisionKind::TooFewNewTurns};
    // A candidate without a last-summary age skips the cooldown. An age equal to cooldown_secs
    // already passes.
    if (candidate.secs_since_last_summary && *candidate.secs_since_last_summary < config.cooldown_secs)
        return {DecisionKind::TooRecent};
    if (scheduled >= config.max_per_tick) return {DecisionKind::BudgetUsedUp};
    // The kept messages count as new next time: after a summary through 22 of 25 messages, seven
    // more reach the default threshold of ten.
    const std::uint32_t n = candidate.turn_count > KEEP_RECENT_TURNS ? candidate.turn_count - KEEP_RECENT_TURNS : 0;
    // Up to three messages would give 0, which is raised to 1 so that a summary covers at least
    // one message. This needs a min_new_turns of three or less, since new turns never exceed the
    // message count.
    return {DecisionKind::Summarize, n == 0 ? 1 : n};
}

std::vector<std::pair<std::string, std::uint32_t>> plan_pass(const std::vector<chat::SummaryCandidate>& candidates,
                                                             const SummarizerConfig& config) {
    std::vector<std::pair<std::string, std::uint32_t>> out;
    // The size of the output is the budget used so far, so refused candidates take no slot. When
    // more sessions qualify than max_per_tick allows, the earlier ones in the list win.
    for (const auto& c : candidates)
        if (auto d = decide(c, config, out.size()); d.kind == DecisionKind::Summarize) out.emplace_back(c.session_id, d.through_turn);
    return out;
}

// The transcript is passed as a format argument, so braces inside it are copied as text and not
// read as placeholders.
std::string build_prompt(std::string_view transcript) {
    return fmt::format(
        "Summarize this conversation history as a compact list of bullets, preserving:\n"
        "- Decisions made\n"
        "- Facts established\n"
        "- Open questions / TODOs\n"
        "- User preferences expressed\n"
        "\n"
        "Do not invent details. Be terse — aim for under 500 characters. Output format: dash-prefixed bullets only, no "
        "preamble or epilogue.\n"
        "\n"
        "=== TRANSCRIPT ===\n"
        "{}\n"
        "=== END ===\n"
        "\n"
        "Bullets:",
        transcript);
}

// The session id is held by value in the coroutine frame, but the manager, home and options are
// references that must outlive the awaited call.
boost::asio::awaitable<std::expected<std::size_t, std::string>> summarize_one(chat::SessionManager& sessions,
                                                                              const std::filesystem::path& home,
                                                                              std::string session_id,
                                                                              std::uint32_t through_turn,
                                                                              const model::CallOptions& options) {
    using Out = std::expected<std::size_t, std::string>;
    auto transcript =
        co_await core::on_blocking_pool([&] { return sessions.read_first_n_turns_text(session_id, through_turn); });
    if (!transcript) co_return Out(std::unexpect, "read_first_n_turns_text: " + transcript.error().to_string());
    // Stops before the model call, so a blank transcript costs no request.
    if (core::utf8::trim(*transcript).empty()) co_return Out(std::unexpect, "transcript is empty — nothing to summarize");

    auto call = model::call_claude_cli_public(build_prompt(*transcript), std::string(SUMMARY_MODEL), std::string(),
                                                      home, options);
    auto answer = co_await std::move(call);
    if (!answer) co_return Out(std::unexpect, "call_claude_cli_public: " + answer.error().text);
    const std::string summary(core::utf8::trim(*answer));
    // Returning before set_summary leaves the summary stored earlier, and its mark, untouched.
    if (summary.empty()) co_return Out(std::unexpect, "summarizer returned empty response");

    auto stored = co_await core::on_blocking_pool([&] { return sessions.set_summary(session_id, summary, through_turn); });
    if (!stored) co_return Out(std::unexpect, "set_summary: " + stored.error().to_string());
    co_return summary.size();
}

boost::asio::awaitable<void> tick_once(chat::SessionManager& sessions, const std::filesystem::path& home,
                                       const SummarizerConfig& config, const model::CallOptions& options,
                                       std::stop_token stop) {
    auto candidates = co_await core::on_blocking_pool([&] { return sessions.list_summary_candidates(); });
    if (!candidates) {
        log::emit(log::Level::Warn, SUMMARIZER_TARGET, "summarizer: list_summary_candidates failed",
                  {{"error", candidates.error().to_string()}});
        co_return;
    }
    if (candidates->empty()) {
        log::debug(SUMMARIZER_TARGET, "summarizer: no sessions in store, nothing to do");
        co_return;
    }
    // The schedule is settled before any model call, so a session that fails later still uses its
    // slot and no other takes its place in this pass.
    const auto schedule = plan_pass(*candidates, config);
    if (schedule.empty()) {
        log::emit(log::Level::Debug, SUMMARIZER_TARGET, "summarizer: no sessions met summarization threshold this tick",
                  {{"candidates", std::to_string(candidates->size())}});
        co_return;
    }
    log::emit(log::Level::Info, SUMMARIZER_TARGET, "summarizer: dispatching this tick",
              {{"scheduled", std::to_string(schedule.size())}, {"candidates", std::to_string(candidates->size())}});
    for (const auto& [session_id, n] : schedule) {
        if (stop.stop_requested()) co_return;
        auto done = co_await summarize_one(sessions, home, session_id, n, options);
        if (done)
            log::emit(log::Level::Info, SUMMARIZER_TARGET, "summarizer: persisted summary",
                      {{"session_id", session_id}, {"through_turn", std::to_string(n)}, {"summary_bytes", std::to_string(*done)}});
        else
            log::emit(log::Level::Warn, SUMMARIZER_TARGET, "summarizer: session-level failure (continuing with next)",
                      {{"session_id", session_id}, {"through_turn", std::to_string(n)}, {"error", done.error()}});
    }
}

// The shared pointer and the other by-value parameters live in this coroutine's frame, which keeps
// the references handed to each pass valid for as long as the loop runs.
boost::asio::awaitable<void> run_summarizer(std::shared_ptr<chat::SessionManager> sessions, std::filesystem::path home,
                                            std::chrono::milliseconds interval, SummarizerConfig config,
                                            std::stop_token stop, model::CallOptions options) {
    using Clock = std::chrono::steady_clock;
    log::emit(log::Level::Info, SUMMARIZER_TARGET, "session summarizer task started",
              {{"interval_secs", std::to_string(std::chrono::duration_cast<std::chrono::seconds>(interval).count())},
               {"min_new_turns", std::to_string(config.min_new_turns)},
               {"cooldown_secs", std::to_string(config.cooldown_secs)},
               {"max_per_tick", std::to_string(config.max_per_tick)}});
    // A deadline rather than a fixed pause: with a 600 s interval, a pass that starts on time and
    // takes 40 s is followed by a wait of 560 s.
    auto due = Clock::now() + interval;
    for (;;) {
        if (auto now = Clock::now(); due > now) co_await core::sleep_for(due - now, stop);
        // Checked after the wait, so a stop requested during it starts no further pass.
        if (stop.stop_requested()) co_return;
        // Failures returned as values are logged inside the pass; this catches what is thrown,
        // which would otherwise end the loop for good.
        try {
            co_await tick_once(*sessions, home, config, options, stop);
        } catch (const std::exception& e) {
            log::emit(log::Level::Warn, SUMMARIZER_TARGET, "summarizer: pass failed", {{"error", e.what()}});
        }
        // Passes that fell due during a long one collapse into one that starts right away.
        due = std::max(due + interval, Clock::now());
    }
}

}  // namespace vellomar::gateway::chat
