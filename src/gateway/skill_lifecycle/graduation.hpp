// Skill graduation: a skill that proved itself for one agent is copied into the global skills
// directory every agent reads, with graduation facts added to its front matter, and recorded in
// `graduation_log.jsonl`. Used by the reply pipeline's eligibility check, the skill tools and the
// synthesis pipeline.
#pragma once

#include "core/time.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::gateway::skill_lifecycle {

inline constexpr std::string_view GRADUATION_LOG_FILE = "graduation_log.jsonl";
inline constexpr std::uint64_t GRADUATION_MIN_LOADS = 50;

struct GraduationCriteria {
    double min_lift = 0.1;
    bool require_stable = true;
};

// What eligibility reads of a skill's lift tracker: the reply pipeline fills it from the tracker
// (`with_count`/`without_count` are the two arms' sample counts).
struct GraduationStats {
    std::string skill_name;
    std::string agent_id;
    std::uint64_t load_count = 0;
    std::uint64_t with_count = 0;
    std::uint64_t without_count = 0;
    double lift = 0.0;
    double with_skill_stddev = 0.0;
    core::Timestamp created_at{};
};

struct GraduationCandidate {
    std::string skill_name;
    std::string agent_id;
    double lift = 0.0;
    std::uint64_t load_count = 0;
    core::Timestamp tracked_since{};
    bool stable = false;
};

struct GraduationRecord {
    std::string skill_name;
    std::string source_agent;
    core::Timestamp graduated_at{};
    double lift = 0.0;
    std::uint64_t load_count = 0;

    friend bool operator==(const GraduationRecord&, const GraduationRecord&) = default;
};

std::optional<GraduationCandidate> check_graduation(const GraduationStats& tracker, const GraduationCriteria& criteria);

// True when the name can only ever name one entry of a directory: not empty, no "/" or "\", no
// "..", no control character. Every skill name from outside passes this before it meets a path.
bool is_single_path_component(std::string_view name);

// Copies <source_dir>/<name>.md to <global_dir>/<name>.md with the graduation keys added. The
// source must resolve inside source_dir (a symbolic link out of it is refused) and the copy
// replaces the old global file in one rename, so readers see the old or the new text, never a
// part. Blocking: callers on I/O threads use the blocking pool.
std::expected<GraduationRecord, std::string> graduate_to_global(const GraduationCandidate& candidate,
                                                                const std::filesystem::path& source_dir,
                                                                const std::filesystem::path& global_dir);

// Adds graduated_from / graduated_at / validated_lift as the last keys of the front matter (a new
// front matter when there is none). The agent id is written as a YAML double-quoted scalar with
// its quotes, backslashes and control characters escaped, so it cannot end the value or add keys.
std::string inject_graduation_metadata(std::string_view content, std::string_view agent, double lift,
                                       core::Timestamp now = core::now_utc());

// One compact JSON line appended to <home>/graduation_log.jsonl; an open failure is logged.
void append_graduation_log(const GraduationRecord& record, const std::filesystem::path& home_dir);
// Lines that do not parse (or miss or repeat one of the five keys) are skipped.
std::vector<GraduationRecord> load_graduation_log(const std::filesystem::path& home_dir);

}  // namespace vellomar::gateway::skill_lifecycle
