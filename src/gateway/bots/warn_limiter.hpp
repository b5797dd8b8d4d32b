// Holds back warnings that a peer can make the program repeat: the first of a kind is logged,
// further ones of that kind within the window are only counted, and the next one logged after
// the window says how many were held back. Used where one remote party (a chat gateway's frames,
// replayed messages) decides how often a line is written.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vellomar::gateway::bots {

class WarnLimiter {
public:
    using Clock = std::chrono::steady_clock;
    explicit WarnLimiter(Clock::duration window = std::chrono::minutes(1)) : window_(window) {}

    // The line to log now, or none while `kind` is held back.
    std::optional<std::string> pass(std::string_view kind, std::string text);

private:
    struct Kind {
        Clock::time_point quiet_until;
        std::size_t held = 0;
    };
    Clock::duration window_;
    std::mutex mu_;
    std::unordered_map<std::string, Kind> kinds_;
};

}  // namespace vellomar::gateway::bots
