/*
 * Takes chat updates from a bot's read loop, writes them to the inbox and hands each new one to
 * the chat queue as a wrapped job. The wrapper counts the attempt, runs the turn and sees that the
 * update is claimed, so the inbox can tell finished updates from those a stop cut short. At a
 * bot's start, recover() sends the unfinished ones down the same path. Safety words skip the
 * queue, and a stop first empties what waits there for its chat. Database work goes to the
 * blocking pool so that the event loop is not held up.
 */
#include "gateway/bots/intake.hpp"

#include "core/async.hpp"
#include "core/computer_use_registry.hpp"
#include "core/config_file.hpp"
#include "core/log.hpp"
#include "gateway/channel_reply/reply_context.hpp"
#include "gateway/channel_reply/reply_turn.hpp"
#include "security/killswitch.hpp"
#include "security/safety_word.hpp"

#include <fmt/core.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>

namespace vellomar::gateway::bots {

namespace {

constexpr std::string_view INTAKE_TARGET = "vellomar_gateway::chat_intake";

}  // namespace

ChatIntake::ChatIntake(std::string channel, std::shared_ptr<ChatInbox> inbox, std::shared_ptr<ChatQueue> queue)
    : channel_(std::move(channel)), inbox_(std::move(inbox)), queue_(std::move(queue)) {}

// Builds the job the queue runs: bind the session, count the attempt, run the turn, then claim. It
// captures the inbox and channel rather than `this`, so a running job does not need the intake to
// be alive. The lambda is itself the coroutine and reads its captures from the closure, so whoever
// runs the job must keep that object until it has finished.
ChatQueue::Job ChatIntake::wrap(std::string key, std::string session, bool desktop_began, IntakeJob job) {
    return [inbox = inbox_, channel = channel_, key = std::move(key), session = std::move(session), desktop_began,
            job = std::move(job)]() -> boost::asio::awaitable<void> {
        // While the turn runs, a computer-use session it starts is recorded against the update.
        core::computer_use::UpdateOrigin origin{desktop_began, {}};
        if (inbox) origin.mark_desktop_began = [inbox, channel, key] { return inbox->desktop_began(channel, key); };
        const auto bound = core::computer_use::update_origins().bind(session, std::move(origin));
        // Shared, because a Claim can be copied: the copy the turn gets and the one called at the
        // end must see the same flag.
        auto claimed = std::make_shared<bool>(false);
        Claim claim = [inbox, channel, key, claimed]() -> boost::asio::awaitable<void> {
            if (*claimed) co_return;
            *claimed = true;
            if (!inbox) co_return;
            auto mark = [&] { return inbox->answered(channel, key); };
            if (auto done = co_await core::on_blocking_pool(mark); !done)
                log::warn(INTAKE_TARGET, "{}: could not mark update {} answered: {}", channel, key, done.error());
        };
        if (inbox) {
            // Counted before the turn begins, so an update that brings the process down still
            // leaves its attempt behind for recover() to weigh. If counting fails, the turn runs
            // all the same.
            auto count = [&] { return inbox->begin(channel, key); };
            if (auto done = co_await core::on_blocking_pool(count); !done)
                log::warn(INTAKE_TARGET, "{}: could not count an answer to update {}: {}", channel, key, done.error());
        }
        try {
            co_await job(claim);
        } catch (const boost::system::system_error& e) {
            // Cut short by the stop: the update stays unanswered for the next start.
            if (e.code() == boost::asio::error::operation_aborted) throw;
            log::warn(INTAKE_TARGET, "{}: answering update {} failed: {}", channel, key, e.what());
        } catch (const std::exception& e) {
            log::warn(INTAKE_TARGET, "{}: answering update {} failed: {}", channel, key, e.what());
        }
        // A turn that sent nothing (filtered, blank, failed) is done with all the same.
        co_await claim();
    };
}

void ChatIntake::close() { queue_->close(); }

// Bots may share a queue, and two bots in one chat see the same message ids.
std::string ChatIntake::queue_name(const std::string& name) const { return channel_ + "/" + name; }

boost::asio::awaitable<std::vector<bool>> ChatIntake::take(std::vector<Update> updates) {
    // Starts as all new: with no inbox, or when recording fails, every update goes on to the
    // queue, whose own key check is then the one guard against duplicates.
    std::vector<bool> fresh(updates.size(), true);
    if (updates.empty()) co_return fresh;
    if (inbox_) {
        std::vector<InboxEntry> entries;
        entries.reserve(updates.size());
        for (const auto& u : updates) entries.push_back(InboxEntry{channel_, u.key, u.chat, u.payload, 0, u.session});
        // The batch is recorded in a single call. Its flags replace `fresh` whole and are read by
        // index below, so they must match the updates in number and order.
        auto record = [&] { return inbox_->accept(entries); };
        auto recorded = co_await core::on_blocking_pool(record);
        if (recorded) fresh = std::move(*recorded);
        else
            log::warn(INTAKE_TARGET, "{}: could not record {} update(s), answering them without a record: {}", channel_,
                      updates.size(), recorded.error());
    }
    for (std::size_t i = 0; i < updates.size(); ++i) {
        if (!fresh[i]) continue;
        auto& u = updates[i];
        if (u.word != Word::None) {
            // Finished before the stop's own job starts, so the number dropped is known by the
            // time that job looks for it.
            if (u.word == Word::Stop) co_await drop_waiting(u);
            // A job the queue will not start is reported to the caller as not new, the same as a
            // repeated one.
            if (!queue_->run_now(queue_name(u.chat), wrap(u.key, u.session, false, std::move(u.job)))) fresh[i] = false;
            continue;
        }
        // A key the queue holds already is the same update taken twice in one run.
        if (!queue_->push(queue_name(u.chat), queue_name(u.key), wrap(u.key, u.session, false, std::move(u.job)))) fresh[i] = false;
    }
    co_return fresh;
}

// What waited behind a stopped turn is what the stop was sent to prevent: it is never answered,
// now or after a restart.
boost::asio::awaitable<void> ChatIntake::drop_waiting(const Update& stop) {
    const auto dropped = queue_->drop_waiting(queue_name(stop.chat));
    if (dropped.empty()) co_return;
    log::info(INTAKE_TARGET, "{}: a stop word dropped {} waiting message(s) of chat {}", channel_, dropped.size(), stop.chat);
    // Told before the inbox is touched, so the count arrives even without an inbox or when marking
    // fails.
    if (stop.dropped) stop.dropped(dropped.size());
    if (!inbox_) co_return;
    // The queue holds keys with the channel in front, the inbox without it. For channel "line" the
    // prefix is "line/", and "line/abc" is cut back to "abc". The chat name carries the same
    // channel, so on a shared queue the dropped keys are this channel's own.
    const auto prefix = queue_name("");
    // One trip to the blocking pool marks them all, and a key that fails is logged without holding
    // up the rest.
    auto mark = [&] {
        for (const auto& key : dropped)
            if (auto done = inbox_->answered(channel_, key.substr(prefix.size())); !done)
                log::warn(INTAKE_TARGET, "{}: could not mark dropped update {} answered: {}", channel_, key, done.error());
    };
    co_await core::on_blocking_pool(mark);
}

// Without an inbox there is nothing to recover. A failed read ends it with a warning, and the
// stored updates stay as they are.
boost::asio::awaitable<void> ChatIntake::recover(std::function<std::optional<IntakeJob>(const InboxEntry&)> rebuild) {
    if (!inbox_) co_return;
    auto read = [&] { return inbox_->unanswered(channel_); };
    auto open = co_await core::on_blocking_pool(read);
    if (!open) {
        log::warn(INTAKE_TARGET, "{}: could not read the unanswered updates: {}", channel_, open.error());
        co_return;
    }
    std::size_t queued = 0;
    for (auto& entry : *open) {
        std::optional<IntakeJob> job;
        // With a limit of 3, updates begun 0, 1 or 2 times are rebuilt; at 3 the payload is not
        // even read again.
        if (entry.attempts < MAX_ANSWER_ATTEMPTS) job = rebuild(entry);
        if (!job) {
            if (entry.attempts >= MAX_ANSWER_ATTEMPTS)
                log::warn(INTAKE_TARGET, "{}: update {} was begun {} times without an answer; it is not tried again", channel_,
                          entry.key, entry.attempts);
            else
                log::warn(INTAKE_TARGET, "{}: unanswered update {} no longer reads; dropped", channel_, entry.key);
            // Marked answered although no reply went out, so that the next start does not find it
            // again.
            auto drop = [&] { return inbox_->answered(channel_, entry.key); };
            (void)co_await core::on_blocking_pool(drop);
            continue;
        }
        // The recorded `desktop_began` is passed on, where take() passes false for a new update. A
        // key the queue already holds is refused and left out of the count.
        queued += queue_->push(queue_name(entry.chat), queue_name(entry.key),
                               wrap(entry.key, entry.session, entry.desktop_began, std::move(*job)))
                      ? 1
                      : 0;
    }
    if (queued > 0) log::info(INTAKE_TARGET, "{}: answering {} update(s) taken in before the last stop", channel_, queued);
}

ChatIntakes::ChatIntakes(std::shared_ptr<ChatInbox> inbox, ChatQueue::Spawn spawn, std::size_t limit)
    : inbox_(std::move(inbox)), spawn_(std::move(spawn)), limit_(limit) {}

// The queue must not be null: get() tells the two modes apart by this pointer and would otherwise
// build queues from the empty `spawn_`.
ChatIntakes::ChatIntakes(std::shared_ptr<ChatInbox> inbox, std::shared_ptr<ChatQueue> queue)
    : inbox_(std::move(inbox)), shared_queue_(std::move(queue)) {}

std::shared_ptr<ChatIntake> ChatIntakes::get(const std::string& label, bool* first) {
    std::lock_guard lock(mu_);
    // Looks up and inserts in one step under the lock, so of several callers asking for a new
    // label exactly one is told it is the first.
    auto [it, fresh] = intakes_.try_emplace(label);
    if (fresh) {
        auto queue = shared_queue_ ? shared_queue_ : ChatQueue::make(spawn_, limit_);
        it->second = std::make_shared<ChatIntake>(label, inbox_, std::move(queue));
    }
    if (first) *first = fresh;
    return it->second;
}

void ChatIntakes::close() {
    std::lock_guard lock(mu_);
    // With a shared queue this closes the same queue once for each label, so closing has to bear
    // repetition.
    for (auto& [label, intake] : intakes_) intake->close();
}

Word word_kind(std::optional<security::SafetyAction> action) {
    if (!action) return Word::None;
    // Both kinds of stop empty the chat's waiting messages; any other action leaves them queued.
    return *action == security::SafetyAction::Stop || *action == security::SafetyAction::StopAll ? Word::Stop : Word::Other;
}

WordOf safety_words_of(std::shared_ptr<const channel_reply::ReplyContext> reply) {
    // The result is an empty function here, so callers must test it before calling.
    if (!reply || !reply->killswitch) return {};
    return [killswitch = reply->killswitch](std::string_view text) { return security::check(text, killswitch->safety_words); };
}

WordAnswer safety_word_answer_of(std::shared_ptr<const channel_reply::ReplyContext> reply) {
    if (!reply) return {};
    // Holds the context for as long as the answer function exists. Note the order of the
    // arguments: the agent comes last here but third in the call below.
    return [reply](security::SafetyAction action, std::string text, std::string session_id, std::string user_id,
                   std::optional<std::string> agent_id) {
        return channel_reply::answer_safety_word(action, std::move(text), std::move(agent_id), std::move(session_id),
                                                 std::move(user_id), reply);
    };
}

AgentsNow agents_now_of(std::shared_ptr<const channel_reply::ReplyContext> reply, std::shared_ptr<const agent::AgentRegistry> start) {
    if (reply && reply->agents_now) return reply->agents_now;
    // The order of choice is the live look-up, the registry given as `start`, then the context's
    // own. With none of them the function yields a null registry.
    if (!start && reply) start = reply->registry;
    return [start]() -> boost::asio::awaitable<std::shared_ptr<const agent::AgentRegistry>> { co_return start; };
}

std::string dropped_notice(std::size_t dropped) {
    return dropped == 1 ? std::string("🛑 1 waiting message was dropped; it will not be answered.")
                        : fmt::format("🛑 {} waiting messages were dropped; they will not be answered.", dropped);
}

ChatIntake::Update word_update(std::string key, std::string chat, std::string payload, IntakeJob turn, std::string session, Word word,
                               Notify notify) {
    // Shared by the two halves of the update: take() stores the count through `dropped` before the
    // job starts, and the job reads it once its turn is over.
    auto dropped = std::make_shared<std::atomic<std::size_t>>(0);
    IntakeJob job = [turn = std::move(turn), notify = std::move(notify), dropped](Claim claim) -> boost::asio::awaitable<void> {
        co_await turn(std::move(claim));
        // Sent after the word's own answer. A turn that throws skips the notice.
        if (const auto n = dropped->load(); n > 0) co_await notify(dropped_notice(n));
    };
    // Filled by position, so this order must follow the members of Update.
    return {std::move(key),     std::move(chat), std::move(payload), std::move(job),
            std::move(session), word,            [dropped](std::size_t n) { dropped->store(n); }};
}

std::size_t max_concurrent_turns(const core::tree::Node* config, std::string_view table) {
    if (config == nullptr) return DEFAULT_MAX_CONCURRENT_TURNS;
    // Unset, 0 and negative values all give the default of 8. There is no upper bound here.
    const auto n = core::config_integer(*config, table, "max_concurrent_turns");
    if (!n || *n < 1) return DEFAULT_MAX_CONCURRENT_TURNS;
    return static_cast<std::size_t>(*n);
}

}  // namespace vellomar::gateway::bots
