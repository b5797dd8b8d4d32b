/*
 * Assembles the shared services a reply turn works with and keeps the small per-chat and
 * per-channel records around them. The create function builds a full set of defaults from the home
 * directory and the objects it is given, and the chained setters then swap single parts before the
 * context is put to use. The remaining functions look up the configured default agent, record and
 * announce channel status, and split session ids at their first colon.
 */
#include "gateway/channel_reply/reply_context.hpp"

#include "agent/agent_registry.hpp"
#include "core/async.hpp"
#include "core/config_file.hpp"
#include "gateway/channel_reply/reply_skills.hpp"
#include "gateway/server/broadcast.hpp"
#include "gateway/server/protocol.hpp"
#include "security/circuit_breaker.hpp"
#include "security/failsafe.hpp"
#include "security/killswitch.hpp"
#include "gateway/channels/channel_sender.hpp"
#include "memory/wiki/feedback.hpp"

namespace vellomar::gateway::channel_reply {

// Insertion reports whether the scope was new, so the first call for a scope gives true and
// repeats give false until released() removes it. Both take the same mutex, so concurrent messages
// of one chat get a single true.
bool HeldChats::first_held(std::string_view scope) {
    std::lock_guard lock(mu_);
    return told_.emplace(scope).second;
}

void HeldChats::released(std::string_view scope) {
    std::lock_guard lock(mu_);
    // A scope that is not in the set is left alone, so releasing twice does nothing more.
    if (auto it = told_.find(scope); it != told_.end()) told_.erase(it);
}

ReplyContext ReplyContext::create(std::shared_ptr<const agent::AgentRegistry> registry, std::filesystem::path home,
                                  std::shared_ptr<chat::SessionManager> sessions,
                                  std::shared_ptr<ChannelStatusMap> channel_status,
                                  std::shared_ptr<server::Broadcast> event_tx) {
    ReplyContext ctx;
    // Read before home is moved into the context below. The failsafe and the circuit breakers take
    // their settings from this one load, which must therefore precede them.
    auto killswitch = std::make_shared<security::KillswitchConfig>(security::KillswitchConfig::load(home / "KILLSWITCH.toml"));
    ctx.failsafe = std::make_shared<security::FailsafeManager>(killswitch->failsafe);
    ctx.circuit_breakers = std::make_shared<security::CircuitBreakerRegistry>(killswitch->circuit_breaker);
    ctx.held_chats = std::make_shared<HeldChats>();
    ctx.running_turns = runner::RunningTurns::create();
    // Needs the failsafe made above, so the order of these lines matters.
    ctx.running_turns->follow(ctx.failsafe);
    ctx.killswitch = std::move(killswitch);
    ctx.registry = std::move(registry);
    ctx.home_dir = std::move(home);
    ctx.session_manager = std::move(sessions);
    // A caller without a status map gets a private one, so later code need not test for null.
    ctx.channel_status = channel_status ? std::move(channel_status) : std::make_shared<ChannelStatusMap>();
    ctx.event_tx = std::move(event_tx);
    ctx.voice_reply_chats = std::make_shared<VoiceReplyChats>();
    ctx.confirmations = std::make_shared<channels::ConfirmationRegistry>();
    ctx.citations = memory::wiki::CitationTracker::for_turns();
    // Starts with the default limits and an empty stop token; with_after_reply puts in an executor
    // tied to the gateway's own stop.
    ctx.after_reply = AfterReplyTasks::create();
    ctx.memory_engines = std::make_shared<MemoryEngines>();
    ctx.skills = std::make_shared<ReplySkills>();
    return ctx;
}

// Callable only on an expiring context, as in a chain after create(). The result refers to that
// same object, so it must be moved into a variable before the full expression ends.
ReplyContext&& ReplyContext::with_memory_db(std::filesystem::path path) && {
    memory_db = std::move(path);
    return std::move(*this);
}

ReplyContext&& ReplyContext::with_redaction_manager(std::shared_ptr<redaction::RedactionManager> manager) && {
    redaction_manager = std::move(manager);
    return std::move(*this);
}

ReplyContext&& ReplyContext::with_after_reply(std::shared_ptr<AfterReplyTasks> tasks) && {
    after_reply = std::move(tasks);
    return std::move(*this);
}

ReplyContext&& ReplyContext::with_chat_state_bound(std::size_t bound) && {
    // Replaces the whole registry, so breaker state gathered so far is lost and holders of the old
    // pointer keep the old one. Call it before the context is shared. It needs the killswitch
    // configuration that create() sets.
    circuit_breakers = std::make_shared<security::CircuitBreakerRegistry>(killswitch->circuit_breaker, security::system_mono_clock(), bound);
    return std::move(*this);
}

std::optional<std::string> get_default_agent_blocking(const std::filesystem::path& home) {
    auto name = core::config_text(core::read_config_file(home), "general", "default_agent");
    // An empty name counts as none, so callers go on to their own fallback, such as the main
    // agent.
    if (!name || name->empty()) return std::nullopt;
    return name;
}

boost::asio::awaitable<std::optional<std::string>> get_default_agent(std::filesystem::path home) {
    // Capturing home by reference works because it lives in the coroutine frame, which stays
    // suspended until the pool has finished.
    co_return co_await core::on_blocking_pool([&] { return get_default_agent_blocking(home); });
}

void set_channel_connected(ChannelStatusMap& status, std::string_view name, bool connected, std::optional<std::string> error,
                           server::Broadcast* event_tx) {
    const auto now = core::now_utc();
    {
        std::unique_lock lock(status.mu);
        auto& entry = status.entries[std::string(name)];
        // The entry is replaced as a whole, so an earlier error disappears when the new status
        // carries none. The lock ends with this block, and publishing happens outside it so that
        // readers of the map do not wait for the broadcast.
        entry = ChannelStatus{connected, now, error};
    }
    if (!event_tx) return;
    nlohmann::json payload = {{"connected", connected},
                              {"error", error ? nlohmann::json(*error) : nlohmann::json(nullptr)},
                              {"last_connected", core::to_rfc3339(now)},
                              {"name", name}};
    event_tx->publish(server::WsFrame::event("channels.status_changed", std::move(payload)).encode());
}

// Splits at the first colon only: "web:42:7" gives "web" and "42:7", while "abc" gives an empty
// channel and "abc". Both views point into the argument, which must outlive them.
std::pair<std::string_view, std::string_view> parse_session_id_parts(std::string_view session_id) {
    const auto colon = session_id.find(':');
    if (colon == std::string_view::npos) return {std::string_view{}, session_id};
    return {session_id.substr(0, colon), session_id.substr(colon + 1)};
}

// Unlike the split above, an id without a colon comes back whole: "abc" gives "abc", because
// substr with npos takes everything.
std::string_view session_channel(std::string_view session_id) { return session_id.substr(0, session_id.find(':')); }

}  // namespace vellomar::gateway::channel_reply
