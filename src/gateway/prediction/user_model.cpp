/*
 * Folds the metrics of each conversation into running statistics and counters, and converts the
 * result to and from a JSON object. update_from_metrics drives the smaller accumulators, the
 * capped topic map, the hour histogram and the vocabulary, while update_embedding feeds a separate
 * bounded history and touches nothing else. stored_part and to_json_text both leave out the
 * embedding history and the vocabulary, so a model read by from_json_text starts with those two
 * empty. The reader's helpers report bad values by throwing, and from_json_text turns that into an
 * empty result.
 */
#include "gateway/prediction/user_model.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

namespace vellomar::gateway::prediction {

namespace {

using ojson = nlohmann::ordered_json;
using nlohmann::json;

// JSON has no form for NaN or infinity, so these become an explicit null.
ojson finite_or_null(double v) { return std::isfinite(v) ? ojson(v) : ojson(nullptr); }

ojson stats_json(const RunningStats& s) {
    return ojson{{"count", s.count}, {"mean", finite_or_null(s.mean)}, {"m2", finite_or_null(s.m2)}};
}

// The type is checked before the conversion so that null, text and booleans are refused; an
// integer is accepted, 3 being read as 3.0.
double number(const json& v) {
    if (!v.is_number()) throw std::runtime_error("number");
    return v.get<double>();
}

// The parser keeps a non-negative integer as unsigned, so 5 passes while -1 and 5.0 throw.
std::uint64_t unsigned_number(const json& v) {
    if (!v.is_number_unsigned()) throw std::runtime_error("unsigned");
    return v.get<std::uint64_t>();
}

RunningStats read_stats(const json& o) {
    return RunningStats{unsigned_number(o.at("count")), number(o.at("mean")), number(o.at("m2"))};
}

}  // namespace

// Welford's method: m2 is the running sum of squared deviations from the mean, so a variance can
// be had from m2 and count without keeping the samples. Adding 2 and then 4 gives mean 2 and m2 0,
// then mean 3 and m2 2.
void RunningStats::add(double x) {
    ++count;
    const double delta = x - mean;
    mean += delta / static_cast<double>(count);
    // Multiplies the distance to the new mean by the distance to the old one, so delta has to be
    // taken before mean moves.
    m2 += (x - mean) * delta;
}

void LanguageStats::update(const std::string& code) {
    ++distribution[code];
    ++total;
    // The map cannot be empty after the increment above, so best is valid. On a tie the first key
    // in map order wins: one "zh" followed by one "en" makes "en" primary.
    auto best = std::ranges::max_element(distribution, {}, [](const auto& kv) { return kv.second; });
    primary_language = best->first;
}

UserModel UserModel::create(std::string user_id, std::string agent_id, core::Timestamp now) {
    UserModel m;
    m.user_id = std::move(user_id);
    m.agent_id = std::move(agent_id);
    m.last_updated = now;
    return m;
}

void UserModel::update_from_metrics(const ConversationMetrics& metrics, core::Timestamp now) {
    preferred_response_length.add(metrics.avg_response_length);
    // The divisor is raised to at least 1, so a conversation with no assistant messages does not
    // divide by zero; 3 follow-ups over 0 messages count as 3.0.
    follow_up_rate.add(static_cast<double>(metrics.follow_up_count) /
                       std::max<std::uint32_t>(metrics.assistant_message_count, 1));
    correction_rate.add(static_cast<double>(metrics.correction_count) /
                        std::max<std::uint32_t>(metrics.user_message_count, 1));
    for (const auto& topic : metrics.topics) topic_distribution[topic] += 1.0;
    // Trimming runs after all topics of the conversation are counted. Among equal counts the first
    // key in map order goes, which may be a topic added just now.
    while (topic_distribution.size() > MAX_TOPICS) {
        auto smallest = std::ranges::min_element(topic_distribution, {}, [](const auto& kv) { return kv.second; });
        topic_distribution.erase(smallest);
    }
    const auto secs = std::chrono::floor<std::chrono::seconds>(metrics.timestamp).time_since_epoch().count();
    // The remainder keeps the sign of its dividend, so a day is added to bring it into 0 to 86399.
    // One second before the epoch gives -1, then 86399 and hour 23; the index below therefore
    // stays within the 24 slots.
    const auto of_day = ((secs % 86'400) + 86'400) % 86'400;
    active_hours[static_cast<std::size_t>(of_day / 3600)] += 1.0;
    // Without a detected language the counts and the primary language stay as they were.
    if (!metrics.language.empty()) language_preference.update(metrics.language);
    if (!metrics.user_text.empty()) vocabulary.add_text(metrics.user_text, MAX_VOCABULARY);
    ++total_conversations;
    last_updated = now;
}

void UserModel::update_embedding(std::vector<float> embedding, std::size_t bound, core::Timestamp now) {
    const auto secs = std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
    embedding_history.emplace_back(std::move(embedding), static_cast<double>(secs));
    // Drops from the front, where the oldest entries are: 12 entries with a bound of 10 lose the
    // first 2, and a bound of 0 empties the history. This relies on entries being appended in time
    // order.
    if (embedding_history.size() > bound)
        embedding_history.erase(embedding_history.begin(),
                                embedding_history.begin() + static_cast<std::ptrdiff_t>(embedding_history.size() - bound));
}

// Copies field by field, so a new stored field has to be added here as well as in to_json_text and
// from_json_text, or it keeps its default value after a save or a load.
UserModel UserModel::stored_part() const {
    UserModel m;
    m.user_id = user_id;
    m.agent_id = agent_id;
    m.preferred_response_length = preferred_response_length;
    m.avg_satisfaction = avg_satisfaction;
    m.topic_distribution = topic_distribution;
    m.active_hours = active_hours;
    m.correction_rate = correction_rate;
    m.follow_up_rate = follow_up_rate;
    m.language_preference = language_preference;
    m.total_conversations = total_conversations;
    m.last_updated = last_updated;
    m.predicted_next_topic = predicted_next_topic;
    m.predicted_return_hours = predicted_return_hours;
    m.proactive_receptivity = proactive_receptivity;
    m.proactive_accepted = proactive_accepted;
    m.proactive_dismissed = proactive_dismissed;
    return m;
}

// Grows linearly with the number of conversations and stops at 1: 10 give 0.2, 50 or more give
// 1.0.
double UserModel::confidence() const {
    return static_cast<double>(std::min<std::uint64_t>(total_conversations, 50)) / 50.0;
}

std::string UserModel::to_json_text() const {
    // The ordered object keeps insertion order, so the sequence of assignments below is the key
    // order of the text.
    ojson o = ojson::object();
    o["user_id"] = user_id;
    o["agent_id"] = agent_id;
    o["preferred_response_length"] = stats_json(preferred_response_length);
    o["avg_satisfaction"] = stats_json(avg_satisfaction);
    o["topic_distribution"] = ojson::object();
    for (const auto& [k, v] : topic_distribution) o["topic_distribution"][k] = finite_or_null(v);
    o["active_hours"] = ojson::array();
    for (double h : active_hours) o["active_hours"].push_back(finite_or_null(h));
    o["correction_rate"] = stats_json(correction_rate);
    o["follow_up_rate"] = stats_json(follow_up_rate);
    ojson dist = ojson::object();
    for (const auto& [k, v] : language_preference.distribution) dist[k] = v;
    o["language_preference"] = ojson{{"primary_language", language_preference.primary_language},
                                     {"distribution", std::move(dist)},
                                     {"total", language_preference.total}};
    o["total_conversations"] = total_conversations;
    o["last_updated"] = core::to_rfc3339(last_updated, core::SecondsFormat::AutoSi, true);
    o["predicted_next_topic"] = predicted_next_topic ? ojson(*predicted_next_topic) : ojson(nullptr);
    o["predicted_return_hours"] =
        predicted_return_hours ? finite_or_null(static_cast<double>(*predicted_return_hours)) : ojson(nullptr);
    o["proactive_receptivity"] = finite_or_null(proactive_receptivity);
    o["proactive_accepted"] = proactive_accepted;
    o["proactive_dismissed"] = proactive_dismissed;
    return o.dump();
}

// Fails as a whole: invalid JSON, a missing required key or a value of the wrong type gives
// nullopt, never a partly filled model.
std::optional<UserModel> UserModel::from_json_text(std::string_view text) {
    const json o = json::parse(text, nullptr, false);
    if (o.is_discarded() || !o.is_object()) return std::nullopt;
    try {
        UserModel m;
        m.user_id = o.at("user_id").get<std::string>();
        m.agent_id = o.at("agent_id").get<std::string>();
        m.preferred_response_length = read_stats(o.at("preferred_response_length"));
        m.avg_satisfaction = read_stats(o.at("avg_satisfaction"));
        for (const auto& [k, v] : o.at("topic_distribution").items()) m.topic_distribution[k] = number(v);
        const auto& hours = o.at("active_hours");
        // The length is checked first because the loop reads exactly 24 elements by index.
        if (!hours.is_array() || hours.size() != 24) return std::nullopt;
        for (std::size_t i = 0; i < 24; ++i) m.active_hours[i] = number(hours[i]);
        m.correction_rate = read_stats(o.at("correction_rate"));
        m.follow_up_rate = read_stats(o.at("follow_up_rate"));
        const auto& lang = o.at("language_preference");
        m.language_preference.primary_language = lang.at("primary_language").get<std::string>();
        for (const auto& [k, v] : lang.at("distribution").items()) m.language_preference.distribution[k] = unsigned_number(v);
        m.language_preference.total = unsigned_number(lang.at("total"));
        m.total_conversations = unsigned_number(o.at("total_conversations"));
        auto when = core::parse_rfc3339(o.at("last_updated").get<std::string>());
        if (!when) return std::nullopt;
        m.last_updated = *when;
        // Keys from here on may be absent and then keep their defaults. Null also counts as absent
        // for the two predictions, but not for the three proactive fields.
        if (auto it = o.find("predicted_next_topic"); it != o.end() && !it->is_null())
            m.predicted_next_topic = it->get<std::string>();
        if (auto it = o.find("predicted_return_hours"); it != o.end() && !it->is_null())
            m.predicted_return_hours = static_cast<float>(number(*it));
        if (auto it = o.find("proactive_receptivity"); it != o.end()) m.proactive_receptivity = number(*it);
        if (auto it = o.find("proactive_accepted"); it != o.end())
            m.proactive_accepted = static_cast<std::uint32_t>(unsigned_number(*it));
        if (auto it = o.find("proactive_dismissed"); it != o.end())
            m.proactive_dismissed = static_cast<std::uint32_t>(unsigned_number(*it));
        return m;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace vellomar::gateway::prediction
