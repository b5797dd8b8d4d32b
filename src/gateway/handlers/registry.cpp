/*
 * Collects the method rows of all families into one sorted table and runs dashboard requests
 * against it. A request takes one of two paths: dispatch_now answers direct handlers without a
 * coroutine, and returns nothing when it cannot, so that the caller takes the full path through
 * dispatch and run_method. Both find the row by name, check its gate, build the MethodCall and
 * turn the Reply into a frame. The gate must run before call_for, which moves the params away. The
 * table and its index are built once, on first use, and only read afterwards.
 */
#include "gateway/handlers/registry.hpp"

#include "core/async.hpp"
#include "core/log.hpp"
#include "core/milestone.hpp"

#include "auth/db.hpp"
#include "gateway/server/app_state.hpp"
#include "gateway/server/extension.hpp"
#include "gateway/server/protocol.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <exception>
#include <unordered_map>
#include <vector>

namespace vellomar::gateway::handlers {

// The method families. A family file defines `<name>_methods()`; its X(<name>) here is the one
// line that adds it to the table.
#define VELLOMAR_METHOD_FAMILIES(X) X(logs) X(connect) X(catalog) X(agents) X(users) \
    X(memory) X(wiki) X(wiki_trust) X(shared_wiki) X(accounts) X(models) X(channels) X(mcp) X(mcp_oauth) X(heartbeat) \
    X(channel_edits) X(agent_update) X(delegate) \
    X(skills) X(skill_vet) X(cron) X(cron_output) X(tasks) X(autopilot) \
    X(system) X(security) X(audit) X(analytics) X(evolution) X(redaction) X(odoo) X(partner)

// Declares each family's function in this namespace, outside the unnamed one, so it links to the
// definition in the family's own file. A listed family without a definition fails at link time.
#define VELLOMAR_DECLARE_FAMILY(name) std::span<const MethodDef> name##_methods();
VELLOMAR_METHOD_FAMILIES(VELLOMAR_DECLARE_FAMILY)
#undef VELLOMAR_DECLARE_FAMILY

namespace {

constexpr std::string_view REGISTRY_TARGET = "vellomar_gateway::handlers";

// What the audit calls an edit: the method's name, unless that says something it does not do
// (the doctor's run only checks and suggests; it repairs nothing).
std::string audit_action(std::string_view method) {
    return std::string(method == "system.doctor_repair" ? std::string_view("doctor.run") : method);
}

// What an edit acted on, as its parameters name it; never a value (a token or key may be one).
std::optional<std::string> edit_target(const nlohmann::json& params) {
    // The key order decides, not the order in the request: {"company": "X", "name": "Acme"} gives
    // "name=Acme". A key whose value is not a string is passed over and the next one tried.
    if (!params.is_object()) return std::nullopt;
    for (const char* key : {"agent_id", "name", "channel", "channel_type", "platform", "account_id", "id", "provider", "key", "scope"})
        if (auto it = params.find(key); it != params.end() && it->is_string()) return fmt::format("{}={}", key, it->get<std::string>());
    return std::nullopt;
}

// Stores pointers, so the rows must live as long as the program. The sort is stable: if two
// families define the same name, the one listed first stays first, and find_method keeps that one.
std::vector<const MethodDef*> build_table() {
    std::vector<const MethodDef*> rows;
#define VELLOMAR_ADD_FAMILY(name) \
    for (const auto& row : name##_methods()) rows.push_back(&row);
    VELLOMAR_METHOD_FAMILIES(VELLOMAR_ADD_FAMILY)
#undef VELLOMAR_ADD_FAMILY
    std::stable_sort(rows.begin(), rows.end(), [](const MethodDef* a, const MethodDef* b) { return a->name < b->name; });
    return rows;
}

// Accepts null because dispatch also calls it for a name that only the extension knows.
server::LogStream log_stream_of(const MethodDef* row) {
    if (!row) return server::LogStream::Unchanged;
    switch (row->on_connection) {
        case OnConnection::LogStreamOn: return server::LogStream::On;
        case OnConnection::LogStreamOff: return server::LogStream::Off;
        case OnConnection::Nothing: break;
    }
    return server::LogStream::Unchanged;
}

server::WsFrame to_frame(Reply reply) {
    // Ready-made text is tested first so it can be sent without building a JSON tree. The response
    // id stays empty here; dispatch_now fills it in its own `framed`.
    if (reply.payload_text() && !reply.has_tree()) return server::WsFrame::ok_response_text("", std::move(*reply.payload_text()));
    if (reply.is_ok()) return server::WsFrame::ok_response("", std::move(reply.payload()));
    return server::WsFrame::error_response("", reply.error_text());
}

boost::asio::awaitable<Reply> run(const MethodDef& row, MethodCall& call) {
    switch (row.handler.run) {
        case Handler::Run::Direct: co_return row.handler.sync(call);
        case Handler::Run::Async: co_return co_await row.handler.async(call);
        case Handler::Run::BlockingOnBoard:
            // Waits as a coroutine before taking a pool thread, so requests arriving while the
            // board opens do not occupy the pool. The fallthrough then runs the handler like any
            // blocking one.
            if (call.app.board_opening) co_await core::wait_for(*call.app.board_opening);
            [[fallthrough]];
        case Handler::Run::Blocking: {
            // Captures by reference, so `row` and `call` must outlive the work. run_method keeps
            // the call in its own frame across the await.
            auto work = [&row, &call] { return row.handler.sync(call); };
            co_return co_await core::on_blocking_pool(std::move(work));
        }
    }
    co_return Reply::error(internal_error("no handler"));
}

}  // namespace

// An empty result means the caller may go on; a text is the refusal to send back. The agent gate
// reads the agent from the params, so these must still be intact.
std::optional<std::string> gate_refusal(const Gate& gate, const auth::UserContext& user, const nlohmann::json& params) {
    switch (gate.kind) {
        case Gate::Kind::None: return std::nullopt;
        case Gate::Kind::Role:
            if (auto ok = auth::require_role(user, gate.role); !ok) return ok.error();
            return std::nullopt;
        case Gate::Kind::Agent:
            if (auto ok = auth::extract_and_check_agent(user, params, gate.level); !ok) return ok.error();
            return std::nullopt;
    }
    // Reached only by a kind that no case handles, which is refused rather than let through.
    return std::string(PERMISSION_DENIED);
}

std::span<const MethodDef* const> method_table() {
    // A function-local static is initialised once even under concurrent first calls, so no lock is
    // needed.
    static const std::vector<const MethodDef*> table = build_table();
    return table;
}

const MethodDef* find_method(std::string_view name) {
    // Looked up on every dashboard request: a hash of the name, not a search through 300 rows.
    static const auto index = [] {
        std::unordered_map<std::string_view, const MethodDef*> rows;
        // The keys are views of the rows' own names, which outlive the index. try_emplace keeps
        // the first row of a name and ignores later ones.
        for (const MethodDef* row : method_table()) rows.try_emplace(row->name, row);
        return rows;
    }();
    auto it = index.find(name);
    return it != index.end() ? it->second : nullptr;
}

boost::asio::awaitable<server::MethodOutcome> dispatch(server::AppState& state, std::string method,
                                                        nlohmann::json params, auth::UserContext user) {
    // Looked up before the extension is asked, because log_stream_of needs the row on that path as
    // well. A null row is an error only once the extension has declined.
    const MethodDef* row = find_method(method);
    // The extension sees every name first, built-in ones included, and may answer any of them.
    if (state.extension) {
        auto answered = co_await state.extension->handle_method(method, params, user);
        if (answered) co_return server::MethodOutcome{std::move(*answered), log_stream_of(row)};
    }
    if (!row) co_return server::MethodOutcome{server::WsFrame::error_response("", unknown_method(method))};
    auto reply = co_await run_method(*row, state, std::move(params), std::move(user));
    co_return server::MethodOutcome{std::move(reply), log_stream_of(row)};
}

namespace {

// Moves from `params` when the row receives them, so whatever else reads them must do so first.
// The user is kept as a pointer, and the caller's object has to outlive the call.
MethodCall call_for(const MethodDef& row, server::AppState& state, nlohmann::json& params, const auth::UserContext& user) {
    const bool with_params = row.receives == Receives::Params || row.receives == Receives::Both;
    const bool with_user = row.receives == Receives::User || row.receives == Receives::Both;
    return MethodCall{state, row.name, with_params ? Params(std::move(params)) : Params(), with_user ? &user : nullptr,
                      state.families, state.home};
}

// A handler's fault answers this request only; the connection and the gateway go on.
Reply handler_fault(const MethodDef& row, const std::exception& e) {
    log::error(REGISTRY_TARGET, "Dashboard method {} failed: {}", row.name, e.what());
    return Reply::error(internal_error(e.what()));
}

}  // namespace

// An empty result is not a failure: it tells the caller to take the full path. It is returned only
// before the handler has run, so no handler runs twice for one request.
std::optional<server::DirectReply> dispatch_now(server::AppState& state, const server::RequestHead& request,
                                                const auth::UserContext& user) {
    // The extension has to be awaited, which this plain function cannot do.
    if (state.extension) return std::nullopt;
    const MethodDef* row = find_method(request.method);
    // An audited edit with a user database is left to run_method, since writing its record awaits
    // the blocking pool.
    if (!row || row->handler.run != Handler::Run::Direct || (row->handler.audited && state.user_db != nullptr))
        return std::nullopt;
    // Only what reads them parses the params.
    const bool reads_params = row->gate.kind == Gate::Kind::Agent || row->receives == Receives::Params || row->receives == Receives::Both;
    nlohmann::json params;
    // When nobody reads the params they are only checked for being valid JSON, without building a
    // tree, and empty text or "{}" skips even that. Broken params thus never pass unnoticed.
    if (reads_params) {
        auto parsed = server::parse_params(request.params);
        if (!parsed) return std::nullopt;
        params = std::move(*parsed);
    } else if (!request.params.empty() && request.params != "{}" && !nlohmann::json::accept(request.params.begin(), request.params.end())) {
        // A frame whose params do not read is refused as before, by the full reading.
        return std::nullopt;
    }
    // Puts the request's id into the response and notes its ok flag before encoding, for refusals
    // and tree replies alike.
    auto framed = [&](server::WsFrame frame) {
        bool ok = false;
        if (auto* res = frame.response()) {
            res->id = std::string(request.id);
            ok = res->ok;
        }
        return server::DirectReply{frame.encode(), log_stream_of(row), ok};
    };
    if (auto denied = gate_refusal(row->gate, user, params)) return framed(server::WsFrame::error_response("", std::move(*denied)));
    auto call = call_for(*row, state, params, user);
    std::optional<Reply> reply;
    try {
        reply.emplace(row->handler.sync(call));
    } catch (const std::exception& e) {
        reply.emplace(handler_fault(*row, e));
    }
    // Text replies are encoded straight around the payload, without going through a WsFrame.
    if (reply->payload_text() && !reply->has_tree())
        return server::DirectReply{server::encode_ok_reply(request.id, *reply->payload_text()), log_stream_of(row), true};
    return framed(to_frame(std::move(*reply)));
}

boost::asio::awaitable<server::WsFrame> run_method(const MethodDef& row, server::AppState& state, nlohmann::json params,
                                                   auth::UserContext user) {
    if (auto denied = gate_refusal(row.gate, user, params))
        co_return server::WsFrame::error_response("", std::move(*denied));
    const bool audit = row.handler.audited && state.user_db != nullptr;
    // Must be taken before call_for moves the params out; afterwards there would be nothing to
    // name.
    const auto target = audit ? edit_target(params) : std::nullopt;
    auto call = call_for(row, state, params, user);
    std::optional<Reply> reply;
    try {
        // A direct handler needs no coroutine frame of its own.
        if (row.handler.run == Handler::Run::Direct) reply.emplace(row.handler.sync(call));
        else if (row.handler.run == Handler::Run::Async) reply.emplace(co_await row.handler.async(call));
        else reply.emplace(co_await run(row, call));
    } catch (const std::exception& e) {
        reply.emplace(handler_fault(row, e));
    }
    // Only successful edits are recorded; refusals, error replies and faults are not.
    if (audit && reply->is_ok()) {
        // The values are copied into the closure because the work runs on another thread. If the
        // record cannot be written, a warning is logged and the caller still gets the success
        // reply, since the edit has already happened.
        auto record = [db = state.user_db, who = user.user_id, action = audit_action(row.name), target] {
            if (auto logged = db->log_action(who, action, target, std::nullopt, std::nullopt); !logged)
                log::warn(REGISTRY_TARGET, "Could not record the edit {} in the audit log: {}", action, logged.error());
        };
        // Awaited before the reply is returned, so the record has been attempted by the time the
        // dashboard sees the answer.
        co_await core::on_blocking_pool(std::move(record));
    }
    co_return to_frame(std::move(*reply));
}

}  // namespace vellomar::gateway::handlers
