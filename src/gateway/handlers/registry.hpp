// The dashboard method table: every family's rows, looked up by exact name, and the dispatch the
// WebSocket session runs for each request (the extension first, then the row's gate and handler).
#pragma once

#include "gateway/handlers/method.hpp"
#include "gateway/server/app_state.hpp"
#include "gateway/server/protocol.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace vellomar::gateway::handlers {

// Every row of every family, sorted by name. Names are unique: a repeated one is a programming
// error caught by the tests.
std::span<const MethodDef* const> method_table();

// The tools.catalog entries (name, description), in the order the method answers them.
std::span<const std::pair<std::string_view, std::string_view>> catalog_entries();

// The row of exactly this name (byte for byte, case included), or null.
const MethodDef* find_method(std::string_view name);

// Why a gate refuses this caller ("permission denied", "missing agent_id parameter"), or nothing
// when it lets the request through.
std::optional<std::string> gate_refusal(const Gate& gate, const auth::UserContext& user, const nlohmann::json& params);

// Applies the row's gate and runs its handler with what the row receives; a handler that throws
// answers "Internal error: {}".
boost::asio::awaitable<server::WsFrame> run_method(const MethodDef& row, server::AppState& state, nlohmann::json params,
                                                   auth::UserContext user);

// The table's entry point for AppState::dispatch. Every outcome is a response frame with the
// empty id: the extension's own frame, "Unknown method: {}", a gate's refusal, or the handler's
// reply.
boost::asio::awaitable<server::MethodOutcome> dispatch(server::AppState& state, std::string method,
                                                        nlohmann::json params, auth::UserContext user);

// The entry point for AppState::dispatch_now: the reply `dispatch` would give, encoded with the
// request's id, for a known method whose handler is direct and whose success is not audited,
// while no extension is installed (it sees every name first); nothing otherwise.
std::optional<server::DirectReply> dispatch_now(server::AppState& state, const server::RequestHead& request,
                                                const auth::UserContext& user);

}  // namespace vellomar::gateway::handlers
