/*
 * Builds, stores and reads back feedback records, kept as one JSON object per line in a file under
 * home. The three builders only return text; nothing is stored until a caller passes it to append.
 * Appending and trimming are handed to the wiki feedback functions, while both readers go through
 * records, which skips lines it cannot use, and then filter by exact agent_id.
 */
#include "stores/feedback_log.hpp"

#include "core/fs.hpp"
#include "memory/wiki/feedback_file.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <limits>

namespace vellomar::stores::feedback_log {

namespace {

using nlohmann::json;

// Dumping escapes line feeds in the text, so a record always fills one line, which the splitting
// in records depends on. Bytes that are not UTF-8 become U+FFFD instead of raising an exception.
std::string compact(const json& record) { return record.dump(-1, ' ', false, json::error_handler_t::replace); }

// The reflection context reads an oversized file whose shortening failed, up to a bound.
constexpr std::size_t RECENT_READ_LIMIT = std::size_t{64} << 20;

// A missing key or a value that is not a string counts as no match, not as an error.
bool text_equals(const json& record, std::string_view key, std::string_view value) {
    auto it = record.find(key);
    return it != record.end() && it->is_string() && it->get_ref<const std::string&>() == value;
}

std::vector<json> records(const std::filesystem::path& home, std::size_t read_limit) {
    std::vector<json> out;
    auto text = core::read_file(path_in(home), read_limit);
    // A read failure gives an empty list, so callers cannot tell it from a file without records.
    if (!text) return out;
    std::string_view rest = *text;
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        auto line = rest.substr(0, nl);
        // For "a\nb" the first pass takes "a" and leaves "b"; the second finds no line feed, takes
        // "b" and empties rest, which ends the loop. A last line without a line feed is therefore
        // read too.
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;
        // Parsing without exceptions lets a damaged or half-written line be skipped while the
        // records around it survive.
        auto parsed = json::parse(line, nullptr, false);
        if (!parsed.is_discarded() && parsed.is_object()) out.push_back(std::move(parsed));
    }
    return out;
}

}  // namespace

std::filesystem::path path_in(const std::filesystem::path& home) { return home / FILE_NAME; }

// Used for the stored timestamps and for the 24-hour cutoff alike, so that recent_for_agent can
// compare the two as text.
std::string stamp(core::Timestamp t) { return core::to_rfc3339(t, core::SecondsFormat::AutoSi, false); }

// nlohmann's object keeps its keys sorted, which is the order every record is written in.
std::string user_feedback(std::string_view agent_id, std::string_view type, std::string_view detail, core::Timestamp t) {
    return compact(json{{"agent_id", agent_id}, {"channel", "mcp"}, {"detail", detail}, {"timestamp", stamp(t)}, {"type", type}});
}

std::string skill_gap(std::string_view agent_id, std::string_view skill, std::string_view description,
                      const std::vector<std::string>& evidence, core::Timestamp t) {
    std::string joined;
    // Evidence "a" and "b" gives "a; b"; an empty list leaves the detail ending in "Evidence: ".
    for (std::size_t i = 0; i < evidence.size(); ++i) {
        if (i) joined += "; ";
        joined += evidence[i];
    }
    return compact(json{{"agent_id", agent_id},
                        {"channel", "evolution"},
                        {"detail", fmt::format("Skill gap detected: '{}' \u2014 {}. Evidence: {}", skill, description, joined)},
                        {"signal_type", "skill_gap"},
                        {"timestamp", stamp(t)}});
}

std::string synthesis_trigger(std::string_view agent_id, std::string_view topic, std::uint32_t gap_count,
                              double avg_composite_error, core::Timestamp t) {
    // synthesis_triggers looks records up by these key names and by the signal_type value, so
    // change both sides together. An error value that is NaN or infinite is written as null, which
    // the reader then ignores.
    return compact(json{{"agent_id", agent_id},
                        {"avg_composite_error", avg_composite_error},
                        {"channel", "skill_synthesis"},
                        {"gap_count", gap_count},
                        {"signal_type", "synthesis_trigger"},
                        {"timestamp", stamp(t)},
                        {"topic", topic}});
}

Result<void> append(const std::filesystem::path& home, std::string_view line) {
    return memory::wiki::append_feedback(path_in(home), line);
}

Result<bool> truncate_if_oversized(const std::filesystem::path& home) {
    return memory::wiki::trim_feedback(path_in(home), memory::wiki::FEEDBACK_MAX_BYTES,
                                      // The empty piece after the final line feed is one of the pieces.
                                      memory::wiki::FEEDBACK_KEEP_PIECES + 1);
}

std::vector<json> read_all(const std::filesystem::path& home) { return records(home, std::numeric_limits<std::size_t>::max()); }

std::vector<json> recent_for_agent(const std::filesystem::path& home, std::string_view agent_id, core::Timestamp now) {
    const auto cutoff = stamp(now - std::chrono::hours(24));
    std::vector<json> out;
    for (auto& r : records(home, RECENT_READ_LIMIT)) {
        if (!text_equals(r, "agent_id", agent_id)) continue;
        auto t = r.find("timestamp");
        // Strictly later than the cutoff: a record stamped exactly 24 hours before now is left
        // out, as is one without a text timestamp. There is no upper bound, so later stamps pass.
        if (t == r.end() || !t->is_string() || !(t->get_ref<const std::string&>() > cutoff)) continue;
        out.push_back(std::move(r));
    }
    return out;
}

std::vector<SynthesisRecord> synthesis_triggers(const std::filesystem::path& home, std::string_view agent_id) {
    std::vector<SynthesisRecord> out;
    for (const auto& r : read_all(home)) {
        if (!text_equals(r, "agent_id", agent_id) || !text_equals(r, "signal_type", "synthesis_trigger")) continue;
        SynthesisRecord rec;
        if (auto t = r.find("topic"); t != r.end() && t->is_string()) rec.topic = t->get<std::string>();
        // A missing or mistyped field keeps the default of SynthesisRecord and does not drop the
        // record. A gap_count of -1 or 2.5 is not an unsigned number and is ignored, whereas an
        // avg_composite_error written as 1 is accepted and read as 1.0.
        if (auto g = r.find("gap_count"); g != r.end() && g->is_number_unsigned()) rec.gap_count = g->get<std::uint64_t>();
        if (auto a = r.find("avg_composite_error"); a != r.end() && a->is_number()) rec.avg_composite_error = a->get<double>();
        out.push_back(std::move(rec));
    }
    return out;
}

}  // namespace vellomar::stores::feedback_log
