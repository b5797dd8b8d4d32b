// <home>/feedback.jsonl, the one log of learning signals about the agents: user feedback from the
// model's feedback tool, skill gaps and skill-synthesis triggers. Every writer and reader goes
// through here; appends and the size cap share the file's lock, so no record is lost or split.
#pragma once

#include "core/error.hpp"
#include "core/time.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::stores::feedback_log {

inline constexpr std::string_view FILE_NAME = "feedback.jsonl";

std::filesystem::path path_in(const std::filesystem::path& home);

// RFC 3339 with "+00:00", the form every writer stamps and the 24-hour reader compares as text.
std::string stamp(core::Timestamp t);

// The compact line of each kind, keys in ascending order.
std::string user_feedback(std::string_view agent_id, std::string_view type, std::string_view detail, core::Timestamp t);
std::string skill_gap(std::string_view agent_id, std::string_view skill, std::string_view description,
                      const std::vector<std::string>& evidence, core::Timestamp t);
std::string synthesis_trigger(std::string_view agent_id, std::string_view topic, std::uint32_t gap_count,
                              double avg_composite_error, core::Timestamp t);

// One write of the whole line on an O_APPEND descriptor under the file's lock; the file is
// created owner-only. A failure is returned, never taken for success.
Result<void> append(const std::filesystem::path& home, std::string_view line);

// Above 5 MiB the file keeps its last lines, through a temp file renamed under the same lock.
Result<bool> truncate_if_oversized(const std::filesystem::path& home);

struct SynthesisRecord {
    std::string topic;
    std::uint64_t gap_count = 0;
    double avg_composite_error = 0.0;
};

// Every line that parses as a JSON object, in file order; a missing file has none.
std::vector<nlohmann::json> read_all(const std::filesystem::path& home);
// The agent's records stamped after `now` minus 24 hours (compared as text, which orders the
// writers' stamps in time), in file order. Records without a text stamp or agent id are skipped.
std::vector<nlohmann::json> recent_for_agent(const std::filesystem::path& home, std::string_view agent_id,
                                             core::Timestamp now);
std::vector<SynthesisRecord> synthesis_triggers(const std::filesystem::path& home, std::string_view agent_id);

}  // namespace vellomar::stores::feedback_log
