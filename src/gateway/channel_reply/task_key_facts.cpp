#include "core/async.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "gateway/model/run_support.hpp"
#include "gateway/channel_reply/task_after_reply.hpp"
#include "gateway/channel_reply/after_reply.hpp"
#include "memory/sqlite_memory_engine.hpp"
#include "memory/text.hpp"

#include <fmt/core.h>

namespace vellomar::gateway::channel_reply {

namespace {

constexpr std::size_t KEY_FACT_MIN_LINE_BYTES = 10;
constexpr double KEY_FACT_REPEAT_SIMILARITY = 0.8;

std::string_view strip_fact_marks(std::string_view line) {
    for (;;) {
        if (line.starts_with("-") || line.starts_with("*") || line.starts_with(" "))
            line.remove_prefix(1);
        else if (line.starts_with("\u2022"))
            line.remove_prefix(std::string_view("\u2022").size());
        else
            break;
    }
    return core::utf8::trim(line);
}

}  // namespace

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
    while (!answer.empty()) {
        const auto end = answer.find('\n');
        auto line = answer.substr(0, end);
        answer = end == std::string_view::npos ? std::string_view() : answer.substr(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        const auto fact = strip_fact_marks(line);
        if (fact.size() < KEY_FACT_MIN_LINE_BYTES) continue;
        if (auto found = engine.search_facts(agent_id, fact, 1); found && !found->empty()) {
            const auto& best = found->front();
            if (memory::word_jaccard(best.fact, fact) > KEY_FACT_REPEAT_SIMILARITY) {
                (void)engine.bump_fact_access(best.id);
                continue;
            }
        }
        (void)engine.store_fact(agent_id, fact, channel, chat_id, session_id);
    }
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
