/*
 * Keeps the running statistics of the prediction engine and moves the category thresholds to suit
 * them. Start-up loads the saved JSON state or falls back to defaults, then raises the counters to
 * match what prediction.db has logged. After that each prediction and each outcome is recorded
 * into per-category layers, which an evaluation reads to shift the bounds and start a new
 * interval. Recording does not evaluate by itself, and nothing here takes a lock, so callers must
 * trigger evaluation and serialize access. Saving writes the whole state back in the form the
 * parser accepts.
 */
#include "gateway/prediction/metacognition.hpp"

#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/sqlite.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>
#include <vector>

namespace vellomar::gateway::prediction {

namespace {

constexpr std::string_view META_TARGET = "vellomar_gateway::prediction::metacognition";
using ojson = nlohmann::ordered_json;
using nlohmann::json;

// A missing or empty layer yields 0.5, which lies between the 0.3 and 0.7 cut-offs of the
// evaluation and so argues for neither change. Otherwise it is the share of wins: 3 of 4 gives
// 0.75.
double improvement_rate(const LayerEffectiveness* layer) {
    if (!layer || layer->recent_outcomes.empty()) return 0.5;
    const auto wins = std::ranges::count(layer->recent_outcomes, true);
    return static_cast<double>(wins) / static_cast<double>(layer->recent_outcomes.size());
}

// A malformed document throws; the caller turns that into "nothing loaded".
struct Reader {
    // A missing key throws as well, through at(), so both cases end in the parser's catch.
    static const json& req(const json& o, const char* key) {
        if (!o.is_object()) throw std::runtime_error("not an object");
        return o.at(key);
    }
    static double num(const json& v) {
        if (!v.is_number()) throw std::runtime_error("not a number");
        return v.get<double>();
    }
    // Only non-negative integer literals pass: 3 is accepted, while -3 and 3.0 are refused.
    static std::uint64_t u64(const json& v) {
        if (!v.is_number_unsigned()) throw std::runtime_error("not an unsigned integer");
        return v.get<std::uint64_t>();
    }
    static bool boolean(const json& v) {
        if (!v.is_boolean()) throw std::runtime_error("not a boolean");
        return v.get<bool>();
    }
};

// The window is not applied to the loaded outcomes; a list longer than window_size is cut back
// when record_outcome next adds to that layer.
LayerEffectiveness read_layer(const json& o) {
    LayerEffectiveness l;
    const auto& outcomes = Reader::req(o, "recent_outcomes");
    if (!outcomes.is_array()) throw std::runtime_error("recent_outcomes");
    for (const auto& b : outcomes) l.recent_outcomes.push_back(Reader::boolean(b));
    l.window_size = Reader::u64(Reader::req(o, "window_size"));
    l.total_triggers = Reader::u64(Reader::req(o, "total_triggers"));
    return l;
}

// The section may be absent from the document, but once present it needs each of these fields; one
// missing field makes the parser refuse the whole document.
ChangePointDetector read_detector(const json& o) {
    ChangePointDetector d;
    d.running_mean = Reader::num(Reader::req(o, "running_mean"));
    d.count = Reader::u64(Reader::req(o, "count"));
    d.cusum_pos = Reader::num(Reader::req(o, "cusum_pos"));
    d.cusum_neg = Reader::num(Reader::req(o, "cusum_neg"));
    d.slack = Reader::num(Reader::req(o, "slack"));
    d.threshold = Reader::num(Reader::req(o, "threshold"));
    d.detected = Reader::boolean(Reader::req(o, "detected"));
    return d;
}

SurpriseDeficitTracker read_deficit(const json& o) {
    SurpriseDeficitTracker s;
    s.expected_surprise_floor = Reader::num(Reader::req(o, "expected_surprise_floor"));
    s.cumulative_deficit = Reader::num(Reader::req(o, "cumulative_deficit"));
    s.deficit_budget = Reader::num(Reader::req(o, "deficit_budget"));
    s.forced_exploration_count = Reader::u64(Reader::req(o, "forced_exploration_count"));
    return s;
}

GvuGenerationStats read_gvu(const json& o) {
    GvuGenerationStats g;
    const auto& outcomes = Reader::req(o, "recent_outcomes");
    if (!outcomes.is_array()) throw std::runtime_error("recent_outcomes");
    for (const auto& r : outcomes) {
        GvuAttemptRecord rec;
        if (!r.is_object()) throw std::runtime_error("attempt");
        // An absent key and an explicit null mean the same and leave the field at its default;
        // to_json_text writes null for an attempt without an accepted generation.
        if (auto it = r.find("accepted_at_generation"); it != r.end() && !it->is_null())
            rec.accepted_at_generation = static_cast<std::uint32_t>(Reader::u64(*it));
        rec.max_generations_used = static_cast<std::uint32_t>(Reader::u64(Reader::req(r, "max_generations_used")));
        g.recent_outcomes.push_back(rec);
    }
    g.window_size = Reader::u64(Reader::req(o, "window_size"));
    return g;
}

// nlohmann keeps the last of two equal keys; the document is refused instead.
bool has_duplicate_key(std::string_view text) {
    // One set of keys per open object, innermost last, so the same key in two different objects is
    // fine. {"a":1,"a":2} fails the second insert and sets the flag, while {"a":{"a":1}} uses two
    // sets and passes.
    std::vector<std::set<std::string>> seen;
    bool duplicate = false;
    auto cb = [&](int, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::object_start) seen.emplace_back();
        else if (event == json::parse_event_t::object_end && !seen.empty()) seen.pop_back();
        else if (event == json::parse_event_t::key && !seen.empty())
            if (!seen.back().insert(parsed.get<std::string>()).second) duplicate = true;
        return true;
    };
    // Only the callback's verdict matters; the parsed value is dropped.
    [[maybe_unused]] const auto parsed = json::parse(text, cb, false);
    return duplicate;
}

ojson layer_json(const LayerEffectiveness& l) {
    ojson o = ojson::object();
    o["recent_outcomes"] = ojson::array();
    for (bool b : l.recent_outcomes) o["recent_outcomes"].push_back(b);
    o["window_size"] = l.window_size;
    o["total_triggers"] = l.total_triggers;
    return o;
}

}  // namespace

