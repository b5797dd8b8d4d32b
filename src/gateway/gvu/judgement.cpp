/*
 * Decides whether a changed SOUL.md has proved itself and carries out the decision.
 * `judge_outcome_at` only compares figures and returns a verdict, touching neither the store nor
 * the disk; a caller then passes the same version to `execute_confirm` or `execute_rollback`.
 * Confirming is a store update alone, while rolling back works on files first and on the store
 * last. That order keeps a version from being recorded as rolled back before its old text is in
 * place.
 */
#include "gateway/gvu/judgement.hpp"

#include "core/digest.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "gateway/gvu/updater.hpp"

#include <cmath>

namespace vellomar::gateway::gvu {

namespace {

constexpr std::string_view JUDGEMENT_TARGET = "vellomar_gateway::gvu::judgement";

}  // namespace

// With fewer than five conversations the measurements are ignored, however bad, and only the time
// since the change counts. With five or more, the first test that fails supplies the rollback
// reason and the later ones are not reached.
Verdict judge_outcome_at(const SoulVersion& version, const VersionMetrics& post, core::Timestamp now) {
    const auto& pre = version.pre_metrics;
    if (post.conversations_count >= MIN_CONVERSATIONS_TO_JUDGE) {
        const double ratio_change = post.positive_feedback_ratio - pre.positive_feedback_ratio;
        // A previous ratio of 0 gives nothing to fall from, so the test is skipped. The limit is
        // in absolute points: 0.80 to 0.76 is a change of -0.04, beyond -0.03, and is reported as
        // a drop of 4.0%, not as the relative 5%.
        if (pre.positive_feedback_ratio > 0.0 && ratio_change < -MAX_FEEDBACK_RATIO_DROP)
            return Verdict::rollback(fmt::format("Feedback ratio dropped {:.1f}% (from {:.2f} to {:.2f})", std::abs(ratio_change) * 100.0,
                                                 pre.positive_feedback_ratio, post.positive_feedback_ratio));
        const double error_change = post.avg_prediction_error - pre.avg_prediction_error;
        // Also absolute, and also skipped without an earlier value: 0.10 to 0.16 rolls back, 0.10
        // to 0.14 does not.
        if (pre.avg_prediction_error > 0.0 && error_change > MAX_PREDICTION_ERROR_RISE)
            return Verdict::rollback(fmt::format("Prediction error increased {:.1f}% (from {:.3f} to {:.3f})", error_change * 100.0,
                                                 pre.avg_prediction_error, post.avg_prediction_error));
        // No tolerance and no baseline condition here: going from 0 violations to 1 is enough.
        if (post.contract_violations > pre.contract_violations)
            return Verdict::rollback(
                fmt::format("Contract violations increased from {} to {}", pre.contract_violations, post.contract_violations));
        return Verdict::confirm();
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - version.applied_at).count();
    // At 71 hours with four conversations the window grows by 12 hours; from exactly 72 hours on,
    // the version is confirmed.
    if (elapsed < NO_TRAFFIC_CONFIRM_SECONDS) return Verdict::extend(EXTENSION_HOURS);
    log::emit(log::Level::Info, JUDGEMENT_TARGET, "Observation auto-confirmed: no-traffic timeout exceeded (#10)",
              {{"agent", version.agent_id},
               {"version", version.version_id},
               {"elapsed_hours", std::to_string(elapsed / 3600)},
               {"conversations", std::to_string(post.conversations_count)}});
    return Verdict::confirm();
}

std::expected<void, std::string> execute_confirm(const VersionStore& store, const SoulVersion& version, const VersionMetrics& post) {
    // A store failure goes back to the caller before the log line, so the log never reports a
    // confirmation that was not recorded.
    if (auto done = store.mark_confirmed(version.version_id, post); !done) return done;
    log::emit(log::Level::Info, JUDGEMENT_TARGET, "SOUL.md version confirmed as permanent",
              {{"agent", version.agent_id}, {"version", version.version_id}});
    return {};
}

std::expected<void, std::string> execute_rollback(const VersionStore& store, const SoulVersion& version,
                                                  const std::filesystem::path& agent_dir) {
    if (version.rollback_unreadable) {
        log::emit(log::Level::Warn, JUDGEMENT_TARGET, "Rollback refused: the stored SOUL.md text cannot be opened",
                  {{"agent", version.agent_id}, {"version", version.version_id}, {"reason", *version.rollback_unreadable}});
        return std::unexpected("rollback text cannot be opened: " + *version.rollback_unreadable);
    }
    // Held until the function returns, so that the comparison, the kept copy and the replacement
    // happen under one lock.
    auto lock = SoulLock::acquire(agent_dir);
    if (!lock) return std::unexpected("Failed to lock SOUL.md: " + lock.error());
    const auto target = agent_dir / "SOUL.md";

    // Whatever was written by hand during the window is kept beside the file, not discarded.
    auto current = core::read_bytes(target, core::AGENT_FILE_READ_LIMIT);
    // A missing SOUL.md is acceptable, as there is no edit to keep. Any other read error stops
    // here, because an edit could be overwritten unnoticed.
    if (!current && current.error().code != std::errc::no_such_file_or_directory)
        return std::unexpected("Failed to read SOUL.md: " + current.error().message());
    if (current && core::sha256_hex(*current) != version.soul_hash) {
        auto keep_path = agent_dir / "SOUL.md.pre_rollback";
        auto kept = write_sibling_temp(keep_path, "tmp", *current);
        if (!kept) return std::unexpected("Failed to keep SOUL.md.pre_rollback: " + kept.error());
        // The copy has to be in place before SOUL.md is replaced; failing to keep it ends the
        // rollback with SOUL.md still as it was.
        if (auto ec = replace_with(*kept, keep_path)) return std::unexpected("Failed to keep SOUL.md.pre_rollback: " + ec.message());
        log::emit(log::Level::Warn, JUDGEMENT_TARGET, "SOUL.md was edited during the observation window — kept as SOUL.md.pre_rollback",
                  {{"agent", version.agent_id}, {"version", version.version_id}});
    }

    // Despite its name, `rollback_diff` is written out as the complete file text, not applied as a
    // patch.
    auto temp = write_sibling_temp(target, "rollback_tmp", version.rollback_diff);
    if (!temp) return std::unexpected("Failed to write rollback tmp: " + temp.error());
    // Two results come back: a failed rename means the old text is not in place and ends the
    // rollback, whereas a failed hash update is only logged, since SOUL.md has already been
    // replaced.
    const auto installed = install_soul(*temp, target, version.agent_id, version.rollback_diff);
    if (installed.renamed) return std::unexpected("Failed to rename rollback: " + installed.renamed.message());
    if (!installed.accepted)
        log::emit(log::Level::Warn, JUDGEMENT_TARGET, fmt::format("Failed to update soul hash after rollback: {}", installed.accepted.error()),
                  {{"agent", version.agent_id}});

    if (auto marked = store.mark_rolled_back(version.version_id, "observation_failed"); !marked) return marked;
    log::emit(log::Level::Warn, JUDGEMENT_TARGET, "SOUL.md rolled back to previous version",
              {{"agent", version.agent_id}, {"version", version.version_id}});
    return {};
}

}  // namespace vellomar::gateway::gvu
