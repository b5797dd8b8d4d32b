/*
 * Moves work between agents by polling two inputs, the bus file and the SQLite queue, and runs
 * periodic chores on a count of elapsed cycles. The run loop sleeps, turns elapsed time into whole
 * cycles and hands them to pass, which decides from that count and a changed flag what to do.
 * Blocking store and file work mostly goes to the blocking pool, and each step is awaited before
 * the next begins. Queue answers are stored first and forwarded second, so the stale sweep's
 * callback retry can find the text again after a failed send. The recovery steps and the
 * reconciliation must come before the first pass.
 */
#include "gateway/dispatch/dispatcher.hpp"

#include "core/agent_id.hpp"
#include "core/async.hpp"
#include "core/bus_file.hpp"
#include "core/file_stamp.hpp"
#include "core/fs.hpp"
#include "core/jsonl.hpp"
#include "core/log.hpp"
#include "core/uuid.hpp"
#include "gateway/dispatch/delegation_forward.hpp"
#include "gateway/dispatch/sandbox_dispatch.hpp"

#include <nlohmann/json.hpp>

#include <fmt/core.h>

#include <algorithm>
#include <utility>

#include <sys/stat.h>
#include <mutex>
#include <shared_mutex>

namespace vellomar::gateway::dispatch {

namespace {

using json = nlohmann::json;
constexpr std::string_view LOOP_TARGET = "vellomar_gateway::dispatcher";

// The bus file's size and change time, zero when it is absent: a stat, so an idle pass opens nothing.
std::pair<std::int64_t, std::int64_t> bus_file_state(const std::filesystem::path& home) {
    struct stat st {};
    if (::stat(core::bus_file::path_under(home).c_str(), &st) != 0) return {0, 0};
    // Seconds and nanoseconds fold into one count, so 2 s and 5 ns become 2'000'000'005. Paired
    // with the size, this still tells apart two writes within the same second.
    return {static_cast<std::int64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// Uses the error_code overload, so a path that cannot be examined reads as absent instead of
// throwing out of a coroutine.
bool exists_at(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::exists(p, ec);
}

// One answer found in the bus file: the id of the message it answers, its text, and the agent
// named as having given it.
struct StoredResponse {
    std::string in_reply_to, payload, responder;
};

// The agent_response lines of the bus file, in file order.
std::vector<StoredResponse> bus_responses(const std::filesystem::path& home) {
    std::vector<StoredResponse> out;
    // No size limit is set on the read. A file that is absent or unreadable yields an empty list,
    // which callers cannot tell from a file without answers.
    auto text = core::read_bytes(core::bus_file::path_under(home), std::numeric_limits<std::uint64_t>::max());
    if (!text) return out;
    std::string_view rest = *text;
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        // The last line may lack its newline: find then returns npos, substr takes the whole
        // remainder, and rest is emptied so that the loop ends.
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        // Parsing with exceptions off turns a blank, torn or malformed line into a discarded
        // value, which is not an object, so that line is skipped and the rest of the file is still
        // read.
        json v = json::parse(line, nullptr, false);
        if (!v.is_object()) continue;
        auto type = v.find("type");
        auto reply = v.find("in_reply_to");
        auto payload = v.find("payload");
        if (type == v.end() || *type != "agent_response" || reply == v.end() || !reply->is_string() || payload == v.end() ||
            !payload->is_string())
            continue;
        // sender_agent wins over agent_id when it is a string; with neither, the answer is still
        // kept under "unknown".
        std::string responder = "unknown";
        if (auto s = v.find("sender_agent"); s != v.end() && s->is_string())
            responder = s->get<std::string>();
        else if (auto a = v.find("agent_id"); a != v.end() && a->is_string())
            responder = a->get<std::string>();
        out.push_back({reply->get<std::string>(), payload->get<std::string>(), std::move(responder)});
    }
    return out;
}

// A stored depth read as the unsigned 8-bit value it stands for: clamped, never wrapped.
std::uint8_t saturated_depth(std::int32_t depth) { return static_cast<std::uint8_t>(std::clamp(depth, 0, 255)); }

// Returns the text to store as the row's failure, or nothing when the message may run. The checks
// run in order and the first that fails names the reason, so an invalid target is reported even if
// the payload is also too large. A payload of exactly MAX_PAYLOAD_BYTES passes, while a depth
// equal to MAX_DELEGATION_DEPTH is already refused.
std::optional<std::string> queue_refusal(const stores::QueueMessage& m, std::uint8_t depth) {
    if (!core::is_valid_agent_id(m.target))
        return fmt::format("Invalid agent_id '{}': expected 1 to 64 ASCII letters, digits, '-' or '_'", m.target);
    if (m.payload.size() > MAX_PAYLOAD_BYTES)
        return fmt::format("Oversized message: payload of {} bytes exceeds the limit of {} bytes", m.payload.size(), MAX_PAYLOAD_BYTES);
    if (depth >= MAX_DELEGATION_DEPTH) return depth_limit_text(m.origin_agent, m.sender_agent, depth);
    return std::nullopt;
}

}  // namespace

// Builds a bus message addressed to the agent itself, with the earlier critiques as its payload.
// Depth starts at 0, and the marker "__deferred_gvu__" stands as both origin and sender.
std::string deferred_retry_line(const DeferredGvu& record, std::string_view message_id, std::string_view timestamp) {
    std::string feedback;
    for (std::size_t i = 0; i < record.gradients.size(); ++i) {
        // The separator goes before every entry but the first, so two gradients give two lines
        // with no trailing newline, and none gives empty feedback.
        if (i) feedback.push_back('\n');
        feedback += fmt::format("- [{}] {}", record.gradients[i].source_layer, record.gradients[i].critique);
    }
    const auto payload = fmt::format(
        "## Deferred GVU Retry (attempt {})\nAccumulated {} gradients from previous failed attempts.\nPrevious feedback:\n{}",
        record.retry_count, record.gradients.size(), feedback);
    // Keys in this order, as the generic writers of the bus produce them.
    json line = json::object();
    line["agent_id"] = record.agent_id;
    line["delegation_depth"] = 0;
    line["message_id"] = message_id;
    line["origin_agent"] = "__deferred_gvu__";
    line["payload"] = payload;
    line["sender_agent"] = "__deferred_gvu__";
    line["timestamp"] = timestamp;
    line["type"] = "agent_message";
    // Dumping without indentation escapes the payload's newlines, which keeps the record on one
    // line as the bus file requires. Invalid UTF-8 is replaced, because the default handler would
    // throw on it.
    return line.dump(-1, ' ', false, json::error_handler_t::replace);
}

AgentDispatcher::AgentDispatcher(std::filesystem::path home, DispatchDeps deps, std::shared_ptr<stores::MessageQueue> queue,
                                 DispatcherTiming timing, stores::Clock clock)
    : home_(std::move(home)), deps_(std::move(deps)), queue_(std::move(queue)), timing_(timing), clock_(std::move(clock)) {
    // With no clock given, time comes from the queue, so that cutoffs computed here agree with the
    // store's own now; without a queue it is the system's UTC time. The raw pointer stays valid
    // because queue_ holds the queue as long as this object holds the clock.
    if (!clock_) clock_ = queue_ ? stores::Clock([q = queue_.get()] { return q->now(); }) : stores::Clock(core::now_utc);
}

boost::asio::awaitable<void> AgentDispatcher::run(std::stop_token stop) {
    log::emit(log::Level::Info, LOOP_TARGET, "Agent dispatcher started");
    // Before any stale message is run again: what a killed gateway left of its sandbox turns.
    co_await recover_sandbox_leftovers(home_, queue_.get());
    auto prepare = [bus = core::bus_file::path_under(home_)] { core::bus_file::prepare(bus); };
    co_await core::on_blocking_pool(std::move(prepare));
    // This and the reconciliation finish before the loop starts, so no pass of this loop overlaps
    // them.
    co_await answer_interrupted_turns(home_, deps_);
    co_await reconcile_orphan_responses();
    // Other processes (the MCP server, the CLI) write both inputs too, so they are polled, but an
    // idle gateway reads them only every IDLE_PAUSE_FACTOR cycles; a write in this process rings
    // the bell and ends the pause at once.
    core::PollBackoff pause(timing_.cycle, timing_.cycle * IDLE_PAUSE_FACTOR);
    // A stat of both inputs tells a pass that can find something from one that cannot; the
    // chores are counted in cycles of time, so a long idle pause neither skips nor delays them.
    auto input_files = core::database_files({home_ / stores::QUEUE_FILE});
    input_files.push_back(core::bus_file::path_under(home_));
    core::FileWatch inputs(std::move(input_files));
    // At least 1 ms, because the elapsed time is divided by it below and a configured cycle of
    // zero would divide by zero.
    const auto cycle = std::max<std::chrono::steady_clock::duration>(timing_.cycle, std::chrono::milliseconds(1));
    auto counted_to = std::chrono::steady_clock::now();
    while (!stop.stop_requested()) {
        // The idle pause only spares the reads of the inputs: a chore still comes on its time.
        auto wake = pause.wake_at();
        // Pulls the wake forward to the next chore. With the count at 10, a chore due at 12 and 5
        // s cycles, the loop wakes no later than 10 s after counted_to, even if the idle pause
        // would last 30 s.
        if (auto next = next_chore_cycle())
            wake = std::min(wake, counted_to + cycle * static_cast<std::int64_t>(*next - counter_));
        const bool rung = co_await core::sleep_until(wake, stop, core::bus_file::dispatcher_doorbell());
        // The sleep can also end because of the stop request, and no new pass may begin then.
        if (stop.stop_requested()) break;
        if (deps_.on_hop) deps_.on_hop(PassHop::Woke);
        // Only whole cycles are counted, and counted_to advances by just those. After 12 s with 5
        // s cycles, steps is 2 and the remaining 2 s carry over to the next wake, so early wakes
        // by the doorbell do not make the chores drift. A wake within the same cycle gives 0
        // steps, and then no chore is due.
        const auto steps = static_cast<std::uint64_t>((std::chrono::steady_clock::now() - counted_to) / cycle);
        counted_to += cycle * static_cast<std::int64_t>(steps);
        const bool written = inputs.changed();
        // The passes only ever set this flag, so it is cleared here; otherwise one busy pass would
        // keep the pause from growing afterwards.
        found_work_ = false;
        co_await pass(steps, rung || written, false);
        pause.after_pass(found_work_);
    }
}

// Counts as one cycle and reads both inputs whether or not they were written, so a caller needs no
// file watch.
boost::asio::awaitable<void> AgentDispatcher::cycle() { co_await pass(1, true); }

// Must list the same chores and conditions as pass. One left out here would still run, but only
// when something else happens to wake the loop.
std::optional<std::uint64_t> AgentDispatcher::next_chore_cycle() const {
    std::optional<std::uint64_t> next;
    auto consider = [&](std::uint64_t every, bool runs) {
        if (!runs || every == 0) return;
        // The next multiple strictly above the count: for every = 12, a count of 11 gives 12,
        // while 12 and 13 both give 24.
        const auto at = (counter_ / every + 1) * every;
        if (!next || at < *next) next = at;
    };
    consider(timing_.sweep_every, queue_ != nullptr);
    consider(timing_.rescan_every, deps_.registry != nullptr);
    consider(timing_.deferred_every, deps_.deferred != nullptr);
    // Considered even without a queue, so the result is empty only when cleanup_every is 0 and no
    // other chore applies.
    consider(timing_.cleanup_every, true);
    consider(timing_.plans_every, deps_.plans != nullptr);
    return next;
}

boost::asio::awaitable<void> AgentDispatcher::pass(std::uint64_t steps, bool inputs_changed, bool settle_file) {
    // The count before and after decides what is due. Going from 11 to 14 passes 12, as 11 / 12 is
    // 0 and 14 / 12 is 1, so a 12-cycle chore runs; going from 11 to 40 passes three multiples and
    // still runs it once. An interval of 0 turns a chore off.
    const auto before = counter_;
    counter_ += steps;
    // A chore every `every` cycles runs once when the count passes one of its multiples.
    auto due = [&](std::uint64_t every) { return every > 0 && before / every != counter_ / every; };
    const bool sweep = queue_ && due(timing_.sweep_every);
    // With no bus or queue pass in between, the sweep's reads share the rescan's trip to the pool.
    std::optional<stores::QueueResult<std::vector<stores::QueueMessage>>> stale;
    // These two locals are filled by reference on the pool thread. That holds because the job is
    // awaited before they are read or go out of scope.
    std::optional<std::vector<stores::DelegationCallback>> retried;
    if (deps_.registry && due(timing_.rescan_every)) {
        // The early read is allowed only when no bus or queue pass follows, since those can change
        // the very rows the sweep would act on.
        const bool read_early = sweep && !inputs_changed;
        // A failed scan keeps the agents of the previous one.
        auto rescan = [registry = deps_.registry, q = queue_.get(), read_early, &stale, &retried] {
            {
                // The exclusive lock covers the scan alone and is released before the queue reads,
                // so turns looking up agents do not wait for the database.
                std::unique_lock lock(registry->mu);
                (void)registry->registry.scan();
            }
            if (!read_early) return;
            stale.emplace(q->stale_messages(STALE_AFTER_SECS));
            retried.emplace(q->retried_callbacks());
        };
        co_await core::on_blocking_pool(std::move(rescan));
    }
    // Neither input written since the last pass: the bus and queue passes would find nothing.
    if (inputs_changed) {
        PollOptions options;
        options.settle_file = settle_file;
        // Once the start-up reconciliation has seen the file, answers and plan notices older than a
        // day are retired when it is rewritten, so the file stays bounded.
        if (reconciled_) options.retire_before = clock_() - std::chrono::seconds(CALLBACK_MAX_AGE_SECS);
        // A failed bus pass is logged and the rest of the pass goes on, so trouble with one input
        // does not hold up the other or the chores.
        if (auto polled = co_await poll_and_dispatch(home_, deps_, options); !polled)
            log::emit(log::Level::Warn, LOOP_TARGET, fmt::format("Dispatcher poll error: {}", polled.error()));
        // A bus file that changed since the last pass had lines appended (or taken by this one).
        if (auto seen = bus_file_state(home_); seen != bus_seen_) {
            // Taken after the poll, so this pass's own rewriting of the file is included and does
            // not count as new work next time.
            bus_seen_ = seen;
            found_work_ = true;
        }
    }
    if (queue_) {
        if (inputs_changed) {
            if (auto passed = co_await poll_queue(); !passed)
                log::emit(log::Level::Warn, LOOP_TARGET, fmt::format("SQLite dispatcher poll error: {}", passed.error()));
        }
        if (sweep) {
            // An empty optional makes the sweep read for itself. The callback retry below runs
            // even if the sweep fails.
            if (auto swept = co_await sweep_stale_messages(std::move(stale)); !swept)
                log::emit(log::Level::Warn, LOOP_TARGET, fmt::format("Stale message sweep error: {}", swept.error()));
            co_await retry_reinserted_callbacks(std::move(retried));
        }
    }
    if (due(timing_.deferred_every)) co_await poll_deferred();
    if (due(timing_.cleanup_every)) co_await cleanup_stale_callbacks();
    if (due(timing_.plans_every)) pick_up_plans();
}

boost::asio::awaitable<void> AgentDispatcher::reconcile_orphan_responses() {
    // Set before the early returns, so that old lines are retired in later passes even if there
    // was nothing to reconcile.
    reconciled_ = true;
    if (!exists_at(core::bus_file::path_under(home_)) || !exists_at(home_ / stores::QUEUE_FILE)) co_return;
    auto read = [home = home_] { return bus_responses(home); };
    auto responses = co_await core::on_blocking_pool(std::move(read));
    if (responses.empty()) co_return;
    log::emit(log::Level::Info, LOOP_TARGET, "Scanning for orphan delegation responses", {{"count", std::to_string(responses.size())}});
    // Offering every answer again does not deliver it twice: forwarding has to take the delegation
    // callback first, and a delivered answer has used its callback up.
    for (auto& r : responses) co_await forward_delegation_response(home_, r.in_reply_to, r.payload, r.responder, queue_.get(), deps_.chat_http);
}

// Needs a non-null queue, which pass checks. Takes at most QUEUE_BATCH messages and runs them one
// after another. A refused message or a failed turn is recorded on its row and the batch
// continues, whereas an error from the store ends the batch and leaves the messages not yet
// reached pending.
boost::asio::awaitable<stores::QueueResult<void>> AgentDispatcher::poll_queue() {
    auto read = [q = queue_.get()] { return q->pending_messages(QUEUE_BATCH); };
    auto pending = co_await core::on_blocking_pool(read);
    if (!pending) co_return std::unexpected(pending.error());
    if (pending->empty()) co_return stores::QueueResult<void>{};
    found_work_ = true;
    log::emit(log::Level::Info, LOOP_TARGET, "SQLite queue: dispatching pending messages", {{"count", std::to_string(pending->size())}});
    for (auto& m : *pending) {
        // Acknowledged before the turn starts, so a later read of pending messages does not pick
        // it up again. Capturing m by reference is sound because each job is awaited inside this
        // iteration.
        auto ack = [q = queue_.get(), &m] { return q->ack(m.id); };
        if (auto acked = co_await core::on_blocking_pool(ack); !acked) co_return acked;
        const auto depth = saturated_depth(m.delegation_depth);
        // The rows come from other processes: the bus file's rules hold for them too.
        if (auto refused = queue_refusal(m, depth)) {
            auto fail = [q = queue_.get(), &m, &refused] { return q->fail(m.id, *refused); };
            if (auto failed = co_await core::on_blocking_pool(fail); !failed) co_return failed;
            log::emit(log::Level::Warn, LOOP_TARGET, "SQLite queue: message dispatch failed",
                      {{"msg_id", m.id}, {"target", m.target}, {"error", *refused}});
            continue;
        }
        DelegationEnv env{m.origin_agent.value_or(""), m.sender_agent.value_or(""), depth};
        TurnScope scope;
        // An empty reply channel is treated like a missing one, so the turn does not receive a
        // blank channel.
        if (m.reply_channel && !m.reply_channel->empty()) scope.reply_channel = m.reply_channel;
        scope.turn_id = m.turn_id;
        scope.session_id = m.session_id;
        scope.message_id = m.id;
        auto result = co_await dispatch_to_agent(home_, m.target, m.payload, std::move(env), std::move(scope), deps_);
        if (result) {
            // The answer is stored before it is forwarded: if the send fails and the callback is
            // put back, retry_reinserted_callbacks looks the text up again through done_answer.
            auto complete = [q = queue_.get(), &m, &result] { return q->complete(m.id, result->text); };
            if (auto done = co_await core::on_blocking_pool(complete); !done) co_return done;
            co_await forward_delegation_response(home_, m.id, result->text, m.target, queue_.get(), deps_.chat_http);
            if (deps_.predictions) deps_.predictions->spawn_record(m.target, m.sender_agent, m.origin_agent, m.payload, result->text);
            log::emit(log::Level::Info, LOOP_TARGET, "SQLite queue: message dispatched successfully", {{"msg_id", m.id}, {"target", m.target}});
        } else {
            auto fail = [q = queue_.get(), &m, &result] { return q->fail(m.id, result.error().text); };
            if (auto failed = co_await core::on_blocking_pool(fail); !failed) co_return failed;
            log::emit(log::Level::Warn, LOOP_TARGET, "SQLite queue: message dispatch failed",
                      {{"msg_id", m.id}, {"target", m.target}, {"error", result.error().text}});
        }
    }
    co_return stores::QueueResult<void>{};
}

// Gives each stale message another attempt or ends it. Retry counts 0, 1 and 2 put it back to
// pending, logged as retries 1, 2 and 3; a count of 3 fails it for good.
boost::asio::awaitable<stores::QueueResult<void>> AgentDispatcher::sweep_stale_messages(std::optional<stores::QueueResult<std::vector<stores::QueueMessage>>> read_before) {
    auto read = [q = queue_.get()] { return q->stale_messages(STALE_AFTER_SECS); };
    // A handed-in read that holds an error counts as the read: the error is returned below and the
    // queue is not asked again.
    auto stale = read_before ? std::move(*read_before) : co_await core::on_blocking_pool(read);
    if (!stale) co_return std::unexpected(stale.error());
    for (const auto& m : *stale) {
        if (m.retry_count >= MAX_STALE_RETRIES) {
            auto fail = [q = queue_.get(), &m] { return q->fail(m.id, "Timeout: unacked after 60s, retries exhausted"); };
            if (auto failed = co_await core::on_blocking_pool(fail); !failed) co_return failed;
            log::emit(log::Level::Warn, LOOP_TARGET, "SQLite queue: stale message abandoned after 3 retries",
                      {{"msg_id", m.id}, {"target", m.target}});
        } else {
            auto reset = [q = queue_.get(), &m] { return q->reset_to_pending(m.id); };
            if (auto done = co_await core::on_blocking_pool(reset); !done) co_return done;
            log::emit(log::Level::Warn, LOOP_TARGET, "SQLite queue: stale message reset for retry",
                      {{"msg_id", m.id}, {"target", m.target}, {"retry", std::to_string(static_cast<std::int64_t>(m.retry_count) + 1)}});
        }
    }
    co_return stores::QueueResult<void>{};
}

// Tries once more to deliver answers whose callback was put back after a failed send. The answer
// stored in the queue comes first; the bus file is searched only when the queue has none for that
// message.
boost::asio::awaitable<void> AgentDispatcher::retry_reinserted_callbacks(std::optional<std::vector<stores::DelegationCallback>> read_before) {
    auto read = [q = queue_.get()] { return q->retried_callbacks(); };
    auto callbacks = read_before ? std::move(*read_before) : co_await core::on_blocking_pool(read);
    if (callbacks.empty()) co_return;
    std::optional<std::vector<StoredResponse>> on_bus;
    for (const auto& cb : callbacks) {
        auto stored = [q = queue_.get(), &cb] { return q->done_answer(cb.message_id); };
        auto answer = co_await core::on_blocking_pool(stored);
        if (answer) {
            co_await forward_delegation_response(home_, cb.message_id, answer->text, answer->responder, queue_.get(), deps_.chat_http);
            continue;
        }
        // The bus file is parsed at most once per call, and not at all when every answer is in the
        // queue.
        if (!on_bus) {
            auto scan = [home = home_] { return bus_responses(home); };
            on_bus = co_await core::on_blocking_pool(std::move(scan));
        }
        auto found = std::find_if(on_bus->begin(), on_bus->end(), [&](const StoredResponse& r) { return r.in_reply_to == cb.message_id; });
        // If neither place holds the answer, the callback is left as it is for a later sweep,
        // until the clean-up removes it for age.
        if (found != on_bus->end())
            co_await forward_delegation_response(home_, cb.message_id, found->payload, found->responder, queue_.get(), deps_.chat_http);
    }
}

// Turns each due retry into a bus message, which a later bus pass picks up like any other. The due
// list is read once against a single timestamp, while each line carries its own time and a fresh
// message id.
boost::asio::awaitable<void> AgentDispatcher::poll_deferred() {
    // Without the version store (or its file) there is nothing to retry.
    if (!deps_.deferred || !exists_at(home_ / "evolution.db")) co_return;
    const auto now = core::to_rfc3339(clock_());
    auto read = [store = deps_.deferred, home = home_, now] { return store->due(home, now); };
    auto due = co_await core::on_blocking_pool(std::move(read));
    const auto bus = core::bus_file::path_under(home_);
    for (const auto& record : due) {
        log::emit(log::Level::Info, LOOP_TARGET, "Deferred GVU ready for retry — injecting bus message",
                  {{"agent", record.agent_id}, {"deferred_id", record.id}, {"retry_count", std::to_string(record.retry_count)},
                   {"gradients", std::to_string(record.gradients.size())}});
        const auto line = deferred_retry_line(record, core::uuid_v4(), core::to_rfc3339(clock_()));
        auto append = [&bus, &line]() -> std::expected<void, std::string> {
            core::AppendOptions options;
            // Other processes append to the same file, so the lock keeps their lines from mixing
            // with this one.
            options.lock = true;
            options.mode = 0600;
            if (auto w = core::append_line(bus, line, options); !w) return std::unexpected(w.error().detail());
            return {};
        };
        if (auto appended = co_await core::on_blocking_pool(append); !appended) {
            log::emit(log::Level::Warn, LOOP_TARGET,
                      fmt::format("Failed to write deferred GVU bus message: {} — will retry next poll", appended.error()),
                      {{"agent", record.agent_id}});
            continue;
        }
        // Marked only after the line is in the bus file. A failed append leaves the record due for
        // the next poll, and a failed mark can at worst inject it twice; the reverse order could
        // lose the retry.
        auto mark = [store = deps_.deferred, &record] { return store->mark_completed(record.id); };
        if (auto marked = co_await core::on_blocking_pool(mark); !marked)
            log::emit(log::Level::Warn, LOOP_TARGET, "Failed to mark deferred GVU as completed — may re-process",
                      {{"agent", record.agent_id}, {"deferred_id", record.id}, {"error", marked.error()}});
    }
}

boost::asio::awaitable<void> AgentDispatcher::cleanup_stale_callbacks() {
    if (!exists_at(home_ / stores::QUEUE_FILE)) co_return;
    // The cutoff is 86,400 s before now, so callbacks from the last day stay. With the default
    // timing this runs every 720 cycles of 5 s, about once an hour.
    const auto cutoff = core::to_rfc3339(clock_() - std::chrono::seconds(CALLBACK_MAX_AGE_SECS));
    // The job holds its own share of the queue, and without one it returns nothing, so no removal
    // is logged.
    auto job = [q = queue_, cutoff] { return q ? q->delete_callbacks_before(cutoff) : std::nullopt; };
    std::optional<std::int64_t> removed;
    try {
        removed = co_await core::on_blocking_pool(std::move(job));
    } catch (...) {
        // An exception ends only this clean-up; whatever was not removed is tried again at the
        // next one.
        co_return;
    }
    if (removed && *removed > 0)
        log::emit(log::Level::Info, LOOP_TARGET, "Cleaned up stale delegation callbacks", {{"removed", std::to_string(*removed)}});
}

// Looks through each agent's directory and hands every plan still marked Planned to the executor.
// Plans in another state, or that cannot be loaded, are passed over.
void AgentDispatcher::pick_up_plans() {
    // Without an executor in this build, plans stay planned.
    if (!deps_.plans) return;
    std::error_code ec;
    std::filesystem::directory_iterator it(home_ / "agents", ec);
    if (ec) return;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const auto& entry = *it;
        // A separate error code keeps a failed type check on one entry from ending the walk over
        // the others.
        std::error_code type_ec;
        if (!entry.is_directory(type_ec)) continue;
        const auto name = entry.path().filename().string();
        // Names starting with a dot or an underscore are not treated as agents here.
        if (name.empty() || name.front() == '.' || name.front() == '_') continue;
        for (const auto& id : agent::TaskSpec::list(entry.path())) {
            auto plan = agent::TaskSpec::load(entry.path(), id);
            if (!plan || plan->status != agent::TaskStatus::Planned) continue;
            log::emit(log::Level::Info, LOOP_TARGET, "Picking up planned TaskSpec for execution",
                      {{"task", id}, {"agent", name}, {"goal", plan->goal}, {"steps", std::to_string(plan->steps.size())}});
            // The plan is moved away, so the log line above has to read its goal and steps first.
            deps_.plans->start(home_, entry.path(), std::move(*plan));
        }
    }
}

}  // namespace vellomar::gateway::dispatch
