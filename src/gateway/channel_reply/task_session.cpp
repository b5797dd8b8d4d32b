// The tasks that read and write the session of the reply: pinned instructions, compression and
// the learning record.
#include "core/async.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "gateway/model/run_support.hpp"
#include "gateway/channel_reply/task_after_reply.hpp"
#include "gateway/chat/session.hpp"
#include "gateway/skill_lifecycle/rl_collector.hpp"

#include <fmt/core.h>

namespace vellomar::gateway::channel_reply {

namespace {

// Counted in bytes, not characters: a message in three-byte UTF-8 characters keeps about 100 of
// them. The role prefix comes on top.
constexpr std::size_t TRANSCRIPT_LINE_BYTES = 300;

void log_session_task(log::Level level, std::string_view message, const std::string& session_id,
                      std::optional<std::string> error = std::nullopt) {
    if (error)
        log::emit(level, model::detail::CHANNEL_REPLY_TARGET, message, {{"session_id", session_id}, {"error", *error}});
    else
        log::emit(level, model::detail::CHANNEL_REPLY_TARGET, message, {{"session_id", session_id}});
}

}  // namespace

// The user's text goes in as a format argument, so braces in it are not read as placeholders.
std::string pinned_instruction_prompt(std::string_view user_content) {
    return fmt::format(
        "Extract the core task instructions from this user message. Output a concise bullet list of: goals, "
        "constraints, parameters, and deliverables. Max 200 words. Use the same language as the input.\n\n{}",
        user_content);
}

// Asks the lightweight model for the bullet list, then stores it with the session. When the model
// call fails, set_pinned is not reached, so this task leaves whatever was pinned before as it is.
boost::asio::awaitable<void> run_pinned_instruction_extraction(PinnedTaskInput input, model::CallOptions options) {
    auto prompt = pinned_instruction_prompt(input.user_content);
    auto answer = co_await model::call_claude_cli_lightweight(model::ModelRequest{
        .prompt = std::move(prompt), .model = std::string(model::LIGHTWEIGHT_MODEL), .home = input.home_dir, .options = options});
    if (!answer) {
        log_session_task(background_failure_level("instruction extraction", answer.error()), "Instruction extraction failed (best-effort, non-blocking)",
                         input.session_id, answer.error().text);
        co_return;
    }
    // The lambda may work through references because the coroutine waits here, with input and
    // answer in its frame, until the pool has returned the result.
    auto saved = co_await core::on_blocking_pool([&] { return input.sessions->set_pinned(input.session_id, *answer); });
    if (!saved) {
        log_session_task(log::Level::Warn, "Failed to save pinned instructions", input.session_id,
                         saved.error().to_string());
        co_return;
    }
    log_session_task(log::Level::Info,
                     fmt::format("Pinned task instructions extracted ({} chars)", core::utf8::count_chars(*answer)),
                     input.session_id);
}

// A role of "user" and the content "hello" give "[user] hello"; only the content is shortened.
std::string compression_transcript_line(std::string_view role, std::string_view content) {
    return fmt::format("[{}] {}", role, core::truncate_bytes(content, TRANSCRIPT_LINE_BYTES));
}

// Replaces older history with a model-written summary in four steps: check the token total, read
// the messages, summarize them, store the summary. Each step can end the task, and compress is
// called only once a summary exists, so an early end leaves the session untouched.
boost::asio::awaitable<void> run_session_compression(CompressionTaskInput input, model::CallOptions options) {
    auto total = co_await core::on_blocking_pool([&] { return input.sessions->token_total(input.session_id); });
    // Three cases end here without a log line: the total could not be read, there is no total, or
    // it is not above the threshold. A total exactly equal to SESSION_COMPRESS_THRESHOLD does not
    // compress yet.
    if (!total || !*total || **total <= SESSION_COMPRESS_THRESHOLD) co_return;

    auto source =
        co_await core::on_blocking_pool([&] { return input.sessions->messages_to_compress(input.session_id); });
    if (!source) {
        // A summary of nothing would stand in for the whole history: leave it for the next turn.
        log_session_task(log::Level::Warn, "Session compression skipped: messages could not be read", input.session_id,
                         source.error().to_string());
        co_return;
    }
    // With nothing to summarize, the model call is saved.
    if (source->messages.empty()) co_return;

    std::string transcript;
    for (const auto& m : source->messages) {
        // The newline goes before each line except the first, so the transcript has no trailing
        // break: "[user] hi", newline, "[assistant] hello".
        if (!transcript.empty()) transcript += '\n';
        transcript += compression_transcript_line(m.role, m.content);
    }
    auto prompt = fmt::format(
        "Summarize the following conversation history concisely for use as context in future turns. Include key "
        "facts, decisions, and outcomes. Max 400 words.\n\n{}",
        transcript);
    auto answer = co_await model::call_claude_cli_lightweight(model::ModelRequest{
        .prompt = std::move(prompt), .model = std::string(model::LIGHTWEIGHT_MODEL), .home = input.home_dir, .options = options});
    if (!answer) {
        // Only a summary the model wrote may stand in for the messages: a failed call leaves them
        // all, and the next reply of this session, still over the threshold, tries again.
        log_session_task(background_failure_level("session compression", answer.error()),
                         "Session compression skipped: the summary call failed; the history is kept", input.session_id,
                         answer.error().text);
        co_return;
    }
    // through_id comes from the same read as the summarized messages, not from a fresh look at the
    // session, which may have gained messages while the model call ran.
    auto done = co_await core::on_blocking_pool(
        [&] { return input.sessions->compress(input.session_id, *answer, source->through_id); });
    if (!done) {
        log::emit(log::Level::Warn, model::detail::CHANNEL_REPLY_TARGET,
                  fmt::format("Session compression failed: {}", done.error().to_string()));
    }
}

// Despite its name it detaches nothing: whoever awaits it resumes after the collection has
// finished. An unreadable or empty session ends it without a trajectory.
boost::asio::awaitable<void> spawn_trajectory_collection(TrajectoryTaskInput input) {
    // All of it on the pool: the collection appends to one file and writes and syncs another, and
    // an event loop held up by a sync delays the next chat's message and reply.
    co_await core::on_blocking_pool([&] {
        auto messages = input.sessions->get_messages(input.session_id);
        if (!messages) {
            log::emit(log::Level::Debug, model::detail::CHANNEL_REPLY_TARGET, "RL collector: skip \u2014 cannot read session",
                      {{"error", messages.error().to_string()}});
            return;
        }
        if (messages->empty()) return;
        std::vector<skill_lifecycle::ConversationTurn> turns;
        turns.reserve(messages->size());
        // Role and content are moved out of the local result, so the entries of messages must not
        // be read after this loop; turns holds the text from here on.
        for (auto& m : *messages) turns.push_back({std::move(m.role), std::move(m.content)});
        skill_lifecycle::collect_trajectory(input.home_dir, input.session_id, input.agent_id, input.model_id, turns, 1.0);
    });
}

}  // namespace vellomar::gateway::channel_reply
