/*
 * Runs one self-improvement attempt on an agent's SOUL.md: a model drafts a proposal, a second
 * call judges it, the verifier decides, and an approved text is applied. A rejection becomes a
 * gradient that the next generation's prompt receives, until the generation or time budget is
 * spent. Model calls are awaited directly, while file and store work goes to the blocking pool.
 * The run's state lives in the coroutine frame and is captured by reference, so each pool job is
 * awaited before the frame moves on. Runs that end without a decision can be stored for a later
 * retry.
 */
#include "gateway/gvu/loop.hpp"

#include "core/async.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "gateway/gvu/judge.hpp"
#include "gateway/gvu/verifier.hpp"
#include "memory/wiki/wiki_store.hpp"

#include <fmt/core.h>

#include <fstream>
#include <sstream>

namespace vellomar::gateway::gvu {

// Holds the agent's one run permit for as long as the run's frame lives, so a run dropped by
// its caller mid-way still frees the agent.
class AgentRunSlot {
public:
    // Never waits: when the agent is already in the set, `insert` reports false and the caller has
    // to check `held()`. The mutex covers only the insertion, not the run, so different agents can
    // run side by side.
    AgentRunSlot(GvuLoop& loop, const std::string& agent) : loop_(loop), agent_(agent) {
        std::lock_guard lock(loop_.running_mu_);
        held_ = loop_.running_.insert(agent_).second;
    }
    // A copy would erase the agent a second time, possibly while a newer run holds the permit.
    AgentRunSlot(const AgentRunSlot&) = delete;
    AgentRunSlot& operator=(const AgentRunSlot&) = delete;
    ~AgentRunSlot() {
        // A slot that was refused must leave the set alone, or it would free the permit of the run
        // that does hold it.
        if (!held_) return;
        std::lock_guard lock(loop_.running_mu_);
        loop_.running_.erase(agent_);
    }
    bool held() const { return held_; }

private:
    // A reference, so the loop has to outlive every run started on it.
    GvuLoop& loop_;
    std::string agent_;
    bool held_ = false;
};

namespace {

constexpr std::string_view GVU_LOOP_TARGET = "vellomar_gateway::gvu::loop";
// How much of a failed judge call's error the run's record keeps.
constexpr std::size_t JUDGE_ERROR_CHARS = 300;

// An empty file gives an empty string, not an error: inserting nothing sets the fail bit on `ss`,
// and only `in.bad()` is tested afterwards.
std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(std::error_code(errno, std::generic_category()).message());
    std::stringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::unexpected(std::string("read error"));
    return ss.str();
}

// The agent always takes the first field, which leaves room for three more. The switch passes on
// at most four, so a further one would be dropped without notice.
void loop_log(log::Level level, std::string_view message, const std::string& agent, std::initializer_list<log::Field> more = {}) {
    if (!log::enabled(level, GVU_LOOP_TARGET)) return;
    std::vector<log::Field> fields{{"agent", agent}};
    fields.insert(fields.end(), more.begin(), more.end());
    switch (fields.size()) {
        case 1: log::emit(level, GVU_LOOP_TARGET, message, {fields[0]}); break;
        case 2: log::emit(level, GVU_LOOP_TARGET, message, {fields[0], fields[1]}); break;
        case 3: log::emit(level, GVU_LOOP_TARGET, message, {fields[0], fields[1], fields[2]}); break;
        default: log::emit(level, GVU_LOOP_TARGET, message, {fields[0], fields[1], fields[2], fields[3]}); break;
    }
}

// Cuts off fractions: 300.9 seconds becomes "300".
std::string whole_secs(std::chrono::nanoseconds d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

}  // namespace

// Members are initialised in the order the class declares them, not the order written here.
// `db_path_` and `key_` must therefore be declared before `updater_`, and `updater_` before
// `generator_`, which takes its store from it. Unset options mean a 24-hour observation, a
// 300-second time budget and 7 generations; the clock can be replaced, and the time budget follows
// it.
GvuLoop::GvuLoop(std::filesystem::path db_path, GvuLoopOptions options)
    : db_path_(std::move(db_path)),
      key_(options.encryption_key),
      updater_(VersionStore::with_crypto(db_path_, key_), options.observation_hours.value_or(24.0)),
      generator_(std::make_shared<const VersionStore>(updater_.store())),
      timeout_(options.timeout.value_or(std::chrono::seconds(300))),
      max_generations_(options.max_generations.value_or(7)),
      clock_(options.clock ? std::move(options.clock) : [] { return std::chrono::steady_clock::now(); }) {}

// `args` is taken by value so that the coroutine frame owns it; `agent` and the lambdas below
// refer into it across every suspension.
boost::asio::awaitable<GvuOutcome> GvuLoop::run_with_context_and_retry(GvuRunArgs args) {
    const auto& agent = args.agent_id;
    // Taken before the observation check. Otherwise two runs for one agent could both find nothing
    // under observation and both go on to apply a change.
    AgentRunSlot slot(*this, agent);
    if (!slot.held()) co_return GvuSkipped{std::string(GVU_ALREADY_RUNNING)};

    // Every run of this loop shares the updater's connection (and its tables, made once).
    const auto& store = updater_.store();
    // A version still being observed ends the run before any model call is spent.
    if (auto observing = co_await core::on_blocking_pool([&] { return store.get_observing_version(agent); }))
        co_return GvuSkipped{fmt::format("Active observation period until {}", core::to_rfc3339(observing->observation_end))};

    // Read once: every generation is prompted, judged and verified against this same text, so an
    // edit made during the run is not seen by those steps.
    auto soul_read = co_await core::on_blocking_pool([&] { return read_text_file(args.agent_dir / "SOUL.md"); });
    if (!soul_read) {
        auto reason = fmt::format("Cannot read SOUL.md: {}", soul_read.error());
        loop_log(log::Level::Warn, reason, agent);
        co_return GvuSkipped{std::move(reason)};
    }
    const std::string current_soul = std::move(*soul_read);

    auto proposal = EvolutionProposal::create(agent, 0, args.trigger_context);
    std::vector<TextGradient> gradients;
    std::optional<TextGradient> last_gradient;
    // The caller's figure replaces the configured one. With 0 the loop body never runs and control
    // goes straight to the deferral or abandonment at the end.
    const std::uint32_t budget = args.adaptive_max_generations.value_or(max_generations_);
    const auto start = clock_();
    std::uint32_t generations_completed = 0;
    const auto elapsed = [&] { return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_() - start); };
    const auto experiment = [&](std::uint32_t used, std::string_view outcome, std::string description) {
        store.record_experiment(ExperimentLogEntry::create(agent, used, budget, elapsed(), std::string(outcome), std::move(description)));
    };
    // A run's closing rows share one durable commit. Should the transaction not begin (the file
    // busy past the timeout) or not commit, each row is written on its own instead.
    const auto write_together = [&](const std::function<void()>& rows) {
        // `rows` may run twice, once inside a transaction that then fails to commit and once more
        // on its own. It must therefore leave its captures intact, which is why `gradients` is
        // moved out only after the write has finished.
        if (auto batched = store.in_transaction(rows); !batched) {
            loop_log(log::Level::Warn, fmt::format("Run rows not written together: {}", batched.error()), agent);
            rows();
        }
    };

