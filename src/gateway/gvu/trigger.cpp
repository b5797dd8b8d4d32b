/*
 * Decides whether a soul evolution run may start, runs it through the shared loop and turns the
 * result into a log line and feedback for the prediction engine. maybe_run_gvu checks its
 * conditions, gathers contract, context and past mistakes into one GvuRunArgs, awaits the loop and
 * hands the outcome to record_outcome_to_metacognition. The two bridge classes serve the learning
 * interfaces instead: they convert arguments on the way in and outcomes or errors on the way out,
 * and do not report to the engine themselves.
 */
#include "gateway/gvu/trigger.hpp"

#include "agent/contract.hpp"
#include "core/async.hpp"
#include "core/log.hpp"
#include "core/toml.hpp"
#include "gateway/model/cli_call.hpp"

#include <fmt/core.h>

#include <fstream>
#include <sstream>

namespace vellomar::gateway::gvu {


namespace {

constexpr std::string_view GVU_TRIGGER_TARGET = "vellomar_gateway::gvu::trigger";

// Returns a pointer into the parsed tree, so the document must outlive it. Null means an absent
// key or a node that is not a table; with a repeated key the first entry wins.
const core::tree::Node* table_entry(const core::tree::Node& table, std::string_view key) {
    if (table.kind != core::tree::Node::Kind::Table) return nullptr;
    for (const auto& e : table.entries)
        if (e.key == key) return &e.value;
    return nullptr;
}

learning::GvuOutcome to_learning(const GvuOutcome& outcome) {
    return std::visit(
        [](const auto& o) -> learning::GvuOutcome {
            using T = std::decay_t<decltype(o)>;
            // The learning side gets a reduced outcome, for instance only the critique of an
            // abandoned run's last gradient. The final branch takes whatever alternative remains,
            // so a new kind of GvuOutcome needs its own branch above it. Elapsed time is cut to
            // whole seconds: 90.9 becomes 90.
            if constexpr (std::is_same_v<T, GvuApplied>) return learning::GvuApplied{o.version.version_id};
            else if constexpr (std::is_same_v<T, GvuAbandoned>) return learning::GvuAbandoned{o.last_gradient.critique};
            else if constexpr (std::is_same_v<T, GvuSkipped>) return learning::GvuSkipped{o.reason};
            else if constexpr (std::is_same_v<T, GvuDeferred>) return learning::GvuDeferred{o.retry_count, o.retry_after_hours};
            else
                return learning::GvuTimedOut{
                    static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(o.elapsed).count()),
                    o.generations_completed};
        },
        outcome);
}

class LearningLoopBridge final : public learning::SoulEvolution {
public:
    LearningLoopBridge(std::shared_ptr<gvu::GvuLoop> loop, std::string home, std::stop_token stop)
        : loop_(std::move(loop)), home_(std::move(home)), stop_(std::move(stop)) {}

    // What the run needs from input is copied into args before the co_await, so input is not read
    // again once the loop has started.
    boost::asio::awaitable<learning::GvuOutcome> run_with_context_and_retry(const learning::GvuRunInput& input) override {
        GvuRunArgs args;
        args.agent_id = input.agent_id;
        args.agent_dir = input.agent_dir;
        args.trigger_context = input.trigger_context;
        args.must_not = input.must_not;
        args.must_always = input.must_always;
        args.home_dir = home_;
        args.adaptive_max_generations = input.metacognition.adaptive_max_generations;
        args.mistakes = input.past_mistakes;
        // The loop passes a prompt and a home directory, but the learning side's callable takes
        // the prompt alone, so the second argument is dropped. The callable is captured by copy,
        // so it does not depend on input.
        args.call_llm = [call = input.call_model](std::string prompt, std::string) { return call(std::move(prompt)); };
        args.stop = stop_;
        const auto outcome = co_await loop_->run_with_context(std::move(args));
        co_return to_learning(outcome);
    }

private:
    std::shared_ptr<gvu::GvuLoop> loop_;
    std::string home_;
    std::stop_token stop_;
};

class LearningNotebookBridge final : public learning::MistakeLog {
public:
    explicit LearningNotebookBridge(std::shared_ptr<gvu::MistakeNotebook> notebook) : notebook_(std::move(notebook)) {}

