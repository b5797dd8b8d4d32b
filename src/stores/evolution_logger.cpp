/*
 * Turns audit events into JSON lines on disk. In log() an event is validated, scrubbed and
 * serialised before the mutex is taken; then, under the mutex, the file for the current UTC day
 * and sequence number is chosen and the line appended. The open descriptor, its date, byte count
 * and sequence number live together in state_, which is empty while no file is open. The free
 * functions for directory and file name hold no state, and the index that reads these files
 * resolves its directory through the same one.
 */
#include "stores/evolution_logger.hpp"

#include "core/env.hpp"
#include "core/fs.hpp"
#include "core/jsonl.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

namespace vellomar::stores::evolution {

namespace {

constexpr std::string_view LOGGER_TARGET = "vellomar_gateway::evolution_events";
constexpr std::size_t REASON_CHARS = 200;

}  // namespace

std::filesystem::path resolve_default_dir() {
    if (auto dir = core::env::text("EVOLUTION_EVENTS_DIR")) return *dir;
    if (auto home = core::env::text("VELLOMAR_HOME")) return std::filesystem::path(*home) / "evolution" / "events";
    auto user = core::env::text("HOME");
    if (!user) user = core::env::text("USERPROFILE");
    if (user) return std::filesystem::path(*user) / ".vellomar" / "evolution" / "events";
    // With none of the variables set the path is relative, so it depends on the process's working
    // directory.
    return std::filesystem::path("data") / "evolution" / "events";
}

std::filesystem::path log_path(const std::filesystem::path& dir, std::string_view date, std::uint32_t seq) {
    return dir / (seq == 0 ? fmt::format("{}.jsonl", date) : fmt::format("{}-{}.jsonl", date, seq));
}

std::string today_utc(const Clock& clock) { return core::utc_date(clock()); }

nlohmann::json scrub_metadata(nlohmann::json metadata) {
    if (!metadata.is_object()) return metadata;
    if (auto it = metadata.find("critique"); it != metadata.end()) *it = "[REDACTED]";
    if (auto it = metadata.find("reason"); it != metadata.end() && it->is_string()) {
        const auto& text = it->get_ref<const std::string&>();
        const auto head = core::utf8::first_chars(text, REASON_CHARS);
        // The byte sizes differ exactly when characters were cut: a reason of 200 characters stays
        // as it is, one of 201 keeps 200 plus the ellipsis. The new string is complete before it
        // replaces the one that text refers to.
        if (head.size() < text.size()) *it = fmt::format("{}…", head);
    }
    return metadata;
}

EvolutionEventLogger::EvolutionEventLogger(Options options) : options_(std::move(options)) {}

EvolutionEventLogger EvolutionEventLogger::from_env() { return EvolutionEventLogger(Options{.base_dir = resolve_default_dir()}); }

EvolutionEventLogger::~EvolutionEventLogger() { close_file(); }

// Closes the descriptor and forgets the state in one step, so state_ never names a closed file.
// log() calls it with mu_ held. It does nothing when no file is open.
void EvolutionEventLogger::close_file() {
    if (state_ && state_->fd >= 0) ::close(state_->fd);
    state_.reset();
}

void EvolutionEventLogger::log(AuditEvent event) {
    if (auto invalid = validate(event)) {
        log::error(LOGGER_TARGET, "AuditEvent validation failed, dropping record: {}", *invalid);
        return;
    }
    // The event carries its metadata as text, so it is parsed, scrubbed and stored back here; text
    // that is not JSON drops the event before any file is touched.
    try {
        event.set_metadata(scrub_metadata(nlohmann::json::parse(event.metadata_json)));
    } catch (const nlohmann::json::exception& e) {
        log::error(LOGGER_TARGET, "AuditEvent serialise error: {}", e.what());
        return;
    }
    auto line = to_json_line(event);
    if (!line) {
        log::error(LOGGER_TARGET, "AuditEvent serialise error: {}", line.error());
        return;
    }

    std::lock_guard lock(mu_);
    // The date comes from the logger's clock under the lock, not from the event's timestamp: an
    // event stamped just before midnight but written just after goes into the new day's file.
    const auto today = today_utc(options_.clock);
    std::optional<std::uint32_t> open_seq;
    // A new day starts again at 0. The limit is checked before the write, so a file can pass it by
    // part of a line: with a limit of 100, two lines of 60 bytes bring it to 120, and the third
    // event opens the next number.
    if (!state_ || state_->date != today) open_seq = 0;
    else if (state_->bytes_written >= options_.continuation_bytes) open_seq = state_->seq + 1;
    if (open_seq) {
        const auto path = log_path(options_.base_dir, today, *open_seq);
        auto dir = core::create_dirs(options_.base_dir);
        const int fd = dir ? ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666) : -1;
        if (fd < 0) {
            const auto why = dir ? core::io_error("cannot open", path, errno).to_string() : dir.error().to_string();
            log::emit(log::Level::Error, LOGGER_TARGET, fmt::format("Failed to open audit log file: {}", why),
                      {{"base_dir", options_.base_dir.string()}, {"date", today}, {"seq", std::to_string(*open_seq)}});
            return;
        }
        // The old file is given up only once the new one is open. After a failed open state_ is
        // unchanged, so the next event works out the switch again and retries.
        close_file();
        state_ = FileState{today, fd, 0, *open_seq};
    }
    // One write() of the whole line under the file's lock: lines of other loggers and other
    // processes appending to the same file never interleave with it.
    const auto path = log_path(options_.base_dir, state_->date, state_->seq);
    if (auto r = core::append_line_fd(state_->fd, path, *line, /*lock=*/true); !r) {
        log::emit(log::Level::Error, LOGGER_TARGET, fmt::format("Audit log write error: {}", r.error().to_string()),
                  {{"base_dir", options_.base_dir.string()}});
        close_file();
        return;
    }
    // The extra byte is the line feed, which the serialised line does not hold.
    state_->bytes_written += line->size() + 1;
}

// Uses a file of its own and touches neither state_ nor mu_. Its name does not end in .jsonl, so
// the index does not pick it up.
core::Result<void> EvolutionEventLogger::self_test() {
    if (auto r = core::create_dirs(options_.base_dir); !r) return r;
    const auto content = fmt::format("ok {}\n", core::to_rfc3339(options_.clock()));
    auto written = core::atomic_write(options_.base_dir / ".healthcheck", content, {.mode = 0600, .fsync = false});
    if (!written) {
        log::emit(log::Level::Error, LOGGER_TARGET, fmt::format("Audit log self-test FAILED: {}", written.error().to_string()),
                  {{"base_dir", options_.base_dir.string()}});
        return written;
    }
    log::emit(log::Level::Info, LOGGER_TARGET, "Audit log self-test passed", {{"base_dir", options_.base_dir.string()}});
    return {};
}

}  // namespace vellomar::stores::evolution
