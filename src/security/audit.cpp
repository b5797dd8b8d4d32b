/*
 * Builds one compact JSON line per security event or tool call and appends it under an exclusive
 * flock, so that writers in separate processes do not interleave. Security events pass through
 * AuditEvent::make, to_line and append_audit_event; tool calls pass through
 * append_tool_call_with_extras, which also renames its log away once it is too large. The readers
 * skip lines that are not valid records: read_recent_events walks back from the end of its file,
 * while read_tool_calls_since loads the whole current log under a shared lock.
 */
#include "security/audit.hpp"

#include "core/json_member.hpp"
#include "core/jsonl.hpp"
#include "core/log.hpp"
#include "core/time.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vellomar::security {

namespace {

constexpr std::string_view AUDIT_TARGET = "vellomar_security::audit";

// The logs name users and hold tool parameters: owner only from their creation.
constexpr unsigned LOG_MODE = 0600;

// A reader never takes more than this from the tool-call log (it rotates at 5 MiB; each
// process may add up to 63 records past that before it checks again).
constexpr std::size_t TOOL_CALLS_READ_LIMIT = std::size_t{64} << 20;
// Step of the backward read in tail_lines. A file of 150000 bytes is read from offset 84464, then
// 18928, then 0, where the last step covers just the remaining 18928 bytes.
constexpr std::size_t TAIL_CHUNK = 64 * 1024;

constexpr std::string_view HALLUCINATION_EXPLANATION =
    "Agent claimed to perform an action without calling the corresponding MCP tool";

// Relaxed increments are enough because the count only paces size checks and guards no other data.
// Wrapping past 2^32 keeps the rhythm, since 2^32 is a multiple of 64.
std::atomic<std::uint32_t> CALL_COUNT{0};

// Closes a reader's descriptor on whichever return is taken, which also releases the shared lock
// read_shared took through it.
struct OpenFd {
    int fd;
    ~OpenFd() {
        if (fd >= 0) ::close(fd);
    }
};

std::optional<Severity> severity_from(std::string_view s) {
    if (s == "info") return Severity::Info;
    if (s == "warning") return Severity::Warning;
    if (s == "critical") return Severity::Critical;
    return std::nullopt;
}

// Turns one log line into an event, or nothing when it is not a JSON object, lacks a needed field
// or has an unknown severity. The parser is told not to throw, so a torn or foreign line costs
// only itself. The details value may be of any JSON type and is dumped back to compact text.
std::optional<AuditEvent> parse_event(std::string_view line) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    auto text = [&](const char* key) { return core::text_member(j, key); };
    const auto* ts = text("timestamp");
    const auto* type = text("event_type");
    const auto* agent = text("agent_id");
    const auto* sev = text("severity");
    auto details = j.find("details");
    if (!ts || !type || !agent || !sev || details == j.end()) return std::nullopt;
    auto severity = severity_from(*sev);
    if (!severity) return std::nullopt;
    return AuditEvent{*ts, *type, *agent, *severity, details->dump()};
}