    Result<void> record(const learning::MistakeEntry& entry) override {
        // The notebook's own error is rewrapped as a gateway error, the type this interface
        // returns.
        if (auto r = notebook_->record(entry); !r) return core::fail(Error::gateway(r.error()));
        return {};
    }
    Result<void> record_hallucination(std::string_view agent_id, std::string_view session_id, std::string_view claim,
                                      std::string_view tool, std::string_view excerpt) override {
        if (auto r = notebook_->record_hallucination(agent_id, session_id, claim, tool, excerpt); !r)
            return core::fail(Error::gateway(r.error()));
        return {};
    }
    Result<std::vector<learning::MistakeEntry>> query_by_agent(std::string_view agent_id, std::size_t limit) override {
        return notebook_->query_by_agent(agent_id, static_cast<std::uint32_t>(limit));
    }

private:
    std::shared_ptr<gvu::MistakeNotebook> notebook_;
};

}  // namespace

std::string_view to_string(GvuTriggerSource source) {
    switch (source) {
        case GvuTriggerSource::ChannelReply: return "channel_reply";
        case GvuTriggerSource::SubagentDispatch: return "subagent_dispatch";
        case GvuTriggerSource::ForcedReflection: return "forced_reflection";
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer; without
    // it such a value would run off the end of the function.
    return "channel_reply";
}

bool agent_gvu_enabled(const std::filesystem::path& agent_dir) {
    std::ifstream in(agent_dir / "agent.toml", std::ios::binary);
    if (!in) return false;
    std::stringstream ss;
    ss << in.rdbuf();
    const auto doc = core::toml::parse(ss.str());
    if (!doc) return false;
    const auto* evolution = table_entry(*doc, "evolution");
    if (!evolution) return false;
    const auto* enabled = table_entry(*evolution, "gvu_enabled");
    return enabled && enabled->kind == core::tree::Node::Kind::Boolean && enabled->boolean;
}

std::string build_trigger_context(std::string_view agent_id, learning_category category, GvuTriggerSource source,
                                  double composite_error, const std::optional<std::string>& extra) {
    // An error of 0.73456 is printed as 0.735. Extra text follows after one blank line, and an
    // empty extra adds nothing, the same as none at all.
    auto out = fmt::format("[gvu_trigger] agent={} source={} category={} composite_error={:.3f}", agent_id, to_string(source),
                           learning::to_string(category), composite_error);
    if (extra && !extra->empty()) out += "\n\n" + *extra;
    return out;
}

GvuModelCall guarded_model_call(model::CallOptions options, std::chrono::milliseconds limit) {
    // The tighter limit wins: a hard timeout of 120 seconds under a limit of 60 gives each call
    // 60. The closure keeps its own copy of the adjusted options.
    options.hard_timeout = std::min(options.hard_timeout, limit);
    return [options](std::string prompt, std::string home) {
        return model::text_only(model::call_claude_cli_public(std::move(prompt), std::string(model::LIGHTWEIGHT_MODEL), std::string(),
                                                              std::filesystem::path(home), options));
    };
}

void record_outcome_to_metacognition(const GvuOutcome& outcome, std::string_view agent_id, learning_category category,
                                     learning::PredictionEngine* engine) {
    const std::string agent(agent_id);
    // Three states: true for a run that helped, false for one that did not, unset when the run
    // says nothing about the category. Deferred and timed-out runs leave it unset, so they are
    // logged but do not reach the engine.
    std::optional<bool> effective;
    if (const auto* applied = std::get_if<GvuApplied>(&outcome)) {
        log::emit(log::Level::Info, GVU_TRIGGER_TARGET, "GVU applied SOUL.md change",
                  {{"agent", agent}, {"version", applied->version.version_id}});
        effective = true;
    } else if (const auto* abandoned = std::get_if<GvuAbandoned>(&outcome)) {
        log::emit(log::Level::Warn, GVU_TRIGGER_TARGET, "GVU abandoned all attempts",
                  {{"agent", agent}, {"critique", abandoned->last_gradient.critique}});
        effective = false;
    } else if (const auto* skipped = std::get_if<GvuSkipped>(&outcome)) {
        log::emit(log::Level::Info, GVU_TRIGGER_TARGET, "GVU skipped", {{"agent", agent}, {"reason", skipped->reason}});
        const auto& r = skipped->reason;
        // The match is on the wording of the reason: "already running" leaves effective unset,
        // while a reason with neither phrase counts as a failed run. Rewording those reasons where
        // they are produced would change what the engine learns.
        if (r.find("observation") == std::string::npos && r.find("already running") == std::string::npos) effective = false;
    } else if (const auto* deferred = std::get_if<GvuDeferred>(&outcome)) {
        log::emit(log::Level::Info, GVU_TRIGGER_TARGET, "GVU deferred — will retry with accumulated gradients",
                  {{"agent", agent},
                   {"retry_count", std::to_string(deferred->retry_count)},
                   {"retry_after_hours", fmt::format("{}", deferred->retry_after_hours)}});
    } else if (const auto* timed_out = std::get_if<GvuTimedOut>(&outcome)) {
        log::emit(log::Level::Warn, GVU_TRIGGER_TARGET, "GVU timed out — wall-clock budget exceeded",
                  {{"agent", agent},
                   {"elapsed_secs", std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timed_out->elapsed).count())},
                   {"generations_completed", std::to_string(timed_out->generations_completed)}});
    }
    if (effective && engine) engine->record_outcome(category, *effective);
}

