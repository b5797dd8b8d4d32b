#include "gateway/dispatch/delegation_forward.hpp"

#include "core/async.hpp"
#include "core/chat_services.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"
#include "gateway/chat/session.hpp"

#include <fmt/core.h>

#include <cmath>

namespace vellomar::gateway::dispatch {

namespace {

constexpr std::string_view DELEGATION_TARGET = "vellomar_gateway::delegation_forward";

std::string now_text() { return core::to_rfc3339(core::now_utc()); }

bool file_exists(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::exists(p, ec);
}

bool is_cjk(char32_t c) {
    return (c >= 0x3000 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x20000 && c <= 0x2A6DF) ||
           (c >= 0x2A700 && c <= 0x2CEAF);
}

std::uint32_t saturating_u32(float v) {
    if (!(v > 0.0f)) return 0;
    if (v >= 4294967295.0f) return 0xFFFFFFFFu;
    return static_cast<std::uint32_t>(v);
}

// "</subagent_reply" in any letter case gets a backslash after its "<".
std::string neutralise_closing_tag(std::string_view answer) {
    constexpr std::string_view TAG = "</subagent_reply";
    std::string out;
    out.reserve(answer.size());
    for (std::size_t i = 0; i < answer.size();) {
        if (answer.size() - i >= TAG.size() && core::utf8::iequals_ascii(answer.substr(i, TAG.size()), TAG)) {
            out += "<\\";
            out.append(answer.substr(i + 1, TAG.size() - 1));
            i += TAG.size();
            continue;
        }
        out.push_back(answer[i++]);
    }
    return out;
}

struct AppendResult {
    enum class Kind : std::uint8_t { Chosen, None, Error };
    Kind kind = Kind::None;
    std::string session_id, error;
    bool relayed = false;
};

AppendResult append_blocking(const std::filesystem::path& db_path, const std::vector<std::string>& candidates,
                             const std::string& parent, const std::optional<std::string>& root, const std::string& direct,
                             const std::string& via) {
    bool relayed = false;
    auto chosen = chat::append_to_first_owned(
        db_path, candidates, [&](std::string_view candidate, std::string_view owner) -> std::optional<chat::SessionAppend> {
            if (owner == parent) {
                relayed = false;
            } else if (root && owner == *root) {
                relayed = true;
            } else {
                log::emit(log::Level::Debug, DELEGATION_TARGET,
                          "session exists but owner matches neither parent nor chain-root — skipping",
                          {{"session_id", std::string(candidate)},
                           {"owner", std::string(owner)},
                           {"expected_parent", parent},
                           {"expected_root", root.value_or("")}});
                return std::nullopt;
            }
            const auto& text = relayed ? via : direct;
            return chat::SessionAppend{text, subagent_reply_token_estimate(text)};
        });
    if (!chosen) return {AppendResult::Kind::Error, {}, chosen.error().detail(), false};
    if (!*chosen) return {};
    return {AppendResult::Kind::Chosen, std::move(**chosen), {}, relayed};
}

// What forward_delegation_response does once it holds the callback.
boost::asio::awaitable<void> forward_taken(std::filesystem::path home, stores::MessageQueue& queue, stores::DelegationCallback cb,
                                           std::string message_id, std::string answer, std::string responder, net::HttpClient client) {
    auto lookup = [&queue, &message_id] { return queue.origin_agent(message_id); };
    std::optional<std::string> chain_root;
    try {
        chain_root = co_await core::on_blocking_pool(lookup);
    } catch (...) {
        chain_root.reset();
    }
    log::emit(log::Level::Info, DELEGATION_TARGET, "Forwarding sub-agent response to originating channel",
              {{"channel", cb.channel_type},
               {"chat_id", cb.channel_id},
               {"thread", cb.thread_id.value_or("")},
               {"responder", responder},
               {"chain_root", chain_root.value_or("")}});
    ChatTarget target{cb.channel_type, cb.channel_id, cb.thread_id};
    auto sent = co_await forward_to_channel(home, target, answer, responder, cb.agent_id, chain_root, std::move(client));
    if (!sent) {
        const auto retry = cb.retry_count + 1;
        if (retry >= MAX_FORWARD_ATTEMPTS) {
            log::emit(log::Level::Warn, DELEGATION_TARGET, "Delegation callback forwarding permanently failed after 5 retries — dropping",
                      {{"channel", cb.channel_type}, {"chat_id", cb.channel_id}, {"error", sent.error()}, {"retries", std::to_string(retry)}});
            co_return;
        }
        log::emit(log::Level::Warn, DELEGATION_TARGET, "Failed to forward delegation response — re-inserting callback for retry",
                  {{"channel", cb.channel_type}, {"chat_id", cb.channel_id}, {"error", sent.error()}, {"retry", std::to_string(retry)}});
        cb.retry_count = retry;
        auto put_back = [&queue, &cb] { queue.reinsert_callback(cb, now_text()); };
        try {
            co_await core::on_blocking_pool(put_back);
        } catch (...) {
        }
        co_return;
    }
    co_await append_subagent_reply_to_parent_session(home, target, cb.agent_id, chain_root, responder, answer);
}


}  // namespace

std::vector<std::string> candidate_session_ids(std::string_view type, std::string_view id, const std::optional<std::string>& thread) {
    const auto* service = core::chat_service(type);
    const auto form = service ? service->thread_sessions : core::ThreadSessions::ThreadThenChat;
    if (form == core::ThreadSessions::OwnChannel) return {core::thread_session_id(*service, {}, id), fmt::format("{}:{}", type, id)};
    if (!thread) return {fmt::format("{}:{}", type, id)};
    if (form == core::ThreadSessions::ThreadOnly) return {fmt::format("{}:{}:{}", type, id, *thread)};
    return {fmt::format("{}:{}:{}", type, id, *thread), fmt::format("{}:{}", type, id)};
}

std::string safe_agent_tag(std::string_view agent_id) {
    std::string out;
    for (char c : agent_id)
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_') out.push_back(c);
    return out.empty() ? std::string("sub-agent") : out;
}

std::uint32_t subagent_reply_token_estimate(std::string_view text) {
    std::uint64_t cjk = 0, others = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (is_cjk(core::utf8::next(text, i)))
            ++cjk;
        else
            ++others;
    }
    const auto a = saturating_u32(std::ceil(static_cast<float>(others) / 4.0f));
    const auto b = saturating_u32(std::ceil(static_cast<float>(cjk) / 1.5f));
    std::uint64_t sum = std::uint64_t{a} + b + 1;
    return sum > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(sum);
}

