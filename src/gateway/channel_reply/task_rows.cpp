/*
 * Wraps four after-reply task bodies in callables, each picking the fields its body needs out of
 * one shared, read-only turn input. Making a callable starts nothing: the fields are read and
 * copied when it is called. The captured shared pointer keeps the input alive for as long as the
 * callable exists.
 */
#include "gateway/channel_reply/task_rows.hpp"

#include "core/utf8.hpp"
#include "gateway/channel_reply/reply_context.hpp"
#include "gateway/channel_reply/task_after_reply.hpp"

namespace vellomar::gateway::channel_reply {

// Each task is a plain call of a task body whose inputs are copied into its own frame, so
// nothing it reads depends on the lambda that started it.

AfterReplyTasks::Task make_trajectory_task(std::shared_ptr<const AfterReplyInput> input) {
    return [input] {
        const auto& in = *input;
        // An empty agent id selects TRAJECTORY_DEFAULT_MODEL even when the turn carries a model
        // name; otherwise in.model is passed on as it is.
        return spawn_trajectory_collection(
            TrajectoryTaskInput{in.session_id, in.home, in.agent_id,
                                in.agent_id.empty() ? std::string(TRAJECTORY_DEFAULT_MODEL) : in.model, in.sessions});
    };
}

AfterReplyTasks::Task make_pinned_task(std::shared_ptr<const AfterReplyInput> input) {
    return [input] {
        const auto& in = *input;
        return run_pinned_instruction_extraction(
            PinnedTaskInput{in.sessions, in.session_id, in.stored_user_content, in.home}, in.run_options);
    };
}

AfterReplyTasks::Task make_key_fact_task(std::shared_ptr<const AfterReplyInput> input) {
    return [input] {
        const auto& in = *input;
        const auto [channel, chat_id] = parse_session_id_parts(in.session_id);
        // The reply is cut to KEY_FACT_REPLY_LIMIT bytes before it is copied, and an absent memory
        // database is handed on as an empty path.
        return run_key_fact_extraction(KeyFactTaskInput{
            in.agent_id, in.stored_user_content, std::string(core::truncate_bytes(in.reply, KEY_FACT_REPLY_LIMIT)),
            in.home, in.memory_db.value_or(std::filesystem::path()), std::string(channel), std::string(chat_id),
            in.session_id, in.memory_engines},
            in.run_options);
    };
}

AfterReplyTasks::Task make_compression_task(std::shared_ptr<const AfterReplyInput> input) {
    return [input] {
        const auto& in = *input;
        return run_session_compression(CompressionTaskInput{in.sessions, in.session_id, in.home}, in.run_options);
    };
}

}  // namespace vellomar::gateway::channel_reply