// The last `limit` lines of the file, read backwards from its end, so a long-lived log costs
// a reader only the lines it returns.
std::vector<std::string> tail_lines(const std::filesystem::path& path, std::size_t limit) {
    OpenFd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0 || limit == 0) return {};
    struct stat st {};
    if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) return {};
    std::string buf;
    auto end = static_cast<std::uint64_t>(st.st_size);
    std::uint64_t pos = end;
    auto enough = [&] {
        // limit lines need limit line feeds before them, not counting one that ends the file.
        std::size_t feeds = 0;
        // Scanning from the back lets a feed at the very end be ignored. With limit 1 and the text
        // a, feed, b, feed, the last feed is passed over and the one after a settles it: b is
        // whole.
        for (std::size_t i = buf.size(); i-- > 0;) {
            if (buf[i] == '\n' && i + 1 != buf.size() && ++feeds >= limit) return true;
        }
        return false;
    };
    while (pos > 0) {
        const std::uint64_t step = std::min<std::uint64_t>(TAIL_CHUNK, pos);
        pos -= step;
        std::string chunk(step, '\0');
        std::size_t got = 0;
        // pread may return fewer bytes than asked, so the loop fills the chunk. A return of 0 here
        // means the file shrank after fstat, and the whole read is given up with an empty list.
        while (got < step) {
            ssize_t n = ::pread(f.fd, chunk.data() + got, step - got, static_cast<off_t>(pos + got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return {};
            got += static_cast<std::size_t>(n);
        }
        buf.insert(0, chunk);
        if (enough()) break;
    }
    std::vector<std::string> lines;
    std::size_t start = 0;
    // A feed at the end of the buffer adds no empty line, because start then equals the size; a
    // last line without a feed is still returned.
    while (start < buf.size()) {
        auto nl = buf.find('\n', start);
        std::string_view line = nl == std::string::npos ? std::string_view(buf).substr(start)
                                                        : std::string_view(buf).substr(start, nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.emplace_back(line);
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    // The first line is partial when the read stopped inside the file.
    if (pos > 0 && !lines.empty()) lines.erase(lines.begin());
    if (lines.size() > limit) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(limit));
    return lines;
}

// Reads a whole file under a shared lock, which waits while a writer holds the exclusive one, so a
// line still being written is not seen half done. Text above TOOL_CALLS_READ_LIMIT yields nothing
// at all rather than a truncated prefix.
std::optional<std::string> read_shared(const std::filesystem::path& path) {
    OpenFd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) return std::nullopt;
    while (::flock(f.fd, LOCK_SH) != 0 && errno == EINTR) {
    }
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(f.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        if (out.size() > TOOL_CALLS_READ_LIMIT) return std::nullopt;
    }
    return out;
}

// Owns a log descriptor together with the flock taken on it: destruction closes it and so lets the
// next writer in. Copying is deleted because a second owner would close the same number twice,
// perhaps after it had been reused for another file.
class LogFd {
public:
    explicit LogFd(int fd) : fd_(fd) {}
    LogFd(const LogFd&) = delete;
    LogFd& operator=(const LogFd&) = delete;
    ~LogFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

int open_log(const std::filesystem::path& path) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, LOG_MODE);
}

int lock_log(int fd) {
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

// Tells whether the open descriptor is still the file that the path names, by device and inode. A
// rename by another process while this one waited for the lock makes them differ; a path that is
// gone also counts as not current, and the caller opens again.
bool is_current(int fd, const std::filesystem::path& path) {
    struct stat mine {}, now {};
    return ::fstat(fd, &mine) == 0 && ::stat(path.c_str(), &now) == 0 && mine.st_dev == now.st_dev && mine.st_ino == now.st_ino;
}

}  // namespace

std::string_view as_str(Severity s) {
    switch (s) {
        case Severity::Info: return "info";
        case Severity::Warning: return "warning";
        case Severity::Critical: return "critical";
    }
    return "info";
}

AuditEvent AuditEvent::make(std::string event_type, std::string agent_id, Severity severity,
                            const nlohmann::json& details) {
    std::string text;
    // nlohmann's dump throws on strings that are not valid UTF-8. The event then keeps its type,
    // agent and severity and loses only its details.
    try {
        text = details.dump();
    } catch (const nlohmann::json::exception& e) {
        // Text that is not UTF-8; the writer reports it when it serialises the event.
        log::warn(AUDIT_TARGET, "Failed to serialize audit event: {}", e.what());
        text = "{}";
    }
    return AuditEvent{core::to_rfc3339(core::now_utc()), std::move(event_type), std::move(agent_id), severity,
                      std::move(text)};
}