// All or nothing: members are filled into a local object that is returned only if the whole
// document reads well, so a caller never sees a half-loaded state. The syntax check runs first,
// without exceptions, which means the duplicate scan only sees text that parses.
std::optional<MetaCognition> MetaCognition::parse(std::string_view text) {
    const json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object() || has_duplicate_key(text)) return std::nullopt;
    try {
        MetaCognition m;
        const auto& t = Reader::req(doc, "thresholds");
        m.thresholds.negligible_upper = Reader::num(Reader::req(t, "negligible_upper"));
        m.thresholds.moderate_upper = Reader::num(Reader::req(t, "moderate_upper"));
        m.thresholds.significant_upper = Reader::num(Reader::req(t, "significant_upper"));
        const auto& layers = Reader::req(doc, "layer_stats");
        if (!layers.is_object()) return std::nullopt;
        for (const auto& [name, l] : layers.items()) m.layer_stats[name] = read_layer(l);
        m.evaluation_interval = Reader::u64(Reader::req(doc, "evaluation_interval"));
        m.predictions_since_last_eval = Reader::u64(Reader::req(doc, "predictions_since_last_eval"));
        m.total_predictions = Reader::u64(Reader::req(doc, "total_predictions"));
        // From here on a missing key keeps the member's default, so a document without these
        // sections still loads. A key that is present with the wrong type still throws and refuses
        // the document; null is accepted just for original_sig_improvement_rate.
        auto opt = [&](const char* key) -> const json* {
            auto it = doc.find(key);
            return it == doc.end() ? nullptr : &*it;
        };
        if (auto* v = opt("surprise_deficit")) m.surprise_deficit = read_deficit(*v);
        if (auto* v = opt("consecutive_accurate")) m.consecutive_accurate = Reader::u64(*v);
        if (auto* v = opt("change_detector")) m.change_detector = read_detector(*v);
        if (auto* v = opt("original_sig_improvement_rate"); v && !v->is_null())
            m.original_sig_improvement_rate = Reader::num(*v);
        if (auto* v = opt("proactive_threshold")) m.proactive_threshold = Reader::num(*v);
        if (auto* v = opt("proactive_sent")) m.proactive_sent = Reader::u64(*v);
        if (auto* v = opt("proactive_accepted")) m.proactive_accepted = Reader::u64(*v);
        if (auto* v = opt("proactive_dismissed")) m.proactive_dismissed = Reader::u64(*v);
        if (auto* v = opt("proactive_since_last_cal")) m.proactive_since_last_cal = Reader::u64(*v);
        if (auto* v = opt("gvu_generation_stats")) m.gvu_generation_stats = read_gvu(*v);
        return m;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<MetaCognition> MetaCognition::load(const std::filesystem::path& path) {
    auto text = core::read_file(path);
    if (!text) return std::nullopt;
    return parse(*text);
}

// Keys must stay in step with parse, which looks them up by the same names. The ordered JSON type
// keeps them in the order they are assigned here, and the nested lists of key and value pairs
// become objects.
std::string MetaCognition::to_json_text() const {
    ojson o = ojson::object();
    o["thresholds"] = ojson{{"negligible_upper", thresholds.negligible_upper},
                            {"moderate_upper", thresholds.moderate_upper},
                            {"significant_upper", thresholds.significant_upper}};
    o["layer_stats"] = ojson::object();
    for (const auto& [name, l] : layer_stats) o["layer_stats"][name] = layer_json(l);
    o["evaluation_interval"] = evaluation_interval;
    o["predictions_since_last_eval"] = predictions_since_last_eval;
    o["total_predictions"] = total_predictions;
    o["surprise_deficit"] = ojson{{"expected_surprise_floor", surprise_deficit.expected_surprise_floor},
                                  {"cumulative_deficit", surprise_deficit.cumulative_deficit},
                                  {"deficit_budget", surprise_deficit.deficit_budget},
                                  {"forced_exploration_count", surprise_deficit.forced_exploration_count}};
    o["consecutive_accurate"] = consecutive_accurate;
    const auto& d = change_detector;
    o["change_detector"] = ojson{{"running_mean", d.running_mean}, {"count", d.count},         {"cusum_pos", d.cusum_pos},
                                 {"cusum_neg", d.cusum_neg},       {"slack", d.slack},         {"threshold", d.threshold},
                                 {"detected", d.detected}};
    o["original_sig_improvement_rate"] =
        original_sig_improvement_rate ? ojson(*original_sig_improvement_rate) : ojson(nullptr);
    o["proactive_threshold"] = proactive_threshold;
    o["proactive_sent"] = proactive_sent;
    o["proactive_accepted"] = proactive_accepted;
    o["proactive_dismissed"] = proactive_dismissed;
    o["proactive_since_last_cal"] = proactive_since_last_cal;
    ojson attempts = ojson::array();
    for (const auto& r : gvu_generation_stats.recent_outcomes) {
        attempts.push_back(ojson{{"accepted_at_generation",
                                  r.accepted_at_generation ? ojson(*r.accepted_at_generation) : ojson(nullptr)},
                                 {"max_generations_used", r.max_generations_used}});
    }
    o["gvu_generation_stats"] = ojson{{"recent_outcomes", std::move(attempts)},
                                      {"window_size", gvu_generation_stats.window_size}};
    return o.dump(2);
}

Result<void> MetaCognition::persist(const std::filesystem::path& path) const {
    std::string text;
    try {
        // Dumping throws on text that is not valid UTF-8, and layer names can come from the
        // database, so the failure is caught and returned as an error before the file is touched.
        text = to_json_text();
    } catch (const std::exception& e) {
        log::warn(META_TARGET, "Failed to serialize metacognition: {}", e.what());
        return std::unexpected(Error::gateway(e.what()));
    }
    auto written = core::atomic_write(path, text);
    if (!written) log::warn(META_TARGET, "Failed to persist metacognition: {}", written.error().to_string());
    return written;
}

// Counters only ever grow here: each becomes the larger of its present value and the logged count,
// so saved totals above the log survive. A failed total count is tolerated and leaves n at 0, but
// a failed category query returns an error; whatever was raised before that point stays raised.
std::expected<std::uint64_t, std::string> MetaCognition::rehydrate_from_db(const std::filesystem::path& db_path) {
    auto db = core::Db::open(db_path);
    if (!db) return std::unexpected(fmt::format("open prediction.db: {}", db.error().to_string()));
    std::uint64_t n = 0;
    if (auto st = db->prepare("SELECT COUNT(*) FROM prediction_log")) {
        if (auto row = st->step(); row && *row) n = static_cast<std::uint64_t>(std::max<std::int64_t>(st->column_int(0), 0));
    }
    total_predictions = std::max(total_predictions, n);
    // Once the log holds a full interval, a lagging counter jumps to the whole log. With an
    // interval of 100 and 250 rows, 10 becomes 250; with 60 rows it stays 10.
    if (predictions_since_last_eval < n && n >= evaluation_interval) predictions_since_last_eval = n;
    auto st = db->prepare("SELECT category, COUNT(*) FROM prediction_log GROUP BY category");
    if (!st) return std::unexpected(fmt::format("prepare layer_stats: {}", st.error().to_string()));
    for (;;) {
        auto row = st->step();
        if (!row) return std::unexpected(fmt::format("query layer_stats: {}", row.error().to_string()));
        if (!*row) break;
        // The name becomes a map key, so a row whose category is not text, such as NULL, is
        // skipped.
        if (st->column_type(0) != core::Statement::ColumnType::Text ||
            st->column_type(1) != core::Statement::ColumnType::Integer)
            continue;
        auto& layer = layer_stats[st->column_text(0)];
        layer.total_triggers = std::max(layer.total_triggers, static_cast<std::uint64_t>(st->column_int(1)));
    }
    log::emit(log::Level::Info, META_TARGET, "Rehydrated counters from prediction.db",
              {{"total_predictions", std::to_string(total_predictions)}});
    return n;
}

// Always returns a usable object: an unreadable or refused file means defaults, and a failed
// rehydration is only logged. Loading must come first, because rehydration takes the maximum of
// loaded and logged counts.
MetaCognition MetaCognition::start(const std::optional<std::filesystem::path>& path,
                                   const std::filesystem::path& db_path) {
    MetaCognition m;
    if (path)
        if (auto loaded = load(*path)) m = std::move(*loaded);
    auto rehydrated = m.rehydrate_from_db(db_path);
    if (!rehydrated) {
        log::warn(META_TARGET, "MetaCognition rehydrate skipped: {}", rehydrated.error());
        return m;
    }
    // Reached when the saved total fills an interval but the log does not. With an interval of
    // 100, a saved total of 250, 40 logged rows and a pending count of 30, the thresholds are
    // evaluated at once, provided some layer exists.
    if (m.total_predictions >= m.evaluation_interval && m.predictions_since_last_eval < m.evaluation_interval &&
        !m.layer_stats.empty()) {
        m.predictions_since_last_eval = m.evaluation_interval;
        m.evaluate_and_adjust();
    }
    return m;
}

// Updates all counters for one scored turn but leaves the thresholds alone. The accurate run
// counts unbroken Negligible turns, so a single Moderate one sets it back to 0.
void MetaCognition::record_prediction(double composite_error, ErrorCategory category) {
    ++layer_stats[std::string(category_name(category))].total_triggers;
    ++total_predictions;
    ++predictions_since_last_eval;
    surprise_deficit.observe(composite_error);
    consecutive_accurate = category == ErrorCategory::Negligible ? consecutive_accurate + 1 : 0;
    change_detector.observe(composite_error);
}

// Adds to the recent window only; total_triggers belongs to record_prediction, so an outcome is
// not counted as another turn. The oldest results go first once the window is full.
void MetaCognition::record_outcome(ErrorCategory category, bool success) {
    auto& layer = layer_stats[std::string(category_name(category))];
    layer.recent_outcomes.push_back(success);
    while (layer.recent_outcomes.size() > layer.window_size) layer.recent_outcomes.pop_front();
}

void MetaCognition::evaluate_and_adjust() {
    const LayerEffectiveness* sig = nullptr;
    const LayerEffectiveness* crit = nullptr;
    // Looked up with find so that evaluating does not create empty layers. The pointers remain
    // valid because nothing below inserts into the map.
    if (auto it = layer_stats.find("Significant"); it != layer_stats.end()) sig = &it->second;
    if (auto it = layer_stats.find("Critical"); it != layer_stats.end()) crit = &it->second;
    bool adjusted = false;
    const double r = improvement_rate(sig);
    // Fewer than five outcomes neither set the anchor nor move the moderate bound. The anchor is
    // taken once and kept, also across restarts through the saved file.
    const bool enough = sig && sig->recent_outcomes.size() >= 5;
    if (!original_sig_improvement_rate && enough) {
        original_sig_improvement_rate = r;
        log::emit(log::Level::Info, META_TARGET, "Anchored original sig improvement rate", {{"rate", fmt::format("{}", r)}});
    }
    // The anchor dampens recent swings: a recent rate of 0.2 with an anchor of 0.6 gives 0.14 +
    // 0.18 = 0.32, which is not below 0.3, so nothing moves. In the call that sets the anchor both
    // parts are equal and the result is the recent rate itself.
    const double eff = original_sig_improvement_rate ? 0.7 * r + 0.3 * *original_sig_improvement_rate : r;
    std::uint64_t total = 0;
    for (const auto& [_, l] : layer_stats) total += l.total_triggers;
    const std::uint64_t c = crit ? crit->total_triggers : 0;
    // The share is taken over lifetime triggers, not the recent window: 30 Critical of 100 sets
    // the flag, exactly 20 of 100 does not.
    const bool flood = total != 0 && static_cast<double>(c) / static_cast<double>(total) > 0.2;
    auto& t = thresholds;
    // A low rate widens the Moderate band, so fewer turns reach Significant: 0.5 becomes 0.55, up
    // to 0.85. A high rate narrows it by the smaller step of 0.03, down to 0.2.
    if (eff < 0.3 && enough) {
        t.moderate_upper = std::min(t.moderate_upper + 0.05, 0.85);
        adjusted = true;
    } else if (eff > 0.7 && enough) {
        t.moderate_upper = std::max(t.moderate_upper - 0.03, 0.2);
        adjusted = true;
    }
    if (flood) {
        t.significant_upper = std::max(t.significant_upper - 0.05, 0.4);
        adjusted = true;
    }
    // It takes 201 accurate turns in a row; 0.2 then becomes 0.17. Resetting the run means the
    // next cut needs another 201 instead of following at every evaluation.
    if (consecutive_accurate > 200) {
        t.negligible_upper = std::max(t.negligible_upper - 0.03, 0.1);
        log::emit(log::Level::Info, META_TARGET, "High-confidence penalty applied \u2014 lowering negligible threshold",
                  {{"consecutive", std::to_string(consecutive_accurate)}});
        consecutive_accurate = 0;
        adjusted = true;
    }
    // Loading does not check ranges, so these clamps also pull in bounds that came from the saved
    // file. Such a correction alone does not set adjusted and is not logged.
    t.negligible_upper = std::clamp(t.negligible_upper, 0.1, 0.4);
    t.moderate_upper = std::clamp(t.moderate_upper, 0.2, 0.85);
    t.significant_upper = std::clamp(t.significant_upper, 0.4, 0.95);
    // Categorizing tests the bounds from low to high, so equal bounds would leave the Moderate
    // band empty. With 0.4 and 0.2 the negligible bound drops to 0.15.
    if (t.negligible_upper >= t.moderate_upper) t.negligible_upper = t.moderate_upper - 0.05;
    if (t.moderate_upper >= t.significant_upper) t.moderate_upper = t.significant_upper - 0.05;
    if (adjusted) {
        log::emit(log::Level::Info, META_TARGET, "Metacognition adjusted thresholds",
                  {{"negligible", fmt::format("{}", t.negligible_upper)},
                   {"moderate", fmt::format("{}", t.moderate_upper)},
                   {"significant", fmt::format("{}", t.significant_upper)}});
    }
    // Done even when no bound moved, so the next interval starts from zero and the change flag has
    // to be raised anew.
    predictions_since_last_eval = 0;
    change_detector.detected = false;
}

}  // namespace vellomar::gateway::prediction