    // The gateway is stopping: the run keeps its gradients for the deferred retry, and a model
    // call the stop cut short is never read as an answer (a judge that did not answer must not
    // let a change through on its way out).
    const auto defer_for_stop = [&] {
        loop_log(log::Level::Info, "GVU loop stopped by the gateway's shutdown — deferred with its gradients", agent,
                 {{"generations_completed", std::to_string(generations_completed)}});
        write_together([&] {
            experiment(generations_completed, "interrupted",
                       fmt::format("Stopped by shutdown after {}/{} generations", generations_completed, budget));
            // The retry count is stored unchanged, so a shutdown uses up none of the agent's
            // retries: a run stopped at count 1 comes back at count 1.
            if (auto stored = store.store_deferred(agent, gradients, DEFERRED_RETRY_HOURS, args.retry_count); !stored)
                loop_log(log::Level::Warn, fmt::format("Failed to store deferred GVU: {} — deferral lost", stored.error()), agent);
        });
    };

    for (std::uint32_t g = 1; g <= budget; ++g) {
        // Tested only between generations; a generation under way is not interrupted. With a
        // budget of 300 seconds, one that starts at 299 runs to its end and may still be applied.
        // This test precedes the stop check, so a run that is both late and stopped ends as timed
        // out.
        if (const auto spent = elapsed(); spent >= timeout_) {
            loop_log(log::Level::Warn, "GVU loop timed out — wall-clock budget exceeded", agent,
                     {{"elapsed_secs", whole_secs(spent)},
                      {"budget_secs", whole_secs(timeout_)},
                      {"generations_completed", std::to_string(generations_completed)}});
            co_await core::on_blocking_pool([&] {
                write_together([&] {
                    experiment(generations_completed, "timed_out",
                               fmt::format("Wall-clock timeout after {}/{} generations", generations_completed, budget));
                    // Counts 0 and 1 are stored as 1 and 2. At 2 nothing is stored, and the
                    // gradients survive only in the returned result.
                    if (args.retry_count < 2)
                        if (auto stored = store.store_deferred(agent, gradients, DEFERRED_RETRY_HOURS, args.retry_count + 1); !stored)
                            loop_log(log::Level::Warn, fmt::format("Failed to store deferred GVU after timeout: {}", stored.error()), agent);
                });
            });
            co_return GvuTimedOut{std::move(gradients), spent, generations_completed};
        }
        // Catches a stop that arrived between generations, including one that made the generator
        // call fail just before, since that path continues to here.
        if (args.stop.stop_requested()) {
            co_await core::on_blocking_pool(defer_for_stop);
            co_return GvuDeferred{std::move(gradients), DEFERRED_RETRY_HOURS, args.retry_count};
        }
        loop_log(log::Level::Info, fmt::format("GVU loop generation {}", g), agent, {{"generation", std::to_string(g)}});

        GeneratorInput input;
        input.agent_id = agent;
        input.current_soul = current_soul;
        input.trigger_context = args.trigger_context;
        // A copy, because the list keeps growing: generation 3 is given the critiques of both
        // earlier generations if both were rejected by the verifier.
        input.previous_gradients = gradients;
        input.mistakes = args.mistakes;
        input.must_always = args.must_always;
        input.must_not = args.must_not;
        input.generation = g;
        const auto prompt = co_await core::on_blocking_pool([&] {
            // The index is optional; if it cannot be read, `wiki_index` stays as it was and the
            // prompt is built anyway.
            if (auto index = read_text_file(args.agent_dir / "wiki" / "_index.md")) input.wiki_index = std::move(*index);
            return generator_.generate(input, proposal);
        });

        auto reply = co_await args.call_llm(prompt, args.home_dir);
        if (!reply) {
            // A call the gateway's stop cut short is no failure to tell the user about.
            loop_log(args.stop.stop_requested() ? log::Level::Debug : log::Level::Warn, fmt::format("Generator LLM call failed: {}", reply.error()),
                     agent);
            // A failed call still costs a generation but adds no gradient. If all 7 calls of a run
            // fail, the loop ends with an empty gradient list.
            generations_completed = g;
            continue;
        }
        const auto output = Generator::parse_response(*reply);
        // Has to come before the judge's prompt, which is built from the proposal's content and
        // rationale.
        Generator::apply_output(proposal, output);

        auto judged = co_await args.call_llm(
            build_judge_prompt(proposal.content, proposal.rationale, current_soul, args.must_not, args.must_always), args.home_dir);
        // Tested before `judged` is looked at, so even a complete reply is discarded once a stop
        // is requested. The counter has not moved yet: a stop during generation 3 is recorded with
        // 2 completed.
        if (args.stop.stop_requested()) {
            co_await core::on_blocking_pool(defer_for_stop);
            co_return GvuDeferred{std::move(gradients), DEFERRED_RETRY_HOURS, args.retry_count};
        }
        generations_completed = g;
        if (!judged) {
            // No verdict is no approval: the judge is the check that catches what the other layers
            // cannot, and it fails exactly when the service is overloaded or the accounts cool
            // down. The run is kept for a later judged pass, with what it has learnt, and the next
            // generation is not tried on a judge that is most likely still away.
            loop_log(log::Level::Warn, fmt::format("Judge LLM call failed: {} — proposal rejected: judge unavailable", judged.error()),
                     agent, {{"generation", std::to_string(g)}});
            co_await core::on_blocking_pool([&] {
                write_together([&] {
                    experiment(g, "judge_unavailable", fmt::format("Proposal of generation {} rejected: judge unavailable ({})", g,
                                                                   core::utf8::first_chars(judged.error(), JUDGE_ERROR_CHARS)));
                    // The count is not raised, so a judge that is away brings the agent no closer
                    // to being abandoned.
                    if (auto stored = store.store_deferred(agent, gradients, DEFERRED_RETRY_HOURS, args.retry_count); !stored)
                        loop_log(log::Level::Warn, fmt::format("Failed to store deferred GVU: {} — deferral lost", stored.error()), agent);
                });
            });
            co_return GvuDeferred{std::move(gradients), DEFERRED_RETRY_HOURS, args.retry_count};
        }
        // Always holds a value here, since a failed judge call has already returned above.
        const std::optional<JudgeResult> verdict = parse_judge_response(*judged);

        // All or nothing: one failed validation drops the whole list, but the SOUL.md proposal
        // itself goes on to the verifier. What is accepted here is written only after SOUL.md has
        // been applied.
        std::vector<memory::wiki::WikiProposal> accepted_wiki;
        if (!output.wiki_proposals.empty()) {
            if (auto checked = verify_wiki_proposals(output.wiki_proposals); checked) accepted_wiki = output.wiki_proposals;
            else
                loop_log(log::Level::Warn, "Wiki proposals stripped due to validation failure", agent,
                         {{"generation", std::to_string(g)}, {"critique", checked.error().critique}});
        }

        auto result = co_await core::on_blocking_pool([&] {
            return verify_all_with_mistakes(proposal, current_soul, args.must_not, args.must_always, store, verdict, args.mistakes);
        });

        if (auto* rejected = std::get_if<VerificationRejected>(&result)) {
            const auto& gradient = rejected->gradient;
            loop_log(log::Level::Info, fmt::format("Proposal rejected: {}", gradient.critique), agent,
                     {{"generation", std::to_string(g)}, {"layer", gradient.source_layer}});
            // The next generation's input copies this list, which is how the critique reaches the
            // next prompt.
            gradients.push_back(gradient);
            proposal.status = ProposalRejected{gradient};
            last_gradient = gradient;
            continue;
        }

        const auto& passed = std::get<VerificationPassed>(result);
        loop_log(log::Level::Info, "Proposal approved", agent,
                 {{"generation", std::to_string(g)},
                  {"confidence", fmt::format("{:.2f}", passed.judge_score)},
                  {"advisories", std::to_string(passed.advisories.size())}});
        proposal.status = ProposalApproved{};
        // A failure here ends the run instead of trying another generation, and nothing is
        // deferred; the error text is both recorded and returned.
        auto applied = co_await core::on_blocking_pool([&] { return updater_.apply(proposal, args.agent_dir, args.pre_metrics); });
        if (!applied) {
            loop_log(log::Level::Warn, fmt::format("Failed to apply proposal: {}", applied.error()), agent);
            co_await core::on_blocking_pool([&] { experiment(g, "skipped", fmt::format("Apply failed: {}", applied.error())); });
            co_return GvuSkipped{applied.error()};
        }
        // SOUL.md has already changed at this point, so trouble with the wiki is only logged, and
        // the experiment is recorded as applied either way.
        co_await core::on_blocking_pool([&] {
            if (!accepted_wiki.empty()) {
                const memory::wiki::WikiStore wiki(args.agent_dir / "wiki");
                if (auto made = wiki.ensure_scaffold(); !made) {
                    loop_log(log::Level::Warn, fmt::format("Failed to create wiki scaffold: {}", made.error().to_string()), agent);
                } else {
                    const auto n = wiki.apply_proposals(accepted_wiki);
                    loop_log(log::Level::Info, "Wiki proposals applied alongside SOUL.md update", agent,
                             {{"applied", std::to_string(n)}, {"total", std::to_string(accepted_wiki.size())}});
                }
            }
            experiment(g, "applied", fmt::format("Approved at generation {} (confidence: {:.2f})", g, passed.judge_score));
        });
        proposal.status = ProposalApplied{};
        co_return GvuApplied{std::move(*applied)};
    }