std::string to_line(const AuditEvent& event) {
    nlohmann::ordered_json j;
    j["timestamp"] = event.timestamp;
    j["event_type"] = event.event_type;
    j["agent_id"] = event.agent_id;
    j["severity"] = as_str(event.severity);
    // Parsing nests the details as JSON instead of a quoted string; text that is not valid JSON
    // throws, and append_audit_event catches it.
    j["details"] = nlohmann::json::parse(event.details_json);
    return j.dump();
}

// Serialising comes before the open, so an event that cannot be written as JSON neither touches
// nor creates the file. No is_current check follows the lock, as nothing here renames this log.
void append_audit_event(const std::filesystem::path& dir, const AuditEvent& event) {
    std::string line;
    try {
        line = to_line(event);
    } catch (const nlohmann::json::exception& e) {
        log::warn(AUDIT_TARGET, "Failed to serialize audit event: {}", e.what());
        return;
    }
    const auto path = dir / SECURITY_AUDIT_FILE;
    const LogFd fd(open_log(path));
    if (fd.get() < 0) {
        log::warn(AUDIT_TARGET, "Failed to open audit log {}: {}", path.string(), std::strerror(errno));
        return;
    }
    if (const int err = lock_log(fd.get()); err != 0) {
        log::warn(AUDIT_TARGET, "flock failed on audit log: {}", std::strerror(err));
        return;
    }
    if (auto r = core::append_line_fd(fd.get(), path, line, false); !r) {
        log::warn(AUDIT_TARGET, "Failed to write audit event: {}", r.error().to_string());
    }
}

std::vector<AuditEvent> read_recent_events(const std::filesystem::path& dir, std::size_t limit) {
    std::vector<AuditEvent> out;
    for (const auto& line : tail_lines(dir / SECURITY_AUDIT_FILE, limit)) {
        if (auto e = parse_event(line)) out.push_back(std::move(*e));
    }
    return out;
}

void log_safety_word(const std::filesystem::path& dir, std::string_view agent_id, std::string_view scope,
                     std::string_view user_id, std::string_view action) {
    nlohmann::json details = {{"action", action}, {"scope", scope}, {"user_id", user_id}};
    append_audit_event(dir, AuditEvent::make("safety_word_triggered", std::string(agent_id), Severity::Critical, details));
}

void log_circuit_breaker_trip(const std::filesystem::path& dir, std::string_view agent_id, std::string_view scope,
                              std::string_view reason) {
    nlohmann::json details = {{"reason", reason}, {"scope", scope}};
    append_audit_event(dir,
                       AuditEvent::make("circuit_breaker_tripped", std::string(agent_id), Severity::Warning, details));
}

void log_tool_hallucination(const std::filesystem::path& dir, std::string_view agent_id,
                            std::string_view claimed_action, std::string_view expected_tool) {
    nlohmann::json details = {{"claimed_action", claimed_action},
                              {"expected_tool", expected_tool},
                              {"explanation", HALLUCINATION_EXPLANATION}};
    append_audit_event(dir, AuditEvent::make("tool_hallucination", std::string(agent_id), Severity::Critical, details));
}

void append_tool_call(const std::filesystem::path& dir, std::string_view agent_id, std::string_view tool_name,
                      std::string_view params_summary, bool success) {
    append_tool_call_with_extras(dir, agent_id, tool_name, params_summary, success, {});
}

