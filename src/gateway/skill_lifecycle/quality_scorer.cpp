/*
 * Turns daily audit files into a ranked list of scored time windows. parse_events_from_dir gathers
 * events file by file through parse_events_from_file, and score_and_filter then groups them with
 * group_into_trajectories, scores each window and cuts the list. The grouping hands out pointers
 * into the caller's event vector, which must stay alive and unchanged while they are used; the
 * scored result holds copies and has no such tie. Nothing here calls ScorerConfig::validate, so
 * the scoring keeps its own guards against odd numbers.
 */
#include "gateway/skill_lifecycle/quality_scorer.hpp"

#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "stores/evolution_logger.hpp"
#include "stores/evolution_schema.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

namespace vellomar::gateway::skill_lifecycle {

namespace {

constexpr std::string_view SCORER_TARGET = "vellomar_gateway::skill_synthesis_pipeline::quality_scorer";
// Decimal weights seldom add up exactly in binary: 0.7 + 0.2 + 0.1 gives slightly less than 1.0,
// which an exact comparison would reject.
constexpr double WEIGHT_TOLERANCE = 1e-6;
// Daily files roll over to a continuation file at 10 MiB per writer; a few writers sharing a
// day stay far below this.
constexpr std::size_t AUDIT_FILE_READ_LIMIT = std::size_t{256} << 20;

// Anything but a JSON number, including a number written as a string, yields the fallback, as does
// metadata that is not an object.
double metadata_number(const nlohmann::json& metadata, const char* key, double fallback) {
    if (!metadata.is_object()) return fallback;
    const auto it = metadata.find(key);
    if (it == metadata.end() || !it->is_number()) return fallback;
    return it->get<double>();
}

double clamp_unit(double value) { return std::clamp(value, 0.0, 1.0); }

}  // namespace

std::optional<std::string> ScorerConfig::validate() const {
    const double sum = success_weight + effectiveness_weight + complexity_weight;
    // Written as a negated "within tolerance" so that a NaN weight, for which every ordered
    // comparison is false, is reported too. The percentile check below uses the same form.
    if (!(std::abs(sum - 1.0) <= WEIGHT_TOLERANCE)) {
        return fmt::format("ScorerConfig weights must sum to 1.0, got {:.6f}", sum);
    }
    if (!(top_percentile > 0.0) || top_percentile > 1.0) {
        return fmt::format("top_percentile must be in (0, 1], got {}", top_percentile);
    }
    if (window_duration <= std::chrono::nanoseconds::zero()) return std::string("window_duration must be positive");
    return std::nullopt;
}

// An unreadable file or one with invalid UTF-8 gives an empty list and a warning, while a bad line
// costs only that line. A caller therefore cannot tell a failed read from a file without matching
// events.
std::vector<TrajectoryEvent> parse_events_from_file(const std::filesystem::path& path) {
    std::vector<TrajectoryEvent> events;
    const auto text = core::read_bytes(path, AUDIT_FILE_READ_LIMIT);
    if (!text) {
        log::warn(SCORER_TARGET, "Failed to read evolution events file {}: {}", path.string(), text.error().message());
        return events;
    }
    if (!core::is_valid_utf8(*text)) {
        log::warn(SCORER_TARGET, "Failed to read evolution events file {}: {}", path.string(),
                  "stream did not contain valid UTF-8");
        return events;
    }
    std::string_view rest(*text);
    std::size_t line_number = 0;
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        const auto raw = rest.substr(0, nl);
        // The last line may lack its newline; rest then becomes empty and the loop ends after this
        // line.
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        // Counted before blank lines are skipped, so the number in the debug message matches the
        // position in the file.
        ++line_number;
        const auto line = core::utf8::trim(raw);
        if (line.empty()) continue;
        auto record = stores::evolution::parse_line(line);
        if (!record) {
            if (log::enabled(log::Level::Debug, SCORER_TARGET)) {
                log::emit(log::Level::Debug, SCORER_TARGET, fmt::format("Skipping malformed event line: {}", record.error()),
                          {{"file", path.string()}, {"line", std::to_string(line_number)}});
            }
            continue;
        }
        if (record->event_type != stores::evolution::AuditEventType::GvuGeneration) continue;
        const auto timestamp = core::parse_rfc3339(record->timestamp);
        if (!timestamp) continue;
        // With exceptions off, broken JSON comes back as a discarded value, which is not an
        // object. The event is still kept, with effectiveness 0.0 and complexity 0.5.
        const auto metadata = nlohmann::json::parse(record->metadata_json, nullptr, false);
        events.push_back({std::move(record->agent_id), std::move(record->skill_id),
                          clamp_unit(metadata_number(metadata, "effectiveness_score_delta", 0.0)),
                          clamp_unit(metadata_number(metadata, "task_complexity", 0.5)), *timestamp,
                          record->outcome == stores::evolution::Outcome::Success});
    }
    if (log::enabled(log::Level::Debug, SCORER_TARGET)) {
        log::emit(log::Level::Debug, SCORER_TARGET, "Loaded gvu_generation events",
                  {{"file", path.string()}, {"count", std::to_string(events.size())}});
    }
    return events;
}

