// The turns of open conversations, recorded so that a conversation the user reacts to can be
// turned into a skill candidate when it is closed. Recordings that go quiet expire, and the
// number open at once is capped, so a gateway that talks to many chats stays bounded.
#pragma once

#include "core/time.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::gateway::skill_lifecycle {

// The user's reaction to an answer, as the reply pipeline reads it from the next message; a
// recording is closed with it. An optional sentiment's third state is absent.
enum class Sentiment : std::uint8_t { Positive, Negative };

// The variant name: "Positive", "Negative".
constexpr std::string_view as_str(Sentiment s) noexcept { return s == Sentiment::Positive ? "Positive" : "Negative"; }

struct TrajectoryTurn {
    std::string role;
    std::string content;
    std::vector<std::string> tools_used;
    core::Timestamp timestamp{};
};

struct RecordingState {
    std::string agent_id;
    std::vector<TrajectoryTurn> turns;
    core::Timestamp started_at{};
    core::Timestamp last_active{};
};

struct Trajectory {
    std::string session_id;
    std::string agent_id;
    std::vector<TrajectoryTurn> turns;
    core::Timestamp started_at{};
    core::Timestamp ended_at{};
    bool negative_outcome = false;
    std::optional<Sentiment> feedback;
};

inline constexpr std::chrono::hours RECORDING_IDLE_LIMIT{1};
inline constexpr std::size_t MAX_OPEN_RECORDINGS = 1000;
// A candidate is made from the first exchange, the set of tools used and the number of turns,
// which stops counting long before this: a turn past it keeps only the tools it adds, so a chat
// that talks for an hour on end holds no more than this many texts.
inline constexpr std::size_t MAX_RECORDED_TURNS = 16;

class TrajectoryRecorder {
public:
    explicit TrajectoryRecorder(std::size_t max_open = MAX_OPEN_RECORDINGS,
                                std::chrono::nanoseconds idle_limit = RECORDING_IDLE_LIMIT)
        : max_open_(max_open), idle_limit_(idle_limit) {}

    // A fresh recording for the key, replacing one already open.
    void start(std::string_view key, std::string_view agent_id, core::Timestamp now = core::now_utc());
    bool is_recording(std::string_view key, core::Timestamp now = core::now_utc());
    void record_turn(std::string_view key, std::string_view role, std::string_view content,
                     std::vector<std::string> tools_used, core::Timestamp now = core::now_utc());
    // Closes the recording; none when there was none or it held fewer than two turns.
    std::optional<Trajectory> finalize(std::string_view key, bool negative_outcome, std::optional<Sentiment> feedback,
                                       core::Timestamp now = core::now_utc());
    std::size_t open_count() const { return recordings_.size(); }

private:
    void expire_idle(core::Timestamp now);

    std::size_t max_open_;
    std::chrono::nanoseconds idle_limit_;
    std::map<std::string, RecordingState, std::less<>> recordings_;
};

struct ExtractedSkill {
    std::string id;
    std::string name;
    std::string description;
    std::vector<std::string> tools_used;
    double confidence = 0.0;
    std::string source_session;
    core::Timestamp extracted_at{};
};

// A candidate from a conversation that used at least two tools and did not end badly.
std::optional<ExtractedSkill> extract_heuristic(const Trajectory& trajectory, core::Timestamp now = core::now_utc());

struct SkillCache {
    std::vector<ExtractedSkill> skills;
    void add(ExtractedSkill skill) { skills.push_back(std::move(skill)); }
};

}  // namespace vellomar::gateway::skill_lifecycle
