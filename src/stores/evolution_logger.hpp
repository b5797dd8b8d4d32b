// Appends validated audit events to one JSON-lines file per UTC day in the audit directory, with
// a continuation file ("<date>-<n>.jsonl") once this logger has written 10 MiB to the day's
// current file. The emitter owns one logger; several loggers (in one process or several) may
// append to the same files at once. Also: the audit directory every reader and writer resolves,
// the scrubbing of metadata before it reaches disk, and the self-test gateway start runs.
#pragma once

#include "core/error.hpp"
#include "core/time.hpp"
#include "stores/evolution_schema.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace vellomar::stores::evolution {

inline constexpr std::uint64_t CONTINUATION_BYTES = 10'485'760;

using Clock = std::function<core::Timestamp()>;

// EVOLUTION_EVENTS_DIR; else $VELLOMAR_HOME/evolution/events; else $HOME (or $USERPROFILE)
// /.vellomar/evolution/events; else the relative data/evolution/events.
std::filesystem::path resolve_default_dir();

// "<date>.jsonl" for seq 0, else "<date>-<seq>.jsonl".
std::filesystem::path log_path(const std::filesystem::path& dir, std::string_view date, std::uint32_t seq);

std::string today_utc(const Clock& clock = core::now_utc);

// Top-level `critique` becomes "[REDACTED]"; a top-level string `reason` past 200 characters
// keeps 200 and gains "…". Anything that is not an object is returned unchanged.
nlohmann::json scrub_metadata(nlohmann::json metadata);

class EvolutionEventLogger {
public:
    struct Options {
        std::filesystem::path base_dir;
        std::uint64_t continuation_bytes = CONTINUATION_BYTES;
        Clock clock = core::now_utc;
    };

    explicit EvolutionEventLogger(Options options);
    static EvolutionEventLogger from_env();
    ~EvolutionEventLogger();
    EvolutionEventLogger(const EvolutionEventLogger&) = delete;
    EvolutionEventLogger& operator=(const EvolutionEventLogger&) = delete;

    // Validates, scrubs, serialises and appends one event. Blocking; every failure is logged and
    // the event dropped, and the logger stays usable.
    void log(AuditEvent event);

    // Writes "ok <time>\n" to <base_dir>/.healthcheck, proving the directory is writable.
    core::Result<void> self_test();

    const std::filesystem::path& base_dir() const { return options_.base_dir; }

private:
    struct FileState {
        std::string date;
        int fd = -1;
        std::uint64_t bytes_written = 0;
        std::uint32_t seq = 0;
    };
    void close_file();

    Options options_;
    std::mutex mu_;
    std::optional<FileState> state_;
};

}  // namespace vellomar::stores::evolution