std::vector<TrajectoryEvent> parse_events_from_dir(const std::filesystem::path& dir, std::uint32_t days,
                                                   core::Timestamp now) {
    std::vector<TrajectoryEvent> events;
    // The bound is inclusive, so days = 7 looks at eight dates and days = 0 at today alone. The
    // 64-bit counter lets the loop end even for the largest 32-bit value of days, where a 32-bit
    // one would wrap.
    for (std::uint64_t i = 0; i <= days; ++i) {
        const auto day = now - std::chrono::seconds(static_cast<std::int64_t>(i) * core::SECONDS_PER_DAY);
        const auto path = stores::evolution::log_path(dir, core::utc_date(day), 0);
        std::error_code ec;
        (void)std::filesystem::status(path, ec);
        // A day without a file is normal and is passed over here, before the reader would log a
        // warning for it.
        if (ec) continue;
        auto loaded = parse_events_from_file(path);
        if (log::enabled(log::Level::Debug, SCORER_TARGET)) {
            log::emit(log::Level::Debug, SCORER_TARGET, "Events loaded from JSONL",
                      {{"filename", path.filename().string()}, {"count", std::to_string(loaded.size())}});
        }
        events.insert(events.end(), std::make_move_iterator(loaded.begin()), std::make_move_iterator(loaded.end()));
    }
    return events;
}

std::vector<std::vector<const TrajectoryEvent*>> group_into_trajectories(const std::vector<TrajectoryEvent>& events,
                                                                        const ScorerConfig& config) {
    std::vector<std::vector<const TrajectoryEvent*>> windows;
    // The keys are views of the agent ids inside events, so no id is copied. The ordered map also
    // makes the windows come out agent by agent in id order.
    std::map<std::string_view, std::vector<const TrajectoryEvent*>> by_agent;
    for (const auto& event : events) by_agent[event.agent_id].push_back(&event);
    for (auto& [agent, list] : by_agent) {
        std::stable_sort(list.begin(), list.end(),
                         [](const TrajectoryEvent* a, const TrajectoryEvent* b) { return a->timestamp < b->timestamp; });
        auto window_start = list.front()->timestamp;
        std::vector<const TrajectoryEvent*> current;
        for (const auto* event : list) {
            // The span is measured from the window's first event, not from the previous one, and
            // an event exactly at the limit still belongs. With six hours, events at 0, 5, 6 and 7
            // hours form {0, 5, 6} and {7}.
            if (event->timestamp - window_start > config.window_duration) {
                if (!current.empty()) windows.push_back(std::move(current));
                // A moved-from vector has no specified content, so it is cleared before being
                // filled again.
                current.clear();
                window_start = event->timestamp;
            }
            current.push_back(event);
        }
        if (!current.empty()) windows.push_back(std::move(current));
    }
    return windows;
}

std::pair<std::vector<ScoredTrajectory>, std::size_t> score_and_filter(const std::vector<TrajectoryEvent>& events,
                                                                       const ScorerConfig& config) {
    const auto windows = group_into_trajectories(events, config);
    std::vector<ScoredTrajectory> scored;
    scored.reserve(windows.size());
    for (const auto& window : windows) {
        // At least 1, since the grouping emits no empty window; the divisions and the front and
        // back calls below rely on it.
        const auto n = window.size();
        std::uint32_t successes = 0;
        double effectiveness = 0.0;
        double complexity = 0.0;
        for (const auto* event : window) {
            if (event->success) ++successes;
            effectiveness += event->effectiveness_score_delta;
            complexity += event->task_complexity;
        }
        const auto count = static_cast<double>(n);
        // With the default weights, four events with three successes, mean effectiveness 0.4 and
        // mean complexity 0.6 score 0.4 * 0.75 + 0.35 * 0.4 + 0.25 * 0.6 = 0.59.
        const double raw = config.success_weight * (successes / count) + config.effectiveness_weight * (effectiveness / count) +
                           config.complexity_weight * (complexity / count);
        ScoredTrajectory trajectory;
        trajectory.agent_id = window.front()->agent_id;
        // A NaN score would break the ordering the sort below requires, so a non-finite result
        // counts as 0.
        trajectory.score = std::isfinite(raw) ? std::clamp(raw, 0.0, 1.0) : 0.0;
        trajectory.started_at = window.front()->timestamp;
        trajectory.ended_at = window.back()->timestamp;
        trajectory.event_count = static_cast<std::uint32_t>(n);
        trajectory.success_count = successes;
        trajectory.events.reserve(n);
        for (const auto* event : window) trajectory.events.push_back(*event);
        scored.push_back(std::move(trajectory));
    }
    // Equal scores are ordered by agent id, and the stable sort leaves equal windows of one agent
    // in time order, so the cut is repeatable.
    std::stable_sort(scored.begin(), scored.end(), [](const ScoredTrajectory& a, const ScoredTrajectory& b) {
        if (a.score != b.score) return a.score > b.score;
        return a.agent_id < b.agent_id;
    });
    const auto total = scored.size();
    // Rounds up: 11 windows at 0.2 make 2.2 and keep 3. The product is checked before the cast
    // because converting a double outside the range of size_t is undefined; a NaN fails both tests
    // and leaves keep at 0.
    const double wanted = std::ceil(static_cast<double>(total) * config.top_percentile);
    std::size_t keep = 0;
    if (wanted >= static_cast<double>(std::numeric_limits<std::size_t>::max())) {
        keep = std::numeric_limits<std::size_t>::max();
    } else if (wanted > 0.0) {
        keep = static_cast<std::size_t>(wanted);
    }
    // The best window survives however small the percentile is. With no windows the size test
    // below is false and the list stays empty.
    keep = std::max<std::size_t>(keep, 1);
    if (scored.size() > keep) scored.resize(keep);
    return {std::move(scored), total};
}

}  // namespace vellomar::gateway::skill_lifecycle
