// The steps of the gateway's start, each in the file of what it starts; start.cpp lists them in
// their order (gateway_steps). Each takes the gateway's context and returns success or the error
// that ends the start; a stop undoes what its step left running.
#pragma once

#include "core/error.hpp"
#include "gateway/assembly/context.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace vellomar::gateway::channel_reply {
struct AfterReplyInput;
}

namespace vellomar::gateway::assembly {

// The replies' learning pass, open once the prediction engine and the soul evolution loop have
// opened (after the ready flag); `pass` is none when they did not.
struct DeferredLearning {
    std::atomic<bool> open{false};
    std::function<boost::asio::awaitable<void>(std::shared_ptr<const channel_reply::AfterReplyInput>)> pass;
};

inline constexpr std::string_view START_TARGET = "vellomar_gateway::assembly";

using StepResult = boost::asio::awaitable<core::Result<void>>;
using StepStop = boost::asio::awaitable<void>;

inline core::Result<void> ok() { return {}; }
inline core::Result<void> fatal(std::string text) { return core::fail(core::Error::gateway(std::move(text))); }

// A service of the bundle as a step: started at its place, nothing to stop.
GatewayStep service_step(std::string name, std::shared_ptr<GatewayService> GatewayServices::*member);

// start.cpp: the loops spawned from here on are waited for (bounded) when the gateway stops.
StepResult start_background(GatewayContext& ctx);
StepStop stop_background(GatewayContext& ctx);

// server_step.cpp: the listening socket, the dashboard's log and event channels, serving.
StepResult bind_socket(GatewayContext& ctx);
StepStop close_socket(GatewayContext& ctx);
StepResult open_log_channel(GatewayContext& ctx);
StepResult open_event_channel(GatewayContext& ctx);
StepResult open_sign_in(GatewayContext& ctx);
StepResult mark_ready(GatewayContext& ctx);
StepResult serve(GatewayContext& ctx);

// stores_step.cpp: the stores the gateway cannot run without.
StepResult open_stores(GatewayContext& ctx);
StepStop await_store_openings(GatewayContext& ctx);
// Runs job on the start pool (core::start_pool) and resumes once it has run; what it throws is
// rethrown here. For the start's work after the sign-in flag, which requests come before.
StepStop run_as_start_work(std::move_only_function<void()> job);
// The directory entries the start made (a first run's files, the token key), synced together,
// and what the command held back until the gateway is ready (StartParams::once_ready).
StepResult sync_new_entries(GatewayContext& ctx);
StepResult open_users(GatewayContext& ctx);
StepResult print_banner(GatewayContext& ctx);
StepResult open_token_key(GatewayContext& ctx);
StepResult check_home(GatewayContext& ctx);
StepResult place_token_key(GatewayContext& ctx);
StepResult open_sessions(GatewayContext& ctx);
StepResult open_cron_store(GatewayContext& ctx);

// environment_step.cpp: a first run's files, the environment children inherit, the audit log.
StepResult run_first_run_setup(GatewayContext& ctx);
StepResult first_run_joined(GatewayContext& ctx);
StepResult set_up_environment(GatewayContext& ctx);
StepResult audit_self_test(GatewayContext& ctx);

// agents_step.cpp: the agent registry, each agent's file guard and its .mcp.json paths.
StepResult scan_agents(GatewayContext& ctx);
StepResult install_file_guards(GatewayContext& ctx);
StepResult fix_mcp_paths(GatewayContext& ctx);

// prediction_state.cpp
StepResult open_prediction(GatewayContext& ctx);

// reply_step.cpp
StepResult build_reply_context(GatewayContext& ctx);
StepResult open_reply_learning(GatewayContext& ctx);
// Stops the chats' running turns, and opens the learning pass empty when the start ended before
// the engines' step.
StepStop close_reply_context(GatewayContext& ctx);

// channel_control.cpp: a chat channel's step, the dashboard's control of the bots, the banner.
GatewayStep channel_step(std::string_view channel);
StepResult publish_channel_control(GatewayContext& ctx);
StepStop withdraw_channel_control(GatewayContext& ctx);
StepResult announce_bots(GatewayContext& ctx);

// loops.cpp
StepResult start_memory_decay(GatewayContext& ctx);

// services.cpp
StepResult start_dispatcher(GatewayContext& ctx);

// updater.cpp
StepResult start_update_checker(GatewayContext& ctx);

// pty_step.cpp: the PTY runtime and the managed worker that carries its pool.
StepResult start_pty_runtime(GatewayContext& ctx);
StepStop stop_pty_runtime(GatewayContext& ctx);

}  // namespace vellomar::gateway::assembly