    // Reached when no generation was applied within the budget. Runs at counts 0 and 1 are
    // deferred as 1 and 2, and a run at 2 is given up, so an agent whose budget runs out each time
    // gets three runs in all.
    if (args.retry_count >= 2) {
        loop_log(log::Level::Warn, "GVU loop permanently abandoned after all deferred retries", agent,
                 {{"generations", std::to_string(budget)}, {"total_retries", std::to_string(args.retry_count)}});
        co_await core::on_blocking_pool([&] {
            experiment(budget, "abandoned", fmt::format("Permanently abandoned after {} deferred retries", args.retry_count));
        });
        // The fallback text serves runs in which the verifier rejected nothing, for example
        // because every generator call failed.
        co_return GvuAbandoned{last_gradient.value_or(TextGradient::blocking(
            "GVU", "loop", "All attempts exhausted after deferred retries", "Consider manual SOUL.md review"))};
    }
    const auto next_retry = args.retry_count + 1;
    loop_log(log::Level::Info, "GVU loop deferred — will retry in 24h with accumulated gradients", agent,
             {{"generations", std::to_string(budget)}, {"retry_count", std::to_string(next_retry)}});
    co_await core::on_blocking_pool([&] {
        // The deferral and its experiment row are written as a pair, so that normally neither is
        // stored without the other.
        write_together([&] {
            if (auto stored = store.store_deferred(agent, gradients, DEFERRED_RETRY_HOURS, next_retry); !stored)
                loop_log(log::Level::Warn, fmt::format("Failed to store deferred GVU: {} — deferral lost", stored.error()), agent);
            experiment(budget, "deferred", fmt::format("All {} generations rejected — deferred retry #{}", budget, next_retry));
        });
    });
    // Moving the gradients is fine only now that the awaited write above has finished with them.
    co_return GvuDeferred{std::move(gradients), DEFERRED_RETRY_HOURS, next_retry};
}

}  // namespace vellomar::gateway::gvu
