/*
 * Runs delegated agent turns from the queue file and puts their answers back into it. A sweep on
 * the file's own threads judges each line; accepted messages are merged per agent and handed to
 * workers that share one PassWork. A worker runs the turn through dispatch_to_agent, checks the
 * text, appends the answer, releases the held queue lines and forwards the text towards the chat.
 * answer_interrupted_turns must run before the first pass, since it treats a line still held as a
 * turn that died. File work goes to the bus lane, and the slower checks to the shared blocking
 * pool.
 */
#include "gateway/dispatch/bus_poll.hpp"
#include "gateway/dispatch/sandbox_dispatch.hpp"
#include "gateway/dispatch/worktree.hpp"

#include "core/agent_id.hpp"
#include "core/async.hpp"
#include "core/blocking_pool.hpp"
#include "core/bus_file.hpp"
#include "core/jsonl.hpp"
#include "core/log.hpp"
#include "core/milestone.hpp"
#include "core/utf8.hpp"
#include "core/uuid.hpp"
#include "gateway/dispatch/delegation_forward.hpp"
#include "gateway/runner/runner_context.hpp"
#include "security/action_claim_verifier.hpp"
#include "security/audit.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <nlohmann/json.hpp>

#include <fmt/core.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <shared_mutex>

namespace vellomar::gateway::dispatch {

namespace {

namespace asio = boost::asio;
using json = nlohmann::json;
constexpr std::string_view POLL_TARGET = "vellomar_gateway::bus_poll";

// The braces are filled with the claim count when run_dispatch_task appends this to an answer, so
// any edit must keep exactly one placeholder and double every literal brace. PERMISSION_MARKER is
// appended as it stands, without formatting.
constexpr std::string_view HALLUCINATION_MARKER =
    "\n\n[VELLOMAR_SYSTEM:HALLUCINATION_DETECTED] ⚠️ This response contains {} action claim(s) that have NO corresponding MCP "
    "tool call in the audit log. The claimed actions were NOT actually performed. Do NOT trust these claims. If re-delegating, "
    "use the create_task tool for reliable deterministic execution.";
constexpr std::string_view PERMISSION_MARKER =
    "\n\n[VELLOMAR_SYSTEM:MCP_PERMISSION_BLOCKED] ⚠️ This agent reported MCP tool permission failures. This is a system "
    "configuration issue, not an agent error. The gateway needs to pass --allowedTools 'mcp__vellomar__*' when spawning "
    "sub-agents. Please update the gateway binary to fix this.";

std::string poll_now() { return core::to_rfc3339(core::now_utc()); }

// The bus file's sweeps and the answers appended to it run on two threads of their own, started
// at once: on the shared pool a delegated turn would wait behind other chats' blocking work, and
// past its first threads for the pool to grow (a thread each 2 ms).
core::BlockingPool& bus_lane() {
    // Allocated once and never deleted, so no static destructor runs on the lane at exit while one
    // of its threads may still be in a file job.
    static auto* lane = new core::BlockingPool(2, core::BlockingPool::Priority::Normal, core::BlockingPool::RETIRE_AFTER, 2);
    return *lane;
}

// Runs f on the bus lane and resumes the caller with its result, or rethrows there what f threw.
// The job refers to f, out and error in this coroutine's frame, which stays alive because the
// frame waits for the milestone. done is captured by value instead: once reached, the frame may
// resume and be gone while reach() is still returning. f must return a value, since
// std::optional<void> does not compile.
template <class F>
asio::awaitable<std::invoke_result_t<F>> on_bus_lane(F f) {
    using R = std::invoke_result_t<F>;
    std::optional<R> out;
    std::exception_ptr error;
    core::Milestone done;
    bus_lane().post([&f, &out, &error, done] {
        try {
            out.emplace(f());
        } catch (...) {
            error = std::current_exception();
        }
        done.reach();
    });
    co_await core::wait_for(done);
    if (error) std::rethrow_exception(error);
    co_return std::move(*out);
}

// True only if the text holds a word from both lists, so a plain mention of permissions is not
// enough. "permission denied for wiki_read" matches on "permission" and "wiki_", while "permission
// denied on a folder" has no tool name and does not. The search is case-sensitive: "Permission"
// alone matches nothing in WORDS.
bool permission_failure(std::string_view text) {
    static constexpr std::string_view WORDS[] = {"權限", "permission", "無法存取", "需要授權", "尚未授權", "工具權限受阻"};
    static constexpr std::string_view TOOLS[] = {"list_agents", "wiki_", "send_to_agent", "mcp__vellomar"};
    auto any = [&](const auto& list) {
        for (auto w : list)
            if (text.find(w) != std::string_view::npos) return true;
        return false;
    };
    return any(WORDS) && any(TOOLS);
}

// Appends one whole line under the file's lock; the dispatcher's own records are never refused
// for size (the rewrite retires old lines instead).
std::expected<void, std::string> append_record(const std::filesystem::path& bus, const std::string& line) {
    core::AppendOptions options;
    options.lock = true;
    options.mode = 0600;
    if (auto written = core::append_line(bus, line, options); !written) return std::unexpected(written.error().detail());
    return {};
}

// The claims of an answer with no matching tool call, each logged and noted; how many.
std::size_t hallucination_check(const std::filesystem::path& home, const std::string& agent, const std::string& message_id,
                                const std::string& text, const std::string& since, learning::MistakeLog* notebook) {
    namespace acv = security;
    // since is the time taken just before the turn started, which ties the check to this turn
    // instead of to earlier tool calls of the same agent. The notebook may be null, and a failed
    // note is only logged, so the count returned does not depend on it.
    auto found = acv::detect_hallucinations(home, agent, text, since);
    if (found.empty()) return 0;
    log::emit(log::Level::Warn, POLL_TARGET, "Tool-use hallucination detected in agent output",
              {{"agent", agent}, {"count", std::to_string(found.size())}});
    const std::string excerpt(core::utf8::first_chars(text, 200));
    for (const auto& h : found) {
        const std::string tool(acv::expected_tool(h.claim.kind));
        security::log_tool_hallucination(home, agent, h.claim.matched_text, tool);
        log::emit(log::Level::Info, POLL_TARGET, "Hallucination detail",
                  {{"agent", agent}, {"claim", h.claim.matched_text}, {"reason", h.explanation}});
        if (notebook)
            if (auto noted = notebook->record_hallucination(agent, message_id, h.claim.matched_text, tool, excerpt); !noted)
                log::emit(log::Level::Warn, POLL_TARGET, "Failed to record hallucination in MistakeNotebook",
                          {{"agent", agent}, {"error", noted.error().detail()}});
    }
    return found.size();
}

// Builds the answer record for m. The agent that was asked appears both as agent_id and as
// sender_agent, while origin, depth, turn and session are carried over unchanged, so an answer
// counts as no further hop in the chain. A message at depth 2 gets an answer at depth 2. For a
// merged message, in_reply_to names the first of the messages merged into it.
BusMessage response_to(const BusMessage& m, std::string payload) {
    BusMessage r;
    r.type = std::string(AGENT_RESPONSE);
    r.message_id = core::uuid_v4();
    r.agent_id = m.agent_id;
    r.payload = std::move(payload);
    r.timestamp = poll_now();
    r.in_reply_to = m.message_id;
    r.delegation_depth = m.delegation_depth;
    r.origin_agent = m.origin_agent;
    r.sender_agent = m.agent_id;
    r.turn_id = m.turn_id;
    r.session_id = m.session_id;
    return r;
}

// The lines a message was taken from are done with: its answer is in the file, or it has none.
asio::awaitable<void> release_held(const std::filesystem::path& home, std::vector<std::string> lines) {
    // Nothing held means no trip to the lane. Otherwise the job reads lines by reference, which is
    // why the vector is taken by value: it lives in this frame until the lane is done.
    if (lines.empty()) co_return;
    auto release = [bus = core::bus_file::path_under(home), &lines] {
        for (const auto& line : lines) core::bus_file::release(bus, line);
        // The value is unused; on_bus_lane needs a result type that is not void.
        return true;
    };
    (void)co_await on_bus_lane(std::move(release));
}

// Takes one message, possibly merged, from its turn to its delivered answer. A failed turn still
// produces an answer, its text prefixed with "Error: ", so the sender is not left waiting; a
// stopped turn alone ends without one. The order at the end matters: append the answer, then
// release the held lines, then forward.
asio::awaitable<void> run_dispatch_task(const std::filesystem::path& home, BusMessage m, const DispatchDeps& deps) {
    const auto started = poll_now();
    DelegationEnv env{m.origin_agent.value_or(""), m.sender_agent.value_or(""), m.delegation_depth};
    TurnScope scope{std::nullopt, m.turn_id, m.session_id};
    auto result = co_await dispatch_to_agent(home, m.agent_id, m.payload, std::move(env), std::move(scope), deps);
    // A stopped turn has no answer: nothing of it goes to the file or to a chat. Its line was
    // taken before it ran, so no restart runs it again.
    if (!result && result.error().outcome == model::CallOutcome::Stopped) {
        log::emit(log::Level::Warn, POLL_TARGET, "Agent dispatch stopped — nothing of it is sent",
                  {{"message_id", m.message_id}, {"agent", m.agent_id}, {"reason", result.error().text}});
        co_await release_held(home, std::move(m.held_lines));
        co_return;
    }
    const bool ok = result.has_value();
    std::string text = ok ? std::move(result->text) : fmt::format("Error: {}", result.error().text);
    bool blocked = false;
    // Only a real answer is checked. Error text comes from the dispatcher and not from the agent,
    // so it makes no claims and gets no markers.
    if (ok) {
        auto check = [&] { return hallucination_check(home, m.agent_id, m.message_id, text, started, deps.notebook.get()); };
        std::size_t claims = 0;
        try {
            claims = co_await core::on_blocking_pool(check);
        } catch (...) {
            // An exception in the check counts as no claims: the turn has already run, and its
            // answer must still be written and forwarded.
            claims = 0;
        }
        if (claims > 0) text += fmt::format(fmt::runtime(HALLUCINATION_MARKER), claims);
        if (permission_failure(text)) {
            log::emit(log::Level::Warn, POLL_TARGET,
                      "Agent response indicates MCP tool permission failure — likely missing --allowedTools in CLI spawn",
                      {{"agent", m.agent_id}, {"sender", m.sender_agent.value_or("")}});
            text += PERMISSION_MARKER;
            blocked = true;
        }
    }
    log::emit(log::Level::Info, POLL_TARGET, "Agent dispatch completed",
              {{"message_id", m.message_id}, {"agent", m.agent_id}, {"ok", ok ? "true" : "false"},
               {"permission_blocked", blocked ? "true" : "false"}});
    const auto line = serialize(response_to(m, text));
    auto append = [bus = core::bus_file::path_under(home), &line] { return append_record(bus, line); };
    auto appended = co_await on_bus_lane(std::move(append));
    // Held until its answer is in the file: one that could not be written is answered at the
    // next start as cut short, rather than never.
    if (!appended)
        log::emit(log::Level::Warn, POLL_TARGET, "Failed to write agent response to bus_queue",
                  {{"message_id", m.message_id}, {"agent", m.agent_id}, {"error", appended.error()}});
    else
        co_await release_held(home, std::move(m.held_lines));
    co_await forward_delegation_response(home, m.message_id, text, m.agent_id, deps.queue.get(), deps.chat_http);
    // Each message merged behind the first has its own id that a chat may be waiting on, so the
    // same text is forwarded once per id. With messages a, b and c merged, a is served by the call
    // above and b and c by this loop.
    for (const auto& id : m.coalesced_ids) co_await forward_delegation_response(home, id, text, m.agent_id, deps.queue.get(), deps.chat_http);
    if (ok && deps.predictions) deps.predictions->spawn_record(m.agent_id, m.sender_agent, m.origin_agent, m.payload, text);
}

// The permits of one pass: workers take the merged messages in order, at most four at once.
struct PassWork {
    // Guards next and running once the workers exist. messages is filled before they are posted
    // and keeps its size afterwards: taking one moves the element out and advances next, without
    // erasing it.
    std::mutex mu;
    std::vector<BusMessage> messages;
    std::size_t next = 0;
    std::size_t running = 0;
    // Reached by the last worker to end, so the pass ends with its last turn, not at a poll.
    core::Milestone ended;
};

// Started detached, so work and home are copies owned by this frame. deps is a reference and must
// outlive the worker, which holds because poll_and_dispatch waits for ended before it returns.
asio::awaitable<void> pass_worker(std::shared_ptr<PassWork> work, std::filesystem::path home, const DispatchDeps& deps) {
    if (deps.on_hop) deps.on_hop(PassHop::TurnStarted);
    for (;;) {
        BusMessage m;
        {
            std::lock_guard lock(work->mu);
            if (work->next >= work->messages.size()) break;
            m = std::move(work->messages[work->next++]);
        }
        try {
            // An exception is caught per message, so one bad turn neither stops the messages after
            // it nor skips the decrement of running below, without which the pass would wait
            // forever. The lines of that message are not released on this path.
            co_await run_dispatch_task(home, std::move(m), deps);
        } catch (const std::exception& e) {
            log::emit(log::Level::Warn, POLL_TARGET, fmt::format("Dispatch task panicked: {}", e.what()));
        }
    }
    std::lock_guard lock(work->mu);
    if (--work->running == 0) work->ended.reach();
}

struct Notification {
    std::string agent, channel, chat_id, message;
};

// All four fields must be present and be strings. With chat_id missing or given as a number the
// result is nullopt, and the sweep keeps the line in the file.
std::optional<Notification> notification_of(const json& v) {
    auto text = [&](const char* key) -> std::optional<std::string> {
        auto it = v.find(key);
        if (it == v.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    auto agent = text("agent_id"), channel = text("channel"), chat = text("chat_id"), message = text("message");
    if (!agent || !channel || !chat || !message) return std::nullopt;
    return Notification{*agent, *channel, *chat, *message};
}

// memmem: std::string_view::find degrades on long runs of the needle's first byte.
bool holds(std::string_view line, std::string_view needle) {
    return ::memmem(line.data(), line.size(), needle.data(), needle.size()) != nullptr;
}

// Whether a line could be an answer or plan notice stamped before the cutoff. Every writer of
// the file writes compact JSON, so the stamp is read where it stands; a line written otherwise
// is parsed in full.
bool may_retire(std::string_view line, const std::string& cutoff) {
    // A cheap filter that may say yes wrongly but leaves the decision to the full parse in judge.
    // A missing, unterminated or unreadable stamp returns true for that reason, and judge then
    // keeps a line whose stamp it can't read.
    if (!holds(line, AGENT_RESPONSE) && !holds(line, "task_created")) return false;
    // A quote inside a JSON string is written escaped, so the same text quoted in a payload does
    // not match this key.
    constexpr std::string_view KEY = "\"timestamp\":\"";
    auto at = line.find(KEY);
    if (at == std::string_view::npos) return true;
    auto rest = line.substr(at + KEY.size());
    auto end = rest.find('"');
    if (end == std::string_view::npos) return true;
    auto when = core::parse_rfc3339(rest.substr(0, end));
    // Both sides have passed through to_rfc3339, so they are compared as strings in one form,
    // whatever form the line used. A stamp equal to the cutoff is kept.
    return !when || core::to_rfc3339(*when) < cutoff;
}

}  // namespace

// An absent origin or sender reads "unknown". Origin "main", no sender and depth 5 give "Chain:
// origin=main, sender=unknown, depth=5".
std::string depth_limit_text(const std::optional<std::string>& origin, const std::optional<std::string>& sender, unsigned depth) {
    return fmt::format(
        "Error: delegation depth limit ({}) exceeded. Chain: origin={}, sender={}, depth={}. Message dropped to prevent infinite "
        "loop.",
        MAX_DELEGATION_DEPTH, origin.value_or("unknown"), sender.value_or("unknown"), depth);
}

asio::awaitable<ModelResult> select_turn_mode(TurnRequest req, const DispatchDeps& deps) {
    // The turn as it runs without isolation, also handed to the worktree mode, which calls it with
    // a context of its own choosing. It refers to req and deps, so it must not outlive this
    // coroutine; each use is awaited here.
    auto plain = [&deps, &req](model::TurnContext context) -> asio::awaitable<ModelResult> {
        if (!deps.runner) co_return std::unexpected(model::ModelError("no turn runner in this process", model::CallOutcome::Unknown));
        // The settings the dispatcher read when it took the turn; a caller without them has the
        // turn read them.
        if (req.settings)
            co_return co_await runner::call_claude_for_agent_with_settings(*deps.runner, req.home, req.agent_id, req.prompt, *req.settings,
                                                                           model::RequestType::Dispatch, std::move(context), deps.turn);
        co_return co_await runner::call_claude_for_agent_with_type(*deps.runner, req.home, req.agent_id, req.prompt, deps.registry,
                                                                          model::RequestType::Dispatch, std::move(context), deps.turn);
    };
    // Worktree is tested first, so an agent with both modes enabled gets the worktree. The sandbox
    // is used only when it is enabled, present and reports itself available; otherwise control
    // falls through to the plain turn.
    if (req.worktree_enabled) {
        log::emit(log::Level::Info, "vellomar_gateway::dispatcher", "Dispatching via worktree (L0)", {{"agent", req.agent_id}});
        TurnRunner in_worktree = plain;
        co_return co_await dispatch_in_worktree(req.home, req.agent_id, req.worktree, std::move(req.context), std::move(in_worktree));
    }
    if (req.sandbox_enabled && deps.sandbox) {
        auto sandbox = deps.sandbox;
        auto probe = [sandbox] { return sandbox->available(); };
        if (co_await core::on_blocking_pool(std::move(probe))) {
            log::emit(log::Level::Info, "vellomar_gateway::dispatcher", "Dispatching via sandbox (L1)", {{"agent", req.agent_id}});
            co_return co_await dispatch_sandboxed(req.home, req.agent_id, req.prompt, req.context.delegation_env.value_or(std::map<std::string, std::string>{}),
                                                  deps.registry, *sandbox, deps.runner, req.message_id, req.context.stop);
        }
    }
    co_return co_await plain(std::move(req.context));
}

asio::awaitable<ModelResult> dispatch_to_agent(std::filesystem::path home, std::string agent_id, std::string prompt,
                                              DelegationEnv env, TurnScope scope, const DispatchDeps& deps) {
    TurnRequest req;
    req.home = home;
    req.agent_id = agent_id;
    req.prompt = std::move(prompt);
    // The refresh comes before the registry is read below, so that the turn sees the refreshed
    // agents. The context is also filled before that point, because read_turn_settings is given
    // it.
    if (deps.refresh_agents) co_await deps.refresh_agents();
    req.context.delegation_env = env.to_env_map();
    req.context.reply_channel = std::move(scope.reply_channel);
    req.context.turn_id = std::move(scope.turn_id);
    req.context.session_id = std::move(scope.session_id);
    req.message_id = scope.message_id.value_or("");
    auto take_container = [&req](const core::ContainerConfig& c, const std::filesystem::path& dir) {
        req.worktree_enabled = c.worktree_enabled;
        req.sandbox_enabled = c.sandbox_enabled;
        req.worktree = WorktreeCfg{c.worktree_copy_files, dir.string(), c.worktree_auto_merge, c.worktree_cleanup_on_exit};
    };
    // The agent read once, under the registry's lock, for the choice of mode and the turn itself.
    // The main agent asked for as "default" runs under its name, and its turn looks it up so.
    if (deps.registry && deps.runner && agent_id != "default") {
        auto read = [&] { return runner::read_turn_settings(*deps.registry, agent_id, req.context, deps.runner->prompt); };
        req.settings = co_await core::on_blocking_pool(std::move(read));
        if (req.settings) take_container(req.settings->container, req.settings->dir);
    } else if (deps.registry) {
        // found points into the registry, so everything needed is copied out under the lock. The
        // block has no co_await, so the lock is released on the thread that took it and is not
        // held while the turn runs.
        std::shared_lock lock(deps.registry->mu);
        const auto& registry = deps.registry->registry;
        const agent::LoadedAgent* found = agent_id == "default" ? registry.main_agent() : registry.get(agent_id);
        if (found) {
            take_container(found->config.container, found->dir);
            if (agent_id == "default") req.agent_id = found->name();
        }
    }
    // Gives the turn its stop token and picks the injected selector if there is one. It moves req
    // away, so it can be called only once.
    auto run = [&](std::stop_token stop) -> asio::awaitable<ModelResult> {
        req.context.stop = std::move(stop);
        if (deps.select) co_return co_await deps.select(std::move(req));
        co_return co_await select_turn_mode(std::move(req), deps);
    };
    co_return co_await runner::run_dispatched_turn(deps.stops, {req.context.session_id.value_or(""), req.context.reply_channel.value_or("")}, run);
}

// Merges messages for the same agent into one prompt, in runs of at most MAX_COALESCED. order
// remembers which agent was seen first, since the map would sort them by name. Messages for b, a,
// b come out as b (two merged), then a.
std::vector<BusMessage> coalesce_messages(std::vector<BusMessage> messages) {
    std::vector<std::string> order;
    std::map<std::string, std::vector<BusMessage>> groups;
    for (auto& m : messages) {
        auto [it, fresh] = groups.try_emplace(m.agent_id);
        if (fresh) order.push_back(m.agent_id);
        it->second.push_back(std::move(m));
    }
    std::vector<BusMessage> out;
    for (const auto& agent : order) {
        auto& group = groups[agent];
        for (std::size_t start = 0; start < group.size(); start += MAX_COALESCED) {
            // The last run takes what is left. Seven messages give k = 5 at start 0 and k = 2 at
            // start 5; a sixth alone gives k = 1 and passes through unchanged, without a "[Message
            // 1]" heading.
            const std::size_t k = std::min(MAX_COALESCED, group.size() - start);
            if (k == 1) {
                out.push_back(std::move(group[start]));
                continue;
            }
            BusMessage merged;
            const auto& first = group[start];
            merged.type = std::string(AGENT_MESSAGE);
            merged.message_id = first.message_id;
            merged.agent_id = first.agent_id;
            merged.timestamp = first.timestamp;
            merged.origin_agent = first.origin_agent;
            merged.sender_agent = first.sender_agent;
            merged.turn_id = first.turn_id;
            merged.session_id = first.session_id;
            // The first message lends the merged one its id, origin, sender, turn and session;
            // later ids go to coalesced_ids. Held lines are gathered from all of them, so that one
            // answer releases every queue line behind it. Payloads "x" and "y" become "[Message 1]
            // x", a "---" divider and "[Message 2] y".
            for (std::size_t i = 0; i < k; ++i) {
                auto& m = group[start + i];
                for (auto& line : m.held_lines) merged.held_lines.push_back(std::move(line));
                if (i) {
                    merged.payload += "\n\n---\n\n";
                    merged.coalesced_ids.push_back(m.message_id);
                }
                merged.payload += fmt::format("[Message {}] {}", i + 1, m.payload);
                // The deepest message sets the depth, so merging can't hide how far a chain has
                // gone: depths 1 and 3 give 3.
                merged.delegation_depth = std::max(merged.delegation_depth, m.delegation_depth);
            }
            if (merged.payload.size() > MAX_COALESCED_BYTES) {
                log::emit(log::Level::Warn, POLL_TARGET, "Coalesced payload too large, truncating",
                          {{"size", std::to_string(merged.payload.size())}});
                // Five payloads at the 100,000-byte limit each come to over 500,000 bytes, so the
                // cap can be reached although every message passed its own check. The cut takes
                // the end of the prompt and steps back to a character boundary, so no UTF-8
                // sequence is split.
                merged.payload.resize(core::utf8::floor_boundary(merged.payload, MAX_COALESCED_BYTES));
            }
            log::emit(log::Level::Info, POLL_TARGET, "Coalesced messages into single prompt",
                      {{"agent", agent}, {"merged", std::to_string(k)}});
            out.push_back(std::move(merged));
        }
    }
    return out;
}

asio::awaitable<void> answer_interrupted_turns(std::filesystem::path home, const DispatchDeps& deps) {
    const auto bus = core::bus_file::path_under(home);
    auto find = [&bus] { return core::bus_file::interrupted(bus); };
    const auto lines = co_await on_bus_lane(std::move(find));
    for (const auto& line : lines) {
        // A held line that does not parse as an agent message gets no answer, but is still
        // released below, so it does not come back at every start.
        auto m = parse_bus_message(line);
        if (m && m->type == AGENT_MESSAGE) {
            log::emit(log::Level::Warn, POLL_TARGET, "A delegated turn was cut short by the gateway's end; its sender is told",
                      {{"message_id", m->message_id}, {"agent", m->agent_id}, {"sender", m->sender_agent.value_or("")}});
            const auto answer = serialize(response_to(*m, std::string(INTERRUPTED_TURN_TEXT)));
            auto append = [&bus, &answer] { return append_record(bus, answer); };
            if (auto appended = co_await on_bus_lane(append); !appended) {
                // Still held: the next start tries again.
                log::emit(log::Level::Warn, POLL_TARGET, "Failed to write agent response to bus_queue",
                          {{"message_id", m->message_id}, {"agent", m->agent_id}, {"error", appended.error()}});
                continue;
            }
            co_await forward_delegation_response(home, m->message_id, std::string(INTERRUPTED_TURN_TEXT), m->agent_id, deps.queue.get(),
                                                 deps.chat_http);
        }
        co_await release_held(home, {line});
    }
}

asio::awaitable<std::expected<void, std::string>> poll_and_dispatch(std::filesystem::path home, const DispatchDeps& deps,
                                                                    PollOptions options) {
    const auto bus = core::bus_file::path_under(home);
    // judge and start_turns use these from a lane thread while this coroutine is suspended in
    // on_bus_lane. They need no lock, because the coroutine touches them again only after the
    // sweep has ended.
    std::vector<BusMessage> to_run, refused;
    std::vector<Notification> notifications;
    std::optional<std::string> retire_before;
    if (options.retire_before) retire_before = core::to_rfc3339(*options.retire_before);

    bool read = false;
    auto judge = [&](std::string_view line) -> core::bus_file::LineFate {
        using core::bus_file::LineFate;
        if (!read && deps.on_hop) deps.on_hop(PassHop::Read);
        read = true;
        // Most lines are answers that stay: only a line that may be taken, or may be old enough
        // to retire, is parsed.
        const bool candidate = holds(line, AGENT_MESSAGE) || holds(line, "proactive_notification");
        if (!candidate && !(retire_before && may_retire(line, *retire_before))) return LineFate::Keep;
        // Parsed without exceptions: bad JSON gives a discarded value, which is not an object, so
        // the line stays in the file. The substring filter above can be fooled by an answer that
        // quotes "agent_message"; from here the type field decides.
        json v = json::parse(line, nullptr, false);
        if (!v.is_object()) return LineFate::Keep;
        auto type_it = v.find("type");
        if (type_it == v.end() || !type_it->is_string()) return LineFate::Keep;
        const auto& type = type_it->get_ref<const std::string&>();
        if (type == AGENT_MESSAGE) {
            auto m = parse_bus_message(line);
            if (!m) return LineFate::Keep;
            if (!core::is_valid_agent_id(m->agent_id)) {
                log::emit(log::Level::Warn, POLL_TARGET, "Invalid agent_id in bus queue, skipping");
                return LineFate::Drop;
            }
            if (m->payload.size() > MAX_PAYLOAD_BYTES) {
                log::emit(log::Level::Warn, POLL_TARGET, "Dropping oversized message (removed from queue)",
                          {{"id", m->message_id}, {"len", std::to_string(m->payload.size())}});
                return LineFate::Drop;
            }
            // Depths 0 to 4 run and 5 is refused. The size check above differs at its edge: a
            // payload of exactly MAX_PAYLOAD_BYTES is accepted.
            if (m->delegation_depth >= MAX_DELEGATION_DEPTH) {
                log::emit(log::Level::Warn, POLL_TARGET,
                          fmt::format("Dropping message: delegation depth {}/{} exceeded", m->delegation_depth, MAX_DELEGATION_DEPTH),
                          {{"id", m->message_id}, {"agent", m->agent_id}, {"depth", std::to_string(m->delegation_depth)},
                           {"origin", m->origin_agent.value_or("")}, {"sender", m->sender_agent.value_or("")}});
                refused.push_back(std::move(*m));
                // Taken, not dropped: its refusal is answered once, even across a crash.
                return LineFate::Take;
            }
            // Held until its answer is written: a death meanwhile leaves it to be answered as cut
            // short at the next start, never run again.
            m->held_lines.emplace_back(line);
            to_run.push_back(std::move(*m));
            return LineFate::Hold;
        }
        if (type == "proactive_notification") {
            auto n = notification_of(v);
            if (!n) return LineFate::Keep;
            notifications.push_back(std::move(*n));
            return LineFate::Take;
        }
        // Answers and plan notices that every reader has had a day to see.
        if (retire_before && (type == AGENT_RESPONSE || type == "task_created")) {
            auto ts = v.find("timestamp");
            if (ts != v.end() && ts->is_string()) {
                auto when = core::parse_rfc3339(ts->get_ref<const std::string&>());
                if (when && core::to_rfc3339(*when) < *retire_before) return LineFate::Drop;
            }
        }
        return LineFate::Keep;
    };
    // The turns start from inside the sweep, as soon as the file's replacement is on the disk and
    // its lock released, so appenders never wait for them, and a crash can bring back no line
    // whose turn already ran.
    auto work = std::make_shared<PassWork>();
    auto ex = co_await asio::this_coro::executor;
    // Called on the lane thread, so it only prepares the work and posts to the coroutine's
    // executor, where the workers are spawned. messages and running are set before the post: with
    // six merged messages running is 4 from the outset, so a worker that finishes early can't
    // bring it to zero and end the pass while others have yet to start.
    auto start_turns = [&] {
        if (deps.on_hop) deps.on_hop(PassHop::OnDisk);
        if (to_run.empty()) return;
        work->messages = coalesce_messages(std::move(to_run));
        log::emit(log::Level::Info, POLL_TARGET, "Dispatching agent messages (after coalescing)",
                  {{"count", std::to_string(work->messages.size())}});
        const std::size_t workers = std::min(MAX_CONCURRENT_TURNS, work->messages.size());
        {
            std::lock_guard lock(work->mu);
            work->running = workers;
        }
        asio::post(ex, [ex, work, home, &deps, workers] {
            for (std::size_t i = 0; i < workers; ++i) asio::co_spawn(ex, pass_worker(work, home, deps), asio::detached);
        });
    };
    auto sweep = [&] {
        if (deps.on_hop) deps.on_hop(PassHop::OnPool);
        return core::bus_file::sweep(bus, judge, start_turns, {.rewrite_behind = true});
    };
    auto swept = co_await on_bus_lane(sweep);
    // A sweep that failed started nothing: the turns start only once the replacement is in place.
    if (!swept) {
        const auto detail = swept.error().detail();
        // Chooses the message by the opening words of the sweep's error text, so a change to that
        // wording in the bus file code changes what is reported here.
        if (detail.starts_with("cannot replace")) co_return std::unexpected(fmt::format("Failed to rename temp bus_queue: {}", detail));
        co_return std::unexpected(fmt::format("Failed to write temp bus_queue: {}", detail));
    }
    // With no rewrite the pass ends here, as one with nothing to answer, deliver or wait for.
    if (!swept->rewritten) co_return std::expected<void, std::string>{};

    // The turns may already be running by now. A refusal is only appended to the bus file, and a
    // failed append is logged without ending the pass.
    for (const auto& m : refused) {
        const auto line = serialize(response_to(m, depth_limit_text(m.origin_agent, m.sender_agent, m.delegation_depth)));
        auto append = [&bus, &line] { return append_record(bus, line); };
        if (auto appended = co_await on_bus_lane(append); !appended)
            log::emit(log::Level::Warn, POLL_TARGET, "Failed to write delegation depth-exceeded error response",
                      {{"id", m.message_id}, {"error", appended.error()}});
    }
    // These lines were taken by the sweep before anything is sent, so a failed delivery is logged
    // and not queued again.
    for (auto& n : notifications) {
        ChatTarget target{n.channel, n.chat_id, std::nullopt};
        auto sent = co_await send_agent_text(home, std::move(target), std::move(n.message), n.agent, deps.chat_http);
        if (!sent)
            log::emit(log::Level::Warn, POLL_TARGET, "Failed to deliver proactive notification",
                      {{"agent", n.agent}, {"channel", n.channel}, {"error", sent.error()}});
    }
    // The pass ends only when every turn it started has ended.
    if (!work->messages.empty()) co_await core::wait_for(work->ended);
    if (swept->settled && options.settle_file) co_await core::wait_for(*swept->settled);
    co_return std::expected<void, std::string>{};
}

}  // namespace vellomar::gateway::dispatch
