#include "core/async.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "gateway/model/run_support.hpp"
#include "gateway/channel_reply/task_after_reply.hpp"
#include "gateway/channel_reply/after_reply.hpp"
#include "memory/fact_extraction.hpp"
#include "memory/sqlite_memory_engine.hpp"

#include <fmt/core.h>

namespace vellomar::gateway::channel_reply {

std::string key_fact_prompt(std::string_view user_content, std::string_view reply) {
    return fmt::format(
        "Extract 2-4 key factual insights from this conversation turn that would be useful in FUTURE conversations "
        "with "
        "this user. Focus on: user preferences, confirmed decisions, domain rules, technical constraints. Output "
        "bullet "
        "points only. Max 100 words. Same language as input.\n\nUser: {}\nAssistant: {}",
        user_content, reply);
}

void store_key_facts(memory::SqliteMemoryEngine& engine, std::string_view agent_id, std::string_view answer,
                     std::string_view channel, std::string_view chat_id, std::string_view session_id) {
    for (const auto& fact : memory::fact_lines(answer)) (void)memory::remember_fact(engine, agent_id, fact, channel, chat_id, session_id);
}

boost::asio::awaitable<void> run_key_fact_extraction(KeyFactTaskInput input, model::CallOptions options) {
    auto prompt = key_fact_prompt(input.user_content, input.reply);
    auto answer = co_await model::call_claude_cli_lightweight(model::ModelRequest{
        .prompt = std::move(prompt), .model = std::string(model::LIGHTWEIGHT_MODEL), .home = input.home_dir, .options = options});
    if (!answer) {
        log::emit(background_failure_level("key-fact extraction", answer.error()), model::detail::CHANNEL_REPLY_TARGET, "Key-fact extraction failed (best-effort)",
                  {{"agent", input.agent_id}, {"error", answer.error().text}});
        co_return;
    }
    try {
        co_await core::on_blocking_pool([&] {
            auto engine = open_memory_engine(input.memory_engines.get(), input.memory_db);
            if (!engine) {
                log::emit(log::Level::Warn, model::detail::CHANNEL_REPLY_TARGET,
                          "Failed to open memory engine for fact storage", {{"error", engine.error()}});
                return;
            }
            store_key_facts(**engine, input.agent_id, *answer, input.channel, input.chat_id, input.session_id);
        });
    } catch (const std::exception&) {
        // The storing step is best-effort like the rest of the task.
    }
}

}  // namespace vellomar::gateway::channel_reply
