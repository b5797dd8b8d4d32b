#include "gateway/bots/webchat/webchat.hpp"

#include "gateway/channel_reply/reply_turn.hpp"

#include "agent/agent_registry.hpp"
#include "auth/acl.hpp"
#include "auth/db.hpp"
#include "auth/jwt.hpp"
#include "core/async.hpp"
#include "core/config_file.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "core/uuid.hpp"
#include "gateway/bots/webchat/chat_message.hpp"
#include "gateway/chat/chat_commands.hpp"
#include "gateway/chat/session.hpp"
#include "gateway/server/ws_session.hpp"
#include "security/circuit_breaker.hpp"
#include "security/failsafe.hpp"
#include "stores/cost_telemetry.hpp"

#include "gateway/channels/channel_sender.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <limits>
#include <set>

namespace vellomar::gateway::bots::webchat {

struct WebChatState::Slot {
    std::weak_ptr<WebChatState> state;
    std::string client_key;
    // Under the state's lock: whether the place still counts, and the socket that holds it once
    // that is open (until then the place is not judged by it).
    bool held = false;
    std::optional<std::weak_ptr<net::WsConnection>> socket;

    void bind(const std::shared_ptr<net::WsConnection>& conn) {
        auto s = state.lock();
        if (!s) return;
        std::lock_guard lock(s->mu_);
        socket = conn;
    }
    ~Slot() {
        auto s = state.lock();
        if (!s) return;
        std::lock_guard lock(s->mu_);
        s->release_locked(*this);
    }
};

namespace {

constexpr std::string_view WEBCHAT_TARGET = "vellomar_gateway::webchat";
constexpr std::string_view DEFAULT_AGENT_NAME = "Vellomar";
constexpr std::string_view DEFAULT_AGENT_ICON = "🐾";
constexpr std::string_view UNKNOWN_SESSION = "unknown session";
constexpr std::size_t MAX_OWNED_SESSIONS = 10'000;
// Messages a socket keeps waiting behind its running turn; more are refused, not held in memory.
constexpr std::size_t MAX_WAITING = 10;
constexpr std::string_view EMPTY_REPLY_TEXT = "The agent gave no answer this time. Send your message again, or put it another way.";
constexpr std::string_view HELD_TEXT = "⏸ This chat is on hold for now: the agent answers again once the hold is lifted.";

// The session id is the key to a conversation: 128 random bits, so it cannot be guessed, and
// apart from the connection id that the log lines carry.
std::string fresh_session_id(std::string_view peer_ip) {
    unsigned char bits[16];
    core::random_bytes(bits, sizeof bits);
    std::string hex;
    hex.reserve(2 * sizeof bits);
    for (unsigned char b : bits) hex += fmt::format("{:02x}", b);
    return fmt::format("webchat:webchat:{}:{}", peer_ip, hex);
}

// {"type": "computer_use_confirm", "session_id": "...", "answer": true}: (session, answer).
std::optional<std::pair<std::optional<std::string>, bool>> read_confirmation(std::string_view data) {
    if (data.find("computer_use_confirm") == std::string_view::npos) return std::nullopt;
    auto doc = nlohmann::json::parse(data, nullptr, false);
    if (!doc.is_object() || doc.value("type", "") != "computer_use_confirm") return std::nullopt;
    auto answer = doc.find("answer");
    if (answer == doc.end() || !answer->is_boolean()) return std::nullopt;
    std::optional<std::string> session;
    if (auto id = doc.find("session_id"); id != doc.end() && id->is_string()) session = id->get<std::string>();
    return std::pair{std::move(session), answer->get<bool>()};
}

// {"type": "session_open", "session_id": "..."}: the page asks, before it offers a send box for an
// earlier conversation, whether that conversation can go on.
std::optional<std::string> read_session_open(std::string_view data) {
    if (data.find("session_open") == std::string_view::npos) return std::nullopt;
    auto doc = nlohmann::json::parse(data, nullptr, false);
    if (!doc.is_object() || doc.value("type", "") != "session_open") return std::nullopt;
    auto id = doc.find("session_id");
    if (id == doc.end() || !id->is_string()) return std::nullopt;
    return id->get<std::string>();
}

std::string session_state_frame(const std::string& session_id, bool available, bool halted) {
    nlohmann::json out = {{"type", "session_state"}, {"session_id", session_id}, {"available", available}, {"halted", halted}};
    return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool blank(std::string_view text) { return text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

std::string_view trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t");
    return s.substr(first, last - first + 1);
}

boost::asio::awaitable<net::WsAdmission> ready(net::WsAdmission admission) { co_return admission; }

net::WsAdmission refused(int status, std::string text) {
    net::WsAdmission out;
    out.refusal = net::HttpResponse::text(status, std::move(text));
    return out;
}

struct Credentials {
    std::optional<std::string> token;
    bool offers_chat_protocol = false;
};

// The token comes from the Authorization header or, for browsers, which cannot set headers on
// a WebSocket, from a "bearer.<token>" subprotocol; never from the URL, which ends up in logs.
Credentials credentials_of(const net::HttpRequest& req) {
    Credentials out;
    if (auto auth = req.header("authorization"); auth && auth->size() > 7) {
        const auto scheme = auth->substr(0, 7);
        if (scheme == "Bearer " || scheme == "bearer ") out.token = std::string(trim(auth->substr(7)));
    }
    if (auto offered = req.header("sec-websocket-protocol")) {
        std::string_view rest = *offered;
        while (!rest.empty()) {
            const auto comma = rest.find(',');
            const auto item = trim(rest.substr(0, comma));
            if (item == CHAT_SUBPROTOCOL) out.offers_chat_protocol = true;
            else if (item.starts_with("bearer.") && !out.token) out.token = std::string(item.substr(7));
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    return out;
}

struct AgentFace {
    std::string id;
    std::string name = std::string(DEFAULT_AGENT_NAME);
    std::string icon = std::string(DEFAULT_AGENT_ICON);
};

AgentFace main_agent_face(const std::shared_ptr<const agent::AgentRegistry>& registry) {
    AgentFace face;
    if (!registry) return face;
    if (const auto* main = registry->main_agent()) {
        face.id = main->config.agent.name;
        face.name = main->config.agent.display_name;
        face.icon = main->config.agent.icon;
    }
    return face;
}

class HubSink final : public channels::WebChatFrameSink {
public:
    HubSink(std::weak_ptr<WebChatHub> hub, std::string session_id) : hub_(std::move(hub)), session_id_(std::move(session_id)) {}
    void publish(std::string frame) override {
        if (auto hub = hub_.lock()) hub->publish(session_id_, std::move(frame));
    }

private:
    std::weak_ptr<WebChatHub> hub_;
    std::string session_id_;
};

bool is_safety_word(chat::ChatCommand::Kind kind) {
    using Kind = chat::ChatCommand::Kind;
    return kind == Kind::SafetyStop || kind == Kind::SafetyStopAll || kind == Kind::SafetyResume || kind == Kind::SafetyStatus;
}

// The gateway's safety words as the commands were given them; none: the defaults.
const security::SafetyWordsConfig* safety_words(const chat::CommandContext& commands) {
    return commands.safety_words ? &*commands.safety_words : nullptr;
}

std::string refusal_text(bool gateway_full, bool signed_in, std::size_t most) {
    if (gateway_full)
        return "This chat could not connect: the gateway already serves as many chats as it is set to. "
               "Close one of them, then press Connect again, or try again later.";
    return fmt::format("This chat could not connect: {} chat tabs are already open {}, the most at once. "
                       "Close one of them, then press Connect again.",
                       most, signed_in ? "for your account" : "from this address");
}

// A socket past the connection limits: it says why in one frame and closes.
class RefusedSocket final : public net::WsSession {
public:
    explicit RefusedSocket(std::string text) : text_(std::move(text)) {}
    boost::asio::awaitable<void> on_open(std::shared_ptr<net::WsConnection> conn) override {
        conn->send(write_chat_message(ChatError{text_, std::string("too_many_connections")}));
        conn->close();
        co_return;
    }
    boost::asio::awaitable<void> on_message(net::WsConnection&, std::string, bool) override { co_return; }

private:
    std::string text_;
};

class ChatSocket final : public net::WsSession, public std::enable_shared_from_this<ChatSocket> {
public:
    ChatSocket(std::shared_ptr<WebChatState> state, std::shared_ptr<WebChatState::Slot> slot, std::string peer_ip,
               bool privileged, std::optional<auth::UserContext> user)
        : state_(std::move(state)),
          slot_(std::move(slot)),
          peer_ip_(std::move(peer_ip)),
          connection_id_(fmt::format("webchat:{}:{}", peer_ip_, core::truncate_bytes(core::uuid_v4(), 8))),
          session_id_(fresh_session_id(peer_ip_)),
          privileged_(privileged),
          user_(std::move(user)) {}

    boost::asio::awaitable<void> on_open(std::shared_ptr<net::WsConnection> conn) override {
        log::info(WEBCHAT_TARGET, "WebChat connection established: {}", connection_id_);
        conn_executor_ = co_await boost::asio::this_coro::executor;
        if (slot_) slot_->bind(conn);
        if (user_ && state_->deps().users) {
            std::weak_ptr<net::WsConnection> weak = conn;
            // Only asks for the close: it runs on the thread that made the change.
            access_ = state_->deps().users->access().admit(user_->user_id, user_->generation, user_->generation, [weak] {
                if (auto c = weak.lock()) c->close();
            });
            if (!access_) {
                end_revoked(*conn);
                co_return;
            }
        }
        if (user_) state_->record_owner(session_id_, user_->user_id);
        face_ = main_agent_face(co_await agents());
        attach(session_id_, conn);
        conn->send(write_chat_message(SessionInfo{session_id_, face_.name, face_.icon}));
        if (const auto idle = state_->limits().idle_timeout; idle.count() > 0) {
            std::weak_ptr<net::WsConnection> weak = conn;
            conn->after(idle, [weak, spoke = spoke_, id = connection_id_] {
                if (spoke->load()) return;
                auto c = weak.lock();
                if (!c) return;
                log::info(WEBCHAT_TARGET, "WebChat idle connection closed: {}", id);
                c->close();
            });
        }
        co_return;
    }

    boost::asio::awaitable<void> on_message(net::WsConnection& conn, std::string data, bool text) override {
        if (!text) co_return;
        spoke_->store(true);
        if (revoked()) {
            end_revoked(conn);
            co_return;
        }
        if (auto confirm = read_confirmation(data)) {
            // The answer to a computer-use question, sent beside the busy socket of its session:
            // only a socket that may talk in that session answers it.
            const auto chosen = co_await choose_session(confirm->first);
            if (!chosen) {
                conn.send_reply(write_chat_message(ChatError{std::string(UNKNOWN_SESSION)}));
                co_return;
            }
            const bool waiting = state_->deps().confirmations->answer(*chosen, confirm->second);
            const char* said = !waiting ? "ℹ️ 沒有等待中的確認" : confirm->second ? "✅ 已確認" : "已取消";
            conn.send_reply(write_chat_message(AssistantDone{said, 0}));
            co_return;
        }
        if (auto asked = read_session_open(data)) {
            const auto chosen = co_await choose_session(*asked);
            conn.send_reply(session_state_frame(*asked, chosen.has_value(), chosen && halted(*chosen)));
            co_return;
        }
        auto message = read_chat_message(data);
        if (!message) {
            conn.send_reply(write_chat_message(ChatError{"Invalid message format: " + message.error()}));
            co_return;
        }
        auto* user = std::get_if<UserMessage>(&*message);
        if (user == nullptr) {
            conn.send_reply(write_chat_message(ChatError{"Only user_message is accepted from client"}));
            co_return;
        }
        // Read once per message: the turn is handed what the check saw.
        std::shared_ptr<const agent::AgentRegistry> agents_read;
        if (user->agent) {
            agents_read = co_await agents();
            if (auto refusal = agent_refusal(*user->agent, agents_read)) {
                conn.send_reply(write_chat_message(*refusal));
                co_return;
            }
        }
        const auto chosen = co_await choose_session(user->session_id);
        if (!chosen) {
            conn.send_reply(write_chat_message(ChatError{std::string(UNKNOWN_SESSION)}));
            co_return;
        }
        const auto& session = *chosen;
        if (session != session_id_) attach_existing(session, conn);
        co_await remember_owner(session);

        const auto& deps = state_->deps();
        if (deps.commands) {
            // The chat's one reading of its safety words (the configured ones), which need not look
            // like commands.
            auto command = chat::parse_command(user->content, safety_words(*deps.commands));
            if (command.kind != chat::ChatCommand::Kind::Unknown && is_safety_word(command.kind)) {
                // The safety words are answered at once, beside a running turn. A stop answered
                // here is the end, on the page, of the turn it stops and of what waited behind it.
                if (command.kind == chat::ChatCommand::Kind::SafetyStop || command.kind == chat::ChatCommand::Kind::SafetyStopAll) {
                    stops_answered_.fetch_add(1);
                    line_.drop_waiting();
                }
                auto answer = co_await chat::handle_command(std::move(command), session, user->agent.value_or(face_.id),
                                                            *deps.commands, privileged_);
                AssistantDone done{std::move(answer), 0};
                done.halted = halted(session);
                conn.send_reply(write_chat_message(done));
                co_return;
            }
            if (command.kind != chat::ChatCommand::Kind::Unknown && chat::is_command(user->content)) {
                queue(conn, Work{std::move(user->content), session, user->agent, nullptr, true});
                co_return;
            }
        }
        // Without a pick the main agent answers: someone who is not an administrator talks to it
        // only when it is one of theirs, as with any agent they pick.
        if (!user->agent && !privileged_ && !face_.id.empty() &&
            (!user_ || !auth::require_agent_access(*user_, face_.id, auth::AccessLevel::Viewer))) {
            conn.send_reply(write_chat_message(ChatError{fmt::format("You have no access to agent {}", face_.id)}));
            co_return;
        }
        if (auto refusal = refused_on_arrival(session, user->content, user->agent.value_or(face_.id))) {
            conn.send_reply(write_chat_message(AssistantDone{std::move(*refusal), 0}));
            co_return;
        }
        queue(conn, Work{std::move(user->content), session, user->agent, std::move(agents_read), false});
    }

    void on_close(net::WsConnection& conn, const net::WsEnd& end) override {
        switch (end.kind) {
        case net::WsEnd::Kind::HeartbeatTimeout: log::warn(WEBCHAT_TARGET, "WebChat heartbeat timeout: {}", connection_id_); break;
        case net::WsEnd::Kind::ClientClose: log::info(WEBCHAT_TARGET, "WebChat connection closed by client: {}", connection_id_); break;
        case net::WsEnd::Kind::ReceiveError: log::warn(WEBCHAT_TARGET, "WebChat receive error: {}", end.error); break;
        default: break;
        }
        for (const auto& session : attached_) state_->hub()->detach(session, &conn);
        attached_.clear();
        // The place is the socket's, not its turn's: a tab reloaded while its turn runs leaves a
        // place for the tab that replaces it. The turn still ends, and its answer is stored.
        slot_.reset();
        line_.drop_waiting();
        log::info(WEBCHAT_TARGET, "WebChat connection terminated: {}", connection_id_);
    }

private:
    // A message the socket answers in its order: a turn of the agent, or a chat command that came
    // while one ran.
    struct Work {
        std::string text;
        std::string session;
        std::optional<std::string> agent;
        std::shared_ptr<const agent::AgentRegistry> agents;  // as the check of the picked agent read them
        bool command = false;
    };

    // What waits behind the socket's running turn. Shared with the turn, which runs apart from the
    // socket's reading and goes on to the next message itself.
    class Line {
    public:
        // Start: the line was idle and the work is the caller's to run; Waits: the line keeps it.
        enum class Taken { Start, Waits, Full };
        Taken take(Work& work) {
            std::lock_guard lock(mu_);
            if (!working_) {
                working_ = true;
                return Taken::Start;
            }
            if (waiting_.size() >= MAX_WAITING) return Taken::Full;
            waiting_.push_back(std::move(work));
            return Taken::Waits;
        }
        std::optional<Work> next() {
            std::lock_guard lock(mu_);
            if (waiting_.empty()) {
                working_ = false;
                return std::nullopt;
            }
            auto work = std::move(waiting_.front());
            waiting_.pop_front();
            return work;
        }
        void drop_waiting() {
            std::lock_guard lock(mu_);
            waiting_.clear();
        }

    private:
        std::mutex mu_;
        bool working_ = false;
        std::deque<Work> waiting_;
    };

    // Starts the work, or leaves it to the running turn, which takes it up when it ends.
    void queue(net::WsConnection& conn, Work work) {
        switch (line_.take(work)) {
        case Line::Taken::Waits: return;
        case Line::Taken::Full: conn.send_reply(write_chat_message(busy_error())); return;
        case Line::Taken::Start: break;
        }
        // The work runs apart from this socket's reading, so that the stop word, sent on this
        // same socket while it runs, is read and acted on at once.
        // Not a coroutine itself: the work's values go into run_line's own frame, which outlives
        // this lambda (a coroutine lambda's captures would not).
        auto run = [self = shared_from_this(), weak = self_, first = std::move(work)]() mutable {
            return run_line(self, weak, std::move(first));
        };
        const auto& deps = state_->deps();
        if (deps.spawn) deps.spawn("web chat turn", std::move(run));
        else boost::asio::co_spawn(conn_executor_, run(), boost::asio::detached);
    }

    // The socket's messages one after another, from the one that found it idle to the last that
    // waited behind it. A socket that has gone starts nothing more.
    static boost::asio::awaitable<void> run_line(std::shared_ptr<ChatSocket> self, std::weak_ptr<net::WsConnection> weak, Work first) {
        std::optional<Work> work = std::move(first);
        while (work) {
            // A message that failed is logged and the line goes on: what waits behind it is still
            // answered.
            try {
                if (work->command) co_await self->answer_command(weak, std::move(*work));
                else co_await self->answer_turn(weak, std::move(*work));
            } catch (const std::exception& e) {
                log::error(WEBCHAT_TARGET, "WebChat message failed for {}: {}", self->connection_id_, e.what());
            }
            if (weak.expired()) self->line_.drop_waiting();
            work = self->line_.next();
        }
    }

    // A chat command that waited for the turn before it, answered as on_message answers one.
    boost::asio::awaitable<void> answer_command(std::weak_ptr<net::WsConnection> weak, Work work) {
        std::optional<std::string> answer;
        try {
            const auto& commands = *state_->deps().commands;
            answer = co_await chat::handle_command(chat::parse_command(work.text, safety_words(commands)), work.session,
                                                   work.agent.value_or(face_.id), commands, privileged_);
        } catch (const std::exception& e) {
            log::error(WEBCHAT_TARGET, "WebChat command failed for {}: {}", connection_id_, e.what());
        }
        auto conn = weak.lock();
        if (!conn) co_return;
        if (!answer) conn->send(write_chat_message(ChatError{"The command could not be carried out; please try again"}));
        else conn->send(write_chat_message(AssistantDone{std::move(*answer), 0}));
    }

    // One turn of the agent, ended on the page whatever happens: its answer, or a text saying
    // why there is none (a hold, an empty reply, a failure). A stopped turn says nothing of its
    // own: the stop's answer ended it. Runs beside the socket's reading, so it touches only what
    // is safe from another thread.
    boost::asio::awaitable<void> answer_turn(std::weak_ptr<net::WsConnection> weak, Work work) {
        const auto& deps = state_->deps();
        const auto& session = work.session;
        // A message that waited behind a turn gets none of its own once its user's access
        // changed: the socket is closing.
        if (revoked()) co_return;
        // Held beside the pipeline's own entry, so that a stop of the chat, from wherever it came,
        // is known here after the turn, whatever the route did with it.
        const auto& commands = deps.commands;
        auto watch = commands && commands->running_turns ? commands->running_turns->hold_chat(session) : nullptr;
        const auto stops_before = stops_answered_.load();
        std::optional<std::string> reply;
        try {
            reply = co_await deps.reply(std::move(work.text), session, connection_id_, progress_to(weak), std::move(work.agent),
                                        std::move(work.agents));
        } catch (const std::exception& e) {
            log::error(WEBCHAT_TARGET, "WebChat reply failed for {}: {}", connection_id_, e.what());
        }
        const bool stopped = watch && watch->stopped();
        watch.reset();
        auto conn = weak.lock();
        if (!conn) co_return;
        if (stopped) {
            // The stop was answered on this socket: that answer was the turn's end on the page.
            if (stops_answered_.load() != stops_before) co_return;
            AssistantDone done;
            done.halted = halted(session);
            conn->send(write_chat_message(done));
            co_return;
        }
        if (!reply) {
            conn->send(write_chat_message(ChatError{"The reply could not be produced; please try again"}));
            co_return;
        }
        if (blank(*reply)) {
            log::info(WEBCHAT_TARGET, "WebChat: reply is empty — the page is told why");
            conn->send(write_chat_message(silent_turn_end(session)));
            co_return;
        }
        const auto tokens = std::min<std::uint64_t>(stores::estimate_tokens(*reply), std::numeric_limits<std::uint32_t>::max());
        if (!conn->send(write_chat_message(AssistantDone{std::move(*reply), static_cast<std::uint32_t>(tokens)}))) conn->close();
    }

    // The socket's user was suspended, removed, changed in role or password since it opened.
    bool revoked() const { return access_ && access_->revoked(); }

    void end_revoked(net::WsConnection& conn) {
        log::info(WEBCHAT_TARGET, "WebChat connection ended, its user's access changed: {}", connection_id_);
        conn.send(write_chat_message(ChatError{"Your sign-in is no longer valid: sign in again."}));
        conn.close();
    }

    // A turn that gave no text: stopped (the page shows the halt; the stop said the rest), held by
    // the circuit breaker or the failsafe (the hold's cause), or simply empty.
    AssistantDone silent_turn_end(const std::string& session) const {
        AssistantDone out;
        if (halted(session)) {
            out.halted = true;
            return out;
        }
        const auto& commands = state_->deps().commands;
        if (commands && commands->breakers && commands->breakers->get_state(session) != security::BreakerState::Closed) {
            out.content = channel_reply::breaker_notice(*commands->breakers, session);
        } else if (commands && commands->failsafe && held_level(*commands->failsafe, session)) {
            out.content = std::string(HELD_TEXT);
        } else {
            out.content = std::string(EMPTY_REPLY_TEXT);
        }
        return out;
    }

    static bool held_level(security::FailsafeManager& failsafe, const std::string& session) {
        return std::max(failsafe.get_level(security::GLOBAL_SCOPE), failsafe.get_level(session)) >= security::FailsafeLevel::L3;
    }

    // Stopped: the session or every agent halted, until a resume.
    bool halted(const std::string& session) const {
        const auto& commands = state_->deps().commands;
        if (!commands || !commands->failsafe) return false;
        auto& failsafe = *commands->failsafe;
        return failsafe.get_level(session) == security::FailsafeLevel::L4 ||
               failsafe.get_level(security::GLOBAL_SCOPE) == security::FailsafeLevel::L4;
    }

    // Counted by the circuit breaker as it arrives, whether it starts a turn or waits behind one:
    // one the breaker lets in is answered when its turn comes, however many came meanwhile; one it
    // refuses is told so now. The first message unlike a repeated one ends its pause here too.
    std::optional<std::string> refused_on_arrival(const std::string& session, std::string_view text, std::string_view agent) const {
        const auto& commands = state_->deps().commands;
        if (!commands || !commands->breakers) return std::nullopt;
        if (commands->failsafe) channel_reply::end_repetition_escalation(*commands->breakers, *commands->failsafe, session, text);
        return channel_reply::breaker_gate(*commands->breakers, commands->failsafe.get(), commands->home, agent, session, text, true);
    }

    // More messages than a socket keeps waiting behind its turn.
    static ChatError busy_error() {
        return ChatError{"The agent is still answering your earlier messages: wait for them, or press Stop.", std::string("busy")};
    }

    // The page may pick an agent of the registry; a signed-in user who is not an administrator
    // only one they were given access to. An agent the registry lacks (removed while its chat was
    // open) is said so in a word the page acts on: no other agent takes its conversation.
    std::optional<ChatError> agent_refusal(const std::string& agent, const std::shared_ptr<const agent::AgentRegistry>& registry) const {
        if (!registry || registry->get(agent) == nullptr) return ChatError{fmt::format("Unknown agent: {}", agent), std::string("unknown_agent")};
        if (!privileged_ && (!user_ || !auth::require_agent_access(*user_, agent, auth::AccessLevel::Viewer)))
            return ChatError{fmt::format("You have no access to agent {}", agent)};
        return std::nullopt;
    }

    // Read at each message, so that an agent made, renamed or removed since the start is known.
    boost::asio::awaitable<std::shared_ptr<const agent::AgentRegistry>> agents() const {
        const auto& deps = state_->deps();
        if (deps.agents_now)
            if (auto now = co_await deps.agents_now()) co_return now;
        co_return deps.registry;
    }

    // Progress goes out as it happens and may be dropped under pressure; the answer may not.
    static model::ProgressCallback progress_to(std::weak_ptr<net::WsConnection> weak) {
        return std::make_shared<const std::function<void(model::ProgressEvent)>>(
            [weak = std::move(weak)](model::ProgressEvent event) {
                if (auto conn = weak.lock()) conn->send(write_chat_message(Progress{event.to_display()}), net::WsOverflow::Drop);
            });
    }

    // The socket's own session, or one handed to a socket of the same signed-in user; any other
    // id is refused rather than replaced, so nobody talks into a conversation they did not mean.
    // Every tab on one machine and every user behind one proxy share an address: it proves nothing.
    // A session handed out before the gateway's last start is known by its stored owner, as long
    // as the conversation itself is still stored.
    boost::asio::awaitable<std::optional<std::string>> choose_session(const std::optional<std::string>& requested) const {
        if (!requested || *requested == session_id_) co_return session_id_;
        if (!user_) co_return std::nullopt;
        if (state_->owned_by(*requested, user_->user_id)) co_return *requested;
        const auto& sessions = state_->deps().sessions;
        if (!sessions) co_return std::nullopt;
        auto owner = co_await core::on_blocking_pool([&] { return sessions->web_chat_owner(*requested); });
        if (!owner) {
            log::warn(WEBCHAT_TARGET, "WebChat could not read a session's owner: {}", owner.error().to_string());
            co_return std::nullopt;
        }
        if (!*owner || **owner != user_->user_id) co_return std::nullopt;
        state_->record_owner(*requested, user_->user_id);
        co_return *requested;
    }

    // Written once per session and socket, when the session is first spoken in.
    boost::asio::awaitable<void> remember_owner(const std::string& session) {
        const auto& sessions = state_->deps().sessions;
        if (!user_ || !sessions || !persisted_.insert(session).second) co_return;
        auto written = co_await core::on_blocking_pool([&] { return sessions->set_web_chat_owner(session, user_->user_id); });
        if (!written) log::warn(WEBCHAT_TARGET, "WebChat could not store a session's owner: {}", written.error().to_string());
    }

    void attach(const std::string& session, const std::shared_ptr<net::WsConnection>& conn) {
        state_->hub()->attach(session, conn);
        attached_.insert(session);
        self_ = conn;
    }
    void attach_existing(const std::string& session, net::WsConnection&) {
        if (attached_.contains(session)) return;
        if (auto conn = self_.lock()) attach(session, conn);
    }

    std::shared_ptr<WebChatState> state_;
    std::shared_ptr<WebChatState::Slot> slot_;
    std::string peer_ip_;
    std::string connection_id_;
    std::string session_id_;
    bool privileged_ = false;
    std::optional<auth::UserContext> user_;  // the signed-in user, when the socket has one
    std::shared_ptr<auth::AccessRegistry::Hold> access_;  // set in on_open, then only read
    std::shared_ptr<std::atomic<bool>> spoke_ = std::make_shared<std::atomic<bool>>(false);
    // The socket's turn and what waits behind it; the stops this socket answered, which end its
    // turn on the page.
    Line line_;
    std::atomic<std::uint64_t> stops_answered_{0};
    boost::asio::any_io_executor conn_executor_;  // where a turn runs without the gateway's spawn
    AgentFace face_;
    std::set<std::string> attached_;
    std::set<std::string> persisted_;
    std::weak_ptr<net::WsConnection> self_;
};

}  // namespace

std::shared_ptr<channels::WebChatFrameSink> WebChatHub::sink_for(std::string session_id) {
    return std::make_shared<HubSink>(weak_from_this(), std::move(session_id));
}

void WebChatHub::attach(const std::string& session_id, const std::shared_ptr<net::WsConnection>& conn) {
    std::lock_guard lock(mu_);
    auto& conns = sessions_[session_id];
    std::erase_if(conns, [](const auto& weak) { return weak.expired(); });
    conns.push_back(conn);
}

void WebChatHub::detach(const std::string& session_id, const net::WsConnection* conn) {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(session_id);
    if (it == sessions_.end()) return;
    std::erase_if(it->second, [conn](const auto& weak) {
        auto c = weak.lock();
        return !c || c.get() == conn;
    });
    if (it->second.empty()) sessions_.erase(it);
}

void WebChatHub::publish(const std::string& session_id, std::string frame) {
    std::vector<std::shared_ptr<net::WsConnection>> targets;
    {
        std::lock_guard lock(mu_);
        auto it = sessions_.find(session_id);
        if (it == sessions_.end()) return;
        for (const auto& weak : it->second)
            if (auto c = weak.lock()) targets.push_back(std::move(c));
    }
    for (auto& c : targets) c->send(frame, net::WsOverflow::Drop);
}

WebChatState::WebChatState(WebChatDeps deps, WebChatLimits limits, std::shared_ptr<WebChatHub> hub)
    : deps_(std::move(deps)), limits_(limits), hub_(hub ? std::move(hub) : std::make_shared<WebChatHub>()) {}

std::shared_ptr<WebChatState> WebChatState::create(WebChatDeps deps, WebChatLimits limits, std::shared_ptr<WebChatHub> hub) {
    return std::make_shared<WebChatState>(std::move(deps), limits, std::move(hub));
}

std::shared_ptr<WebChatState::Slot> WebChatState::take_slot(const std::string& client_key) {
    // Made before the lock: a refused place is dropped after it, and dropping one takes the lock.
    auto slot = std::make_shared<Slot>();
    slot->state = weak_from_this();
    slot->client_key = client_key;
    std::lock_guard lock(mu_);
    if (open_ >= limits_.max_connections) reclaim_locked(nullptr);
    if (open_ >= limits_.max_connections) {
        log::warn(WEBCHAT_TARGET, "WebChat global connection limit reached");
        return nullptr;
    }
    auto count = [&] {
        auto it = client_connections_.find(client_key);
        return it == client_connections_.end() ? std::size_t{0} : it->second;
    };
    if (count() >= limits_.max_per_client) reclaim_locked(&client_key);
    if (count() >= limits_.max_per_client) {
        log::warn(WEBCHAT_TARGET, "WebChat connection limit reached for {}", client_key);
        return nullptr;
    }
    ++client_connections_[client_key];
    ++open_;
    slot->held = true;
    slots_[client_key].push_back(slot.get());
    return slot;
}

bool WebChatState::full() const {
    std::lock_guard lock(mu_);
    return open_ >= limits_.max_connections;
}

void WebChatState::record_owner(const std::string& session_id, const std::string& user_id) {
    std::lock_guard lock(mu_);
    if (!owners_.insert_or_assign(session_id, user_id).second) return;
    owner_order_.push_back(session_id);
    if (owner_order_.size() <= MAX_OWNED_SESSIONS) return;
    owners_.erase(owner_order_.front());
    owner_order_.pop_front();
}

bool WebChatState::owned_by(const std::string& session_id, std::string_view user_id) const {
    std::lock_guard lock(mu_);
    auto it = owners_.find(session_id);
    return it != owners_.end() && it->second == user_id;
}

void WebChatState::release_locked(Slot& slot) {
    if (!slot.held) return;
    slot.held = false;
    if (open_ > 0) --open_;
    if (auto it = client_connections_.find(slot.client_key); it != client_connections_.end()) {
        if (it->second <= 1) client_connections_.erase(it);
        else --it->second;
    }
    if (auto it = slots_.find(slot.client_key); it != slots_.end()) {
        std::erase(it->second, &slot);
        if (it->second.empty()) slots_.erase(it);
    }
}

// A socket that ended or is closing answers nothing more: its place goes to whoever needs it,
// whether or not whatever keeps the socket's session (a turn still finishing) has let go yet.
void WebChatState::reclaim_locked(const std::string* client_key) {
    std::vector<Slot*> gone;
    auto look = [&gone](const std::vector<Slot*>& held) {
        for (auto* slot : held) {
            if (!slot->socket) continue;
            auto conn = slot->socket->lock();
            if (!conn || !conn->is_open()) gone.push_back(slot);
        }
    };
    if (client_key) {
        if (auto it = slots_.find(*client_key); it != slots_.end()) look(it->second);
    } else {
        for (const auto& [key, held] : slots_) look(held);
    }
    for (auto* slot : gone) {
        log::info(WEBCHAT_TARGET, "WebChat place of a closed connection given back: {}", slot->client_key);
        release_locked(*slot);
    }
}

namespace {

// What an upgrade request brought, taken before anything is awaited.
struct Admitting {
    Credentials creds;
    std::string peer_ip;
    bool loopback = false;
    std::optional<auth::UserContext> user;  // from a verified token
};

net::WsAdmission admit(const std::shared_ptr<WebChatState>& self, Admitting in);

boost::asio::awaitable<net::WsAdmission> admit_current(std::shared_ptr<WebChatState> self, Admitting in, auth::Claims claims) {
    auto check = [users = self->deps().users, claims = std::move(claims)]() -> auth::AuthResult<void> {
        auto row = users->get_user(claims.sub);
        if (!row) return std::unexpected(std::string("authentication service unavailable"));
        if (!*row) return std::unexpected(std::string("user not found"));
        return auth::still_current(**row, claims);
    };
    if (auto current = co_await core::on_blocking_pool(std::move(check)); !current) {
        log::warn(WEBCHAT_TARGET, "WebChat connection rejected from {}: {}", in.peer_ip, current.error());
        co_return refused(401, "invalid access token");
    }
    co_return admit(self, std::move(in));
}

net::WsAdmission admit(const std::shared_ptr<WebChatState>& self, Admitting in) {
    const auto& creds = in.creds;
    // A token says who is speaking, wherever the socket comes from: behind a proxy or a
    // tunnel on this host every browser is a loopback peer. Only a socket without one is
    // judged by its address.
    bool privileged = in.loopback && !creds.token;
    const bool signed_in = in.user.has_value();
    std::optional<std::string> user_id;
    if (in.user) {
        user_id = in.user->user_id;
        if (auth::require_role(*in.user, auth::UserRole::Admin)) privileged = true;
    }
    if (!in.loopback && !signed_in) {
        log::warn(WEBCHAT_TARGET, "WebChat connection rejected from {}: not signed in", in.peer_ip);
        return refused(401, "sign in required");
    }
    // A signed-in user's sockets count against that user: behind one address there may be many.
    auto slot = self->take_slot(user_id ? fmt::format("webchat:user:{}", *user_id) : fmt::format("webchat:{}", in.peer_ip));
    net::WsAdmission admission;
    if (!slot) {
        // A browser learns nothing from a refused upgrade but that it failed: the socket is
        // taken only to say why, and closed.
        admission.session = std::make_shared<RefusedSocket>(refusal_text(self->full(), user_id.has_value(), self->limits().max_per_client));
        if (creds.offers_chat_protocol) admission.options.subprotocol = std::string(CHAT_SUBPROTOCOL);
        return admission;
    }
    admission.session = std::make_shared<ChatSocket>(self, std::move(slot), in.peer_ip, privileged, std::move(in.user));
    admission.options.ping_interval = self->limits().ping_interval;
    admission.options.pong_timeout = self->limits().pong_timeout;
    // A turn may take minutes; the browser's silence meanwhile is not a dead connection.
    admission.options.hold_pings_while_handling = true;
    if (creds.offers_chat_protocol) admission.options.subprotocol = std::string(CHAT_SUBPROTOCOL);
    return admission;
}

}  // namespace

net::WsHandler WebChatState::handler() {
    // The route owns the state: it lives as long as the router serving it.
    return [self = shared_from_this()](const net::HttpRequest& req,
                                       net::RequestContext& ctx) -> boost::asio::awaitable<net::WsAdmission> {
        if (auto origin = req.header("origin"); origin && !server::is_local_origin(*origin)) {
            log::warn(WEBCHAT_TARGET, "WebChat connection rejected: origin {} is not a local page", *origin);
            return ready(refused(403, "origin not allowed"));
        }
        Admitting in{credentials_of(req), ctx.peer_ip, ctx.loopback, std::nullopt};
        if (in.creds.token) {
            auto claims = self->deps_.jwt ? self->deps_.jwt->verify_access_token(*in.creds.token)
                                          : auth::AuthResult<auth::Claims>(std::unexpected(std::string("no token key")));
            auto user = claims ? auth::from_claims(*claims) : auth::AuthResult<auth::UserContext>(std::unexpected(claims.error()));
            if (!user) {
                log::warn(WEBCHAT_TARGET, "WebChat connection rejected from {}: invalid access token", in.peer_ip);
                return ready(refused(401, "invalid access token"));
            }
            in.user = std::move(*user);
            // The user as they are now: a token issued before a change of their role, status or
            // password admits nobody.
            if (self->deps_.users) return admit_current(self, std::move(in), std::move(*claims));
        }
        return ready(admit(self, std::move(in)));
    };
}

WebChatLimits read_webchat_limits(const core::tree::Node& config, WebChatLimits limits) {
    auto positive = [&](std::string_view key, std::int64_t most) -> std::optional<std::int64_t> {
        auto v = core::config_integer(config, "webchat", key);
        if (!v) return std::nullopt;
        if (*v < 1 || *v > most) {
            log::warn(WEBCHAT_TARGET, "[webchat] {} = {} is out of range (1-{}); the default applies", key, *v, most);
            return std::nullopt;
        }
        return v;
    };
    if (auto v = positive("max_connections", 1'000'000)) limits.max_connections = static_cast<std::size_t>(*v);
    if (auto v = positive("max_per_client", 1'000'000)) limits.max_per_client = static_cast<std::size_t>(*v);
    if (auto v = positive("idle_timeout_secs", 86'400)) limits.idle_timeout = std::chrono::seconds(*v);
    return limits;
}

WebChatChannel::WebChatChannel(WebChatChannelOptions options) : options_(std::move(options)) {
    status_.name = std::string(WEB_CHAT);
}

std::vector<bots::DeclaredRoute> WebChatChannel::routes() const {
    return {bots::DeclaredRoute{"GET", std::string(CHAT_PATH), true, {}}};
}

bots::ChannelStatus WebChatChannel::status() const {
    std::lock_guard lock(mu_);
    return status_;
}

boost::asio::awaitable<void> WebChatChannel::start(bots::ChannelContext& ctx, bots::RouteHandle& routes) {
    auto set = [this](bots::ChannelState state, std::string detail) {
        std::lock_guard lock(mu_);
        status_.state = state;
        status_.detail = std::move(detail);
    };
    if (!options_.reply && ctx.reply) {
        options_.reply = [context = ctx.reply](std::string text, std::string session_id, std::string user_id,
                                               model::ProgressCallback progress, std::optional<std::string> agent,
                                               std::shared_ptr<const agent::AgentRegistry> agents) {
            return channel_reply::build_reply_as(std::move(text), std::move(agent), std::move(session_id), std::move(user_id),
                                                 std::move(progress), context, std::move(agents));
        };
    }
    if (!options_.reply) {
        log::info(WEBCHAT_TARGET, "Web chat not started: this build has no reply pipeline for it");
        set(bots::ChannelState::Failed, "no reply pipeline");
        co_return;
    }
    WebChatDeps deps;
    deps.reply = options_.reply;
    deps.registry = ctx.registry;
    if (ctx.reply) {
        deps.confirmations = ctx.reply->confirmations;
        deps.agents_now = ctx.reply->agents_now;
    }
    deps.sessions = ctx.sessions;
    deps.users = ctx.users;
    deps.spawn = ctx.spawn;
    auto load = [home = ctx.home] { return auth::JwtConfig::load_or_generate(home); };
    if (auto jwt = co_await core::on_blocking_pool(std::move(load)))
        deps.jwt = std::make_shared<const auth::JwtConfig>(std::move(*jwt));
    else
        log::warn(WEBCHAT_TARGET, "Web chat accepts loopback connections only: {}", jwt.error());
    if (options_.commands) {
        deps.commands = options_.commands(ctx);
    } else {
        auto commands = std::make_shared<chat::CommandContext>();
        commands->home = ctx.home;
        commands->registry = ctx.registry;
        commands->sessions = ctx.sessions;
        commands->channel_status = [map = ctx.reply ? ctx.reply->channel_status : nullptr] {
            std::vector<chat::ChannelLink> out;
            if (!map) return out;
            std::shared_lock lock(map->mu);
            for (const auto& [name, status] : map->entries) out.push_back({name, status.connected});
            return out;
        };
        commands->voice_reply_chats = std::make_shared<chat::VoiceReplyChats>();
        commands->version = options_.version.empty() ? ctx.version : options_.version;
        if (const auto& reply = ctx.reply) {
            commands->running_turns = reply->running_turns;
            commands->failsafe = reply->failsafe;
            commands->breakers = reply->circuit_breakers;
            if (reply->killswitch) commands->safety_words = reply->killswitch->safety_words;
        }
        deps.commands = std::move(commands);
    }
    const auto limits = ctx.config ? read_webchat_limits(*ctx.config, options_.limits) : options_.limits;
    auto state = WebChatState::create(std::move(deps), limits, hub_);
    net::Router router;
    router.websocket(std::string(CHAT_PATH), state->handler());
    routes.fill(std::move(router));
    set(bots::ChannelState::Running, "");
    log::info(WEBCHAT_TARGET, "Web chat serving {}", CHAT_PATH);
}

}  // namespace vellomar::gateway::bots::webchat
