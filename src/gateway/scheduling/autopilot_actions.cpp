/*
 * Carries out the action of one fired rule. queue_actions returns the closure that the engine
 * calls with the rule's action JSON and the event's fields, and the closure picks a handler by
 * action.type. Delegating and running a skill both end in enqueue_prompt, which puts a message on
 * the queue, while a notification reads the bot token from the configuration and sends through the
 * HTTP client before it returns. A handler stops at its first problem and returns it as an error
 * text, which the engine writes to the rule's history.
 */
#include "gateway/scheduling/autopilot_actions.hpp"

#include "core/agent_id.hpp"
#include "core/utf8.hpp"
#include "core/uuid.hpp"
#include "gateway/channels/channel_kinds.hpp"
#include "gateway/channels/sender_factory.hpp"
#include "gateway/dispatch/channel_forward.hpp"
#include "net/http.hpp"
#include "security/config_crypto.hpp"
#include "stores/message_queue.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

namespace vellomar::gateway::scheduling {

namespace {

using nlohmann::json;
using ActionResult = std::expected<void, std::string>;

// A non-object action, a missing key and a value of another type all give nullopt, so the callers
// report one "required" error for the three. An empty string still counts as a value here; a
// caller that cannot use one has to check for it.
std::optional<std::string> action_text(const json& action, std::string_view key) {
    if (!action.is_object()) return std::nullopt;
    auto it = action.find(key);
    if (it == action.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Gives the path in JSON quotes with quotes and control characters escaped, so an odd file name
// stays on one line of the error text. The replace handler substitutes bytes that are not UTF-8;
// without it dump throws on them.
std::string quoted_path(const std::filesystem::path& p) { return json(p.string()).dump(-1, ' ', false, json::error_handler_t::replace); }

// Success means that the message was queued, not that the agent has acted on it. The timestamp
// comes from the queue's own clock, so it agrees with the time the queue itself works by.
ActionResult enqueue_prompt(stores::MessageQueue* queue, const std::string& target, std::string prompt) {
    if (!queue) return std::unexpected("message queue not available");
    stores::QueueMessage m;
    m.id = core::uuid_v4();
    m.sender = "autopilot";
    m.target = target;
    m.payload = std::move(prompt);
    m.origin_agent = "autopilot";
    m.sender_agent = "autopilot";
    m.created_at = stores::rfc3339_of(queue->now());
    if (auto done = queue->enqueue(m); !done) return std::unexpected(fmt::format("enqueue: {}", done.error()));
    return {};
}

// Only the prompt is a template. The target is used as written, so a placeholder in it is not
// filled from the event.
ActionResult delegate(stores::MessageQueue* queue, const json& action, const json& fields) {
    auto target = action_text(action, "target_agent");
    if (!target) return std::unexpected("delegate.target_agent required");
    auto prompt = action_text(action, "prompt");
    if (!prompt) return std::unexpected("delegate.prompt required");
    // The id becomes a queue target and, later, a directory under <home>/agents.
    if (!core::is_valid_agent_id(*target)) return std::unexpected(fmt::format("invalid target_agent: {}", *target));
    return enqueue_prompt(queue, *target, render_template(*prompt, fields));
}

// Placeholders inside the skill's text are not filled; the event's fields follow it as JSON
// instead. The agent id and the skill name are both checked before they become parts of a path.
ActionResult run_skill(const std::filesystem::path& home, stores::MessageQueue* queue, const json& action,
                       const json& fields) {
    auto target = action_text(action, "target_agent");
    if (!target) return std::unexpected("run_skill.target_agent required");
    auto skill = action_text(action, "skill_name");
    if (!skill) return std::unexpected("run_skill.skill_name required");
    if (!core::is_valid_agent_id(*target)) return std::unexpected(fmt::format("invalid target_agent: {}", *target));
    if (!is_safe_skill_name(*skill)) return std::unexpected(fmt::format("invalid skill_name: {}", *skill));
    const auto dir = home / "agents" / *target / "SKILLS";
    const auto path = dir / (*skill + ".md");
    std::error_code ec;
    // The name checks look only at the text of the path, while canonical also resolves symbolic
    // links and so shows where the file really is. It fails for a path that does not exist, which
    // is how a missing skill is reported.
    auto real_path = std::filesystem::canonical(path, ec);
    if (ec) return std::unexpected(fmt::format("canonicalize {}: {}", quoted_path(path), ec.message()));
    auto real_dir = std::filesystem::canonical(dir, ec);
    if (ec) return std::unexpected(fmt::format("canonicalize {}: {}", quoted_path(dir), ec.message()));
    // Both sides are canonical, so comparing them as text is enough. Against .../SKILLS, the file
    // .../SKILLS/a.md gives "a.md" and passes; a link that leads to .../notes/a.md gives
    // "../notes/a.md" and is refused for its first element.
    auto rel = real_path.lexically_relative(real_dir);
    if (rel.empty() || *rel.begin() == "..")
        return std::unexpected(fmt::format("skill path escapes SKILLS dir: {}", quoted_path(real_path)));
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    if (in) content << in.rdbuf();
    // An empty file passes this check: copying no bytes sets the fail bit on content, not on in,
    // and the prompt is then queued with an empty skill text.
    if (!in) return std::unexpected(fmt::format("read skill {}: cannot read the file", quoted_path(path)));
    auto text = content.str();
    if (!core::is_valid_utf8(text))
        return std::unexpected(fmt::format("read skill {}: stream did not contain valid UTF-8", quoted_path(path)));
    return enqueue_prompt(queue, *target,
                          fmt::format("Execute skill `{}`:\n\n{}\n\nEvent context:\n{}", *skill, text,
                                      fields.dump(-1, ' ', false, json::error_handler_t::replace)));
}

// The engine runs on a blocking-pool thread and waits for each action, so the one send is driven
// to its end on an io_context of its own.
ActionResult post_notify(const std::string& channel, const channels::ChannelSender& sender, std::string text) {
    boost::asio::io_context io;
    std::optional<channels::SendResult> answer;
    auto send = [&answer, &sender, text = std::move(text)]() mutable -> boost::asio::awaitable<void> {
        answer.emplace(co_await sender.send_text(std::move(text)));
    };
    // The lambda holds references to answer and sender, which is sound because run returns only
    // after the coroutine has ended. An exception thrown in the coroutine is discarded by
    // detached, leaves answer empty and is reported as "no answer".
    boost::asio::co_spawn(io, std::move(send), boost::asio::detached);
    io.run();
    if (!answer) return std::unexpected(fmt::format("{} send: no answer", channel));
    if (*answer) return {};
    const auto& error = answer->error();
    // A status is reported ahead of a transport error, and the plain message serves when neither
    // is set.
    if (error.status != 0) return std::unexpected(fmt::format("{} API {} {}", channel, error.status, net::reason_phrase(error.status)));
    if (!error.transport.empty()) return std::unexpected(fmt::format("{} send: {}", channel, error.transport));
    return std::unexpected(error.message);
}

// The order of the checks decides which error is seen: a known channel without a token is reported
// as not configured before its FOR_NOTIFY bit is looked at. As with delegate, only the text is a
// template; channel and chat_id are taken literally.
ActionResult notify(const std::filesystem::path& home, const net::HttpClient& client, const json& action, const json& fields) {
    auto channel = action_text(action, "channel");
    if (!channel) return std::unexpected("notify.channel required");
    auto chat_id = action_text(action, "chat_id");
    if (!chat_id) return std::unexpected("notify.chat_id required");
    auto text = action_text(action, "text");
    if (!text) return std::unexpected("notify.text required");
    const auto rendered = render_template(*text, fields);
    const auto* kind = channels::channel_kind(*channel);
    if (!kind || kind->plain_key.empty()) return std::unexpected(fmt::format("unsupported notify.channel: {}", *channel));
    auto token = security::read_encrypted_config_field(home, "channels", kind->plain_key);
    if (!token || token->empty()) return std::unexpected(fmt::format("channels.{} not configured", kind->plain_key));
    if (!(kind->offered_to & channels::FOR_NOTIFY)) return std::unexpected(fmt::format("unsupported channel: {}", *channel));
    // The id goes into the request's address or body as the service reads it: only a checked one
    // is sent, whichever the service.
    if (auto valid = dispatch::validate_channel_id(*channel, *chat_id); !valid) return std::unexpected(valid.error());
    channels::ChannelTarget target{*channel, *chat_id, std::move(*token), std::nullopt};
    target.markdown = false;
    const auto sender = channels::create_sender(target, client);
    return post_notify(*channel, *sender, rendered);
}

}  // namespace

// With no dot or slash allowed, a name cannot hold ".." or a subdirectory, and the ".md" that
// run_skill appends is its only extension. The explicit ranges keep the result independent of the
// locale.
bool is_safe_skill_name(std::string_view name) {
    if (name.empty() || name.size() > 128) return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return false;
    return true;
}

// The closure owns the home path, the client and a share in the queue, so the raw pointer it hands
// to the handlers stays valid for the whole call.
ActionExecutor queue_actions(std::filesystem::path home, std::shared_ptr<stores::MessageQueue> queue, net::HttpClient client) {
    return [home = std::move(home), queue = std::move(queue), client = std::move(client)](const std::string& rule_id, const std::string& rule_name,
                                                               const json& action, const json& fields) -> ActionResult {
        auto type = action_text(action, "type");
        // An empty type is reported as missing, not as unknown.
        if (!type || type->empty()) return std::unexpected(fmt::format("rule {}/{}: action.type required", rule_name, rule_id));
        if (*type == "delegate") return delegate(queue.get(), action, fields);
        if (*type == "run_skill") return run_skill(home, queue.get(), action, fields);
        if (*type == "notify") return notify(home, client, action, fields);
        return std::unexpected(fmt::format("rule {}/{}: unknown action.type {}", rule_name, rule_id, *type));
    };
}

}  // namespace vellomar::gateway::scheduling
