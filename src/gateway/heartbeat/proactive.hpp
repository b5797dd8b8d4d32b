// The pieces of an agent's proactive check that need no process, lock or file beyond
// PROACTIVE.md: the hourly send limit, quiet hours, the instructions file, the system prompt
// and the reading of the reply.
#pragma once

#include "core/agent_config/proactive_config.hpp"
#include "core/mono_clock.hpp"
#include "core/time.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vellomar::gateway::heartbeat {

inline constexpr std::string_view PROACTIVE_TARGET = "vellomar_agent::proactive";

inline constexpr std::chrono::seconds RATE_WINDOW{3600};
inline constexpr std::chrono::seconds SEND_HISTORY{7200};
inline constexpr std::size_t PROACTIVE_MD_MAX_BYTES = 65'536;
inline constexpr std::string_view FALLBACK_TIMEZONE = "Asia/Taipei";
inline constexpr std::size_t SHORT_REPLY_BYTES = 200;

// The notifications of one agent that were allowed, oldest first. Only ever touched under the
// mutex of ProactiveStates, so deciding on a send and recording it are one step.
struct ProactiveState {
    std::deque<core::MonoTime> sent_times;

    bool can_send(std::uint32_t max_per_hour, core::MonoTime now) const;
    void record_sent(core::MonoTime now);
};

// Every agent's send history, in memory only: the limit starts afresh with the gateway.
struct ProactiveStates {
    std::mutex mu;
    std::map<std::string, ProactiveState, std::less<>> by_agent;
};

// The local hour of `now` in the agent's zone (Asia/Taipei, with a warning, for an unknown one)
// inside [start, end), wrapping past midnight when start > end; equal bounds: never quiet.
bool is_quiet_hour(const core::ProactiveConfig& config, core::Timestamp now);

// <agent dir>/PROACTIVE.md as UTF-8 text, none when missing, unreadable or blank; past the cap it
// is cut at the last character boundary within it, with a warning.
std::optional<std::string> load_proactive_md(const std::filesystem::path& agent_dir);

// The system prompt of the check: fixed rules, then the instructions inside <proactive_checks>
// with lines that could close the block or open another dropped and angle brackets escaped.
std::string build_proactive_prompt(std::string_view instructions, std::string_view agent_id);

// The notification in `claude`'s output; none for an empty reply or a short PROACTIVE_OK.
std::optional<std::string> parse_proactive_result(std::string_view output);

}  // namespace vellomar::gateway::heartbeat
