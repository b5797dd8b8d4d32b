#include "gateway/scheduling/cron_scheduler.hpp"

#include "core/agent_id.hpp"
#include "core/async.hpp"
#include "core/chat_services.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "gateway/channels/channel_kinds.hpp"
#include "gateway/channels/sender_factory.hpp"
#include "gateway/dispatch/channel_forward.hpp"
#include "security/action_claim_verifier.hpp"
#include "security/agent_channel_token.hpp"
#include "security/audit.hpp"
#include "security/config_crypto.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/core.h>

namespace vellomar::gateway::scheduling {

namespace {

namespace asio = boost::asio;
constexpr std::string_view CRON_RUN_TARGET = "vellomar_gateway::cron_scheduler";

// Outlives its run: released when the run's frame ends, whatever way it ends.
class PermitGuard {
public:
    explicit PermitGuard(RunLimit* limit) : limit_(limit) {}
    PermitGuard(const PermitGuard&) = delete;
    PermitGuard& operator=(const PermitGuard&) = delete;
    ~PermitGuard() {
        if (limit_) limit_->release();
    }

private:
    RunLimit* limit_;
};

// The key config.toml's [channels] holds the service's global token under: its chat-service
// row's; "<type>_bot_token" for a service without one.
std::string global_token_key(std::string_view channel) {
    if (const auto* service = core::chat_service(channel); service && !service->token_key.empty()) return std::string(service->token_key);
    return fmt::format("{}_bot_token", channel);
}

void check_claims(const std::filesystem::path& home, const CronTaskRow& row, const std::string& answer,
                  const std::string& since) {
    namespace acv = security;
    const auto found = acv::detect_hallucinations(home, row.agent_id, answer, since);
    if (found.empty()) return;
    const auto count = std::to_string(found.size());
    log::emit(log::Level::Debug, CRON_RUN_TARGET,
              fmt::format("🚨 cron task produced {} ungrounded claim(s) (shadow mode)", found.size()),
              {{"id", row.id}, {"name", row.name}, {"agent", row.agent_id}, {"count", count}});
    for (const auto& h : found) {
        log::emit(log::Level::Debug, CRON_RUN_TARGET, "cron ungrounded claim",
                  {{"id", row.id},
                   {"claim_type", std::string(acv::expected_tool(h.claim.kind))},
                   {"target", h.claim.target},
                   {"matched_text", h.claim.matched_text},
                   {"reason", h.explanation}});
        security::log_tool_hallucination(home, row.agent_id, h.claim.matched_text, acv::expected_tool(h.claim.kind));
    }
}

// The run's counters, and what it answered (or why it failed) for the dashboard to show.
void record(const CronRunContext& ctx, const CronTaskRow& row, bool success, std::optional<std::string> error,
            std::string_view output = {}) {
    if (auto r = ctx.store->record_run(row.id, success, error, success ? output : std::string_view(error.value_or(""))); !r)
        log::emit(log::Level::Warn, CRON_RUN_TARGET,
                  fmt::format("failed to record {} run: {}", success ? "successful" : "failed", r.error()), {{"id", row.id}});
}

}  // namespace

struct RunLimit::Impl {
    // A full channel is a run limit with no free permit: taking a permit sends, giving it back
    // receives, and blocked senders are woken in the order they came.
    asio::experimental::concurrent_channel<void(boost::system::error_code)> slots;
    Impl(asio::any_io_executor ex, std::size_t n) : slots(std::move(ex), n) {}
};

RunLimit::RunLimit(asio::any_io_executor ex, std::size_t permits) : impl_(std::make_unique<Impl>(std::move(ex), permits)) {}
RunLimit::~RunLimit() = default;

asio::awaitable<void> RunLimit::acquire() { co_await impl_->slots.async_send(boost::system::error_code{}, asio::use_awaitable); }

void RunLimit::release() { impl_->slots.try_receive([](boost::system::error_code) {}); }

TurnFn runner_turn(std::filesystem::path home, runner::RunnerContext* runner,
                   std::shared_ptr<runner::SharedAgentRegistry> registry, std::function<asio::awaitable<void>()> refresh) {
    return [home = std::move(home), runner, registry, refresh](std::string agent, std::string prompt,
                                                               model::TurnContext turn) -> asio::awaitable<model::ModelResult> {
        // An agent made since the start is looked up as it is now.
        if (refresh) co_await refresh();
        co_return co_await runner::call_claude_for_agent_with_type(*runner, home, std::move(agent), std::move(prompt), registry,
                                                                   model::RequestType::Cron, std::move(turn));
    };
}

std::optional<std::string> cron_reply_channel_string(const CronTaskRow& row) {
    if (!row.notify_channel || row.notify_channel->empty() || !row.notify_chat_id || row.notify_chat_id->empty())
        return std::nullopt;
    if (row.notify_thread_id && !row.notify_thread_id->empty())
        return fmt::format("{}:{}:{}", *row.notify_channel, *row.notify_chat_id, *row.notify_thread_id);
    return fmt::format("{}:{}", *row.notify_channel, *row.notify_chat_id);
}

std::string notification_text(std::string_view name, std::string_view answer) {
    if (core::utf8::count_chars(answer) <= NOTIFY_MAX_CHARS) return fmt::format("⏰ [{}] {}", name, answer);
    return fmt::format("⏰ [{}] {}\n[…truncated]", name, core::utf8::first_chars(answer, NOTIFY_MAX_CHARS));
}

std::optional<std::string> resolve_channel_token(const std::filesystem::path& home, std::string_view agent_id,
                                                 std::string_view channel) {
    auto token = security::resolve_agent_channel_token_via_reports_to(home, agent_id, channel);
    if (!token || token->empty()) token = security::read_encrypted_config_field(home, "channels", global_token_key(channel));
    if (!token || token->empty()) return std::nullopt;
    return token;
}

asio::awaitable<std::expected<void, std::string>> deliver_cron_result(const CronRunContext& ctx, const CronTaskRow& row,
                                                                      std::string answer) {
    if (!cron_reply_channel_string(row)) co_return std::expected<void, std::string>{};
    const std::string channel = *row.notify_channel;
    std::string chat = *row.notify_chat_id;
    // Where a thread is a channel of its own (Discord), the notification goes to the thread.
    if (const auto* service = core::chat_service(channel);
        service && service->thread_sessions == core::ThreadSessions::OwnChannel && row.notify_thread_id && !row.notify_thread_id->empty())
        chat = *row.notify_thread_id;
    // Only a checked id is ever put into a request address.
    if (auto valid = dispatch::validate_channel_id(channel, chat); !valid) co_return std::unexpected(valid.error());
    auto find = [&] { return resolve_channel_token(ctx.home, row.agent_id, channel); };
    auto token = co_await core::on_blocking_pool(find);
    if (!token)
        co_return std::unexpected(fmt::format("no bot token configured for channel {} (tried agent {} and global config)",
                                              channel, row.agent_id));
    channels::ChannelTarget target{channel, chat, std::move(*token), std::nullopt};
    auto sender = channels::create_sender(target, ctx.http);
    auto sent = co_await sender->send_text(notification_text(row.name, answer));
    if (!sent) co_return std::unexpected(fmt::format("send_text failed: {}", sent.error().to_string()));
    co_return std::expected<void, std::string>{};
}

asio::awaitable<void> execute_cron_task(CronRunContext ctx, CronTaskRow row) {
    // Without a run limit (a single run called directly) nothing bounds the run.
    if (ctx.permits) co_await ctx.permits->acquire();
    PermitGuard permit(ctx.permits.get());

    // The id names the agent's directory further down: one that is not an id fails here.
    if (!core::is_valid_agent_id(row.agent_id)) {
        const auto error = fmt::format("invalid agent_id '{}'", row.agent_id);
        log::emit(log::Level::Warn, CRON_RUN_TARGET, fmt::format("cron task failed: {}", error), {{"id", row.id}, {"name", row.name}});
        auto store_it = [&] { record(ctx, row, false, error); };
        co_await core::on_blocking_pool(store_it);
        co_return;
    }
    model::TurnContext turn;
    turn.delegation_env = std::map<std::string, std::string>{
        {"VELLOMAR_DELEGATION_DEPTH", "0"}, {"VELLOMAR_DELEGATION_ORIGIN", "cron"}, {"VELLOMAR_DELEGATION_SENDER", row.agent_id}};
    turn.reply_channel = cron_reply_channel_string(row);
    const auto turn_start = core::to_rfc3339(core::now_utc());
    // Held under the chat it answers into while it runs: refused while a halt holds, and nothing
    // of a run a halt ended is posted or recorded as its answer.
    auto run = [&](std::stop_token stop) {
        turn.stop = std::move(stop);
        return ctx.turn(row.agent_id, fmt::format("[Scheduled Task: {}] {}", row.name, row.task), turn);
    };
    auto answer = model::text_of(co_await runner::run_dispatched_turn(ctx.stops, {turn.reply_channel.value_or("")}, run));
    if (!answer) {
        log::emit(log::Level::Warn, CRON_RUN_TARGET, fmt::format("cron task failed: {}", answer.error().text),
                  {{"id", row.id}, {"name", row.name}});
        auto store_it = [&] { record(ctx, row, false, answer.error().text); };
        co_await core::on_blocking_pool(store_it);
        co_return;
    }
    log::emit(log::Level::Info, CRON_RUN_TARGET, "cron task completed",
              {{"id", row.id}, {"name", row.name}, {"response_len", std::to_string(answer->size())}});
    // A notification that did not go out fails the run, so the Cron page shows why.
    std::optional<std::string> undelivered;
    if (auto delivered = co_await deliver_cron_result(ctx, row, *answer); !delivered) {
        undelivered = fmt::format("cron notification delivery failed: {}", delivered.error());
        log::emit(log::Level::Warn, CRON_RUN_TARGET, *undelivered,
                  {{"id", row.id}, {"name", row.name}, {"channel", row.notify_channel.value_or("")}});
    }
    auto finish = [&] {
        check_claims(ctx.home, row, *answer, turn_start);
        record(ctx, row, !undelivered, undelivered, *answer);
    };
    co_await core::on_blocking_pool(finish);
}

}  // namespace vellomar::gateway::scheduling