std::string subagent_reply_text(std::string_view responder, std::string_view answer, std::optional<std::string_view> via_parent) {
    const auto body = neutralise_closing_tag(answer);
    if (via_parent)
        return fmt::format("<subagent_reply agent=\"{}\" via=\"{}\">\n{}\n</subagent_reply>", safe_agent_tag(responder),
                           safe_agent_tag(*via_parent), body);
    return fmt::format("<subagent_reply agent=\"{}\">\n{}\n</subagent_reply>", safe_agent_tag(responder), body);
}

boost::asio::awaitable<void> append_subagent_reply_to_parent_session(std::filesystem::path home, ChatTarget target,
                                                                     std::string parent,
                                                                     std::optional<std::string> chain_root,
                                                                     std::string responder, std::string answer) {
    const auto db_path = home / "sessions.db";
    if (!file_exists(db_path)) {
        log::emit(log::Level::Debug, DELEGATION_TARGET, "sessions.db missing — skipping parent-session append", {{"db", db_path.string()}});
        co_return;
    }
    const auto direct = subagent_reply_text(responder, answer, std::nullopt);
    const auto via = subagent_reply_text(responder, answer, parent);
    const auto candidates = candidate_session_ids(target.channel_type, target.channel_id, target.thread_id);
    std::optional<std::string> root;
    if (chain_root && !chain_root->empty() && *chain_root != parent) root = chain_root;
    auto job = [&] { return append_blocking(db_path, candidates, parent, root, direct, via); };
    AppendResult result;
    try {
        result = co_await core::on_blocking_pool(job);
    } catch (const std::exception& e) {
        log::emit(log::Level::Warn, DELEGATION_TARGET,
                  "Blocking task failed (panicked) while appending the sub-agent reply (forward still succeeded)",
                  {{"channel", target.channel_type}, {"chat_id", target.channel_id}, {"parent", parent}, {"error", e.what()}});
        co_return;
    }
    switch (result.kind) {
        case AppendResult::Kind::Chosen:
            log::emit(log::Level::Info, DELEGATION_TARGET, "Appended sub-agent reply to parent session history",
                      {{"parent", parent}, {"responder", responder}, {"session_id", result.session_id},
                       {"relayed", result.relayed ? "true" : "false"}});
            break;
        case AppendResult::Kind::None:
            log::emit(log::Level::Warn, DELEGATION_TARGET,
                      "No parent or chain-root session found for sub-agent reply append (forward still succeeded); parent may "
                      "miss this turn",
                      {{"channel", target.channel_type}, {"chat_id", target.channel_id}, {"parent", parent}});
            break;
        case AppendResult::Kind::Error:
            log::emit(log::Level::Warn, DELEGATION_TARGET,
                      "Failed to append sub-agent reply to parent session (forward still succeeded)",
                      {{"channel", target.channel_type}, {"chat_id", target.channel_id}, {"parent", parent}, {"error", result.error}});
            break;
    }
}

