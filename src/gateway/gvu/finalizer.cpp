#include "gateway/gvu/finalizer.hpp"

#include "core/agent_id.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/sqlite.hpp"
#include "core/utf8.hpp"
#include "gateway/gvu/evolution_db.hpp"
#include "gateway/gvu/judgement.hpp"
#include "gateway/prediction/engine.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cmath>
#include <future>
#include <map>
#include <system_error>

namespace vellomar::gateway::gvu {

namespace {

constexpr std::string_view FINALIZER_TARGET = "vellomar_gateway::gvu::observation_finalizer";
// Threads restoring SOUL.md files at once during one sweep, the sweep's own included.
constexpr std::size_t ROLLBACK_WORKERS = 4;

std::chrono::seconds hours_to_seconds(double hours) { return std::chrono::seconds(static_cast<std::int64_t>(std::trunc(hours * 3600.0))); }

FinalizationDecision decision(const SoulVersion& v, Decision outcome, const VersionMetrics& post) {
    return {std::move(outcome), v.agent_id, v.version_id, v.pre_metrics, post};
}

Decision failed(std::string message) { return {Decision::Kind::Failed, std::move(message), 0.0}; }

}  // namespace

ObservationFinalizer::ObservationFinalizer(VersionStore store, std::filesystem::path prediction_db, std::filesystem::path feedback,
                                           std::filesystem::path agents_dir, Clock clock)
    : store_(std::move(store)),
      prediction_db_(std::move(prediction_db)),
      feedback_(std::move(feedback)),
      agents_dir_(std::move(agents_dir)),
      clock_(std::move(clock)) {}

ObservationFinalizer ObservationFinalizer::for_home(const std::filesystem::path& home, const std::optional<security::Key>& key,
                                                    Clock clock) {
    return ObservationFinalizer(VersionStore::with_crypto(home / EVOLUTION_DB_FILE, key), home / "prediction.db",
                                home / "feedback.jsonl", home / "agents", std::move(clock));
}

std::vector<SoulVersion> ObservationFinalizer::expired(std::optional<std::string_view> agent) const {
    auto all = store_.get_expired_observations_at(clock_());
    if (agent) std::erase_if(all, [&](const SoulVersion& v) { return v.agent_id != *agent; });
    return all;
}

FinalizationReport ObservationFinalizer::tick(std::optional<std::string_view> agent) const {
    const auto versions = expired(agent);
    FinalizationReport report;
    if (versions.empty()) {
        log::debug(FINALIZER_TARGET, "No expired observations");
        return report;
    }
    log::emit(log::Level::Info, FINALIZER_TARGET, "Sweeping expired SOUL observations", {{"count", std::to_string(versions.size())}});
    // The log and the prediction rows are the same for every version of the sweep: the file is
    // read and parsed once and the database opened once.
    const auto feedback = FeedbackSignals::read(feedback_);
    auto prediction = core::Db::open(prediction_db_);
    const auto opened = prediction ? std::expected<core::Db*, std::string>(&*prediction)
                                   : std::unexpected("open prediction.db: " + prediction.error().message);

    std::vector<std::optional<FinalizationDecision>> slots(versions.size());
    std::vector<std::pair<std::size_t, Judged>> settle, roll_back;
    for (std::size_t i = 0; i < versions.size(); ++i) {
        auto judged = judge(versions[i], &feedback, opened);
        if (!judged) slots[i] = std::move(judged.error());
        else if (judged->verdict.kind == Verdict::Kind::Rollback) roll_back.emplace_back(i, std::move(*judged));
        else settle.emplace_back(i, std::move(*judged));
    }

    // Confirmations and extensions touch no file: one commit makes all of them durable. Each is
    // still its own conditional update, so a version another sweep took is left alone.
    if (!settle.empty()) {
        auto committed = store_.in_transaction([&] {
            for (auto& [i, judged] : settle) slots[i] = settle_one(versions[i], judged);
        });
        if (!committed) {
            log::emit(log::Level::Warn, FINALIZER_TARGET,
                      fmt::format("Failed to commit the sweep's confirmations and extensions: {} — will retry next tick", committed.error()),
                      {{"count", std::to_string(settle.size())}});
            for (auto& [i, judged] : settle) slots[i] = decision(versions[i], failed("commit: " + committed.error()), judged.post);
        } else {
            for (auto& [i, judged] : settle)
                if (slots[i]) log_settled(*slots[i]);
        }
    }
    // A rollback restores SOUL.md and then marks the row, each version on its own. Those of
    // different agents touch different files and mostly wait on the disk, so a few run at once;
    // one agent's stay in the order the sweep found them.
    std::map<std::string_view, std::vector<std::size_t>> rollbacks_by_agent;
    for (std::size_t r = 0; r < roll_back.size(); ++r) rollbacks_by_agent[versions[roll_back[r].first].agent_id].push_back(r);
    std::vector<const std::vector<std::size_t>*> agent_groups;
    for (const auto& [name, group] : rollbacks_by_agent) agent_groups.push_back(&group);
    std::atomic<std::size_t> next_group{0};
    const auto roll_back_groups = [&] {
        for (std::size_t g; (g = next_group.fetch_add(1)) < agent_groups.size();)
            for (const auto r : *agent_groups[g]) slots[roll_back[r].first] = roll_back_one(versions[roll_back[r].first], roll_back[r].second);
    };
    std::vector<std::future<void>> helpers;
    for (std::size_t h = 1; h < std::min(agent_groups.size(), ROLLBACK_WORKERS); ++h) {
        try {
            helpers.push_back(std::async(std::launch::async, roll_back_groups));
        } catch (const std::system_error&) {
            break;
        }
    }
    roll_back_groups();
    for (auto& helper : helpers) helper.get();

    for (auto& slot : slots)
        if (slot) report.push_back(std::move(*slot));
    return report;
}

// Taking the version by moving its window past now, on the condition that it is still observing
// and still expired: of two sweeps (the gateway's and a command's) only one sees its update take
// effect, and a sweep that dies leaves the version to be taken again once the lease ran out.
std::optional<std::string> ObservationFinalizer::claim(const SoulVersion& v) const {
    // Other sweeps see the claim at once either way; only a crash could lose an unsynced one,
    // and after a crash nothing holds the version, so its commit need not wait for the disk. The
    // rollback's own row update syncs the log with the claim in it.
    const auto now = clock_();
    const auto lease = now + CLAIM_LEASE;
    auto taken = store_.move_expired_window(v.version_id, lease, now, VersionStore::Sync::Relaxed);
    if (!taken || !*taken) return std::nullopt;
    return core::to_rfc3339(lease);
}

// Puts the version's own window back unless an extension replaced the lease: a version that
// stays observing is retried by the next sweep, and a closed one keeps its true window.
void ObservationFinalizer::release(const SoulVersion& v, const std::string& lease) const {
    store_.restore_window(v.version_id, v.observation_end, lease);
}

std::expected<ObservationFinalizer::Judged, FinalizationDecision> ObservationFinalizer::judge(
    const SoulVersion& v, const FeedbackSignals* feedback, const std::expected<core::Db*, std::string>& prediction) const {
    // The id comes from a database row; it must not lead the restore outside the agents directory.
    if (!core::is_valid_agent_id(v.agent_id)) return std::unexpected(decision(v, failed("invalid agent id in version row"), {}));

    auto post = prediction ? post_metrics_from(**prediction, v.agent_id, v.applied_at, feedback)
                           : std::expected<VersionMetrics, std::string>(std::unexpected(prediction.error()));
    if (!post) {
        log::emit(log::Level::Warn, FINALIZER_TARGET,
                  fmt::format("Failed to compute post-metrics: {} — skipping (will retry next tick)", post.error()),
                  {{"agent", v.agent_id}, {"version", v.version_id}});
        return std::unexpected(decision(v, failed(post.error()), {}));
    }
    return Judged{judge_outcome_at(v, *post, clock_()), *post};
}

namespace {

std::nullopt_t taken_by_another(const SoulVersion& v) {
    log::emit(log::Level::Debug, FINALIZER_TARGET, "Observation taken by another sweep", {{"agent", v.agent_id}, {"version", v.version_id}});
    return std::nullopt;
}

}  // namespace

std::optional<FinalizationDecision> ObservationFinalizer::settle_one(const SoulVersion& v, const Judged& judged) const {
    if (judged.verdict.kind == Verdict::Kind::Extend) {
        auto done = extend_observation(v.version_id, judged.verdict.hours);
        if (!done) return decision(v, failed("extend_observation: " + done.error()), judged.post);
        if (!*done) return taken_by_another(v);
        return decision(v, {Decision::Kind::Extended, {}, judged.verdict.hours}, judged.post);
    }
    auto done = confirm_if_due(v, judged.post);
    if (!done) return decision(v, failed("execute_confirm: " + done.error()), judged.post);
    if (!*done) return taken_by_another(v);
    return decision(v, {Decision::Kind::Confirmed, {}, 0.0}, judged.post);
}

void ObservationFinalizer::log_settled(const FinalizationDecision& d) const {
    if (d.outcome.kind == Decision::Kind::Extended) {
        log::emit(log::Level::Info, FINALIZER_TARGET, "Observation extended (insufficient data)",
                  {{"agent", d.agent_id}, {"version", d.version_id}, {"extra_hours", fmt::format("{}", d.outcome.hours)}});
    } else if (d.outcome.kind == Decision::Kind::Confirmed) {
        log::emit(log::Level::Info, FINALIZER_TARGET, "SOUL.md version confirmed as permanent", {{"agent", d.agent_id}, {"version", d.version_id}});
        log::emit(log::Level::Info, FINALIZER_TARGET, "Observation confirmed",
                  {{"agent", d.agent_id},
                   {"version", d.version_id},
                   {"post_err", fmt::format("{:.3f}", d.post_metrics.avg_prediction_error)},
                   {"post_pos", fmt::format("{:.2f}", d.post_metrics.positive_feedback_ratio)}});
    }
}

std::optional<FinalizationDecision> ObservationFinalizer::roll_back_one(const SoulVersion& v, const Judged& judged) const {
    // Restoring SOUL.md takes several steps: the version is held for the whole of them.
    const auto lease = claim(v);
    if (!lease) return taken_by_another(v);
    std::expected<void, std::string> done;
    if (auto dir = core::checked_join(agents_dir_, v.agent_id); !dir)
        done = std::unexpected(std::string("agent directory: ") + std::string(core::to_string(dir.error())));
    else
        done = execute_rollback(store_, v, *dir);
    release(v, *lease);
    if (!done) return decision(v, failed("execute_rollback: " + done.error()), judged.post);
    log::emit(log::Level::Warn, FINALIZER_TARGET, "Observation rolled back",
              {{"agent", v.agent_id}, {"version", v.version_id}, {"reason", judged.verdict.reason}});
    return decision(v, {Decision::Kind::RolledBack, judged.verdict.reason, 0.0}, judged.post);
}

std::optional<FinalizationDecision> ObservationFinalizer::finalize_one(const SoulVersion& v, const FeedbackSignals* feedback) const {
    auto prediction = core::Db::open(prediction_db_);
    const auto opened = prediction ? std::expected<core::Db*, std::string>(&*prediction)
                                   : std::unexpected("open prediction.db: " + prediction.error().message);
    auto judged = judge(v, feedback, opened);
    if (!judged) return std::move(judged.error());
    if (judged->verdict.kind == Verdict::Kind::Rollback) return roll_back_one(v, *judged);
    auto settled = settle_one(v, *judged);
    if (settled) log_settled(*settled);
    return settled;
}

// The confirm and the extension are each one update that only takes effect while the version is
// still observing and still expired, so of two sweeps only one acts.
std::expected<bool, std::string> ObservationFinalizer::confirm_if_due(const SoulVersion& v, const VersionMetrics& post) const {
    return store_.confirm_if_expired(v.version_id, post, clock_());
}

std::expected<bool, std::string> ObservationFinalizer::extend_observation(std::string_view version_id, double hours) const {
    const auto now = clock_();
    return store_.move_expired_window(version_id, now + hours_to_seconds(hours), now);
}

std::expected<VersionMetrics, std::string> ObservationFinalizer::compute_post_metrics(std::string_view agent_id,
                                                                                      core::Timestamp since,
                                                                                      const FeedbackSignals* feedback) const {
    auto db = core::Db::open(prediction_db_);
    if (!db) return std::unexpected("open prediction.db: " + db.error().message);
    return post_metrics_from(*db, agent_id, since, feedback);
}

std::expected<VersionMetrics, std::string> ObservationFinalizer::post_metrics_from(core::Db& prediction, std::string_view agent_id,
                                                                                   core::Timestamp since,
                                                                                   const FeedbackSignals* feedback) const {
    auto tally = gateway::prediction::tally_turns_since(prediction, agent_id, since);
    if (!tally) return std::unexpected(tally.error());
    VersionMetrics m;
    m.conversations_count = static_cast<std::uint32_t>(std::clamp<std::int64_t>(tally->turns, 0, 0xFFFF'FFFFll));
    m.avg_prediction_error = tally->mean_error;
    const auto significant = tally->corrections;
    m.user_correction_rate = m.conversations_count > 0 ? static_cast<double>(significant) / m.conversations_count : 0.0;

    if (feedback) {
        m.positive_feedback_ratio = feedback->positive_ratio(agent_id, since);
    } else {
        m.positive_feedback_ratio = FeedbackSignals::read(feedback_).positive_ratio(agent_id, since);
    }
    return m;
}

FeedbackSignals FeedbackSignals::read(const std::filesystem::path& path) {
    FeedbackSignals out;
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return out;
    auto text = core::read_bytes(path, std::numeric_limits<std::size_t>::max());
    if (!text) return out;
    std::string_view rest = *text;
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        auto line = core::utf8::trim(rest.substr(0, nl));
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        if (line.empty()) continue;
        auto rec = nlohmann::json::parse(line, nullptr, false);
        if (rec.is_discarded() || !rec.is_object()) continue;
        auto ts = rec.find("timestamp");
        if (ts == rec.end() || !ts->is_string()) continue;
        auto when = core::parse_rfc3339(ts->get_ref<const std::string&>());
        if (!when) continue;
        // A record without a text agent id belongs to the agent whose id is empty.
        auto agent = rec.find("agent_id");
        std::string id = agent != rec.end() && agent->is_string() ? agent->get<std::string>() : std::string();
        auto sig = rec.find("signal_type");
        const bool positive = sig != rec.end() && sig->is_string() && sig->get_ref<const std::string&>() == "positive";
        out.by_agent[std::move(id)].emplace_back(*when, positive);
    }
    return out;
}

double FeedbackSignals::positive_ratio(std::string_view agent_id, core::Timestamp since) const {
    auto it = by_agent.find(agent_id);
    if (it == by_agent.end()) return 0.0;
    std::size_t counted = 0, positive = 0;
    for (const auto& [when, pos] : it->second) {
        if (when <= since) continue;
        ++counted;
        if (pos) ++positive;
    }
    return counted > 0 ? static_cast<double>(positive) / static_cast<double>(counted) : 0.0;
}

std::string format_decision(const FinalizationDecision& d) {
    std::string label;
    switch (d.outcome.kind) {
        case Decision::Kind::Confirmed: label = "CONFIRMED"; break;
        case Decision::Kind::RolledBack: label = fmt::format("ROLLED_BACK ({})", d.outcome.text); break;
        case Decision::Kind::Extended: label = fmt::format("EXTENDED (+{:.1f}h)", d.outcome.hours); break;
        case Decision::Kind::Failed: label = fmt::format("FAILED ({})", d.outcome.text); break;
    }
    return fmt::format("{}  agent={} version={}\n  pre_err={:.3f} → post_err={:.3f}\n  pre_pos={:.2f} → post_pos={:.2f}\n", label,
                       d.agent_id, d.version_id, d.pre_metrics.avg_prediction_error, d.post_metrics.avg_prediction_error,
                       d.pre_metrics.positive_feedback_ratio, d.post_metrics.positive_feedback_ratio);
}

}  // namespace vellomar::gateway::gvu
