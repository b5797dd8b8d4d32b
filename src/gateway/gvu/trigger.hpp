// Starting soul evolution runs from outside a chat turn (a delegated turn, a long silence) and
// feeding their outcomes back; and the learning task's view of the loop and the mistake
// notebook, so the chat path, the dispatcher and the silence consumer share one loop.
#pragma once

#include "gateway/gvu/loop.hpp"
#include "gateway/gvu/mistake_notebook.hpp"
#include "gateway/learning/interfaces.hpp"
#include "gateway/model/call_options.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

namespace vellomar::gateway::gvu {

using learning_category = learning::ErrorCategory;

enum class GvuTriggerSource : std::uint8_t { ChannelReply = 0, SubagentDispatch = 1, ForcedReflection = 2 };
// "channel_reply", "subagent_dispatch", "forced_reflection".
std::string_view to_string(GvuTriggerSource source);

// Only `gvu_enabled = true` under `[evolution]` of the agent's own agent.toml enables a run;
// a missing or unreadable file, section or key, or a value that is not a boolean, does not.
bool agent_gvu_enabled(const std::filesystem::path& agent_dir);

std::string build_trigger_context(std::string_view agent_id, learning_category category, GvuTriggerSource source,
                                  double composite_error, const std::optional<std::string>& extra);

// The guarded background model call: Haiku only, no tools, no session; a call cannot outlive
// the run's wall-clock budget, its child is killed at that point.
GvuModelCall guarded_model_call(model::CallOptions options, std::chrono::milliseconds limit);

// What code outside the chat path needs to start runs: one per process.
struct GvuTriggerCtx {
    std::filesystem::path home_dir;
    std::shared_ptr<GvuLoop> loop;
    std::shared_ptr<MistakeNotebook> notebook;  // optional
    GvuModelCall call_llm;
    // The gateway's stop, handed to every run.
    std::stop_token stop;
};

// The run's outcome, or why none was started ("gvu_loop unavailable", "category {} does not
// warrant GVU", "agent.toml [evolution] gvu_enabled = false").
using MaybeGvu = std::variant<GvuOutcome, std::string>;

boost::asio::awaitable<MaybeGvu> maybe_run_gvu(const GvuTriggerCtx& ctx, learning::PredictionEngine* engine,
                                               std::string agent_id, std::filesystem::path agent_dir, learning_category category,
                                               double composite_error, GvuTriggerSource source, std::optional<std::string> extra);

// Logs the outcome and tells the metacognition whether the run helped; skips for an open
// observation window or a busy agent say nothing either way.
void record_outcome_to_metacognition(const GvuOutcome& outcome, std::string_view agent_id, learning_category category,
                                     learning::PredictionEngine* engine);

// The chat path's learning task drives the shared loop through these.
std::shared_ptr<learning::SoulEvolution> learning_soul_evolution(std::shared_ptr<GvuLoop> loop, std::string home_dir, std::stop_token stop = {});
std::shared_ptr<learning::MistakeLog> learning_mistake_log(std::shared_ptr<MistakeNotebook> notebook);

}  // namespace vellomar::gateway::gvu