boost::asio::awaitable<void> forward_delegation_response(std::filesystem::path home, std::string message_id,
                                                         std::string answer, std::string responder, stores::MessageQueue* queue,
                                                         net::HttpClient client) {
    if (!queue) co_return;
    auto take = [&message_id, queue] { return queue->take_callback(message_id); };
    std::optional<stores::DelegationCallback> cb;
    try {
        cb = co_await core::on_blocking_pool(take);
    } catch (...) {
        cb.reset();
    }
    if (!cb) {
        log::emit(log::Level::Debug, DELEGATION_TARGET,
                  "No delegation callback — response not forwarded to any channel (expected for cron/reminder/non-channel "
                  "delegations; unexpected if this was a user-facing sub-agent reply)",
                  {{"message_id", message_id}, {"responder", responder}});
        co_return;
    }
    co_await forward_taken(std::move(home), *queue, std::move(*cb), std::move(message_id), std::move(answer), std::move(responder),
                           std::move(client));
}

// ---- reforward ----------------------------------------------------------------------------------

namespace {

struct Reclaimed {
    ReforwardOutcome outcome;             // Error or DryRun ends the operation here
    std::optional<stores::DelegationCallback> cb;  // taken (or synthesised) for the forward
    std::string response, target;
};

Reclaimed reclaim_blocking(stores::MessageQueue& queue, const std::string& id, bool dry_run) {
    Reclaimed r;
    auto error = [&](std::string text) {
        r.outcome.kind = ReforwardOutcome::Kind::Error;
        r.outcome.error = std::move(text);
        return r;
    };
    const auto not_found = fmt::format(
        "No message with id={} in message_queue.db. Check the id or list recent messages via `sqlite3 "
        "~/.vellomar/message_queue.db \"SELECT id,status FROM message_queue ORDER BY rowid DESC LIMIT 10\"`.",
        id);
    auto row = queue.reclaim(id, !dry_run);
    if (!row.found) return error(not_found);
    r.target = row.target;
    r.response = row.response;
    if (row.status != "done")
        return error(fmt::format("Message {} has status='{}', not 'done'. Only completed responses can be re-forwarded.", id, row.status));
    if (r.response.empty()) return error(fmt::format("Message {} is done but has no response body stored. Nothing to re-send.", id));

    const auto& existing = row.callback;
    stores::DelegationCallback use;
    if (existing) {
        use = *existing;
    } else {
        if (!row.reply_channel)
            return error(fmt::format(
                "Message {} has no delegation_callbacks row AND no reply_channel stored. Cannot determine where to forward. "
                "(Non-channel delegation, e.g. cron?)",
                id));
        auto parsed = parse_reply_channel(*row.reply_channel);
        if (!parsed) return error(parsed.error());
        use = stores::DelegationCallback{id, row.sender, parsed->channel_type, parsed->channel_id, parsed->thread_id, 0};
    }
    r.outcome.target = ChatTarget{use.channel_type, use.channel_id, use.thread_id};
    if (dry_run) {
        r.outcome.kind = ReforwardOutcome::Kind::DryRun;
        r.outcome.callback_exists = existing.has_value();
        return r;  // nothing was written
    }
    if (!row.error.empty()) return error(row.error);
    r.cb = std::move(use);
    r.outcome.kind = ReforwardOutcome::Kind::Forwarded;
    return r;
}

}  // namespace

boost::asio::awaitable<ReforwardOutcome> reforward_message(std::filesystem::path home, std::string message_id, bool dry_run,
                                                          net::HttpClient client) {
    const auto db_path = home / stores::QUEUE_FILE;
    if (!file_exists(db_path)) {
        ReforwardOutcome out;
        out.error = fmt::format("message_queue.db not found at {}. Has the gateway been started on this home dir?", db_path.string());
        co_return out;
    }
    // The command's one connection to the gateway's file, for the reclaim, the forward and the check.
    auto attach = [&home] { return stores::MessageQueue::attach(home); };
    std::shared_ptr<stores::MessageQueue> queue;
    try {
        auto attached = co_await core::on_blocking_pool(attach);
        if (!attached) {
            ReforwardOutcome out;
            out.error = attached.error();
            co_return out;
        }
        queue = std::move(*attached);
    } catch (const std::exception& e) {
        ReforwardOutcome out;
        out.error = fmt::format("join blocking task: {}", e.what());
        co_return out;
    }
    auto job = [&queue, &message_id, dry_run] { return reclaim_blocking(*queue, message_id, dry_run); };
    Reclaimed r;
    try {
        r = co_await core::on_blocking_pool(job);
    } catch (const std::exception& e) {
        ReforwardOutcome out;
        out.error = fmt::format("join blocking task: {}", e.what());
        co_return out;
    }
    if (r.outcome.kind != ReforwardOutcome::Kind::Forwarded) co_return r.outcome;
    co_await forward_taken(home, *queue, std::move(*r.cb), message_id, r.response, r.target, std::move(client));
    auto check = [&queue, &message_id] { return queue->has_callback(message_id); };
    bool still_there = false;
    try {
        still_there = co_await core::on_blocking_pool(check);
    } catch (...) {
        still_there = false;
    }
    if (still_there) r.outcome.kind = ReforwardOutcome::Kind::Failed;
    co_return r.outcome;
}

}  // namespace vellomar::gateway::dispatch