void append_tool_call_with_extras(const std::filesystem::path& dir, std::string_view agent_id,
                                  std::string_view tool_name, std::string_view params_summary, bool success,
                                  const ToolCallExtras& extras) {
    // fetch_add returns the count before the increment, so counts 0, 64 and 128 check the size.
    // The count moves even when the record is later dropped.
    const bool rotation_check = CALL_COUNT.fetch_add(1, std::memory_order_relaxed) % ROTATION_CHECK_EVERY == 0;

    // nlohmann::json keeps keys sorted, the order the record is written in.
    nlohmann::json record = {{"timestamp", core::to_rfc3339(core::now_utc())},
                             {"agent_id", agent_id},
                             {"tool_name", tool_name},
                             {"params_summary", params_summary},
                             {"success", success}};
    for (const auto& [name, value] : extras) {
        if (name == "timestamp" || name == "agent_id" || name == "tool_name" || name == "params_summary" ||
            name == "success") {
            log::warn(AUDIT_TARGET, "tool_call extra field '{}' collides with canonical name; ignored", name);
            continue;
        }
        record[name] = value;
    }
    std::string line;
    try {
        line = record.dump();
    } catch (const nlohmann::json::exception& e) {
        log::warn(AUDIT_TARGET, "Failed to serialize tool call record: {}", e.what());
        return;
    }
    const auto path = dir / TOOL_CALLS_FILE;
    // The size check and the rename happen under the file's lock, and a writer that waited for
    // the lock while another rotated follows the rename instead of writing into the old file.
    for (int attempt = 0; attempt < 4; ++attempt) {
        const LogFd fd(open_log(path));
        if (fd.get() < 0) {
            log::warn(AUDIT_TARGET, "Failed to open tool_calls.jsonl: {}", std::strerror(errno));
            return;
        }
        if (const int err = lock_log(fd.get()); err != 0) {
            log::warn(AUDIT_TARGET, "Failed to write tool call record: {}", std::strerror(err));
            return;
        }
        // This must follow the lock: checked earlier, a rename could still slip in between the
        // check and the append. Leaving the iteration closes the stale descriptor and its lock.
        if (!is_current(fd.get(), path)) continue;
        struct stat st {};
        if (rotation_check && ::fstat(fd.get(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > TOOL_CALLS_ROTATE_BYTES) {
            auto old = path;
            old += ".old";
            // rename replaces an earlier .old file, so one rotated generation is kept. The next
            // attempt then creates an empty log, whose size passes the check, and appends there.
            if (::rename(path.c_str(), old.c_str()) == 0) continue;
            // The record still goes into the full file rather than being lost.
            log::warn(AUDIT_TARGET, "Failed to rotate tool_calls.jsonl: {}", std::strerror(errno));
        }
        if (auto r = core::append_line_fd(fd.get(), path, line, false); !r)
            log::warn(AUDIT_TARGET, "Failed to write tool call record: {}", r.error().to_string());
        return;
    }
    log::warn(AUDIT_TARGET, "Failed to write tool call record: {} kept being rotated", path.string());
}

std::uint32_t tool_call_count() { return CALL_COUNT.load(); }
void set_tool_call_count(std::uint32_t n) { CALL_COUNT.store(n); }

// Filters the whole log by agent and time. With since at 12:00:10 the cutoff is 12:00:08, and a
// record stamped exactly then is kept. An unreadable or oversized log gives an empty list, the
// same answer as no calls.
std::vector<nlohmann::json> read_tool_calls_since(const std::filesystem::path& dir, std::string_view agent_id,
                                                  std::string_view since) {
    auto text = read_shared(dir / TOOL_CALLS_FILE);
    if (!text) return {};
    auto parsed = core::parse_rfc3339(since);
    const core::Timestamp cutoff = parsed ? *parsed - std::chrono::seconds(2) : core::now_utc();
    std::vector<nlohmann::json> out;
    std::string_view rest = *text;
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        auto record = nlohmann::json::parse(line, nullptr, false);
        if (record.is_discarded() || !record.is_object()) continue;
        auto agent = record.find("agent_id");
        auto stamp = record.find("timestamp");
        // The is_string tests must come first, because get_ref throws on a value of another type.
        if (agent == record.end() || !agent->is_string() || agent->get_ref<const std::string&>() != agent_id) continue;
        if (stamp == record.end() || !stamp->is_string()) continue;
        auto at = core::parse_rfc3339(stamp->get_ref<const std::string&>());
        if (!at || *at < cutoff) continue;
        out.push_back(std::move(record));
    }
    return out;
}

}  // namespace vellomar::security