// ctx and engine are not copied and are used after suspension points, so both must outlive the
// awaited coroutine; the id, path and extra text are taken by value and live in its frame.
boost::asio::awaitable<MaybeGvu> maybe_run_gvu(const GvuTriggerCtx& ctx, learning::PredictionEngine* engine, std::string agent_id,
                                               std::filesystem::path agent_dir, learning_category category,
                                               double composite_error, GvuTriggerSource source, std::optional<std::string> extra) {
    if (!ctx.loop) co_return std::string("gvu_loop unavailable");
    if (category == learning_category::Negligible || category == learning_category::Moderate)
        co_return fmt::format("category {} does not warrant GVU", learning::to_string(category));
    // File reads go to the blocking pool so they do not hold up the executor's thread. Capturing
    // by reference works because this coroutine stays suspended, with its frame intact, until the
    // job has returned.
    const bool enabled = co_await core::on_blocking_pool([&] { return agent_gvu_enabled(agent_dir); });
    if (!enabled) co_return std::string("agent.toml [evolution] gvu_enabled = false");
    const auto contract = co_await core::on_blocking_pool([&] { return agent::load_contract(agent_dir); });
    GvuRunArgs args;
    args.agent_id = agent_id;
    args.agent_dir = agent_dir;
    args.trigger_context = build_trigger_context(agent_id, category, source, composite_error, extra);
    args.must_not = contract.boundaries.must_not;
    args.must_always = contract.boundaries.must_always;
    args.call_llm = ctx.call_llm;
    args.home_dir = ctx.home_dir.string();
    args.stop = ctx.stop;
    log::emit(log::Level::Info, GVU_TRIGGER_TARGET, "GVU trigger fired",
              {{"agent", agent_id},
               {"error", fmt::format("{:.3f}", composite_error)},
               {"category", std::string(learning::to_string(category))},
               {"source", std::string(to_string(source))}});
    // Asks for five past mistakes at most; without a notebook the run starts with the default of
    // GvuRunArgs.
    if (ctx.notebook) args.mistakes = co_await core::on_blocking_pool([&] { return ctx.notebook->query_by_agent(agent_id, 5); });
    if (engine) args.adaptive_max_generations = engine->metacognition().adaptive_max_generations;
    auto outcome = co_await ctx.loop->run_with_context(std::move(args));
    // The outcome is recorded here, so a caller that recorded it again would count the run twice
    // in the engine.
    record_outcome_to_metacognition(outcome, agent_id, category, engine);
    co_return outcome;
}

std::shared_ptr<learning::SoulEvolution> learning_soul_evolution(std::shared_ptr<GvuLoop> loop, std::string home_dir, std::stop_token stop) {
    return std::make_shared<LearningLoopBridge>(std::move(loop), std::move(home_dir), std::move(stop));
}

std::shared_ptr<learning::MistakeLog> learning_mistake_log(std::shared_ptr<MistakeNotebook> notebook) {
    return std::make_shared<LearningNotebookBridge>(std::move(notebook));
}

}  // namespace vellomar::gateway::gvu
