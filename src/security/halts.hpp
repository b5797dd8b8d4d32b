// What a halt refuses and ends, said the same way wherever a run is refused or ended, and the
// halts the gateway holds now as a file under the home, so a process beside the gateway (the MCP
// server of an agent's turn) refuses what the gateway would refuse before it queues anything.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellomar::security {

class FailsafeManager;

// What a stopped or refused run's message records.
inline constexpr std::string_view STOPPED_ALL_TEXT = "Stopped: all agents were halted (emergency stop)";
inline constexpr std::string_view REFUSED_ALL_TEXT =
    "Refused: all agents are halted (emergency stop); nothing runs until an administrator sends !RESUME";
std::string stopped_chat_text(std::string_view scope);
std::string refused_chat_text(std::string_view scope);

// Why a run held under `scopes` may not start, given which scopes are halted now (the global one
// first); none when no halt covers it. Empty scopes are ignored.
std::optional<std::string> halt_refusal(const std::function<bool(std::string_view scope)>& halted,
                                        const std::vector<std::string>& scopes);

// <home>/halted_scopes.json: {"halted": [the halted scopes]}, 0600.
std::filesystem::path halt_file_path(const std::filesystem::path& home);
// The halted scopes the file names; none when it is absent or unreadable (no gateway has
// written it, or it stopped).
std::vector<std::string> read_halt_file(const std::filesystem::path& home);

// Keeps the halt file level with a failsafe from its start: rewritten atomically on every change
// of a level, each rewrite from the levels as they are then, and removed at the end (a gateway
// that is gone halts nothing).
class HaltFile : public std::enable_shared_from_this<HaltFile> {
public:
    static std::shared_ptr<HaltFile> follow(std::filesystem::path home, std::shared_ptr<FailsafeManager> failsafe);
    // Removes the file; later changes write nothing.
    void close();

private:
    HaltFile(std::filesystem::path home, std::weak_ptr<FailsafeManager> failsafe) : home_(std::move(home)), failsafe_(std::move(failsafe)) {}
    void write();

    std::filesystem::path home_;
    std::weak_ptr<FailsafeManager> failsafe_;
    std::mutex mu_;
    bool closed_ = false;
};

}  // namespace vellomar::security
