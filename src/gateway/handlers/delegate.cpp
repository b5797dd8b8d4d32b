// agents.delegate: a prompt handed to one agent from the dashboard, queued on the message bus's
// file for its dispatcher, or answered on the spot by one model call with the agent's persona;
// agents.delegate_answer: the queued prompt's answer once the agent has given it.
// The prompt is the caller's text: it is never logged.
#include "agent/account_rotator.hpp"
#include "core/async.hpp"
#include "core/bus_file.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "gateway/model/sdk.hpp"
#include "gateway/handlers/accounts_deps.hpp"
#include "gateway/handlers/bot_edits.hpp"
#include "gateway/handlers/delegate_deps.hpp"
#include "gateway/handlers/method.hpp"

#include <nlohmann/json.hpp>

namespace vellomar::gateway::handlers {

namespace delegate {

using nlohmann::json;

constexpr std::string_view DELEGATE_TARGET = "vellomar_gateway::handlers::delegate";
inline constexpr std::size_t MAX_PROMPT_BYTES = 100'000;
constexpr std::string_view DEFAULT_SYSTEM_PROMPT = "You are a helpful AI agent.";

std::string text_of(const json& p, std::string_view key) {
    auto it = p.find(key);
    return it != p.end() && it->is_string() ? it->get<std::string>() : std::string();
}

struct AccountKey {
    std::string account_id;
    std::string key;
};

// The key of an available API-key account of the Accounts page, as a turn would be handed it,
// with the account's id; none leaves the installation's key (ANTHROPIC_API_KEY, `[api]`) to the
// SDK route. Blocking.
std::optional<AccountKey> account_key(const AccountsDeps& accounts, const std::filesystem::path& home) {
    auto rotator = accounts.rotator_for(home);
    std::vector<std::string> passed;
    // A peek: reading a key is no turn, so the next chat turn still gets the account it would have.
    while (auto account = rotator->peek(passed)) {
        // An OAuth login answers only through `claude`, which this form does not run.
        if (account->auth_method == agent::AuthMethod::ApiKey)
            if (auto key = account->env.find("ANTHROPIC_API_KEY"); key != account->env.end() && !key->second.empty())
                return AccountKey{account->account_id, key->second};
        passed.push_back(account->account_id);
    }
    return std::nullopt;
}

boost::asio::awaitable<Reply> delegate(MethodCall& call) {
    const auto& params = call.params.json();
    const auto agent_id = text_of(params, "agent_id");
    std::string prompt = text_of(params, "prompt");
    const auto wait = params.find("wait_for_response");
    const bool wait_for_response = wait != params.end() && wait->is_boolean() && wait->get<bool>();
    if (prompt.size() > MAX_PROMPT_BYTES)
        co_return Reply::error(fmt::format("Prompt too long: {} chars (max {})", prompt.size(), MAX_PROMPT_BYTES));
    log::emit(log::Level::Info, DELEGATE_TARGET, "agents.delegate requested (dashboard)",
              {{"agent_id", agent_id}, {"user", call.user ? call.user->user_id : std::string()}});
    std::shared_ptr<const agent::AgentRegistry> snap;
    const auto* a = co_await handlers::find_agent(call.app, agent_id, snap);
    if (!a) co_return Reply::error(fmt::format("Agent not found: {}", agent_id));
    const auto message_id = core::uuid_v4();

    if (wait_for_response) {
        std::string system = a->soul ? *a->soul : std::string(DEFAULT_SYSTEM_PROMPT);
        model::SdkOptions options;
        const auto& how = call.records.get<DelegateDeps>();
        options.api_base = how.api_base;
        options.python = how.python;
        options.time_limit = how.time_limit;
        auto account = co_await core::on_blocking_pool([&accounts = call.records.get<AccountsDeps>(), &home = call.home] { return account_key(accounts, home); });
        std::optional<std::string> key;
        std::string account_id;
        if (account) {
            account_id = std::move(account->account_id);
            key = std::move(account->key);
        }
        auto answer = co_await model::call_python_sdk_v2(std::move(prompt), a->config.model.preferred, std::move(system),
                                                                 call.home, std::move(key), options);
        // Paid for like any turn, an empty answer too: booked once under the account peeked.
        const model::Booking booking{.agent_id = agent_id, .model = a->config.model.preferred, .booked_as = std::string(model::SDK_ROUTE)};
        co_await model::book_attempt(how.ledger, booking, answer, account_id);
        if (!answer) {
            // The run was cut at the limit: say so rather than how the child was ended.
            const auto why = answer.error().outcome == model::CallOutcome::TimedOut
                                 ? fmt::format("no answer within {} s",
                                               std::chrono::duration_cast<std::chrono::seconds>(options.time_limit).count())
                                 : answer.error().text;
            co_return Reply::error(fmt::format("Delegate execution failed: {}", why));
        }
        co_return Reply::ok(json{{"message_id", message_id},
                                 {"response", std::move(answer->text)},
                                 {"status", "completed"},
                                 {"success", true},
                                 {"target_agent", agent_id}});
    }

    const auto line = json{{"agent_id", agent_id},
                           {"delegation_depth", 0},
                           {"message_id", message_id},
                           {"origin_agent", "dashboard"},
                           {"payload", std::move(prompt)},
                           {"sender_agent", "dashboard"},
                           {"timestamp", core::to_rfc3339(core::now_utc())},
                           {"type", "agent_message"}}
                          .dump(-1, ' ', false, json::error_handler_t::replace);
    auto append = [path = core::bus_file::path_under(call.home), &line]() -> std::optional<std::string> {
        auto done = core::bus_file::append(path, line);
        if (done) return std::nullopt;
        if (done.error().kind == core::bus_file::AppendError::Kind::TooLarge)
            return fmt::format("{} holds {} bytes, over its limit of {}", path.string(), done.error().size, core::bus_file::MAX_BYTES);
        return done.error().message;
    };
    if (auto failed = co_await core::on_blocking_pool(std::move(append)))
        co_return Reply::error(fmt::format("Failed to queue delegation: {}", *failed));
    co_return Reply::ok(json{{"message_id", message_id}, {"status", "queued"}, {"success", true}, {"target_agent", agent_id}});
}

// The answer to a prompt queued from here, once the agent's turn has put it on the bus: the
// dispatcher writes it as an agent_response line in reply to the queued message, and retires it
// after a day. Only an answer of the named agent to a prompt from the dashboard is given.
Reply delegate_answer(MethodCall& call) {
    const auto& params = call.params.json();
    const auto agent_id = text_of(params, "agent_id");
    const auto message_id = text_of(params, "message_id");
    if (message_id.empty()) return Reply::error("message_id is required");
    auto text = core::read_file(core::bus_file::path_under(call.home), core::bus_file::MAX_BYTES + 1);
    if (!text) return Reply::ok(json{{"message_id", message_id}, {"status", "pending"}});
    std::string_view rest = *text;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        const auto line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.find(message_id) == std::string_view::npos) continue;
        const auto v = json::parse(line, nullptr, false);
        if (!v.is_object() || text_of(v, "type") != "agent_response" || text_of(v, "in_reply_to") != message_id) continue;
        if (text_of(v, "sender_agent") != agent_id || text_of(v, "origin_agent") != "dashboard") continue;
        return Reply::ok(json{{"message_id", message_id},
                              {"status", "answered"},
                              {"response", text_of(v, "payload")},
                              {"answered_at", text_of(v, "timestamp")}});
    }
    return Reply::ok(json{{"message_id", message_id}, {"status", "pending"}});
}

constexpr MethodDef ROWS[] = {
    {"agents.delegate", Gate::agent(auth::AccessLevel::Operator), Receives::Both, async(delegate)},
    {"agents.delegate_answer", Gate::agent(auth::AccessLevel::Operator), Receives::Both, blocking(delegate_answer)},
};

}  // namespace delegate

std::span<const MethodDef> delegate_methods() { return rows_of<delegate::ROWS>(); }

}  // namespace vellomar::gateway::handlers
