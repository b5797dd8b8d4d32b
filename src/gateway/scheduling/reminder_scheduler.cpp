#include "gateway/scheduling/reminder_scheduler.hpp"

#include "core/async.hpp"
#include "core/chat_services.hpp"
#include "core/config_file.hpp"
#include "core/file_stamp.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/milestone.hpp"
#include "gateway/channels/channel_kinds.hpp"
#include "gateway/channels/sender_factory.hpp"
#include "gateway/dispatch/channel_forward.hpp"
#include "net/http.hpp"
#include "security/config_crypto.hpp"
#include "security/input_guard.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/core.h>
#include <boost/asio/redirect_error.hpp>

namespace vellomar::gateway::scheduling {

namespace {

namespace asio = boost::asio;
namespace rem = stores;
constexpr std::string_view REMINDER_TARGET = "vellomar_gateway::reminder_scheduler";
constexpr std::uint32_t CALLBACK_GUARD_THRESHOLD = 60;

std::string http_status(int status) {
    auto reason = net::reason_phrase(status);
    return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
}

// The check a chat id gets before it is sent.
Outcome check_chat_id(const std::string& channel, const std::string& chat_id) {
    // Only a checked id is ever put into a request.
    const auto* service = core::chat_service(channel);
    if (!service) return {};
    if (service->chat_id_form == core::ChatIdForm::Integer) return dispatch::validate_channel_id(channel, chat_id);
    if (!core::has_chat_id_form(service->chat_id_form, chat_id))
        return std::unexpected(fmt::format("Invalid {} channel ID: '{}' (must be numeric)", service->label, chat_id));
    return {};
}

struct Send {
    std::string_view label;  // "Telegram"
    std::unique_ptr<channels::ChannelSender> sender;
};

// The sender for one message, or the reason there is none. Reads config.toml afresh: a token
// changed on the dashboard takes effect at the next reminder, and reminders are few.
std::expected<Send, std::string> prepare_send(const std::filesystem::path& home, const net::HttpClient& http,
                                              const std::string& channel, const std::string& chat_id) {
    auto config = core::load_config_file(home);
    if (!config) return std::unexpected(std::string("Could not read config.toml"));
    const auto* kind = channels::channel_kind(channel, channels::FOR_REMINDERS);
    if (!kind) return std::unexpected(fmt::format("Unknown channel: {}", channel));
    if (auto ok = check_chat_id(channel, chat_id); !ok) return std::unexpected(ok.error());
    auto token = security::decrypt_config_field(*config, "channels", kind->plain_key, home).value_or("");
    if (token.empty()) return std::unexpected(fmt::format("{} not configured", kind->plain_key));
    channels::ChannelTarget target{channel, chat_id, std::move(token), std::nullopt};
    target.markdown = false;
    return Send{kind->label, channels::create_sender(target, http)};
}

asio::awaitable<void> pause(std::chrono::steady_clock::duration d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Parameters by value: it runs as a coroutine of its own beside run(). A pass that throws is logged
// and the next one still runs: one bad pass must not end the clean-up until the next restart.
asio::awaitable<void> cleanup_loop(ReminderDeps deps, std::stop_token stop) {
    const auto& timing = deps.timing;
    co_await core::sleep_for(timing.first_cleanup, stop);
    while (!stop.stop_requested()) {
        const auto cutoff = timing.clock() - timing.keep_finished;
        auto gc = [&] { return deps.gc(deps.home, cutoff); };
        try {
            // A returned error (lock or write failure) is the pass's own and is dropped.
            (void)co_await core::on_blocking_pool(gc);
        } catch (const std::exception& e) {
            log::warn(REMINDER_TARGET, "Reminder GC failed: {}", e.what());
        }
        co_await core::sleep_for(timing.cleanup_every, stop);
    }
}

}  // namespace

asio::awaitable<Outcome> send_channel_message(const std::filesystem::path& home, const net::HttpClient& http,
                                              std::string channel, std::string chat_id, std::string text) {
    auto build = [&] { return prepare_send(home, http, channel, chat_id); };
    auto send = co_await core::on_blocking_pool(build);
    if (!send) co_return std::unexpected(send.error());
    auto sent = co_await send->sender->send_text(std::move(text));
    if (sent) co_return Outcome{};
    // The address carries the Telegram token: transport errors are reported by service only.
    const auto& error = sent.error();
    if (error.status != 0) co_return std::unexpected(fmt::format("{} API returned {}", send->label, http_status(error.status)));
    if (!error.transport.empty()) co_return std::unexpected(fmt::format("{} network error", send->label));
    co_return std::unexpected(error.message);
}

asio::awaitable<Outcome> deliver_reminder(const ReminderDeps& deps, rem::Reminder r) {
    std::string text;
    const std::vector<std::string> scopes{fmt::format("{}:{}", r.channel, r.chat_id)};
    if (r.mode == rem::ReminderMode::Direct) {
        // No model runs for it, but a halt stops what the agents send as well: refused like a
        // callback, never held (a halt has no end of its own to hold it to).
        if (auto refused = deps.stops ? deps.stops->refusal(scopes) : std::nullopt) co_return std::unexpected(std::move(*refused));
        text = r.message.value_or("(empty reminder)");
    } else {
        const std::string prompt = r.prompt.value_or("(no prompt provided)");
        const auto scan = security::scan_input(prompt, CALLBACK_GUARD_THRESHOLD);
        if (scan.blocked)
            co_return std::unexpected(fmt::format("Prompt injection detected in reminder {}: {}", r.id, scan.summary));
        // Held under the chat it answers into: refused while a halt holds, and ended by one.
        auto run = [&](std::stop_token stop) {
            model::TurnContext turn;
            turn.stop = std::move(stop);
            return deps.turn(r.agent_id, fmt::format("[Reminder Callback: {}] {}", r.id, prompt), std::move(turn));
        };
        auto answer = model::text_of(co_await runner::run_dispatched_turn(deps.stops, scopes, run));
        if (!answer) co_return std::unexpected(fmt::format("Agent callback failed: {}", answer.error().text));
        text = std::move(*answer);
    }
    // A reminder cancelled since the last reload is not sent.
    auto read_status = [&] { return rem::current_status(deps.home, r.id); };
    auto status = co_await core::on_blocking_pool(read_status);
    if (status == rem::ReminderStatus::Cancelled) co_return std::unexpected(std::string("cancelled before delivery"));
    auto first = co_await send_channel_message(deps.home, deps.http, r.channel, r.chat_id, text);
    if (!first) {
        co_await pause(deps.timing.retry_pause);
        auto second = co_await send_channel_message(deps.home, deps.http, r.channel, r.chat_id, text);
        if (!second) co_return std::unexpected(fmt::format("Delivery failed after retry (first: {}): {}", first.error(), second.error()));
    }
    log::emit(log::Level::Info, REMINDER_TARGET, "Reminder delivered",
              {{"id", r.id}, {"channel", r.channel}, {"mode", std::string(rem::mode_name(r.mode))}});
    co_return Outcome{};
}

ReminderScheduler::ReminderScheduler(asio::any_io_executor ex, ReminderDeps deps)
    : ex_(ex), deps_(std::move(deps)), permits_(std::make_shared<scheduling::RunLimit>(ex)) {
    if (!deps_.timing.clock) deps_.timing.clock = core::now_utc;
}

asio::awaitable<bool> ReminderScheduler::reload() {
    auto load = [home = deps_.home] { return rem::load_reminders_sync(home); };
    auto records = co_await core::on_blocking_pool(std::move(load));
    std::lock_guard lock(mu_);
    scheduled_.clear();
    std::vector<std::pair<std::string, core::Timestamp>> pending;
    for (auto& r : records) {
        if (r.status != rem::ReminderStatus::Pending || in_flight_.contains(r.id)) continue;
        pending.emplace_back(r.id, r.trigger_at);
        const auto when = r.trigger_at;
        scheduled_[when].push_back(std::move(r));
    }
    if (!pending.empty())
        log::emit(log::Level::Info, REMINDER_TARGET, "Reminders reloaded from disk", {{"pending", std::to_string(pending.size())}});
    const bool changed = pending != last_pending_;
    last_pending_ = std::move(pending);
    co_return changed;
}

asio::awaitable<std::size_t> ReminderScheduler::fire_due_reminders() {
    const auto now = deps_.timing.clock();
    std::vector<rem::Reminder> due;
    {
        std::lock_guard lock(mu_);
        auto end = scheduled_.upper_bound(now);
        for (auto it = scheduled_.begin(); it != end; ++it)
            for (auto& r : it->second) due.push_back(std::move(r));
        scheduled_.erase(scheduled_.begin(), end);
        for (const auto& r : due) in_flight_.insert(r.id);
    }
    if (due.empty()) co_return 0;
    log::emit(log::Level::Info, REMINDER_TARGET, "Firing due reminders", {{"count", std::to_string(due.size())}});

    std::vector<std::future<rem::DeliveryResult>> tasks;
    for (const auto& r : due) {
        auto one = [](ReminderDeps deps, std::shared_ptr<scheduling::RunLimit> permits,
                      rem::Reminder r) -> asio::awaitable<rem::DeliveryResult> {
            co_await permits->acquire();
            auto outcome = co_await deliver_reminder(deps, r);
            permits->release();
            if (outcome) co_return rem::DeliveryResult{r.id, rem::ReminderStatus::Delivered, std::nullopt};
            log::emit(log::Level::Warn, REMINDER_TARGET, fmt::format("Reminder delivery failed: {}", outcome.error()), {{"id", r.id}});
            co_return rem::DeliveryResult{r.id, rem::ReminderStatus::Failed, outcome.error()};
        };
        tasks.push_back(asio::co_spawn(ex_, one(deps_, permits_, r), asio::use_future));
    }
    std::vector<rem::DeliveryResult> results;
    for (auto& f : tasks) {
        // Wait without holding an I/O thread: poll the future between short pauses.
        while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) co_await pause(std::chrono::milliseconds(5));
        try {
            results.push_back(f.get());
        } catch (const std::exception& e) {
            log::warn(REMINDER_TARGET, "Reminder delivery task panicked: {}", e.what());
        }
    }
    if (results.empty()) co_return due.size();
    auto save = [&] { return rem::mutate_reminders_sync(deps_.home, results); };
    if (auto saved = co_await core::on_blocking_pool(save); !saved) {
        log::warn(REMINDER_TARGET, "Failed to batch-update reminder statuses: {}", saved.error());
        co_return due.size();
    }
    std::lock_guard lock(mu_);
    for (const auto& r : results) in_flight_.erase(r.id);
    co_return due.size();
}

asio::awaitable<void> ReminderScheduler::run(std::stop_token stop) {
    // The clean-up loop ends with this one, on the gateway's stop or this loop's failure, and is
    // waited for: none of its passes outlives the scheduler's run.
    std::stop_source ending;
    std::stop_callback follow(stop, [&ending] { ending.request_stop(); });
    core::Milestone cleaned;
    asio::co_spawn(ex_, cleanup_loop(deps_, ending.get_token()), [cleaned](std::exception_ptr) { cleaned.reach(); });
    std::exception_ptr failed;
    try {
        co_await deliver_until(stop);
    } catch (...) {
        failed = std::current_exception();
    }
    ending.request_stop();
    co_await core::wait_for(cleaned);
    if (failed) std::rethrow_exception(failed);
}

asio::awaitable<void> ReminderScheduler::deliver_until(std::stop_token stop) {
    // Stamped before the first read, so a write after the stamp is read at the next pass.
    core::FileWatch file({rem::reminders_path(deps_.home)});
    (void)file.changed();
    co_await reload();
    log::info(REMINDER_TARGET, "Reminder scheduler running");
    // Reminders come from other processes (the MCP tools, the CLI): the file is looked at again
    // after a pause that grows while it stays unchanged, and read only when its stamp changed; a
    // write in this process ends the pause at once.
    core::PollBackoff pause(deps_.timing.max_wait, deps_.timing.max_wait * IDLE_PAUSE_FACTOR);
    while (!stop.stop_requested()) {
        std::optional<core::Timestamp> earliest;
        {
            std::lock_guard lock(mu_);
            if (!scheduled_.empty()) earliest = scheduled_.begin()->first;
        }
        const auto now = deps_.timing.clock();
        auto wake = pause.wake_at();
        if (earliest) {
            const auto to_due = std::chrono::duration_cast<std::chrono::steady_clock::duration>(*earliest - now);
            wake = std::min(wake, std::chrono::steady_clock::now() + to_due);
        }
        bool rung = true;
        if (wake > std::chrono::steady_clock::now()) rung = co_await core::sleep_until(wake, stop, rem::reminders_doorbell());
        if (stop.stop_requested()) break;
        const bool written = file.changed();
        const auto fired = co_await fire_due_reminders();
        const bool changed = (rung || written || fired > 0) && co_await reload();
        pause.after_pass(fired > 0 || changed);
    }
}

}  // namespace vellomar::gateway::scheduling
